// SPDX-License-Identifier: MIT
// runprogram: start a program with its output on a pipe, and take that
// output until the program has ended.
#ifndef RUNPROGRAM_H
#define RUNPROGRAM_H

#include <cstddef>

// The step that kept the program from running, its output from being
// read, or it from being waited for once it ran.
enum Step : int { none, opennull, start, readout, reap };

struct Ran {
    Step step;  // none, or the step that failed
    int err;    // that step's errno
    bool cut;   // reading stopped before the output's end: the output kept it all
    int status; // the wait status, once the program ran
};

// The least that each read of the program's output asks for, however much
// has been kept: a whole pipe's worth.
inline constexpr std::size_t readroom = 65536;

// Where the program's output goes as it is read: each read lands in buf
// after what was kept of the earlier ones, and take, told that buf holds
// len bytes, returns how many of them to keep at its front.  Reading stops
// once size are kept; closing the pipe then ends the program's output.  buf
// holds size + readroom bytes, so that what follows a long kept front is
// still read in large pieces.
struct Output {
    char *buf;
    std::size_t size;
    void *state; // take's
    std::size_t (*take)(void *state, const char *buf, std::size_t len);
};

// Runs path with argv and envp, as the effective user: its output on a
// pipe, standard input and error on /dev/null, no other descriptor of the
// caller's, every signal at its default and none blocked.  Takes its output
// into out until it has ended, and waits for it.  The child makes only
// direct system calls and runs with every signal blocked until it has
// become the program, so no handler of the caller's runs in it; the
// caller's mask is kept.  The program is reaped before this returns, by
// waitid where wait4 is refused; where both are, the step is reap.
Ran runprogram(const char *path, const char *const *argv, const char *const *envp, Output &out);

#endif
