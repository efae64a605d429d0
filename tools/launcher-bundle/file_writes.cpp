/*
 * Replaces a file by writing its new content under a temporary name in the same directory and
 * renaming it over the old one, and reads an already opened input file up to a limit. Until keep()
 * is called the RunEntry owns the temporary file, so a failure raised by an earlier step also
 * removes it. Directory entries are reached through dir_fd; the label only serves messages.
 */
#include "launcher_bundle/file_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "launcher/open_file.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/held_signals.hpp"
#include "launcher_bundle/run_entry.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "system/disk_sync.hpp"
#include "system/write_all.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using text::quote_bytes;

constexpr std::string_view kTemporaryKind = "tmp";

// 0, or the errno of the failed call.
int fill(int fd, std::string_view content, mode_t mode) {
    if (const int error = sys::write_all(fd, content)) return error;
    // Set on the open descriptor, because the umask would mask a mode given at creation.
    if (::fchmod(fd, mode) != 0) return errno;
    return 0;
}

}  // namespace

void replace_file_atomically(int dir_fd, const std::string& dir_label, std::string_view name,
                             std::string_view content) {
    const std::string target(name);
    const std::string path = dir_label + "/" + target;
    struct stat old {};
    // A symbolic link is examined itself, since the rename replaces the link and not what it leads
    // to. Only ENOENT means a first write; any other failure stops here, before anything is
    // created.
    const bool had_old = ::fstatat(dir_fd, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!had_old && errno != ENOENT) {
        const int error = errno;
        raise_io_failure("cannot examine " + path, error);
    }

    // Declared before `file`, so it is destroyed after it: signals stay held until the temporary
    // file is kept or removed.
    const HeldSignals held;
    remove_leftovers_at(dir_fd, name, {kTemporaryKind});
    RunEntry file(dir_fd, RunEntry::Kind::kFile);
    if (const int error = file.claim(name, kTemporaryKind))
        raise_io_failure("cannot create a new file in " + dir_label, error);
    const std::string temporary = dir_label + "/" + file.name();
    const int fd = file.descriptor().fd();
    if (const int error = fill(fd, content, 0644)) raise_io_failure("cannot write " + temporary, error);
    // Only root may give a file away; anyone else's new file is their own.
    if (had_old && ::geteuid() == 0 && ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        const int error = errno;
        raise_io_failure("cannot give " + temporary + " the old file's owner", error);
    }
    if (sys::sync_descriptor(fd) != 0) {
        const int error = errno;
        raise_io_failure("cannot sync " + temporary + " to the disk", error);
    }
    // Closed before the rename, so that an error reported only by close still leaves the old file
    // in place.
    if (const int error = file.descriptor().close()) raise_io_failure("cannot close " + temporary, error);
    if (::renameat(dir_fd, file.name().c_str(), dir_fd, target.c_str()) != 0) {
        const int error = errno;
        raise_io_failure("cannot rename " + temporary + " to " + path, error);
    }
    // The temporary name is gone once renamed, so the entry must no longer remove it. A failed
    // directory sync below therefore leaves the new content in place.
    file.keep();
    if (sys::sync_descriptor(dir_fd) != 0) {
        const int error = errno;
        raise_io_failure(
            "cannot sync the directory " + dir_label + " to the disk (" + path + " is already replaced)",
            error);
    }
}

std::string read_input_file(const launcher::OpenFile& file, const std::string& path, const std::string& what,
                            std::size_t limit) {
    struct stat info {};
    if (::fstat(file.fd(), &info) != 0) {
        const int error = errno;
        raise_io_failure("cannot examine the " + what + " " + quote_bytes(path), error);
    }
    if (!S_ISREG(info.st_mode))
        refuse(kNoBundle, "the " + what + " " + quote_bytes(path) + " is not a file.");
    std::string content;
    char block[64 * 1024];
    while (content.size() < limit) {
        // Never asks for more than is left: with a limit of 65537, a full first block of 65536
        // leaves a request for 1 byte. A caller that passes its maximum plus one can thus tell an
        // oversized file by the returned size.
        const ssize_t n =
            launcher::read_retrying(file.fd(), block, std::min(sizeof block, limit - content.size()));
        if (n < 0) {
            const int error = errno;
            raise_io_failure("cannot read the " + what + " " + quote_bytes(path), error);
        }
        if (n == 0) break;
        content.append(block, static_cast<std::size_t>(n));
    }
    return content;
}

}  // namespace launcher_bundle
