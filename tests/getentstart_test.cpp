// SPDX-License-Identifier: MIT
// The fallback: what the files lack is asked of getent, a stand-in that
// plays each answer and notes how it was started.
#include "launch.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sys/resource.h>

namespace launch {
namespace {

using fixture::unknown;

constexpr const char *zed = "zed:x:4299:4299::/:/bin/sh\n";
constexpr const char *no_record =
    "useridtest: cannot look up user ID 4299: getent gave no valid record\n";
constexpr const char *not_a_program =
    "useridtest: cannot look up user ID 4299: cannot run getent: Exec format error\n";
constexpr const char *no_dev_null =
    "useridtest: cannot look up user ID 4299: cannot open /dev/null: No such file or directory\n";

// A getent that names the unknown user "zed" and starts no process.
constexpr const char *printing_zed = "#!/bin/sh\nprintf 'zed:x:4299:4299::/:/bin/sh\\n'\n";

// The stand-in that names the unknown user "zed".
Getent answers_zed()
{
    return {.answer = zed};
}

INSTANTIATE_TEST_SUITE_P(
    Getent, Useridtest,
    testing::Values(
        Case{.what = "Named",
             .run = {.user = unknown, .getent = answers_zed()},
             .said = {"zed\n"},
             .ran = true},
        Case{.what = "NeverRunWhenTheFilesHoldTheUser",
             .run = {.getent = Getent{.answer = record("zed", fixture::ann)}},
             .said = {"ann\n"}},
        Case{.what = "NotFound",
             .run = {.user = unknown, .getent = Getent{.then = "exit 2"}},
             .said = {"", std::string(no_entry), 1},
             .ran = true},
        Case{.what = "NotFoundAndTheFilesUnreadable",
             .run = {.passwd_mode = 0, .getent = Getent{.then = "exit 2"}},
             .said = {"", "useridtest: cannot look up user ID 4201: Permission denied\n", 1},
             .ran = true},
        Case{.what = "OtherStatus",
             .run = {.user = unknown, .getent = Getent{.answer = zed, .then = "exit 1"}},
             .said = {"", cannot_look_up("getent exited with status 1"), 1},
             .ran = true},
        // The status of a child that could not become getent, from getent itself.
        Case{.what = "Status127",
             .run = {.user = unknown, .getent = Getent{.answer = zed, .then = "exit 127"}},
             .said = {"", cannot_look_up("getent exited with status 127"), 1},
             .ran = true},
        Case{.what = "FailedAndTheFilesUnreadable",
             .run = {.passwd_mode = 0, .getent = Getent{.then = "exit 1"}},
             .said = {"",
                      "useridtest: cannot look up user ID 4201: Permission denied; getent exited "
                      "with status 1\n",
                      1},
             .ran = true},
        Case{.what = "KilledBySignal",
             .run = {.user = unknown, .getent = Getent{.answer = zed, .then = "kill -TERM $$"}},
             .said = {"", cannot_look_up("getent was killed by signal 15"), 1},
             .ran = true},
        Case{.what = "Garbage",
             .run = {.user = unknown, .getent = Getent{.answer = "garbage\n"}},
             .said = {"", no_record, 1},
             .ran = true},
        Case{.what = "AnotherUsersRecord",
             .run = {.user = unknown, .getent = Getent{.answer = record("ann", fixture::ann)}},
             .said = {"", no_record, 1},
             .ran = true},
        Case{.what = "NoNewline",
             .run = {.user = unknown, .getent = Getent{.answer = "zed:x:4299:4299::/:/bin/sh"}},
             .said = {"", no_record, 1},
             .ran = true},
        Case{.what = "TwoRecords",
             .run = {.user = unknown, .getent = Getent{.answer = std::string(zed) + zed}},
             .said = {"", no_record, 1},
             .ran = true},
        Case{.what = "TooFewFields",
             .run = {.user = unknown, .getent = Getent{.answer = "zed:x:4299:4299::/\n"}},
             .said = {"", no_record, 1},
             .ran = true},
        Case{.what = "NulInTheName",
             .run = {.user = unknown,
                     .getent = Getent{.answer = std::string("z\0d:x:4299:4299::/:/bin/sh\n", 27)}},
             .said = {"", no_record, 1},
             .ran = true},
        // Only the name, password and ID are kept, up to 64 KiB.
        Case{.what = "AtTheBound",
             .run = {.user = unknown, .getent = Getent{.answer = record_of_size(65536 + 16)}},
             .said = {std::string(65536 + 16 - record("").size(), 'g') + "\n"},
             .ran = true},
        Case{.what = "OverTheBound",
             .run = {.user = unknown, .getent = Getent{.answer = record_of_size(65536 + 17)}},
             .said = {"", no_record, 1},
             .ran = true},
        // The rest is read and checked whatever its length.
        Case{.what = "LongComment",
             .run = {.user = unknown,
                     .getent = Getent{.answer = "zed:x:4299:4299:" + std::string(1 << 20, 'g') +
                                                ":/:/bin/sh\n"}},
             .said = {"zed\n"},
             .ran = true},
        Case{.what = "LongCommentThenAnotherRecord",
             .run = {.user = unknown,
                     .getent = Getent{.answer = "zed:x:4299:4299:" + std::string(1 << 20, 'g') +
                                                ":/:/bin/sh\n" + zed}},
             .said = {"", no_record, 1},
             .ran = true},
        // The rest of a long answer meets a closed pipe, and getent its signal.
        Case{.what = "OverTheBoundByFar",
             .run = {.user = unknown,
                     .getent = Getent{.answer = record_of_size(1 << 20), .then = "kill -PIPE $$"}},
             .said = {"", no_record, 1},
             .ran = true},
        Case{.what = "BlankName",
             .run = {.user = unknown, .getent = Getent{.answer = record("")}},
             .said = {"\n"},
             .ran = true},
        Case{.what = "NotUtf8",
             .run = {.user = unknown, .getent = Getent{.answer = record(fixture::binary_name)}},
             .said = {std::string(fixture::binary_name) + "\n"},
             .ran = true},
        // What the child would report of a failed start, written by getent
        // itself: the status is getent's, the bytes no record.
        Case{.what = "WritesAFailedStartsReport",
             .run = {.user = unknown,
                     .getent = Getent{.answer = std::string("\0\2\0\0\0\15\0\0\0", 9),
                                      .then = "exit 127"}},
             .said = {"", cannot_look_up("getent exited with status 127"), 1},
             .ran = true},
        Case{.what = "NotExecutable",
             .run = {.user = unknown,
                     .getent = Getent{.mode = 0644,
                                      .program = "#!/bin/sh\necho zed:x:4299:4299::/:/bin/sh\n"}},
             .said = {"", std::string(no_entry), 1}},
        Case{.what = "WhereNixOsKeepsIt",
             .run = {.user = unknown, .getent = answers_zed(), .nixos = true},
             .said = {"zed\n"},
             .ran = true},
        Case{.what = "NotAProgram",
             .run = {.user = unknown, .getent = Getent{.program = "not a program\n"}},
             .said = {"", not_a_program, 1}},
        Case{.what = "StartedWithSigchldIgnored",
             .run = {.user = unknown, .getent = answers_zed(), .sigchld_ignored = true},
             .said = {"zed\n"},
             .ran = true},
        // Standard input and output closed: getent's pipe lands on 0 and 1,
        // and useridtest's own output finds no descriptor.
        Case{.what = "PipeOnStandardOutput",
             .run = {.user = unknown,
                     .getent = answers_zed(),
                     .out = Out::Closed,
                     .closed = {STDIN_FILENO}},
             .said = {"", "useridtest: cannot write to standard output: Bad file descriptor\n", 1},
             .ran = true},
        // getent reaped where wait4 is refused, and said to have run where
        // every wait is.  A stand-in that starts no process: the shell's own
        // waits are refused too.
        Case{.what = "Wait4Refused",
             .run = {.user = unknown,
                     .getent = Getent{.program = printing_zed},
                     .refusals = {{SYS_wait4, SYS_wait4, EPERM}}},
             .said = {"zed\n"}},
        Case{.what = "EveryWaitRefused",
             .run = {.user = unknown,
                     .getent = Getent{.program = printing_zed},
                     .refusals = {{SYS_wait4, SYS_wait4, EPERM}, {SYS_waitid, SYS_waitid, EPERM}}},
             .said = {"",
                      cannot_look_up("getent ran but could not be waited for: Operation not "
                                     "permitted"),
                      1}},
        // A read of getent's output refused: that read is named.  Only the
        // pipe's reads ask for more than a pipe's worth.
        Case{
            .what = "OutputsReadRefused",
            .run = {.user = unknown,
                    .getent = answers_zed(),
                    .refusals = {{SYS_read, SYS_read, EPERM, 65537}}},
            .said = {"", cannot_look_up("cannot read getent's output: Operation not permitted"), 1},
            .ran = true},
        Case{.what = "PipeRefused",
             .run = {.user = unknown,
                     .getent = answers_zed(),
                     .refusals = {{SYS_pipe2, SYS_pipe2, EPERM}}},
             .said = {"", cannot_look_up("cannot run getent: Operation not permitted"), 1}},
        Case{.what = "NoDevNull",
             .run = {.user = unknown, .getent = answers_zed(), .no_dev = true},
             .said = {"", no_dev_null, 1}},
        // Where vfork is carried out as fork, the messages stay the same.
        Case{.what = "UnderQemu",
             .run = {.user = unknown, .getent = answers_zed(), .qemu = true},
             .said = {"zed\n"},
             .ran = true},
        Case{.what = "UnderQemuNotAProgram",
             .run = {.user = unknown, .getent = Getent{.program = "not a program\n"}, .qemu = true},
             .said = {"", not_a_program, 1}},
        Case{.what = "UnderQemuNoDevNull",
             .run = {.user = unknown, .getent = answers_zed(), .no_dev = true, .qemu = true},
             .said = {"", no_dev_null, 1}}),
    name_of);

// Whether the hard limit on descriptors leaves room for one at 7000.
bool room_for_fd_7000()
{
    rlimit files{};
    return getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_max > 7000;
}

// getent starts clean of what useridtest was given but the invoker's
// environment, a descriptor above a lowered soft limit included.  Also where
// close_range is refused and where the invoker closed standard input and
// error, so that getent's pipe lands on them.
TEST(UseridtestGetentStart, HasNothingOfOursButItsArgumentsAndTheEnvironment)
{
    if (const char *reason = fixture::skip_reason(false))
        GTEST_SKIP() << reason;
    if (!room_for_fd_7000())
        GTEST_SKIP() << "the hard limit on descriptors leaves no room for one at 7000";
    const Launch plain{.user = unknown,
                       .env = {"NSS_WRAPPER_PASSWD=/nonexistent"},
                       .getent = answers_zed(),
                       .open_files = 1024,
                       .high_fd = true};
    std::vector<Launch> runs(4, plain);
    runs[1].closed = {STDIN_FILENO, STDERR_FILENO};
    runs[2].refusals = {{SYS_close_range, SYS_close_range, EPERM}};
    runs[3].refusals = {{SYS_close_range, SYS_close_range, ENOSYS}};
    if (emulated())
        runs.resize(2); // the refusals: see emulation_hides_calls
    for (const Launch &r : runs) {
        const Outcome o = launch(r);
        EXPECT_EQ(o.out, "zed\n") << o.err;
        EXPECT_EQ(o.getent_notes, "args: passwd 4299\n"
                                  "environment: NSS_WRAPPER_PASSWD=/nonexistent\n"
                                  "stdin: /dev/null\n"
                                  "stdout: pipe\n"
                                  "stderr: /dev/null\n"
                                  "fd 7: closed\n"
                                  "fd 7000: closed\n"
                                  "Uid:\t4299\t4299\t4299\t4299\n"
                                  "SigBlk:\t0000000000000000\n"
                                  "SigIgn:\t0000000000000000\n");
    }
}

// The system calls that the child which becomes getent makes, where
// close_range is refused with err and the soft limit on descriptors is limit.
long child_calls(int err, rlim_t limit)
{
    const Outcome o = launch({.user = unknown,
                              .getent = answers_zed(),
                              .open_files = limit,
                              .refusals = {{SYS_close_range, SYS_close_range, err}},
                              .traced = true});
    EXPECT_EQ(o.out, "zed\n") << o.err;
    return o.child_calls;
}

// Where close_range is refused, closing the descriptors takes the child
// as many calls at the hard limit as at 1,024: it closes what is open.
TEST(UseridtestGetentStart, ClosesWhatIsOpenNotUpToTheLimit)
{
    if (const char *reason = fixture::skip_reason(false))
        GTEST_SKIP() << reason;
    if (const char *reason = emulation_hides_calls())
        GTEST_SKIP() << reason;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    for (const int err : {ENOSYS, EPERM}) {
        const long low = child_calls(err, 1024);
        EXPECT_GT(low, 0) << std::strerror(err);
        EXPECT_EQ(child_calls(err, files.rlim_max), low)
            << std::strerror(err) << ", at the hard limit " << files.rlim_max;
    }
}

// The sandboxes of the waits below: none, and pidfd_open refused (before
// Linux 5.3, or by a sandbox), so that SIGCHLD tells of getent's end.
std::vector<std::pair<std::string, std::vector<Refusal>>>
without_pidfd(const std::vector<Refusal> &also)
{
    std::vector<std::pair<std::string, std::vector<Refusal>>> sandboxes{
        {"pidfd_open allowed", also}};
    if (emulated())
        return sandboxes; // the refusals: see emulation_hides_calls
    for (const int err : {ENOSYS, EPERM}) {
        std::vector<Refusal> refusals = also;
        refusals.push_back({SYS_pidfd_open, SYS_pidfd_open, err});
        sandboxes.emplace_back(std::string("pidfd_open: ") + std::strerror(err), refusals);
    }
    return sandboxes;
}

// A getent that leaves a process behind holding its output: the answer is
// taken once getent has ended, while that process still runs.
TEST(UseridtestGetentStart, AnswersOnceGetentHasEnded)
{
    if (const char *reason = fixture::skip_reason(false))
        GTEST_SKIP() << reason;
    for (const auto &[what, refusals] : without_pidfd({})) {
        const Leftovers leftovers;
        const Outcome o = launch(
            {.user = unknown,
             .getent = Getent{.answer = zed,
                              .then = R"(sleep infinity & echo "left behind: $!" >>"$notes"; )"
                                      R"(exit 0)"},
             .refusals = refusals});
        EXPECT_EQ(o.out, "zed\n") << what << ": " << o.err;
        const std::size_t at = o.getent_notes.find("left behind: ");
        ASSERT_NE(at, std::string::npos) << what << ": " << o.getent_notes;
        EXPECT_TRUE(Leftovers::running(std::stoi(o.getent_notes.substr(at + 13))))
            << what << ": the process left behind had ended before the answer";
    }
}

// getent's end seen before its record is read: a getent (endsfirst.c) that
// stops useridtest, writes the record, ends, and lets useridtest go on only
// then, so that its end and its whole record wait together.  The record is
// read to the pipe's end, also where fcntl is refused.
TEST(UseridtestGetentStart, TakesTheRecordWhenTheEndIsSeenFirst)
{
    if (const char *reason = fixture::skip_reason(false))
        GTEST_SKIP() << reason;
    std::ifstream in(ENDSFIRST_PATH, std::ios::binary);
    const std::string program{std::istreambuf_iterator<char>(in), {}};
    ASSERT_FALSE(program.empty()) << ENDSFIRST_PATH;
    // What the read loop calls, or once called, refused: the record is read
    // to the pipe's end all the same.
    std::vector<std::pair<std::string, std::vector<Refusal>>> refused{{"", {}}};
    if (!emulated())
        refused.insert(
            refused.end(),
            {{", fcntl refused", {{SYS_fcntl, SYS_fcntl, EPERM}}},
             {", poll refused", {{SYS_poll, SYS_poll, EPERM}, {SYS_ppoll, SYS_ppoll, EPERM}}},
             {", waitid refused", {{SYS_waitid, SYS_waitid, EPERM}}}});
    for (const auto &[which, also] : refused)
        for (const auto &[what, refusals] : without_pidfd(also)) {
            const Outcome o = launch(
                {.user = unknown, .getent = Getent{.program = program}, .refusals = refusals});
            const std::string sandbox = what + which;
            EXPECT_EQ(o.out, "zed\n") << sandbox << ": " << o.err;
            EXPECT_EQ(o.status, 0) << sandbox;
        }
}

// A set-user-ID copy asks as its effective user, with an empty environment:
// what the invoker set is not for a program run with another's rights.  The
// kernel marks getent for secure execution, and its loader would drop
// LD_PRELOAD itself, so the stand-in's notes, not a name, show what it was
// given.
TEST(NeedsRootGetentStart, RunsAsTheEffectiveUserWithNoEnvironment)
{
    if (const char *reason = fixture::skip_reason(true))
        GTEST_SKIP() << reason;
    if (emulated())
        GTEST_SKIP() << "under " EMULATOR_PATH ", the emulator is what is executed, so the "
                        "program's set-user-ID bit does not apply";
    const Outcome o =
        launch({.owner = unknown, .mode = 04755, .wrapper = true, .getent = answers_zed()});
    EXPECT_EQ(o.out, "zed\n") << o.err;
    EXPECT_NE(o.getent_notes.find("\nenvironment: \n"), std::string::npos) << o.getent_notes;
    EXPECT_NE(o.getent_notes.find("\nUid:\t4201\t4299\t4299\t4299\n"), std::string::npos)
        << o.getent_notes;
}

} // namespace
} // namespace launch
