// SPDX-License-Identifier: MIT
// Single-steps a program under ptrace from its execve to its exit, on the
// path that finds the user in the local files: in a private mount namespace
// whose /etc/passwd and /etc/nsswitch.conf are the fixture's, as root, with
// an empty environment, address randomisation off and its output on
// /dev/null, so that the same program takes the same path on any machine.
// The environment may hold glibc's tunables, to make it select code as a
// CPU of another level would (see levels()).
#pragma once

#include "fixture.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <tuple>
#include <utility>
#include <vector>

namespace layout {

// A mapping of the executable: its addresses and its permissions.
struct Mapping {
    std::uint64_t lo, hi;
    std::string perms;
};

// The executable's own mappings, so that the vDSO is left out.
inline std::vector<Mapping> image(pid_t pid, const std::string &program)
{
    const std::string name = program.substr(program.rfind('/') + 1);
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<Mapping> mine;
    for (std::string line; std::getline(maps, line);) {
        // lo-hi perms offset device inode path
        std::array<std::string, 6> field;
        std::istringstream(line) >> field[0] >> field[1] >> field[2] >> field[3] >> field[4] >>
            field[5];
        const std::string &range = field[0];
        const std::string &path = field[5];
        const std::size_t dash = range.find('-');
        if (dash == std::string::npos || path.size() < name.size() ||
            path.compare(path.size() - name.size(), name.size(), name) != 0)
            continue;
        mine.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                        std::stoull(range.substr(dash + 1), nullptr, 16), field[1]});
    }
    return mine;
}

// Makes one system call in the stopped child, by putting a syscall
// instruction where it stands and stepping over it; the child's code and
// registers are then put back.  Returns the call's result, or -1.
inline long inject(pid_t pid, long number, std::uint64_t a, std::uint64_t b, std::uint64_t c)
{
    user_regs_struct saved{};
    if (ptrace(PTRACE_GETREGS, pid, nullptr, &saved) != 0)
        return -1;
    errno = 0;
    const long word = ptrace(PTRACE_PEEKTEXT, pid, saved.rip, nullptr);
    if (errno != 0 || ptrace(PTRACE_POKETEXT, pid, saved.rip, (word & ~0xffffL) | 0x050f) != 0)
        return -1;
    user_regs_struct regs = saved;
    regs.rax = static_cast<std::uint64_t>(number);
    regs.orig_rax = ~0ULL; // not in a call that the kernel might restart
    regs.rdi = a;
    regs.rsi = b;
    regs.rdx = c;
    long result = -1;
    int status = 0;
    if (ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0 &&
        ptrace(PTRACE_SINGLESTEP, pid, nullptr, 0) == 0 && waitpid(pid, &status, 0) == pid &&
        WIFSTOPPED(status) && ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0)
        result = static_cast<long>(regs.rax);
    if (ptrace(PTRACE_POKETEXT, pid, saved.rip, word) != 0 ||
        ptrace(PTRACE_SETREGS, pid, nullptr, &saved) != 0)
        return -1;
    return result;
}

// Catches a traced child's accesses to a segment by keeping the segment
// inaccessible: an access faults, and the page is opened (with open, the
// segment's own protection) for that one instruction and closed again.  The
// kernel would fail a system call whose argument lies there instead of
// faulting, so the whole segment is opened for each syscall instruction.
class Accesses {
  public:
    using Callback = std::function<void(std::uint64_t, std::uint64_t)>;

    Accesses(pid_t pid, Mapping segment, int open, Callback access)
        : pid_(pid), segment_(std::move(segment)), open_(open), access_(std::move(access))
    {
    }

    // Closes the segment; one with nothing to call is not watched.
    [[nodiscard]] bool start() const
    {
        return !access_ || (segment_.hi != 0 && protect(segment_.lo, segment_.hi, PROT_NONE));
    }

    // At each stop, before the next step, with the signal that stopped the
    // child (0 for the step's own trap), the child's registers, and the
    // bounds of its image, to which access's offsets are relative.  Returns
    // the signal to pass on, or what went wrong in *why.
    int stop(int sig, const user_regs_struct &regs, std::uint64_t base, std::uint64_t end,
             std::string *why)
    {
        if (!access_)
            return sig;
        siginfo_t info{};
        if (sig == SIGSEGV && ptrace(PTRACE_GETSIGINFO, pid_, nullptr, &info) == 0) {
            const auto addr = reinterpret_cast<std::uint64_t>(info.si_addr);
            if (addr < segment_.lo || addr >= segment_.hi)
                return sig;
            access_(addr - base, regs.rip >= base && regs.rip < end ? regs.rip - base : UINT64_MAX);
            opened_.push_back(addr & ~0xfffULL);
            if (!protect(opened_.back(), opened_.back() + 0x1000, open_))
                *why = "cannot open a page of a watched segment";
            return 0;
        }
        if (sig != 0)
            return sig;
        // The last instruction is done: close what it needed.
        for (const std::uint64_t page : opened_)
            if (!protect(page, page + 0x1000, PROT_NONE))
                *why = "cannot close a page of a watched segment";
        opened_.clear();
        if (syscall_ && !protect(segment_.lo, segment_.hi, PROT_NONE))
            *why = "cannot close a watched segment";
        errno = 0;
        const long next = ptrace(PTRACE_PEEKTEXT, pid_, regs.rip, nullptr);
        syscall_ = errno == 0 && (next & 0xffff) == 0x050f;
        if (syscall_ && !protect(segment_.lo, segment_.hi, open_))
            *why = "cannot open a watched segment";
        return 0;
    }

  private:
    [[nodiscard]] bool protect(std::uint64_t lo, std::uint64_t hi, int prot) const
    {
        return inject(pid_, SYS_mprotect, lo, hi - lo, static_cast<std::uint64_t>(prot)) == 0;
    }

    pid_t pid_;
    Mapping segment_;
    int open_;
    Callback access_;
    std::vector<std::uint64_t> opened_; // pages opened for the instruction being stepped
    bool syscall_ = false;              // the segment is open for a system call
};

// The read-only segment of an image: the read-only mapping after the code.
inline Mapping read_only(const std::vector<Mapping> &mine)
{
    for (std::size_t i = 1; i < mine.size(); ++i)
        if (mine[i].perms == "r--p" && mine[i - 1].perms == "r-xp")
            return mine[i];
    return {0, 0, ""};
}

// What went wrong, by the status that a child ended with, or "".
inline std::string ending(int status)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        return "the program ended with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "the program was killed by signal " + std::to_string(WTERMSIG(status));
    return "";
}

// Starts program in a child that stops at its execve, run as the top of
// this file says, with the fixture in dir and the environment env.
inline pid_t start(const std::string &program, const std::string &dir,
                   const std::vector<std::string> &env)
{
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    fixture::make_root(dir, fixture::passwd(), 0644, "passwd: files\n");
    fixture::use_database(dir);
    fixture::must(dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO) >= 0, "/dev/null");
    fixture::must(personality(ADDR_NO_RANDOMIZE) >= 0, "personality");
    fixture::must(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, "ptrace");
    const std::array<char *, 2> argv{const_cast<char *>(program.c_str()), nullptr};
    std::vector<char *> envp(env.size() + 1, nullptr);
    std::transform(env.begin(), env.end(), envp.begin(),
                   [](const std::string &e) { return const_cast<char *>(e.c_str()); });
    execve(program.c_str(), argv.data(), envp.data());
    fixture::must(false, "execve");
    return -1;
}

// Addresses to watch, as offsets from the load address, and what to call
// with the offset of each access there and of the instruction that made it.
struct Watch {
    std::uint64_t lo = 0, hi = 0;
    Accesses::Callback access;
};

// Calls step with the offset from the load address of every instruction
// that the program executes, in order; when read is given, read with the
// offsets of every read of the read-only segment (the read-only mapping
// after the code) and of the instruction that made it; and when written
// is given, its callback for every access to its pages, which may be
// written (the kernel's own, in system calls, are not seen).  The run's
// environment is env.  Returns what went wrong, or "".
inline std::string trace(const std::string &program, const std::function<void(std::uint64_t)> &step,
                         const Accesses::Callback &read = {}, const Watch &written = {},
                         const std::vector<std::string> &env = {})
{
    const fixture::TempDir dir;
    if (dir.path.empty())
        return "cannot make a temporary directory";
    const pid_t pid = start(program, dir.path, env);
    if (pid < 0)
        return "cannot fork";
    // The exec stops the child with SIGTRAP; from there on, one step at a time.
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return "cannot set up the run (it needs root)";
    // Whatever goes wrong from here, the stopped child is not left behind.
    const auto fail = [pid](std::string why) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return why;
    };
    const std::vector<Mapping> mine = image(pid, program);
    if (mine.empty())
        return fail("cannot find the program's mappings");
    const std::uint64_t base = mine.front().lo;
    const std::uint64_t end = mine.back().hi;
    Accesses reads(pid, read_only(mine), PROT_READ, read);
    Accesses writes(pid, {base + written.lo, base + written.hi, "rw-p"}, PROT_READ | PROT_WRITE,
                    written.access);
    if (!reads.start() || !writes.start())
        return fail("cannot close a watched segment");
    for (std::string why;;) {
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
            return fail("PTRACE_GETREGS failed");
        if (regs.rip >= base && regs.rip < end)
            step(regs.rip - base);
        // A signal other than the step's own trap goes on to the child,
        // but a fault that a watch has caught.
        const int got = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        const bool caught = reads.stop(got, regs, base, end, &why) == 0;
        const int sig = writes.stop(got, regs, base, end, &why) == 0 || caught ? 0 : got;
        if (!why.empty())
            return fail(why);
        if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, sig) != 0 || waitpid(pid, &status, 0) != pid)
            return fail("single-stepping failed");
        if (!WIFSTOPPED(status))
            return ending(status);
    }
}

// The distinct 4 KiB pages of code (by offset from the load address) that a
// run of program executes, in *pages, with the environment env.  Returns
// what went wrong, or "".
inline std::string code_pages(const std::string &program, std::set<std::uint64_t> *pages,
                              const std::vector<std::string> &env = {})
{
    return trace(
        program, [&](std::uint64_t pc) { pages->insert(pc / 4096); }, {}, {}, env);
}

// The CPU levels that glibc's tunables make a run select code for, from any
// x86-64 CPU: each masks what the one before it kept.  A mask costs the
// pages that read it; a run with the same names unsigned, which glibc reads
// alike but which masks nothing (only a feature's masking is allowed),
// costs the same, so the difference is the level's own.
struct Level {
    const char *name;
    std::string masked;   // the tunable that selects the level, or ""
    std::string unmasked; // the same names, masking nothing
    // What the names of glibc's variants that such a CPU cannot run hold.
    std::vector<std::string> barred;
};

inline std::vector<Level> levels()
{
    // Each level's features, masked in addition to the level's before it,
    // and the variants that it bars.
    const std::vector<std::tuple<const char *, const char *, std::vector<std::string>>> masks{
        {"as the CPU is", "", {}},
        {"no AVX-512", "AVX512F,AVX512CD,AVX512BW,AVX512DQ,AVX512VL", {"-avx512", "-evex"}},
        {"x86-64-v2", "AVX,AVX2,FMA,FMA4,BMI1,BMI2,LZCNT,MOVBE,AVX_Fast_Unaligned_Load", {"-avx"}},
        {"x86-64 baseline", "SSSE3,SSE4_1,SSE4_2,POPCNT", {"-ssse3", "-sse4"}}};
    std::vector<Level> out;
    std::string minus;
    std::string plain;
    std::vector<std::string> barred;
    for (const auto &[name, features, bars] : masks) {
        std::istringstream list(features);
        for (std::string f; std::getline(list, f, ',');) {
            if (!plain.empty()) {
                minus.push_back(',');
                plain.push_back(',');
            }
            minus.append(1, '-').append(f);
            plain.append(f);
        }
        barred.insert(barred.end(), bars.begin(), bars.end());
        if (minus.empty())
            out.push_back({name, "", "", barred});
        else
            out.push_back({name, "GLIBC_TUNABLES=glibc.cpu.hwcaps=" + minus,
                           "GLIBC_TUNABLES=glibc.cpu.hwcaps=" + plain, barred});
    }
    return out;
}

} // namespace layout
