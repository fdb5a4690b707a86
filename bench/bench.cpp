// SPDX-License-Identifier: MIT
// Whole-process cost of useridtest: spawned many times in alternation with an
// empty program linked the same way, the empty program laid out by the same
// generator, a dynamically linked build and a program that makes
// useridtest's system calls and nothing else; then as the user database
// grows; then for a user that only getent finds; and the peak resident
// memory, the code pages executed and the system calls of each.  It times
// copies made in a fresh directory, as an install leaves them: a file just
// written by the linker starts measurably slower than a copy of the same
// bytes.
//
//   useridbench USERIDTEST EMPTY LAIDOUTEMPTY DYNAMIC SYSTEMCALLS
#include "fixture.h"
#include "trace.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sched.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what)
{
    std::fprintf(stderr, "useridbench: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Wall time of one run, from spawn to reaping, with output to /dev/null.
double run_once(const char *path, const std::vector<const char *> &args = {})
{
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv{const_cast<char *>(path)};
    std::transform(args.begin(), args.end(), std::back_inserter(argv),
                   [](const char *arg) { return const_cast<char *>(arg); });
    argv.push_back(nullptr);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), environ) != 0)
        die(path);
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        die("waitpid");
    const auto end = std::chrono::steady_clock::now();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "useridbench: %s failed (status %d)\n", path, status);
        std::exit(1);
    }
    return std::chrono::duration<double, std::micro>(end - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 != 0 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// What one run of a program takes from the kernel: its peak resident set,
// read at its exit while its memory still exists, and the system calls it
// makes after its execve.  wait4's ru_maxrss would not do for the first: it
// also counts the memory of the process that the program was executed from.
struct Usage {
    long rss_kib = -1;
    long calls = 0;
};

Usage usage(const char *path)
{
    const pid_t pid = fork();
    if (pid < 0)
        die("fork");
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        raise(SIGSTOP);
        // cppcheck-suppress unreachableCode ; raise returns once the tracer continues us
        execl(path, path, static_cast<char *>(nullptr));
        _exit(127);
    }
    Usage use;
    bool execed = false;
    int status = 0;
    waitpid(pid, &status, 0);
    ptrace(PTRACE_SETOPTIONS, pid, nullptr,
           PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC);
    for (;;) {
        ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr);
        if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
            break;
        if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXEC << 8))) {
            execed = true;
        } else if (WSTOPSIG(status) == (SIGTRAP | 0x80) && execed) {
            __ptrace_syscall_info info{};
            if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0 &&
                info.op == PTRACE_SYSCALL_INFO_ENTRY)
                ++use.calls;
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            std::ifstream in("/proc/" + std::to_string(pid) + "/status");
            for (std::string line; std::getline(in, line);)
                if (line.rfind("VmHWM:", 0) == 0)
                    use.rss_kib = std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return use;
}

// The usage of runs of fresh copies of a program, least peak resident set
// first.  That varies from copy to copy: a fault maps the whole of the
// page-cache folio that it falls in, and how the copy's pages fall into
// folios varies.
std::vector<Usage> usage_of_copies(const char *path, int copies)
{
    const std::string copy = std::string(path) + ".rss";
    std::vector<Usage> use;
    for (int i = 0; i < copies; ++i) {
        if (!std::filesystem::copy_file(path, copy))
            die(copy);
        use.push_back(usage(copy.c_str()));
        std::filesystem::remove(copy);
    }
    std::sort(use.begin(), use.end(),
              [](const Usage &a, const Usage &b) { return a.rss_kib < b.rss_kib; });
    return use;
}

// Runs each program, with its arguments if given, once a round, in an order
// that rotates so that none always runs first; the result holds each
// program's time in each round.
template <size_t N>
std::array<std::vector<double>, N>
alternate(const std::array<const char *, N> &paths, int rounds,
          const std::array<std::vector<const char *>, N> &args = {})
{
    std::array<std::vector<double>, N> micros;
    for (auto &m : micros)
        m.resize(static_cast<size_t>(rounds));
    for (size_t r = 0; r < micros[0].size(); ++r)
        for (size_t k = 0; k < N; ++k) {
            const size_t i = (k + r) % N;
            micros.at(i)[r] = run_once(paths.at(i), args.at(i));
        }
    return micros;
}

// The median over rounds of b's time divided by a's.
double paired_ratio(const std::vector<double> &b, const std::vector<double> &a)
{
    std::vector<double> ratio(a.size());
    std::transform(b.begin(), b.end(), a.begin(), ratio.begin(), std::divides<>());
    return median(ratio);
}

// The distinct 4 KiB code pages that a run executes, from the layout
// generator's tracer, or -1 where it cannot run (it needs root).
long code_pages(const char *path)
{
    if (geteuid() != 0)
        return -1;
    std::set<std::uint64_t> pages;
    return layout::code_pages(path, &pages).empty() ? static_cast<long>(pages.size()) : -1;
}

// paths: useridtest, the empty program, the empty program laid out as
// useridtest is, the dynamic build and the program that makes useridtest's
// system calls alone, in that order.
void compare(const std::array<const char *, 5> &paths, int rounds)
{
    const std::array<const char *, 5> labels{
        "useridtest (static)", "empty program (static, the floor)",
        "empty program (laid out the same)", "useridtest (dynamic)",
        "useridtest's system calls alone"};
    const auto micros = alternate(paths, rounds);
    std::printf("\nWhole process, %d alternating runs of each\n", rounds);
    constexpr int copies = 9;
    std::printf("  %-34s %12s %20s %11s %13s\n", "program", "median (us)", "peak RSS KiB (range)",
                "code pages", "system calls");
    std::array<Usage, 5> use{}; // the median copy's
    std::array<long, 5> pages{};
    for (size_t i = 0; i < paths.size(); ++i) {
        const std::vector<Usage> runs = usage_of_copies(paths.at(i), copies);
        use.at(i) = runs[runs.size() / 2];
        const std::string range = std::to_string(use.at(i).rss_kib) + " (" +
                                  std::to_string(runs.front().rss_kib) + "-" +
                                  std::to_string(runs.back().rss_kib) + ")";
        pages.at(i) = i < 3 ? code_pages(paths.at(i)) : -1;
        std::printf("  %-34s %12.1f %20s %11s %13ld\n", labels.at(i), median(micros.at(i)),
                    range.c_str(), pages.at(i) >= 0 ? std::to_string(pages.at(i)).c_str() : "-",
                    use.at(i).calls);
    }
    const double s = paired_ratio(micros[0], micros[1]);
    const double l = paired_ratio(micros[0], micros[2]);
    const double d = paired_ratio(micros[3], micros[0]);
    const double k = paired_ratio(micros[4], micros[1]);
    const double c = paired_ratio(micros[0], micros[4]);
    const auto verdict = [](bool met) { return met ? "met" : "MISSED"; };
    // The system calls alone are the floor that no work of ours lowers, on
    // any machine; the rest is said as it is.
    std::printf("  median paired ratio useridtest / system calls alone: %.3f (goal <= 1.03: %s)\n",
                c, verdict(c <= 1.03));
    std::printf("  median paired ratio useridtest / empty:              %.3f\n", s);
    std::printf("  median paired ratio useridtest / laid-out empty:     %.3f\n", l);
    std::printf("  median paired ratio system calls alone / empty:      %.3f\n", k);
    std::printf("  median paired ratio dynamic / useridtest:            %.3f (goal >= 1.40: %s)\n",
                d, verdict(d >= 1.40));
    // The kernel decides how much of the page cache a fault maps, so the
    // goal is relative: no more than the empty program linked the same way.
    std::printf("  useridtest peak RSS, median of %d fresh copies, %ld KiB (goal <= the empty "
                "program's %ld: %s)\n",
                copies, use[0].rss_kib, use[1].rss_kib,
                verdict(use[0].rss_kib >= 0 && use[0].rss_kib <= use[1].rss_kib));
    std::printf("  useridtest code pages executed %ld (goal <= 36: %s)\n", pages[0],
                verdict(pages[0] >= 0 && pages[0] <= 36));
    if (use[4].calls != use[0].calls)
        std::printf("  the system calls alone are %ld, useridtest's %ld: bench/systemcalls.cpp "
                    "no longer makes the same ones\n",
                    use[4].calls, use[0].calls);
}

// Each database is bind-mounted over /etc/passwd in this process's own mount
// namespace, with the record sought, the running user's, last.
void database_growth(const char *path)
{
    std::printf("\nUser database growth, the sought record last\n");
    if (geteuid() != 0) {
        std::printf("  skipped: needs root for a private mount namespace\n");
        return;
    }
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        die("private mount namespace");
    const fixture::TempDir dir;
    if (dir.path.empty())
        die("mkdtemp");
    const std::string file = dir.path + "/passwd";
    std::printf("  %12s %12s %12s\n", "entries", "runs", "median (us)");
    for (const int entries : {10, 1000, 100000, 1000000}) {
        {
            std::ofstream out(file);
            for (int i = 1; i < entries; ++i)
                out << "user" << i << ":x:" << 100000 + i << ":100000::/home/user" << i
                    << ":/bin/sh\n";
            out << "sought:x:" << geteuid() << ":0::/root:/bin/sh\n";
            if (!out.flush())
                die(file);
        }
        if (mount(file.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            die("bind mount");
        const int runs = entries >= 1000000 ? 20 : entries >= 100000 ? 100 : 1000;
        std::vector<double> micros;
        micros.reserve(static_cast<size_t>(runs));
        for (int r = 0; r < runs; ++r)
            micros.push_back(run_once(path));
        std::printf("  %12d %12d %12.1f\n", entries, runs, median(micros));
        if (umount("/etc/passwd") != 0)
            die("umount");
    }
    unlink(file.c_str());
}

// A user known only to systemd's user records, which useridtest asks of
// getent, against a user that the local files hold; each program a
// set-user-ID copy owned by its user, in a private mount namespace.
void fallback(const char *path)
{
    std::printf("\nA user that only getent finds (systemd's user records), against one in the "
                "files\n");
    if (geteuid() != 0) {
        std::printf("  skipped: needs root for a private mount namespace\n");
        return;
    }
    const fixture::TempDir dir;
    if (dir.path.empty())
        die("mkdtemp");
    fixture::make_root(dir.path, fixture::passwd(), 0644, "passwd: files systemd\n");
    fixture::use_database(dir.path);
    fixture::use_userdb();
    const std::array<std::string, 2> copies{dir.path + "/infiles", dir.path + "/viagetent"};
    for (const auto &[copy, owner] :
         {std::pair{copies[0], fixture::ann}, {copies[1], fixture::dropin}})
        if (!std::filesystem::copy_file(path, copy) || chown(copy.c_str(), owner, owner) != 0 ||
            chmod(copy.c_str(), 04755) != 0)
            die(copy);
    // The fallback is paid for with a run of its own and getent's, the floor
    // it cannot lower: in the files, via getent, getent alone.
    constexpr int rounds = 1000;
    const std::string id = std::to_string(fixture::dropin);
    const auto micros = alternate<3>({copies[0].c_str(), copies[1].c_str(), GETENT_PATH}, rounds,
                                     {{{}, {}, {"passwd", id.c_str()}}});
    std::printf("  %-34s %12s\n", "user", "median (us)");
    std::printf("  %-34s %12.1f\n", "in the files", median(micros[0]));
    std::printf("  %-34s %12.1f\n", "only getent finds", median(micros[1]));
    std::printf("  %-34s %12.1f\n", ("getent passwd " + id + " alone").c_str(), median(micros[2]));
    std::vector<double> floor(rounds);
    std::transform(micros[0].begin(), micros[0].end(), micros[2].begin(), floor.begin(),
                   std::plus<>());
    const double f = paired_ratio(micros[1], floor);
    std::printf("  median paired ratio getent's user / (getent alone + a run in the files): %.3f "
                "(goal <= 1.10: %s)\n",
                f, f <= 1.10 ? "met" : "MISSED");
    for (const auto &copy : copies)
        unlink(copy.c_str());
    umount2(dir.path.c_str(), MNT_DETACH);
}

// The CPU's x86-64 level, by the flags that /proc/cpuinfo gives: it decides
// which of glibc's string functions a run selects.
std::string level()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string flags;
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("flags", 0) == 0) {
            flags = line.substr(line.find(':') + 1) + " ";
            break;
        }
    const auto all = [&flags](std::initializer_list<const char *> names) {
        return std::all_of(names.begin(), names.end(), [&flags](const char *name) {
            std::string word(1, ' ');
            word.append(name).push_back(' ');
            return flags.find(word) != std::string::npos;
        });
    };
    // A virtual CPU may lack one feature of a level (LZCNT, "abm", on some)
    // and have those above it, so AVX-512 is said on its own.
    const bool avx512 = all({"avx512f", "avx512bw", "avx512cd", "avx512dq", "avx512vl"});
    const char *const has = avx512 ? ", AVX-512" : ", no AVX-512";
    if (!all({"cx16", "lahf_lm", "popcnt", "sse4_1", "sse4_2", "ssse3"}))
        return std::string("x86-64 baseline") + has;
    if (!all({"avx", "avx2", "bmi1", "bmi2", "f16c", "fma", "abm", "movbe", "xsave"}))
        return std::string("x86-64-v2") + has;
    if (!avx512)
        return "x86-64-v3, no AVX-512";
    return "x86-64-v4, AVX-512";
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr,
                     "usage: useridbench USERIDTEST EMPTY LAIDOUTEMPTY DYNAMIC SYSTEMCALLS\n");
        return 2;
    }
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string cpu;
    for (std::string line; std::getline(cpuinfo, line);)
        if (line.rfind("model name", 0) == 0) {
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    std::printf("useridbench on %s (%s), %ld cores\n", cpu.c_str(), level().c_str(),
                sysconf(_SC_NPROCESSORS_ONLN));

    const fixture::TempDir dir;
    if (dir.path.empty())
        die("mkdtemp");
    std::array<std::string, 5> copies;
    for (size_t i = 0; i < copies.size(); ++i) {
        copies.at(i) = dir.path + "/" + std::filesystem::path(argv[i + 1]).filename().string();
        if (!std::filesystem::copy_file(argv[i + 1], copies.at(i)))
            die(copies.at(i));
    }
    compare({copies[0].c_str(), copies[1].c_str(), copies[2].c_str(), copies[3].c_str(),
             copies[4].c_str()},
            3000);
    database_growth(copies[0].c_str());
    fallback(copies[0].c_str());
    for (const auto &copy : copies)
        unlink(copy.c_str());
    return 0;
}
