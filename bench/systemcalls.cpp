// SPDX-License-Identifier: MIT
// The floor that the kernel sets: the system calls that useridtest makes on
// its way to a user in the local files, in the same order and with the same
// arguments, and nothing else.  glibc's lookup makes them, so a program that
// uses it makes no fewer; the benchmark counts both programs' calls.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

int main()
{
    char buf[4096];
    struct stat st {};
    // __nss_configure_lookup reads the name-service configuration.
    syscall(SYS_newfstatat, AT_FDCWD, "/etc/nsswitch.conf", &st, 0);
    syscall(SYS_newfstatat, AT_FDCWD, "/", &st, 0);
    long fd = syscall(SYS_openat, AT_FDCWD, "/etc/nsswitch.conf", O_RDONLY | O_CLOEXEC);
    syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH);
    while (syscall(SYS_read, fd, buf, sizeof buf) > 0) {
    }
    syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH);
    syscall(SYS_close, fd);
    // getpwuid(geteuid()) reads the local files.
    syscall(SYS_geteuid);
    fd = syscall(SYS_openat, AT_FDCWD, "/etc/passwd", O_RDONLY | O_CLOEXEC);
    syscall(SYS_newfstatat, fd, "", &st, AT_EMPTY_PATH);
    syscall(SYS_lseek, fd, 0, SEEK_SET);
    syscall(SYS_read, fd, buf, sizeof buf);
    syscall(SYS_close, fd);
    // useridtest reads the passwd line's order itself.
    static char conf[65536];
    fd = syscall(SYS_openat, AT_FDCWD, "/etc/nsswitch.conf", O_RDONLY | O_CLOEXEC);
    for (long len = 0, n = 0; (n = syscall(SYS_read, fd, conf + len,
                                           sizeof conf - static_cast<unsigned long>(len))) > 0;)
        len += n;
    syscall(SYS_close, fd);
    // No library that the loader is told to preload for every program.
    syscall(SYS_newfstatat, AT_FDCWD, "/etc/ld.so.preload", &st, 0);
    // No cache daemon that a dynamic lookup would ask first.
    syscall(SYS_newfstatat, AT_FDCWD, "/var/run/nscd/socket", &st, 0);
    // puts and fclose write the line, from a buffer of useridtest's own.
    syscall(SYS_write, STDOUT_FILENO, "root\n", 5);
    syscall(SYS_close, STDOUT_FILENO);
    return 0;
}
