#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher_bundle {

// Replaces `name` in the directory `dir_fd` (called `dir_label` in messages)
// with `content`, so that a reader sees either the whole old file or the
// whole new one, never a part:
//   a new file beside it (created exclusively, following no link), written,
//   given mode 0644 whatever the umask and, when run as root, the old file's
//   owner and group, synced to the disk (F_FULLFSYNC where the system has it:
//   fsync on macOS stops at the drive's cache), renamed over the old one,
//   and then the directory synced so that the rename itself is kept.
// Raises the I/O failure (74) with the system's reason when a step fails. Up
// to the rename the old file is untouched and the new one is removed again;
// hang-up, interrupt, quit and terminate signals wait until then.
void replace_file_atomically(int dir_fd, const std::string& dir_label, std::string_view name,
                             std::string_view content);

// A new file `path` holding `content`, created exclusively, with `mode`
// whatever the umask, synced to the disk. Raises the I/O failure when a step
// fails.
void write_new_file(const std::string& path, std::string_view content, mode_t mode);

// Copies the file `from` to the new file `to` with `mode`.
void copy_to_new_file(const std::string& from, const std::string& to, mode_t mode);

// At most `size` bytes from the start of the file `path`.
std::string read_head(const std::string& path, std::size_t size);

// mkdir with `mode` whatever the umask.
void make_directory(const std::string& path, mode_t mode);

// Syncs the directory `dir`, so that entries renamed into it are kept.
void sync_directory(const std::string& dir);

// Removes `path` and, when it is a directory, everything below it; follows
// no symbolic link. Best effort: used to clear away what was given up.
void remove_tree(const std::string& path);

}  // namespace launcher_bundle
