/*
 * Fills kX64 from the shared table, with the x86_64 header's numbers in scope.
 */
#include <asm/unistd_64.h>

#include "numbers.hpp"

const Numbers kX64 =
#include "numbers_table.inc"
    ;
