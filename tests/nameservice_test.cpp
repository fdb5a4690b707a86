// SPDX-License-Identifier: MIT
// Real modules beside the daemons of nameservices.sh: systemd's, reading
// user records (Debian's default reaches it for any user ID that the files
// lack; loaded into the static program itself, it would crash it), and a
// preloaded nss_wrapper.  The configured order and the invoker's
// environment decide the name; the expected answer is what the real getent
// gives in the same place, and a row holds only where getent there names
// whom the row is about.
#include "launch.h"

namespace launch {
namespace {

using fixture::ann;
using fixture::wrapped;

std::string no_getent_to_ask(const std::string &uid, const std::string &what)
{
    return cannot_look_up_as(uid, "cannot ask " + what + ": " + GETENT_PATH +
                                      ": No such file or directory");
}

INSTANTIATE_TEST_SUITE_P(
    Systemd, Useridtest,
    testing::Values(Case{.what = "UserRecordOnly",
                         .run = {.user = fixture::dropin,
                                 .nsswitch = "passwd: files systemd\n",
                                 .userdb = true},
                         .said = {"dora\n"}},
                    Case{.what = "NoRecord",
                         .run = {.user = fixture::unknown,
                                 .nsswitch = "passwd: files systemd\n",
                                 .userdb = true},
                         .said = {"", std::string(no_entry), 1}},
                    // 0, 1 and 2 open: the pipe takes the last two, and the user
                    // is named wherever the module can name it with so few.
                    Case{.what = "FiveDescriptors",
                         .run = {.user = fixture::dropin,
                                 .nsswitch = "passwd: files systemd\n",
                                 .userdb = true,
                                 .open_files = 5},
                         .as_getent = true}),
    name_of);

// Records of other users, more than the program reads of /etc/passwd at once.
std::string beyond_a_read()
{
    std::string lines;
    for (uid_t uid = 10000; lines.size() <= 70000; ++uid)
        lines += record("user" + std::to_string(uid), uid);
    return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Order, Useridtest,
    testing::Values(
        Case{.what = "PreloadedWrapper",
             .run = {.user = wrapped,
                     .wrapper = true,
                     .nsswitch = "passwd: files systemd\n",
                     .userdb = true},
             .as_getent = true,
             .names = "wendy"},
        Case{.what = "ModuleBeforeTheFiles",
             .run = {.nsswitch = "passwd: systemd files\n", .userdb = true, .shadowing = true},
             .as_getent = true,
             .names = "ada"},
        Case{.what = "FilesBeforeTheModule",
             .run = {.nsswitch = "passwd: files systemd\n", .userdb = true, .shadowing = true},
             .as_getent = true,
             .names = "ann"},
        Case{
            .what = "OnlyTheModuleKnows",
            .run = {.user = fixture::dropin, .nsswitch = "passwd: systemd files\n", .userdb = true},
            .as_getent = true,
            .names = "dora"},
        Case{.what = "FilesGoOnAfterSuccess",
             .run = {.nsswitch = "passwd: files [SUCCESS=continue] systemd\n",
                     .userdb = true,
                     .shadowing = true},
             .as_getent = true,
             .names = "ada"},
        // glibc releases differ on which line counts: getent's says.
        Case{.what = "TwoPasswdLines",
             .run = {.nsswitch = "passwd: systemd files\npasswd: files\n",
                     .userdb = true,
                     .shadowing = true},
             .as_getent = true},
        Case{.what = "OnlyTheFilesAndAWrapper",
             .run = {.user = wrapped, .wrapper = true},
             .as_getent = true,
             .names = "wendy"},
        Case{.what = "NoNsswitchConf",
             .run = {.no_nsswitch = true, .userdb = true, .shadowing = true},
             .as_getent = true,
             .names = "ann"},
        Case{.what = "NoNsswitchConfAndAWrapper",
             .run = {.user = wrapped, .wrapper = true, .no_nsswitch = true},
             .as_getent = true,
             .names = "wendy"},
        Case{.what = "UnreadableNsswitchConf",
             .run = {.nsswitch = "passwd: systemd files\n",
                     .nsswitch_mode = 0,
                     .userdb = true,
                     .shadowing = true},
             .as_getent = true},
        // Every release takes a file it may not read for its defaults.
        Case{.what = "NoGetentUnreadableNsswitchConf",
             .run = {.nsswitch_mode = 0, .no_getent = true},
             .said = {"ann\n"}},
        // A dynamic lookup asks the preloaded wrapper first.
        Case{.what = "WrapperShadowsTheFiles",
             .run = {.wrapper = true, .wrapper_shadows = true},
             .as_getent = true,
             .names = "wrapann"},
        Case{.what = "NoGetentAndAWrapper",
             .run = {.wrapper = true, .wrapper_shadows = true, .no_getent = true},
             .said = {"",
                      cannot_look_up_as("4201", "cannot ask the libraries of LD_PRELOAD: " +
                                                    std::string(GETENT_PATH) +
                                                    ": No such file or directory"),
                      1}},
        // The loader preloads what /etc/ld.so.preload names into every
        // dynamic program, getent too.
        Case{.what = "WrapperInLdSoPreload",
             .run = {.wrapper = true,
                     .wrapper_shadows = true,
                     .wrapper_by_file = true,
                     .ld_so_preload = "libnss_wrapper.so\n"},
             .as_getent = true,
             .names = "wrapann"},
        Case{.what = "WrapperInLdSoPreloadFilesSystemd",
             .run = {.wrapper = true,
                     .wrapper_shadows = true,
                     .wrapper_by_file = true,
                     .ld_so_preload = "libnss_wrapper.so\n",
                     .nsswitch = "passwd: files systemd\n"},
             .as_getent = true,
             .names = "wrapann"},
        Case{.what = "EmptyLdSoPreload",
             .run = {.ld_so_preload = "", .getent = Getent{.then = "exit 1"}},
             .said = {"ann\n"}},
        Case{.what = "NoGetentAndLdSoPreload",
             .run = {.ld_so_preload = "libnss_wrapper.so\n", .no_getent = true},
             .said = {"",
                      cannot_look_up_as("4201", "cannot ask the libraries of /etc/ld.so.preload: " +
                                                    std::string(GETENT_PATH) +
                                                    ": No such file or directory"),
                      1}},
        // compat: the files' record where no + or - line comes first;
        // otherwise what compat makes of those lines.
        Case{.what = "CompatNoPlusLines",
             .run = {.nsswitch = "passwd: compat\n", .getent = Getent{.then = "exit 1"}},
             .said = {"ann\n"}},
        Case{.what = "CompatPlusLineFirst",
             .run = {.passwd_before = "+::::::\n", .nsswitch = "passwd: compat\n"},
             .as_getent = true,
             .names = ""},
        Case{.what = "CompatPlusLineForAModule",
             .run = {.passwd_before = "+::::::\n",
                     .nsswitch = "passwd: compat\npasswd_compat: systemd\n",
                     .userdb = true,
                     .shadowing = true},
             .as_getent = true,
             .names = "ada"},
        Case{.what = "CompatPlusLineAfter",
             .run = {.passwd_before = record("ann", ann) + "+::::::\n",
                     .nsswitch = "passwd: compat\n",
                     .getent = Getent{.then = "exit 1"}},
             .said = {"ann\n"}},
        Case{.what = "CompatRecordBeyondARead",
             .run = {.passwd_before = beyond_a_read() + record("ann", ann) + "+::::::\n",
                     .nsswitch = "passwd: compat\n",
                     .getent = Getent{.then = "exit 1"}},
             .said = {"ann\n"}},
        Case{
            .what = "CompatPlusLineBeyondARead",
            .run = {.passwd_before = beyond_a_read() + "+::::::\n", .nsswitch = "passwd: compat\n"},
            .as_getent = true,
            .names = ""},
        Case{.what = "NoGetentCompatPlusLineFirst",
             .run = {.passwd_before = "+::::::\n",
                     .nsswitch = "passwd: compat\n",
                     .no_getent = true},
             .said = {"", no_getent_to_ask("4201", "the sources of /etc/nsswitch.conf"), 1}},
        Case{.what = "NoGetentOnlyTheFiles",
             .run = {.user = wrapped, .no_getent = true},
             .said = {"", std::string(no_entry), 1}},
        Case{.what = "NoGetentTheFilesFirst",
             .run = {.nsswitch = "passwd: files systemd\n", .no_getent = true},
             .said = {"ann\n"}},
        Case{
            .what = "NoGetentAModuleAfterTheFiles",
            .run = {.user = wrapped, .nsswitch = "passwd: files ldap systemd\n", .no_getent = true},
            .said = {"", no_getent_to_ask("4299", "ldap, systemd"), 1}},
        Case{.what = "NoGetentAModuleFirst",
             .run = {.nsswitch = "passwd: systemd files\n", .no_getent = true},
             .said = {"", no_getent_to_ask("4201", "systemd"), 1}},
        Case{.what = "NoGetentTwoPasswdLines",
             .run = {.nsswitch = "passwd: systemd files\npasswd: files\n", .no_getent = true},
             .said = {"", no_getent_to_ask("4201", "the sources of /etc/nsswitch.conf"), 1}}),
    name_of);

} // namespace
} // namespace launch
