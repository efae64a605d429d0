#pragma once

#include <string>

#include "launcher_check/check_status.hpp"

namespace launcher_bundle {

// The exit statuses of launcher-bundle, from BSD's sysexits.h so that scripts
// can tell the causes apart. `check` ends with launcher-check's statuses for
// its verdicts (0 to 3) and for a Mac's refusal (4) instead of kOk, and with
// its 75 when root's check does not finish.
enum BundleStatus : int {
    kOk = 0,
    kUsage = 64,         // EX_USAGE: bad command line
    kBadValue = 65,      // EX_DATAERR: a program directory the launcher would misread, or without korvane
    kNoBundle = 66,      // EX_NOINPUT: APP (or another input file) missing or not a bundle
    kExists = 73,        // EX_CANTCREAT: APP exists and --force was not given
    kCannotCreate = 73,  // EX_CANTCREAT too: APP cannot be made where it was asked for
    kIoFailure = 74,     // EX_IOERR: a system call failed; the message gives the system's reason
    kNotPermitted = 77,  // EX_NOPERM: this user may not write the bundle, or reach a path it was given
};

// The commands a status row is for, as bits.
enum StatusCommands : unsigned {
    kForCreate = 1,
    kForRetarget = 2,
    kForCheck = 4,
    kForSeal = 8,
    kForEvery = kForCreate | kForRetarget | kForCheck | kForSeal,
};

struct StatusMeaning {
    int status;
    unsigned commands;  // StatusCommands
    const char* meaning;
};

// Every status each command can end with, in ascending order, one row per
// cause. The usage texts are made from it and a test holds the manual page's
// EXIT STATUS to it, so the three never tell different stories.
inline constexpr StatusMeaning kStatusTable[] = {
    {kOk, kForCreate | kForRetarget | kForSeal, "done"},
    {launcher_check::kCheckHandOver, kForCheck, "the launcher would hand over to korvane"},
    {launcher_check::kCheckDialog, kForCheck, "it would show the failure dialog"},
    {launcher_check::kCheckReport, kForCheck, "it would end through its crash report"},
    {launcher_check::kCheckWait, kForCheck, "it would wait on a pipe or device"},
    {launcher_check::kCheckMacRefuses, kForCheck,
     "a Mac would refuse to start it: a Mac finding of severity error"},
    {kUsage, kForEvery, "bad usage"},
    {kUsage, kForCreate, "a value a bundle cannot hold"},
    {kBadValue, kForCreate | kForRetarget, "a program directory the launcher would misread"},
    {kBadValue, kForCreate, "a refused Info.plist extra file"},
    {kBadValue, kForCreate, "an icon that is neither an .icns file nor a square PNG of an icon's size"},
    {kBadValue, kForRetarget, "DIR holds no executable korvane"},
    {kBadValue, kForCreate | kForRetarget | kForSeal, "an executable or bundle that cannot be sealed ad hoc"},
    {kBadValue, kForSeal, "APP signed with a certificate, without --replace-signature"},
    {kNoBundle, kForRetarget | kForSeal | kForCheck, "APP missing or not a bundle"},
    {kNoBundle, kForRetarget | kForSeal, "APP reached through a link that another user could change"},
    {kNoBundle, kForCreate, "the launcher, the icon or the extra file missing"},
    {kExists, kForCreate, "APP exists, or cannot be made where it was asked for"},
    {kIoFailure, kForEvery, "an I/O failure, or output that could not be written"},
    {launcher_check::kCheckUnfinished, kForCheck,
     "the check did not finish: root's in time, or a signature's hashing in its budget"},
    {kNotPermitted, kForEvery, "this user may not search a directory on the way to a path given"},
    {kNotPermitted, kForCreate, "this user may not create APP where it was asked for"},
    {kNotPermitted, kForRetarget | kForSeal, "this user may not write APP"},
};

// "Exit status:" and a line for each row of the commands `commands`; for more
// than one command, a row that is not for all of them names its commands.
std::string exit_status_text(unsigned commands);

}  // namespace launcher_bundle
