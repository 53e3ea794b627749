/*
 * Fills kI386 from the shared table, with the i386 header's numbers in scope.
 */
#include <asm/unistd_32.h>

#include "numbers.hpp"

const Numbers kI386 =
#include "numbers_table.inc"
    ;
