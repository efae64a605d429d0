#pragma once

#include <string>

namespace launcher {

inline constexpr const char* kIoFailureName = "EInOutError";

// The message of the I/O failure for an errno from opening, reading or
// closing "launcher-target":
//   ENOENT                                     -> "File not found"
//   EACCES EBUSY EEXIST ENOTDIR EISDIR EROFS ENOTEMPTY -> "Access denied"
//   ENFILE EMFILE                              -> "Too many open files"
// Any other error is named by its number and, where known, its symbol, for
// example "I/O error 5 (EIO)"; numbers differ between systems, symbols don't.
std::string io_failure_message(int error);

}  // namespace launcher
