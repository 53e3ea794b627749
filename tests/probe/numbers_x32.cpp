/*
 * Fills kX32 from the shared table, with the x32 header's numbers in scope.
 */
#include <asm/unistd_x32.h>

#include "numbers.hpp"

const Numbers kX32 =
#include "numbers_table.inc"
    ;
