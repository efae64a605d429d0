#pragma once

#include <string_view>

namespace sys {

// Writes all of `content` to `fd`, each write retried on EINTR: 0, or the
// errno of the write that failed (EIO for a write that wrote nothing and
// gave no reason, which would otherwise loop for ever).
int write_all(int fd, std::string_view content);

}  // namespace sys
