#include "bundle_place.hpp"

// renameat2 and its flags come with the GNU extensions of Linux's C library.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bundle_status.hpp"
#include "escape.hpp"
#include "leftover_names.hpp"
#include "retrying_calls.hpp"
#include "tool_failure.hpp"
#include "tree_at.hpp"

namespace launcher_bundle {
namespace {

using launcher_check::quote_bytes;

constexpr std::string_view kNewKind = "new";
constexpr std::string_view kOldKind = "old";
constexpr int kMaxNameAttempts = 100;

std::string fresh_name(std::string_view base, std::string_view kind, int attempt) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const unsigned long long seed = static_cast<unsigned long long>(now.tv_nsec) ^
                                    (static_cast<unsigned long long>(attempt) << 32);
    return run_name(base, kind, ::getpid(), name_suffix(seed));
}

// The file system holds no such call or flag: the two-rename way is left.
bool refused_by_file_system(int error) { return error == EINVAL || error == ENOTSUP || error == ENOSYS; }

// Swaps the entries `a` and `b` of `dir_fd` in one step: 0, or the errno.
int exchange_at(int dir_fd, const char* a, const char* b) {
#if defined(__APPLE__)
    return ::renameatx_np(dir_fd, a, dir_fd, b, RENAME_SWAP) == 0 ? 0 : errno;
#elif defined(__linux__)
    return ::renameat2(dir_fd, a, dir_fd, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
    return ENOTSUP;
#endif
}

// Renames `from` to `to` in `dir_fd` unless `to` exists (EEXIST): 0, or the
// errno. Where the file system cannot refuse to replace, a plain rename.
int rename_new_at(int dir_fd, const char* from, const char* to) {
#if defined(__APPLE__)
    if (::renameatx_np(dir_fd, from, dir_fd, to, RENAME_EXCL) == 0) return 0;
#elif defined(__linux__)
    if (::renameat2(dir_fd, from, dir_fd, to, RENAME_NOREPLACE) == 0) return 0;
#else
    errno = ENOTSUP;
#endif
    if (!refused_by_file_system(errno)) return errno;
    return ::renameat(dir_fd, from, dir_fd, to) == 0 ? 0 : errno;
}

[[noreturn]] void refuse_place(const std::string& what, const std::string& dir_label, int error) {
    refuse(kCannotCreate, what + " " + quote_bytes(dir_label) + ": " + std::strerror(error) + ".");
}

}  // namespace

BundlePlace open_place(const std::string& app, const std::string& dir_label, const std::string& name) {
    int fd = launcher::retry_on_eintr(
        [&] { return ::open(dir_label.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        const int error = errno;
        struct stat link {};
        if (::lstat(dir_label.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            refuse_place("cannot create " + quote_bytes(app) + ": no directory at", dir_label, error);
        }
        if (link.st_uid != ::geteuid() && link.st_uid != 0) {
            refuse(kCannotCreate, "cannot create " + quote_bytes(app) + ": " + quote_bytes(dir_label) +
                                      " is a symbolic link of user " + std::to_string(link.st_uid) +
                                      "'s, who could send the bundle elsewhere: give the directory it leads to.");
        }
        fd = launcher::retry_on_eintr([&] { return ::open(dir_label.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    }
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) {
            refuse(kCannotCreate, "cannot create " + quote_bytes(app) + ": the directory " + quote_bytes(dir_label) +
                                      " does not exist; make it first (mkdir -p " + quote_bytes(dir_label) + ").");
        }
        if (error == ENOTDIR) refuse_place("cannot create " + quote_bytes(app) + ": no directory at", dir_label, error);
        raise_io_failure("cannot open the directory " + quote_bytes(dir_label), error);
    }
    return BundlePlace{launcher::OpenFile(fd), dir_label, name, app};
}

Assembly::Assembly(const BundlePlace& place) : place_(place), dir_(-1) {
    remove_leftovers_at(place_.dir.fd(), place_.name, {kNewKind, kOldKind});
    int error = EEXIST;
    for (int attempt = 0; attempt < kMaxNameAttempts && error == EEXIST; ++attempt) {
        name_ = fresh_name(place_.name, kNewKind, attempt);
        error = ::mkdirat(place_.dir.fd(), name_.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (error != 0) {
        name_.clear();
        if (error == EACCES || error == EPERM) {
            refuse(kNotPermitted, "cannot create a bundle in " + quote_bytes(place_.dir_label) + ": " +
                                      std::strerror(error) + "; make it where you may write, or as a user who " +
                                      "may (an installer runs as root).");
        }
        raise_io_failure("cannot create a directory in " + quote_bytes(place_.dir_label), error);
    }
    label_ = place_.dir_label + "/" + name_;
    try {
        dir_ = open_new_directory_at(place_.dir.fd(), place_.dir_label, name_, 0755);
    } catch (...) {
        // Not ours for sure: only an empty directory goes.
        ::unlinkat(place_.dir.fd(), name_.c_str(), AT_REMOVEDIR);
        throw;
    }
}

void Assembly::require_still_ours() const {
    struct stat named {};
    struct stat made {};
    if (::fstatat(place_.dir.fd(), name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(dir_.fd(), &made) != 0 ||
        named.st_dev != made.st_dev || named.st_ino != made.st_ino) {
        refuse(kIoFailure, "cannot put the new bundle in place: someone else moved " + quote_bytes(label_) +
                               " meanwhile, and nothing was put at " +
                               quote_bytes(place_.app));
    }
}

Assembly::~Assembly() {
    if (name_.empty()) return;
    // Through the descriptor: whatever now has the name, only the directory
    // made here is emptied, and the name goes only if it is empty.
    if (dir_.fd() >= 0) remove_contents_at(dir_.fd());
    ::unlinkat(place_.dir.fd(), name_.c_str(), AT_REMOVEDIR);
}

void Assembly::put_in_place(bool replacing) {
    const int dir_fd = place_.dir.fd();
    const std::string& app = place_.app;
    sync_directory_at(dir_.fd(), label_);
    require_still_ours();
    std::string old_name;
    if (!replacing) {
        if (const int error = rename_new_at(dir_fd, name_.c_str(), place_.name.c_str())) {
            if (error == EEXIST || error == ENOTEMPTY) {
                refuse(kExists, quote_bytes(app) + " was made by someone else meanwhile: give --force to replace it.");
            }
            raise_io_failure("cannot rename the new bundle to " + quote_bytes(app), error);
        }
        name_.clear();
    } else if (const int error = exchange_at(dir_fd, name_.c_str(), place_.name.c_str())) {
        if (!refused_by_file_system(error)) raise_io_failure("cannot put the new bundle in place of " + quote_bytes(app), error);
        // No exchange here: for a moment between the two renames there is no
        // APP, and a launch then fails.
        old_name = fresh_name(place_.name, kOldKind, 0);
        if (::renameat(dir_fd, place_.name.c_str(), dir_fd, old_name.c_str()) != 0) {
            const int move_error = errno;
            raise_io_failure("cannot move the existing " + quote_bytes(app) + " aside", move_error);
        }
        if (::renameat(dir_fd, name_.c_str(), dir_fd, place_.name.c_str()) != 0) {
            const int place_error = errno;
            std::string kept;
            if (::renameat(dir_fd, old_name.c_str(), dir_fd, place_.name.c_str()) != 0) {
                kept = " (the old bundle is kept as " + quote_bytes(place_.dir_label + "/" + old_name) + ")";
            }
            raise_io_failure("cannot rename the new bundle to " + quote_bytes(app) + kept, place_error);
        }
        name_.clear();
    } else {
        // The old bundle now has the assembly's name.
        old_name = name_;
        name_.clear();
    }
    sync_directory_at(dir_fd, place_.dir_label);
    if (old_name.empty()) return;
    if (const int error = remove_entry_at(dir_fd, old_name)) {
        refuse(kIoFailure, "the new bundle is at " + quote_bytes(app) + ", but the old one could not be removed and " +
                               "is kept as " + quote_bytes(place_.dir_label + "/" + old_name) + ": " +
                               std::strerror(error));
    }
    sync_directory_at(dir_fd, place_.dir_label);
}

}  // namespace launcher_bundle
