// SPDX-License-Identifier: MIT
// The static executable run as a process, as a fixture user, against a
// fixture user database.
#include "fixture.h"

#include <algorithm>
#include <cstddef>
#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <vector>

namespace {

enum class Out { File, Full, Closed, BrokenPipe };

// A stand-in for getent, put over the configured path: a script that notes
// how it was started, writes answer and ends with then.
struct Getent {
    std::string answer;
    std::string then = "exit 0";
    mode_t mode = 0755;
    std::string program; // the whole file instead of the script, when set
};

// A sandbox that answers the system calls numbered first to last with err,
// as container runtimes' filters answer the calls they do not know.
struct Refusal {
    unsigned first, last;
    int err;
};

// Every call newer than Linux 4.11: statx and all after it.
constexpr unsigned newer_than_4_11 = SYS_statx;
constexpr unsigned last_syscall = 1023; // below the x32 numbers

void install(const Refusal &r)
{
    std::array<sock_filter, 8> code{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, r.first, 0, 2),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, r.last, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(r.err) & 0xffff)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    const sock_fprog fprog{code.size(), code.data()};
    // As root, no no_new_privs is needed, so set-user-ID copies still work.
    fixture::must(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0, "seccomp");
}

struct Launch {
    uid_t real = fixture::ann, effective = fixture::ann;
    uid_t owner = 0;    // of the executable's copy
    mode_t mode = 0755; // of the executable's copy
    Out out = Out::File;
    std::vector<std::string> args{};
    std::string nsswitch = "passwd: files\n";
    mode_t passwd_mode = 0644;
    bool empty_root = false; // run in a root holding only the executable and etc/passwd
    bool userdb = false;     // systemd's user records know fixture::dropin
    std::optional<Getent> getent{};
    bool sigchld_ignored = false;
    rlim_t file_size_limit = RLIM_INFINITY;
    bool no_dev = false;       // an empty /dev
    std::vector<int> closed{}; // descriptors that the invoker leaves closed
    rlim_t open_files = 0;     // the soft limit on descriptors, if set
    bool high_fd = false;      // a descriptor open at 7000, above a lowered soft limit
    std::optional<Refusal> refusal{};
    bool qemu = false;              // run under qemu-user, which carries out vfork as fork
    bool traced = false;            // count the system calls of the child that becomes getent
    bool real_getent = false;       // run the real getent for the user instead of the program
    std::vector<std::string> env{}; // the program's environment
    bool wrapper = false;           // a preloaded name-service wrapper knows fixture::wrapped
    bool shadowing = false;         // systemd's user records name ann's user ID "ada" (with userdb)
    bool no_nsswitch = false;       // no /etc/nsswitch.conf
    bool no_getent = false;         // nothing in the configured getent's directory
    bool nixos = false; // the stand-in getent where NixOS keeps it, none at the configured path
    mode_t nsswitch_mode = 0644;
};

// Whether a run needs two real user IDs, and so root: a set-user-ID copy,
// or an effective ID other than the real one.
bool two_ids(const Launch &r)
{
    return r.real != r.effective || r.owner != 0 || (r.mode & S_ISUID) != 0;
}

struct Outcome {
    std::string out, err;
    int status = -1; // exit status, or -1 if ended by a signal
    int signal = 0;
    std::string getent_notes; // what the stand-in getent noted, if it ran
    long child_calls = -1;    // system calls of the child that became getent, if traced
};

const std::string &executable()
{
    static const std::string bytes = [] {
        std::ifstream in(USERIDTEST_PATH, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    return bytes;
}

// The notes go to a file outside the child's mount namespace, so that they
// outlive it.
std::string getent_script(const std::string &notes, const std::string &answer,
                          const std::string &then)
{
    return "#!/bin/sh -p\n" // -p: as the user it is started as, not the real one
           "notes=" +
           notes +
           "\n"
           "out=$(readlink /proc/$$/fd/1 | cut -d: -f1)\n"
           "{\n"
           "  echo \"args: $*\"\n"
           // Read by the shell itself, which may read its own environment
           // in secure execution too; read drops the NULs between entries.
           "  IFS= read -r environment </proc/$$/environ\n"
           "  echo \"environment: $environment\"\n"
           "  echo \"stdin: $(readlink /proc/$$/fd/0)\"\n"
           "  echo \"stdout: $out\"\n"
           "  echo \"stderr: $(readlink /proc/$$/fd/2)\"\n"
           "  for fd in 7 7000; do\n"
           "    test -e /proc/$$/fd/$fd && echo \"fd $fd: open\" || echo \"fd $fd: closed\"\n"
           "  done\n"
           // Read by the shell itself: a child's read can catch the mask
           // that the shell holds only while it starts a command.
           "  while read -r line; do case $line in Uid:*|SigBlk:*|SigIgn:*) echo \"$line\";; "
           "esac; done </proc/$$/status\n"
           "} >\"$notes\"\n"
           "cat " +
           answer + "\n" + then + "\n";
}

constexpr const char *nixos_getent = "/run/current-system/sw/bin/getent";

// Puts the stand-in over the configured getent, or where NixOS keeps it, in
// the mount namespace of a child that make_root set up in dir.
void put_getent(const Getent &getent, bool nixos, const std::string &dir, const std::string &notes)
{
    const std::string answer = dir + "/answer";
    fixture::write_file(answer, getent.answer, 0644);
    const std::string program = dir + "/getent";
    fixture::write_file(program,
                        getent.program.empty() ? getent_script(notes, answer, getent.then)
                                               : getent.program,
                        getent.mode);
    const char *at = GETENT_PATH;
    if (nixos) {
        const std::string none = dir + "/none";
        fixture::write_file(none, "", 0644);
        fixture::must(mount(none.c_str(), GETENT_PATH, nullptr, MS_BIND, nullptr) == 0,
                      GETENT_PATH);
        for (const char *d :
             {"/run/current-system", "/run/current-system/sw", "/run/current-system/sw/bin"})
            fixture::must(mkdir(d, 0755) == 0, d);
        fixture::write_file(nixos_getent, "", 0755);
        at = nixos_getent;
    }
    fixture::must(mount(program.c_str(), at, nullptr, MS_BIND, nullptr) == 0, at);
}

// Writes the files of a preloaded name-service wrapper that knows only
// fixture::wrapped, as "wendy", and adds what loads it to env.
void use_wrapper(const std::string &dir, std::vector<std::string> &env)
{
    fixture::write_file(dir + "/wrapper.passwd", fixture::record("wendy", fixture::wrapped), 0644);
    fixture::write_file(dir + "/wrapper.group",
                        "wendy:x:" + std::to_string(fixture::wrapped) + ":\n", 0644);
    env.insert(env.end(),
               {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=" + dir + "/wrapper.passwd",
                "NSS_WRAPPER_GROUP=" + dir + "/wrapper.group"});
}

void redirect_stdout(Out how, int file)
{
    int pipefd[2];
    switch (how) {
    case Out::File: fixture::must(dup2(file, STDOUT_FILENO) >= 0, "stdout"); break;
    case Out::Full:
        fixture::must(dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO) >= 0, "/dev/full");
        break;
    case Out::Closed: close(STDOUT_FILENO); break;
    case Out::BrokenPipe:
        fixture::must(pipe(pipefd) == 0 && dup2(pipefd[1], STDOUT_FILENO) >= 0, "pipe");
        close(pipefd[0]);
        break;
    }
}

// What the program starts with, beyond its files and user.
void set_process_state(const Launch &r)
{
    // The platform's default for a broken pipe, whatever the runner set.
    signal(SIGPIPE, SIG_DFL);
    // What a careless parent may leave behind, for getent not to inherit:
    // a descriptor open across exec, ignored signals (a realtime one too)
    // and a blocked one.
    signal(SIGINT, SIG_IGN);
    signal(SIGRTMAX, SIG_IGN);
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    if (r.sigchld_ignored)
        signal(SIGCHLD, SIG_IGN);
    signal(SIGXFSZ, SIG_DFL);
    const rlimit fsize{r.file_size_limit, r.file_size_limit};
    fixture::must(setrlimit(RLIMIT_FSIZE, &fsize) == 0, "RLIMIT_FSIZE");
    // Nothing else of the runner's (ctest's own descriptors among them) but
    // the careless parent's 7.
    fixture::must(close_range(3, 6, 0) == 0 && close_range(8, ~0U, 0) == 0, "close_range");
    for (const int fd : r.closed)
        close(fd);
    // A descriptor at 7000 needs the soft limit above it while it is opened.
    rlimit files{};
    fixture::must(getrlimit(RLIMIT_NOFILE, &files) == 0, "RLIMIT_NOFILE");
    if (r.high_fd) {
        files.rlim_cur = files.rlim_max;
        fixture::must(setrlimit(RLIMIT_NOFILE, &files) == 0 && dup2(7, 7000) == 7000, "fd 7000");
    }
    if (r.open_files != 0) {
        files.rlim_cur = r.open_files;
        fixture::must(setrlimit(RLIMIT_NOFILE, &files) == 0, "RLIMIT_NOFILE");
    }
    // Last before the change of user: the sandbox is for the program.
    if (r.refusal)
        install(*r.refusal);
}

// All that a child wrote into the memory file fd, which is then closed.
std::string read_back(int fd)
{
    lseek(fd, 0, SEEK_SET);
    std::string bytes = fixture::read_all(fd);
    close(fd);
    return bytes;
}

// In the child: runs the program at path as r says, with env as its
// environment.
[[noreturn]] void exec(const Launch &r, const std::string &path, std::vector<std::string> env)
{
    std::string program = r.real_getent ? GETENT_PATH : path;
    std::string qemu = QEMU_PATH;
    std::vector<char *> argv{program.data()};
    if (r.qemu)
        argv.insert(argv.begin(), qemu.data());
    std::vector<std::string> args = r.args;
    if (r.real_getent)
        args = {"passwd", std::to_string(r.effective)};
    std::transform(args.begin(), args.end(), std::back_inserter(argv),
                   [](std::string &a) { return a.data(); });
    argv.push_back(nullptr);
    std::vector<char *> envp;
    std::transform(env.begin(), env.end(), std::back_inserter(envp),
                   [](std::string &e) { return e.data(); });
    envp.push_back(nullptr);
    fixture::must(!r.traced || ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) == 0, "ptrace");
    execve(argv[0], argv.data(), envp.data());
    fixture::must(false, "execv");
    _exit(fixture::setup_failed);
}

// Runs pid, which stops at its execve, to its end under ptrace, with its
// status in *status.  Returns the number of system calls that the child it
// starts with vfork makes until that child's execve, then left untraced,
// or -2 if tracing failed.
long trace(pid_t pid, int *status)
{
    int st = 0;
    if (waitpid(pid, &st, 0) != pid || !WIFSTOPPED(st) ||
        ptrace(PTRACE_SETOPTIONS, pid, nullptr,
               PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC |
                   PTRACE_O_EXITKILL) != 0 ||
        ptrace(PTRACE_SYSCALL, pid, nullptr, 0) != 0) {
        kill(pid, SIGKILL);
        waitpid(pid, status, 0);
        return -2;
    }
    long calls = 0;
    bool inside = false; // the child is in a call: its next stop is the call's end
    for (pid_t w; (w = waitpid(-1, &st, __WALL)) > 0;) {
        if (!WIFSTOPPED(st)) {
            if (w == pid) {
                *status = st;
                return calls;
            }
            continue;
        }
        const int event = st >> 16;
        long deliver = 0;
        if (w != pid && event == PTRACE_EVENT_EXEC) {
            ptrace(PTRACE_DETACH, w, nullptr, 0);
            continue;
        }
        if (w != pid && WSTOPSIG(st) == (SIGTRAP | 0x80)) {
            calls += inside ? 0 : 1;
            inside = !inside;
        } else if (WSTOPSIG(st) != SIGTRAP && WSTOPSIG(st) != (SIGTRAP | 0x80) &&
                   !(w != pid && WSTOPSIG(st) == SIGSTOP)) {
            deliver = WSTOPSIG(st);
        }
        ptrace(PTRACE_SYSCALL, w, nullptr, deliver);
    }
    return -2;
}

// In the child: sets the case up in dir, with the notes of a stand-in getent
// going to notes and the program's output to the memory files out and err,
// and runs the program.
[[noreturn]] void set_up_and_run(const Launch &r, const std::string &dir, const std::string &notes,
                                 int out, int err)
{
    fixture::must(dup2(err, STDERR_FILENO) == STDERR_FILENO, "stderr");
    fixture::enter(two_ids(r));
    fixture::must(dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), 7) == 7, "fd 7");
    fixture::make_root(dir, fixture::passwd(), r.passwd_mode, r.empty_root ? "" : r.nsswitch);
    const std::string program = dir + "/useridtest";
    fixture::write_file(program, executable(), 0755);
    fixture::must(chown(program.c_str(), r.owner, r.owner) == 0 &&
                      chmod(program.c_str(), r.mode) == 0,
                  "chown");
    fixture::must(r.empty_root || chmod((dir + "/etc/nsswitch.conf").c_str(), r.nsswitch_mode) == 0,
                  "nsswitch.conf");
    if (r.no_nsswitch) {
        fixture::must(mount("fixture", "/etc", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /etc");
        fixture::write_file("/etc/passwd", fixture::passwd(), r.passwd_mode);
    } else if (!r.empty_root) {
        fixture::use_database(dir);
    }
    if (r.userdb)
        fixture::use_userdb(r.shadowing);
    else if (r.nixos)
        fixture::must(mount("fixture", "/run", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /run");
    if (r.getent)
        put_getent(*r.getent, r.nixos, dir, notes);
    if (r.no_getent) {
        const std::string bin =
            std::string(GETENT_PATH).substr(0, std::string(GETENT_PATH).rfind('/'));
        fixture::must(mount("fixture", bin.c_str(), "tmpfs", 0, "mode=0755") == 0, bin.c_str());
    }
    std::vector<std::string> env = r.env;
    if (r.wrapper)
        use_wrapper(dir, env);
    if (r.no_dev)
        fixture::must(mount("fixture", "/dev", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /dev");
    redirect_stdout(r.out, out);
    set_process_state(r);
    fixture::become(r.real, r.effective, two_ids(r), r.empty_root ? dir : "");
    const std::string path = r.empty_root ? "/useridtest" : program;
    exec(r, path, std::move(env));
}

Outcome launch(const Launch &r)
{
    fixture::TempDir dir;
    fixture::TempDir notes_dir;
    const std::string notes = notes_dir.path + "/notes";
    const int out = memfd_create("stdout", MFD_CLOEXEC);
    const int err = memfd_create("stderr", MFD_CLOEXEC);
    if (dir.path.empty() || notes_dir.path.empty() || chmod(notes_dir.path.c_str(), 0777) != 0 ||
        out < 0 || err < 0 || executable().empty())
        return {"", "cannot set up the run", -1, 0, ""};

    const pid_t pid = fork();
    if (pid == 0)
        set_up_and_run(r, dir.path, notes, out, err);
    Outcome o;
    int status = 0;
    if (pid > 0 && r.traced)
        o.child_calls = trace(pid, &status);
    if (pid < 0 || (r.traced ? o.child_calls == -2 : waitpid(pid, &status, 0) != pid))
        o.err = "cannot run the child";
    else if (WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        o.signal = WTERMSIG(status);
    o.out = read_back(out);
    o.err += read_back(err);
    if (const int fd = open(notes.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        o.getent_notes = fixture::read_all(fd);
        close(fd);
        unlink(notes.c_str());
    }
    return o;
}

struct Case {
    const char *what;
    Launch run;
    std::string out, err;
    int status;
    bool ran = false; // whether getent was run
    int signal = 0;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.what;
}

class Useridtest : public testing::TestWithParam<Case> {};

TEST_P(Useridtest, WritesTheNameOrSaysWhyNot)
{
    const Case &c = GetParam();
    if (const char *reason = fixture::skip_reason(two_ids(c.run)))
        GTEST_SKIP() << reason;
    if (c.run.qemu && access(QEMU_PATH, X_OK) != 0)
        GTEST_SKIP() << "qemu-user is not installed: " << QEMU_PATH << ": " << std::strerror(errno);
    const Outcome o = launch(c.run);
    EXPECT_EQ(o.signal, c.signal) << o.err;
    EXPECT_EQ(o.status, c.signal != 0 ? -1 : c.status) << o.err;
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(!o.getent_notes.empty(), c.ran);
}

Launch as(uid_t real, uid_t effective)
{
    Launch r;
    r.real = real;
    r.effective = effective;
    return r;
}

// r, with its standard output as out says.
Launch with(Out out, Launch r = {})
{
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

Launch file_size_limit(rlim_t bytes)
{
    Launch r;
    r.file_size_limit = bytes;
    return r;
}

Launch in_empty_root_as(uid_t uid)
{
    Launch r = as(uid, uid);
    r.empty_root = true;
    return r;
}

Launch in_empty_root()
{
    return in_empty_root_as(fixture::ann);
}

// r, run as an amd64 program is run on an arm64 host.
Launch under_qemu(Launch r)
{
    r.qemu = true;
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
        Case{"UnderQemu", under_qemu(Launch{}), "ann\n", "", 0},
        Case{"NoRecord", as(fixture::unknown, fixture::unknown), "", std::string(no_entry), 1},
        Case{"UnreadableDatabase", unreadable_database(), "",
             "useridtest: cannot look up user ID 4201: Permission denied\n", 1},
        Case{"FullDevice", with(Out::Full), "",
             "useridtest: cannot write to standard output: No space left on device\n", 1},
        // Longer than stdio's buffer: the name meets the full device in puts.
        Case{"LongNameToFullDevice", with(Out::Full, as(fixture::longname, fixture::longname)), "",
             "useridtest: cannot write to standard output: No space left on device\n", 1},
        Case{"ClosedOutput", with(Out::Closed), "",
             "useridtest: cannot write to standard output: Bad file descriptor\n", 1},
        Case{"PipeWithNoReader", with(Out::BrokenPipe), "", "", 0, false, SIGPIPE},
        // The kernel writes what fits, then signals the next write.
        Case{"FileSizeLimit", file_size_limit(2), "an", "", 0, false, SIGXFSZ},
        Case{"OptionLikeArguments", with_args({"--help", "--version", "-h", "-"}), "ann\n", "", 0},
        Case{"OtherArguments", with_args({"", "two words", "--", "\xff", "-u", "0"}), "ann\n", "",
             0},
        Case{"EmptyRoot", in_empty_root(), "ann\n", "", 0},
        Case{"EmptyRootNoRecord", in_empty_root_as(fixture::unknown), "", std::string(no_entry),
             1}),
    [](const testing::TestParamInfo<Case> &p) { return p.param.what; });

// Two real user IDs: only root can take them.
INSTANTIATE_TEST_SUITE_P(
    NeedsRoot, Useridtest,
    testing::Values(Case{"EffectiveNotReal", as(fixture::ann, fixture::bob), "bob\n", "", 0},
                    Case{"SetuidCopy", setuid_copy_of(fixture::bob), "bob\n", "", 0}),
    [](const testing::TestParamInfo<Case> &p) { return p.param.what; });

using fixture::record;

// A record for the unknown user exactly size bytes long, newline included.
std::string record_of_size(size_t size)
{
    return record(std::string(size - record("").size(), 'g'));
}

std::string cannot_look_up_as(const std::string &uid, std::string_view why)
{
    return "useridtest: cannot look up user ID " + uid + ": " + std::string(why) + "\n";
}

std::string cannot_look_up(std::string_view why)
{
    return cannot_look_up_as("4299", why);
}

// r, with a stand-in getent that writes answer and ends with then.
Launch with_getent(Launch r, std::string answer, std::string then = "exit 0")
{
    r.getent = Getent{std::move(answer), std::move(then), 0755, ""};
    return r;
}

// The unknown user, asked of a stand-in getent.
Launch getent_answers(std::string answer, std::string then = "exit 0")
{
    return with_getent(as(fixture::unknown, fixture::unknown), std::move(answer), std::move(then));
}

// The unknown user, with program in getent's place.
Launch getent_is(std::string program, mode_t mode)
{
    Launch r = as(fixture::unknown, fixture::unknown);
    r.getent = Getent{"", "", mode, std::move(program)};
    return r;
}

Launch refusing(Launch r, Refusal refusal)
{
    r.refusal = refusal;
    return r;
}

Launch where_nixos_keeps_it(Launch r)
{
    r.nixos = true;
    return r;
}

Launch without_dev(Launch r)
{
    r.no_dev = true;
    return r;
}

// Standard input and output closed: getent's pipe lands on 0 and 1, and
// useridtest's own output finds no descriptor.
Launch pipe_on_stdout()
{
    Launch r = with(Out::Closed, getent_answers(record("zed")));
    r.closed = {STDIN_FILENO};
    return r;
}

Launch sigchld_ignored()
{
    Launch r = getent_answers(record("zed"));
    r.sigchld_ignored = true;
    return r;
}

// What the files lack is asked of getent; a stand-in plays each answer.
INSTANTIATE_TEST_SUITE_P(
    Getent, Useridtest,
    testing::Values(
        Case{"Named", getent_answers(record("zed")), "zed\n", "", 0, true},
        Case{"NeverRunWhenTheFilesHoldTheUser", with_getent(Launch{}, record("zed", fixture::ann)),
             "ann\n", "", 0, false},
        Case{"NotFound", getent_answers("", "exit 2"), "", std::string(no_entry), 1, true},
        Case{"NotFoundAndTheFilesUnreadable", with_getent(unreadable_database(), "", "exit 2"), "",
             "useridtest: cannot look up user ID 4201: Permission denied\n", 1, true},
        Case{"OtherStatus", getent_answers(record("zed"), "exit 1"), "",
             cannot_look_up("getent exited with status 1"), 1, true},
        // The status of a child that could not become getent, from getent itself.
        Case{"Status127", getent_answers(record("zed"), "exit 127"), "",
             cannot_look_up("getent exited with status 127"), 1, true},
        Case{"FailedAndTheFilesUnreadable", with_getent(unreadable_database(), "", "exit 1"), "",
             "useridtest: cannot look up user ID 4201: Permission denied; getent exited with "
             "status 1\n",
             1, true},
        Case{"KilledBySignal", getent_answers(record("zed"), "kill -TERM $$"), "",
             cannot_look_up("getent was killed by signal 15"), 1, true},
        Case{"Garbage", getent_answers("garbage\n"), "",
             cannot_look_up("getent gave no valid record"), 1, true},
        Case{"AnotherUsersRecord", getent_answers(record("ann", fixture::ann)), "",
             cannot_look_up("getent gave no valid record"), 1, true},
        Case{"NoNewline", getent_answers("zed:x:4299:4299::/:/bin/sh"), "",
             cannot_look_up("getent gave no valid record"), 1, true},
        Case{"TwoRecords", getent_answers(record("zed") + record("zed")), "",
             cannot_look_up("getent gave no valid record"), 1, true},
        Case{"TooFewFields", getent_answers("zed:x:4299:4299::/\n"), "",
             cannot_look_up("getent gave no valid record"), 1, true},
        Case{"NulInTheName", getent_answers(std::string("z\0d:x:4299:4299::/:/bin/sh\n", 27)), "",
             cannot_look_up("getent gave no valid record"), 1, true},
        Case{"AtTheBound", getent_answers(record_of_size(65536)),
             std::string(65536 - record("").size(), 'g') + "\n", "", 0, true},
        Case{"OverTheBound", getent_answers(record_of_size(65537)), "",
             cannot_look_up("getent gave no valid record"), 1, true},
        // The rest of a long answer meets a closed pipe, and getent its signal.
        Case{"OverTheBoundByFar", getent_answers(record_of_size(1 << 20), "kill -PIPE $$"), "",
             cannot_look_up("getent gave no valid record"), 1, true},
        Case{"BlankName", getent_answers(record("")), "\n", "", 0, true},
        Case{"NotUtf8", getent_answers(record(fixture::binary_name)),
             std::string(fixture::binary_name) + "\n", "", 0, true},
        Case{"NotExecutable", getent_is("#!/bin/sh\necho zed:x:4299:4299::/:/bin/sh\n", 0644), "",
             std::string(no_entry), 1, false},
        Case{"WhereNixOsKeepsIt", where_nixos_keeps_it(getent_answers(record("zed"))), "zed\n", "",
             0, true},
        Case{"NotAProgram", getent_is("not a program\n", 0755), "",
             cannot_look_up("cannot run getent: Exec format error"), 1, false},
        Case{"StartedWithSigchldIgnored", sigchld_ignored(), "zed\n", "", 0, true},
        Case{"PipeOnStandardOutput", pipe_on_stdout(), "",
             "useridtest: cannot write to standard output: Bad file descriptor\n", 1, true},
        Case{"PipeRefused", refusing(getent_answers(record("zed")), {SYS_pipe2, SYS_pipe2, EPERM}),
             "", cannot_look_up("cannot run getent: Operation not permitted"), 1, false},
        Case{"NoDevNull", without_dev(getent_answers(record("zed"))), "",
             cannot_look_up("cannot open /dev/null: No such file or directory"), 1, false},
        // Where vfork is carried out as fork, the messages stay the same.
        Case{"UnderQemu", under_qemu(getent_answers(record("zed"))), "zed\n", "", 0, true},
        Case{"UnderQemuNotAProgram", under_qemu(getent_is("not a program\n", 0755)), "",
             cannot_look_up("cannot run getent: Exec format error"), 1, false},
        Case{"UnderQemuNoDevNull", under_qemu(without_dev(getent_answers(record("zed")))), "",
             cannot_look_up("cannot open /dev/null: No such file or directory"), 1, false}),
    [](const testing::TestParamInfo<Case> &p) { return p.param.what; });

// The executable as it was built, run as it is, with nothing of the fixture.
Outcome run_as_built()
{
    Outcome o;
    const int out = memfd_create("stdout", MFD_CLOEXEC);
    const int err = memfd_create("stderr", MFD_CLOEXEC);
    const pid_t pid = out >= 0 && err >= 0 ? fork() : -1;
    if (pid == 0) {
        fixture::must(dup2(out, STDOUT_FILENO) >= 0 && dup2(err, STDERR_FILENO) >= 0, "dup2");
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
    const Outcome expected = pw != nullptr
                                 ? Outcome{std::string(pw->pw_name) + "\n", "", 0, 0, ""}
                                 : Outcome{"",
                                           "useridtest: user ID " + std::to_string(geteuid()) +
                                               " has no entry in the user database\n",
                                           1, 0, ""};
    EXPECT_EQ(o.out, expected.out);
    EXPECT_EQ(o.err, expected.err);
    EXPECT_EQ(o.status, expected.status);
}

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
    Launch closed = getent_answers(record("zed"));
    closed.closed = {STDIN_FILENO, STDERR_FILENO};
    for (Launch r :
         {getent_answers(record("zed")),
          refusing(getent_answers(record("zed")), {SYS_close_range, SYS_close_range, EPERM}),
          refusing(getent_answers(record("zed")), {SYS_close_range, SYS_close_range, ENOSYS}),
          closed}) {
        r.high_fd = true;
        r.open_files = 1024;
        r.env = {"LANG=C.UTF-8", "NSS_WRAPPER_PASSWD=/nonexistent"};
        const Outcome o = launch(r);
        EXPECT_EQ(o.out, "zed\n") << o.err;
        EXPECT_EQ(o.getent_notes, "args: passwd 4299\n"
                                  "environment: LANG=C.UTF-8NSS_WRAPPER_PASSWD=/nonexistent\n"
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
    Launch r = refusing(getent_answers(record("zed")), {SYS_close_range, SYS_close_range, err});
    r.open_files = limit;
    r.traced = true;
    const Outcome o = launch(r);
    EXPECT_EQ(o.out, "zed\n") << o.err;
    return o.child_calls;
}

// Where close_range is refused, closing the descriptors takes the child
// as many calls at the hard limit as at 1,024: it closes what is open.
TEST(UseridtestGetentStart, ClosesWhatIsOpenNotUpToTheLimit)
{
    if (const char *reason = fixture::skip_reason(false))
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

// Makes this process the subreaper of what its children leave behind, for
// its lifetime, then kills and reaps all of it: a leftover's process ID
// stays its own until it is reaped, so nothing else is ever signalled, and
// nothing outlives a failed assertion.
struct Leftovers {
    Leftovers() { prctl(PR_SET_CHILD_SUBREAPER, 1); }
    ~Leftovers()
    {
        std::ifstream children("/proc/thread-self/children");
        for (pid_t pid; children >> pid;) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
    Leftovers(const Leftovers &) = delete;
    Leftovers &operator=(const Leftovers &) = delete;
    // Whether pid is one of them and still runs.
    static bool running(pid_t pid)
    {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
};

// A getent that leaves a process behind holding its output: the answer is
// taken once getent has ended, while that process still runs.
TEST(UseridtestGetentStart, AnswersOnceGetentHasEnded)
{
    if (const char *reason = fixture::skip_reason(false))
        GTEST_SKIP() << reason;
    const Leftovers leftovers;
    const Outcome o = launch(
        getent_answers(record("zed"), R"(sleep 30 & echo "left behind: $!" >>"$notes"; exit 0)"));
    EXPECT_EQ(o.out, "zed\n") << o.err;
    const std::size_t at = o.getent_notes.find("left behind: ");
    ASSERT_NE(at, std::string::npos) << o.getent_notes;
    EXPECT_TRUE(Leftovers::running(std::stoi(o.getent_notes.substr(at + 13))))
        << "the process left behind had ended before the answer";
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
    Launch r = with_getent(setuid_copy_of(fixture::unknown), record("zed"));
    r.wrapper = true;
    const Outcome o = launch(r);
    EXPECT_EQ(o.out, "zed\n") << o.err;
    EXPECT_NE(o.getent_notes.find("\nenvironment: \n"), std::string::npos) << o.getent_notes;
    EXPECT_NE(o.getent_notes.find("\nUid:\t4201\t4299\t4299\t4299\n"), std::string::npos)
        << o.getent_notes;
}

// The real getent and systemd's name-service module, which Debian's
// default reaches for any user ID that the files lack; loaded into the
// static program itself, it would crash it.
struct Module {
    std::string what;
    uid_t uid;
    std::string out, err;
    int status;
    std::optional<Refusal> refusal;
    rlim_t open_files = 0;  // the soft limit on descriptors, if set
    bool as_getent = false; // expected: what the real getent answers in the same place
};

// What useridtest writes and ends with.
struct Said {
    std::string out, err;
    int status;
};

// What useridtest says of uid where the real getent gave g, the files
// holding no record for it.
Said as_getent_answered(const Outcome &g, uid_t uid)
{
    const std::string id = std::to_string(uid);
    if (g.signal != 0)
        return {"",
                cannot_look_up_as(id, "getent was killed by signal " + std::to_string(g.signal)),
                1};
    if (g.status == 0)
        return {g.out.substr(0, g.out.find(':')) + "\n", "", 0};
    if (g.status == 2)
        return {"", "useridtest: user ID " + id + " has no entry in the user database\n", 1};
    return {"", cannot_look_up_as(id, "getent exited with status " + std::to_string(g.status)), 1};
}

void PrintTo(const Module &c, std::ostream *os)
{
    *os << c.what;
}

class UseridtestSystemd : public testing::TestWithParam<Module> {};

TEST_P(UseridtestSystemd, AnswersThroughGetentWithoutCrashing)
{
    if (const char *reason = fixture::skip_reason(false))
        GTEST_SKIP() << reason;
    void *module = dlopen("libnss_systemd.so.2", RTLD_LAZY);
    if (module == nullptr)
        GTEST_SKIP() << "the systemd name-service module is not installed";
    dlclose(module);
    const Module &c = GetParam();
    Launch r = as(c.uid, c.uid);
    r.nsswitch = "passwd: files systemd\n";
    r.userdb = true;
    r.refusal = c.refusal;
    r.open_files = c.open_files;
    Said expected{c.out, c.err, c.status};
    if (c.as_getent) {
        Launch g = r;
        g.real_getent = true;
        expected = as_getent_answered(launch(g), c.uid);
    }
    const Outcome o = launch(r);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, expected.status);
    EXPECT_EQ(o.out, expected.out);
    EXPECT_EQ(o.err, expected.err);
}

INSTANTIATE_TEST_SUITE_P(
    Real, UseridtestSystemd,
    testing::Values(Module{"UserRecordOnly", fixture::dropin, "dora\n", "", 0, std::nullopt},
                    Module{"NoRecord", fixture::unknown, "", std::string(no_entry), 1,
                           std::nullopt},
                    // 0, 1 and 2 open: the pipe takes the last two, and the user
                    // is named wherever the module can name it with so few.
                    Module{"FiveDescriptors", fixture::dropin, "", "", 0, std::nullopt, 5, true}),
    [](const testing::TestParamInfo<Module> &p) { return p.param.what; });

// Sandboxes that refuse what their filter does not know, as older container
// runtimes' did: a user in the files gets the files' answer, and one that
// only the module knows gets what the real getent answers in the same
// sandbox, since which calls the module needs is the module's own choice.
std::vector<Module> sandboxed()
{
    const std::pair<const char *, Refusal> sandboxes[] = {
        {"NewerThan4_11Eperm", {newer_than_4_11, last_syscall, EPERM}},
        {"NewerThan4_11Enosys", {newer_than_4_11, last_syscall, ENOSYS}},
        {"Faccessat2Eperm", {SYS_faccessat2, SYS_faccessat2, EPERM}},
        {"Clone3Eperm", {SYS_clone3, SYS_clone3, EPERM}},
    };
    std::vector<Module> cases;
    for (const auto &[what, refusal] : sandboxes) {
        cases.push_back({std::string(what) + "InTheFiles", fixture::ann, "ann\n", "", 0, refusal});
        cases.push_back(
            {std::string(what) + "UserRecordOnly", fixture::dropin, "", "", 0, refusal, 0, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sandbox, UseridtestSystemd, testing::ValuesIn(sandboxed()),
                         [](const testing::TestParamInfo<Module> &p) { return p.param.what; });

// The configured order and the invoker's environment, with real modules:
// systemd's, reading user records, and a preloaded nss_wrapper.  The
// expected answer is what the real getent gives in the same place; a row
// holds only where getent there names whom the row is about.
struct Order {
    std::string what;
    Launch run;
    std::optional<std::string> names{}; // what getent must name there ("" for no one), if fixed
    std::optional<Said> said{};         // what useridtest must say where getent cannot run
};

void PrintTo(const Order &c, std::ostream *os)
{
    *os << c.what;
}

class UseridtestOrder : public testing::TestWithParam<Order> {};

// Whether a shared library can be loaded, for a module's or wrapper's test.
bool loadable(const char *library)
{
    void *handle = dlopen(library, RTLD_LAZY);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

// What useridtest must say in c's place: the fixed answer, or what the real
// getent answers there, which must first name whom the row is about.
Said expected_in(const Order &c)
{
    if (c.said)
        return *c.said;
    Launch g = c.run;
    g.real_getent = true;
    const Outcome reference = launch(g);
    const std::string named =
        reference.status == 0 ? reference.out.substr(0, reference.out.find(':')) : "";
    EXPECT_EQ(named, c.names.value_or(named))
        << "the real getent, status " << reference.status << ": " << reference.err;
    return as_getent_answered(reference, c.run.effective);
}

TEST_P(UseridtestOrder, NamesTheUserAsTheSystemsLookupDoes)
{
    if (const char *reason = fixture::skip_reason(false))
        GTEST_SKIP() << reason;
    const Order &c = GetParam();
    if (c.run.userdb && !loadable("libnss_systemd.so.2"))
        GTEST_SKIP() << "the systemd name-service module is not installed";
    if (c.run.wrapper && !loadable("libnss_wrapper.so"))
        GTEST_SKIP() << "nss_wrapper (libnss-wrapper) is not installed";
    const Said expected = expected_in(c);
    ASSERT_FALSE(HasFailure());
    const Outcome o = launch(c.run);
    EXPECT_EQ(o.signal, 0);
    EXPECT_EQ(o.status, expected.status);
    EXPECT_EQ(o.out, expected.out);
    EXPECT_EQ(o.err, expected.err);
}

std::string no_getent_to_ask(const std::string &uid, const std::string &what)
{
    return cannot_look_up_as(uid, "cannot ask " + what + ": " + GETENT_PATH +
                                      ": No such file or directory");
}

using fixture::ann;
using fixture::wrapped;

INSTANTIATE_TEST_SUITE_P(
    Real, UseridtestOrder,
    testing::Values(
        Order{"PreloadedWrapper",
              {.real = wrapped,
               .effective = wrapped,
               .nsswitch = "passwd: files systemd\n",
               .userdb = true,
               .wrapper = true},
              "wendy"},
        Order{"ModuleBeforeTheFiles",
              {.real = ann,
               .effective = ann,
               .nsswitch = "passwd: systemd files\n",
               .userdb = true,
               .shadowing = true},
              "ada"},
        Order{"FilesBeforeTheModule",
              {.real = ann,
               .effective = ann,
               .nsswitch = "passwd: files systemd\n",
               .userdb = true,
               .shadowing = true},
              "ann"},
        Order{"OnlyTheModuleKnows",
              {.real = fixture::dropin,
               .effective = fixture::dropin,
               .nsswitch = "passwd: systemd files\n",
               .userdb = true},
              "dora"},
        Order{"FilesGoOnAfterSuccess",
              {.real = ann,
               .effective = ann,
               .nsswitch = "passwd: files [SUCCESS=continue] systemd\n",
               .userdb = true,
               .shadowing = true},
              "ada"},
        // glibc releases differ on which line counts: getent's says.
        Order{"TwoPasswdLines",
              {.real = ann,
               .effective = ann,
               .nsswitch = "passwd: systemd files\npasswd: files\n",
               .userdb = true,
               .shadowing = true}},
        Order{
            "OnlyTheFilesAndAWrapper",
            {.real = wrapped, .effective = wrapped, .nsswitch = "passwd: files\n", .wrapper = true},
            "wendy"},
        Order{
            "NoNsswitchConf",
            {.real = ann, .effective = ann, .userdb = true, .shadowing = true, .no_nsswitch = true},
            "ann"},
        Order{"NoNsswitchConfAndAWrapper",
              {.real = wrapped, .effective = wrapped, .wrapper = true, .no_nsswitch = true},
              "wendy"},
        Order{"UnreadableNsswitchConf",
              {.real = ann,
               .effective = ann,
               .nsswitch = "passwd: systemd files\n",
               .userdb = true,
               .shadowing = true,
               .nsswitch_mode = 0}},
        Order{"NoGetentUnreadableNsswitchConf",
              {.real = ann,
               .effective = ann,
               .nsswitch = "passwd: files\n",
               .no_getent = true,
               .nsswitch_mode = 0},
              std::nullopt,
              Said{"",
                   cannot_look_up_as("4201", "cannot read /etc/nsswitch.conf: Permission denied"),
                   1}},
        Order{"NoGetentOnlyTheFiles",
              {.real = wrapped,
               .effective = wrapped,
               .nsswitch = "passwd: files\n",
               .no_getent = true},
              std::nullopt,
              Said{"", std::string(no_entry), 1}},
        Order{"NoGetentTheFilesFirst",
              {.real = ann,
               .effective = ann,
               .nsswitch = "passwd: files systemd\n",
               .no_getent = true},
              std::nullopt,
              Said{"ann\n", "", 0}},
        Order{"NoGetentAModuleAfterTheFiles",
              {.real = wrapped,
               .effective = wrapped,
               .nsswitch = "passwd: files ldap systemd\n",
               .no_getent = true},
              std::nullopt,
              Said{"", no_getent_to_ask("4299", "ldap, systemd"), 1}},
        Order{"NoGetentAModuleFirst",
              {.real = ann,
               .effective = ann,
               .nsswitch = "passwd: systemd files\n",
               .no_getent = true},
              std::nullopt,
              Said{"", no_getent_to_ask("4201", "systemd"), 1}},
        Order{"NoGetentTwoPasswdLines",
              {.real = ann,
               .effective = ann,
               .nsswitch = "passwd: systemd files\npasswd: files\n",
               .no_getent = true},
              std::nullopt,
              Said{"", no_getent_to_ask("4201", "the sources of /etc/nsswitch.conf"), 1}}),
    [](const testing::TestParamInfo<Order> &p) { return p.param.what; });

} // namespace
