#pragma once

#include <fcntl.h>

namespace sys {

// The opens of a tool that may run as root in a directory someone else owns:
// each name is looked up in the open directory `dir_fd` and a symbolic link
// there is never followed (ELOOP, or ENOTDIR for a directory), so that a
// name swapped for a link can make the call fail but never send it
// elsewhere. Each is retried on EINTR; -1 with errno set on failure.

// A new file: created exclusively (EEXIST when the name is taken, a link
// included), write-only, mode 0600 until the caller sets its own.
inline constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

// The directory `name` in `dir_fd`, read-only.
int open_directory_at(int dir_fd, const char* name);

// A new file `name` in `dir_fd`, opened with kNewFileFlags.
int open_new_file_at(int dir_fd, const char* name);

// The existing file `name` in `dir_fd`, read-only and without waiting on it
// (a named pipe put there meanwhile opens at once instead of blocking).
int open_input_at(int dir_fd, const char* name);

}  // namespace sys
