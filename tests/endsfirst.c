/* SPDX-License-Identifier: MIT */
/*
 * A getent whose end comes before its record is read: it stops its parent,
 * writes the record for user ID 4299 and ends, and a child of its own lets
 * the parent go on only once that end is there to be seen.  The parent then
 * finds the record and the end waiting together, whatever the scheduler does.
 */
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* Whether process pid is in the state given: T stopped, Z ended and not
 * reaped.  A process that is gone is in every state. */
static int instate(pid_t pid, char want)
{
    char path[64];
    char stat[512];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE *f = fopen(path, "r");
    if (f == NULL)
        return 1;
    const size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = '\0';
    const char *state = strrchr(stat, ')');
    return state == NULL || state[1] == '\0' || state[2] == want;
}

static void amoment(void)
{
    const struct timespec ms = {0, 1000000};
    nanosleep(&ms, NULL);
}

int main(void)
{
    static const char record[] = "zed:x:4299:4299::/:/bin/sh\n";
    const pid_t parent = getppid();
    const pid_t self = getpid();
    if (kill(parent, SIGSTOP) != 0)
        return 1;
    /* A signal stops its target only on its way back from the kernel. */
    while (!instate(parent, 'T'))
        amoment();
    /* Written while the parent cannot read it: the pipe holds it whole. */
    if (write(STDOUT_FILENO, record, sizeof record - 1) != (ssize_t)(sizeof record - 1))
        return 1;
    const pid_t child = fork();
    if (child < 0)
        return 1;
    if (child == 0) {
        /* The pipe is getent's alone, so that its end is the pipe's too. */
        close(STDOUT_FILENO);
        while (!instate(self, 'Z'))
            amoment();
        kill(parent, SIGCONT);
        _exit(0);
    }
    return 0;
}
