// SPDX-License-Identifier: MIT
#include <ccuserid.h>
#include <iostream>

// Prints ccuserid's name from C++; exits 1 on null or stream failure.
int main()
{
    const char *name = ccuserid(nullptr);
    if (name == nullptr)
        return 1;
    std::cout << name << '\n';
    return std::cout ? 0 : 1;
}
