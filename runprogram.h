// SPDX-License-Identifier: MIT
// runprogram: start a program with its output on a pipe, and take that
// output until the program has ended.
#ifndef RUNPROGRAM_H
#define RUNPROGRAM_H

#include <cstddef>

// The step that kept the program from running.
enum Step : int { none, opennull, start };

struct Ran {
    Step step;       // none, or the step that failed
    int err;         // that step's errno
    std::size_t len; // the bytes of output taken
    int status;      // the wait status, once the program ran
};

// Runs path with argv and envp, as the effective user: its output on a
// pipe, standard input and error on /dev/null, no other descriptor of the
// caller's, every signal at its default and none blocked.  Takes its output
// into out, up to size bytes, until it has ended, and waits for it.  The
// child makes only direct system calls and runs with every signal blocked
// until it has become the program, so no handler of the caller's runs in
// it; the caller's mask is kept.
Ran runprogram(const char *path, const char *const *argv, const char *const *envp, char *out,
               std::size_t size);

#endif
