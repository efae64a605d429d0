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

#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/file_writes.hpp"
#include "launcher_bundle/info_plist.hpp"
#include "launcher_bundle/leftover_names.hpp"
#include "launcher_bundle/mount_identity.hpp"
#include "launcher_bundle/path_walk.hpp"
#include "launcher_bundle/run_entry.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_bundle/tree_at.hpp"
#include "system/disk_sync.hpp"
#include "system/open_at.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using sys::open_directory_at;
using text::quote_bytes;

constexpr std::string_view kNewKind = "new";
constexpr std::string_view kOldKind = "old";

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
    const launcher::OpenFile plist(sys::open_input_at(contents.fd(), "Info.plist"));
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

bool refused_by_file_system(int error) { return error == EINVAL || error == ENOTSUP || error == ENOSYS; }

int exchange_at(int dir_fd, const char* a, const char* b) {
#if defined(__APPLE__)
    return ::renameatx_np(dir_fd, a, dir_fd, b, RENAME_SWAP) == 0 ? 0 : errno;
#elif defined(__linux__)
    return ::renameat2(dir_fd, a, dir_fd, b, RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
    return ENOTSUP;
#endif
}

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
        refuse(kExists, quote_bytes(app) + " is not a bundle of " + identifier + ": " + why +
                            ". --force replaces only a bundle with the same CFBundleIdentifier, "
                            "an empty directory or a symbolic link: "
                            "remove it yourself if it is to go, or give another APP.");
    }
    return existing;
}

Assembly::Assembly(const BundlePlace& place)
    : place_(place), entry_(place.dir.fd(), RunEntry::Kind::kDirectory) {
    if (const int error = entry_.claim(place_.name, kNewKind)) {
        if (error == EACCES || error == EPERM) {
            refuse(kNotPermitted, "cannot create a bundle in " + quote_bytes(place_.dir_label) + ": " +
                                      std::strerror(error) + "; make it where you may write, " +
                                      "or as a user who may (an installer runs as root).");
        }
        raise_io_failure("cannot create a directory in " + quote_bytes(place_.dir_label), error);
    }
    label_ = place_.dir_label + "/" + entry_.name();
    // Should this fail, the entry is not ours for sure and has no descriptor
    // yet: only an empty directory goes.
    entry_.descriptor() = open_new_directory_at(place_.dir.fd(), place_.dir_label, entry_.name(), 0755);
}

bool Assembly::holds(const std::string& name) const {
    struct stat named {};
    struct stat made {};
    return ::fstatat(place_.dir.fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(fd(), &made) == 0 && named.st_dev == made.st_dev && named.st_ino == made.st_ino;
}

void Assembly::require_at(const std::string& name) const {
    if (!holds(name)) {
        refuse(kIoFailure, "cannot put the new bundle in place: someone else moved " +
                               quote_bytes(place_.dir_label + "/" + name) + " meanwhile");
    }
}

void Assembly::put_in_place(const ExistingApp& existing, bool force) {
    sync_directory_at(fd(), label_);
    require_at(entry_.name());
    if (!existing.exists) {
        place(force);
        finish(existing, "");
        return;
    }
    std::optional<std::string> old_name = exchange();
    if (!old_name) old_name = fall_back();
    finish(existing, *old_name);
}

void Assembly::place(bool force) {
    const int dir_fd = place_.dir.fd();
    const std::string& app = place_.app;
    int error = rename_new_at(dir_fd, entry_.name().c_str(), place_.name.c_str());
    if ((error == EEXIST || error == ENOTEMPTY) && !force) {
        refuse(kExists,
               quote_bytes(app) + " was made by someone else meanwhile: give --force to replace it.");
    }
    if (error == EEXIST || error == ENOTEMPTY) {
        // Made meanwhile: replaced as --force asks, but not removed, since
        // it was never looked at.
        error = exchange_at(dir_fd, entry_.name().c_str(), place_.name.c_str());
        if (error == 0) {
            entry_.keep();
            raise_io_failure("the new bundle is at " + quote_bytes(app) +
                                 ", but what was made there meanwhile is kept as " + quote_bytes(label_),
                             EEXIST);
        }
    }
    if (error != 0) raise_io_failure("cannot rename the new bundle to " + quote_bytes(app), error);
    entry_.keep();
}

std::optional<std::string> Assembly::exchange() {
    const int dir_fd = place_.dir.fd();
    const std::string& app = place_.app;
    const int error = exchange_at(dir_fd, entry_.name().c_str(), place_.name.c_str());
    if (error != 0) {
        if (refused_by_file_system(error)) return std::nullopt;
        raise_io_failure("cannot put the new bundle in place of " + quote_bytes(app), error);
    }
    if (!holds(place_.name)) {
        // Someone swapped another directory in just before: it goes back.
        exchange_at(dir_fd, entry_.name().c_str(), place_.name.c_str());
        refuse(kIoFailure, "cannot put the new bundle in place: someone else moved " + quote_bytes(label_) +
                               " meanwhile, and " + quote_bytes(app) + " was left as it was");
    }
    // The old bundle now has the assembly's name.
    std::string old_name = entry_.name();
    entry_.keep();
    return old_name;
}

std::string Assembly::fall_back() {
    const int dir_fd = place_.dir.fd();
    const std::string& app = place_.app;
    // No exchange here: for a moment between the two renames there is no
    // APP, and a launch then fails.
    std::string old_name = fresh_run_name(place_.name, kOldKind, 0);
    if (::renameat(dir_fd, place_.name.c_str(), dir_fd, old_name.c_str()) != 0) {
        const int move_error = errno;
        raise_io_failure("cannot move the existing " + quote_bytes(app) + " aside", move_error);
    }
    if (::renameat(dir_fd, entry_.name().c_str(), dir_fd, place_.name.c_str()) != 0) {
        const int place_error = errno;
        std::string kept;
        if (::renameat(dir_fd, old_name.c_str(), dir_fd, place_.name.c_str()) != 0) {
            kept = " (the old bundle is kept as " + quote_bytes(place_.dir_label + "/" + old_name) + ")";
        }
        raise_io_failure("cannot rename the new bundle to " + quote_bytes(app) + kept, place_error);
    }
    entry_.keep();
    return old_name;
}

void Assembly::finish(const ExistingApp& existing, const std::string& old_name) {
    const int dir_fd = place_.dir.fd();
    // Only now, with a whole bundle at APP: before, a killed run's set-aside
    // bundle may be the only one there is.
    remove_leftovers_at(dir_fd, place_.name, {kNewKind, kOldKind});
    const int sync_error = sys::sync_descriptor(dir_fd) == 0 ? 0 : errno;
    if (!old_name.empty()) {
        // What was at APP when it was examined, opened then: only this is
        // removed, whatever someone else put under the names meanwhile.
        const int remove_error = remove_old(dir_fd, old_name, existing.info, existing.dir.fd());
        if (remove_error != 0) {
            refuse(kIoFailure, "the new bundle is at " + quote_bytes(place_.app) +
                                   ", but the old one could not be removed and is kept as " +
                                   quote_bytes(place_.dir_label + "/" + old_name) + ": " +
                                   removal_failure_text(remove_error));
        }
        if (sys::sync_descriptor(dir_fd) != 0) raise_sync_failure(errno);
    }
    // A failure of the first sync is told only now: the old bundle's
    // removal, and its failure, come first.
    if (sync_error != 0) raise_sync_failure(sync_error);
}

void Assembly::raise_sync_failure(int error) const {
    raise_io_failure("cannot sync the directory " + quote_bytes(place_.dir_label) +
                         " to the disk (the new bundle is at " + quote_bytes(place_.app) + ")",
                     error);
}

}  // namespace launcher_bundle
