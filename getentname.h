// SPDX-License-Identifier: MIT
// getentname: a user's login name as the platform's getent program gives it.
#ifndef GETENTNAME_H
#define GETENTNAME_H

#include "nsswitch.h"
#include "runprogram.h"

#include <cstddef>
#include <string_view>
#include <sys/types.h>

// The longest front of getent's record kept: its name, password and ID
// fields with their colons.  The rest is read and checked, not kept.
inline constexpr std::size_t getentmax = 65536;

// getent's answer as it is read.
struct Record {
    std::size_t kept; // the bytes kept at the front: all, up to the third colon
    int colons;       // counted up to seven
    bool newline;     // a newline has come
    bool stray;       // a NUL, or a byte after the newline
};

// Takes into r the bytes at buf from r.kept to len, buf holding at its
// front what r kept before; returns how many to keep now.
std::size_t takerecord(Record &r, const char *buf, std::size_t len);

// The login name, cut out in place in buf, which holds what r kept, if r is
// one passwd(5) line for the user ID uid, in decimal; or null.
const char *nameinrecord(char *buf, const Record &r, std::string_view uid);

// What may load a library into a dynamic lookup that the files know
// nothing of, named for a message, or null: /etc/ld.so.preload, in every
// run; outside secure execution, where the loader ignores them, the last
// LD_PRELOAD, the last LD_LIBRARY_PATH and any LD_AUDIT, not empty.
const char *loadersetting();

// The cache daemon's socket, where glibc's dynamic lookup looks for it.
inline constexpr const char *nscdsocket = "/var/run/nscd/socket";

// Whether the name-service cache daemon (nscd, unscd) may answer a dynamic
// lookup, which asks it before any source: its socket takes a connection,
// or it cannot be told that it does not.
bool cachedaemon();

// Whether a record that the local files hold for the effective user is the
// answer: the configuration asks them first under every release, compat's
// + and - lines do not come first, the loader is told of no library, and
// no cache daemon answers first.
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

// The login name in what getent gave, ran with its record r kept at buf,
// for the user ID uid in decimal; or null, with why as for getentname.
const char *answerof(const Ran &ran, char *buf, const Record &r, std::string_view uid, char *why,
                     std::size_t whysize);

// The diagnostic line, newline included, for a user ID whose lookup gave no
// name: fileserr is the local files' error, or 0, and why what getentname
// said.
void lookupfailure(char *line, std::size_t size, unsigned uid, int fileserr, const char *why);

#endif
