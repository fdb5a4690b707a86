/* SPDX-License-Identifier: MIT */
/* A library preloaded into a dynamic program (LD_PRELOAD), as nss_wrapper
 * is in container images, that names two user IDs itself: 4201, which the
 * passwd files of the test hold too, as "wrapann", and 4282 as "wrapnew".
 * Every other ID goes to the C library's own lookup.  Built with no C
 * library, like the modules: its one undefined symbol, getpwuid_r, is bound
 * to the program's C library when it is loaded. */
#include <pwd.h>
#include <stddef.h>

static struct passwd wrapped;
static char buffer[16384];

static struct passwd *named(const char *name, uid_t uid)
{
    wrapped.pw_name = (char *)name;
    wrapped.pw_passwd = (char *)"x";
    wrapped.pw_uid = uid;
    wrapped.pw_gid = uid;
    wrapped.pw_gecos = (char *)"";
    wrapped.pw_dir = (char *)"/";
    wrapped.pw_shell = (char *)"/bin/sh";
    return &wrapped;
}

struct passwd *getpwuid(uid_t uid)
{
    if (uid == 4201)
        return named("wrapann", uid);
    if (uid == 4282)
        return named("wrapnew", uid);
    struct passwd *result = NULL;
    return getpwuid_r(uid, &wrapped, buffer, sizeof buffer, &result) == 0 ? result : NULL;
}
