#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/open_file.hpp"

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

// The `what` ("launcher", "icon") `path`, opened as `file`
// (open_input_file), whole or its first `limit` bytes: refused (66) unless
// it is a plain file; raises the I/O failure when it cannot be read.
std::string read_input_file(const launcher::OpenFile& file, const std::string& path, const std::string& what,
                            std::size_t limit = SIZE_MAX);

}  // namespace launcher_bundle
