// SPDX-License-Identifier: MIT
// The driver's own parts, in this process: how it reads the configured
// order, and how it starts getent.  No namespace is needed, so these run
// wherever the suite runs, a chroot included.
#include "getentname.h"
#include "nsswitch.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct Conf {
    const char *what;
    std::string text;
    bool filesfirst;
    std::string others;
};

void PrintTo(const Conf &c, std::ostream *os)
{
    *os << c.what;
}

class Nsswitch : public testing::TestWithParam<Conf> {};

TEST_P(Nsswitch, GivesTheOrderOfThePasswdLine)
{
    const Conf &c = GetParam();
    const Passwdorder order = passwdorder(c.text);
    EXPECT_EQ(order.filesfirst, c.filesfirst);
    EXPECT_EQ(std::string(order.others), c.others);
    EXPECT_EQ(order.err, 0);
}

// What cannot be followed for certain is left to getent.
constexpr const char *unsure = "the sources of /etc/nsswitch.conf";

INSTANTIATE_TEST_SUITE_P(
    Lines, Nsswitch,
    testing::Values(
        Conf{"Empty", "", true, ""}, Conf{"OnlyOtherDatabases", "group: sss files\n", true, ""},
        Conf{"Files", "passwd: files\n", true, ""}, Conf{"Compat", "passwd: compat\n", true, ""},
        Conf{"Debian", "passwd:         files systemd\ngroup:          files systemd\n", true,
             "systemd"},
        Conf{"ModuleFirst", "passwd: sss files\n", false, "sss"},
        Conf{"ManyModules", "passwd: files ldap sss systemd", true, "ldap, sss, systemd"},
        Conf{"NotFoundReturns", "passwd: files [NOTFOUND=return] systemd\n", true, "systemd"},
        Conf{"SuccessContinues", "passwd: files [SUCCESS=continue] systemd\n", false, "systemd"},
        Conf{"AnyCaseAndSpaces", "passwd: files [ success = Continue ] systemd\n", false,
             "systemd"},
        Conf{"NoSpaceAroundItems", "passwd: files[SUCCESS=continue]systemd\n", false, "systemd"},
        Conf{"AllButNotFoundContinue", "passwd: files [!NOTFOUND=continue] systemd\n", false,
             "systemd"},
        Conf{"AllButSuccessReturn", "passwd: files [!SUCCESS=return] systemd\n", true, "systemd"},
        Conf{"LaterItemWins", "passwd: files [SUCCESS=continue] [SUCCESS=return] systemd\n", true,
             "systemd"},
        Conf{"AnotherSourceContinues", "passwd: files sss [SUCCESS=continue] systemd\n", true,
             "sss, systemd"},
        Conf{"CommentLine", "#passwd: systemd files\npasswd: files\n", true, ""},
        Conf{"CommentAfter", "passwd: files # systemd\n", true, ""},
        Conf{"TabsAndCarriageReturn", "  passwd:files\tsystemd\r\n", true, "systemd"},
        Conf{"CompatDatabase", "passwd_compat: nis\npasswd: compat\n", true, ""},
        Conf{"ModuleNamedInCapitals", "passwd: Files systemd\n", false, "Files, systemd"},
        Conf{"NoNewlineAtTheEnd", "passwd: systemd files", false, "systemd"},
        // glibc reads each line as a C string.
        Conf{"NulEndsTheLine", std::string("passwd: files\0 systemd\n", 23), true, ""},
        // glibc fails the lookup, or its releases read these differently.
        Conf{"Merge", "passwd: files [SUCCESS=merge] systemd\n", false, unsure},
        Conf{"UnknownStatus", "passwd: systemd [FOO=return] files\n", false, unsure},
        Conf{"UnknownAction", "passwd: files [NOTFOUND=stop] systemd\n", false, unsure},
        Conf{"ItemsFirst", "passwd: [NOTFOUND=return] files\n", false, unsure},
        Conf{"UnclosedItems", "passwd: files [NOTFOUND=return\n", false, unsure},
        Conf{"NoSource", "passwd:\n", false, unsure},
        Conf{"TwoLines", "passwd: systemd files\npasswd: files\n", false, unsure},
        Conf{"CapitalDatabase", "PASSWD: systemd files\npasswd: files\n", false, unsure},
        Conf{"NoColon", "passwd files\n", false, unsure},
        Conf{"TwoColons", "passwd:: files\n", false, unsure}),
    [](const testing::TestParamInfo<Conf> &p) { return p.param.what; });

TEST(Nsswitch, NamesAsManyOtherSourcesAsFitWhole)
{
    std::string line = "passwd: files";
    std::string fit; // the names that fit, as they should be given
    for (int i = 0; i < 100; ++i) {
        const std::string name = "module" + std::to_string(i);
        line += " " + name;
        std::string more = fit;
        more += more.empty() ? "" : ", ";
        more += name;
        if (more.size() < sizeof Passwdorder::others)
            fit = more;
    }
    const Passwdorder order = passwdorder(line);
    EXPECT_TRUE(order.filesfirst);
    EXPECT_EQ(std::string(order.others), fit);
}

// The process that handles the signal, and whether the handler ever ran in
// another: in the vfork child, it would set strayed in the memory that the
// child shares with it.
pid_t self = 0;
volatile sig_atomic_t strayed = 0;
volatile sig_atomic_t runs = 0;

void note(int /*signal*/)
{
    if (syscall(SYS_getpid) != self)
        strayed = 1;
    runs = runs + 1;
}

// In a process group of its own: starts getent again and again while a
// sibling sends the group a signal that this process handles, and ends 0
// if the handler only ever ran here, 1 if it ran in a child, 2 if getent
// did not answer, 3 if the signal never came.
[[noreturn]] void start_under_signals()
{
    setpgid(0, 0);
    struct sigaction sa {};
    sa.sa_handler = note;
    sigaction(SIGWINCH, &sa, nullptr);
    const pid_t sender = fork();
    if (sender == 0) {
        signal(SIGWINCH, SIG_IGN);
        for (;;)
            kill(0, SIGWINCH);
    }
    const Passwdorder files{true, {}, 0};
    self = getpid();
    int verdict = 0;
    for (int i = 0; i < 30 && verdict == 0; ++i) {
        std::array<char, 256> why{};
        if (getentname(0, files, why.data(), why.size()) == nullptr)
            verdict = 2;
        else if (strayed != 0)
            verdict = 1;
    }
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
    _exit(verdict != 0 ? verdict : runs == 0 ? 3 : 0);
}

// The caller's handler for a signal that arrives while getent starts runs
// in the caller, never in the child on the caller's stack.
TEST(GetentStart, NeverRunsTheCallersHandlerInTheChild)
{
    if (access(GETENT_PATH, X_OK) != 0)
        GTEST_SKIP() << GETENT_PATH << ": " << std::strerror(errno);
    const pid_t pid = fork();
    if (pid == 0)
        start_under_signals();
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::array<const char *, 4> verdicts{"", "the handler ran in the child",
                                               "getent passwd 0 gave no name",
                                               "the signal never arrived"};
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 4) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << verdicts.at(WEXITSTATUS(status));
}

} // namespace
