/*
 * Each function here ends by throwing a CheckFailure, which main catches, prints on standard error
 * and turns into the exit status, so none of them returns to its caller.
 */
#include "launcher_check/check_failure.hpp"

#include <cstring>
#include <utility>

#include "launcher_check/check_status.hpp"

namespace launcher_check {

void refuse_usage(std::string message) { throw CheckFailure{kCheckUsage, std::move(message), 0, true}; }

void raise_output_failure(std::string_view what, int error) {
    throw CheckFailure{kCheckOutputFailed,
                       "cannot write the " + std::string(what) + ": " + std::strerror(error), error};
}

void raise_unfinished(std::string why) { throw CheckFailure{kCheckUnfinished, std::move(why)}; }

}  // namespace launcher_check
