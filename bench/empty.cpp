// SPDX-License-Identifier: MIT
// The floor: a program that does nothing, linked as useridtest is.
int main()
{
    return 0;
}
