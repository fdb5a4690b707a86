// SPDX-License-Identifier: MIT
// The cases of the differential test: the configurations that real systems
// ship, by name, and then configurations and passwd files generated from a
// seed, the same seed giving the same cases on every machine.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace differential {

// What /etc/nsswitch.conf is.  All but Text and Absent make opening or
// reading it fail: EACCES (but for root), EISDIR on reading, ELOOP, ENOTDIR.
enum class Conf { Text, Absent, Unreadable, Directory, Loop, NotDirectory };

// What the case says for certain of every glibc release, so that a program
// without getent to ask must give getent's answer itself.
enum class Settled {
    No,
    FilesFirst, // the files come first and return on success: a record there is the answer
    FilesOnly,  // the files are all there is: their answer, a record or none, is the answer
};

// What /etc/passwd is: its text, mode 000 (EACCES but for root), or none.
enum class Passwdfile { Text, Unreadable, Absent };

// The name-service cache daemon: none, one that answers from a passwd file
// of its own (as a container given the host's /run sees it), one killed
// with its socket left behind, and one whose passwd cache is off.
enum class Daemon { None, Answers, Gone, PasswdOff };

// Who runs each lookup: the user, or the user as effective ID beside
// another real one (both need root), by a set-user-ID copy of the program
// or with the two IDs taken before it starts.
enum class Ids { One, SetuidCopy, EffectiveNotReal };

struct Case {
    std::string name;
    bool shipped = false; // a configuration that real systems ship
    Conf conf = Conf::Text;
    std::string nsswitch{}; // the text, for Text and Unreadable
    std::string passwd{};
    Passwdfile passwdfile = Passwdfile::Text;
    std::string preload{};                    // LD_PRELOAD, if not empty
    std::vector<std::string> env{};           // more of the environment: loader, locale
    std::optional<std::string> ldsopreload{}; // /etc/ld.so.preload, if there is one
    Ids ids = Ids::One;
    uid_t real = 4221;          // the real user ID, where it is not the effective one
    std::vector<uid_t> extra{}; // user IDs looked up beside the table's
    Daemon daemon = Daemon::None;
    std::string daemonpasswd{}; // the daemon's own passwd file
    Settled settled = Settled::No;
    std::vector<std::string> tags{}; // what went into it, to group disagreements by
};

// The modules the test builds, libnss_NAME.so.2; the long one's name is
// longer than a message's list of sources holds.
inline constexpr std::string_view modulea = "diffa";
inline constexpr std::string_view moduleb = "diffb";
inline constexpr std::string_view modulelong = LONG_MODULE;
inline constexpr std::string_view preloaded = "libdiffpreload.so";

// The user IDs looked up in every case: root, and two in each block of
// twenty that the modules answer alike, the first of them held by the
// passwd files unless a case leaves it out.
inline constexpr std::array<uid_t, 11> users{0,    4201, 4202, 4221, 4222, 4241,
                                             4242, 4261, 4262, 4281, 4282};

// The user IDs that case c looks up.
std::vector<uid_t> uidsof(const Case &c);

// The passwd file of the shipped cases: root and the first user of each
// block, no compat lines.
std::string plainpasswd();

// The shipped cases, then generated ones from seed.
std::vector<Case> cases(std::uint64_t seed, std::size_t generated);

} // namespace differential
