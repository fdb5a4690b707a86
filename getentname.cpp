// SPDX-License-Identifier: MIT
#include "getentname.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

std::size_t takerecord(Record &r, const char *buf, std::size_t len)
{
    std::size_t keep = r.colons >= 3 ? r.kept : len;
    for (std::size_t i = r.kept; i < len; ++i) {
        if (r.newline || buf[i] == '\0')
            r.stray = true;
        else if (buf[i] == '\n')
            r.newline = true;
        else if (buf[i] == ':' && r.colons < 7 && ++r.colons == 3)
            keep = i + 1;
    }
    r.kept = keep;
    return keep;
}

// At least seven fields, the third the ID, on one line, its front within
// the bound, however much a read brought past it.  Later fields are not
// read, so a comment holding a colon does no harm.
const char *nameinrecord(char *buf, const Record &r, std::string_view uid)
{
    if (r.stray || !r.newline || r.colons < 6 || r.kept > getentmax)
        return nullptr;
    const std::string_view front(buf, r.kept);
    const std::size_t nameend = front.find(':');
    const std::size_t idstart = front.find(':', nameend + 1) + 1;
    // Not substr: its range check would bring C++ exceptions into the program.
    const std::string_view id(buf + idstart, r.kept - 1 - idstart);
    if (id != uid)
        return nullptr;
    buf[nameend] = '\0';
    return buf;
}

namespace {

// One byte past the bound: reading stops once the front fills it; and the
// room that every read asks for beyond it.
std::array<char, getentmax + 1 + readroom> answer;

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

// The fallback's functions are cold, out of the code that a run in the
// files executes: its pages are a run's cost, and a start of getent dwarfs
// what cold code costs.
[[gnu::cold]] const char *answerof(const Ran &ran, char *buf, const Record &r, std::string_view uid,
                                   char *why, std::size_t whysize)
{
    why[0] = '\0';
    if (ran.step != none) {
        std::snprintf(why, whysize, "%s: %s",
                      ran.step == opennull  ? "cannot open /dev/null"
                      : ran.step == reap    ? "getent ran but could not be waited for"
                      : ran.step == readout ? "cannot read getent's output"
                                            : "cannot run getent",
                      std::strerror(ran.err));
        return nullptr;
    }
    // An answer cut short ends getent in its own way, so only a whole one
    // lets its status speak.  Status 2 is "no such user": nothing to tell.
    const char *name = nullptr;
    if (!ran.cut && WIFSIGNALED(ran.status)) {
        std::snprintf(why, whysize, "getent was killed by signal %d", WTERMSIG(ran.status));
    } else if (!ran.cut && WEXITSTATUS(ran.status) != 0) {
        if (WEXITSTATUS(ran.status) != 2)
            std::snprintf(why, whysize, "getent exited with status %d", WEXITSTATUS(ran.status));
    } else if ((name = nameinrecord(buf, r, uid)) == nullptr) {
        std::snprintf(why, whysize, "getent gave no valid record");
    }
    return name;
}

// A preloaded library may answer the lookup itself (nss_wrapper, as
// container images use it); LD_LIBRARY_PATH may put another C library or
// module before the system's, and LD_AUDIT redirect any that is loaded.
// The loader takes the last LD_PRELOAD and LD_LIBRARY_PATH of the
// environment, where getenv gives the first, and every LD_AUDIT, where
// some releases take only the last: any one not empty counts.
const char *loadersetting()
{
    if (getauxval(AT_SECURE) == 0) {
        const char *preload = nullptr;
        const char *librarypath = nullptr;
        // As the loader finds its own: by the LD_ before the name.
        for (char **entry = environ; *entry != nullptr; ++entry) {
            const char *e = *entry;
            if (e[0] != 'L' || e[1] != 'D' || e[2] != '_')
                continue;
            if (std::strncmp(e + 3, "PRELOAD=", 8) == 0)
                preload = e + 11;
            else if (std::strncmp(e + 3, "LIBRARY_PATH=", 13) == 0)
                librarypath = e + 16;
            else if (std::strncmp(e + 3, "AUDIT=", 6) == 0 && e[9] != '\0')
                return "LD_AUDIT";
        }
        if (preload != nullptr && preload[0] != '\0')
            return "LD_PRELOAD";
        if (librarypath != nullptr && librarypath[0] != '\0')
            return "LD_LIBRARY_PATH";
    }
    // The loader reads the file in secure execution too.  One system call
    // on the way to the files' answer; a file that the loader finds empty
    // or cannot read still means getent, which costs time, never the name.
    struct stat st {};
    if (stat("/etc/ld.so.preload", &st) != 0)
        return errno == ENOENT || errno == ENOTDIR ? nullptr : "/etc/ld.so.preload";
    return st.st_size > 0 ? "/etc/ld.so.preload" : nullptr;
}

namespace {

// Whether the socket, which is there, may take a connection: glibc gives up
// on the daemon where connect fails but for EINPROGRESS, and asks the
// sources, as where the daemon's queue is full (EAGAIN).  A daemon that
// answers, its passwd cache on or off, and a call that a sandbox refuses
// are left to getent, whose own glibc sees the same.  Cold: most machines
// have no socket, and a run's pages are its cost.
[[gnu::cold, gnu::noinline]] bool connectable()
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return true; // refused here, which getent may not be
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, nscdsocket, std::strlen(nscdsocket) + 1);
    const int err =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0 ? 0 : errno;
    close(fd);
    // EACCES that the socket's mode does not explain is a security
    // module's, which may treat getent otherwise: it decides.
    if (err == EACCES)
        return faccessat(AT_FDCWD, nscdsocket, W_OK, AT_EACCESS) == 0;
    return !(err == ECONNREFUSED || err == ENOENT || err == ENOTDIR || err == ELOOP ||
             err == EPROTOTYPE || err == ENOTSOCK || err == EAGAIN);
}

} // namespace

bool cachedaemon()
{
    // One system call where there is no socket, as on most machines.  What
    // keeps it from being reached keeps glibc's connect from it too.
    struct stat st {};
    if (stat(nscdsocket, &st) != 0)
        return !(errno == ENOENT || errno == ENOTDIR || errno == EACCES || errno == ELOOP ||
                 errno == ENAMETOOLONG);
    return connectable();
}

bool filesanswer(const Passwdorder &order)
{
    // The ID is asked only for compat: a run's cost is mostly its system calls.
    return order.filesfirst && loadersetting() == nullptr && !cachedaemon() &&
           (!order.compat || readcompatasfiles(geteuid()));
}

[[gnu::cold]] void nogetent(uid_t uid, const Passwdorder &order, const char *path, int err,
                            char *why, std::size_t whysize)
{
    why[0] = '\0';
    // The files have the last word only where they are all that is
    // configured and nothing preloaded may know better.
    if (order.err != 0)
        std::snprintf(why, whysize, "cannot read /etc/nsswitch.conf: %s", std::strerror(order.err));
    else if (const char *setting = loadersetting())
        std::snprintf(why, whysize, "cannot ask the libraries of %s: %s: %s", setting, path,
                      std::strerror(err));
    else if (cachedaemon())
        std::snprintf(why, whysize, "cannot ask the cache daemon: %s: %s", path,
                      std::strerror(err));
    else if (!order.onlyfiles || (order.compat && !readcompatasfiles(uid)))
        std::snprintf(why, whysize, "cannot ask %s: %s: %s",
                      order.others[0] != '\0' ? order.others : "the sources of /etc/nsswitch.conf",
                      path, std::strerror(err));
}

[[gnu::cold]] const char *getentname(uid_t uid, const Passwdorder &order, char *why,
                                     std::size_t whysize)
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
    Record record{};
    Output output{answer.data(), getentmax + 1, &record,
                  [](void *r, const char *buf, std::size_t len) {
                      return takerecord(*static_cast<Record *>(r), buf, len);
                  }};
    const Ran ran = runprogram(path, argv.data(),
                               getauxval(AT_SECURE) != 0 ? noenvironment.data() : environ, output);
    return answerof(ran, answer.data(), record, decimal, why, whysize);
}

[[gnu::cold]] void lookupfailure(char *line, std::size_t size, unsigned uid, int fileserr,
                                 const char *why)
{
    if (why[0] == '\0' && fileserr == 0)
        std::snprintf(line, size, "useridtest: user ID %u has no entry in the user database\n",
                      uid);
    else // the files' error and getent's, each that there is
        std::snprintf(line, size, "useridtest: cannot look up user ID %u: %s%s%s\n", uid,
                      fileserr != 0 ? std::strerror(fileserr) : "",
                      fileserr != 0 && why[0] != '\0' ? "; " : "", why);
}
