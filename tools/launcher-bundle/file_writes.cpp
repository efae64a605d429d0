#include "file_writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "retrying_calls.hpp"
#include "tool_failure.hpp"

namespace launcher_bundle {
namespace {

constexpr int kNewFileFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr int kMaxNameAttempts = 100;

// A new file, created exclusively and following no link.
int open_new_retrying(const std::string& path) {
    return launcher::retry_on_eintr([&] { return ::open(path.c_str(), kNewFileFlags, 0600); });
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

int sync_descriptor(int fd) {
#ifdef F_FULLFSYNC
    // Asks the drive to write its cache out too; file systems that cannot
    // (some network ones) refuse it, and then fsync is all there is.
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    return launcher::retry_on_eintr([&] { return ::fsync(fd); });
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

// The temporary file, removed again unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile(const std::string& dir, std::string_view name) {
        for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
            path_ = dir + "/" + temporary_name(name, attempt);
            fd_ = open_new_retrying(path_);
            if (fd_ >= 0) return;
            if (errno != EEXIST) break;
        }
        const int error = errno;
        path_.clear();
        raise_io_failure("cannot create a new file in " + dir, error);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (fd_ >= 0) launcher::close_retrying(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // 0, or the errno of the failed close.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return launcher::close_retrying(fd) == 0 ? 0 : errno;
    }
    void kept() { path_.clear(); }

private:
    std::string path_;
    int fd_ = -1;
};

// 0, or the errno of the failed call.
int fill(int fd, std::string_view content, mode_t mode) {
    if (const int error = write_all(fd, content)) return error;
    if (::fchmod(fd, mode) != 0) return errno;
    return 0;
}

}  // namespace

void replace_file_atomically(const std::string& dir, std::string_view name, std::string_view content) {
    const std::string path = dir + "/" + std::string(name);
    struct stat old {};
    const bool had_old = ::lstat(path.c_str(), &old) == 0;
    if (!had_old && errno != ENOENT) raise_io_failure("cannot examine " + path, errno);

    TemporaryFile file(dir, name);
    const std::string& temporary = file.path();
    if (const int error = fill(file.fd(), content, 0644)) raise_io_failure("cannot write " + temporary, error);
    // Only root may give a file away; anyone else's new file is their own.
    if (had_old && ::geteuid() == 0 && ::fchown(file.fd(), old.st_uid, old.st_gid) != 0) {
        raise_io_failure("cannot give " + temporary + " the old file's owner", errno);
    }
    if (sync_descriptor(file.fd()) != 0) raise_io_failure("cannot sync " + temporary + " to the disk", errno);
    if (const int error = file.close()) raise_io_failure("cannot close " + temporary, error);
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        raise_io_failure("cannot rename " + temporary + " to " + path, errno);
    }
    file.kept();
    sync_directory(dir);
}

void write_new_file(const std::string& path, std::string_view content, mode_t mode) {
    const int fd = open_new_retrying(path);
    if (fd < 0) raise_io_failure("cannot create " + path, errno);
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
    if (fd < 0) raise_io_failure("cannot open " + from, errno);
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

void make_directory(const std::string& path, mode_t mode) {
    if (::mkdir(path.c_str(), 0700) != 0) raise_io_failure("cannot create the directory " + path, errno);
    if (::chmod(path.c_str(), mode) != 0) raise_io_failure("cannot set the mode of " + path, errno);
}

void sync_directory(const std::string& dir) {
    const int fd = launcher::open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) raise_io_failure("cannot open the directory " + dir + " to sync it", errno);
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
