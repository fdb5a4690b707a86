/* SPDX-License-Identifier: MIT */
/* Proves the header is C and the function has C linkage. */
#include "ccuserid.h"

const char *ccuserid_from_c(void)
{
    return ccuserid(0);
}
