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
#include "launcher_bundle/disk_sync.hpp"
#include "launcher_bundle/held_signals.hpp"
#include "launcher_bundle/leftover_names.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_bundle/tree_at.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using text::quote_bytes;

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxNameAttempts = 100;
constexpr std::string_view kTemporaryKind = "tmp";

int open_new_at_retrying(int dir_fd, const std::string& name) {
    return launcher::retry_on_eintr([&] { return ::openat(dir_fd, name.c_str(), kNewFileFlags, 0600); });
}

ssize_t write_retrying(int fd, const char* data, std::size_t size) {
    return launcher::retry_on_eintr([&] { return ::write(fd, data, size); });
}

// The temporary file in the directory `dir_fd`, removed again unless it was
// renamed into place.
class TemporaryFile {
public:
    TemporaryFile(int dir_fd, const std::string& dir_label, std::string_view name) : dir_fd_(dir_fd) {
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            name_ = fresh_run_name(name, kTemporaryKind, attempt);
            fd_ = open_new_at_retrying(dir_fd_, name_);
            if (fd_ >= 0) return;
            if (errno != EEXIST) break;
        }
        const int error = errno;
        name_.clear();
        raise_io_failure("cannot create a new file in " + dir_label, error);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) launcher::close_retrying(fd_);
        if (!name_.empty()) ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    int fd() const { return fd_; }
    const std::string& name() const { return name_; }
    // 0, or the errno of the failed close.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return launcher::close_retrying(fd) == 0 ? 0 : errno;
    }
    void kept() { name_.clear(); }

private:
    int dir_fd_;
    std::string name_;
    int fd_ = -1;
};

// 0, or the errno of the failed call.
int fill(int fd, std::string_view content, mode_t mode) {
    if (const int error = write_all(fd, content)) return error;
    if (::fchmod(fd, mode) != 0) return errno;
    return 0;
}

}  // namespace

int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = write_retrying(fd, content.data(), content.size());
        if (n < 0) return errno;
        if (n == 0) return EIO;  // nothing written and no reason given
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void replace_file_atomically(int dir_fd, const std::string& dir_label, std::string_view name,
                             std::string_view content) {
    const std::string target(name);
    const std::string path = dir_label + "/" + target;
    struct stat old {};
    const bool had_old = ::fstatat(dir_fd, target.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!had_old && errno != ENOENT) {
        const int error = errno;
        raise_io_failure("cannot examine " + path, error);
    }

    const HeldSignals held;
    remove_leftovers_at(dir_fd, name, {kTemporaryKind});
    TemporaryFile file(dir_fd, dir_label, name);
    const std::string temporary = dir_label + "/" + file.name();
    if (const int error = fill(file.fd(), content, 0644))
        raise_io_failure("cannot write " + temporary, error);
    // Only root may give a file away; anyone else's new file is their own.
    if (had_old && ::geteuid() == 0 && ::fchown(file.fd(), old.st_uid, old.st_gid) != 0) {
        const int error = errno;
        raise_io_failure("cannot give " + temporary + " the old file's owner", error);
    }
    if (sync_descriptor(file.fd()) != 0) {
        const int error = errno;
        raise_io_failure("cannot sync " + temporary + " to the disk", error);
    }
    if (const int error = file.close()) raise_io_failure("cannot close " + temporary, error);
    if (::renameat(dir_fd, file.name().c_str(), dir_fd, target.c_str()) != 0) {
        const int error = errno;
        raise_io_failure("cannot rename " + temporary + " to " + path, error);
    }
    file.kept();
    if (sync_descriptor(dir_fd) != 0) {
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
