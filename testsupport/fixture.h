// SPDX-License-Identifier: MIT
// A fixture user database for code run in a child process: a private mount
// namespace where /etc/passwd and /etc/nsswitch.conf are files of the test's.
//
// A case that needs one user ID runs, as root or not, in user namespaces:
// one that maps whoever runs the tests to root, where the mounts are made,
// and one inside it that maps that root to the case's user.  Only a case
// that needs two real IDs (a set-user-ID copy, an effective ID other than
// the real one) takes them for real, and needs root.
#pragma once

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <limits>
#include <linux/capability.h>
#include <optional>
#include <sched.h>
#include <string>
#include <string_view>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fixture {

inline constexpr uid_t ann = 4201;
inline constexpr uid_t bob = 4202;
inline constexpr uid_t blank = 4203;    // a zero-length name
inline constexpr uid_t binary = 4204;   // a name that is not UTF-8
inline constexpr uid_t longname = 4205; // a name of thousands of bytes
inline constexpr uid_t dropin = 4206;   // known only to systemd's user records
inline constexpr uid_t unknown = 4299;  // no record
// Above 2^31, where a signed 32-bit ID would be negative.
inline constexpr uid_t high = 3000000000U;
inline constexpr uid_t highunknown = 4000000000U; // no record

inline std::string long_name()
{
    // NOLINTNEXTLINE(modernize-return-braced-init-list): braces would make two characters
    return std::string(6000, 'l');
}
inline constexpr std::string_view binary_name = "\xff\xfe-\xc3(";

// One passwd(5) line, as the fixture database and getent write them; by
// default for the user whom only getent can name.
inline std::string record(std::string_view name, uid_t uid = unknown)
{
    const std::string id = std::to_string(uid);
    return std::string(name) + ":x:" + id + ":" + id + "::/:/bin/sh\n";
}

inline std::string passwd()
{
    return record("toor", 0) + record("ann", ann) + record("bob", bob) + record("", blank) +
           record(binary_name, binary) + record(long_name(), longname) + record("hal", high);
}

// Everything that can be read from fd, from where it stands to the end.
inline std::string read_all(int fd)
{
    std::string bytes;
    char buf[8192];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        bytes.append(buf, static_cast<size_t>(n));
    return bytes;
}

// The child has no test framework to report to: it says what broke on
// standard error and ends with a status no program under test uses.
inline constexpr int setup_failed = 125;

// Writes bytes to a file of /proc/self; false, with errno, if it cannot.
// Allocates nothing, as map_self, must and become do not: a child that
// shares its parent's memory (vfork) may call them.
inline bool write_proc(const char *file, std::string_view bytes)
{
    const int fd = open(file, O_WRONLY | O_CLOEXEC);
    const bool ok =
        fd >= 0 && write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    const int err = errno;
    if (fd >= 0)
        close(fd);
    errno = err;
    return ok;
}

// Moves this process into a new user namespace where its user and group are
// id; false, with errno, if it cannot.  Without privilege, a process may
// map only itself, and only once setgroups is denied.
inline bool map_self(uid_t id)
{
    // "ID OUTSIDE 1\n", for the user and for the group, as they are before.
    constexpr std::size_t digits = std::numeric_limits<uid_t>::digits10 + 1;
    using Line = std::array<char, 2 * digits + sizeof "  1\n">;
    const auto line = [id](Line &buf, uid_t outside) {
        char *at = std::to_chars(buf.data(), buf.data() + digits, id).ptr;
        *at++ = ' ';
        at = std::to_chars(at, at + digits, outside).ptr;
        at = std::copy_n(" 1\n", sizeof " 1\n" - 1, at);
        return std::string_view(buf.data(), static_cast<std::size_t>(at - buf.data()));
    };
    Line user{};
    Line group{};
    const std::string_view users = line(user, geteuid());
    const std::string_view groups = line(group, getegid());
    return unshare(CLONE_NEWUSER) == 0 && write_proc("/proc/self/setgroups", "deny") &&
           write_proc("/proc/self/uid_map", users) && write_proc("/proc/self/gid_map", groups);
}

// A sysctl's value, or empty if this kernel has none.
inline std::string sysctl(const char *path)
{
    std::ifstream in(path);
    std::string value;
    in >> value;
    return value;
}

// In a child: the first step of the fixture's that this process cannot
// take, or null.  With two real IDs, in the initial user namespace (root
// there may lack CAP_SYS_ADMIN, or run in a chroot whose / is no mount
// point); with one, in user namespaces.
inline const char *untakable_step(bool two_ids)
{
    if (!two_ids && !map_self(0))
        return "make a user namespace";
    if (unshare(CLONE_NEWNS) != 0)
        return "unshare the mount namespace";
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return "make / private";
    if (mount("fixture", "/tmp", "tmpfs", 0, "mode=0755") != 0)
        return "mount a tmpfs";
    if (two_ids ? setresgid(ann, ann, ann) != 0 || setresuid(ann, bob, bob) != 0 : !map_self(ann))
        return two_ids ? "change user" : "make a nested user namespace";
    return nullptr;
}

// What refused the user namespaces, where the system says so: a sysctl
// that turns them off, or a security module that restricts them.
inline std::string namespace_refusal()
{
    if (sysctl("/proc/sys/kernel/unprivileged_userns_clone") == "0")
        return "unprivileged user namespaces are disabled (kernel.unprivileged_userns_clone = 0)";
    if (sysctl("/proc/sys/user/max_user_namespaces") == "0")
        return "user namespaces are disabled (user.max_user_namespaces = 0)";
    if (sysctl("/proc/sys/kernel/apparmor_restrict_unprivileged_userns") == "1")
        return "AppArmor restricts unprivileged user namespaces "
               "(kernel.apparmor_restrict_unprivileged_userns = 1)";
    return "";
}

// Why the cases of one ID (two_ids false) or of two cannot run here, or
// empty if they can.  Found out by trying, in a child.
inline std::string find_skip_reason(bool two_ids)
{
    int fds[2];
    if (pipe(fds) != 0)
        return "cannot make a pipe to find out about namespaces";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        if (const char *step = untakable_step(two_ids)) {
            const int err = errno;
            std::string why = std::string(two_ids ? "needs root: two real user IDs and "
                                                    "a private mount namespace; "
                                                  : "needs user and mount namespaces; ") +
                              "cannot " + step + ": " + std::strerror(err);
            if (const std::string refusal = namespace_refusal(); !two_ids && !refusal.empty())
                why += ": " + refusal;
            const ssize_t ignored = write(fds[1], why.data(), why.size());
            (void)ignored;
        }
        _exit(0);
    }
    close(fds[1]);
    std::string reason = pid > 0 ? read_all(fds[0]) : "cannot fork to find out about namespaces";
    close(fds[0]);
    if (pid > 0 && waitpid(pid, nullptr, 0) != pid)
        reason = "cannot wait for the child that tried the namespaces";
    return reason;
}

// The same, found out once for each when first asked, or null if they can run.
inline const char *skip_reason(bool two_ids)
{
    static std::optional<std::string> reasons[2];
    std::optional<std::string> &reason = reasons[two_ids ? 1 : 0];
    if (!reason)
        reason = find_skip_reason(two_ids);
    return reason->empty() ? nullptr : reason->c_str();
}

inline void must(bool ok, const char *what)
{
    if (ok)
        return;
    const char *why = std::strerror(errno);
    std::array<iovec, 5> line{{{const_cast<char *>("fixture: "), sizeof "fixture: " - 1},
                               {const_cast<char *>(what), std::strlen(what)},
                               {const_cast<char *>(": "), sizeof ": " - 1},
                               {const_cast<char *>(why), std::strlen(why)},
                               {const_cast<char *>("\n"), 1}}};
    const ssize_t ignored = writev(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
    _exit(setup_failed);
}

inline void write_file(const std::string &path, const std::string &bytes, mode_t mode)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    must(fd >= 0, path.c_str());
    must(write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()), path.c_str());
    must(fchmod(fd, mode) == 0 && close(fd) == 0, path.c_str());
}

// In a child, first: for a case of one user ID, the user namespace whose
// root makes the mounts; with two, the initial one, as root.
inline void enter(bool two_ids)
{
    must(two_ids || map_self(0), "user namespace");
}

// Makes dir, in this process's own mount namespace, a fresh tmpfs holding
// etc/passwd and, unless nsswitch is empty, etc/nsswitch.conf.  A tmpfs of
// our own also keeps set-user-ID bits working wherever /tmp is nosuid.
inline void make_root(const std::string &dir, const std::string &passwd, mode_t passwd_mode,
                      const std::string &nsswitch)
{
    must(unshare(CLONE_NEWNS) == 0, "unshare");
    must(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0, "private /");
    must(mount("fixture", dir.c_str(), "tmpfs", 0, "mode=0755") == 0, "tmpfs");
    must(mkdir((dir + "/etc").c_str(), 0755) == 0, "etc");
    write_file(dir + "/etc/passwd", passwd, passwd_mode);
    if (!nsswitch.empty())
        write_file(dir + "/etc/nsswitch.conf", nsswitch, 0644);
}

// Puts the fixture files of make_root over the system's own.
inline void use_database(const std::string &dir)
{
    for (const char *file : {"/etc/passwd", "/etc/nsswitch.conf"})
        must(mount((dir + file).c_str(), file, nullptr, MS_BIND, nullptr) == 0, file);
}

inline constexpr uid_t wrapped = unknown; // known only to a preloaded wrapper

// A systemd user record, named as systemd's drop-in scheme names them, in
// /run/userdb.
inline void write_user_record(std::string_view name, uid_t uid)
{
    const std::string id = std::to_string(uid);
    const std::string file = "/run/userdb/" + std::string(name) + ".user";
    write_file(file,
               R"({"userName":")" + std::string(name) + R"(","uid":)" + id + R"(,"gid":)" + id +
                   R"(,"homeDirectory":"/","shell":"/bin/sh"})" + "\n",
               0644);
    must(symlink((std::string(name) + ".user").c_str(), ("/run/userdb/" + id + ".user").c_str()) ==
             0,
         file.c_str());
}

// Gives this process's mount namespace a /run of its own whose userdb
// holds a systemd user record for dropin and, if shadowing, one that names
// ann's user ID "ada".  The systemd name-service module reads them with no
// daemon running; the system's /run, daemons' sockets included, is hidden.
inline void use_userdb(bool shadowing = false)
{
    must(mount("fixture", "/run", "tmpfs", 0, "mode=0755") == 0, "tmpfs on /run");
    must(mkdir("/run/userdb", 0755) == 0, "/run/userdb");
    write_user_record("dora", dropin);
    if (shadowing)
        write_user_record("ada", ann);
}

// In a child, last: becomes the case's user, with root, if given, as its
// root directory.  With two IDs, for real; with one, in a nested user
// namespace that maps the outer one's root to it, with no capability left
// there (root stays as it is).  A user namespace cannot be made in a
// chroot, so the chroot comes after it.
inline void become(uid_t real, uid_t effective, bool two_ids, const std::string &root = "")
{
    must(two_ids || (real == effective && (real == 0 || map_self(real))), "nested user namespace");
    must(root.empty() || (chroot(root.c_str()) == 0 && chdir("/") == 0), "chroot");
    if (!two_ids) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> none{};
        must(real == 0 || syscall(SYS_capset, &header, none.data()) == 0, "capset");
        return;
    }
    must(setgroups(0, nullptr) == 0, "setgroups");
    must(setresgid(real, effective, effective) == 0, "setresgid");
    must(setresuid(real, effective, effective) == 0, "setresuid");
}

// An empty directory of its own under /tmp, for make_root to mount on (the
// mount dies with the child) or for a child to leave files in.
struct TempDir {
    std::string path;
    TempDir()
    {
        char name[] = "/tmp/useridtest.XXXXXX";
        path = mkdtemp(name) != nullptr ? name : "";
    }
    ~TempDir()
    {
        if (!path.empty())
            rmdir(path.c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

} // namespace fixture
