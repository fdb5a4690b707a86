// SPDX-License-Identifier: MIT
// ccuserid called in this process, and in children that see a fixture
// user database.
#include "ccuserid.h"
#include "fixture.h"

#include <array>
#include <gtest/gtest.h>
#include <optional>
#include <pwd.h>
#include <sys/mman.h>

// Checks ccuserid against getpwuid in this process, then against a fixture database in forked
// children. The in-process tests take the expected name from system_name, and one also goes
// through the C caller. The table-driven tests hand a Lookup to lookup_in_child, whose child sets
// up the database, takes the case's IDs, makes the call and writes a short text report to a pipe.
// The parent compares that text with the one the case predicts.
extern "C" const char *ccuserid_from_c(void);

namespace {

// Returns a copy, since a later lookup may overwrite the record getpwuid points to. No record
// gives an empty string, which the tests reject or fail to match.
std::string system_name()
{
    // cppcheck-suppress getpwuidCalled ; the reference the function must agree with
    const passwd *pw = getpwuid(geteuid());
    return pw != nullptr ? pw->pw_name : "";
}

TEST(Ccuserid, NamesTheEffectiveUserAsGetpwuidDoes)
{
    const std::string expected = system_name();
    ASSERT_FALSE(expected.empty()) << "the user running the tests has no name";
    const char *name = ccuserid(nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name, expected);
    EXPECT_EQ(std::string(ccuserid_from_c()), expected);
}

TEST(Ccuserid, NeverReadsItsArgument)
{
    const std::string expected = system_name();
    const long page = sysconf(_SC_PAGESIZE);
    // With PROT_NONE, a read or write through this pointer would end the test with SIGSEGV.
    void *noaccess =
        mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // cppcheck-suppress memleak ; a failed mmap leaves nothing to unmap
    ASSERT_NE(noaccess, MAP_FAILED);
    const char *name = ccuserid(noaccess);
    // Unmapped before the assertions, because a failing ASSERT returns at once and would leave the
    // page mapped.
    munmap(noaccess, static_cast<size_t>(page));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name, expected);
}

TEST(Ccuserid, IgnoresVariablesThatNameAUser)
{
    const std::string expected = system_name();
    const std::array<const char *, 4> vars{"USER", "LOGNAME", "USERNAME", "LNAME"};
    // nullopt keeps an unset variable apart from one set to an empty string, so that only those
    // once set are put back.
    std::array<std::optional<std::string>, 4> saved;
    for (size_t i = 0; i < vars.size(); ++i) {
        if (const char *value = std::getenv(vars.at(i)))
            saved.at(i) = value;
        setenv(vars.at(i), "intruder", 1);
    }
    const char *with = ccuserid(nullptr);
    // Copied before the second call, so that the first result survives whatever that call does to
    // its storage.
    const std::string with_name = with != nullptr ? with : "(null)";
    for (const char *var : vars)
        unsetenv(var);
    const char *without = ccuserid(nullptr);
    const std::string without_name = without != nullptr ? without : "(null)";
    for (size_t i = 0; i < vars.size(); ++i)
        if (saved.at(i))
            setenv(vars.at(i), saved.at(i)->c_str(), 1);
    // Checked only after the environment has been restored.
    EXPECT_EQ(with_name, expected);
    EXPECT_EQ(without_name, expected);
}

struct Lookup {
    const char *what;
    uid_t real, effective;
    mode_t passwd_mode;
    std::optional<std::string> name; // nullopt: a null result
    int error;                       // errno after a null result
};

void PrintTo(const Lookup &c, std::ostream *os)
{
    *os << c.what;
}

class CcuseridAs : public testing::TestWithParam<Lookup> {};

// Runs the lookup in a child as the case's user and reports through a pipe
// "name:<bytes>" or "null:<errno>"; an empty report means the child failed.
std::string lookup_in_child(const Lookup &c)
{
    fixture::TempDir dir;
    int fds[2];
    if (dir.path.empty() || pipe(fds) != 0)
        return "";
    // If fork fails, pid is -1: the parent reads an empty pipe, and the pid > 0 test below turns
    // that into an empty report.
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const bool two_ids = c.real != c.effective;
        fixture::enter(two_ids);
        fixture::make_root(dir.path, fixture::passwd(), c.passwd_mode, "passwd: files\n");
        fixture::use_database(dir.path);
        // The IDs change last, so that the steps that write the database and put it to use do not
        // run as the case's user.
        fixture::become(c.real, c.effective, two_ids);
        // A missing record is expected to report null:0, so an errno left by the setup must not
        // show.
        errno = 0;
        const char *name = ccuserid(nullptr);
        const std::string report =
            name != nullptr ? std::string("name:") + name : "null:" + std::to_string(errno);
        fixture::must(write(fds[1], report.data(), report.size()) ==
                          static_cast<ssize_t>(report.size()),
                      "report");
        // _exit skips the exit handlers and stdio buffers that the child copied from the test
        // program.
        _exit(0);
    }
    // While the parent held this end open, reading the pipe would not reach its end.
    close(fds[1]);
    // Read before waitpid, so that a child with a long report cannot block on a full pipe while
    // the parent waits for it.
    const std::string report = fixture::read_all(fds[0]);
    close(fds[0]);
    int status = 0;
    const bool clean =
        pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return clean ? report : "";
}

TEST_P(CcuseridAs, ReturnsTheEffectiveUsersRecordOrNull)
{
    const Lookup &c = GetParam();
    if (const char *reason = fixture::skip_reason(c.real != c.effective))
        GTEST_SKIP() << reason;
    EXPECT_EQ(lookup_in_child(c), c.name ? "name:" + *c.name : "null:" + std::to_string(c.error));
}

// GoogleTest builds test names from what, so each must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Fixture, CcuseridAs,
    testing::Values(
        Lookup{"RootUnderAnotherName", 0, 0, 0644, "toor", 0},
        Lookup{"BlankName", fixture::blank, fixture::blank, 0644, "", 0},
        Lookup{"LongName", fixture::longname, fixture::longname, 0644, fixture::long_name(), 0},
        Lookup{"NoRecord", fixture::unknown, fixture::unknown, 0644, std::nullopt, 0},
        Lookup{"UnreadableDatabase", fixture::ann, fixture::ann, 0, std::nullopt, EACCES}),
    [](const testing::TestParamInfo<Lookup> &p) { return p.param.what; });

// Two real user IDs: only root can take them.
INSTANTIATE_TEST_SUITE_P(NeedsRoot, CcuseridAs,
                         testing::Values(Lookup{"EffectiveNotReal", 0, fixture::ann, 0644, "ann",
                                                0}),
                         [](const testing::TestParamInfo<Lookup> &p) { return p.param.what; });

} // namespace
