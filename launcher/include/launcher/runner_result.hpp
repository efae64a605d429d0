#pragma once

#include <string>
#include <string_view>

namespace launcher {

inline constexpr const char* kRunnerFailureName = "EOSError";

// What the runner result is when no child could be created or the wait failed.
inline constexpr int kRunnerResultNoChild = -1;

// The runner result for a wait status in the traditional layout that both
// macOS and Linux use: low seven bits 0 is a normal exit whose status is in
// bits 8 to 15; otherwise the status is negated, so signal n gives -n, and
// -(n + 128) when a core image was written (bit 7).
int runner_result_from_wait_status(int wait_status);

// True for the results that end the launcher through its report instead of
// the failure dialog's status: negative, or 127 (the runner did not start).
bool runner_result_is_failure(int result);

// "Failed to execute \"<runner>\", error code: <result>"
std::string runner_failure_message(std::string_view runner, int result);

}  // namespace launcher
