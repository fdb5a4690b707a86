// useridtest: print the login name of the effective user.
#include "ccuserid.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nss.h>
#include <unistd.h>

int main()
{
    // This executable is static, and glibc crashes a static program that
    // loads a name-service module keeping thread-local state (systemd, sss).
    // The local user files are the one source built into it, so use only them.
    __nss_configure_lookup("passwd", "files");

    errno = 0;
    const char *name = ccuserid(nullptr);
    if (name == nullptr) {
        const int err = errno;
        const unsigned uid = geteuid();
        if (err == 0)
            std::fprintf(stderr, "useridtest: user ID %u has no entry in the user database\n", uid);
        else
            std::fprintf(stderr, "useridtest: cannot look up user ID %u: %s\n", uid,
                         std::strerror(err));
        return 1;
    }

    // Closing standard output is what reveals a full device or a bad
    // descriptor, so the status waits for it; the first error is the one told.
    int err = std::puts(name) == EOF ? errno : 0;
    if (std::fclose(stdout) == EOF && err == 0)
        err = errno;
    if (err != 0) {
        std::fprintf(stderr, "useridtest: cannot write to standard output: %s\n",
                     std::strerror(err));
        return 1;
    }
    return 0;
}
