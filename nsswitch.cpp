// SPDX-License-Identifier: MIT
#include "nsswitch.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::string_view unknown = "the sources of /etc/nsswitch.conf";
static_assert(unknown.size() < sizeof Passwdorder::others);

// White space as glibc reads the file, in the C locale.
bool space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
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

// The word at the front of s, up to white space or stop, taken off it.
std::string_view word(std::string_view &s, char stop)
{
    std::size_t end = 0;
    while (end < s.size() && !space(s[end]) && s[end] != stop)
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

bool sameletters(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if ((a[i] | 0x20) != b[i])
            return false;
    return true;
}

// glibc's default: the files alone.
constexpr Passwdorder filesalone{true, {}, 0};

// The order that the files' configuration cannot be followed to.
Passwdorder notfollowed()
{
    Passwdorder order{false, {}, 0};
    std::memcpy(order.others, unknown.data(), unknown.size());
    return order;
}

// One bracketed item list, its brackets stripped: [!]STATUS=ACTION, each
// word in any case.  Whether it is one glibc takes for passwd; what it
// makes of a success, whether it goes on to the next source, is set in
// successcontinues.
bool actions(std::string_view items, bool &successcontinues)
{
    static constexpr std::array<std::string_view, 4> statuses{"success", "notfound", "unavail",
                                                              "tryagain"};
    while (!(items = skipspace(items)).empty()) {
        const bool negated = items.front() == '!';
        if (negated)
            items.remove_prefix(1);
        const std::string_view status = word(items, '=');
        items = skipspace(items);
        if (items.empty() || items.front() != '=')
            return false;
        items = skipspace(tail(items, 1));
        const std::string_view action = word(items, '=');
        bool known = false;
        for (const std::string_view s : statuses)
            known = known || sameletters(status, s);
        // merge is for groups: glibc fails a passwd lookup that meets it.
        if (!known || !(sameletters(action, "return") || sameletters(action, "continue")))
            return false;
        if (sameletters(status, "success") != negated)
            successcontinues = sameletters(action, "continue");
    }
    return true;
}

// Adds name to the other sources of order, if it fits whole.
void addother(Passwdorder &order, std::string_view name)
{
    const std::size_t used = std::strlen(order.others);
    const std::string_view sep = used == 0 ? "" : ", ";
    if (used + sep.size() + name.size() >= sizeof order.others)
        return;
    std::memcpy(order.others + used, sep.data(), sep.size());
    std::memcpy(order.others + used + sep.size(), name.data(), name.size());
}

// The order that one passwd line's list of sources gives.
Passwdorder sources(std::string_view list)
{
    Passwdorder order{false, {}, 0};
    bool first = true;         // no source yet
    bool afterfirst = false;   // the items that come next are the first source's
    bool firstisfiles = false; // and it is the local files
    bool successcontinues = false;
    while (!(list = skipspace(list)).empty()) {
        if (list.front() != '[') {
            const std::string_view name = word(list, '[');
            const bool files = name == "files" || name == "compat";
            afterfirst = first;
            firstisfiles = first ? files : firstisfiles;
            first = false;
            if (!files)
                addother(order, name);
            continue;
        }
        const std::size_t close = list.find(']');
        bool later = false; // another source's: only checked
        if (first || close == std::string_view::npos ||
            !actions(head(tail(list, 1), close - 1), afterfirst ? successcontinues : later))
            return notfollowed();
        list.remove_prefix(close + 1);
    }
    if (first) // no source at all: glibc fails the lookup
        return notfollowed();
    order.filesfirst = firstisfiles && !successcontinues;
    return order;
}

} // namespace

Passwdorder passwdorder(std::string_view conf)
{
    std::string_view line; // the passwd line's list of sources
    bool found = false;
    while (!conf.empty()) {
        std::size_t end = conf.find('\n');
        if (end == std::string_view::npos)
            end = conf.size();
        std::string_view text = head(conf, end);
        conf.remove_prefix(end == conf.size() ? end : end + 1);
        // A comment runs to the end of the line, and glibc reads each line
        // as a C string.
        text = skipspace(head(text, std::min(text.find('#'), text.find('\0'))));
        const std::string_view name = word(text, ':');
        if (name != "passwd") {
            // Another database, unless a glibc that reads names in any case
            // could take it for this one.
            if (sameletters(name, "passwd"))
                return notfollowed();
            continue;
        }
        // Only the one line, with one colon: releases differ on which of
        // two lines counts and on a line without its colon.
        text = skipspace(text);
        if (found || text.empty() || text.front() != ':')
            return notfollowed();
        text = skipspace(tail(text, 1));
        if (!text.empty() && text.front() == ':')
            return notfollowed();
        line = text;
        found = true;
    }
    return found ? sources(line) : filesalone;
}

Passwdorder readpasswdorder()
{
    static std::array<char, nsswitchmax> conf;
    const int fd = open("/etc/nsswitch.conf", O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT || errno == ENOTDIR ? filesalone : Passwdorder{false, {}, errno};
    std::size_t len = 0;
    int err = 0;
    while (len < conf.size()) {
        const ssize_t n = read(fd, conf.data() + len, conf.size() - len);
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
        return Passwdorder{false, {}, err};
    // One that fills the buffer may go on past it.
    return len < conf.size() ? passwdorder(std::string_view(conf.data(), len)) : notfollowed();
}
