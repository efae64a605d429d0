#pragma once

namespace launcher {

// Every status the launcher or its forked child ends with by itself. Once the
// hand-over has happened the status is the target executable's, not ours.
enum ExitStatus : int {
    kExitDialogShown = 1,         // the failure dialog was shown and closed
    kExitRunnerNotStarted = 127,  // forked child: the dialog runner could not be executed
    kExitUncaughtFailure = 217,   // the uncaught-failure report was written
};

}  // namespace launcher
