// The static executable run as a process, as a fixture user, against a
// fixture user database.
#include "fixture.h"

#include <algorithm>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <sys/mman.h>
#include <vector>

namespace {

enum class Out { File, Full, Closed, BrokenPipe };

struct Launch {
    uid_t real = fixture::ann, effective = fixture::ann;
    uid_t owner = 0;    // of the executable's copy
    mode_t mode = 0755; // of the executable's copy
    Out out = Out::File;
    std::vector<std::string> args;
    std::string nsswitch = "passwd: files\n";
    mode_t passwd_mode = 0644;
    bool empty_root = false; // run in a root holding only the executable and etc/passwd
};

struct Outcome {
    std::string out, err;
    int status = -1; // exit status, or -1 if ended by a signal
    int signal = 0;
};

const std::string &executable()
{
    static const std::string bytes = [] {
        std::ifstream in(USERIDTEST_PATH, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

Outcome launch(const Launch &r)
{
    fixture::Mountpoint dir;
    const int out = memfd_create("stdout", MFD_CLOEXEC);
    const int err = memfd_create("stderr", MFD_CLOEXEC);
    if (dir.path.empty() || out < 0 || err < 0 || executable().empty())
        return {"", "cannot set up the run", -1, 0};

    const pid_t pid = fork();
    if (pid == 0) {
        fixture::must(dup2(err, STDERR_FILENO) == STDERR_FILENO, "stderr");
        fixture::make_root(dir.path, fixture::passwd(), r.passwd_mode,
                           r.empty_root ? "" : r.nsswitch);
        const std::string program = dir.path + "/useridtest";
        fixture::write_file(program, executable(), 0755);
        fixture::must(chown(program.c_str(), r.owner, r.owner) == 0 &&
                          chmod(program.c_str(), r.mode) == 0,
                      "chown");
        std::string path = program;
        if (r.empty_root) {
            fixture::must(chroot(dir.path.c_str()) == 0 && chdir("/") == 0, "chroot");
            path = "/useridtest";
        } else {
            fixture::use_database(dir.path);
        }
        int pipefd[2];
        switch (r.out) {
        case Out::File: fixture::must(dup2(out, STDOUT_FILENO) >= 0, "stdout"); break;
        case Out::Full:
            fixture::must(dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO) >= 0, "/dev/full");
            break;
        case Out::Closed: close(STDOUT_FILENO); break;
        case Out::BrokenPipe:
            fixture::must(pipe(pipefd) == 0 && dup2(pipefd[1], STDOUT_FILENO) >= 0, "pipe");
            close(pipefd[0]);
            break;
        }
        // The platform's default for a broken pipe, whatever the runner set.
        signal(SIGPIPE, SIG_DFL);
        fixture::become(r.real, r.effective);
        std::vector<char *> argv{path.data()};
        std::vector<std::string> args = r.args;
        std::transform(args.begin(), args.end(), std::back_inserter(argv),
                       [](std::string &a) { return a.data(); });
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        fixture::must(false, "execv");
    }
    Outcome o;
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        o.err = "cannot run the child";
    else if (WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        o.signal = WTERMSIG(status);
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    o.out = fixture::read_all(out);
    o.err += fixture::read_all(err);
    close(out);
    close(err);
    return o;
}

struct Case {
    const char *what;
    Launch run;
    std::string out, err;
    int status;
    int signal = 0;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.what;
}

class Useridtest : public testing::TestWithParam<Case> {};

TEST_P(Useridtest, WritesTheNameOrSaysWhyNot)
{
    if (const char *reason = fixture::root_skip_reason())
        GTEST_SKIP() << reason;
    const Case &c = GetParam();
    const Outcome o = launch(c.run);
    EXPECT_EQ(o.signal, c.signal) << o.err;
    EXPECT_EQ(o.status, c.signal != 0 ? -1 : c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
}

Launch as(uid_t real, uid_t effective)
{
    Launch r;
    r.real = real;
    r.effective = effective;
    return r;
}

Launch with(Out out)
{
    Launch r;
    r.out = out;
    return r;
}

Launch with_args(std::vector<std::string> args)
{
    Launch r;
    r.args = std::move(args);
    return r;
}

Launch setuid_copy_of(uid_t owner)
{
    Launch r;
    r.owner = owner;
    r.mode = 04755;
    return r;
}

Launch unreadable_database()
{
    Launch r;
    r.passwd_mode = 0;
    return r;
}

Launch in_empty_root()
{
    Launch r;
    r.empty_root = true;
    return r;
}

constexpr std::string_view no_entry =
    "useridtest: user ID 4299 has no entry in the user database\n";

INSTANTIATE_TEST_SUITE_P(
    Fixture, Useridtest,
    testing::Values(
        Case{"Plain", Launch{}, "ann\n", "", 0},
        Case{"RootUnderAnotherName", as(0, 0), "toor\n", "", 0},
        Case{"BlankName", as(fixture::blank, fixture::blank), "\n", "", 0},
        Case{"NotUtf8", as(fixture::binary, fixture::binary),
             std::string(fixture::binary_name) + "\n", "", 0},
        Case{"LongName", as(fixture::longname, fixture::longname), fixture::long_name() + "\n", "",
             0},
        Case{"EffectiveNotReal", as(fixture::ann, fixture::bob), "bob\n", "", 0},
        Case{"SetuidCopy", setuid_copy_of(fixture::bob), "bob\n", "", 0},
        Case{"NoRecord", as(fixture::unknown, fixture::unknown), "", std::string(no_entry), 1},
        Case{"UnreadableDatabase", unreadable_database(), "",
             "useridtest: cannot look up user ID 4201: Permission denied\n", 1},
        Case{"FullDevice", with(Out::Full), "",
             "useridtest: cannot write to standard output: No space left on device\n", 1},
        Case{"ClosedOutput", with(Out::Closed), "",
             "useridtest: cannot write to standard output: Bad file descriptor\n", 1},
        Case{"PipeWithNoReader", with(Out::BrokenPipe), "", "", 0, SIGPIPE},
        Case{"OptionLikeArguments", with_args({"--help", "--version", "-h", "-"}), "ann\n", "", 0},
        Case{"OtherArguments", with_args({"", "two words", "--", "\xff", "-u", "0"}), "ann\n", "",
             0},
        Case{"EmptyRoot", in_empty_root(), "ann\n", "", 0}),
    [](const testing::TestParamInfo<Case> &p) { return p.param.what; });

// Debian's default reaches the systemd module for any user ID that the files
// lack; loading it from a static program crashes it.
TEST(UseridtestModules, NoRecordWithSystemdConfiguredIsNoCrash)
{
    if (const char *reason = fixture::root_skip_reason())
        GTEST_SKIP() << reason;
    void *module = dlopen("libnss_systemd.so.2", RTLD_LAZY);
    if (module == nullptr)
        GTEST_SKIP() << "the systemd name-service module is not installed";
    dlclose(module);
    Launch r = as(fixture::unknown, fixture::unknown);
    r.nsswitch = "passwd: files systemd\n";
    const Outcome o = launch(r);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, no_entry);
}

} // namespace
