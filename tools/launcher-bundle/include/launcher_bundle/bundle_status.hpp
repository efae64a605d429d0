#pragma once

namespace launcher_bundle {

// The exit statuses of launcher-bundle, from BSD's sysexits.h so that scripts
// can tell the causes apart. `check` ends with launcher-check's statuses for
// its verdicts (0 to 3) instead of kOk, and with its 75 when root's check
// does not finish.
enum BundleStatus : int {
    kOk = 0,
    kUsage = 64,         // EX_USAGE: bad command line
    kBadValue = 65,      // EX_DATAERR: a program directory the launcher would misread, or without korvane
    kNoBundle = 66,      // EX_NOINPUT: APP (or another input file) missing or not a bundle
    kExists = 73,        // EX_CANTCREAT: APP exists and --force was not given
    kCannotCreate = 73,  // EX_CANTCREAT too: APP cannot be made where it was asked for
    kIoFailure = 74,     // EX_IOERR: a system call failed; the message gives the system's reason
    kNotPermitted = 77,  // EX_NOPERM: this user may not write the bundle, or where create would make it
};

}  // namespace launcher_bundle
