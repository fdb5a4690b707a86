// SPDX-License-Identifier: MIT
#include "launch.h"

#include <algorithm>
#include <cstddef>
#include <dlfcn.h>
#include <fstream>
#include <iterator>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

namespace launch {

namespace {

void install(const Refusal &r)
{
    // The third argument's low half, as x86-64 lays it out; a count is
    // never above 4 GiB here.
    std::array<sock_filter, 10> code{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, r.first, 0, 4),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, r.last, 3, 0),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, r.counts_from, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(r.err) & 0xffff)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    }};
    const sock_fprog fprog{code.size(), code.data()};
    // As root, no no_new_privs is needed, so set-user-ID copies still work.
    fixture::must(prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) == 0, "seccomp");
}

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

// Writes the files of a preloaded name-service wrapper that knows
// fixture::wrapped, as "wendy", and if shadows, ann as "wrapann"; and adds
// what loads it to env, unless by_file.
void use_wrapper(const std::string &dir, bool shadows, bool by_file, std::vector<std::string> &env)
{
    fixture::write_file(dir + "/wrapper.passwd",
                        fixture::record("wendy", fixture::wrapped) +
                            (shadows ? fixture::record("wrapann", fixture::ann) : ""),
                        0644);
    fixture::write_file(dir + "/wrapper.group",
                        "wendy:x:" + std::to_string(fixture::wrapped) + ":\n", 0644);
    env.insert(env.end(), {"NSS_WRAPPER_PASSWD=" + dir + "/wrapper.passwd",
                           "NSS_WRAPPER_GROUP=" + dir + "/wrapper.group"});
    if (!by_file)
        env.emplace_back("LD_PRELOAD=libnss_wrapper.so");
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
    for (const Refusal &refusal : r.refusals)
        install(refusal);
}

// In the child: runs the program at path as r says, with env as its
// environment, under the emulator at emulator where there is one.
[[noreturn]] void exec(const Launch &r, const std::string &path, std::vector<std::string> env,
                       const std::string &emulator)
{
    std::string program = r.real_getent ? GETENT_PATH : path;
    std::string qemu = QEMU_PATH;
    std::string emulation = emulator;
    std::vector<char *> argv{program.data()};
    if (r.qemu)
        argv.insert(argv.begin(), qemu.data());
    else if (emulated() && !r.real_getent)
        argv.insert(argv.begin(), emulation.data());
    std::vector<std::string> args = r.args;
    if (r.real_getent)
        args = {"passwd", std::to_string(effective_of(r))};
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
    const std::string passwd = r.passwd_before + fixture::passwd();
    fixture::make_root(dir, passwd, r.passwd_mode, r.empty_root ? "" : r.nsswitch);
    const std::string program = dir + "/useridtest";
    fixture::write_file(program, executable(), 0755);
    fixture::must(chown(program.c_str(), r.owner, r.owner) == 0 &&
                      chmod(program.c_str(), r.mode) == 0,
                  "chown");
    fixture::must(r.empty_root || chmod((dir + "/etc/nsswitch.conf").c_str(), r.nsswitch_mode) == 0,
                  "nsswitch.conf");
    if (r.no_nsswitch || r.ld_so_preload) {
        fixture::must(mount("fixture", "/etc", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /etc");
        fixture::write_file("/etc/passwd", passwd, r.passwd_mode);
        if (!r.no_nsswitch)
            fixture::write_file("/etc/nsswitch.conf", r.nsswitch, r.nsswitch_mode);
        if (r.ld_so_preload)
            fixture::write_file("/etc/ld.so.preload", *r.ld_so_preload, 0644);
    } else if (!r.empty_root) {
        fixture::use_database(dir);
    }
    if (r.userdb)
        fixture::use_userdb(r.shadowing);
    else if (r.nixos)
        fixture::must(mount("fixture", "/run", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /run");
    if (r.getent)
        put_getent(*r.getent, r.nixos, dir, notes);
    // The emulator may live where getent does: then it is run from dir.
    std::string emulator;
    if (emulated())
        emulator = EMULATOR_PATH;
    if (r.no_getent) {
        if (emulated()) {
            emulator = dir + "/emulator";
            fixture::write_file(emulator, "", 0755);
            fixture::must(mount(EMULATOR_PATH, emulator.c_str(), nullptr, MS_BIND, nullptr) == 0,
                          EMULATOR_PATH);
        }
        const std::string bin =
            std::string(GETENT_PATH).substr(0, std::string(GETENT_PATH).rfind('/'));
        fixture::must(mount("fixture", bin.c_str(), "tmpfs", 0, "mode=0755") == 0, bin.c_str());
    }
    std::vector<std::string> env = r.env;
    if (r.wrapper)
        use_wrapper(dir, r.wrapper_shadows, r.wrapper_by_file, env);
    if (r.no_dev)
        fixture::must(mount("fixture", "/dev", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /dev");
    redirect_stdout(r.out, out);
    set_process_state(r);
    fixture::become(r.user, effective_of(r), two_ids(r), r.empty_root ? dir : "");
    const std::string path = r.empty_root ? "/useridtest" : program;
    exec(r, path, std::move(env), emulator);
}

} // namespace

std::string read_back(int fd)
{
    lseek(fd, 0, SEEK_SET);
    std::string bytes = fixture::read_all(fd);
    close(fd);
    return bytes;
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
        return {"", "cannot set up the run", -1, 0, "", -1};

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

namespace {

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

// Whether a shared library can be loaded, for a module's or wrapper's test.
bool loadable(const char *library)
{
    void *handle = dlopen(library, RTLD_LAZY);
    if (handle != nullptr)
        dlclose(handle);
    return handle != nullptr;
}

// What useridtest must say in c's place: the case's own answer, or what the
// real getent answers there, which must first name whom the case is about.
Said expected_in(const Case &c)
{
    if (!c.as_getent)
        return c.said;
    Launch g = c.run;
    g.real_getent = true;
    const Outcome reference = launch(g);
    const std::string named =
        reference.status == 0 ? reference.out.substr(0, reference.out.find(':')) : "";
    EXPECT_EQ(named, c.names.value_or(named))
        << "the real getent, status " << reference.status << ": " << reference.err;
    return as_getent_answered(reference, effective_of(c.run));
}

} // namespace

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.what;
}

std::string name_of(const testing::TestParamInfo<Case> &p)
{
    return p.param.what;
}

const char *unmet(const Case &c)
{
    if (const char *reason = fixture::skip_reason(two_ids(c.run)))
        return reason;
    if (c.run.qemu && access(QEMU_PATH, X_OK) != 0)
        return "qemu-user is not installed: " QEMU_PATH;
    if (emulated() && access(EMULATOR_PATH, X_OK) != 0)
        return "the emulator is not installed: " EMULATOR_PATH;
    if (emulated() && !c.run.refusals.empty())
        return emulation_hides_calls();
    if (emulated() && c.run.qemu)
        return "the program runs under " EMULATOR_PATH " already";
    if (emulated() && c.run.empty_root)
        return EMULATOR_PATH " needs its shared libraries, which an empty root lacks";
    if (emulated() && (c.run.mode & S_ISUID) != 0)
        return "under " EMULATOR_PATH ", the emulator is what is executed, so the program's "
               "set-user-ID bit does not apply";
    if (c.run.userdb && !loadable("libnss_systemd.so.2"))
        return "the systemd name-service module is not installed";
    if (c.run.wrapper && !loadable("libnss_wrapper.so"))
        return "nss_wrapper (libnss-wrapper) is not installed";
    return nullptr;
}

namespace {

// Whether o is what c expected: said, or the signal that ends it.
void compare(const Outcome &o, const Said &said, int signal)
{
    EXPECT_EQ(o.signal, signal) << o.err;
    EXPECT_EQ(o.status, signal != 0 ? -1 : said.status) << o.err;
    EXPECT_EQ(o.out, said.out);
    EXPECT_EQ(o.err, said.err);
}

} // namespace

void check(const Case &c)
{
    const Said expected = expected_in(c);
    ASSERT_FALSE(testing::Test::HasFailure());
    const Outcome o = launch(c.run);
    compare(o, expected, c.signal);
    if (!c.as_getent) {
        EXPECT_EQ(!o.getent_notes.empty(), c.ran) << "whether the stand-in getent ran";
    }
}

TEST_P(Useridtest, WritesTheNameOrSaysWhyNot)
{
    const Case &c = GetParam();
    if (const char *reason = unmet(c))
        GTEST_SKIP() << reason;
    check(c);
}

Leftovers::Leftovers()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

Leftovers::~Leftovers()
{
    std::ifstream children("/proc/thread-self/children");
    for (pid_t pid; children >> pid;) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

bool Leftovers::running(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
}

} // namespace launch
