// SPDX-License-Identifier: MIT
// libFuzzer: the check of getent's answer on any bytes, as the program
// holds them: in a buffer of its own, cut in place.
#include "getentname.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    std::vector<char> record(data, data + size);
    const char *name = nameinrecord(record.data(), record.size(), "4299");
    // A name is the first field of a record of the user, cut at its colon.
    if (name != nullptr &&
        (name != record.data() || std::memchr(record.data(), '\0', record.size()) == nullptr ||
         std::strchr(name, ':') != nullptr ||
         std::string_view(record.data() + std::strlen(name) + 1,
                          record.size() - std::strlen(name) - 1)
                 .find(":4299:") == std::string_view::npos))
        std::abort();
    return 0;
}
