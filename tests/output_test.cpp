// SPDX-License-Identifier: MIT
// What the program writes and how it ends: the name as the local files
// hold it, arguments, the output stream's failures, an empty root.
#include "launch.h"

#include <csignal>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/wait.h>

namespace launch {
namespace {

using fixture::unknown;

constexpr const char *full =
    "useridtest: cannot write to standard output: No space left on device\n";

INSTANTIATE_TEST_SUITE_P(
    Fixture, Useridtest,
    testing::Values(
        Case{.what = "Plain", .said = {"ann\n"}},
        Case{.what = "RootUnderAnotherName", .run = {.user = 0}, .said = {"toor\n"}},
        Case{.what = "BlankName", .run = {.user = fixture::blank}, .said = {"\n"}},
        Case{.what = "NotUtf8",
             .run = {.user = fixture::binary},
             .said = {std::string(fixture::binary_name) + "\n"}},
        Case{.what = "LongName",
             .run = {.user = fixture::longname},
             .said = {fixture::long_name() + "\n"}},
        Case{.what = "UnderQemu", .run = {.qemu = true}, .said = {"ann\n"}},
        Case{.what = "NoRecord", .run = {.user = unknown}, .said = {"", std::string(no_entry), 1}},
        Case{.what = "IdAbove2To31", .run = {.user = fixture::high}, .said = {"hal\n"}},
        Case{.what = "NoRecordAbove2To31",
             .run = {.user = fixture::highunknown},
             .said = {"", "useridtest: user ID 4000000000 has no entry in the user database\n", 1}},
        Case{.what = "UnreadableDatabase",
             .run = {.passwd_mode = 0},
             .said = {"", "useridtest: cannot look up user ID 4201: Permission denied\n", 1}},
        Case{.what = "FullDevice", .run = {.out = Out::Full}, .said = {"", full, 1}},
        // Longer than stdio's buffer: the name meets the full device in puts.
        Case{.what = "LongNameToFullDevice",
             .run = {.user = fixture::longname, .out = Out::Full},
             .said = {"", full, 1}},
        Case{.what = "ClosedOutput",
             .run = {.out = Out::Closed},
             .said = {"", "useridtest: cannot write to standard output: Bad file descriptor\n", 1}},
        Case{.what = "PipeWithNoReader", .run = {.out = Out::BrokenPipe}, .signal = SIGPIPE},
        // The kernel writes what fits, then signals the next write.
        Case{.what = "FileSizeLimit",
             .run = {.file_size_limit = 2},
             .said = {"an"},
             .signal = SIGXFSZ},
        Case{.what = "OptionLikeArguments",
             .run = {.args = {"--help", "--version", "-h", "-"}},
             .said = {"ann\n"}},
        Case{.what = "OtherArguments",
             .run = {.args = {"", "two words", "--", "\xff", "-u", "0"}},
             .said = {"ann\n"}},
        Case{.what = "EmptyRoot", .run = {.empty_root = true}, .said = {"ann\n"}},
        Case{.what = "EmptyRootNoRecord",
             .run = {.user = unknown, .empty_root = true},
             .said = {"", std::string(no_entry), 1}}),
    name_of);

// Two real user IDs: only root can take them.
INSTANTIATE_TEST_SUITE_P(
    NeedsRoot, Useridtest,
    testing::Values(
        Case{.what = "EffectiveNotReal", .run = {.effective = fixture::bob}, .said = {"bob\n"}},
        Case{
            .what = "SetuidCopy", .run = {.owner = fixture::bob, .mode = 04755}, .said = {"bob\n"}},
        // The loader ignores the invoker's settings in
        // secure execution, never /etc/ld.so.preload.
        Case{.what = "SetuidCopyLibraryPath",
             .run = {.owner = fixture::bob,
                     .mode = 04755,
                     .env = {"LD_LIBRARY_PATH=/tmp"},
                     .no_getent = true},
             .said = {"bob\n"}},
        Case{.what = "SetuidCopyLdSoPreload",
             .run = {.owner = fixture::bob,
                     .mode = 04755,
                     .ld_so_preload = "libnss_wrapper.so\n",
                     .no_getent = true},
             .said = {"",
                      cannot_look_up_as(std::to_string(fixture::bob),
                                        "cannot ask the libraries of "
                                        "/etc/ld.so.preload: " GETENT_PATH
                                        ": No such file or directory"),
                      1}}),
    name_of);

// The executable as it was built, run as it is, with nothing of the fixture.
Outcome run_as_built()
{
    Outcome o;
    const int out = memfd_create("stdout", MFD_CLOEXEC);
    const int err = memfd_create("stderr", MFD_CLOEXEC);
    const pid_t pid = out >= 0 && err >= 0 ? fork() : -1;
    if (pid == 0) {
        fixture::must(dup2(out, STDOUT_FILENO) >= 0 && dup2(err, STDERR_FILENO) >= 0, "dup2");
        if (emulated())
            execl(EMULATOR_PATH, EMULATOR_PATH, USERIDTEST_PATH, static_cast<char *>(nullptr));
        else
            execl(USERIDTEST_PATH, USERIDTEST_PATH, static_cast<char *>(nullptr));
        fixture::must(false, "execl");
    }
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    o.out = read_back(out);
    o.err = read_back(err);
    return o;
}

// Run as whoever runs the suite, with no privilege, it names that user as
// the user's own lookup does.
TEST(UseridtestAsBuilt, NamesTheUserRunningTheSuite)
{
    const Outcome o = run_as_built();
    // cppcheck-suppress getpwuidCalled ; the reference it must agree with
    const passwd *pw = getpwuid(geteuid());
    const Said expected = pw != nullptr ? Said{std::string(pw->pw_name) + "\n", "", 0}
                                        : Said{"",
                                               "useridtest: user ID " + std::to_string(geteuid()) +
                                                   " has no entry in the user database\n",
                                               1};
    EXPECT_EQ(o.out, expected.out);
    EXPECT_EQ(o.err, expected.err);
    EXPECT_EQ(o.status, expected.status);
}

} // namespace
} // namespace launch
