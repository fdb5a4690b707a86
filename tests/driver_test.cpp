// SPDX-License-Identifier: MIT
// The driver's own parts, in this process: how it reads the configured
// order, what of getent's answer counts, what each failure is called, and
// how it starts getent.  No namespace is needed, so these run
// wherever the suite runs, a chroot included.
#include "getentname.h"
#include "nsswitch.h"
#include "runprogram.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every row of these tables names its test by its what.
template <typename Row> std::string row_name(const testing::TestParamInfo<Row> &p)
{
    return p.param.what;
}

struct Conf {
    const char *what;
    std::string text;
    bool filesfirst;
    bool compat;
    bool onlyfiles;
    std::string others;
};

void PrintTo(const Conf &c, std::ostream *os)
{
    *os << c.what;
}

class Nsswitch : public testing::TestWithParam<Conf> {};

TEST_P(Nsswitch, GivesTheOrderOfThePasswdLineUnderEveryRelease)
{
    const Conf &c = GetParam();
    const Passwdorder order = passwdorder(c.text);
    EXPECT_EQ(order.filesfirst, c.filesfirst);
    EXPECT_EQ(order.compat, c.compat);
    EXPECT_EQ(order.onlyfiles, c.onlyfiles);
    EXPECT_EQ(std::string(order.others), c.others);
    EXPECT_EQ(order.err, 0);
}

// What the releases read differently is left to getent.
constexpr const char *unsure = "the sources of /etc/nsswitch.conf";

constexpr const char *debian = R"(# /etc/nsswitch.conf
#
# Example configuration of GNU Name Service Switch functionality.
# If you have the `glibc-doc-reference' and `info' packages installed, try:
# `info libc "Name Service Switch"' for information about this file.

passwd:         files systemd
group:          files systemd
shadow:         files
gshadow:        files

hosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname
networks:       files

protocols:      db files
services:       db files
ethers:         db files
rpc:            db files

netgroup:       nis
)";

constexpr const char *olderdebian = R"(passwd:         compat
group:          compat
shadow:         compat
gshadow:        files

hosts:          files mdns4_minimal [NOTFOUND=return] dns
networks:       files
)";

// The rows that ship are answered in-process; so is what every release
// reads alike.  Where glibc before 2.33 and since read a line differently,
// the files are not first.
INSTANTIATE_TEST_SUITE_P(
    Lines, Nsswitch,
    testing::Values(
        // Shipped.
        Conf{"Debian", debian, true, false, false, "systemd"},
        Conf{"Ubuntu",
             "passwd: files systemd\ngroup: files systemd\nshadow: files systemd\n"
             "hosts: files mdns4_minimal [NOTFOUND=return] dns\n",
             true, false, false, "systemd"},
        Conf{"OlderDebian", olderdebian, true, true, true, ""},
        Conf{"Empty", "", true, true, true, ""},
        Conf{"OnlyOtherDatabases", "group: sss files\n", true, true, true, ""},
        // Read alike.
        Conf{"Files", "passwd: files\n", true, false, true, ""},
        Conf{"ModuleFirst", "passwd: sss files\n", false, false, false, "sss"},
        Conf{"ManyModules", "passwd: files ldap sss systemd\n", true, false, false,
             "ldap, sss, systemd"},
        Conf{"NotFoundReturns", "passwd: files [NOTFOUND=return] systemd\n", true, false, false,
             "systemd"},
        Conf{"SuccessContinues", "passwd: files [SUCCESS=CONTINUE] systemd\n", false, false, false,
             "systemd"},
        Conf{"SuccessContinuesToNothing", "passwd: files [SUCCESS=CONTINUE]\n", true, false, true,
             ""},
        Conf{"AnyCaseAndSpaces", "passwd: files [ success = CONTINUE ] systemd\n", false, false,
             false, "systemd"},
        Conf{"NoSpaceAroundItems", "passwd: files[SUCCESS=CONTINUE]systemd\n", false, false, false,
             "systemd"},
        Conf{"AllButNotFoundContinue", "passwd: files [!NOTFOUND=CONTINUE] systemd\n", false, false,
             false, "systemd"},
        Conf{"AllButSuccessReturn", "passwd: files [!SUCCESS=return] systemd\n", true, false, false,
             "systemd"},
        // A second bracket stands where a source should: the list ends there.
        Conf{"SecondItemsEndTheList", "passwd: files [SUCCESS=CONTINUE] [SUCCESS=return] systemd\n",
             true, false, true, ""},
        Conf{"AnotherSourceContinues", "passwd: files sss [SUCCESS=CONTINUE] systemd\n", true,
             false, false, "sss, systemd"},
        Conf{"CommentLine", "#passwd: systemd files\npasswd: files\n", true, false, true, ""},
        Conf{"TabsAndCarriageReturn", "  passwd:files\tsystemd\r\n", true, false, false, "systemd"},
        Conf{"CompatDatabase", "passwd_compat: nis\npasswd: compat\n", true, true, true, ""},
        Conf{"ModuleNamedInCapitals", "passwd: Files systemd\n", false, false, false,
             "Files, systemd"},
        Conf{"CapitalDatabase", "PASSWD: systemd files\npasswd: files\n", true, false, true, ""},
        Conf{"LookAlikeDatabase", "passwdx: systemd\npasswd: files\n", true, false, true, ""},
        Conf{"NulEndsTheLine", std::string("passwd: files\0 systemd\n", 23), true, false, true, ""},
        Conf{"FilesWithoutNewline", "passwd: files", true, true, true, unsure},
        // Read differently, or refused.
        Conf{"CommentAfter", "passwd: files # systemd\n", true, false, false, unsure},
        Conf{"HashInTheName", "passwd: files#x\n", false, false, false, unsure},
        Conf{"CompatHashInTheName", "passwd: compat#x\n", false, true, false, unsure},
        Conf{"BlankBeforeTheColon", "passwd :files\n", false, false, false, unsure},
        Conf{"TabBeforeTheColon", "passwd\t: files\n", false, false, false, unsure},
        Conf{"TwoColons", "passwd:: files\n", false, false, false, unsure},
        Conf{"ModuleWithoutNewline", "passwd: systemd files", false, true, false, unsure},
        Conf{"Merge", "passwd: files [SUCCESS=merge] systemd\n", false, false, false, "systemd"},
        Conf{"UnknownStatus", "passwd: systemd [FOO=return] files\n", false, true, false, unsure},
        Conf{"UnknownAction", "passwd: files [NOTFOUND=stop] systemd\n", false, true, false,
             unsure},
        // glibc lowers case in the invoker's locale, a Turkish one's I too.
        Conf{"LowerCaseI", "passwd: files [unavail=return] systemd\n", false, false, false, unsure},
        Conf{"LowerCaseIWithoutNewline", "passwd: systemd [NOTFOUND=continue]", false, true, false,
             unsure},
        Conf{"LowerCaseIOnAnotherLine", "passwd: files\nhosts: dns [notfound=continue] files\n",
             false, false, false, unsure},
        Conf{"ItemsFirst", "passwd: [NOTFOUND=return] files\n", false, true, false, unsure},
        Conf{"UnclosedItems", "passwd: files [NOTFOUND=return\n", false, true, false, unsure},
        Conf{"EmptyItems", "passwd: files []\n", false, true, false, unsure},
        Conf{"BlankItems", "passwd: files [ ]\n", false, true, false, unsure},
        Conf{"BrokenHostsLine", "passwd: files\nhosts: files [NOTFOUND=return\n", false, false,
             false, unsure},
        Conf{"BrokenGroupLine", "passwd: files\ngroup: files [bogus=return]\n", false, false, false,
             unsure},
        Conf{"BrokenCompatLine", "passwd_compat: nis [SUCCESS=stop]\npasswd: files\n", false, false,
             false, unsure},
        // Only the databases that glibc knows are read: the others void nothing.
        Conf{"BrokenUnknownDatabaseLine", "automount: files [SUCCESS=stop]\npasswd: files\n", true,
             false, true, ""},
        Conf{"BrokenMadeUpDatabaseLine", "frobnicate: files [ ]\npasswd: files\n", true, false,
             true, ""},
        Conf{"BrokenHostsLineInCapitals", "HOSTS: files [SUCCESS=stop]\npasswd: files\n", true,
             false, true, ""},
        Conf{"NoSource", "passwd:\n", false, true, false, unsure},
        // From 2.33 the newline ends the name: a passwd line with no source.
        Conf{"NameAlone", "passwd\n", false, true, false, unsure},
        Conf{"NameAloneAfterALine", "passwd: files\npasswd\n", false, false, false, unsure},
        Conf{"NameAloneCutByNul", std::string("passwd\0 sss\n", 12), true, true, true, ""},
        Conf{"TwoLines", "passwd: systemd files\npasswd: files\n", false, false, false, unsure}),
    row_name<Conf>);

// A list too long to name whole is not named in part, nor taken for the
// files alone.
TEST(Nsswitch, NamesOtherSourcesOnlyWhole)
{
    std::string line = "passwd: files";
    for (int i = 0; i < 100; ++i)
        line += " module" + std::to_string(i);
    const Passwdorder order = passwdorder(line + "\n");
    EXPECT_TRUE(order.filesfirst);
    EXPECT_FALSE(order.onlyfiles);
    EXPECT_EQ(std::string(order.others), unsure);
}

struct Passwd {
    const char *what;
    std::string text;
    bool asfiles;
};

void PrintTo(const Passwd &c, std::ostream *os)
{
    *os << c.what;
}

class Compat : public testing::TestWithParam<Passwd> {};

// compat reads /etc/passwd as the files do for user 4201 where no + or -
// line comes before the user's record.
TEST_P(Compat, ReadsAsTheFilesOnlyBeforeItsOwnLines)
{
    const Passwd &c = GetParam();
    EXPECT_EQ(compatasfiles(c.text, 4201), c.asfiles);
}

constexpr std::string_view ann = "ann:x:4201:4201::/:/bin/sh\n";

INSTANTIATE_TEST_SUITE_P(
    Lines, Compat,
    testing::Values(
        Passwd{"NoCompatLines", "root:x:0:0::/:/bin/sh\n" + std::string(ann), true},
        Passwd{"PlusAfter", std::string(ann) + "+::::::\n", true},
        Passwd{"NoRecordNoCompatLines", "root:x:0:0::/:/bin/sh\n", true}, Passwd{"Empty", "", true},
        Passwd{"RecordWithoutNewline", "ann:x:4201:4201::/:/bin/sh", true},
        Passwd{"PlusBefore", "+::::::\n" + std::string(ann), false},
        Passwd{"MinusBefore", "-bob::::::\n" + std::string(ann), false},
        Passwd{"PlusNameBefore", "+ann::::::\n" + std::string(ann), false},
        Passwd{"NetgroupBefore", "+@staff::::::\n" + std::string(ann), false},
        Passwd{"BlanksBeforePlus", " \t+::::::\n" + std::string(ann), false},
        Passwd{"NoRecordPlusAfterAll", "root:x:0:0::/:/bin/sh\n+::::::\n", false},
        Passwd{"PlusWithoutNewline", "root:x:0:0::/:/bin/sh\n+", false},
        // Lines the files skip, or may not take, are not the record.
        Passwd{"CommentedRecord", "#" + std::string(ann) + "+::::::\n" + std::string(ann), false},
        Passwd{"GroupNotANumber", "ann:x:4201:x::/:/bin/sh\n+::::::\n" + std::string(ann), false},
        Passwd{"NulInALine", std::string("ro\0t:x:0:0::/:/bin/sh\n", 22) + std::string(ann),
               false}),
    row_name<Passwd>);

struct Answered {
    const char *what;
    std::string bytes;
    std::optional<std::string> name; // none: not a record for user ID 4299
};

void PrintTo(const Answered &c, std::ostream *os)
{
    *os << c.what;
}

class Answer : public testing::TestWithParam<Answered> {};

// A passwd(5) line for the user, of size bytes, newline included, its
// name (front) or its comment field grown to fit.
std::string line_of_size(std::size_t size, bool front = true)
{
    const std::string rest = ":x:4299:4299::/:/bin/sh\n";
    return front ? std::string(size - rest.size(), 'g') + rest
                 : "zed:x:4299:4299:" + std::string(size - 27, 'g') + ":/:/bin/sh\n";
}

// Reads bytes as the program reads getent's output: in reads of step
// bytes, into a buffer that keeps only the record's front, which then
// takes the place of bytes.
Record read_as_getent(std::string &bytes, std::size_t step)
{
    std::string buf(getentmax + 1 + readroom, '\0');
    Record r{};
    for (std::size_t at = 0; at < bytes.size() && r.kept <= getentmax;) {
        const std::size_t n = std::min({step, bytes.size() - at, buf.size() - r.kept});
        std::memcpy(buf.data() + r.kept, bytes.data() + at, n);
        at += n;
        takerecord(r, buf.data(), r.kept + n);
    }
    bytes = buf;
    return r;
}

// The same name, whether the record comes whole or a byte at a time.
TEST_P(Answer, CountsOnlyOneRecordOfTheUser)
{
    const Answered &c = GetParam();
    for (const std::size_t step : {c.bytes.size() + 1, std::size_t{1}, std::size_t{4096}}) {
        std::string bytes = c.bytes;
        const Record r = read_as_getent(bytes, step);
        const char *name = nameinrecord(bytes.data(), r, "4299");
        if (c.name)
            EXPECT_EQ(name != nullptr ? std::string(name) : "(null)", *c.name) << "step " << step;
        else
            EXPECT_EQ(name, nullptr) << "step " << step;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Records, Answer,
    testing::Values(
        Answered{"Named", "zed:x:4299:4299::/:/bin/sh\n", "zed"},
        Answered{"ColonInTheComment", "zed:x:4299:4299:a:b:/:/bin/sh\n", "zed"},
        Answered{"BlankName", ":x:4299:4299::/:/bin/sh\n", ""},
        Answered{"LongName", line_of_size(4096), std::string(4096 - 24, 'g')},
        // Only the first three fields are kept: the rest may be of any length.
        Answered{"LongComment", line_of_size(getentmax + 1, false), "zed"},
        Answered{"VeryLongComment", line_of_size(1 << 20, false), "zed"},
        Answered{"VeryLongTwoRecords",
                 line_of_size(1 << 20, false) + "zed:x:4299:4299::/:/bin/sh\n", std::nullopt},
        Answered{"VeryLongNul", line_of_size(1 << 20, false) + '\0', std::nullopt},
        Answered{"VeryLongNoNewline", line_of_size(1 << 20, false).substr(0, 1 << 19),
                 std::nullopt},
        Answered{"FrontAtTheBound", line_of_size(getentmax + 16), std::string(getentmax - 8, 'g')},
        Answered{"FrontOverTheBound", line_of_size(getentmax + 17), std::nullopt},
        Answered{"Empty", "", std::nullopt},
        Answered{"NoNewline", "zed:x:4299:4299::/:/bin/sh", std::nullopt},
        Answered{"TwoRecords", "zed:x:4299:4299::/:/bin/sh\nzed:x:4299:4299::/:/bin/sh\n",
                 std::nullopt},
        Answered{"TooFewFields", "zed:x:4299:4299::/\n", std::nullopt},
        Answered{"AnotherUser", "ann:x:4201:4201::/:/bin/sh\n", std::nullopt},
        Answered{"LeadingZero", "zed:x:04299:4299::/:/bin/sh\n", std::nullopt},
        Answered{"NulInTheName", std::string("z\0d:x:4299:4299::/:/bin/sh\n", 27), std::nullopt}),
    row_name<Answered>);

struct Outcome {
    const char *what;
    Ran ran;
    std::string output;
    const char *name; // or null
    std::string why;
};

void PrintTo(const Outcome &c, std::ostream *os)
{
    *os << c.what;
}

class GetentAnswer : public testing::TestWithParam<Outcome> {};

TEST_P(GetentAnswer, GivesTheNameOrSaysWhyNot)
{
    const Outcome &c = GetParam();
    std::string output = c.output;
    const Record r = read_as_getent(output, output.size() + 1);
    std::array<char, 256> why{};
    const char *name = answerof(c.ran, output.data(), r, "4299", why.data(), why.size());
    EXPECT_EQ(name != nullptr ? std::string(name) : "(null)",
              c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(std::string(why.data()), c.why);
}

constexpr std::string_view zed = "zed:x:4299:4299::/:/bin/sh\n";

Ran exited(int status)
{
    return {none, 0, false, W_EXITCODE(status, 0)};
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, GetentAnswer,
    testing::Values(
        Outcome{"Named", exited(0), std::string(zed), "zed", ""},
        Outcome{"NoSuchUser", exited(2), "", nullptr, ""},
        Outcome{"OtherStatus", exited(1), std::string(zed), nullptr, "getent exited with status 1"},
        Outcome{"Killed", {none, 0, false, SIGTERM}, "", nullptr, "getent was killed by signal 15"},
        Outcome{"Garbage", exited(0), "garbage\n", nullptr, "getent gave no valid record"},
        // Cut short, getent's own end says nothing: the pipe closed on it.
        Outcome{"OverTheBound",
                {none, 0, true, SIGPIPE},
                line_of_size(getentmax + 17),
                nullptr,
                "getent gave no valid record"},
        Outcome{"NoDevNull",
                {opennull, ENOENT, false, 0},
                "",
                nullptr,
                "cannot open /dev/null: No such file or directory"},
        Outcome{"NotAProgram",
                {start, ENOEXEC, false, 0},
                "",
                nullptr,
                "cannot run getent: Exec format error"}),
    row_name<Outcome>);

struct Missing {
    const char *what;
    Passwdorder order;
    std::string why;
};

void PrintTo(const Missing &c, std::ostream *os)
{
    *os << c.what;
}

class NoGetent : public testing::TestWithParam<Missing> {};

// Where no getent can be run, the files are the answer only where they are
// all that is configured.
TEST_P(NoGetent, SaysWhatCouldNotBeAsked)
{
    const Missing &c = GetParam();
    std::array<char, 256> why{};
    nogetent(4299, c.order, "/usr/bin/getent", ENOENT, why.data(), why.size());
    EXPECT_EQ(std::string(why.data()), c.why);
}

std::string too_many_to_name()
{
    std::string line = "passwd: files";
    for (int i = 0; i < 100; ++i)
        line += " module" + std::to_string(i);
    return line + "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Orders, NoGetent,
    testing::Values(Missing{"OnlyTheFiles", passwdorder("passwd: files\n"), ""},
                    Missing{"SuccessContinuesToNothing",
                            passwdorder("passwd: files [SUCCESS=CONTINUE]\n"), ""},
                    Missing{"AModuleAfter", passwdorder("passwd: files sss systemd\n"),
                            "cannot ask sss, systemd: /usr/bin/getent: No such file or directory"},
                    Missing{"AModuleFirst", passwdorder("passwd: systemd files\n"),
                            "cannot ask systemd: /usr/bin/getent: No such file or directory"},
                    Missing{"TooManyToName", passwdorder(too_many_to_name()),
                            "cannot ask the sources of /etc/nsswitch.conf: /usr/bin/getent: No "
                            "such file or directory"},
                    Missing{"NotFollowed", passwdorder("passwd: files\npasswd: files\n"),
                            "cannot ask the sources of /etc/nsswitch.conf: /usr/bin/getent: No "
                            "such file or directory"},
                    Missing{"Unreadable",
                            {false, false, false, {}, EIO},
                            "cannot read /etc/nsswitch.conf: Input/output error"}),
    row_name<Missing>);

// What the loader is told may put a library of its own into a dynamic
// lookup: with no getent to ask, that is said, and the files' record is
// not the answer.
// The runner's own loader settings, taken away for a test and put back.
class LoaderSetting : public testing::TestWithParam<const char *> {
  protected:
    void SetUp() override
    {
        for (const char *v : {"LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"}) {
            const char *value = std::getenv(v);
            saved.emplace_back(v,
                               value != nullptr ? std::optional<std::string>(value) : std::nullopt);
            unsetenv(v);
        }
    }
    void TearDown() override
    {
        for (const auto &[v, value] : saved)
            if (value)
                setenv(v.c_str(), value->c_str(), 1);
            else
                unsetenv(v.c_str());
    }

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

TEST_P(LoaderSetting, KeepsTheFilesFromAnswering)
{
    const char *variable = GetParam();
    const Passwdorder files = passwdorder("passwd: files\n");
    if (!filesanswer(files))
        GTEST_SKIP() << "/etc/ld.so.preload names a library here";
    ASSERT_EQ(setenv(variable, "/nonexistent/lib.so", 1), 0);
    std::array<char, 256> why{};
    nogetent(4299, files, "/usr/bin/getent", ENOENT, why.data(), why.size());
    EXPECT_FALSE(filesanswer(files));
    EXPECT_EQ(std::string(why.data()), "cannot ask the libraries of " + std::string(variable) +
                                           ": /usr/bin/getent: No such file or directory");
    ASSERT_EQ(setenv(variable, "", 1), 0);
    EXPECT_TRUE(filesanswer(files));
}

INSTANTIATE_TEST_SUITE_P(Variables, LoaderSetting,
                         testing::Values("LD_PRELOAD", "LD_LIBRARY_PATH", "LD_AUDIT"));

struct Given {
    const char *what;
    std::vector<const char *> environment;
    const char *setting; // what loadersetting names, or null
};

void PrintTo(const Given &c, std::ostream *os)
{
    *os << c.what;
}

class LoaderEnvironment : public testing::TestWithParam<Given> {};

// A variable given twice is read as the loader reads it: the last
// LD_PRELOAD and LD_LIBRARY_PATH, every LD_AUDIT; the names whole.
TEST_P(LoaderEnvironment, IsReadAsTheLoaderReadsIt)
{
    const Given &c = GetParam();
    std::vector<char *> entries(c.environment.size() + 1, nullptr);
    std::transform(c.environment.begin(), c.environment.end(), entries.begin(),
                   [](const char *e) { return const_cast<char *>(e); });
    char **const own = environ;
    std::array<char *, 1> none{nullptr};
    environ = none.data();
    const char *preloadfile = loadersetting();
    environ = entries.data();
    const char *setting = loadersetting();
    environ = own;
    if (preloadfile != nullptr)
        GTEST_SKIP() << preloadfile << " names a library here";
    EXPECT_EQ(setting != nullptr ? std::string(setting) : "(none)",
              c.setting != nullptr ? c.setting : "(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Twice, LoaderEnvironment,
    testing::Values(
        Given{"NoneGiven", {"HOME=/"}, nullptr},
        Given{"PreloadEmptiedLast", {"LD_PRELOAD=libw.so", "LD_PRELOAD="}, nullptr},
        Given{"PreloadSetLast", {"LD_PRELOAD=", "HOME=/", "LD_PRELOAD=libw.so"}, "LD_PRELOAD"},
        Given{"LibraryPathEmptiedLast", {"LD_LIBRARY_PATH=/l", "LD_LIBRARY_PATH="}, nullptr},
        Given{"LibraryPathSetLast", {"LD_LIBRARY_PATH=", "LD_LIBRARY_PATH=/l"}, "LD_LIBRARY_PATH"},
        Given{"AuditEmptiedLast", {"LD_AUDIT=liba.so", "LD_AUDIT="}, "LD_AUDIT"},
        Given{"AuditSetLast", {"LD_AUDIT=", "LD_AUDIT=liba.so"}, "LD_AUDIT"},
        Given{"AuditEmptyOnly", {"LD_AUDIT=", "LD_AUDIT="}, nullptr},
        // No = sign, or a longer name: no setting of the loader's.
        Given{"NoValue", {"LD_PRELOAD", "LD_AUDIT"}, nullptr},
        Given{"LongerNames",
              {"LD_PRELOADX=libw.so", "LD_AUDITS=liba.so", "XLD_PRELOAD=libw.so"},
              nullptr}),
    row_name<Given>);

struct Failed {
    const char *what;
    int fileserr;
    const char *why;
    std::string line;
};

void PrintTo(const Failed &c, std::ostream *os)
{
    *os << c.what;
}

class Diagnostic : public testing::TestWithParam<Failed> {};

TEST_P(Diagnostic, NamesEachFailureTheFilesFirst)
{
    const Failed &c = GetParam();
    std::array<char, 512> line{};
    lookupfailure(line.data(), line.size(), 4299, c.fileserr, c.why);
    EXPECT_EQ(std::string(line.data()), c.line);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, Diagnostic,
    testing::Values(
        Failed{"NoEntry", 0, "", "useridtest: user ID 4299 has no entry in the user database\n"},
        Failed{"TheFiles", EACCES, "",
               "useridtest: cannot look up user ID 4299: Permission denied\n"},
        Failed{"Getent", 0, "getent exited with status 1",
               "useridtest: cannot look up user ID 4299: getent exited with status 1\n"},
        Failed{"Both", EACCES, "getent exited with status 1",
               "useridtest: cannot look up user ID 4299: Permission denied; getent exited with "
               "status 1\n"}),
    row_name<Failed>);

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
// did not answer.  The starts begin only once the handler has run: the
// signal is blocked until then, and waited for.
[[noreturn]] void start_under_signals()
{
    self = getpid();
    setpgid(0, 0);
    sigset_t winch;
    sigemptyset(&winch);
    sigaddset(&winch, SIGWINCH);
    sigset_t before;
    sigprocmask(SIG_BLOCK, &winch, &before);
    struct sigaction sa {};
    sa.sa_handler = note;
    sigaction(SIGWINCH, &sa, nullptr);
    const pid_t sender = fork();
    if (sender == 0) {
        signal(SIGWINCH, SIG_IGN);
        for (;;)
            kill(0, SIGWINCH);
    }
    while (runs == 0)
        sigsuspend(&before);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    const Passwdorder files{true, false, true, {}, 0};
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
    _exit(verdict);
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
    const std::array<const char *, 3> verdicts{"", "the handler ran in the child",
                                               "getent passwd 0 gave no name"};
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) < 3) << "status " << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << verdicts.at(WEXITSTATUS(status));
}

// Past a long kept front, what follows is still read in large pieces: a
// pipe's read gives at least the page that a writer of whole pages filled,
// so 8 MiB take at most one read a page, where a read that asked only for
// the room left past the front took one a byte.
TEST(GetentStart, ReadsInLargePiecesPastALongFront)
{
    if (access("/bin/sh", X_OK) != 0)
        GTEST_SKIP() << "/bin/sh: " << std::strerror(errno);
    constexpr std::size_t bound = getentmax + 1;
    constexpr std::size_t total = 8 << 20;
    static std::array<char, bound + readroom> buf;
    std::size_t reads = 0;
    Output out{buf.data(), bound, &reads, [](void *state, const char *, std::size_t len) {
                   ++*static_cast<std::size_t *>(state);
                   return std::min(len, bound - 1); // a front one byte short of the bound
               }};
    const std::string command = "exec head -c " + std::to_string(total) + " /dev/zero";
    const std::array<const char *, 4> argv{"sh", "-c", command.c_str(), nullptr};
    const Ran ran = runprogram("/bin/sh", argv.data(), environ, out);
    EXPECT_EQ(ran.step, none) << std::strerror(ran.err);
    EXPECT_FALSE(ran.cut);
    EXPECT_EQ(ran.status, 0);
    EXPECT_LE(reads, total / 4096 + 1);
}

} // namespace
