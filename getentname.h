// SPDX-License-Identifier: MIT
// getentname: a user's login name as the platform's getent program gives it.
#ifndef GETENTNAME_H
#define GETENTNAME_H

#include "nsswitch.h"
#include "runprogram.h"

#include <cstddef>
#include <string_view>
#include <sys/types.h>

// The longest answer taken from getent: one passwd line, newline included.
inline constexpr std::size_t getentmax = 65536;

// Whether a record that the local files hold for the effective user is the
// answer: the configuration asks them first under every release, compat's
// + and - lines do not come first, and no library is preloaded into a
// dynamic lookup (outside secure execution, where the loader ignores it).
bool filesanswer(const Passwdorder &order);

// Runs getent passwd UID and returns the login name from its answer, in
// storage that the next call overwrites.  A null result with why empty means
// getent knows no such user, or is not installed where order names no
// source but the files; with why filled in, it says what failed.
const char *getentname(uid_t uid, const Passwdorder &order, char *why, std::size_t whysize);

// What getentname says of the user ID uid where no getent can be run,
// path naming the configured one and err why it cannot.
void nogetent(uid_t uid, const Passwdorder &order, const char *path, int err, char *why,
              std::size_t whysize);

// The login name in what getent gave, ran with its output at output, for
// the user ID uid in decimal; or null, with why as for getentname.
const char *answerof(const Ran &ran, char *output, std::string_view uid, char *why,
                     std::size_t whysize);

// The login name, cut out in place, if the len bytes at record are one
// passwd(5) line for the user ID uid, in decimal; or null.
const char *nameinrecord(char *record, std::size_t len, std::string_view uid);

// The diagnostic line, newline included, for a user ID whose lookup gave no
// name: fileserr is the local files' error, or 0, and why what getentname
// said.
void lookupfailure(char *line, std::size_t size, unsigned uid, int fileserr, const char *why);

#endif
