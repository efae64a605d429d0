/*
 * Wraps openat in the launcher's EINTR retry; the functions differ in their flags, and all set
 * O_CLOEXEC and O_NOFOLLOW.
 */
#include "system/open_at.hpp"

#include <fcntl.h>

#include "launcher/retrying_calls.hpp"

namespace sys {

int open_directory_at(int dir_fd, const char* name) {
    return launcher::retry_on_eintr(
        [&] { return ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

int open_new_file_at(int dir_fd, const char* name) {
    return launcher::retry_on_eintr([&] { return ::openat(dir_fd, name, kNewFileFlags, 0600); });
}

int open_input_at(int dir_fd, const char* name) {
    // O_NONBLOCK stays set on the returned descriptor, so it governs later reads too.
    return launcher::retry_on_eintr(
        [&] { return ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC); });
}

}  // namespace sys
