// SPDX-License-Identifier: MIT
#include "ccuserid.h"

#include <pwd.h>
#include <unistd.h>

const char *ccuserid(const void * /*unused*/)
{
    // The record is the C library's, shared by the process: that is the contract.
    // cppcheck-suppress getpwuidCalled
    const struct passwd *pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : nullptr;
}
