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
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// One byte past the bound, to tell an answer at the bound from a longer one.
std::array<char, getentmax + 1> answer;

// The login name, cut out in place, if the len bytes at record are one
// passwd(5) line for the user ID uid, in decimal: at least seven fields, the
// third the ID.  Later fields are not read, so a comment holding a colon does
// no harm.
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

// Whether err says for certain that a path holds no program for us: a
// sandbox that refuses a call (EPERM, ENOSYS) says nothing about the file.
bool definite(int err)
{
    return err == ENOENT || err == ENOTDIR || err == ELOOP || err == EACCES || err == ENAMETOOLONG;
}

// False only when path definitely holds no program that the effective user
// may run; anything less certain is left to execve.
bool mayberunnable(const char *path)
{
    struct stat st {};
    if (stat(path, &st) != 0)
        return !definite(errno);
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        return false;
    return faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0 || !definite(errno);
}

// What failed before getent could run, and its errno.
enum Step : int { none, opennull, start };
struct Failure {
    Step step;
    int err;
};

[[noreturn]] void fail(volatile Failure *failed, Step step)
{
    failed->err = errno;
    failed->step = step;
    _exit(127);
}

// In the child: gives getent its output on out and nothing else of ours,
// standard input and error on /dev/null, an empty environment, every signal
// at its default and none blocked.  What fails is told through *failed.
[[noreturn]] void becomegetent(int out, const char *uid, volatile Failure *failed)
{
    // The pipe first: with 0 or 2 closed by our invoker, it may sit there.
    if (out == STDOUT_FILENO ? fcntl(out, F_SETFD, 0) != 0
                             : dup2(out, STDOUT_FILENO) != STDOUT_FILENO)
        fail(failed, start);
    for (const auto &[fd, flags] : {std::pair{STDIN_FILENO, O_RDONLY}, {STDERR_FILENO, O_WRONLY}}) {
        const int null = open("/dev/null", flags);
        if (null < 0)
            fail(failed, opennull);
        if (null != fd && (dup2(null, fd) != fd || close(null) != 0))
            fail(failed, start);
    }
    // close_range may be refused by an older kernel or a sandbox.
    if (syscall(SYS_close_range, STDERR_FILENO + 1U, ~0U, 0U) != 0) {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0)
            fail(failed, start);
        for (rlim_t fd = STDERR_FILENO + 1; fd < files.rlim_cur; ++fd)
            close(static_cast<int>(fd));
    }
    // Directly, not through sigaction: that refuses glibc's own two
    // signals, which an invoker may have left ignored.  SIGKILL and SIGSTOP
    // are refused and need nothing.
    // All zero, the kernel's struct sigaction is SIG_DFL with no flags.
    const std::array<unsigned long, 4> dfl{};
    for (unsigned long sig = 1; sig <= 64; ++sig)
        syscall(SYS_rt_sigaction, sig, dfl.data(), nullptr, sizeof dfl[0]);
    sigset_t none;
    sigemptyset(&none);
    if (sigprocmask(SIG_SETMASK, &none, nullptr) != 0)
        fail(failed, start);
    std::array<char *, 4> argv{const_cast<char *>("getent"), const_cast<char *>("passwd"),
                               const_cast<char *>(uid), nullptr};
    std::array<char *, 1> envp{nullptr};
    execve(GETENT_PATH, argv.data(), envp.data());
    fail(failed, start);
}

// Starts getent with its output on a pipe whose read end goes to *out.
// vfork, not posix_spawn: glibc's posix_spawn starts with clone3, which
// sandboxes that predate it refuse with EPERM, and then gives up.  vfork is
// as cheap (fork measured 6 per cent slower over a whole fallback run), and
// the child only makes system calls until it execs or exits.
Failure spawn(const char *uid, pid_t *pid, int *out)
{
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_CLOEXEC) != 0)
        return {start, errno};
    // The child borrows our memory until then, so its report lands here;
    // volatile, so that the compiler reads what the child wrote.
    volatile Failure failed{none, 0};
    // The parent waits for getent anyway, and the child makes only system
    // calls: the reasons to avoid vfork do not hold here.
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
    const pid_t child = vfork(); // cppcheck-suppress vforkCalled
    if (child == 0)
        becomegetent(fds[1], uid, &failed); // NOLINT(clang-analyzer-unix.Vfork): see above

    *pid = child;
    const Failure result = child < 0 ? Failure{start, errno} : Failure{failed.step, failed.err};
    close(fds[1]);
    if (result.step == none) {
        *out = fds[0];
    } else {
        close(fds[0]);
        if (child > 0)
            waitpid(child, nullptr, 0);
    }
    return result;
}

} // namespace

const char *getentname(uid_t uid, char *why, std::size_t whysize)
{
    why[0] = '\0';
    // Checked first: a start that fails still costs a whole process.
    if (!mayberunnable(GETENT_PATH))
        return nullptr;
    // With SIGCHLD ignored, as a parent may leave it, the kernel would reap
    // getent itself and its exit status would be lost.
    std::signal(SIGCHLD, SIG_DFL);

    std::array<char, 16> id{}; // the user ID in decimal, NUL-terminated
    const std::string_view decimal(id.data(), std::to_chars(id.begin(), id.end() - 1, uid).ptr);
    pid_t pid = 0;
    int out = -1;
    if (const Failure f = spawn(id.data(), &pid, &out); f.step != none) {
        std::snprintf(why, whysize, "%s: %s",
                      f.step == opennull ? "cannot open /dev/null" : "cannot run getent",
                      std::strerror(f.err));
        return nullptr;
    }
    // Reading stops one byte past the bound; closing the pipe then ends a
    // longer answer.
    std::size_t len = 0;
    while (len < answer.size()) {
        const ssize_t n = read(out, answer.data() + len, answer.size() - len);
        if (n > 0)
            len += static_cast<std::size_t>(n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(out);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            std::snprintf(why, whysize, "cannot run getent: %s", std::strerror(errno));
            return nullptr;
        }

    // An answer cut short ends getent in its own way, so only a whole one
    // lets its status speak.  Status 2 is "no such user": nothing to tell.
    const char *name = nullptr;
    if (len <= getentmax && WIFSIGNALED(status)) {
        std::snprintf(why, whysize, "getent was killed by signal %d", WTERMSIG(status));
    } else if (len <= getentmax && WEXITSTATUS(status) != 0) {
        if (WEXITSTATUS(status) != 2)
            std::snprintf(why, whysize, "getent exited with status %d", WEXITSTATUS(status));
    } else if ((name = nameinrecord(answer.data(), len, decimal)) == nullptr) {
        std::snprintf(why, whysize, "getent gave no valid record");
    }
    return name;
}
