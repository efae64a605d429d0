#pragma once

namespace sys {

// Syncs the file or directory open on `fd` to the disk: F_FULLFSYNC where the
// system has it (fsync on macOS stops at the drive's cache), else fsync.
// 0, or -1 with errno set.
int sync_descriptor(int fd);

// The rule of sync_descriptor with its two calls given, so that tests can
// play a file system that refuses F_FULLFSYNC on a system that has none:
// `full_sync` first; when it fails with ENOTSUP, ENOTTY or EINVAL (the file
// system refuses the request itself, as some network ones do) `fsync_call`,
// retried on EINTR, is all there is; any other error of `full_sync` is the
// disk's and stands, with no fsync after it.
int sync_with_fallback(int fd, int (*full_sync)(int), int (*fsync_call)(int));

}  // namespace sys
