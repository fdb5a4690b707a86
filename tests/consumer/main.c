/* SPDX-License-Identifier: MIT */
#include <ccuserid.h>
#include <stdio.h>

/* Prints ccuserid's name; exits 1 on null or when puts fails. */
int main(void)
{
    const char *name = ccuserid(NULL);
    return name != NULL && puts(name) != EOF ? 0 : 1;
}
