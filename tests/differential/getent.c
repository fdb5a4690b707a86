/* SPDX-License-Identifier: MIT */
/*
 * What the view has at getent's path: notes that it was started, then
 * becomes the real getent with its arguments and environment as they stand.
 * Not a shell script: a shell keeps only the last of a variable given twice,
 * and drops an effective user ID other than the real one.
 */
#include <fcntl.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv)
{
    (void)argc;
    const int fd = open(STARTS, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0 || write(fd, "\n", 1) != 1)
        return 126;
    close(fd);
    execve(REAL_GETENT, argv, environ);
    return 127;
}
