// SPDX-License-Identifier: MIT
// libFuzzer: the check of getent's answer on any bytes, as the program
// reads them: in reads of any size, into a buffer of its own that keeps
// only the record's front, cut in place.  The first byte sets the size of
// the reads.
#include "getentname.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// What the program makes of input, read step bytes at a time; the buffer
// keeps what r kept.  It is made once: only what this input brings is read
// back, and filling 128 KiB twice an input was most of a run's cost.
const char *readin(std::string_view input, std::size_t step, std::vector<char> &buf, Record &r)
{
    buf.resize(getentmax + 1 + readroom);
    r = {};
    for (std::size_t at = 0; at < input.size() && r.kept <= getentmax;) {
        const std::size_t n = std::min({step, input.size() - at, buf.size() - r.kept});
        std::memcpy(buf.data() + r.kept, input.data() + at, n);
        at += n;
        const std::size_t len = r.kept + n;
        if (takerecord(r, buf.data(), len) > len)
            std::abort();
    }
    return nameinrecord(buf.data(), r, "4299");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t step = 1 + data[0];
    const std::string_view input(reinterpret_cast<const char *>(data) + 1, size - 1);
    static std::vector<char> whole;
    static std::vector<char> pieces;
    Record a{};
    Record b{};
    const char *name = readin(input, input.size() + 1, whole, a);
    const char *again = readin(input, step, pieces, b);
    // The same answer however it is read; a name is the first field of a
    // record of the user, cut at its colon.
    if ((name == nullptr) != (again == nullptr) ||
        (name != nullptr && std::strcmp(name, again) != 0))
        std::abort();
    if (name != nullptr &&
        (name != whole.data() || std::strchr(name, ':') != nullptr ||
         input.substr(0, std::strlen(name)) != name ||
         input.substr(std::strlen(name)).find(":4299:") == std::string_view::npos ||
         input.find('\n') != input.size() - 1 || input.find('\0') != std::string_view::npos))
        std::abort();
    return 0;
}
