// SPDX-License-Identifier: MIT
#include "runprogram.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

namespace {

// What failed before the program could run, and its errno, as the child
// reports it.
struct Failure {
    Step step;
    int err;
};

// A system call through glibc's syscall(), returning its result or minus
// its errno, the same on every architecture.  In the vfork child it writes
// errno, which is the parent's thread's: harmless, since the parent is
// suspended until the child has exec'd or ended, and after vfork it reads
// errno only where vfork failed and so no child ran; every later errno it
// reads is set by the call that failed just before.  Each argument is a
// long here, as syscall() reads them: an int passed through its varargs
// would leave a register's upper half undefined.  Only calls that every
// kernel has are made: dup3, not dup2; prlimit64, not getrlimit.
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    const long result = syscall(number, a, b, c, d, e);
    return result == -1 ? -errno : result;
}

// The kernel's sigset: a bit for each of its signals, 64, or 128 on MIPS.
// glibc's _NSIG is one more than its own highest signal, and on MIPS it
// leaves out the kernel's 128th, which a wait status cannot tell: rounded
// up to whole bytes, it gives the kernel's 8 or 16.  The kernel refuses
// any other size.
constexpr std::size_t sigsetsize = (_NSIG - 1 + 7) / 8;
constexpr long kernelsignals = sigsetsize * 8;
using Sigset = std::array<unsigned long, sigsetsize / sizeof(unsigned long)>;
static_assert(sigsetsize % sizeof(unsigned long) == 0);

// The kernel's struct sigaction, all zero: SIG_DFL, no flags, nothing
// masked.  Its fields' order and sizes differ by architecture (MIPS puts
// sa_flags first, 32-bit ARM's has a restorer), but zero is zero in any
// order, so this is as long as the longest (a handler, flags and a
// restorer, a long each, then the mask) and each kernel reads its own size.
using Kernelsigaction = std::array<unsigned long, 3 + std::tuple_size_v<Sigset>>;

// Sets sig's action to act.  sparc's kernel takes a restorer before the
// sigset's size; alpha's takes one after it, and zero serves.
long setaction(long sig, const Kernelsigaction &act)
{
#if defined(__sparc__)
    return sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(act.data()), 0, 0, sigsetsize);
#else
    return sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(act.data()), 0, sigsetsize);
#endif
}

// In the child: reports the failed step in report, a shared page that the
// program loses on exec, so that nothing it does can pass for a report;
// and ends.  Shared, the page reaches the parent even where vfork is
// carried out as fork (qemu-user, valgrind), and it takes no descriptor.
[[noreturn]] void fail(Failure *report, Step step, long result)
{
    *report = {step, static_cast<int>(-result)};
    sys(SYS_exit_group, 127);
    __builtin_unreachable();
}

// Closes every descriptor above standard error that the directory dir,
// /proc/self/fd, lists, but dir itself.  False if it cannot be read.
bool closelisted(long dir)
{
    alignas(dirent64) std::array<char, 1024> entries{};
    for (long n; (n = sys(SYS_getdents64, dir, reinterpret_cast<long>(entries.data()),
                          entries.size())) != 0;) {
        if (n < 0)
            return false;
        for (long at = 0; at < n;) {
            const char *entry = entries.data() + at;
            unsigned short reclen = 0;
            std::memcpy(&reclen, entry + offsetof(dirent64, d_reclen), sizeof reclen);
            const char *name = entry + offsetof(dirent64, d_name);
            const char *end = name + std::strlen(name);
            long fd = 0;
            if (std::from_chars(name, end, fd).ptr == end && fd > STDERR_FILENO && fd != dir)
                sys(SYS_close, fd);
            at += reclen;
        }
    }
    return true;
}

// Closes every descriptor above standard error; returns 0 or minus errno.
// close_range may be refused by an older kernel or a sandbox; then the open
// descriptors are listed, so that the time follows what is open, not the
// limit, and one above a lowered limit is found too.  Only with no /proc is
// every number below the limit closed.
long closeothers()
{
    if (sys(SYS_close_range, STDERR_FILENO + 1, ~0U, 0) == 0)
        return 0;
    const long dir = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/proc/self/fd"),
                         O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    long result = 0;
    if (dir < 0 || !closelisted(dir)) {
        rlimit64 files{}; // the kernel's, of 64-bit limits on every architecture
        result = sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&files));
        for (rlim64_t fd = STDERR_FILENO + 1; result == 0 && fd < files.rlim_cur; ++fd)
            if (static_cast<long>(fd) != dir)
                sys(SYS_close, static_cast<long>(fd));
    }
    if (dir >= 0)
        sys(SYS_close, dir);
    return result;
}

// What the child is given to become the program, made ready before vfork.
struct Start {
    std::array<int, 2> fds; // the pipe: read end, write end
    Failure *report;        // where a failed step is reported
    const char *path;
    const char *const *argv;
    const char *const *envp;
};

// In the child: gives the program its output on the pipe's write end and nothing
// else of ours, standard input and error on /dev/null, every signal at its
// default and none blocked once it runs.  It makes only system calls and
// writes nothing of the parent's but errno (see sys), and runs on a frame of
// its own below the parent's: never inlined into it.  It starts with every
// signal blocked, so that no handler of the parent's runs here.
[[noreturn, gnu::noinline]] void becomeprogram(const Start &s)
{
    // Each descriptor freed before the next is taken: under a low limit the
    // child needs no more than the parent already holds.
    sys(SYS_close, s.fds[0]);
    const int out = s.fds[1];
    // With 0 or 2 closed by our invoker, the pipe may sit there.
    if (const long r = out == STDOUT_FILENO ? sys(SYS_fcntl, out, F_SETFD, 0)
                                            : sys(SYS_dup3, out, STDOUT_FILENO, 0);
        r < 0)
        fail(s.report, start, r);
    if (out != STDOUT_FILENO)
        sys(SYS_close, out);
    for (const auto &[fd, flags] : {std::pair{STDIN_FILENO, O_RDONLY}, {STDERR_FILENO, O_WRONLY}}) {
        const long null = sys(SYS_openat, AT_FDCWD, reinterpret_cast<long>("/dev/null"), flags);
        if (null < 0)
            fail(s.report, opennull, null);
        if (null != fd) {
            if (const long r = sys(SYS_dup3, null, fd, 0); r < 0)
                fail(s.report, start, r);
            sys(SYS_close, null);
        }
    }
    if (const long r = closeothers(); r < 0)
        fail(s.report, start, r);
    // Directly, not through sigaction: that refuses glibc's own two
    // signals, which an invoker may have left ignored.  Every signal the
    // kernel has, glibc's or not; SIGKILL and SIGSTOP cannot be changed
    // and need nothing.  Only then is the mask
    // emptied, so that what arrived meanwhile meets the defaults.
    const Kernelsigaction dfl{};
    for (long sig = 1; sig <= kernelsignals; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            setaction(sig, dfl);
    if (const long r =
            sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(dfl.data()), 0, sigsetsize);
        r < 0)
        fail(s.report, start, r);
    fail(s.report, start,
         sys(SYS_execve, reinterpret_cast<long>(s.path), reinterpret_cast<long>(s.argv),
             reinterpret_cast<long>(s.envp)));
}

// Whether the child has ended, left unreaped.
bool hasended(pid_t child)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == child;
}

// Waits until the pipe from holds bytes or its end, or ends says that the
// program child has ended: a pidfd, or a signalfd of SIGCHLD, which may be
// another child's.  True for the program's end; false for the pipe, and
// where poll fails, with waiting stopped.
bool waitforend(int from, int ends, bool pidfd, pid_t child, bool &waiting)
{
    for (;;) {
        std::array<pollfd, 2> ready{{{from, POLLIN, 0}, {ends, POLLIN, 0}}};
        if (poll(ready.data(), ready.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            waiting = false; // read to the pipe's end instead
            return false;
        }
        if (ready[1].revents != 0) {
            signalfd_siginfo info{};
            ssize_t n = 0;
            while (!pidfd && (n = read(ends, &info, sizeof info)) > 0)
                info = {};
            // A refused read would leave the signal pending, and poll
            // returning at once: read to the pipe's end instead.
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                waiting = false;
                return false;
            }
            if (pidfd || hasended(child))
                return true;
        }
        if (ready[0].revents != 0)
            return false;
    }
}

// Once the program has ended: whether the pipe still holds bytes or its
// end, which a read then takes without waiting.  Where poll fails, reading
// goes on to the pipe's end instead, however long that is held.
bool pending(int from, bool &waiting, bool &ended)
{
    for (;;) {
        pollfd ready{from, POLLIN, 0};
        const int n = poll(&ready, 1, 0);
        if (n >= 0)
            return n > 0;
        if (errno != EINTR) {
            waiting = ended = false;
            return true;
        }
    }
}

// Takes the program's output from the pipe from into out, until the program has
// ended: then what it wrote is all in the pipe, so a process that it left
// holding the pipe holds nothing up.  A pidfd says when; where pidfd_open
// is refused (before Linux 5.3, or by a sandbox), SIGCHLD does, blocked
// meanwhile and taken from a signalfd; where that is refused too, the
// pipe's end.  Once it has ended, a poll that does not wait tells whether
// anything is left, so no call that may be refused can cut the output
// short.  True if reading stopped because out kept all it holds; a read
// that failed leaves its errno in err.
bool readoutput(int from, pid_t child, Output &out, int &err)
{
    // Through syscall: some releases of glibc 2.36 declare pidfd_open
    // without C linkage.
    int ends = static_cast<int>(syscall(SYS_pidfd_open, child, 0U));
    const bool pidfd = ends >= 0;
    sigset_t sigchld;
    sigset_t callers;
    sigemptyset(&sigchld);
    sigaddset(&sigchld, SIGCHLD);
    const bool blocked = !pidfd && sigprocmask(SIG_BLOCK, &sigchld, &callers) == 0;
    if (blocked)
        ends = signalfd(-1, &sigchld, SFD_CLOEXEC | SFD_NONBLOCK);
    bool waiting = ends >= 0;
    // Checked once SIGCHLD is blocked: one sent before is gone.
    bool ended = !pidfd && waiting && hasended(child);
    std::size_t len = 0;
    while (len < out.size) {
        if (waiting && !ended)
            ended = waitforend(from, ends, pidfd, child, waiting);
        if (ended && !pending(from, waiting, ended))
            break;
        const ssize_t n = read(from, out.buf + len, out.size + readroom - len);
        if (n > 0) {
            len = out.take(out.state, out.buf, len + static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            err = n < 0 ? errno : 0;
            break;
        }
    }
    if (ends >= 0)
        close(ends);
    if (blocked)
        sigprocmask(SIG_SETMASK, &callers, nullptr);
    return len >= out.size;
}

// Reaps the program child into status; 0, or the errno of wait4.  Where a
// sandbox refuses wait4, waitid may be allowed, and the reverse is no use:
// a refused wait must not leave the program unreaped.
int reapchild(pid_t child, int &status)
{
    int err = 0;
    while ((err = waitpid(child, &status, 0) < 0 ? errno : 0) == EINTR) {
    }
    if (err == 0)
        return 0;
    siginfo_t info{};
    int again = 0;
    while ((again = waitid(P_PID, static_cast<id_t>(child), &info, WEXITED) < 0 ? errno : 0) ==
           EINTR) {
    }
    if (again != 0)
        return err;
    // The status as wait4 would give it.
    status = info.si_code == CLD_EXITED
                 ? W_EXITCODE(info.si_status, 0)
                 : info.si_status | (info.si_code == CLD_DUMPED ? WCOREFLAG : 0);
    return 0;
}

} // namespace

// vfork, not posix_spawn: glibc's posix_spawn starts with clone3, which
// sandboxes that predate it refuse with EPERM, and then gives up.  vfork is
// as cheap (fork measured 6 per cent slower over a whole fallback run).
Ran runprogram(const char *path, const char *const *argv, const char *const *envp, Output &out)
{
    void *page =
        mmap(nullptr, sizeof(Failure), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED)
        return {start, errno, false, 0};
    // Zero-filled: no failure, until the child reports one.
    auto *report = static_cast<Failure *>(page);
    Start s{{}, report, path, argv, envp};
    Ran ran{none, 0, false, 0};
    if (pipe2(s.fds.data(), O_CLOEXEC) != 0) {
        ran = {start, errno, false, 0};
        munmap(page, sizeof(Failure));
        return ran;
    }
    // Every signal blocked until the child has become the program or ended, as
    // posix_spawn does: a handler of the caller's that ran in the child
    // would run on the parent's stack.  Directly, so that glibc's own
    // signals are blocked too.
    Sigset all{};
    all.fill(~0UL);
    Sigset mask{};
    if (const long r = sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(all.data()),
                           reinterpret_cast<long>(mask.data()), sigsetsize);
        r < 0) {
        close(s.fds[0]);
        close(s.fds[1]);
        munmap(page, sizeof(Failure));
        return {start, static_cast<int>(-r), false, 0};
    }
    // The parent waits for getent anyway, and the child makes only system
    // calls: the reasons to avoid vfork do not hold here.
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
    const pid_t child = vfork(); // cppcheck-suppress vforkCalled
    if (child == 0)
        becomeprogram(s); // NOLINT(clang-analyzer-unix.Vfork): see above
    const int err = errno;
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(mask.data()), 0, sigsetsize);
    close(s.fds[1]);
    if (child < 0) {
        ran.step = start;
        ran.err = err;
    } else {
        int readerr = 0;
        ran.cut = readoutput(s.fds[0], child, out, readerr);
        if (readerr != 0)
            ran = {readout, readerr, false, 0};
    }
    // Closed before the wait: a program that still writes meets its end.
    close(s.fds[0]);
    if (child > 0)
        if (const int e = reapchild(child, ran.status); e != 0 && ran.step == none)
            ran = {reap, e, false, 0};
    // Read once the child has ended, or its output has: where vfork is
    // carried out as fork, only then is the report certainly there.  A child
    // that failed wrote it before its end closed the pipe.
    if (child > 0 && report->step != none) {
        ran.step = report->step;
        ran.err = report->err;
    }
    munmap(page, sizeof(Failure));
    return ran;
}
