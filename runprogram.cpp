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

// A system call made directly, returning its result or minus its errno: in
// the vfork child, glibc's wrappers would set errno, which is the parent's.
// Only calls that all five kernels have are made: dup3, not dup2;
// prlimit64, not getrlimit.
#if defined(__x86_64__)
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    long result = 0;
    asm volatile("mov %5, %%r10\n\tsyscall"
                 : "=a"(result)
                 : "a"(number), "D"(a), "S"(b), "d"(c), "r"(d)
                 : "rcx", "r10", "r11", "memory");
    return result;
}
#elif defined(__aarch64__)
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    register long x8 asm("x8") = number;
    register long x0 asm("x0") = a;
    register long x1 asm("x1") = b;
    register long x2 asm("x2") = c;
    register long x3 asm("x3") = d;
    asm volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
    return x0;
}
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
// The kernel says an error by the summary-overflow bit of CR0, with the
// errno positive in r3: negated here, so that every stub says it alike.  It
// may change r0 and r4 to r12 as well.
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    register long r0 asm("r0") = number;
    register long r3 asm("r3") = a;
    register long r4 asm("r4") = b;
    register long r5 asm("r5") = c;
    register long r6 asm("r6") = d;
    asm volatile("sc\n\tbns+ 1f\n\tneg %1, %1\n1:"
                 : "+r"(r0), "+r"(r3), "+r"(r4), "+r"(r5), "+r"(r6)
                 :
                 : "r7", "r8", "r9", "r10", "r11", "r12", "cr0", "ctr", "xer", "memory");
    return r3;
}
#elif defined(__s390x__)
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    register long r1 asm("r1") = number;
    register long r2 asm("r2") = a;
    register long r3 asm("r3") = b;
    register long r4 asm("r4") = c;
    register long r5 asm("r5") = d;
    asm volatile("svc 0" : "+d"(r2) : "d"(r1), "d"(r3), "d"(r4), "d"(r5) : "memory");
    return r2;
}
#elif defined(__riscv) && __riscv_xlen == 64
long sys(long number, long a = 0, long b = 0, long c = 0, long d = 0)
{
    register long a7 asm("a7") = number;
    register long a0 asm("a0") = a;
    register long a1 asm("a1") = b;
    register long a2 asm("a2") = c;
    register long a3 asm("a3") = d;
    asm volatile("ecall" : "+r"(a0) : "r"(a7), "r"(a1), "r"(a2), "r"(a3) : "memory");
    return a0;
}
#else
#error "runprogram.cpp has direct system calls for x86-64, aarch64, ppc64le, s390x, riscv64"
#endif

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
        rlimit files{};
        result = sys(SYS_prlimit64, 0, RLIMIT_NOFILE, 0, reinterpret_cast<long>(&files));
        for (rlim_t fd = STDERR_FILENO + 1; result == 0 && fd < files.rlim_cur; ++fd)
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
// writes nothing of the parent's, errno included, and runs on a frame of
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
    // signals, which an invoker may have left ignored.  All zero, the
    // kernel's struct sigaction is SIG_DFL with no flags; SIGKILL and
    // SIGSTOP cannot be changed and need nothing.  Only then is the mask
    // emptied, so that what arrived meanwhile meets the defaults.
    const std::array<unsigned long, 4> dfl{};
    for (long sig = 1; sig <= 64; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sys(SYS_rt_sigaction, sig, reinterpret_cast<long>(dfl.data()), 0, sizeof dfl[0]);
    if (const long r = sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(dfl.data()), 0,
                           sizeof dfl[0]);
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
            while (!pidfd && read(ends, &info, sizeof info) > 0)
                info = {};
            if (pidfd || hasended(child))
                return true;
        }
        if (ready[0].revents != 0)
            return false;
    }
}

// Takes the program's output from the pipe from into out, until the program has
// ended: then what it wrote is all in the pipe, so a process that it left
// holding the pipe holds nothing up.  A pidfd says when; where pidfd_open
// is refused (before Linux 5.3, or by a sandbox), SIGCHLD does, blocked
// meanwhile and taken from a signalfd; where that is refused too, the
// pipe's end.  True if reading stopped because out kept all it holds.
bool readoutput(int from, pid_t child, Output &out)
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
    bool ended = !pidfd && waiting && hasended(child); // take what the pipe holds, and stop
    if (ended && fcntl(from, F_SETFL, O_NONBLOCK) != 0)
        ended = waiting = false; // read to the pipe's end instead
    std::size_t len = 0;
    while (len < out.size) {
        if (waiting && !ended && waitforend(from, ends, pidfd, child, waiting)) {
            ended = true;
            if (fcntl(from, F_SETFL, O_NONBLOCK) != 0)
                break;
        }
        const ssize_t n = read(from, out.buf + len, out.size - len);
        if (n > 0)
            len = out.take(out.state, out.buf, len + static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    if (ends >= 0)
        close(ends);
    if (blocked)
        sigprocmask(SIG_SETMASK, &callers, nullptr);
    return len >= out.size;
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
    const unsigned long all = ~0UL;
    unsigned long mask = 0;
    if (const long r = sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&all),
                           reinterpret_cast<long>(&mask), sizeof mask);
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
    sys(SYS_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&mask), 0, sizeof mask);
    close(s.fds[1]);
    if (child < 0) {
        ran.step = start;
        ran.err = err;
    } else {
        ran.cut = readoutput(s.fds[0], child, out);
    }
    close(s.fds[0]);
    while (child > 0 && waitpid(child, &ran.status, 0) < 0)
        if (errno != EINTR) {
            ran = {start, errno, false, 0};
            break;
        }
    // Read once the child has ended: where vfork is carried out as fork,
    // only then is the report certainly there.
    if (child > 0 && report->step != none) {
        ran.step = report->step;
        ran.err = report->err;
    }
    munmap(page, sizeof(Failure));
    return ran;
}
