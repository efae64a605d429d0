/*
 * Turns the way a child process ended into one number, and that number into a verdict and a
 * message.
 */
#include "launcher/runner_result.hpp"

#include "launcher/exit_status.hpp"

namespace launcher {

int runner_result_from_wait_status(int wait_status) {
    // Exit status 1 arrives as 0x0100 and gives 1; death by signal 9 arrives as 9 and gives -9.
    if ((wait_status & 0x7F) == 0) return (wait_status >> 8) & 0xFF;
    return -wait_status;
}

bool runner_result_is_failure(int result) { return result < 0 || result == kExitRunnerNotStarted; }

std::string runner_failure_message(std::string_view runner, int result) {
    std::string message = "Failed to execute \"";
    message += runner;
    message += "\", error code: ";
    message += std::to_string(result);
    return message;
}

}  // namespace launcher
