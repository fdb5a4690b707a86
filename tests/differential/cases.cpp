// SPDX-License-Identifier: MIT
#include "cases.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace differential {

namespace {

// splitmix64: small, and the same numbers from the same seed everywhere,
// which the standard library's distributions do not promise.
class Random {
  public:
    explicit Random(std::uint64_t seed) : state(seed) {}
    std::uint64_t next()
    {
        // The state only steps by a constant, and the mixing works on the copy in z. Unsigned
        // arithmetic wraps modulo 2^64, so the overflow is defined and the same on each platform.
        std::uint64_t z = (state += 0x9e3779b97f4a7c15U);
        z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9U;
        z = (z ^ (z >> 27U)) * 0x94d049bb133111ebU;
        return z ^ (z >> 31U);
    }
    // Gives 0 to n - 1, so below(3) is 0, 1 or 2. n must not be 0, which would divide by zero.
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(next() % n); }
    // percent(15) is true for the draws 0 to 14 of 100. It uses up one number whatever the
    // outcome.
    bool percent(unsigned p) { return below(100) < p; }
    // The reference points into v, which must not be empty and must outlive the result; the
    // callers mostly pass static tables for that reason.
    template <class T> const T &pick(const std::vector<T> &v) { return v[below(v.size())]; }

  private:
    // The only thing a stream remembers. Adding, dropping or reordering a draw changes what the
    // later draws of the same case give.
    std::uint64_t state;
};

// One line of the passwd files, as the fixture writes them.
std::string user(std::string_view name, uid_t uid)
{
    // The ID serves as the group ID too: user("ann", 4201) gives
    // ann:x:4201:4201::/home/ann:/bin/sh and a newline.
    const std::string id = std::to_string(uid);
    return std::string(name) + ":x:" + id + ":" + id + "::/home/" + std::string(name) +
           ":/bin/sh\n";
}

// Ends in a newline like the lines from user, so that the records can be joined without a
// separator.
constexpr std::string_view root = "root:x:0:0:root:/root:/bin/sh\n";

// The users of the passwd files: the first ID of each block of users.
struct Named {
    const char *name;
    uid_t uid;
};
// The IDs stand 20 apart, which leaves free ones after each user for names the files lack: 4202 is
// the daemon's nscdonly, and the compat lines speak of a4202 and b4222.
constexpr std::array<Named, 5> held{
    {{"ann", 4201}, {"bob", 4221}, {"cy", 4241}, {"dee", 4261}, {"eve", 4281}}};

} // namespace

// Six records, root first, with no compat lines and no malformed ones.
std::string plainpasswd()
{
    std::string p(root);
    for (const Named &n : held)
        p += user(n.name, n.uid);
    return p;
}

namespace {

// Adds a tag once only and keeps the order of first use. The generators can therefore call it from
// loops, where the same feature may come up several times in one case.
void tag(Case &c, const std::string &t)
{
    if (std::find(c.tags.begin(), c.tags.end(), t) == c.tags.end())
        c.tags.push_back(t);
}

// The cache daemon of the kind given, with a passwd file of its own: the
// files', its names marked, and a user that only it knows.  Where the
// daemon answers, or only its reply tells that it does not, nothing is
// settled without getent.
void withdaemon(Case &c, Daemon kind)
{
    c.daemon = kind;
    tag(c, kind == Daemon::Answers ? "a cache daemon that answers from its own files"
           : kind == Daemon::Gone  ? "a cache daemon gone, its socket left behind"
                                   : "a cache daemon whose passwd cache is off");
    // Built by appending: gcc 12 warns falsely of a literal added to a temporary.
    c.daemonpasswd = "n";
    // Put straight after the n, so that root's record becomes nroot's. With nann, nbob and so on
    // below, the name alone shows whether the daemon or the files answered.
    c.daemonpasswd += root;
    for (const Named &n : held) {
        std::string name = "n";
        name += n.name;
        c.daemonpasswd += user(name, n.uid);
    }
    // The files as user writes them hold no 4202, so a lookup of it can tell the daemon's answer
    // from a miss in the files.
    c.daemonpasswd += user("nscdonly", 4202);
    // Overrides what the case said before, so this must run after a shipped case has got its
    // settled value. generate calls it earlier, and its own test at the end leaves such cases out.
    if (kind != Daemon::Gone)
        c.settled = Settled::No;
}

// Debian 12's file as libnss-systemd leaves it, with hosts as given.
std::string debian12(std::string_view passwd, std::string_view hosts)
{
    // The one passwd argument fills the passwd, group, shadow and gshadow lines alike; hosts fills
    // only its own.
    return "# /etc/nsswitch.conf\n"
           "#\n"
           "# Example configuration of GNU Name Service Switch functionality.\n"
           "# If you have the `glibc-doc-reference' and `info' packages installed, try:\n"
           "# `info libc \"Name Service Switch\"' for information about this file.\n"
           "\n"
           "passwd:         " +
           std::string(passwd) + "\ngroup:          " + std::string(passwd) +
           "\nshadow:         " + std::string(passwd) + "\ngshadow:        " + std::string(passwd) +
           "\n\nhosts:          " + std::string(hosts) +
           "\n"
           "networks:       files\n"
           "\n"
           "protocols:      db files\n"
           "services:       db files\n"
           "ethers:         db files\n"
           "rpc:            db files\n"
           "\n"
           "netgroup:       nis\n";
}

// The configurations that real systems ship, with the passwd files they
// ship with: no compat lines.
std::vector<Case> shipped()
{
    const std::string dns = "files dns";
    const std::string mdns = "files mdns4_minimal [NOTFOUND=return] dns";
    const std::string ubuntu = "# /etc/nsswitch.conf\n"
                               "#\n"
                               "# Example configuration of GNU Name Service Switch functionality.\n"
                               "# If you have the `glibc-doc-reference' and `info' packages "
                               "installed, try:\n"
                               "# `info libc \"Name Service Switch\"' for information about this "
                               "file.\n"
                               "\n"
                               "passwd:         files systemd\n"
                               "group:          files systemd\n"
                               "shadow:         files\n"
                               "gshadow:        files\n"
                               "\n"
                               "hosts:          files mdns4_minimal [NOTFOUND=return] dns\n"
                               "networks:       files\n"
                               "\n"
                               "protocols:      db files\n"
                               "services:       db files\n"
                               "ethers:         db files\n"
                               "rpc:            db files\n"
                               "\n"
                               "netgroup:       nis\n";
    // Settled follows the passwd line: files with another source after it is FilesFirst, while
    // files or compat alone, no passwd line or no file at all is FilesOnly.
    std::vector<Case> s{
        {.name = "Debian 12 with libnss-systemd (files systemd)",
         .nsswitch = debian12("files systemd", dns),
         .settled = Settled::FilesFirst},
        {.name = "Debian 12 with libnss-systemd, mdns4_minimal for hosts",
         .nsswitch = debian12("files systemd", mdns),
         .settled = Settled::FilesFirst},
        {.name = "Ubuntu (files systemd, mdns4_minimal for hosts)",
         .nsswitch = ubuntu,
         .settled = Settled::FilesFirst},
        {.name = "Debian 11 to 13 without libnss-systemd (files)",
         .nsswitch = debian12("files", dns),
         .settled = Settled::FilesOnly},
        {.name = "Debian 11 to 13 without libnss-systemd, mdns4_minimal for hosts",
         .nsswitch = debian12("files", mdns),
         .settled = Settled::FilesOnly},
        {.name = "older Debian (compat, no + lines)",
         .nsswitch = debian12("compat", dns),
         .settled = Settled::FilesOnly},
        {.name = "older Debian (compat, no + lines), mdns4_minimal for hosts",
         .nsswitch = debian12("compat", mdns),
         .settled = Settled::FilesOnly},
        {.name = "no nsswitch.conf", .conf = Conf::Absent, .settled = Settled::FilesOnly},
        {.name = "no passwd line, mdns4_minimal for hosts",
         .nsswitch = "hosts:          " + mdns + "\n",
         .settled = Settled::FilesOnly},
    };
    // Done before the daemon variants are made, so that they inherit the passwd text and the
    // shipped tag with the copy.
    for (Case &c : s) {
        c.shipped = true;
        c.passwd = plainpasswd();
        c.tags = {"shipped"};
    }
    // Each kind of cache daemon beside every third of them, where the files
    // would otherwise answer: as a container or chroot given the host's
    // /run sees it.
    const std::array<std::pair<Daemon, const char *>, 3> daemons{
        {{Daemon::Answers, ", the host's cache daemon answering"},
         {Daemon::Gone, ", the host's cache daemon gone, its socket left behind"},
         {Daemon::PasswdOff, ", the host's cache daemon, its passwd cache off"}}};
    // Taken before the loop appends to s, so that variants are made from the nine base cases only.
    // Steps of three pick indexes 0, 3 and 6, so three daemons add nine cases and the list ends at
    // eighteen.
    const std::size_t bases = s.size();
    for (const auto &[kind, what] : daemons)
        for (std::size_t i = 0; i < bases; i += 3) {
            // A copy, not a reference: push_back may move the vector's elements, and the base case
            // must stay without a daemon.
            Case c = s[i];
            c.name += what;
            withdaemon(c, kind);
            s.push_back(c);
        }
    return s;
}

// A word in the case that glibc releases read it in, or in any other.
std::string anycase(Random &r, std::string_view word, Case &c)
{
    std::string w(word);
    // Of ten draws, 0 puts the whole word in small letters, 1 does so letter by letter at even
    // odds, and the other eight leave it alone.
    switch (r.below(10)) {
    // Setting bit 0x20 turns an ASCII capital into its small letter and leaves a small letter as
    // it is: SUCCESS becomes success, and return stays return.
    case 0: std::transform(w.begin(), w.end(), w.begin(), [](char ch) { return ch | 0x20; }); break;
    case 1:
        for (char &ch : w)
            if (r.percent(50))
                ch = static_cast<char>(ch | 0x20);
        break;
    default: return w;
    }
    // Compared with the original, because the letter-by-letter draw may happen to change nothing.
    if (w != word)
        tag(c, "status or action not in capitals");
    return w;
}

std::string blanks(Random &r)
{
    // Three of the six entries are a single space, so half of the draws give the ordinary
    // separator; the others give two spaces, a tab or a long run.
    static const std::vector<std::string> b{" ", " ", " ", "  ", "\t", "         "};
    return r.pick(b);
}

// One [!]STATUS=ACTION item, mostly glibc's.
std::string item(Random &r, Case &c)
{
    static const std::vector<std::string> statuses{"SUCCESS", "NOTFOUND", "UNAVAIL", "TRYAGAIN"};
    static const std::vector<std::string> unknownstatuses{"FOUND", "bogus", ""};
    static const std::vector<std::string> knownactions{"return", "continue"};
    static const std::vector<std::string> unknownactions{"stop", "", "returns"};
    const bool negated = r.percent(15);
    std::string s = negated ? "!" : "";
    if (negated)
        tag(c, "negation");
    const bool known = r.percent(92);
    // Both tables are static, so the reference stays good, and the test for SUCCESS below sees the
    // word as listed, before anycase changes its letters.
    const std::string &status = r.pick(known ? statuses : unknownstatuses);
    if (!known)
        tag(c, "unknown status");
    s += anycase(r, status, c);
    s += r.percent(10) ? " " : "";
    // Three items in a hundred lose their =, which runs status and action together, as in
    // NOTFOUNDreturn.
    if (r.percent(97))
        s += "=";
    else
        tag(c, "no = in an action");
    s += r.percent(10) ? " " : "";
    const std::size_t k = r.below(100);
    // 86 in 100 are return or continue, 7 are merge and 7 are unknown. Mixing a literal with table
    // entries makes the result a temporary string, which the const reference keeps alive to the
    // end of the function.
    const std::string &action = k < 86   ? r.pick(knownactions)
                                : k < 93 ? "merge"
                                         : r.pick(unknownactions);
    if (k >= 86)
        tag(c, k < 93 ? "merge" : "unknown action");
    // True for SUCCESS=continue and for a negated other status, as in !NOTFOUND=continue, which
    // takes in success as well. !SUCCESS=continue is not tagged, since it leaves success out.
    if ((status == "SUCCESS") != negated && action == "continue")
        tag(c, "success continues");
    s += anycase(r, action, c);
    return s;
}

// One to three items, as a bracket holds them.
std::string items(Random &r, Case &c)
{
    std::string s = r.percent(10) ? blanks(r) : "";
    const std::size_t n = 1 + r.below(3);
    for (std::size_t i = 0; i < n; ++i) {
        // A separator goes between items only; blanks just inside the brackets are drawn apart
        // from it, before and after the loop.
        if (i > 0)
            s += blanks(r);
        s += item(r, c);
    }
    s += r.percent(10) ? " " : "";
    return s;
}

// One bracketed action list, or a broken one.
std::string actions(Random &r, Case &c)
{
    // One draw picks the shape: 0 to 3 leave the bracket open, 4 to 6 give [], 7 to 9 give [ ], 10
    // to 13 add a second group, and the other 86 in 100 give a single group.
    const std::size_t k = r.below(100);
    if (k < 4) {
        tag(c, "[ unclosed");
        return "[" + items(r, c);
    }
    if (k < 7) {
        tag(c, "[]");
        return "[]";
    }
    if (k < 10) {
        tag(c, "[ ]");
        return "[ ]";
    }
    std::string s = "[" + items(r, c) + "]";
    if (k < 14) {
        tag(c, "two bracket groups");
        s += r.percent(50) ? " " : "";
        s += "[" + items(r, c) + "]";
    }
    return s;
}

// A source's name: the local files, the test's modules, modules that are
// not installed (or are, on some hosts: systemd).
std::string source(Random &r, Case &c, bool first)
{
    // Weights the first source towards the local files: 36 in 100 are files and 24 are compat
    // before the table below is tried. For later sources the test stops at first and draws
    // nothing.
    if (first && r.percent(60))
        return r.percent(60) ? "files" : "compat";
    // The two test modules are listed twice, which doubles their share of the draws.
    static const std::vector<std::string> names{"files",
                                                "compat",
                                                std::string(modulea),
                                                std::string(moduleb),
                                                std::string(modulea),
                                                std::string(moduleb),
                                                "sss",
                                                "systemd",
                                                "ldap",
                                                "missing",
                                                "db"};
    if (r.percent(6)) {
        tag(c, "long source name");
        return std::string(modulelong);
    }
    return r.pick(names);
}

// The start of a passwd line, up to its first source.
std::string passwdname(Random &r, Case &c)
{
    std::string line;
    if (r.percent(5)) {
        line += blanks(r);
        tag(c, "blank before passwd");
    }
    static const std::vector<std::string> capitals{"PASSWD", "Passwd"};
    if (r.percent(92)) {
        line += "passwd";
    } else {
        line += r.pick(capitals);
        tag(c, "passwd in capitals");
    }
    // glibc 2.31 ends the name at a blank and takes what follows the colon
    // for the first source: ":files" where nothing stands between them.
    static const std::vector<std::string> odd{" :", "\t:", " : ", "\t: ", "::", ": :", ""};
    // The chance, in percent, that a blank follows the separator; it drops to 50 after an odd one.
    unsigned blank = 90;
    if (r.percent(82)) {
        line += ":";
    } else {
        const std::string &sep = r.pick(odd);
        line += sep;
        // ": :" has a test of its own because the search for "::" does not find it. The empty
        // separator is tested first, and what remains has one colon with a blank before it.
        tag(c, sep.empty()                                           ? "no colon"
               : sep.find("::") != std::string::npos || sep == ": :" ? "two colons"
                                                                     : "blank before the colon");
        // Makes a source that touches an odd separator common, as in passwd::files or, with no
        // colon at all, passwdfiles.
        blank = 50;
    }
    line += r.percent(blank) ? blanks(r) : "";
    return line;
}

// One passwd line, newline not included.
std::string passwdline(Random &r, Case &c)
{
    std::string line = passwdname(r, c);
    // 4 lines in 100 have no source. Of the others, 70 in 100 have one or two, and the rest have
    // one to four.
    const std::size_t n = r.percent(4) ? 0 : 1 + r.below(r.percent(70) ? 2 : 4);
    if (n == 0)
        tag(c, "no source");
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            line += blanks(r);
        const std::string s = source(r, c, i == 0);
        // Only the first source is tagged by name. The long module's name is replaced by a fixed
        // phrase to keep the tag short.
        if (i == 0)
            tag(c, (s == modulelong ? std::string("the long source") : s) + " first");
        line += s;
        if (r.percent(30)) {
            // 15 in 100 action lists touch the source's name, as in files[NOTFOUND=return].
            line += r.percent(85) ? blanks(r) : "";
            line += actions(r, c);
        }
    }
    // At most one of these endings is used: 8 in 100 put # right against the last source, 4 add a
    // comment after a blank, and 3 add a NUL.
    const std::size_t t = r.below(100);
    if (t < 8) {
        line += "#x";
        tag(c, "# after a source");
    } else if (t < 12) {
        line += " # a note";
        tag(c, "# comment after the sources");
    } else if (t < 15) {
        // Built with a count, because appending a literal "\0" would add nothing. The module named
        // after the NUL shows whether a reader stops there or goes on.
        line += std::string(1, '\0') + " ";
        line += moduleb;
        tag(c, "NUL in the line");
    }
    if (r.percent(4)) {
        line += blanks(r);
        tag(c, "blanks at the end");
    }
    return line;
}

// The lines of other databases, of look-alikes and of compat's source.
std::string otherline(Random &r, Case &c)
{
    struct Other {
        const char *line;
        const char *tag;
    };
    static const std::vector<Other> others{
        {"hosts:          files mdns4_minimal [NOTFOUND=return] dns", "hosts with mdns4_minimal"},
        {"hosts: files [NOTFOUND=return dns", "another database's [ unclosed"},
        {"hosts: files [NOTFOUND=return", "another database's [ unclosed"},
        {"group: files [bogus=return]", "another database's bad action list"},
        {"shadow: files [NOTFOUND=]", "another database's bad action list"},
        {"group: files [ ]", "another database's [ ]"},
        {"gshadow: files []", "another database's [ ]"},
        {"automount: files [SUCCESS=stop]", "an unknown database's bad action list"},
        {"group:          files systemd", ""},
        {"gshadow:        files", ""},
        {"netgroup:       nis", ""},
        {"services: db files", ""},
        {"passwd_compat: diffa", "passwd_compat"},
        {"passwd_compat: diffb", "passwd_compat"},
        {"passwd_compat: sss", "passwd_compat"},
        {"passwd_compat:diffa [NOTFOUND=return] diffb", "passwd_compat"},
        {"passwd_compat : diffb", "passwd_compat"},
        {"passwdx: diffa", "look-alike database"},
        {"PASSWD: diffa", "look-alike database"},
        {"passwd_compatx: diffa", "look-alike database"},
        {"# passwd: diffa", ""},
        {"#passwd: diffb", ""},
        {"", ""},
        {"   ", ""},
    };
    const Other &o = r.pick(others);
    // An empty tag marks lines that are ordinary or ignored, which say nothing of interest about
    // the case.
    if (o.tag[0] != '\0')
        tag(c, o.tag);
    return o.line;
}

// Collects the lines without their endings and joins them last. That way passwd lines can go in
// among the others, and one choice of line ending holds for the whole file.
std::string generatednsswitch(Random &r, Case &c)
{
    std::vector<std::string> lines;
    const std::size_t other = r.below(5);
    for (std::size_t i = 0; i < other; ++i)
        lines.push_back(otherline(r, c));
    // What compat's + and - lines stand for, often: by default, NIS.
    if (r.percent(30)) {
        static const std::vector<std::string> compat{std::string(modulea), std::string(moduleb),
                                                     "sss", "diffa [NOTFOUND=return] diffb"};
        lines.push_back("passwd_compat: " + r.pick(compat));
        tag(c, "passwd_compat");
    }
    // 5 files in 100 have no passwd line; of the others, 88 in 100 have one and the rest two.
    std::size_t passwd = r.percent(5) ? 0 : r.percent(88) ? 1 : 2;
    if (passwd == 0)
        tag(c, "no passwd line");
    if (passwd == 2)
        tag(c, "two passwd lines");
    // Drawn before the passwd lines are placed, because it also steers where they go.
    const bool unterminated = r.percent(20);
    for (; passwd > 0; --passwd) {
        const std::string line = passwdline(r, c);
        // Where the last line lacks its newline, it is often the passwd line.
        if (unterminated && r.percent(75))
            lines.push_back(line);
        else
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(r.below(lines.size() + 1)),
                         line);
    }
    // Settled once for the file, since the cut below must know how long the last line's ending is.
    const bool crlf = r.percent(8);
    if (crlf)
        tag(c, "CRLF");
    std::string text;
    for (const std::string &line : lines) {
        text += line;
        text += crlf ? "\r\n" : "\n";
    }
    // Each line was given an ending, so a text that is not empty has one to cut: two bytes for
    // CRLF, one otherwise. With no lines at all, the subtraction would wrap below zero.
    if (unterminated && !text.empty()) {
        text.resize(text.size() - (crlf ? 2 : 1));
        tag(c, "no final newline");
    }
    return text;
}

// Passwd files with compat's lines before, between and after the users'.
std::string generatedpasswd(Random &r, Case &c)
{
    // Unlike the lines of nsswitch.conf, these carry their own newline, so the loop at the end
    // only joins them.
    std::vector<std::string> lines{std::string(root)};
    for (const Named &n : held)
        if (r.percent(85))
            lines.push_back(user(n.name, n.uid));
    if (r.percent(5)) {
        // Comes after ann, so a search that takes the first match for 4201 gives ann where that
        // record was drawn, and ann2 where it was left out.
        lines.push_back(user("ann2", 4201));
        tag(c, "a user ID twice");
    }
    // The bare + with empty fields is listed twice to come up more often.
    static const std::vector<std::string> compatlines{"+",
                                                      "+::::::",
                                                      "+::::::",
                                                      "+a4202",
                                                      "+a4201::::::",
                                                      "+b4222::::::",
                                                      "+b4221",
                                                      "+ann",
                                                      "+l4282",
                                                      "+a4262::::::",
                                                      "+b4262",
                                                      "+@staff",
                                                      "+@staff::::::",
                                                      "-a4202",
                                                      "-b4222",
                                                      "-ann",
                                                      "-@staff",
                                                      "-a4201::::::"};
    if (r.percent(40)) {
        const std::size_t n = 1 + r.below(3);
        for (std::size_t i = 0; i < n; ++i) {
            const std::string &l = r.pick(compatlines);
            // Runs from 0, before root's line, to the current size, after the last; the size is
            // read afresh because each insertion adds a line.
            const std::size_t at = r.below(lines.size() + 1);
            // The minus sign is tested first, so -@staff counts as a - line and not as a netgroup
            // line.
            tag(c, l[0] == '-'                    ? "- line"
                   : l.size() == 1 || l[1] == ':' ? "+ line"
                   : l[1] == '@'                  ? "+@netgroup line"
                                                  : "+name line");
            // Tested before the insertion, while at still tells whether a line will follow the new
            // one.
            if (at < lines.size())
                tag(c, "compat line before a user's");
            lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), l + "\n");
        }
    }
    std::string p;
    for (const std::string &l : lines)
        p += l;
    return p;
}

// Lines of /etc/passwd that the files skip, cut or read oddly: comments,
// blanks, CR, NUL, short and malformed records, IDs written otherwise
// than in canonical decimal, and a line over 64 KiB.
void oddities(Random &r, Case &c)
{
    struct Odd {
        std::string line;
        const char *tag;
    };
    // Records with a NUL are given their length, 29 and 28 bytes, since a string made from a plain
    // literal would end at the NUL. The second literal is split because \0 followed by 42 would
    // read as one octal escape. The wrapping IDs are 2^32 + 4262, 2^64 + 4282 and 4262 - 2^32, so
    // cutting them to 32 bits gives 4262 or 4282.
    static const std::vector<Odd> odd{
        {"# a comment\n", "passwd comment"},
        {"#bob9:x:4222:4222::/:/bin/sh\n", "passwd comment"},
        {"\n", "passwd blank line"},
        {"   \t\n", "passwd blank line"},
        {" ann3:x:4202:4202::/:/bin/sh\n", "passwd leading blank"},
        {"\tcy3:x:4242:4242::/:/bin/sh\n", "passwd leading blank"},
        {"dee3:x:4262:4262::/:/bin/sh\r\n", "passwd CR"},
        {"bob\r:x:4222:4222::/:/bin/sh\n", "passwd CR"},
        {std::string("ann4\0:x:4202:4202::/:/bin/sh\n", 29), "passwd NUL"},
        {std::string("cy4:x:42\0"
                     "42:4242::/:/bin/sh\n",
                     28),
         "passwd NUL"},
        {"bob4:x:4222\n", "passwd short record"},
        {"bob5:x:4222:4222\n", "passwd short record"},
        {"garbage\n", "passwd malformed record"},
        {":x:4242:4242::/:/bin/sh\n", "passwd malformed record"},
        {"cy5:x:4242:cy::/:/bin/sh\n", "passwd malformed record"},
        {"cy6:x::4242::/:/bin/sh\n", "passwd malformed record"},
        {"plus:x:+4262:4262::/:/bin/sh\n", "passwd non-canonical ID"},
        {"zero:x:04262:4262::/:/bin/sh\n", "passwd non-canonical ID"},
        {"blank:x: 4282:4282::/:/bin/sh\n", "passwd non-canonical ID"},
        {"wrap:x:4294971558:4262::/:/bin/sh\n", "passwd ID that wraps"},
        {"wrap2:x:18446744073709555898:4282::/:/bin/sh\n", "passwd ID that wraps"},
        {"neg:x:-4294963034:4262::/:/bin/sh\n", "passwd ID that wraps"},
        {"long:x:4282:4282:" + std::string(70000, 'g') + ":/:/bin/sh\n", "passwd line over 64 KiB"},
        {"eve:x:4281:4281:" + std::string(70000, 'g') + ":/:/bin/sh\n", "passwd line over 64 KiB"},
    };
    const std::size_t n = 1 + r.below(3);
    for (std::size_t i = 0; i < n; ++i) {
        const Odd &o = r.pick(odd);
        tag(c, o.tag);
        // Anywhere after root's line, or before it.
        std::size_t at = r.percent(90) ? c.passwd.find('\n') + 1 : 0;
        // Skips up to three more lines. Each step lands just past a newline, so the new line does
        // not split another, and the walk stops at the end of the text.
        for (std::size_t k = r.below(4); k > 0 && at < c.passwd.size(); --k)
            at = c.passwd.find('\n', at) + 1;
        c.passwd.insert(std::min(at, c.passwd.size()), o.line);
    }
}

// The loader's settings and the locale, in the environment and in
// /etc/ld.so.preload, and who runs the program.
void loader(Random &r, Case &c)
{
    const std::string override(OVERRIDE_DIR);
    // One draw for the whole group, so at most one of these settings is added here; 88 cases in
    // 100 get none.
    const std::size_t e = r.below(100);
    if (e < 5) {
        c.env.push_back("LD_LIBRARY_PATH=" + override);
        tag(c, "LD_LIBRARY_PATH of modules named compat and files");
    } else if (e < 7) {
        c.env.emplace_back("LD_LIBRARY_PATH=/nonexistent");
        tag(c, "LD_LIBRARY_PATH of nothing");
    } else if (e < 10) {
        c.env.push_back("LD_AUDIT=" + override + "/libdiffaudit.so");
        tag(c, "LD_AUDIT that redirects compat and files");
    } else if (e < 11) {
        c.env.emplace_back("LD_AUDIT=libmissingaudit.so");
        tag(c, "LD_AUDIT of a missing library");
    } else if (e < 12) {
        c.env.emplace_back("LD_LIBRARY_PATH=");
        tag(c, "empty LD_LIBRARY_PATH");
    }
    static const std::vector<std::string> locales{"LANG=C.UTF-8", "LC_ALL=C.UTF-8",
                                                  "LC_ALL=tr_TR.UTF-8", "LANG=tr_TR.UTF-8",
                                                  "LC_CTYPE=C.UTF-8"};
    // Drawn apart from the loader's settings, so that a locale can go with one of them.
    if (r.percent(10)) {
        c.env.push_back(r.pick(locales));
        tag(c, "a locale");
    }
    const std::size_t f = r.below(100);
    if (f < 5) {
        c.ldsopreload = std::string(preloaded) + "\n";
        tag(c, "/etc/ld.so.preload of a library that names users");
    } else if (f < 7) {
        // An empty string still fills the optional, so generate's test for a case without the file
        // does not pass.
        c.ldsopreload = "";
        tag(c, "empty /etc/ld.so.preload");
    } else if (f < 8) {
        c.ldsopreload = " \n\t\n";
        tag(c, "blank /etc/ld.so.preload");
    } else if (f < 9) {
        c.ldsopreload = "libmissing.so\n";
        tag(c, "/etc/ld.so.preload of a missing library");
    }
    // Who runs it.
    const std::size_t i = r.below(100);
    if (i < 5) {
        c.ids = Ids::SetuidCopy;
        c.real = r.percent(50) ? 4221 : 0;
        tag(c, "a set-user-ID copy");
    } else if (i < 9) {
        c.ids = Ids::EffectiveNotReal;
        c.real = r.percent(50) ? 4221 : 0;
        tag(c, "effective ID not the real one");
    }
}

// Sizes, oddities, IDs and the files' state.
void files(Random &r, Case &c)
{
    if (c.conf == Conf::Text && r.percent(2)) {
        // Past what the program reads of it: a comment block around the lines.
        std::string block;
        // Each comment line is 81 bytes, so the loop stops at 865 lines, or 70065 bytes, which is
        // past 64 KiB (65536).
        while (block.size() <= 70000)
            block += "# " + std::string(78, '=') + "\n";
        // In front, the block pushes the real lines past 64 KiB; behind, it leaves them within
        // reach. The extra newline keeps the block from joining a last line that lacks its own.
        c.nsswitch = r.percent(50) ? block + c.nsswitch : c.nsswitch + "\n" + block;
        tag(c, "nsswitch.conf over 64 KiB");
    }
    if (r.percent(30))
        oddities(r, c);
    if (r.percent(3)) {
        c.passwd.erase(0, c.passwd.find('\n') + 1);
        tag(c, "passwd without root");
    }
    if (r.percent(4)) {
        // The IDs reach 2^32 - 2 and, with half at 2^31, pass the largest signed 32-bit number.
        // Each also goes into extra, so that uidsof has it looked up.
        for (const Named &n : std::array<Named, 3>{
                 {{"big", 4294967294U}, {"half", 2147483648U}, {"nobody", 65534}}}) {
            c.passwd += user(n.name, n.uid);
            c.extra.push_back(n.uid);
        }
        // Has no record in the file, so the lookups include a large ID that the files miss.
        c.extra.push_back(4294967293U);
        tag(c, "large user IDs");
    }
    // Only the file's state changes; the text drawn for it stays in the case.
    const std::size_t pf = r.below(100);
    if (pf < 3) {
        c.passwdfile = Passwdfile::Unreadable;
        tag(c, "passwd unreadable (EACCES)");
    } else if (pf < 5) {
        c.passwdfile = Passwdfile::Absent;
        tag(c, "no passwd");
    }
}

// The loader's variables given twice, in either order, one of them empty:
// the loader takes the last LD_PRELOAD and LD_LIBRARY_PATH and, in some
// releases, every LD_AUDIT.
void twice(Random &r, Case &c)
{
    const std::string override(OVERRIDE_DIR);
    const std::size_t t = r.below(100);
    std::pair<std::string, std::string> given;
    // 3 cases in 100 for each variable. These come on top of what loader put in env, so
    // LD_LIBRARY_PATH or LD_AUDIT may even be there three times.
    if (t < 3) {
        given = {"LD_PRELOAD=", "LD_PRELOAD=" + std::string(preloaded)};
        tag(c, "LD_PRELOAD twice, once empty");
    } else if (t < 6) {
        given = {"LD_LIBRARY_PATH=", "LD_LIBRARY_PATH=" + override};
        tag(c, "LD_LIBRARY_PATH twice, once empty");
    } else if (t < 9) {
        given = {"LD_AUDIT=", "LD_AUDIT=" + override + "/libdiffaudit.so"};
        tag(c, "LD_AUDIT twice, once empty");
    } else {
        return;
    }
    // Both orders are needed, because what a doubled variable does may hang on which entry comes
    // last.
    if (r.percent(50))
        std::swap(given.first, given.second);
    c.env.push_back(given.first);
    c.env.push_back(given.second);
}

// Now and then a cache daemon.
void daemon(Random &r, Case &c)
{
    // 4 cases in 100 get a daemon that answers, 2 one that is gone and 2 one with its passwd cache
    // off; 92 get none.
    const std::size_t d = r.below(100);
    if (d < 4)
        withdaemon(c, Daemon::Answers);
    else if (d < 6)
        withdaemon(c, Daemon::Gone);
    else if (d < 8)
        withdaemon(c, Daemon::PasswdOff);
}

Case generate(std::uint64_t seed, std::size_t index)
{
    // Each case from its own stream: a case is the same whatever the count.
    Random r(seed * 0x100000001b3U + index);
    Case c{.name = "generated " + std::to_string(index) + " of seed " + std::to_string(seed)};
    // 9 cases in 100 have a configuration file that is missing or cannot be read as a file; the
    // rest keep the default.
    const std::size_t k = r.below(100);
    if (k < 3) {
        c.conf = Conf::Absent;
        tag(c, "no nsswitch.conf");
    } else if (k < 5) {
        c.conf = Conf::Unreadable;
        tag(c, "nsswitch.conf unreadable (EACCES)");
    } else if (k < 7) {
        c.conf = Conf::Directory;
        tag(c, "nsswitch.conf a directory (EISDIR)");
    } else if (k < 8) {
        c.conf = Conf::Loop;
        tag(c, "nsswitch.conf a symbolic link to itself (ELOOP)");
    } else if (k < 9) {
        c.conf = Conf::NotDirectory;
        tag(c, "nsswitch.conf under a file (ENOTDIR)");
    }
    // An unreadable file still needs contents, as it exists and only opening it fails. The other
    // special states have no text to draw.
    if (c.conf == Conf::Text || c.conf == Conf::Unreadable)
        c.nsswitch = generatednsswitch(r, c);
    // Must come before files, which inserts odd lines into this text, cuts its first line or
    // appends users to it.
    c.passwd = generatedpasswd(r, c);
    files(r, c);
    loader(r, c);
    const std::size_t p = r.below(100);
    if (p < 10) {
        c.preload = std::string(preloaded);
        tag(c, "LD_PRELOAD of a library that names users");
    } else if (p < 12) {
        c.preload = "libmissing.so";
        tag(c, "LD_PRELOAD of a missing library");
    }
    // Drawn last, so that the cases drawn before them stay as they were.
    twice(r, c);
    daemon(r, c);
    // Where glibc cannot open the file, its defaults hold: the files alone,
    // unless compat's lines or a preloaded library have a say.  A directory
    // opens, and only reading it fails, which releases since 2.33 take for
    // a failed lookup.
    // compat, which may be a release's default, is not followed in-process
    // through a line longer than the program reads at once.
    const bool longline = c.passwd.find(std::string(70000, 'g')) != std::string::npos;
    // A + or - counts only at the start of a line: after a newline, or as the first byte. A record
    // such as plus:x:+4262 therefore does not stop the case from being settled. If the text is
    // empty, index 0 gives the terminating NUL, which matches neither sign.
    if (c.conf != Conf::Text && c.conf != Conf::Directory && c.preload.empty() && c.env.empty() &&
        !c.ldsopreload && c.passwdfile == Passwdfile::Text && !longline &&
        c.passwd.find("\n+") == std::string::npos && c.passwd.find("\n-") == std::string::npos &&
        c.passwd[0] != '+' && c.passwd[0] != '-' &&
        (c.daemon == Daemon::None || c.daemon == Daemon::Gone))
        c.settled = Settled::FilesOnly;
    return c;
}

} // namespace

std::vector<uid_t> uidsof(const Case &c)
{
    // The common IDs come first and the case's own large ones after them, so a case without extras
    // is asked for the common list alone.
    std::vector<uid_t> all(users.begin(), users.end());
    all.insert(all.end(), c.extra.begin(), c.extra.end());
    return all;
}

std::vector<Case> cases(std::uint64_t seed, std::size_t generated)
{
    std::vector<Case> all = shipped();
    all.reserve(all.size() + generated);
    // The index is the case's number within its seed, so asking for more cases adds to the end of
    // the list and leaves the earlier ones unchanged.
    for (std::size_t i = 0; i < generated; ++i)
        all.push_back(generate(seed, i));
    return all;
}

} // namespace differential
