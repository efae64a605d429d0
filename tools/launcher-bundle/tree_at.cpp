#include "launcher_bundle/tree_at.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/retrying_calls.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/mount_identity.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "system/disk_sync.hpp"
#include "system/open_at.hpp"
#include "system/write_all.hpp"

namespace launcher_bundle {
namespace {

using sys::open_directory_at;

// How deep a tree remove_entry_at goes: each level holds a descriptor, and
// macOS gives a process 256 by default. A bundle is a few levels deep.
constexpr int kMaxDepth = 64;
// How often an entry that keeps changing under remove_entry_at is looked at.
constexpr int kMaxLooks = 3;

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The names in the open directory `dir_fd` but "." and "..", or the errno.
int list_names(int dir_fd, std::vector<std::string>& names) {
    // fdopendir takes the descriptor it is given; the caller keeps its own.
    const int listing_fd = open_directory_at(dir_fd, ".");
    if (listing_fd < 0) return errno;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        launcher::close_keeping_errno(listing_fd);
        return errno;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    return error;
}

int remove_entry_below(int dir_fd, const std::string& name, int depth, const MountIdentity& top);

int remove_contents_below(int dir_fd, int depth, const MountIdentity& top) {
    std::vector<std::string> names;
    int first_error = list_names(dir_fd, names);
    for (const std::string& name : names) {
        const int error = remove_entry_below(dir_fd, name, depth, top);
        if (first_error == 0) first_error = error;
    }
    return first_error;
}

// A directory on another mount than `top` is not entered: another file
// system's (its device differs, seen before it is opened) or a bind mount of
// the same one (its mount differs, seen on the opened descriptor).
int remove_entry_below(int dir_fd, const std::string& name, int depth, const MountIdentity& top) {
    int error = 0;
    for (int look = 0; look < kMaxLooks; ++look) {
        struct stat seen {};
        if (::fstatat(dir_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? 0 : errno;
        if (!S_ISDIR(seen.st_mode)) {
            // A link goes, never what it points to.
            if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return 0;
            error = errno;
            if (error == EISDIR || error == EPERM) continue;  // made a directory meanwhile (macOS: EPERM)
            return error;
        }
        if (depth >= kMaxDepth) return kTreeTooDeep;
        if (seen.st_dev != top.device) return EXDEV;
        launcher::OpenFile dir(open_directory_at(dir_fd, name.c_str()));
        if (dir.fd() < 0) {
            error = errno;
            if (error == ENOENT) return 0;
            if (error == ELOOP || error == ENOTDIR) continue;  // swapped for a link or a file
            return error;
        }
        struct stat opened {};
        if (::fstat(dir.fd(), &opened) != 0) return errno;
        if (!same_file(seen, opened)) {
            error = EBUSY;
            continue;
        }
        MountIdentity mount;
        if (const int mount_error = mount_identity_of(dir.fd(), mount)) return mount_error;
        if (!same_mount(mount, top)) return EXDEV;
        const int contents_error = remove_contents_below(dir.fd(), depth + 1, top);
        dir.close();
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return contents_error;
        return contents_error != 0 ? contents_error : errno;
    }
    return error;
}

}  // namespace

int list_names_at(int dir_fd, std::vector<std::string>& names) { return list_names(dir_fd, names); }

launcher::OpenFile make_directory_at(int dir_fd, const std::string& label, const std::string& name,
                                     mode_t mode) {
    if (::mkdirat(dir_fd, name.c_str(), 0700) != 0) {
        const int error = errno;
        raise_io_failure("cannot create the directory " + label + "/" + name, error);
    }
    return open_new_directory_at(dir_fd, label, name, mode);
}

launcher::OpenFile open_new_directory_at(int dir_fd, const std::string& label, const std::string& name,
                                         mode_t mode) {
    const std::string path = label + "/" + name;
    launcher::OpenFile dir(open_directory_at(dir_fd, name.c_str()));
    if (dir.fd() < 0) {
        const int error = errno;
        raise_io_failure("cannot open the new directory " + path, error);
    }
    // Whoever may write into `dir_fd` could have put a directory of their own
    // under the name since; ours is empty and nobody else's.
    struct stat made {};
    if (::fstat(dir.fd(), &made) != 0) {
        const int error = errno;
        raise_io_failure("cannot examine the new directory " + path, error);
    }
    std::vector<std::string> inside;
    // Out of descriptors, the list cannot be read: that is no sign of anyone else.
    if (const int error = list_names(dir.fd(), inside))
        raise_io_failure("cannot read the new directory " + path, error);
    if (made.st_uid != ::geteuid() || !inside.empty()) {
        refuse(kIoFailure, "cannot use the new directory " + path +
                               ": someone else replaced it as it was made, and nothing was written into it");
    }
    if (::fchmod(dir.fd(), mode) != 0) {
        const int error = errno;
        raise_io_failure("cannot set the mode of " + path, error);
    }
    return launcher::OpenFile(dir.release());
}

void write_new_file_at(int dir_fd, const std::string& label, const std::string& name,
                       std::string_view content, mode_t mode) {
    const std::string path = label + "/" + name;
    launcher::OpenFile file(sys::open_new_file_at(dir_fd, name.c_str()));
    if (file.fd() < 0) {
        const int error = errno;
        raise_io_failure("cannot create " + path, error);
    }
    int error = sys::write_all(file.fd(), content);
    if (error == 0 && ::fchmod(file.fd(), mode) != 0) error = errno;
    // Synced before the bundle is renamed into place, so that a bundle that
    // has its name is never one with an empty file after a power loss.
    if (error == 0 && sys::sync_descriptor(file.fd()) != 0) error = errno;
    if (error != 0) raise_io_failure("cannot write " + path, error);
    if (const int close_error = file.close()) raise_io_failure("cannot close " + path, close_error);
}

void sync_directory_at(int dir_fd, const std::string& label) {
    if (sys::sync_descriptor(dir_fd) != 0) {
        const int error = errno;
        raise_io_failure("cannot sync the directory " + label + " to the disk", error);
    }
}

int remove_entry_at(int dir_fd, const std::string& name) {
    MountIdentity top;
    if (const int error = mount_identity_of(dir_fd, top)) return error;
    return remove_entry_below(dir_fd, name, 0, top);
}

int remove_contents_at(int dir_fd) {
    MountIdentity top;
    if (const int error = mount_identity_of(dir_fd, top)) return error;
    return remove_contents_below(dir_fd, 0, top);
}

std::string removal_failure_text(int error) {
    if (error == kTreeTooDeep) {
        return "it holds directories more than " + std::to_string(kMaxDepth) + " levels deep, which are kept";
    }
    if (error == EXDEV) return "another file system is mounted inside it, and what is on that mount is kept";
    return std::strerror(error);
}

}  // namespace launcher_bundle
