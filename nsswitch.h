// SPDX-License-Identifier: MIT
// nsswitch: what the passwd line of the name-service configuration makes of
// a record found in the local files.
#ifndef NSSWITCH_H
#define NSSWITCH_H

#include <cstddef>
#include <string_view>

// The longest configuration read; a longer one is not followed in-process.
inline constexpr std::size_t nsswitchmax = 65536;

struct Passwdorder {
    // A record in the local files is the answer: files (or compat) comes
    // first and returns on success.
    bool filesfirst;
    // Sources that the local files are not, as the configuration names
    // them, for a message; empty when the files are all there is.  Where the
    // configuration cannot be followed, what could not be read.
    char others[200];
    // The error that kept the configuration from being read, or 0.
    int err;
};

// The order that conf, the text of nsswitch.conf, gives the passwd
// database.  Where it does not say for certain (two passwd lines, which
// glibc releases resolve differently, or one that they may read
// differently), the files are not first and others says so.
Passwdorder passwdorder(std::string_view conf);

// The same for /etc/nsswitch.conf; without one, glibc's default: the files.
Passwdorder readpasswdorder();

#endif
