// SPDX-License-Identifier: MIT
// The static executable run as a process, as a fixture user, against a
// fixture user database: how a case is described, run and checked.
#pragma once

#include "fixture.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <vector>

namespace launch {

enum class Out { File, Full, Closed, BrokenPipe };

// A stand-in for getent, put over the configured path: a script that notes
// how it was started, writes answer and ends with then.
struct Getent {
    std::string answer{};
    std::string then = "exit 0";
    mode_t mode = 0755;
    std::string program{}; // the whole file instead of the script, when set
};

// A sandbox that answers the system calls numbered first to last with err,
// as container runtimes' filters answer the calls they do not know.
struct Refusal {
    unsigned first, last;
    int err;
    // Only calls whose third argument (a read's count) is at least this.
    std::uint32_t counts_from = 0;
};

// Every call newer than Linux 4.11: statx and all after it.
inline constexpr unsigned newer_than_4_11 = SYS_statx;
inline constexpr unsigned last_syscall = 1023; // below the x32 numbers

// One run of the program; every field has the default of a plain run, so a
// case names only what it changes.
struct Launch {
    // Who runs it.
    uid_t user = fixture::ann;        // the real user ID, and the effective one
    std::optional<uid_t> effective{}; // another effective ID (two real IDs: root)
    uid_t owner = 0;                  // of the executable's copy
    mode_t mode = 0755;               // of the executable's copy
    std::vector<std::string> args{};
    std::vector<std::string> env{}; // the program's environment
    bool wrapper = false;           // and a preloaded nss_wrapper that knows fixture::wrapped
    bool wrapper_shadows = false;   // and names ann's user ID "wrapann"
    bool wrapper_by_file = false;   // and loaded by /etc/ld.so.preload, not LD_PRELOAD
    // The text of /etc/ld.so.preload, if there is one; then /etc holds only
    // it, passwd and nsswitch.conf.
    std::optional<std::string> ld_so_preload{};
    // The user database.
    std::string passwd_before{}; // lines of /etc/passwd before the fixture's records
    std::string nsswitch = "passwd: files\n";
    mode_t nsswitch_mode = 0644;
    bool no_nsswitch = false; // no /etc/nsswitch.conf
    mode_t passwd_mode = 0644;
    bool empty_root = false; // a root holding only the executable and etc/passwd
    bool userdb = false;     // systemd's user records know fixture::dropin
    bool shadowing = false;  // and name ann's user ID "ada"
    // getent.
    std::optional<Getent> getent{}; // a stand-in at the configured path
    bool nixos = false;       // the stand-in where NixOS keeps it, none at the configured path
    bool no_getent = false;   // nothing in the configured getent's directory
    bool real_getent = false; // run the real getent for the user instead of the program
    // What the invoker leaves it.
    Out out = Out::File;
    rlim_t file_size_limit = RLIM_INFINITY;
    bool sigchld_ignored = false;
    bool no_dev = false;             // an empty /dev
    std::vector<int> closed{};       // descriptors left closed
    rlim_t open_files = 0;           // the soft limit on descriptors, if set
    std::vector<Refusal> refusals{}; // each a filter of its own
    bool high_fd = false;            // a descriptor open at 7000, above a lowered soft limit
    bool qemu = false;               // run under qemu-user, which carries out vfork as fork
    bool traced = false;             // count the system calls of the child that becomes getent
};

// Whether the program runs under an emulator: another architecture's build.
inline bool emulated()
{
    return EMULATOR_PATH[0] != '\0';
}

// Why an emulated program cannot run a row that sees its system calls, or
// null: ptrace and seccomp see the emulator's own calls, in the host's
// numbering, so those rows stay the host's.
inline const char *emulation_hides_calls()
{
    return emulated() ? "under " EMULATOR_PATH ", ptrace and seccomp see the emulator's own "
                        "system calls, not the program's: this row is the host architecture's"
                      : nullptr;
}

inline uid_t effective_of(const Launch &r)
{
    return r.effective.value_or(r.user);
}

// Whether a run needs two real user IDs, and so root: a set-user-ID copy,
// or an effective ID other than the real one.
inline bool two_ids(const Launch &r)
{
    return effective_of(r) != r.user || r.owner != 0 || (r.mode & S_ISUID) != 0;
}

struct Outcome {
    std::string out{};
    std::string err{};
    int status = -1; // exit status, or -1 if ended by a signal
    int signal = 0;
    std::string getent_notes{}; // what the stand-in getent noted, if it ran
    long child_calls = -1;      // system calls of the child that became getent, if traced
};

Outcome launch(const Launch &r);

// All that a child wrote into the memory file fd, which is then closed.
std::string read_back(int fd);

// What useridtest writes and ends with.
struct Said {
    std::string out{};
    std::string err{};
    int status = 0;
};

// One case of a table: a run and what it must give.
struct Case {
    std::string what;
    Launch run{};
    Said said{};
    int signal = 0;                     // the signal that must end it instead
    bool ran = false;                   // the stand-in getent must have run
    bool as_getent = false;             // said is what the real getent answers in the same place
    std::optional<std::string> names{}; // and getent must name that user there ("" no one)
};

void PrintTo(const Case &c, std::ostream *os);

// What a case needs that this machine lacks or refuses, or null.
const char *unmet(const Case &c);

// Runs the case and checks what it gives.
void check(const Case &c);

class Useridtest : public testing::TestWithParam<Case> {};

std::string name_of(const testing::TestParamInfo<Case> &p);

using fixture::record;

inline constexpr std::string_view no_entry =
    "useridtest: user ID 4299 has no entry in the user database\n";

inline std::string cannot_look_up_as(const std::string &uid, std::string_view why)
{
    return "useridtest: cannot look up user ID " + uid + ": " + std::string(why) + "\n";
}

inline std::string cannot_look_up(std::string_view why)
{
    return cannot_look_up_as("4299", why);
}

// A record for the unknown user exactly size bytes long, newline included.
inline std::string record_of_size(size_t size)
{
    return record(std::string(size - record("").size(), 'g'));
}

// Makes this process the subreaper of what its children leave behind, for
// its lifetime, then kills and reaps all of it: a leftover's process ID
// stays its own until it is reaped, so nothing else is ever signalled, and
// nothing outlives a failed assertion.
struct Leftovers {
    Leftovers();
    ~Leftovers();
    Leftovers(const Leftovers &) = delete;
    Leftovers &operator=(const Leftovers &) = delete;
    // Whether pid is one of them and still runs.
    static bool running(pid_t pid);
};

} // namespace launch
