#pragma once

namespace launcher_check {

// The calls that differ between Linux and macOS, in one place.

// Closes every descriptor from `lowest` up. Async-signal-safe: called in a
// forked child.
void close_descriptors_from(int lowest);

// The name of the pseudo file system that the open `fd` lies on (procfs,
// sysfs, devfs, ...), whose files are made when they are read and may change
// by the read; nullptr for any other file system, or when it cannot be told.
const char* pseudo_file_system(int fd);

}  // namespace launcher_check
