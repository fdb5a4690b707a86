// SPDX-License-Identifier: MIT
// The start-up layout of a static executable: which input sections a run
// that finds the user in the local files executes, in the order it first
// executes them, written as a linker script that puts them together, and
// the read-only data of their object files and of those whose data it
// reads, together, and the zero-initialised data that it touches.
//
//   startlayout script PROGRAM MAP SCRIPT   write the script from PROGRAM, linked with -Map=MAP
//   startlayout check PROGRAM MAP GOAL      under each CPU level, whether a run executes at
//                                           most GOAL 4 KiB code pages, all in the start region
#include "trace.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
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
    std::string file;        // a linker script pattern for its object file
    std::string path;        // its object file as the map names it
    std::uint64_t align = 0; // as its object file asks, once read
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
                                    pattern(m[4].str()), m[4].str()});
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
// one as the CPU allows.  When one of a family runs on any CPU level, all
// of it is placed, so that the script serves every CPU, whichever made it.
std::string family(const std::string &file)
{
    static const std::regex variant(
        R"(^(\*libc\.a:[a-z0-9_]+)-(sse2|ssse3|sse4|avx|evex|erms|rtm)[a-z0-9_-]*\.o$)");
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

// What a run executes: each 16-byte line of code that it executes, with the
// section it lies in (nullptr outside every section of the map, as in the
// PLT).  Sections start on 16 bytes at least, so wherever one is placed,
// a line lies on one page.
using Run = std::set<std::pair<const Section *, std::uint64_t>>;

// A run of program with the environment env (none where env is empty); what
// went wrong is thrown.
Run run(const std::string &program, const std::vector<const Section *> &code,
        const std::string &env)
{
    Run found;
    const Section *last = nullptr;
    const std::string why = layout::trace(
        program,
        [&](std::uint64_t pc) {
            if (last == nullptr || pc < last->address || pc >= last->address + last->size)
                last = holding(code, pc);
            found.emplace(last, pc & ~0xfULL);
        },
        {}, {}, env.empty() ? std::vector<std::string>{} : std::vector<std::string>{env});
    if (!why.empty())
        throw std::runtime_error(program + (env.empty() ? "" : " with " + env) + ": " + why);
    return found;
}

std::set<const Section *> sections_of(const Run &r)
{
    std::set<const Section *> out;
    for (const auto &[s, line] : r)
        if (s != nullptr)
            out.insert(s);
    return out;
}

// The pages of a run, but those of the sections in skip.
std::set<std::uint64_t> pages_of(const Run &r, const std::set<const Section *> &skip = {})
{
    std::set<std::uint64_t> out;
    for (const auto &[s, line] : r)
        if (!skip.contains(s))
            out.insert(line / 4096);
    return out;
}

// A run under a CPU level, told apart from what reading the level's tunable
// costs.  The tunable's own sections are those that a run with the same
// names unmasked executes and a plain run does not; the rest of its cost
// is the pages that it adds to a plain run elsewhere.
struct LevelRun {
    Run masked;                    // the run under the level
    std::set<const Section *> own; // the tunable's own sections
    std::size_t reading = 0;       // the pages that reading it adds beyond them
};

LevelRun level_run(const std::string &program, const std::vector<const Section *> &code,
                   const Run &plain, const layout::Level &level)
{
    LevelRun r;
    if (level.masked.empty()) {
        r.masked = plain;
        return r;
    }
    r.masked = run(program, code, level.masked);
    const Run unmasked = run(program, code, level.unmasked);
    const std::set<const Section *> before = sections_of(plain);
    for (const Section *s : sections_of(unmasked))
        if (!before.contains(s))
            r.own.insert(s);
    // Reading may also leave a page of a plain run's unrun: none is taken off.
    const std::size_t read = pages_of(unmasked, r.own).size();
    const std::size_t before_pages = pages_of(plain).size();
    r.reading = read > before_pages ? read - before_pages : 0;
    return r;
}

// The code sections that a run executes under a lower CPU level but not as
// the CPU is, less the tunable's own: the code that a CPU of that level
// selects, by address.
std::vector<const Section *> levels_own(const std::vector<const Section *> &order,
                                        const std::vector<LevelRun> &levels)
{
    const std::set<const Section *> ran(order.begin(), order.end());
    std::set<const Section *> found;
    for (const LevelRun &r : levels)
        for (const Section *s : sections_of(r.masked))
            if (!ran.contains(s) && !r.own.contains(s))
                found.insert(s);
    std::vector<const Section *> own(found.begin(), found.end());
    std::sort(own.begin(), own.end(),
              [](const Section *a, const Section *b) { return a->address < b->address; });
    return own;
}

// Each code section's alignment, as its object file asks (objdump -h of
// each archive and object that the map names), so that a layout is
// simulated as the linker will lay it out.
void read_alignments(std::vector<Section> *sections)
{
    std::map<std::pair<std::string, std::string>, std::uint64_t> found; // (path, section)
    std::set<std::string> files;
    const auto file_of = [](const std::string &path) { return path.substr(0, path.find('(')); };
    for (const Section &s : *sections)
        if (code_name(s.name))
            files.insert(file_of(s.path));
    const std::regex member(R"(^(\S+):\s+file format )");
    const std::regex line(
        R"(^\s*\d+ (\S+)\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+[0-9a-f]+\s+2\*\*(\d+)$)");
    for (const std::string &file : files) {
        if (file.find('\'') != std::string::npos)
            continue;
        // The map's own paths, quoted, to binutils' objdump: a build tool's
        // command, not an outside input's.
        // NOLINTNEXTLINE(cert-env33-c)
        FILE *dump = popen(("objdump -h '" + file + "' 2>/dev/null").c_str(), "r");
        if (dump == nullptr)
            continue;
        std::string in;
        std::array<char, 4096> buffer{};
        for (std::size_t n; (n = fread(buffer.data(), 1, buffer.size(), dump)) > 0;)
            in.append(buffer.data(), n);
        pclose(dump);
        std::istringstream text(in);
        std::string current = file;
        std::smatch m;
        for (std::string l; std::getline(text, l);) {
            if (std::regex_search(l, m, member))
                current = m[1].str() == file ? file : file + "(" + m[1].str() + ")";
            else if (std::regex_match(l, m, line))
                found[{current, m[1].str()}] = 1ULL << std::stoul(m[2].str());
        }
    }
    for (Section &s : *sections)
        if (const auto a = found.find({s.path, s.name}); a != found.end())
            s.align = a->second;
}

// The alignment of a section: as its object file asks, or else what its
// address in the map shows, at most 64 bytes.
std::uint64_t alignment(const Section *s)
{
    if (s->align != 0)
        return std::max<std::uint64_t>(s->align, 1);
    std::uint64_t a = 64;
    while (a > 16 && s->address % a != 0)
        a /= 2;
    return a;
}

// The pages that the runs under the CPU levels execute with the sections
// of placed laid out in a given order, as the linker would, from start,
// each on its alignment: by the most that a level executes, then by their
// sum.
class Simulation {
  public:
    using Cost = std::pair<std::uint64_t, std::uint64_t>;

    Simulation(const std::vector<const Section *> &placed, std::uint64_t start,
               const std::vector<LevelRun> &levels)
        : placed_(placed), start_(start), at_(placed.size())
    {
        // Per level, each section's executed lines as offsets into it; lines
        // outside the sections placed keep their own pages.
        std::map<const Section *, std::size_t> index;
        for (std::size_t i = 0; i < placed.size(); ++i)
            index.emplace(placed[i], i);
        for (const LevelRun &level : levels) {
            Lines &lines = lines_.emplace_back();
            lines.of.resize(placed.size());
            for (const auto &[s, line] : level.masked) {
                if (level.own.contains(s))
                    continue;
                if (const auto i = index.find(s); i != index.end())
                    lines.of[i->second].push_back(line - s->address);
                else
                    lines.fixed.insert(line / 4096);
            }
        }
    }

    Cost cost(const std::vector<std::size_t> &order)
    {
        std::uint64_t address = start_;
        for (const std::size_t i : order) {
            const std::uint64_t a = alignment(placed_[i]);
            address = (address + a - 1) / a * a;
            at_[i] = address;
            address += placed_[i]->size;
        }
        Cost c{0, 0};
        for (const Lines &level : lines_) {
            const std::uint64_t pages = count(level);
            c.first = std::max(c.first, pages);
            c.second += pages;
        }
        return c;
    }

  private:
    struct Lines {
        std::vector<std::vector<std::uint64_t>> of; // by index in placed
        std::set<std::uint64_t> fixed;              // pages outside them
    };

    // The distinct pages of one level's lines where cost() laid them.
    std::uint64_t count(const Lines &level)
    {
        ++evaluation_;
        std::uint64_t pages = 0;
        const auto mark = [&](std::uint64_t page) {
            if (page >= seen_.size())
                seen_.resize(page + 1, 0);
            if (seen_[page] != evaluation_) {
                seen_[page] = evaluation_;
                ++pages;
            }
        };
        for (const std::uint64_t page : level.fixed)
            mark(page);
        for (std::size_t i = 0; i < level.of.size(); ++i)
            for (const std::uint64_t offset : level.of[i])
                mark((at_[i] + offset) / 4096);
        return pages;
    }

    const std::vector<const Section *> &placed_;
    std::uint64_t start_;
    std::vector<Lines> lines_;
    std::vector<std::uint64_t> at_;   // each section's address, by index in placed
    std::vector<std::uint64_t> seen_; // the evaluation that last marked a page
    std::uint64_t evaluation_ = 0;
};

// Reorders the first movable sections of placed so that the runs under the
// CPU levels execute as few pages as may be (see Simulation): one at a time
// is moved to wherever it gains most, in a fixed order, until no move
// gains, so that the same runs give the same layout.  Returns the cost.
Simulation::Cost pack(std::vector<const Section *> *placed, std::size_t movable,
                      std::uint64_t start, const std::vector<LevelRun> &levels)
{
    Simulation simulation(*placed, start, levels);
    std::vector<std::size_t> order(placed->size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    const auto at = [&order](std::size_t k) {
        return order.begin() + static_cast<std::ptrdiff_t>(k);
    };
    auto best = simulation.cost(order);
    for (bool moved = true; moved;) {
        moved = false;
        for (std::size_t from = 0; from < movable; ++from) {
            const std::size_t item = order[from];
            order.erase(at(from));
            std::size_t where = from;
            for (std::size_t to = 0; to < movable; ++to) {
                order.insert(at(to), item);
                if (const auto c = simulation.cost(order); to != from && c < best) {
                    best = c;
                    where = to;
                }
                order.erase(at(to));
            }
            order.insert(at(where), item);
            moved = moved || where != from;
        }
    }
    std::vector<const Section *> packed(order.size());
    std::transform(order.begin(), order.end(), packed.begin(),
                   [placed](std::size_t i) { return (*placed)[i]; });
    *placed = packed;
    return best;
}

// Where a variant goes among its kind, by the instruction set that its file
// names.  A CPU picks the best that it has of each family, so those a CPU
// of one level picks lie together: from AVX-512's down to SSE2's, those of
// AVX2 next to the SSE2 ones that such a CPU still takes (strstr's) and
// those of SSE4 and SSSE3 beside the SSE2 ones that they mix with.  Last,
// those that only some CPUs prefer: TSX's, Xeon Phi's, Atom's and the plain
// string instructions'.
int rank(const std::string &file)
{
    const auto has = [&file](const char *isa) { return file.find(isa) != std::string::npos; };
    if (has("-rtm") || has("-no-vzeroupper") || has("-no-bsf") || file == family(file) + "erms.o")
        return 5;
    if (has("-avx512"))
        return 0;
    if (has("-evex"))
        return 1;
    if (has("-avx"))
        return 2;
    if (has("-sse2"))
        return 3;
    return 4; // SSSE3, SSE4
}

// The order in which code sections are placed: those that ran as the CPU
// is, in the order they first ran, then those that only a lower CPU level
// runs, except the families of variants (see family()).  Those come after
// the rest, since most of each family never runs on a given machine: every
// variant of each family that ran on any level, by instruction set (see
// rank()), then by file, so that no machine's order of first runs decides
// theirs.
std::vector<const Section *> placement(const std::vector<const Section *> &order,
                                       const std::vector<const Section *> &lower,
                                       const std::vector<const Section *> &code)
{
    std::vector<const Section *> placed;
    std::set<std::string> families;
    for (const auto *list : {&order, &lower})
        for (const Section *s : *list) {
            const std::string f = family(s->file);
            if (!f.empty())
                families.insert(f);
            else if (std::find(placed.begin(), placed.end(), s) == placed.end())
                placed.push_back(s);
        }
    std::vector<const Section *> variants;
    std::copy_if(code.begin(), code.end(), std::back_inserter(variants),
                 [&families](const Section *c) { return families.contains(family(c->file)); });
    std::sort(variants.begin(), variants.end(), [](const Section *x, const Section *y) {
        return std::tuple(rank(x->file), x->file, x->name) <
               std::tuple(rank(y->file), y->file, y->name);
    });
    placed.insert(placed.end(), variants.begin(), variants.end());
    return placed;
}

// The bounds of the start region, .text.hot, as offsets from the load
// address: the span of the input sections that the map puts there.
std::pair<std::uint64_t, std::uint64_t> start_region(const std::vector<Section> &sections)
{
    std::uint64_t lo = UINT64_MAX;
    std::uint64_t hi = 0;
    for (const Section &s : sections)
        if (s.output == ".text.hot") {
            lo = std::min(lo, s.address);
            hi = std::max(hi, s.address + s.size);
        }
    return {lo, hi};
}

int script(const std::string &program, const std::string &mapfile, const std::string &out)
{
    std::vector<Section> sections = read_map(mapfile);
    read_alignments(&sections);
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

    const Run plain = run(program, code, "");
    const std::vector<layout::Level> all = layout::levels();
    std::vector<LevelRun> levels(all.size());
    std::transform(all.begin(), all.end(), levels.begin(), [&](const layout::Level &level) {
        return level_run(program, code, plain, level);
    });
    std::vector<const Section *> placed = placement(order, levels_own(order, levels), code);
    // Packed from two starts, the better kept: the order above, and the
    // order in which the program as built has them, so that a layout made
    // anew from a laid-out program is never worse than that program's.  The
    // variants that no level runs here move too: where one lies decides
    // where the code after it falls on its pages.
    const auto [lo, hi] = start_region(sections);
    const std::uint64_t start = lo < hi ? lo : code.front()->address;
    std::vector<const Section *> built = placed;
    std::sort(built.begin(), built.end(),
              [](const Section *a, const Section *b) { return a->address < b->address; });
    if (const auto c = pack(&placed, placed.size(), start, levels);
        pack(&built, built.size(), start, levels) < c)
        placed = built;

    std::ostringstream text;
    std::vector<std::string> files; // in the order their code is placed, then their data read
    const auto add = [&files](const std::string &file) {
        if (std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(file);
    };
    for (const Section *s : placed) {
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
         "/* The code that a run finding the user in the local files executes on\n"
         "   any x86-64 CPU, every variant of each string function that it runs\n"
         "   among it, in the order that executes fewest pages; the read-only data\n"
         "   of the same object files and of those whose data it reads, after the\n"
         "   rest, out of the executable segment; and the zero-initialised data\n"
         "   that it touches, smallest first, at the start of .bss.  Made by\n"
         "   layout/layout.cpp: cmake --build build --target layout.  A pattern\n"
         "   that matches nothing leaves the default layout. */\n"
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

// The file of a variant that a run executed which a CPU of level cannot
// run, or "".
std::string barred(const Run &r, const layout::Level &level)
{
    for (const Section *s : sections_of(r))
        for (const std::string &bar : level.barred)
            if (!family(s->file).empty() && s->file.find(bar) != std::string::npos)
                return s->file;
    return "";
}

// Under each CPU level: how many code pages a run executes, less those that
// reading the level's tunable costs, and how many of them lie outside the
// start region.  Fails where one is over goal or outside.
int check(const std::string &program, const std::string &mapfile, std::size_t goal)
{
    const std::vector<Section> sections = read_map(mapfile);
    const std::vector<const Section *> code = by_address(sections, code_name);
    const auto [lo, hi] = start_region(sections);
    if (lo >= hi) {
        std::cerr << "startlayout: " << mapfile << " has no start region (.text.hot)\n";
        return 1;
    }
    const Run plain = run(program, code, "");
    int status = 0;
    for (const layout::Level &level : layout::levels()) {
        const LevelRun r = level_run(program, code, plain, level);
        // A glibc that took no notice of the tunable would check nothing.
        if (const std::string ran = barred(r.masked, level); !ran.empty()) {
            std::cerr << "startlayout: " << program << " ran " << ran << " under " << level.masked
                      << ": glibc did not select code for " << level.name << "\n";
            return 1;
        }
        const std::set<std::uint64_t> pages = pages_of(r.masked, r.own);
        const std::size_t count = pages.size() - r.reading;
        const auto stray = std::count_if(pages.begin(), pages.end(), [lo = lo, hi = hi](auto page) {
            return page < lo / 4096 || page > (hi - 1) / 4096;
        });
        const bool met = count <= goal && stray == 0;
        std::cout << "  " << level.name << ": " << count << " code pages";
        if (!level.masked.empty())
            std::cout << " (less the " << r.reading << " that reading its tunable adds)";
        if (stray != 0)
            std::cout << ", " << stray << " outside the start region";
        std::cout << (met ? "" : "  MISSED") << "\n";
        if (!met)
            status = 1;
    }
    if (status != 0)
        std::cerr << "startlayout: " << program << " executes more than " << goal
                  << " code pages, or code outside its start region, under a CPU level above\n";
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    try {
        const std::vector<std::string> args(argv + 1, argv + argc);
        if (args.size() == 4 && args[0] == "script")
            return script(args[1], args[2], args[3]);
        if (args.size() == 4 && args[0] == "check")
            return check(args[1], args[2], std::stoul(args[3]));
        std::cerr << "usage: startlayout script PROGRAM MAP SCRIPT\n"
                     "       startlayout check PROGRAM MAP GOAL\n";
        return 2;
    } catch (const std::exception &e) {
        std::cerr << "startlayout: " << e.what() << "\n";
        return 1;
    }
}
