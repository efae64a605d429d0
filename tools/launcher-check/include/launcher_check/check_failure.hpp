#pragma once

#include <string>
#include <string_view>

namespace launcher_check {

// The one failure of launcher-check: raised where the fault is seen, with the
// exit status it ends the run with; caught and reported only in main, as
// "launcher-check: MESSAGE", followed by a pointer to --help when
// `with_usage`.
struct CheckFailure {
    int status;
    std::string message;
    int error = 0;  // the errno of a failed write, 0 otherwise
    bool with_usage = false;
};

// Bad usage (kCheckUsage): arguments that name nothing to examine.
[[noreturn]] void refuse_usage(std::string message);

// `what` could not be written to standard output (kCheckOutputFailed).
[[noreturn]] void raise_output_failure(std::string_view what, int error);

// Root's check did not finish (kCheckUnfinished); nothing was written.
[[noreturn]] void raise_unfinished(std::string why);

}  // namespace launcher_check
