#include "file_writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "disk_sync.hpp"
#include "retrying_calls.hpp"
#include "tool_failure.hpp"

namespace launcher_bundle {
namespace {

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxNameAttempts = 100;

int open_new_retrying(const std::string& path) {
    return launcher::retry_on_eintr([&] { return ::open(path.c_str(), kNewFileFlags, 0600); });
}

int open_new_at_retrying(int dir_fd, const std::string& name) {
    return launcher::retry_on_eintr([&] { return ::openat(dir_fd, name.c_str(), kNewFileFlags, 0600); });
}

ssize_t write_retrying(int fd, const char* data, std::size_t size) {
    return launcher::retry_on_eintr([&] { return ::write(fd, data, size); });
}

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n = write_retrying(fd, content.data(), content.size());
        if (n < 0) return errno;
        if (n == 0) return EIO;  // nothing written and no reason given
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// A name for the temporary file that no one else is likely to have chosen;
// O_EXCL settles a collision anyway.
std::string temporary_name(std::string_view name, int attempt) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                              (static_cast<unsigned long long>(::getpid()) << 20) ^
                              (static_cast<unsigned long long>(attempt) << 40);
    constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out = ".";
    out += name;
    out += '.';
    for (int i = 0; i < 8; ++i) {
        out += kAlphabet[seed % 36];
        seed /= 36;
    }
    return out;
}

// The signals that end a tool run from a terminal or an installer, held
// while a temporary file exists, so that none can leave one behind; one that
// came meanwhile is delivered when they are let go.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&held, signal);
        ::sigprocmask(SIG_BLOCK, &held, &before_);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

// The temporary file in the directory `dir_fd`, removed again unless it was
// renamed into place.
class TemporaryFile {
public:
    TemporaryFile(int dir_fd, const std::string& dir_label, std::string_view name) : dir_fd_(dir_fd) {
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            name_ = temporary_name(name, attempt);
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
    TemporaryFile file(dir_fd, dir_label, name);
    const std::string temporary = dir_label + "/" + file.name();
    if (const int error = fill(file.fd(), content, 0644)) raise_io_failure("cannot write " + temporary, error);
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
        raise_io_failure("cannot sync the directory " + dir_label + " to the disk (" + path +
                             " is already replaced)", error);
    }
}

void write_new_file(const std::string& path, std::string_view content, mode_t mode) {
    const int fd = open_new_retrying(path);
    if (fd < 0) {
        const int error = errno;
        raise_io_failure("cannot create " + path, error);
    }
    int error = fill(fd, content, mode);
    // Synced before the bundle is renamed into place, so that a bundle that
    // has its name is never one with an empty file after a power loss.
    if (error == 0 && sync_descriptor(fd) != 0) error = errno;
    const int close_error = launcher::close_retrying(fd) == 0 ? 0 : errno;
    if (error != 0) raise_io_failure("cannot write " + path, error);
    if (close_error != 0) raise_io_failure("cannot close " + path, close_error);
}

void copy_to_new_file(const std::string& from, const std::string& to, mode_t mode) {
    const int fd = launcher::open_retrying(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        raise_io_failure("cannot open " + from, error);
    }
    std::string content;
    char block[64 * 1024];
    int read_error = 0;
    for (;;) {
        const ssize_t n = launcher::read_retrying(fd, block, sizeof block);
        if (n < 0) {
            read_error = errno;
            break;
        }
        if (n == 0) break;
        content.append(block, static_cast<std::size_t>(n));
    }
    launcher::close_retrying(fd);
    if (read_error != 0) raise_io_failure("cannot read " + from, read_error);
    write_new_file(to, content, mode);
}

std::string read_head(const std::string& path, std::size_t size) {
    const int fd = launcher::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        raise_io_failure("cannot open " + path, error);
    }
    std::string head(size, '\0');
    std::size_t got = 0;
    int read_error = 0;
    while (got < size) {
        const ssize_t n = launcher::read_retrying(fd, head.data() + got, size - got);
        if (n < 0) read_error = errno;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    launcher::close_retrying(fd);
    if (read_error != 0) raise_io_failure("cannot read " + path, read_error);
    head.resize(got);
    return head;
}

void make_directory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), 0700) != 0) {
        const int error = errno;
        raise_io_failure("cannot create the directory " + path, error);
    }
    if (::chmod(path.c_str(), mode) != 0) {
        const int error = errno;
        raise_io_failure("cannot set the mode of " + path, error);
    }
}

void sync_directory(const std::string& dir) {
    const int fd = launcher::open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        raise_io_failure("cannot open the directory " + dir + " to sync it", error);
    }
    const int error = sync_descriptor(fd) == 0 ? 0 : errno;
    launcher::close_retrying(fd);
    if (error != 0) raise_io_failure("cannot sync the directory " + dir + " to the disk", error);
}

void remove_tree(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return;
    if (S_ISDIR(info.st_mode)) {
        if (DIR* dir = ::opendir(path.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") remove_tree(path + "/" + name);
            }
            ::closedir(dir);
        }
        ::rmdir(path.c_str());
    } else {
        ::unlink(path.c_str());
    }
}

}  // namespace launcher_bundle
