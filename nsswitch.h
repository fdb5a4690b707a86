// SPDX-License-Identifier: MIT
// nsswitch: what the passwd line of the name-service configuration makes of
// a record found in the local files, under every glibc release that may
// read it: those before 2.33 and those since, whose readers differ.
#ifndef NSSWITCH_H
#define NSSWITCH_H

#include <cstddef>
#include <string_view>
#include <sys/types.h>

// The longest configuration read, and the longest line of /etc/passwd
// scanned for compat; anything longer is not followed in-process.
inline constexpr std::size_t nsswitchmax = 65536;

struct Passwdorder {
    // A record in the local files is the answer under every release: files
    // or compat comes first, and a success there stands.
    bool filesfirst;
    // compat may be what reads the files, where + and - lines stand for
    // other sources: the record counts only with none before it.
    bool compat;
    // The local files are all that any release asks.
    bool onlyfiles;
    // The other sources, as the configuration names them, for a message;
    // where the releases differ, what could not be followed.
    char others[200];
    // The error that kept the configuration from being read, or 0.
    int err;
};

// The order that conf, the text of nsswitch.conf, gives the passwd database.
Passwdorder passwdorder(std::string_view conf);

// The same for /etc/nsswitch.conf, or glibc's defaults where it ignores the
// file: missing, or refused for good.
Passwdorder readpasswdorder();

// Whether compat reads passwd, the text of /etc/passwd, as the files do
// for the user ID uid: no + or - line before the user's first record, or
// in the whole text where it holds none.
bool compatasfiles(std::string_view passwd, uid_t uid);

// The same for /etc/passwd; false where it cannot be read through.
bool readcompatasfiles(uid_t uid);

#endif
