/* SPDX-License-Identifier: MIT */
/* ccuserid: the login name of the calling process's effective user. */
#ifndef CCUSERID_H
#define CCUSERID_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Looks up the effective user ID in the user database and returns the
 * record's login name.  The argument is never read; pass a null pointer.
 *
 * The name belongs to the C library: do not free or modify it.  The next
 * user-database lookup anywhere in the process may overwrite it, and that
 * storage is shared by the whole process, so threads that look users up at
 * the same time can see each other's results; copy the name to keep it.
 *
 * Returns a null pointer when the database has no record for the user or the
 * lookup fails; errno, cleared beforehand, tells the two apart.
 */
const char *ccuserid(const void *unused);

#ifdef __cplusplus
}
#endif

#endif
