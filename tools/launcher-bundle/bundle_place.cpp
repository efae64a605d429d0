// renameat2 and its flags come with the GNU extensions of Linux's C library,
// which must be asked for before its first header (C++ compilers on Linux
// ask for them anyway).
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "launcher_bundle/bundle_place.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "launcher/retrying_calls.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/disk_sync.hpp"
#include "launcher_bundle/file_writes.hpp"
#include "launcher_bundle/info_plist.hpp"
#include "launcher_bundle/leftover_names.hpp"
#include "launcher_bundle/mount_identity.hpp"
#include "launcher_bundle/path_walk.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_bundle/tree_at.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using text::quote_bytes;

constexpr std::string_view kNewKind = "new";
constexpr std::string_view kOldKind = "old";
constexpr int kMaxNameAttempts = 100;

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

// Removes what was at APP before, now under `name`: a directory only
// through `old_fd`, the descriptor opened on it before it was moved, and its
// name only once it is empty and still that directory; anything else only
// while `name` still holds what `old` describes. 0, or the errno.
int remove_old(int dir_fd, const std::string& name, const struct stat& old, int old_fd) {
    struct stat now {};
    if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (now.st_dev != old.st_dev || now.st_ino != old.st_ino) return EBUSY;  // moved meanwhile
    if (old_fd < 0) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
    // A mount at APP itself: what is on it is not the old bundle's.
    MountIdentity here;
    MountIdentity old_mount;
    if (mount_identity_of(dir_fd, here) != 0 || mount_identity_of(old_fd, old_mount) != 0) return errno;
    if (!same_mount(here, old_mount)) return EXDEV;
    const int error = remove_contents_at(old_fd);
    if (error != 0) return error;
    return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// An Info.plist far larger than any bundle's is no bundle's.
constexpr std::size_t kMaxInfoPlistSize = 1024 * 1024;

// Why the directory `app_fd`, APP, is not the application with the
// identifier `identifier`; "" when it is, or when it is empty.
std::string not_the_same_application(int app_fd, const std::string& app, const std::string& identifier) {
    launcher::OpenFile contents(open_directory_at(app_fd, "Contents"));
    if (contents.fd() < 0) {
        const int error = errno;
        std::vector<std::string> names;
        if (error == ENOENT && list_names_at(app_fd, names) == 0 && names.empty()) return "";
        if (error == ENOENT) return "it holds no Contents/Info.plist";
        if (error == ELOOP || error == ENOTDIR) return "its Contents is no directory";
        raise_io_failure("cannot open " + quote_bytes(app + "/Contents"), error);
    }
    struct stat info {};
    if (::fstatat(contents.fd(), "Info.plist", &info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error == ENOENT) return "it holds no Contents/Info.plist";
        raise_io_failure("cannot examine " + quote_bytes(app + "/Contents/Info.plist"), error);
    }
    if (!S_ISREG(info.st_mode)) return "its Contents/Info.plist is not a plain file";
    const std::string label = app + "/Contents/Info.plist";
    const launcher::OpenFile plist(launcher::retry_on_eintr([&] {
        return ::openat(contents.fd(), "Info.plist", O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    }));
    if (plist.fd() < 0) {
        const int error = errno;
        raise_io_failure("cannot open " + quote_bytes(label), error);
    }
    const std::string text = read_input_file(plist, label, "Info.plist", kMaxInfoPlistSize + 1);
    if (text.size() > kMaxInfoPlistSize) return "its Contents/Info.plist is larger than 1 MiB";
    const std::optional<std::string> found = bundle_identifier_of(text);
    // The identifier found is not quoted: the file may be one that this
    // user could not read.
    if (!found) return "its Contents/Info.plist gives no CFBundleIdentifier";
    if (*found != identifier) return "its Contents/Info.plist gives another CFBundleIdentifier";
    return "";
}

[[noreturn]] void refuse_place(const std::string& what, const std::string& dir_label, int error) {
    refuse(kCannotCreate, what + " " + quote_bytes(dir_label) + ": " + std::strerror(error) + ".");
}

}  // namespace

BundlePlace open_place(const std::string& app, const std::string& dir_label, const std::string& name) {
    const std::string cannot = "cannot create " + quote_bytes(app) + ": ";
    WalkedPath walked = walk_to_directory(dir_label);
    if (!walked.distrusted_link.empty()) {
        refuse(kCannotCreate, cannot + quote_bytes(walked.distrusted_link) + " is a symbolic link " +
                                  distrust_reason(walked) +
                                  ", which could send the bundle elsewhere: give the directory it leads to.");
    }
    if (walked.dir.fd() < 0) {
        const int error = walked.error;
        if (error == ENOENT) {
            refuse(kCannotCreate, cannot + "the directory " + quote_bytes(dir_label) +
                                      " does not exist; make it first (mkdir -p " + quote_bytes(dir_label) +
                                      ").");
        }
        if (error == ENOTDIR) refuse_place(cannot + "no directory at", dir_label, error);
        raise_io_failure("cannot open the directory " + quote_bytes(dir_label), error);
    }
    return BundlePlace{std::move(walked.dir), dir_label, name, app};
}

ExistingApp examine_existing(const BundlePlace& place, const std::string& identifier, bool force) {
    const std::string& app = place.app;
    ExistingApp existing;
    if (::fstatat(place.dir.fd(), place.name.c_str(), &existing.info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (error == ENOENT) return existing;
        raise_io_failure("cannot examine " + quote_bytes(app), error);
    }
    existing.exists = true;
    if (!force) refuse(kExists, quote_bytes(app) + " exists: give --force to replace it.");
    if (S_ISLNK(existing.info.st_mode)) return existing;
    std::string why;
    if (S_ISDIR(existing.info.st_mode)) {
        existing.dir = launcher::OpenFile(open_directory_at(place.dir.fd(), place.name.c_str()));
        if (existing.dir.fd() < 0 || ::fstat(existing.dir.fd(), &existing.info) != 0) {
            const int error = errno;
            if (error == ELOOP || error == ENOTDIR) {
                refuse(kIoFailure,
                       "cannot examine " + quote_bytes(app) + ": someone else replaced it meanwhile");
            }
            raise_io_failure("cannot open " + quote_bytes(app), error);
        }
        why = not_the_same_application(existing.dir.fd(), app, identifier);
    } else {
        why = "it is not a directory";
    }
    if (!why.empty()) {
        refuse(kExists,
               quote_bytes(app) + " is not a bundle of " + identifier + ": " + why +
                   ". --force replaces only a bundle with the same CFBundleIdentifier, an empty "
                   "directory or a symbolic link: remove it yourself if it is to go, or give another "
                   "APP.");
    }
    return existing;
}

Assembly::Assembly(const BundlePlace& place) : place_(place), dir_(-1) {
    int error = EEXIST;
    for (int attempt = 0; attempt < kMaxNameAttempts && error == EEXIST; ++attempt) {
        name_ = fresh_run_name(place_.name, kNewKind, attempt);
        error = ::mkdirat(place_.dir.fd(), name_.c_str(), 0700) == 0 ? 0 : errno;
    }
    if (error != 0) {
        name_.clear();
        if (error == EACCES || error == EPERM) {
            refuse(kNotPermitted, "cannot create a bundle in " + quote_bytes(place_.dir_label) + ": " +
                                      std::strerror(error) +
                                      "; make it where you may write, or as a user who " +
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

bool Assembly::holds(const std::string& name, const launcher::OpenFile& dir) const {
    struct stat named {};
    struct stat made {};
    return ::fstatat(place_.dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(dir.fd(), &made) == 0 && named.st_dev == made.st_dev && named.st_ino == made.st_ino;
}

void Assembly::require_at(const std::string& name, const launcher::OpenFile& dir) const {
    if (!holds(name, dir)) {
        refuse(kIoFailure, "cannot put the new bundle in place: someone else moved " +
                               quote_bytes(place_.dir_label + "/" + name) + " meanwhile");
    }
}

Assembly::~Assembly() {
    if (name_.empty()) return;
    // Through the descriptor: whatever now has the name, only the directory
    // made here is emptied, and the name goes only if it is empty.
    if (dir_.fd() >= 0) remove_contents_at(dir_.fd());
    ::unlinkat(place_.dir.fd(), name_.c_str(), AT_REMOVEDIR);
}

void Assembly::put_in_place(const ExistingApp& existing, bool force) {
    const int dir_fd = place_.dir.fd();
    const std::string& app = place_.app;
    const bool replacing = existing.exists;
    // What was at APP when it was examined, opened then: afterwards only
    // this is removed, whatever someone else puts under the names meanwhile.
    const struct stat& old = existing.info;
    const int old_fd = existing.dir.fd();
    sync_directory_at(dir_.fd(), label_);
    require_at(name_, dir_);
    std::string old_name;
    int error = 0;
    if (!replacing) {
        error = rename_new_at(dir_fd, name_.c_str(), place_.name.c_str());
        if ((error == EEXIST || error == ENOTEMPTY) && !force) {
            refuse(kExists,
                   quote_bytes(app) + " was made by someone else meanwhile: give --force to replace it.");
        }
        if (error == EEXIST || error == ENOTEMPTY) {
            // Made meanwhile: replaced as --force asks, but not removed, since
            // it was never looked at.
            error = exchange_at(dir_fd, name_.c_str(), place_.name.c_str());
            if (error == 0) {
                name_.clear();
                raise_io_failure("the new bundle is at " + quote_bytes(app) +
                                     ", but what was made there meanwhile "
                                     "is kept as " +
                                     quote_bytes(label_),
                                 EEXIST);
            }
        }
        if (error != 0) raise_io_failure("cannot rename the new bundle to " + quote_bytes(app), error);
        name_.clear();
    } else if ((error = exchange_at(dir_fd, name_.c_str(), place_.name.c_str())) == 0) {
        if (!holds(place_.name, dir_)) {
            // Someone swapped another directory in just before: it goes back.
            exchange_at(dir_fd, name_.c_str(), place_.name.c_str());
            refuse(kIoFailure, "cannot put the new bundle in place: someone else moved " +
                                   quote_bytes(label_) + " meanwhile, and " + quote_bytes(app) +
                                   " was left as it was");
        }
        // The old bundle now has the assembly's name.
        old_name = name_;
        name_.clear();
    } else {
        if (!refused_by_file_system(error))
            raise_io_failure("cannot put the new bundle in place of " + quote_bytes(app), error);
        // No exchange here: for a moment between the two renames there is no
        // APP, and a launch then fails.
        old_name = fresh_run_name(place_.name, kOldKind, 0);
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
    }
    // Only now, with a whole bundle at APP: before, a killed run's set-aside
    // bundle may be the only one there is.
    remove_leftovers_at(dir_fd, place_.name, {kNewKind, kOldKind});
    const int sync_error = sync_descriptor(dir_fd) == 0 ? 0 : errno;
    if (!old_name.empty()) {
        const std::string kept = quote_bytes(place_.dir_label + "/" + old_name);
        const int remove_error = remove_old(dir_fd, old_name, old, old_fd);
        if (remove_error != 0) {
            refuse(kIoFailure, "the new bundle is at " + quote_bytes(app) +
                                   ", but the old one could not be removed " + "and is kept as " + kept +
                                   ": " + removal_failure_text(remove_error));
        }
        if (sync_descriptor(dir_fd) != 0) {
            const int error_after = errno;
            raise_io_failure("cannot sync the directory " + quote_bytes(place_.dir_label) +
                                 " to the disk (the new "
                                 "bundle is at " +
                                 quote_bytes(app) + ")",
                             error_after);
        }
    }
    if (sync_error != 0) {
        raise_io_failure("cannot sync the directory " + quote_bytes(place_.dir_label) +
                             " to the disk (the new "
                             "bundle is at " +
                             quote_bytes(app) + ")",
                         sync_error);
    }
}

}  // namespace launcher_bundle
