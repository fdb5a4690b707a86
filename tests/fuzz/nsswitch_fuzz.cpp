// SPDX-License-Identifier: MIT
// libFuzzer: the readers of nsswitch.conf and of compat's /etc/passwd lines
// on any bytes.  The input is split at its first form feed: configuration
// before it, passwd after.
#include "nsswitch.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    const std::size_t cut = std::min(input.find('\f'), input.size());
    const Passwdorder order = passwdorder(input.substr(0, cut));
    // What the program relies on: a message that ends within its array, and
    // a record of the files' never the answer where neither reader allows it.
    if (std::memchr(order.others, '\0', sizeof order.others) == nullptr || order.err != 0)
        std::abort();
    if (order.onlyfiles && order.others[0] != '\0' &&
        std::string_view(order.others) != "the sources of /etc/nsswitch.conf")
        std::abort();
    const std::string_view passwd = input.substr(std::min(cut + 1, input.size()));
    for (const uid_t uid : {0U, 4201U, 4294967295U})
        (void)compatasfiles(passwd, uid);
    return 0;
}
