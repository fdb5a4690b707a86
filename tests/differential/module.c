/* SPDX-License-Identifier: MIT */
/* A name-service module for the differential test, built with no C library
 * so that one build loads under every glibc release: glibc's headers give
 * only the types.  MODULE names it (libnss_MODULE.so.2), PREFIX starts the
 * names it gives, and ANSWERS says what it answers for each block of twenty
 * user IDs from 4200: S success, N not found, U unavailable, T try again.
 * Other IDs it does not know. */
#include <errno.h>
#include <nss.h>
#include <pwd.h>
#include <stddef.h>

#define JOIN(a, b, c) a##b##c
#define NAMED(module, what) JOIN(_nss_, module, what)

static const char answers[] = ANSWERS;

static enum nss_status answer_for(unsigned long uid)
{
    if (uid < 4200 || uid >= 4200 + 20 * (sizeof answers - 1))
        return NSS_STATUS_NOTFOUND;
    switch (answers[(uid - 4200) / 20]) {
    case 'S': return NSS_STATUS_SUCCESS;
    case 'U': return NSS_STATUS_UNAVAIL;
    case 'T': return NSS_STATUS_TRYAGAIN;
    default: return NSS_STATUS_NOTFOUND;
    }
}

/* Appends s, and its NUL if nul, to the buffer at *at, which ends at end;
 * 0 if it does not fit. */
static int put(char **at, const char *end, const char *s, int nul)
{
    for (;; ++s) {
        if (*s == '\0' && !nul)
            return 1;
        if (*at == end)
            return 0;
        *(*at)++ = *s;
        if (*s == '\0')
            return 1;
    }
}

/* The record PREFIX<uid>:x:uid:uid::/:/bin/sh, laid out in buffer. */
static enum nss_status record(unsigned long uid, struct passwd *pw, char *buffer, size_t buflen,
                              int *errnop)
{
    char digits[24];
    char *d = digits + sizeof digits;
    *--d = '\0';
    unsigned long n = uid;
    do
        *--d = (char)('0' + n % 10);
    while ((n /= 10) != 0);

    char *at = buffer;
    char *end = buffer + buflen;
    pw->pw_name = at;
    int fits = put(&at, end, PREFIX, 0) && put(&at, end, d, 1);
    pw->pw_passwd = at;
    fits = fits && put(&at, end, "x", 1);
    pw->pw_gecos = at;
    fits = fits && put(&at, end, "", 1);
    pw->pw_dir = at;
    fits = fits && put(&at, end, "/", 1);
    pw->pw_shell = at;
    fits = fits && put(&at, end, "/bin/sh", 1);
    if (!fits) {
        /* glibc retries with a larger buffer on ERANGE. */
        *errnop = ERANGE;
        return NSS_STATUS_TRYAGAIN;
    }
    pw->pw_uid = (uid_t)uid;
    pw->pw_gid = (gid_t)uid;
    return NSS_STATUS_SUCCESS;
}

static enum nss_status lookup(unsigned long uid, struct passwd *pw, char *buffer, size_t buflen,
                              int *errnop)
{
    const enum nss_status status = answer_for(uid);
    if (status == NSS_STATUS_SUCCESS)
        return record(uid, pw, buffer, buflen, errnop);
    /* EAGAIN, not ERANGE: ERANGE would have glibc retry with a larger buffer. */
    if (status == NSS_STATUS_TRYAGAIN)
        *errnop = EAGAIN;
    else if (status == NSS_STATUS_UNAVAIL)
        *errnop = ENOENT;
    return status;
}

enum nss_status NAMED(MODULE, _getpwuid_r)(uid_t uid, struct passwd *pw, char *buffer,
                                           size_t buflen, int *errnop)
{
    return lookup(uid, pw, buffer, buflen, errnop);
}

/* compat's +name lines ask the source by name: PREFIX and the user ID. */
enum nss_status NAMED(MODULE, _getpwnam_r)(const char *name, struct passwd *pw, char *buffer,
                                           size_t buflen, int *errnop)
{
    const char *p = PREFIX;
    while (*p != '\0' && *name == *p)
        ++p, ++name;
    if (*p != '\0' || *name == '\0')
        return NSS_STATUS_NOTFOUND;
    unsigned long uid = 0;
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9' || uid > 1000000)
            return NSS_STATUS_NOTFOUND;
        uid = uid * 10 + (unsigned long)(*name - '0');
    }
    return lookup(uid, pw, buffer, buflen, errnop);
}
