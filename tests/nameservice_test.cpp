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
        Case{
            .what = "NoGetentUnreadableNsswitchConf",
            .run = {.nsswitch_mode = 0, .no_getent = true},
            .said = {"",
                     cannot_look_up_as("4201", "cannot read /etc/nsswitch.conf: Permission denied"),
                     1}},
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
