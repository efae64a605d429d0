#pragma once

#include <string_view>

namespace launcher_check {

// Writes `text` to standard output and flushes it: 0, or the errno of the
// write that failed. The write itself is judged, not only the flush: stdio
// writes what does not fit its buffer at once, and a later fflush then has
// nothing left to fail on. A closed pipe fails the write with EPIPE instead
// of ending the process by SIGPIPE, so that it too gets a message.
int write_to_standard_output(std::string_view text);

}  // namespace launcher_check
