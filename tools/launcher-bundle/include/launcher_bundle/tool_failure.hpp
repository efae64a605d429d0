#pragma once

#include <string>
#include <string_view>

namespace launcher_bundle {

// The one failure of launcher-bundle: raised where the fault is seen, with
// the exit status it ends the run with; caught and reported only in main.
struct ToolFailure {
    int status;
    std::string message;
    int error = 0;  // the errno of an I/O failure, 0 for a refusal
};

[[noreturn]] void refuse(int status, std::string message);

// An I/O failure (74) of `what`, with the system's reason for `error`.
[[noreturn]] void raise_io_failure(std::string_view what, int error);

}  // namespace launcher_bundle
