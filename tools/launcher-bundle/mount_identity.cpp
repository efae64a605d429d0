// statx and its mask come with the GNU extensions of Linux's C library,
// which must be asked for before its first header.
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif

#include "launcher_bundle/mount_identity.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <cerrno>

namespace launcher_bundle {
namespace {

int device_of(int fd, MountIdentity& identity) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return errno;
    identity.device = info.st_dev;
    identity.has_mount_id = false;
    return 0;
}

}  // namespace

int mount_identity_of(int fd, MountIdentity& identity) {
#if defined(__linux__) && defined(STATX_MNT_ID)
    struct statx info {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &info) == 0) {
        identity.device = makedev(info.stx_dev_major, info.stx_dev_minor);
        // A kernel before 5.8 answers without the mount id.
        identity.has_mount_id = (info.stx_mask & STATX_MNT_ID) != 0;
        identity.mount_id = identity.has_mount_id ? info.stx_mnt_id : 0;
        return 0;
    }
    // No statx in the kernel (or a filter that refuses it): the device alone.
    if (errno != ENOSYS && errno != EINVAL && errno != EPERM) return errno;
#endif
    return device_of(fd, identity);
}

bool same_mount(const MountIdentity& a, const MountIdentity& b) {
    if (a.device != b.device) return false;
    return !(a.has_mount_id && b.has_mount_id) || a.mount_id == b.mount_id;
}

}  // namespace launcher_bundle
