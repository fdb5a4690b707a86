// SPDX-License-Identifier: MIT
// getentname: a user's login name as the platform's getent program gives it.
#ifndef GETENTNAME_H
#define GETENTNAME_H

#include "nsswitch.h"

#include <cstddef>
#include <sys/types.h>

// The longest answer taken from getent: one passwd line, newline included.
inline constexpr std::size_t getentmax = 65536;

// Runs getent passwd UID and returns the login name from its answer, in
// storage that the next call overwrites.  A null result with why empty means
// getent knows no such user, or is not installed where order names no
// source but the files; with why filled in, it says what failed.
const char *getentname(uid_t uid, const Passwdorder &order, char *why, std::size_t whysize);

#endif
