/* SPDX-License-Identifier: MIT */
/* An auditing library (LD_AUDIT) that sends the loader's search for the
 * modules libnss_compat.so.2 and libnss_files.so.2 (a module before glibc
 * 2.34) to the test's own, which name users the files do not.  Built with
 * no C library, like the modules. */
#define _GNU_SOURCE
#include <link.h>
#include <stddef.h>
#include <stdint.h>

unsigned int la_version(unsigned int version)
{
    return version < LAV_CURRENT ? version : LAV_CURRENT;
}

/* Whether s ends with the file name of /-less module. */
static int named(const char *s, const char *module)
{
    const char *base = s;
    for (const char *p = s; *p != '\0'; ++p)
        if (*p == '/')
            base = p + 1;
    while (*base != '\0' && *base == *module)
        ++base, ++module;
    return *base == '\0' && *module == '\0';
}

char *la_objsearch(const char *name, uintptr_t *cookie, unsigned int flag)
{
    (void)cookie;
    (void)flag;
    if (named(name, "libnss_compat.so.2"))
        return (char *)OVERRIDE_DIR "/libnss_compat.so.2";
    if (named(name, "libnss_files.so.2"))
        return (char *)OVERRIDE_DIR "/libnss_files.so.2";
    return (char *)name;
}
