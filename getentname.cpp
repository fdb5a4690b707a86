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
#include <spawn.h>
#include <string_view>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

bool isprogram(const char *path)
{
    struct stat st {};
    return stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
           faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

// Starts getent with its output on a pipe whose read end goes to *out, and
// nothing else of ours: standard input and error on /dev/null, an empty
// environment, every signal at its default and none blocked.  Returns 0 or
// an errno value.
int spawn(const char *uid, pid_t *pid, int *out)
{
    std::array<char *, 4> argv{const_cast<char *>("getent"), const_cast<char *>("passwd"),
                               const_cast<char *>(uid), nullptr};
    std::array<char *, 1> envp{nullptr};
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_CLOEXEC) != 0)
        return errno;

    // Every bit, not sigfillset: that leaves out glibc's two internal
    // signals, and its posix_spawn would then hand them over ignored.
    sigset_t all;
    sigset_t none;
    std::memset(&all, 0xff, sizeof all);
    sigemptyset(&none);
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions); // both only clear memory in glibc
    posix_spawnattr_init(&attr);
    // An action that ran out of memory would leave getent with our own
    // standard output, so the first failure stops the spawn.
    int err = 0;
    for (const int e :
         {posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0),
          posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO),
          posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0),
          posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1),
          posix_spawnattr_setsigdefault(&attr, &all), posix_spawnattr_setsigmask(&attr, &none),
          posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK)})
        if (err == 0)
            err = e;
    if (err == 0)
        err = posix_spawn(pid, GETENT_PATH, &actions, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (err != 0)
        close(fds[0]);
    else
        *out = fds[0];
    return err;
}

} // namespace

const char *getentname(uid_t uid, char *why, std::size_t whysize)
{
    why[0] = '\0';
    // Checked first: a spawn that fails still costs a whole clone.
    if (!isprogram(GETENT_PATH))
        return nullptr;
    // With SIGCHLD ignored, as a parent may leave it, the kernel would reap
    // getent itself and its exit status would be lost.
    std::signal(SIGCHLD, SIG_DFL);

    std::array<char, 16> id{}; // the user ID in decimal, NUL-terminated
    const std::string_view decimal(id.data(), std::to_chars(id.begin(), id.end() - 1, uid).ptr);
    pid_t pid = 0;
    int out = -1;
    if (const int err = spawn(id.data(), &pid, &out); err != 0) {
        std::snprintf(why, whysize, "cannot run getent: %s", std::strerror(err));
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
