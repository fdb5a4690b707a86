// SPDX-License-Identifier: MIT
// The differential test: useridtest against the root's own getent, for
// every case of cases.h and every user ID of its table, in a private view
// of a root (the host's, or a minimal Debian root of another release).
//
// The view is made in user and mount namespaces of its own: the root's
// /usr (and /bin, /lib... where they are directories) under a read-only
// overlay whose top layer adds the test's modules to the library directory
// and puts a wrapper at getent's path that notes each start and runs the
// real getent; a fresh /etc holding the root's ld.so.cache and the case's
// nsswitch.conf and passwd; the host's /dev and /proc; empty /run and /tmp,
// and /var/run a link to /run, where the cache daemon's socket lies.
// The harness then makes the view its root (pivot_root), and each lookup
// runs as its user in a nested user namespace.  Nothing outlives the run.
#include "cases.h"
#include "fixture.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <dirent.h>
#include <initializer_list>
#include <map>
#include <optional>
#include <string_view>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <vector>

namespace differential {

namespace {

constexpr int skipped = 77;

// In the view.
constexpr const char *work = "/.differential";
constexpr const char *realgetent = REAL_GETENT;
constexpr const char *program = "/.differential/useridtest";
constexpr const char *starts = STARTS; // each worker's own /run
constexpr const char *nscd = "/usr/sbin/nscd";
constexpr const char *nscdsocket = "/run/nscd/socket";

struct Options {
    std::string root = "/";
    std::string program = USERIDTEST_PATH;
    std::string modules = MODULE_DIR;
    std::uint64_t seed = 1;
    std::size_t generated = GENERATED_CASES;
    long only = -1; // one case's index, or all
    bool print = false;
    // Cases run at once: a run waits on the kernel more than it computes.
    long jobs = 2 * sysconf(_SC_NPROCESSORS_ONLN);
    // One case of these files instead (nsswitch "none": no file).
    std::string nsswitch{};
    std::string passwd{};
    std::string preload{};
};

[[noreturn]] void usage()
{
    std::fputs("usage: differential [--root DIR] [--program FILE] [--modules DIR] [--seed N]\n"
               "                    [--cases N] [--case K] [--jobs N] [--print]\n"
               "       differential [--root DIR] [--program FILE] [--modules DIR]\n"
               "                    [--nsswitch FILE|none] [--passwd FILE] [--preload LIBRARY]\n",
               stderr);
    std::exit(2);
}

Options options(int argc, char **argv)
{
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        if (a == "--print") {
            o.print = true;
            continue;
        }
        if (i + 1 == argc)
            usage();
        const std::string v = argv[++i];
        char *end = nullptr;
        if (a == "--root")
            o.root = v;
        else if (a == "--program")
            o.program = v;
        else if (a == "--modules")
            o.modules = v;
        else if (a == "--seed")
            o.seed = std::strtoull(v.c_str(), &end, 10);
        else if (a == "--cases")
            o.generated = std::strtoull(v.c_str(), &end, 10);
        else if (a == "--case")
            o.only = std::strtol(v.c_str(), &end, 10);
        else if (a == "--jobs")
            o.jobs = std::strtol(v.c_str(), &end, 10);
        else if (a == "--nsswitch")
            o.nsswitch = v;
        else if (a == "--passwd")
            o.passwd = v;
        else if (a == "--preload")
            o.preload = v;
        else
            usage();
        if (end != nullptr && (*end != '\0' || v.empty()))
            usage();
    }
    return o;
}

// The pieces one after another, in one string.
std::string cat(std::initializer_list<std::string_view> pieces)
{
    std::string s;
    for (const std::string_view p : pieces)
        s += p;
    return s;
}

// Bytes as C writes them, so that CR, NUL and a missing newline show.
std::string escaped(std::string_view s)
{
    std::string e;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '\n': e += "\\n"; break;
        case '\r': e += "\\r"; break;
        case '\t': e += "\\t"; break;
        case '\\': e += "\\\\"; break;
        case '"': e += "\\\""; break;
        default:
            if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                e += hex;
            } else {
                e += ch;
            }
        }
    }
    return e;
}

// A file's text, one escaped line a row, so that line ends show.
std::string shown(std::string_view text)
{
    if (text.empty())
        return "    (empty)\n";
    std::string s;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size() - 1) + 1;
        s += "    |" + escaped(text.substr(0, end)) +
             (text[end - 1] == '\n' ? "" : "   (no newline at the end)") + "\n";
        text.remove_prefix(end);
    }
    return s;
}

std::string nsswitchshown(const Case &c)
{
    switch (c.conf) {
    case Conf::Absent: return "    (none)\n";
    case Conf::Unreadable:
        return "    (mode 000, so that opening it fails with EACCES)\n" + shown(c.nsswitch);
    case Conf::Directory: return "    (a directory: EISDIR)\n";
    case Conf::Loop: return "    (a symbolic link to itself: ELOOP)\n";
    case Conf::NotDirectory: return "    (a symbolic link to passwd/x: ENOTDIR)\n";
    case Conf::Text: break;
    }
    return shown(c.nsswitch);
}

std::string readfile(const std::string &path)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::string bytes = fixture::read_all(fd);
    close(fd);
    return bytes;
}

// A step of setting up the view: where a namespace or mount is refused, the
// run skips and says what refused it.
void step(bool ok, const std::string &what)
{
    if (ok)
        return;
    std::fprintf(stderr, "differential: skipped: cannot %s: %s\n", what.c_str(),
                 std::strerror(errno));
    std::exit(skipped);
}

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "differential: %s\n", what.c_str());
    std::exit(2);
}

// A file given on the command line, which must be there.
std::string given(const std::string &path)
{
    if (access(path.c_str(), R_OK) != 0)
        fail("cannot read " + path + ": " + std::strerror(errno));
    return readfile(path);
}

void mkdirs(const std::string &path)
{
    for (std::size_t at = 1; at != std::string::npos; at = path.find('/', at + 1))
        if (mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
            fail("cannot make " + path.substr(0, at) + ": " + std::strerror(errno));
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST)
        fail("cannot make " + path + ": " + std::strerror(errno));
}

bool isdir(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string &path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// What the view needs of the root and of the build, read before any
// namespace is entered.
struct Inputs {
    std::string program;
    std::string wrapper; // what the view has at getent's path (getent.c)
    std::vector<std::pair<std::string, std::string>> libraries; // file name, bytes
    std::vector<std::pair<std::string, std::string>> overrides; // the same, for OVERRIDE_DIR
    std::string libdir;                                         // the root's, without its /
    std::string ldcache;
    std::string debian; // the root's debian_version
    bool nscd;          // the root has the cache daemon
};

// The top-level directories of a root that the view lays the test's own
// files over.
bool overlaid(std::string_view dir)
{
    static constexpr std::array<std::string_view, 7> dirs{"usr",   "bin",   "sbin",  "lib",
                                                          "lib32", "lib64", "libx32"};
    return std::ranges::find(dirs, dir) != dirs.end();
}

std::string top(const std::string &relative)
{
    return relative.substr(0, relative.find('/'));
}

Inputs inputs(const Options &o)
{
    Inputs in;
    in.program = readfile(o.program);
    if (in.program.empty())
        fail("cannot read the program " + o.program);
    in.wrapper = readfile(GETENT_WRAPPER);
    if (in.wrapper.empty())
        fail("cannot read " GETENT_WRAPPER);
    for (const std::string_view m : {modulea, moduleb, modulelong}) {
        std::string file = "libnss_";
        file += m;
        file += ".so.2";
        in.libraries.emplace_back(file, readfile(o.modules + "/" + file));
    }
    in.libraries.emplace_back(preloaded, readfile(o.modules + "/" + std::string(preloaded)));
    for (const char *file : {"libnss_compat.so.2", "libnss_files.so.2", "libdiffaudit.so"})
        in.overrides.emplace_back(file, readfile(o.modules + "/override/" + file));
    for (const auto &[file, bytes] : in.libraries)
        if (bytes.empty())
            fail("cannot read " + o.modules + "/" + file);
    for (const auto &[file, bytes] : in.overrides)
        if (bytes.empty())
            fail("cannot read " + o.modules + "/override/" + file);
    const std::string root = o.root == "/" ? "" : o.root;
    if (o.root.find_first_of(",:") != std::string::npos)
        fail("the root's path may hold no comma or colon, which an overlay's options would split");
    // The directory that holds the root's C library, under a directory of
    // its own (not a symbolic link, as /lib is in a merged /usr).
    const std::string arch = LIBRARY_ARCHITECTURE;
    for (const std::string &dir :
         {"lib/" + arch, "usr/lib/" + arch, std::string("lib64"), std::string("usr/lib64"),
          std::string("lib"), std::string("usr/lib")})
        if (isdir(cat({root, "/", top(dir)})) && exists(cat({root, "/", dir, "/libc.so.6"}))) {
            in.libdir = dir;
            break;
        }
    if (in.libdir.empty())
        fail("no libc.so.6 in the library directories of " + o.root);
    const std::string getent = GETENT_PATH;
    struct stat st {};
    if (!overlaid(top(getent.substr(1))) || !isdir(root + "/" + top(getent.substr(1))) ||
        lstat((root + getent).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        fail("no getent at " + o.root + " " + getent + " (a file under " + "/usr, /bin or /sbin)");
    in.ldcache = readfile(root + "/etc/ld.so.cache");
    in.nscd = exists(root + nscd);
    in.debian = readfile(root + "/etc/debian_version");
    while (!in.debian.empty() && in.debian.back() == '\n')
        in.debian.pop_back();
    return in;
}

void writefile(const std::string &path, std::string_view bytes, mode_t mode)
{
    fixture::write_file(path, std::string(bytes), mode);
}

// Makes the view in tmp and pivots into it.  Runs in the user namespace
// whose root is the invoker.
void enterview(const Options &o, const Inputs &in, const std::string &tmp)
{
    step(unshare(CLONE_NEWNS) == 0, "unshare the mount namespace");
    step(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "make / private");
    step(mount("differential", tmp.c_str(), "tmpfs", 0, "mode=0755") == 0, "mount a tmpfs");
    const std::string view = tmp + "/view";
    const std::string layer = tmp + "/layer";
    mkdirs(view);
    // A mount of its own, for pivot_root, before anything is mounted in it.
    step(mount(view.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) == 0, "bind the view");
    // The top layer's files go in before the overlay is mounted: a layer
    // must not change under it.
    mkdirs(layer + "/" + in.libdir);
    for (const auto &[file, bytes] : in.libraries)
        writefile(cat({layer, "/", in.libdir, "/", file}), bytes, 0755);
    const std::string getent = GETENT_PATH;
    mkdirs(layer + getent.substr(0, getent.rfind('/')));
    writefile(layer + getent, in.wrapper, 0755);

    const std::string root = o.root == "/" ? "" : o.root;
    DIR *d = opendir(o.root.c_str());
    if (d == nullptr)
        fail("cannot read " + o.root + ": " + std::strerror(errno));
    // cppcheck-suppress readdirCalled ; one thread
    for (const dirent *e; (e = readdir(d)) != nullptr;) {
        const std::string name = e->d_name;
        const std::string from = cat({root, "/", name});
        const std::string to = cat({view, "/", name});
        struct stat st {};
        if (name == "." || name == ".." || lstat(from.c_str(), &st) != 0)
            continue;
        if (S_ISLNK(st.st_mode)) {
            std::string target(4096, '\0');
            const ssize_t n = readlink(from.c_str(), target.data(), target.size());
            if (n > 0) {
                target.resize(static_cast<std::size_t>(n));
                step(symlink(target.c_str(), to.c_str()) == 0, "link " + to);
            }
        } else if (S_ISDIR(st.st_mode) && overlaid(name)) {
            mkdirs(to);
            mkdirs(cat({layer, "/", name}));
            const std::string layers = cat({"lowerdir=", layer, "/", name, ":", from});
            step(mount("differential", to.c_str(), "overlay", 0, layers.c_str()) == 0,
                 "mount an overlay of " + from);
        }
    }
    closedir(d);
    for (const char *dir : {"etc", "run", "tmp", "var"}) {
        mkdirs(view + "/" + dir);
        step(mount("differential", (view + "/" + dir).c_str(), "tmpfs", 0,
                   dir == std::string_view("tmp") ? "mode=1777" : "mode=0755") == 0,
             std::string("mount a tmpfs on /") + dir);
    }
    for (const char *dir : {"dev", "proc"}) {
        mkdirs(view + "/" + dir);
        step(mount((std::string("/") + dir).c_str(), (view + "/" + dir).c_str(), nullptr,
                   MS_BIND | MS_REC, nullptr) == 0,
             std::string("bind /") + dir);
    }
    step(symlink("/run", (view + "/var/run").c_str()) == 0, "link /var/run");
    if (!in.ldcache.empty())
        writefile(view + "/etc/ld.so.cache", in.ldcache, 0644);
    mkdirs(view + work);
    writefile(view + realgetent, "", 0755);
    step(mount((root + getent).c_str(), (view + realgetent).c_str(), nullptr, MS_BIND, nullptr) ==
             0,
         "bind the root's getent");
    step(chdir(view.c_str()) == 0 && mkdir(".old", 0755) == 0, "make the old root's place");
    step(syscall(SYS_pivot_root, ".", ".old") == 0, "pivot_root into the view");
    step(chdir("/") == 0 && umount2("/.old", MNT_DETACH) == 0 && rmdir("/.old") == 0,
         "detach the old root");
    writefile(program, in.program, 0755);
    mkdirs(OVERRIDE_DIR);
    for (const auto &[file, bytes] : in.overrides)
        writefile(cat({OVERRIDE_DIR, "/", file}), bytes, 0755);
}

struct Outcome {
    std::string out{};
    std::string err{};
    int status = -1; // the exit status, or -1 if ended by a signal
    int signal = 0;
};

std::string readback(int fd)
{
    lseek(fd, 0, SEEK_SET);
    std::string bytes = fixture::read_all(fd);
    close(fd);
    return bytes;
}

// What a lookup's child needs, all made before it starts.
struct Child {
    std::vector<char *> argv;
    std::vector<char *> envp;
    int out;
    int err;
    uid_t real;
    uid_t uid;
    bool twoids;
    sigset_t mask; // the worker's, for the program
};

// A lookup's child, in the worker's memory until its execve: it allocates
// nothing, on a frame of its own.
[[noreturn, gnu::noinline]] void becomelookup(const Child &c)
{
    fixture::must(dup2(c.out, STDOUT_FILENO) >= 0 && dup2(c.err, STDERR_FILENO) >= 0, "dup2");
    fixture::must(dup2(open("/dev/null", O_RDONLY | O_CLOEXEC), STDIN_FILENO) == 0, "/dev/null");
    fixture::become(c.real, c.uid, c.twoids);
    fixture::must(sigprocmask(SIG_SETMASK, &c.mask, nullptr) == 0, "sigprocmask");
    execve(c.argv[0], c.argv.data(), c.envp.data());
    fixture::must(false, c.argv[0]);
    _exit(fixture::setup_failed);
}

// Runs argv as uid, with env; with real as the real user ID, if given and
// another (root only).  vfork, not fork: a lookup costs a few process
// starts, and fork's copy of the worker was most of each's cost.
Outcome run(const std::vector<std::string> &argv, uid_t uid, const std::vector<std::string> &env,
            std::optional<uid_t> real = std::nullopt)
{
    const int out = memfd_create("stdout", MFD_CLOEXEC);
    const int err = memfd_create("stderr", MFD_CLOEXEC);
    if (out < 0 || err < 0)
        fail(std::string("memfd_create: ") + std::strerror(errno));
    Child c{{}, {}, out, err, real.value_or(uid), uid, real.has_value(), {}};
    for (const std::string &a : argv)
        c.argv.push_back(const_cast<char *>(a.c_str()));
    for (const std::string &e : env)
        c.envp.push_back(const_cast<char *>(e.c_str()));
    c.argv.push_back(nullptr);
    c.envp.push_back(nullptr);
    // Every signal blocked until the child's execve: no handler may run in
    // the child, on the worker's stack.  The worker sets none, so the child
    // has none to reset.
    sigset_t all;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &c.mask);
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.vfork)
    const pid_t pid = vfork(); // cppcheck-suppress vforkCalled
    if (pid == 0)
        becomelookup(c); // NOLINT(clang-analyzer-unix.Vfork): it allocates nothing
    const int forked = errno;
    sigprocmask(SIG_SETMASK, &c.mask, nullptr);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        fail(std::string("cannot run a lookup: ") + std::strerror(pid < 0 ? forked : errno));
    Outcome o;
    o.out = readback(out);
    o.err = readback(err);
    if (WIFEXITED(status))
        o.status = WEXITSTATUS(status);
    else
        o.signal = WTERMSIG(status);
    if (o.status == fixture::setup_failed && o.err.rfind("fixture: ", 0) == 0)
        fail("cannot set up a lookup: " + o.err);
    return o;
}

std::string noentry(const std::string &id)
{
    return "useridtest: user ID " + id + " has no entry in the user database\n";
}

std::string cannot(const std::string &id)
{
    return "useridtest: cannot look up user ID " + id + ": ";
}

// The name in getent's answer, if it is one passwd(5) line for the user ID
// id, the only answer the program may take (README); else none.
std::optional<std::string> named(const Outcome &ref, const std::string &id)
{
    const std::string &r = ref.out;
    if (ref.signal != 0 || ref.status != 0 || r.empty() || r.find('\n') != r.size() - 1 ||
        r.find('\0') != std::string::npos || std::ranges::count(r, ':') < 6)
        return std::nullopt;
    const std::size_t name = r.find(':');
    const std::size_t uid = r.find(':', name + 1) + 1;
    if (r.substr(uid, r.find(':', uid) - uid) != id)
        return std::nullopt;
    return r.substr(0, name);
}

// What useridtest must say where getent gave ref: the one answer for each
// outcome of getent, as the README lists them, the files' error first
// where they could not be read (fileserr).
Outcome expected(const Outcome &ref, const std::string &id, int fileserr = 0)
{
    if (const std::optional<std::string> n = named(ref, id))
        return {*n + "\n", "", 0};
    std::string why;
    if (ref.signal != 0)
        why = "getent was killed by signal " + std::to_string(ref.signal);
    else if (ref.status == 0)
        why = "getent gave no valid record";
    else if (ref.status != 2)
        why = "getent exited with status " + std::to_string(ref.status);
    if (fileserr == 0)
        return {"", why.empty() ? noentry(id) : cannot(id) + why + "\n", 1};
    return {"", cannot(id) + std::strerror(fileserr) + (why.empty() ? "" : "; ") + why + "\n", 1};
}

// The error that the local files give the effective user uid in case c.
int fileserror(const Case &c, uid_t uid)
{
    if (c.passwdfile == Passwdfile::Absent)
        return ENOENT;
    return c.passwdfile == Passwdfile::Unreadable && uid != 0 ? EACCES : 0;
}

bool same(const Outcome &a, const Outcome &b)
{
    return a.out == b.out && a.err == b.err && a.status == b.status && a.signal == b.signal;
}

std::string described(const Outcome &o)
{
    return (o.signal != 0 ? "killed by signal " + std::to_string(o.signal)
                          : "status " + std::to_string(o.status)) +
           ", stdout \"" + escaped(o.out) + "\", stderr \"" + escaped(o.err) + "\"";
}

enum class Kind { Name, NoEntry, Cannot, Other };

Kind kind(const Outcome &o, const std::string &id)
{
    const auto oneline = [](const std::string &s) {
        return !s.empty() && s.find('\n') == s.size() - 1;
    };
    if (o.signal == 0 && o.status == 0 && o.err.empty() && oneline(o.out))
        return Kind::Name;
    if (o.signal == 0 && o.status == 1 && o.out.empty() && o.err == noentry(id))
        return Kind::NoEntry;
    if (o.signal == 0 && o.status == 1 && o.out.empty() && o.err.rfind(cannot(id), 0) == 0 &&
        oneline(o.err))
        return Kind::Cannot;
    return Kind::Other;
}

// The name that the case's passwd file holds for uid, as the files read it.
std::string inthefiles(const Case &c, uid_t uid)
{
    std::string_view p = c.passwd;
    while (!p.empty()) {
        const std::string_view line = p.substr(0, p.find('\n'));
        p.remove_prefix(std::min(p.size(), line.size() + 1));
        const std::size_t a = line.find(':');
        const std::size_t b = line.find(':', a + 1);
        if (a == std::string_view::npos || b == std::string_view::npos || line[0] == '+' ||
            line[0] == '-')
            continue;
        if (line.substr(b + 1, line.find(':', b + 1) - b - 1) == std::to_string(uid))
            return std::string(line.substr(0, a));
    }
    return {};
}

// Without getent to ask, the program may fail with an error where it cannot
// know, but never name someone getent does not, nor say "no entry" where
// getent names the user; and where the case settles the answer for every
// release, it must give getent's.  Empty if it held, else what it did.
std::string withoutgetent(const Case &c, const Outcome &ref, const Outcome &prog, uid_t uid,
                          bool &tolerated)
{
    const std::string id = std::to_string(uid);
    const Kind k = kind(prog, id);
    if (k == Kind::Other)
        return "an answer of no form of the program's";
    const std::string name = prog.out.substr(0, prog.out.size() - (prog.out.empty() ? 0 : 1));
    // Root reads a file of mode 000 all the same.
    const bool settled =
        !(c.conf == Conf::Unreadable && uid == 0) &&
        (c.settled == Settled::FilesOnly ||
         (c.settled == Settled::FilesFirst && ref.status == 0 && !inthefiles(c, uid).empty()));
    if (const std::optional<std::string> n = named(ref, id)) {
        if (k == Kind::Name)
            return name == *n ? "" : "another name than getent's";
        if (k == Kind::NoEntry)
            return "\"no entry\" where getent names the user";
        tolerated = !settled;
        return settled ? "an error where every release answers from the files" : "";
    }
    if (k == Kind::Name)
        return "a name where getent gives none";
    if (ref.signal == 0 && ref.status == 2) {
        tolerated = k == Kind::Cannot && !settled;
        return k == Kind::Cannot && settled ? "an error where every release answers from the files"
                                            : "";
    }
    return k == Kind::NoEntry ? "\"no entry\" where getent failed" : "";
}

void removeany(const char *path)
{
    if (rmdir(path) != 0 && errno != ENOENT)
        unlink(path);
}

// Writes the case's files into the view's /etc.
void prepare(const Case &c)
{
    removeany("/etc/nsswitch.conf");
    removeany("/etc/passwd");
    removeany("/etc/ld.so.preload");
    if (c.passwdfile != Passwdfile::Absent)
        writefile("/etc/passwd", c.passwd, c.passwdfile == Passwdfile::Unreadable ? 0 : 0644);
    if (c.ldsopreload)
        writefile("/etc/ld.so.preload", *c.ldsopreload, 0644);
    switch (c.conf) {
    case Conf::Text: writefile("/etc/nsswitch.conf", c.nsswitch, 0644); break;
    case Conf::Unreadable: writefile("/etc/nsswitch.conf", c.nsswitch, 0); break;
    case Conf::Directory: fixture::must(mkdir("/etc/nsswitch.conf", 0755) == 0, "mkdir"); break;
    case Conf::Loop:
        fixture::must(symlink("nsswitch.conf", "/etc/nsswitch.conf") == 0, "symlink");
        break;
    case Conf::NotDirectory:
        fixture::must(symlink("passwd/x", "/etc/nsswitch.conf") == 0, "symlink");
        break;
    case Conf::Absent: break;
    }
}

std::vector<std::string> environment(const Case &c)
{
    std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    if (!c.preload.empty())
        env.push_back("LD_PRELOAD=" + c.preload);
    env.insert(env.end(), c.env.begin(), c.env.end());
    return env;
}

// The case's environment, IDs and files, as a report shows them.  Built by
// appending: gcc 12 warns falsely of a literal added to a temporary.
std::string setting(const Case &c)
{
    std::string s = "  environment:";
    for (const std::string &e : environment(c)) {
        s += ' ';
        s += escaped(e);
    }
    if (c.ids != Ids::One) {
        s += "\n  run by user ID ";
        s += std::to_string(c.real);
        s += c.ids == Ids::SetuidCopy ? ", as a set-user-ID copy owned by the user looked up"
                                      : ", with the user looked up as its effective ID";
    }
    if (c.daemon != Daemon::None) {
        s += c.daemon == Daemon::Answers ? "\n  a cache daemon that answers"
             : c.daemon == Daemon::Gone  ? "\n  a cache daemon killed, its socket left behind"
                                         : "\n  a cache daemon whose passwd cache is off";
        s += ", its own passwd:\n";
        s += shown(c.daemonpasswd);
    }
    if (c.ldsopreload) {
        s += "\n  /etc/ld.so.preload:\n";
        s += shown(*c.ldsopreload);
    }
    s += "\n  nsswitch.conf:\n";
    s += nsswitchshown(c);
    s += "  passwd";
    s += c.passwdfile == Passwdfile::Absent       ? " (none)"
         : c.passwdfile == Passwdfile::Unreadable ? " (mode 000)"
                                                  : "";
    s += ":\n";
    s += shown(c.passwd);
    return s;
}

// What the lookups of one case came to.
struct Result {
    std::size_t lookups = 0;
    std::size_t inprocess = 0;   // with getent there, answered without starting it
    std::size_t tolerated = 0;   // without getent, an error where getent answered
    std::size_t disagreeing = 0; // lookups with either run wrong
    std::size_t skipped = 0;     // of two IDs, where the session has only one
    std::size_t nodaemon = 0;    // of the cache daemon, where the root has none
    std::size_t named = 0;       // by getent
    std::size_t none = 0;
    std::string report{}; // the case and its disagreeing lookups, if any
};

// One user's lookups: getent, the program, and the program without getent.
struct Lookup {
    Outcome ref{};
    Outcome prog{};
    bool started = false; // the program started getent
    Outcome alone{};
    bool skipped = false;  // two IDs were needed, and the session has one
    bool nodaemon = false; // the cache daemon was needed, and the root has none
};

// Counts a lookup that was not run, by why; true if it was not.
bool notrun(Result &t, const Lookup &l)
{
    t.skipped += l.skipped ? 1 : 0;
    t.nodaemon += l.nodaemon ? 1 : 0;
    return l.skipped || l.nodaemon;
}

// What the lookups of case c came to.
Result judge(const Case &c, std::size_t index, const std::string &release,
             const std::vector<Lookup> &lookups)
{
    Result t;
    std::string report;
    const std::vector<uid_t> uids = uidsof(c);
    for (std::size_t u = 0; u < uids.size(); ++u) {
        const uid_t uid = uids[u];
        const Lookup &l = lookups[u];
        const std::string id = std::to_string(uid);
        if (notrun(t, l))
            continue;
        ++t.lookups;
        t.named += named(l.ref, id) ? 1 : 0;
        t.none += l.ref.status == 2 ? 1 : 0;
        t.inprocess += l.started ? 0 : 1;
        const Outcome want = expected(l.ref, id, fileserror(c, uid));
        bool tolerated = false;
        const std::string without = withoutgetent(c, l.ref, l.alone, uid, tolerated);
        t.tolerated += tolerated ? 1 : 0;
        // Where the program's own glibc refuses its restriction to the files
        // (2.41 does where its reading of the configuration fails), it does
        // not read them and cannot name their error: getent's "no such
        // user" is then its answer, as it is the system's.
        const bool unasked = fileserror(c, uid) != 0 && same(l.prog, expected(l.ref, id));
        if ((same(l.prog, want) || unasked) && without.empty())
            continue;
        ++t.disagreeing;
        report +=
            cat({"  user ID ", id, ":\n    getent passwd ", id, ": ", described(l.ref), "\n"});
        if (!same(l.prog, want))
            report += "    with getent, useridtest (" +
                      std::string(l.started ? "started getent" : "in-process") +
                      "): " + described(l.prog) + "\n      where it must say: " + described(want) +
                      "\n";
        if (!without.empty())
            report += "    without getent, useridtest: " + described(l.alone) + "\n      that is " +
                      without + "\n";
    }
    if (report.empty())
        return t;
    t.report = "\ndisagreement: case " + std::to_string(index) + ", " + c.name + "; " + release +
               "\n  tags: ";
    for (const std::string &tag : c.tags)
        t.report += tag + "; ";
    t.report += "\n" + setting(c) + report;
    return t;
}

// The root's release: its glibc, from its own getconf, and Debian's version.
std::string release(const Options &o, const Inputs &in)
{
    const Outcome g = run({"/usr/bin/getconf", "GNU_LIBC_VERSION"}, 0, {});
    std::string glibc = g.status == 0 ? g.out : "glibc of unknown version";
    while (!glibc.empty() && glibc.back() == '\n')
        glibc.pop_back();
    return glibc + (in.debian.empty() ? "" : ", Debian " + in.debian) + ", root " + o.root;
}

// That the root's getent loads the test's modules and preload at all: else
// every lookup through them would be "no entry", and agree.
void probe()
{
    struct Probe {
        std::string nsswitch;
        uid_t uid;
        std::string preload;
        std::vector<std::string> env;
        std::optional<std::string> ldsopreload;
        const char *name;
    };
    std::string all = "passwd: ";
    for (const std::string_view m : {modulea, moduleb, modulelong}) {
        all += m;
        all += " ";
    }
    all += "\n";
    const std::string override(OVERRIDE_DIR);
    for (const Probe &p : std::vector<Probe>{
             {all, 4202, "", {}, std::nullopt, "a4202"},
             {all, 4222, "", {}, std::nullopt, "b4222"},
             {all, 4282, "", {}, std::nullopt, "l4282"},
             {"passwd: files\n", 4201, std::string(preloaded), {}, std::nullopt, "wrapann"},
             {"passwd: files\n", 4201, "", {}, std::string(preloaded) + "\n", "wrapann"},
             {"passwd: compat\n", 4202, "", {"LD_LIBRARY_PATH=" + override}, std::nullopt, "c4202"},
             {"passwd: compat\n",
              4202,
              "",
              {"LD_AUDIT=" + override + "/libdiffaudit.so"},
              std::nullopt,
              "c4202"}}) {
        Case c{.name = "probe",
               .nsswitch = p.nsswitch,
               .passwd = "",
               .preload = p.preload,
               .env = p.env,
               .ldsopreload = p.ldsopreload};
        prepare(c);
        const Outcome ref =
            run({realgetent, "passwd", std::to_string(p.uid)}, p.uid, environment(c));
        if (ref.status != 0 || ref.out.rfind(std::string(p.name) + ":", 0) != 0)
            fail("the root's getent does not load the test's libraries: with\n" + setting(c) +
                 "getent passwd " + std::to_string(p.uid) + " gave " + described(ref));
    }
    removeany("/etc/ld.so.preload");
}

// The program as case c runs it for the effective user uid: a set-user-ID
// copy that uid owns, made once in the worker's /run, or the program.
std::string programfor(const Case &c, uid_t uid, const Inputs &in)
{
    if (c.ids != Ids::SetuidCopy)
        return program;
    std::string copy = "/run/useridtest-" + std::to_string(uid);
    if (!exists(copy)) {
        writefile(copy, in.program, 0755);
        fixture::must(chown(copy.c_str(), uid, uid) == 0 && chmod(copy.c_str(), 04755) == 0,
                      "chown");
    }
    return copy;
}

// One run of the program in case c for the effective user uid, with the
// case's real user ID.
Outcome runprogramof(const Case &c, uid_t uid, const Inputs &in)
{
    const std::string path = programfor(c, uid, in);
    // Two real IDs taken for real: a nested user namespace would map only
    // the one, and so not the copy's owner.
    if (c.ids == Ids::SetuidCopy)
        return run({path}, c.real, environment(c), c.real);
    return run({path}, uid, environment(c),
               c.ids == Ids::EffectiveNotReal ? std::optional<uid_t>(c.real) : std::nullopt);
}

// Whether the Unix socket at path takes a connection.  Not the kernel's
// table of sockets: it is the network namespace's, where every worker's
// daemon listens at the same path.
bool listening(const char *path)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail(std::string("socket: ") + std::strerror(errno));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path, sizeof address.sun_path - 1);
    const bool taken =
        connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
    close(fd);
    return taken;
}

// Starts the cache daemon of case c, reading its own /etc (a mount of its
// own over the worker's, with the daemon's passwd file), its socket in the
// worker's /run; waits for the socket however long the daemon takes, and
// fails only if it ends first.  Returns its process, or 0 where none is
// left running: none is asked for, or it is killed at once, its socket
// left behind.
pid_t startdaemon(const Case &c, const Inputs &in)
{
    if (c.daemon == Daemon::None)
        return 0;
    removeany(nscdsocket);
    mkdirs("/run/nscd");
    std::string conf = "enable-cache passwd ";
    conf += c.daemon == Daemon::PasswdOff ? "no" : "yes";
    conf += "\npositive-time-to-live passwd 600\nnegative-time-to-live passwd 20\n"
            "persistent passwd no\nshared passwd yes\nenable-cache group no\n"
            "enable-cache hosts no\nenable-cache services no\nenable-cache netgroup no\n";
    const pid_t pid = fork();
    if (pid == 0) {
        fixture::must(unshare(CLONE_NEWNS) == 0 &&
                          mount("differential", "/etc", "tmpfs", 0, "mode=0755") == 0,
                      "the daemon's /etc");
        writefile("/etc/passwd", c.daemonpasswd, 0644);
        writefile("/etc/nsswitch.conf", "passwd: files\ngroup: files\n", 0644);
        writefile("/etc/nscd.conf", conf, 0644);
        if (!in.ldcache.empty())
            writefile("/etc/ld.so.cache", in.ldcache, 0644);
        const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        fixture::must(null >= 0 && dup2(null, STDIN_FILENO) == 0 &&
                          dup2(null, STDOUT_FILENO) == STDOUT_FILENO,
                      "/dev/null");
        execl(nscd, "nscd", "-F", "-f", "/etc/nscd.conf", static_cast<char *>(nullptr));
        fixture::must(false, nscd);
    }
    if (pid < 0)
        fail(std::string("cannot start the cache daemon: ") + std::strerror(errno));
    // Taking connections, not only there: nscd makes its socket before it
    // sets its mode and listens, and a connect meanwhile fails.
    while (!listening(nscdsocket)) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid)
            fail("the cache daemon ended before its socket appeared, with status " +
                 std::to_string(status));
        const timespec moment{0, 1000000};
        nanosleep(&moment, nullptr);
    }
    if (c.daemon != Daemon::Gone)
        return pid;
    // Killed, as a crash ends it: a daemon told to stop takes its socket.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 0;
}

// Stops the daemon that startdaemon left running, if any, and removes its
// socket.
void stopdaemon(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    removeany(nscdsocket);
}

// The lookups of case c with getent there: getent's own, then the
// program's, each user's, beside the case's cache daemon.
std::vector<Lookup> withgetent(const Case &c, const Inputs &in, bool twoids)
{
    prepare(c);
    const std::vector<uid_t> uids = uidsof(c);
    std::vector<Lookup> lookups(uids.size());
    const bool nodaemon = c.daemon != Daemon::None && !in.nscd;
    const pid_t daemon = nodaemon ? 0 : startdaemon(c, in);
    for (std::size_t u = 0; u < uids.size(); ++u) {
        const std::string id = std::to_string(uids[u]);
        Lookup &l = lookups[u];
        l.skipped = c.ids != Ids::One && !twoids;
        l.nodaemon = nodaemon;
        if (l.skipped || l.nodaemon)
            continue;
        l.ref = run({realgetent, "passwd", id}, uids[u], environment(c),
                    c.ids != Ids::One ? std::optional<uid_t>(c.real) : std::nullopt);
        writefile(starts, "", 0666);
        l.prog = runprogramof(c, uids[u], in);
        l.started = !readfile(starts).empty();
    }
    stopdaemon(daemon);
    return lookups;
}

// A worker: the cases whose index leaves w over n, in the worker's own
// /etc and /run, their results written to out as a header line and the
// report each.  The runs without getent come last, all under one mount
// over its directory: a mount namespace a run costs a wait for its end.
void worker(const std::vector<Case> &all, long only, std::size_t w, std::size_t n, const Inputs &in,
            const std::string &rel, bool twoids, int out)
{
    fixture::must(unshare(CLONE_NEWNS) == 0, "unshare");
    for (const char *dir : {"/etc", "/run"})
        fixture::must(mount("differential", dir, "tmpfs", 0, "mode=0755") == 0, dir);
    if (!in.ldcache.empty())
        writefile("/etc/ld.so.cache", in.ldcache, 0644);
    std::vector<std::size_t> mine;
    for (std::size_t i = w; i < all.size(); i += n)
        if (only < 0 || static_cast<std::size_t>(only) == i)
            mine.push_back(i);
    std::vector<std::vector<Lookup>> lookups(mine.size());
    for (std::size_t k = 0; k < mine.size(); ++k)
        lookups[k] = withgetent(all[mine[k]], in, twoids);
    // Then every case again, with an empty directory over getent's.
    const std::string getent = GETENT_PATH;
    fixture::must(mount("differential", getent.substr(0, getent.rfind('/')).c_str(), "tmpfs", 0,
                        "mode=0755") == 0,
                  "hide getent");
    for (std::size_t k = 0; k < mine.size(); ++k) {
        const Case &c = all[mine[k]];
        prepare(c);
        const std::vector<uid_t> uids = uidsof(c);
        const pid_t daemon = c.daemon == Daemon::None || !in.nscd ? 0 : startdaemon(c, in);
        for (std::size_t u = 0; u < uids.size(); ++u)
            if (!lookups[k][u].skipped && !lookups[k][u].nodaemon)
                lookups[k][u].alone = runprogramof(c, uids[u], in);
        stopdaemon(daemon);
    }
    for (std::size_t k = 0; k < mine.size(); ++k) {
        const Result r = judge(all[mine[k]], mine[k], rel, lookups[k]);
        std::string header = std::to_string(mine[k]);
        for (const std::size_t v : {r.lookups, r.inprocess, r.tolerated, r.disagreeing, r.skipped,
                                    r.nodaemon, r.named, r.none, r.report.size()}) {
            header += ' ';
            header += std::to_string(v);
        }
        header += "\n";
        const std::string bytes = header + r.report;
        fixture::must(write(out, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()),
                      "write");
    }
}

// The results that the workers wrote, by case.
std::map<std::size_t, Result> results(std::string_view bytes)
{
    std::map<std::size_t, Result> r;
    while (!bytes.empty()) {
        // The header: the case's index, its counts, and the report's size.
        std::array<std::size_t, 10> n{};
        const char *at = bytes.data();
        const char *end = bytes.data() + bytes.size();
        for (std::size_t &v : n) {
            const auto [next, ec] = std::from_chars(at, end, v);
            if (ec != std::errc{} || next == end || (*next != ' ' && *next != '\n'))
                fail("a worker's results are cut short");
            at = next + 1;
        }
        if (at[-1] != '\n' || n[9] > static_cast<std::size_t>(end - at))
            fail("a worker's results are cut short");
        r[n[0]] = Result{n[1], n[2], n[3], n[4], n[5], n[6], n[7], n[8], std::string(at, n[9])};
        bytes.remove_prefix(static_cast<std::size_t>(at - bytes.data()) + n[9]);
    }
    return r;
}

// Moves into a user namespace that maps every user ID to itself, as only
// root may make one: the cases of two IDs need them.  A process may not map
// more than itself into its own namespace, so a helper left outside does.
bool mapall()
{
    int go[2];
    if (geteuid() != 0 || pipe(go) != 0)
        return false;
    const std::string proc = "/proc/" + std::to_string(getpid());
    const pid_t helper = fork();
    if (helper == 0) {
        close(go[1]);
        char c = 0;
        const std::string all = "0 0 4294967295\n";
        _exit(read(go[0], &c, 1) == 1 && fixture::write_proc((proc + "/uid_map").c_str(), all) &&
                      fixture::write_proc((proc + "/gid_map").c_str(), all)
                  ? 0
                  : 1);
    }
    close(go[0]);
    const bool unshared = helper > 0 && unshare(CLONE_NEWUSER) == 0;
    const bool told = unshared && write(go[1], "x", 1) == 1;
    close(go[1]);
    int status = 0;
    return told && waitpid(helper, &status, 0) == helper && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

int session(const Options &o, const Inputs &in, const std::string &tmp,
            const std::vector<Case> &all, bool twoids)
{
    step(twoids || fixture::map_self(0), "make a user namespace");
    enterview(o, in, tmp);
    const std::string rel = release(o, in);
    probe();
    // Cases run in parallel, each worker with files of its own; the
    // results are put together in the cases' order.
    const auto jobs = static_cast<std::size_t>(std::max(1L, o.jobs));
    std::vector<std::pair<pid_t, int>> workers;
    for (std::size_t w = 0; w < jobs; ++w) {
        const int out = memfd_create("results", MFD_CLOEXEC);
        if (out < 0)
            fail(std::string("memfd_create: ") + std::strerror(errno));
        const pid_t pid = fork();
        if (pid == 0) {
            worker(all, o.only, w, jobs, in, rel, twoids, out);
            std::fflush(stdout);
            _exit(0);
        }
        workers.emplace_back(pid, out);
    }
    std::string bytes;
    for (const auto &[pid, out] : workers) {
        int status = 0;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0)
            fail("a worker failed");
        bytes += readback(out);
    }
    Result t;
    std::map<std::string, std::size_t> bytag;
    std::vector<std::string> shipped;
    for (const auto &[i, r] : results(bytes)) {
        t.lookups += r.lookups;
        t.inprocess += r.inprocess;
        t.tolerated += r.tolerated;
        t.disagreeing += r.disagreeing;
        t.skipped += r.skipped;
        t.nodaemon += r.nodaemon;
        t.named += r.named;
        t.none += r.none;
        for (const std::string &tag : all[i].tags)
            bytag[tag] += r.disagreeing;
        if (all[i].shipped)
            shipped.push_back(all[i].name + ": " + std::to_string(r.inprocess) + " of " +
                              std::to_string(r.lookups));
        std::fputs(r.report.c_str(), stdout);
    }
    std::printf("\ndifferential: %s: %zu lookups (getent named %zu, had no entry for %zu), "
                "%zu disagree\n",
                rel.c_str(), t.lookups, t.named, t.none, t.disagreeing);
    std::printf("  answered in-process, getent there but not started: %zu of %zu\n", t.inprocess,
                t.lookups);
    std::printf("  without getent, an error where getent answered: %zu of %zu\n", t.tolerated,
                t.lookups);
    if (t.skipped != 0)
        std::printf("  not run, of two user IDs, which only root can take: %zu\n", t.skipped);
    if (t.nodaemon != 0)
        std::printf("  not run, of the cache daemon, which the root lacks (%s): %zu\n", nscd,
                    t.nodaemon);
    for (const std::string &s : shipped)
        std::printf("  shipped, answered in-process: %s\n", s.c_str());
    std::vector<std::pair<std::size_t, std::string>> bycount;
    for (const auto &[tag, n] : bytag)
        if (n > 0)
            bycount.emplace_back(n, tag);
    if (!bycount.empty()) {
        std::printf("  disagreeing lookups by what their cases hold:\n");
        std::sort(bycount.rbegin(), bycount.rend());
        for (const auto &[n, tag] : bycount)
            std::printf("    %5zu  %s\n", n, tag.c_str());
    }
    std::fflush(stdout);
    return t.disagreeing == 0 ? 0 : 1;
}

void print(const std::vector<Case> &all)
{
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case &c = all[i];
        std::printf("case %zu, %s\n  tags: ", i, c.name.c_str());
        for (const std::string &tag : c.tags)
            std::printf("%s; ", tag.c_str());
        std::printf("\n%s", setting(c).c_str());
    }
}

} // namespace

} // namespace differential

int main(int argc, char **argv)
{
    using namespace differential;
    const Options o = options(argc, argv);
    std::vector<Case> all;
    if (o.nsswitch.empty() && o.passwd.empty() && o.preload.empty()) {
        all = cases(o.seed, o.generated);
    } else {
        Case c{.name = "given",
               .passwd = o.passwd.empty() ? plainpasswd() : given(o.passwd),
               .preload = o.preload};
        if (o.nsswitch == "none")
            c.conf = Conf::Absent;
        else if (!o.nsswitch.empty())
            c.nsswitch = given(o.nsswitch);
        all.push_back(c);
    }
    if (o.print) {
        print(all);
        return 0;
    }
    if (o.only >= static_cast<long>(all.size()))
        fail("no case " + std::to_string(o.only) + ": there are " + std::to_string(all.size()));
    if (const char *reason = fixture::skip_reason(false)) {
        std::fprintf(stderr, "differential: skipped: %s\n", reason);
        return skipped;
    }
    const Inputs in = inputs(o);
    fixture::TempDir tmp;
    if (tmp.path.empty())
        fail(std::string("cannot make a directory in /tmp: ") + std::strerror(errno));
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
        std::exit(session(o, in, tmp.path, all, mapall()));
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid)
        fail(std::string("cannot run the session: ") + std::strerror(errno));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
