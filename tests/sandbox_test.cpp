// SPDX-License-Identifier: MIT
// Sandboxes that refuse what their filter does not know, as older container
// runtimes' did: a user in the files gets the files' answer, and one that
// only systemd's module knows gets what the real getent answers in the same
// sandbox, since which calls the module needs is the module's own choice.
#include "launch.h"

namespace launch {
namespace {

std::vector<Case> sandboxed()
{
    const std::pair<const char *, Refusal> sandboxes[] = {
        {"NewerThan4_11Eperm", {newer_than_4_11, last_syscall, EPERM}},
        {"NewerThan4_11Enosys", {newer_than_4_11, last_syscall, ENOSYS}},
        {"Faccessat2Eperm", {SYS_faccessat2, SYS_faccessat2, EPERM}},
        {"Clone3Eperm", {SYS_clone3, SYS_clone3, EPERM}},
    };
    std::vector<Case> cases;
    for (const auto &[what, refusal] : sandboxes) {
        cases.push_back(
            {.what = std::string(what) + "InTheFiles",
             .run = {.nsswitch = "passwd: files systemd\n", .userdb = true, .refusals = {refusal}},
             .said = {"ann\n"}});
        cases.push_back({.what = std::string(what) + "UserRecordOnly",
                         .run = {.user = fixture::dropin,
                                 .nsswitch = "passwd: files systemd\n",
                                 .userdb = true,
                                 .refusals = {refusal}},
                         .as_getent = true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Sandbox, Useridtest, testing::ValuesIn(sandboxed()), name_of);

} // namespace
} // namespace launch
