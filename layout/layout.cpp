// SPDX-License-Identifier: MIT
// The start-up layout of a static executable: which input sections a run
// that finds the user in the local files executes, in the order it first
// executes them, written as a linker script that puts them together, and
// the read-only data of their object files and of those whose data it
// reads, together, and the zero-initialised data that it touches.
//
//   startlayout script PROGRAM MAP SCRIPT   write the script from PROGRAM, linked with -Map=MAP
//   startlayout pages PROGRAM               print how many 4 KiB code pages a run executes
#include "trace.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>
#include <vector>

namespace {

// One input section, as the linker's map file places it.
struct Section {
    std::string output; // the output section it went to
    std::string name;
    std::uint64_t address, size;
    std::string file; // a linker script pattern for its object file
};

// A pattern for the object file that a map names: the archive's and the
// member's names for one in an archive, the object's name otherwise, each
// without the directories, which differ between machines and builds.
std::string pattern(const std::string &file)
{
    const std::size_t open = file.rfind('(');
    const auto base = [](const std::string &path) { return path.substr(path.rfind('/') + 1); };
    if (open != std::string::npos && file.back() == ')')
        return "*" + base(file.substr(0, open)) + ":" +
               file.substr(open + 1, file.size() - open - 2);
    return "*" + base(file);
}

// The input sections of the map's memory map.  A long section name stands
// on a line of its own, with its address, size and file on the next.
std::vector<Section> read_map(const std::string &path)
{
    std::ifstream in(path);
    std::vector<Section> sections;
    std::string line;
    std::string output;
    std::string pending;
    bool inmap = false;
    const std::regex input(R"(^ (\S+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+) (.+)$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (!inmap) {
            inmap = line == "Linker script and memory map";
            continue;
        }
        if (!line.empty() && line[0] == '.') {
            output = line.substr(0, line.find_first_of(" \t"));
            pending.clear();
        } else if (std::regex_match(line, m, input)) {
            const std::string name = m[1].matched ? m[1].str() : pending;
            const std::uint64_t size = std::stoull(m[3].str(), nullptr, 16);
            if (name != "*fill*" && size != 0)
                sections.push_back({output, name, std::stoull(m[2].str(), nullptr, 16), size,
                                    pattern(m[4].str())});
            pending.clear();
        } else if (line.size() > 1 && line[0] == ' ' && line[1] == '.' &&
                   line.find(' ', 1) == std::string::npos) {
            pending = line.substr(1);
        }
    }
    return sections;
}

bool starts(const std::string &s, const char *prefix)
{
    return s.rfind(prefix, 0) == 0;
}

// glibc builds a string function once for each instruction set and picks
// one as the CPU allows.  When one runs, all of its family are placed, so
// that the script does not depend on the machine that made it.
std::string family(const std::string &file)
{
    static const std::regex variant(
        R"(^(\*libc\.a:[a-z0-9_]+)-(sse2|ssse3|sse4_1|sse4_2|avx|avx2|avx512|evex|erms|rtm).*\.o$)");
    std::smatch m;
    return std::regex_match(file, m, variant) ? m[1].str() + "-" : "";
}

// The sections whose output section and own name satisfy wanted, by address.
std::vector<const Section *> by_address(const std::vector<Section> &sections,
                                        bool (*wanted)(const std::string &))
{
    std::vector<const Section *> found;
    for (const Section &s : sections)
        if (wanted(s.output) && wanted(s.name))
            found.push_back(&s);
    std::sort(found.begin(), found.end(),
              [](const Section *a, const Section *b) { return a->address < b->address; });
    return found;
}

// Code, and _fini's pieces with it: it runs at exit, and left in .fini it
// would sit at the far end of the executable segment, a page and its
// neighbours mapped for a few instructions.
bool code_name(const std::string &name)
{
    return starts(name, ".text") || name == ".fini";
}

// Read-only data that the linker does not merge: merged strings and
// constants are placed by the file that their code runs in.
bool data_name(const std::string &name)
{
    return starts(name, ".rodata") && !starts(name, ".rodata.str") && !starts(name, ".rodata.cst");
}

// Zero-initialised data: each page of it that a run touches is a fault of
// its own, which a layout shares.
bool bss_name(const std::string &name)
{
    return starts(name, ".bss");
}

// The section of sorted that holds address, or nullptr.
const Section *holding(const std::vector<const Section *> &sorted, std::uint64_t address)
{
    const auto after =
        std::upper_bound(sorted.begin(), sorted.end(), address,
                         [](std::uint64_t a, const Section *s) { return a < s->address; });
    if (after == sorted.begin() || address >= (*(after - 1))->address + (*(after - 1))->size)
        return nullptr;
    return *(after - 1);
}

// Puts in *code_order the sections of code (by address) that a run of
// program executes, in the order it first executes them, in *data_order
// the sections of data (by address) that it reads, in the order it first
// reads them, and in *bss_order the sections of bss (by address) that its
// instructions touch, in the order they first touch them.  Reads of data
// made by a variant (see family()) are left out: which of them runs depends
// on the CPU.  Returns what went wrong, or "".
std::string first_run(const std::string &program, const std::vector<const Section *> &code,
                      const std::vector<const Section *> &data,
                      const std::vector<const Section *> &bss,
                      std::vector<const Section *> *code_order,
                      std::vector<const Section *> *data_order,
                      std::vector<const Section *> *bss_order)
{
    std::set<const Section *> seen;
    const Section *last = nullptr;
    layout::Watch touched;
    if (!bss.empty()) {
        touched.lo = bss.front()->address & ~0xfffULL;
        touched.hi = (bss.back()->address + bss.back()->size + 0xfff) & ~0xfffULL;
        touched.access = [&](std::uint64_t address, std::uint64_t /*pc*/) {
            const Section *s = holding(bss, address);
            if (s != nullptr && seen.insert(s).second)
                bss_order->push_back(s);
        };
    }
    return layout::trace(
        program,
        [&](std::uint64_t pc) {
            if (last != nullptr && pc >= last->address && pc < last->address + last->size)
                return;
            last = holding(code, pc);
            if (last != nullptr && seen.insert(last).second)
                code_order->push_back(last);
        },
        [&](std::uint64_t address, std::uint64_t pc) {
            const Section *reader = holding(code, pc);
            const Section *read = holding(data, address);
            if (reader != nullptr && family(reader->file).empty() && read != nullptr &&
                seen.insert(read).second)
                data_order->push_back(read);
        },
        touched);
}

// The order in which code sections are placed: those that ran, in the order
// they first ran, except the families of variants (see family()).  Those
// come after the rest, since most of each family never runs on a given
// machine, grouped by instruction set (which the section name tells), so
// that the ones a machine picks lie together.
std::vector<const Section *> placement(const std::vector<const Section *> &order,
                                       const std::vector<const Section *> &code)
{
    std::vector<const Section *> placed;
    std::vector<std::string> families; // in the order one of each first ran
    for (const Section *s : order) {
        const std::string f = family(s->file);
        if (f.empty())
            placed.push_back(s);
        else if (std::find(families.begin(), families.end(), f) == families.end())
            families.push_back(f);
    }
    // Each variant of those families once, by instruction set, then by
    // family, then by file.
    std::vector<std::pair<std::size_t, const Section *>> variants; // family's rank, section
    for (const Section *c : code)
        if (const auto f = std::find(families.begin(), families.end(), family(c->file));
            f != families.end())
            variants.emplace_back(f - families.begin(), c);
    std::sort(variants.begin(), variants.end(), [](const auto &x, const auto &y) {
        return std::tie(x.second->name, x.first, x.second->file) <
               std::tie(y.second->name, y.first, y.second->file);
    });
    for (const auto &[rank, c] : variants)
        placed.push_back(c);
    return placed;
}

int script(const std::string &program, const std::string &mapfile, const std::string &out)
{
    const std::vector<Section> sections = read_map(mapfile);
    const std::vector<const Section *> code = by_address(sections, code_name);
    if (code.empty()) {
        std::cerr << "startlayout: " << mapfile << " places no code\n";
        return 1;
    }
    std::vector<const Section *> order;
    std::vector<const Section *> reads;
    std::vector<const Section *> touched;
    if (const std::string why = first_run(program, code, by_address(sections, data_name),
                                          by_address(sections, bss_name), &order, &reads, &touched);
        !why.empty()) {
        std::cerr << "startlayout: " << program << ": " << why << "\n";
        return 1;
    }

    std::ostringstream text;
    std::vector<std::string> files; // in the order their code is placed, then their data read
    const auto add = [&files](const std::string &file) {
        if (std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(file);
    };
    for (const Section *s : placement(order, code)) {
        text << "    " << s->file << "(" << s->name << ")\n";
        add(s->file);
    }
    // Files with no code that runs, smallest first, so that a large table of
    // which a little is read (the C locale's) does not push the rest away.
    std::stable_sort(reads.begin(), reads.end(),
                     [](const Section *a, const Section *b) { return a->size < b->size; });
    for (const Section *s : reads)
        add(s->file);
    // By file, not by section: the linker merges strings and constants
    // across files, so which of a file's sections the map shows varies.
    std::ostringstream data;
    for (const std::string &file : files)
        data << "    " << file << "(.rodata .rodata.*)\n";
    // The bss touched, smallest first, at the start of .bss, where the page
    // that the data ends on already holds some: a configuration's buffer
    // then does not push the rest onto pages of their own.
    std::stable_sort(touched.begin(), touched.end(),
                     [](const Section *a, const Section *b) { return a->size < b->size; });
    std::vector<std::string> bssfiles;
    std::ostringstream bss;
    for (const Section *s : touched)
        if (std::find(bssfiles.begin(), bssfiles.end(), s->file) == bssfiles.end()) {
            bssfiles.push_back(s->file);
            bss << "    " << s->file << "(.bss .bss.*)\n";
        }

    std::ofstream o(out);
    o << "/* SPDX-License-Identifier: MIT */\n"
         "/* The code that a run finding the user in the local files executes, in\n"
         "   the order it first executes it, and the read-only data of the same\n"
         "   object files and of those whose data it reads, after the rest, out of\n"
         "   the executable segment; and the zero-initialised data that it touches,\n"
         "   smallest first, at the start of .bss.  Made by layout/layout.cpp:\n"
         "   cmake --build build --target layout.  A pattern that matches nothing\n"
         "   leaves the default layout. */\n"
         "SECTIONS\n{\n  .text.hot :\n  {\n"
      << text.str() << "  }\n}\nINSERT BEFORE .text;\n\nSECTIONS\n{\n  .rodata.hot :\n  {\n"
      << data.str() << "  }\n}\nINSERT AFTER .rodata;\n\nSECTIONS\n{\n  .bss.hot (NOLOAD) :\n  {\n"
      << bss.str() << "  }\n}\nINSERT BEFORE .bss;\n";
    o.close();
    if (!o) {
        std::cerr << "startlayout: cannot write " << out << "\n";
        return 1;
    }
    return 0;
}

int pages(const std::string &program)
{
    std::size_t count = 0;
    if (const std::string why = layout::code_pages(program, &count); !why.empty()) {
        std::cerr << "startlayout: " << program << ": " << why << "\n";
        return 1;
    }
    std::cout << count << "\n";
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 4 && args[0] == "script")
            return script(args[1], args[2], args[3]);
        if (args.size() == 2 && args[0] == "pages")
            return pages(args[1]);
        std::cerr << "usage: startlayout script PROGRAM MAP SCRIPT\n"
                     "       startlayout pages PROGRAM\n";
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "startlayout: " << e.what() << "\n";
        return 1;
    }
}
