// SPDX-License-Identifier: MIT
#include "getentname.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// At least seven fields, the third the ID.  Later fields are not read, so a
// comment holding a colon does no harm.
const char *nameinrecord(char *record, std::size_t len, std::string_view uid)
{
    const std::string_view line(record, len);
    if (len == 0 || len > getentmax || line.find('\n') != len - 1 ||
        line.find('\0') != std::string_view::npos || std::ranges::count(line, ':') < 6)
        return nullptr;
    const std::size_t nameend = line.find(':');
    const std::size_t idstart = line.find(':', nameend + 1) + 1;
    // Not substr: its range check would bring C++ exceptions into the program.
    const std::string_view id(record + idstart, line.find(':', idstart) - idstart);
    if (id != uid)
        return nullptr;
    record[nameend] = '\0';
    return record;
}

namespace {

// One byte past the bound, to tell an answer at the bound from a longer one.
std::array<char, getentmax + 1> answer;

// Whether err says for certain that a path holds no program for us: a
// sandbox that refuses a call (EPERM, ENOSYS) says nothing about the file.
bool definite(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == ENAMETOOLONG;
}

// 0, or why path definitely holds no program that the effective user may
// run, as execve would say it; anything less certain is left to execve.
int norunnable(const char *path)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        return definite(errno) ? errno : 0;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return EACCES;
    return faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0 || !definite(errno) ? 0 : errno;
}

// Where NixOS keeps getent, where the configured path holds none: a fixed
// path, not a search.
constexpr const char *nixosgetent = "/run/current-system/sw/bin/getent";

} // namespace

const char *answerof(const Ran &ran, char *output, std::string_view uid, char *why,
                     std::size_t whysize)
{
    why[0] = '\0';
    if (ran.step != none) {
        std::snprintf(why, whysize, "%s: %s",
                      ran.step == opennull ? "cannot open /dev/null" : "cannot run getent",
                      std::strerror(ran.err));
        return nullptr;
    }
    // An answer cut short ends getent in its own way, so only a whole one
    // lets its status speak.  Status 2 is "no such user": nothing to tell.
    const char *name = nullptr;
    if (ran.len <= getentmax && WIFSIGNALED(ran.status)) {
        std::snprintf(why, whysize, "getent was killed by signal %d", WTERMSIG(ran.status));
    } else if (ran.len <= getentmax && WEXITSTATUS(ran.status) != 0) {
        if (WEXITSTATUS(ran.status) != 2)
            std::snprintf(why, whysize, "getent exited with status %d", WEXITSTATUS(ran.status));
    } else if ((name = nameinrecord(output, ran.len, uid)) == nullptr) {
        std::snprintf(why, whysize, "getent gave no valid record");
    }
    return name;
}

namespace {

// A library preloaded into every dynamic program that the invoker starts,
// which may answer their lookups: nss_wrapper, as container images use it.
bool preloaded()
{
    const char *preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && preload[0] != '\0' && getauxval(AT_SECURE) == 0;
}

} // namespace

bool filesanswer(const Passwdorder &order)
{
    // The ID is asked only for compat: a run's cost is mostly its system calls.
    return order.filesfirst && !preloaded() && (!order.compat || readcompatasfiles(geteuid()));
}

void nogetent(uid_t uid, const Passwdorder &order, const char *path, int err, char *why,
              std::size_t whysize)
{
    why[0] = '\0';
    // The files have the last word only where they are all that is
    // configured and nothing preloaded may know better.
    if (order.err != 0)
        std::snprintf(why, whysize, "cannot read /etc/nsswitch.conf: %s", std::strerror(order.err));
    else if (preloaded())
        std::snprintf(why, whysize, "cannot ask the libraries of LD_PRELOAD: %s: %s", path,
                      std::strerror(err));
    else if (!order.onlyfiles || (order.compat && !readcompatasfiles(uid)))
        std::snprintf(why, whysize, "cannot ask %s: %s: %s",
                      order.others[0] != '\0' ? order.others : "the sources of /etc/nsswitch.conf",
                      path, std::strerror(err));
}

const char *getentname(uid_t uid, const Passwdorder &order, char *why, std::size_t whysize)
{
    why[0] = '\0';
    // Checked first: a start that fails still costs a whole process.
    const char *path = GETENT_PATH;
    if (const int err = norunnable(path); err != 0 && norunnable(path = nixosgetent) != 0) {
        nogetent(uid, order, GETENT_PATH, err, why, whysize);
        return nullptr;
    }
    // With SIGCHLD ignored, as a parent may leave it, the kernel would reap
    // getent itself and its exit status would be lost.
    std::signal(SIGCHLD, SIG_DFL);

    std::array<char, 16> id{}; // the user ID in decimal, NUL-terminated
    const std::string_view decimal(id.data(), std::to_chars(id.begin(), id.end() - 1, uid).ptr);
    const std::array<const char *, 4> argv{"getent", "passwd", id.data(), nullptr};
    // The invoker's environment, as a dynamic program's own lookup honours
    // it (preloaded name-service wrappers, the modules' variables), but in
    // secure execution: set-user-ID, set-group-ID or file capabilities.
    static constexpr std::array<const char *, 1> noenvironment{nullptr};
    const Ran ran =
        runprogram(path, argv.data(), getauxval(AT_SECURE) != 0 ? noenvironment.data() : environ,
                   answer.data(), answer.size());
    return answerof(ran, answer.data(), decimal, why, whysize);
}

void lookupfailure(char *line, std::size_t size, unsigned uid, int fileserr, const char *why)
{
    if (why[0] == '\0' && fileserr == 0)
        std::snprintf(line, size, "useridtest: user ID %u has no entry in the user database\n",
                      uid);
    else // the files' error and getent's, each that there is
        std::snprintf(line, size, "useridtest: cannot look up user ID %u: %s%s%s\n", uid,
                      fileserr != 0 ? std::strerror(fileserr) : "",
                      fileserr != 0 && why[0] != '\0' ? "; " : "", why);
}
