// SPDX-License-Identifier: MIT
// Single-steps a program under ptrace from its execve to its exit, on the
// path that finds the user in the local files: in a private mount namespace
// whose /etc/passwd and /etc/nsswitch.conf are the fixture's, as root, with
// an empty environment, address randomisation off and its output on
// /dev/null, so that the same program takes the same path on any machine.
#pragma once

#include "fixture.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <sys/personality.h>
#include <sys/ptrace.h>
#include <sys/user.h>

namespace layout {

// The lowest and highest address of the executable's own mappings, so that
// the vDSO is left out.
inline bool image(pid_t pid, const std::string &program, std::uint64_t *base, std::uint64_t *end)
{
    const std::string name = program.substr(program.rfind('/') + 1);
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    *base = UINT64_MAX;
    *end = 0;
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
        *base = std::min<std::uint64_t>(*base, std::stoull(range.substr(0, dash), nullptr, 16));
        *end = std::max<std::uint64_t>(*end, std::stoull(range.substr(dash + 1), nullptr, 16));
    }
    return *end != 0;
}

// Calls step with the offset from the load address of every instruction
// that the program executes, in order.  Returns what went wrong, or "".
inline std::string trace(const std::string &program, const std::function<void(std::uint64_t)> &step)
{
    const fixture::TempDir dir;
    if (dir.path.empty())
        return "cannot make a temporary directory";
    const pid_t pid = fork();
    if (pid < 0)
        return "cannot fork";
    if (pid == 0) {
        fixture::make_root(dir.path, fixture::passwd(), 0644, "passwd: files\n");
        fixture::use_database(dir.path);
        fixture::must(dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO) >= 0, "/dev/null");
        fixture::must(personality(ADDR_NO_RANDOMIZE) >= 0, "personality");
        fixture::must(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, "ptrace");
        const std::array<char *, 2> argv{const_cast<char *>(program.c_str()), nullptr};
        const std::array<char *, 1> envp{nullptr};
        execve(program.c_str(), argv.data(), envp.data());
        fixture::must(false, "execve");
    }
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
    std::uint64_t base = 0;
    std::uint64_t end = 0;
    if (!image(pid, program, &base, &end))
        return fail("cannot find the program's mappings");
    for (;;) {
        user_regs_struct regs{};
        if (ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0)
            return fail("PTRACE_GETREGS failed");
        if (regs.rip >= base && regs.rip < end)
            step(regs.rip - base);
        // A signal other than the step's own trap goes on to the child.
        const int sig = WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status);
        if (ptrace(PTRACE_SINGLESTEP, pid, nullptr, sig) != 0 || waitpid(pid, &status, 0) != pid)
            return fail("single-stepping failed");
        if (WIFEXITED(status))
            return WEXITSTATUS(status) == 0
                       ? ""
                       : "the program ended with status " + std::to_string(WEXITSTATUS(status));
        if (WIFSIGNALED(status))
            return "the program was killed by signal " + std::to_string(WTERMSIG(status));
    }
}

// How many distinct 4 KiB pages of code a run of program executes, in
// *count.  Returns what went wrong, or "".
inline std::string code_pages(const std::string &program, std::size_t *count)
{
    std::set<std::uint64_t> pages;
    std::string why = trace(program, [&](std::uint64_t pc) { pages.insert(pc / 4096); });
    *count = pages.size();
    return why;
}

} // namespace layout
