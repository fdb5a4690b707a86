// SPDX-License-Identifier: MIT
// useridtest: print the login name of the effective user.
#include "ccuserid.h"
#include "getentname.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nss.h>
#include <unistd.h>

int main()
{
    // This executable is static, and glibc crashes a static program that
    // loads a name-service module (systemd, sss) or asks the cache daemon
    // and gets no definite answer.  The local files are the one source built
    // into it; an unrestricted lookup would be the crash, so none is made.
    // glibc 2.41 refuses the restriction where its own reading of the
    // configuration fails (an action list that it rejects voids the file):
    // then the files are not asked, and only getent can say who the user
    // is, or that no one is.
    const bool restricted = __nss_configure_lookup("passwd", "files") == 0;
    int fileserr = errno;
    const char *name = nullptr;
    if (restricted) {
        errno = 0;
        name = ccuserid(nullptr);
        fileserr = name == nullptr ? errno : 0; // a success may leave errno set
    }
    // The files' record is the answer only where every glibc release would
    // give it; everything else is asked of getent, a dynamic program that
    // follows the host's configuration in full and loads the modules
    // safely.  So is a user that the files lack: a preloaded wrapper may
    // know it.
    Passwdorder order = readpasswdorder();
    if (name == nullptr || !filesanswer(order)) {
        // Asked only now: ccuserid asks for the ID itself, and a run's cost
        // is mostly its system calls.
        const unsigned uid = geteuid();
        order.onlyfiles = order.onlyfiles && restricted;
        char why[320];
        name = getentname(uid, order, why, sizeof why);
        if (name == nullptr) {
            // Where the files were never asked, getent's "no such user" is
            // the whole answer.
            char line[512];
            lookupfailure(line, sizeof line, uid, restricted || why[0] != '\0' ? fileserr : 0, why);
            std::fputs(line, stderr);
            return 1;
        }
    }

    // A buffer of our own, beside the data that a run touches anyway:
    // stdio's own would cost a page of the heap, and it would first ask
    // whether the output is a terminal, for one line.
    static char out[256];
    std::setvbuf(stdout, out, _IOFBF, sizeof out);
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
