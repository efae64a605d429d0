/*
 * Flushes a descriptor with the platform's full sync where F_FULLFSYNC is defined, and with plain
 * fsync elsewhere.
 */
#include "system/disk_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/retrying_calls.hpp"

namespace sys {

int sync_with_fallback(int fd, int (*full_sync)(int), int (*fsync_call)(int)) {
    if (full_sync(fd) == 0) return 0;
    // Reads the errno left by full_sync, so no other call may come between that call and this
    // test.
    if (errno != ENOTSUP && errno != ENOTTY && errno != EINVAL) return -1;
    return launcher::retry_on_eintr([&] { return fsync_call(fd); });
}

#ifdef F_FULLFSYNC
namespace {
int full_fsync(int fd) { return ::fcntl(fd, F_FULLFSYNC); }
}  // namespace

int sync_descriptor(int fd) { return sync_with_fallback(fd, full_fsync, ::fsync); }
#else
int sync_descriptor(int fd) {
    return launcher::retry_on_eintr([&] { return ::fsync(fd); });
}
#endif

}  // namespace sys
