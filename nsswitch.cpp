// SPDX-License-Identifier: MIT
#include "nsswitch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::string_view unknown = "the sources of /etc/nsswitch.conf";
static_assert(unknown.size() < sizeof Passwdorder::others);

// The configuration, and then the lines of /etc/passwd, one after the other.
std::array<char, nsswitchmax> buffer;

// White space as glibc reads the file, in the C locale.
bool space(char c)
{
    return c == ' ' || static_cast<unsigned char>(c - '\t') <= '\r' - '\t';
}

// The first n bytes of s, and what follows them, n at most its size: not
// substr, whose range check would bring C++ exceptions into the program.
std::string_view head(std::string_view s, std::size_t n)
{
    return {s.data(), std::min(n, s.size())};
}

std::string_view tail(std::string_view s, std::size_t n)
{
    s.remove_prefix(std::min(n, s.size()));
    return s;
}

// The word at the front of s, up to white space, stop or also, taken off it.
std::string_view word(std::string_view &s, char stop, char also = '\0')
{
    std::size_t end = 0;
    while (end < s.size() && !space(s[end]) && s[end] != stop && s[end] != also)
        ++end;
    const std::string_view w = head(s, end);
    s.remove_prefix(end);
    return w;
}

std::string_view skipspace(std::string_view s)
{
    while (!s.empty() && space(s.front()))
        s.remove_prefix(1);
    return s;
}

// Whether a is b, lower case, in any case.
bool sameletters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != b[i])
            return false;
    return true;
}

// Whether glibc's match of a depends on the invoker's locale: it compares in
// any case as that locale lowers letters, and a Turkish one lowers I to a
// dotless i, so that a lower-case i matches no I there.
bool bylocale(std::string_view a)
{
    return a.find('i') != std::string_view::npos;
}

// The line up to its first NUL: glibc reads each line as a C string.
std::string_view cstring(std::string_view line)
{
    return head(line, line.find('\0'));
}

enum class Action { doreturn, docontinue, merge };

// What a list of sources says, as both generations of glibc's reader
// take it: up to the end, or up to a source whose bracketed items are
// not glibc's.
struct Sources {
    bool whole;             // read to the end, no item refused
    bool bylocale;          // an item that the invoker's locale may refuse
    int count;              // the sources read before the end or the refusal
    std::string_view first; // the first source's name
    Action success;         // what it does on success
};

// One [!]STATUS=ACTION item at the front of s, taken off it; false if it
// is not glibc's.  What it makes of a success is set in success, and
// whether the locale decides in locale.
bool item(std::string_view &s, Action &success, bool &locale)
{
    static constexpr std::array<std::string_view, 4> statuses{"success", "notfound", "unavail",
                                                              "tryagain"};
    const bool negated = !s.empty() && s.front() == '!';
    if (negated)
        s.remove_prefix(1);
    const std::string_view status = word(s, '=', ']');
    s = skipspace(s);
    if (s.empty() || s.front() != '=' ||
        std::ranges::none_of(statuses, [&](std::string_view n) { return sameletters(status, n); }))
        return false;
    s = skipspace(tail(s, 1));
    const std::string_view name = word(s, '=', ']');
    Action action = Action::doreturn;
    if (sameletters(name, "continue"))
        action = Action::docontinue;
    else if (sameletters(name, "merge"))
        action = Action::merge;
    else if (!sameletters(name, "return"))
        return false;
    if (sameletters(status, "success") != negated)
        success = action;
    locale = locale || bylocale(status) || bylocale(name);
    s = skipspace(s);
    return true;
}

Sources sources(std::string_view s)
{
    Sources list{true, false, 0, {}, Action::doreturn};
    while (!(s = skipspace(s)).empty()) {
        const std::string_view name = word(s, '[');
        if (name.empty()) // items where a source should be: the list ends
            break;
        Action success = Action::doreturn;
        s = skipspace(s);
        if (!s.empty() && s.front() == '[') {
            s = skipspace(tail(s, 1));
            do {
                if (!item(s, success, list.bylocale)) {
                    list.whole = false;
                    return list;
                }
            } while (s.empty() || s.front() != ']');
            s.remove_prefix(1);
        }
        if (list.count++ == 0) {
            list.first = name;
            list.success = success;
        }
    }
    return list;
}

// What one generation of glibc's reader makes of the passwd database.
struct Reading {
    enum { defaults, listed, notfollowed } kind;
    Sources list;
    std::string_view line; // the passwd line's sources, where listed
};

bool localfiles(std::string_view source)
{
    return source == "files" || source == "compat";
}

// The passwd line as the reader before glibc 2.33 reads one line of the
// file: a comment cut at any #, one byte ending the database's name (a
// blank before the colon leaves the colon to the first source), a list cut
// at a refused item, no effect of other lines.
void classic(std::string_view line, Reading &r, int &lines)
{
    std::string_view text = skipspace(head(line, line.find('#')));
    const std::string_view name = word(text, ':');
    if (name != "passwd" || text.empty())
        return;
    ++lines;
    r.line = tail(text, 1);
    r.list = sources(r.line);
    // No source before the cut: no list, and so the defaults.
    r.kind = r.list.bylocale     ? Reading::notfollowed
             : r.list.count == 0 ? Reading::defaults
                                 : Reading::listed;
}

// The databases whose line glibc reads from 2.33 on, by their exact
// names; 2.36 and 2.41 know the same (tried against each).  A line of any
// other is skipped whatever it holds.
bool knowndatabase(std::string_view name)
{
    static constexpr std::array<std::string_view, 17> known{
        "aliases",  "ethers",   "group",         "gshadow",      "hosts",        "initgroups",
        "netgroup", "networks", "passwd",        "protocols",    "publickey",    "rpc",
        "services", "shadow",   "passwd_compat", "group_compat", "shadow_compat"};
    return std::ranges::find(known, name) != known.end();
}

// The same from glibc 2.33 on: no comment, blanks and colons after the
// name skipped, and a line of a database that glibc knows whose items are
// refused voiding the whole file (only a bracket can be refused).  The
// line's newline, which it keeps where no NUL cut the line (newline), may
// end the name: "passwd" alone is a passwd line with no source.
void current(std::string_view line, bool newline, Reading &r, int &lines)
{
    std::string_view text = skipspace(line);
    const std::string_view name = word(text, ':');
    if (name.empty() || (text.empty() && !newline) || !knowndatabase(name))
        return;
    while (!text.empty() && (space(text.front()) || text.front() == ':'))
        text.remove_prefix(1);
    const bool passwd = name == "passwd";
    if (!passwd && text.find('[') == std::string_view::npos)
        return;
    const Sources list = sources(text);
    if (!list.whole || list.bylocale) {
        r.kind = Reading::notfollowed;
        lines = -1;
    } else if (passwd) {
        ++lines;
        r.line = text;
        r.list = list;
        // An empty list: no source to ask, and the lookup fails.
        r.kind = list.count == 0 ? Reading::notfollowed : Reading::listed;
    }
}

// Whether a success in the files is the answer: they come first, and it
// returns or nothing follows it.
bool filesanswer(const Reading &r)
{
    const Sources &l = r.list;
    return r.kind == Reading::defaults ||
           (r.kind == Reading::listed && localfiles(l.first) &&
            (l.success == Action::doreturn || (l.success == Action::docontinue && l.count == 1)));
}

// Where a release's default may be compat, its + and - lines count.
bool compatfirst(const Reading &r)
{
    return r.kind == Reading::defaults || (r.kind == Reading::listed && r.list.first == "compat");
}

bool onlyfiles(const Reading &r)
{
    return r.kind == Reading::defaults ||
           (r.kind == Reading::listed && r.list.count == 1 && localfiles(r.list.first));
}

void setothers(Passwdorder &order, std::string_view names)
{
    std::memcpy(order.others, names.data(), names.size());
    order.others[names.size()] = '\0';
}

// Names the sources other than the files, if both readers see the same
// list and they all fit; else says what could not be followed.
void nameothers(Passwdorder &order, const Reading &a, const Reading &b)
{
    if (a.kind == Reading::defaults && b.kind == Reading::defaults)
        return;
    setothers(order, unknown);
    if (a.kind != Reading::listed || b.kind != Reading::listed || skipspace(a.line) != b.line ||
        !a.list.whole || !b.list.whole)
        return;
    order.others[0] = '\0';
    std::size_t used = 0;
    std::string_view s = b.line;
    for (int n = 0; n < b.list.count; ++n) {
        s = skipspace(s);
        const std::string_view name = word(s, '[');
        if (s = skipspace(s); !s.empty() && s.front() == '[') // items, whole: one ] ends them
            s = tail(s, s.find(']') + 1);
        if (localfiles(name))
            continue;
        const std::string_view sep = used == 0 ? "" : ", ";
        if (used + sep.size() + name.size() >= sizeof order.others) {
            setothers(order, unknown);
            return;
        }
        std::memcpy(order.others + used, sep.data(), sep.size());
        std::memcpy(order.others + used + sep.size(), name.data(), name.size());
        used += sep.size() + name.size();
        order.others[used] = '\0';
    }
}

// glibc's defaults: the files (or compat) alone.
constexpr Passwdorder defaults{true, true, true, {}, 0};

Passwdorder notread(int err)
{
    Passwdorder order{false, false, false, {}, err};
    setothers(order, unknown);
    return order;
}

// What one line of /etc/passwd is to compat, as the files read it: blank
// and comment lines are skipped, + and - lines are compat's own, and a
// record of the user is one whose ID field is uid and whose group field is
// a number, which the files take for certain.  A NUL is not followed.
enum class Passwdline { other, record, special };

Passwdline passwdline(std::string_view line, std::string_view uid)
{
    if (line.find('\0') != std::string_view::npos)
        return Passwdline::special;
    line = skipspace(line);
    if (line.empty() || line.front() == '#')
        return Passwdline::other;
    if (line.front() == '+' || line.front() == '-')
        return Passwdline::special;
    std::array<std::string_view, 4> fields{}; // name, password, ID, group
    for (std::string_view &field : fields) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos)
            return Passwdline::other;
        field = head(line, colon);
        line = tail(line, colon + 1);
    }
    const bool number = !fields[3].empty() &&
                        std::ranges::all_of(fields[3], [](char c) { return c >= '0' && c <= '9'; });
    return fields[2] == uid && number ? Passwdline::record : Passwdline::other;
}

// The user ID in decimal, in digits.
std::string_view decimal(uid_t uid, std::array<char, 16> &digits)
{
    return {digits.data(),
            static_cast<std::size_t>(std::to_chars(digits.begin(), digits.end(), uid).ptr -
                                     digits.data())};
}

// Takes the whole lines at the front of text off it; true once one decides.
bool decided(std::string_view &text, std::string_view uid, bool &asfiles)
{
    for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;) {
        const Passwdline kind = passwdline(head(text, end), uid);
        text = tail(text, end + 1);
        if (kind != Passwdline::other) {
            asfiles = kind == Passwdline::record;
            return true;
        }
    }
    return false;
}

} // namespace

Passwdorder passwdorder(std::string_view conf)
{
    Reading a{Reading::defaults, {}, {}};
    Reading b{Reading::defaults, {}, {}};
    int alines = 0;
    int blines = 0; // or -1 once the file is void
    while (!conf.empty()) {
        const std::size_t end = conf.find('\n');
        // glibc reads each line as a C string.
        const std::string_view line = cstring(head(conf, end));
        classic(line, a, alines);
        // From 2.33, a last line without its newline is not read.
        if (end != std::string_view::npos && blines >= 0)
            current(line, line.size() == end, b, blines);
        conf = tail(conf, end == std::string_view::npos ? end : end + 1);
    }
    // Which of two lines counts is not the same across these releases.
    if (alines > 1)
        a.kind = Reading::notfollowed;
    if (blines > 1)
        b.kind = Reading::notfollowed;
    Passwdorder order{filesanswer(a) && filesanswer(b),
                      compatfirst(a) || compatfirst(b),
                      onlyfiles(a) && onlyfiles(b),
                      {},
                      0};
    nameothers(order, a, b);
    return order;
}

Passwdorder readpasswdorder()
{
    const int fd = open("/etc/nsswitch.conf", O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // What every release takes for lasting, and so answers with its
        // defaults; anything else some release retries, or fails.
        const int err = errno;
        return err == EACCES || err == EISDIR || err == ELOOP || err == ENOENT || err == ENOTDIR ||
                       err == EPERM
                   ? defaults
                   : notread(err);
    }
    std::size_t len = 0;
    int err = 0;
    while (len < buffer.size()) {
        const ssize_t n = read(fd, buffer.data() + len, buffer.size() - len);
        if (n > 0)
            len += static_cast<std::size_t>(n);
        else if (n == 0)
            break;
        else if (errno != EINTR) {
            err = errno;
            break;
        }
    }
    close(fd);
    if (err != 0)
        return notread(err);
    // One that fills the buffer may go on past it.
    return len < buffer.size() ? passwdorder(std::string_view(buffer.data(), len)) : notread(0);
}

bool compatasfiles(std::string_view passwd, uid_t uid)
{
    std::array<char, 16> digits{};
    const std::string_view id = decimal(uid, digits);
    bool asfiles = true;
    if (!decided(passwd, id, asfiles) && !passwd.empty())
        asfiles = passwdline(passwd, id) != Passwdline::special;
    return asfiles;
}

bool readcompatasfiles(uid_t uid)
{
    // What the files cannot open, compat cannot either: neither has a record.
    const int fd = open("/etc/passwd", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    std::array<char, 16> digits{};
    const std::string_view id = decimal(uid, digits);
    bool asfiles = false;
    std::size_t kept = 0; // the start of a line, at the buffer's front
    for (;;) {
        const ssize_t n = read(fd, buffer.data() + kept, buffer.size() - kept);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // The end, where the last line needs no newline; or an error.
            asfiles = n == 0 && compatasfiles(std::string_view(buffer.data(), kept), uid);
            break;
        }
        std::string_view text(buffer.data(), kept + static_cast<std::size_t>(n));
        if (decided(text, id, asfiles))
            break;
        if (text.size() == buffer.size()) // a line too long to follow
            break;
        std::memmove(buffer.data(), text.data(), text.size());
        kept = text.size();
    }
    close(fd);
    return asfiles;
}
