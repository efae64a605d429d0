/*
 * Turns failures into thrown ToolFailure values; raise_io_failure also appends the system's error
 * text and keeps the errno for handlers.
 */
#include "launcher_bundle/tool_failure.hpp"

#include <cstring>
#include <utility>

#include "launcher_bundle/bundle_status.hpp"

namespace launcher_bundle {

void refuse(int status, std::string message) { throw ToolFailure{status, std::move(message)}; }

void raise_io_failure(std::string_view what, int error) {
    throw ToolFailure{kIoFailure, std::string(what) + ": " + std::strerror(error), error};
}

}  // namespace launcher_bundle
