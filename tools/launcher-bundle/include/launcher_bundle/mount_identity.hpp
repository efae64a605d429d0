#pragma once

#include <sys/types.h>

#include <cstdint>

namespace launcher_bundle {

// Which mount an open file lies on. A device number alone does not tell
// two mounts of one file system apart (a bind mount on Linux has its
// source's device); Linux's statx gives each mount an id of its own, where
// the kernel has it. macOS gives every mount its own device number.
struct MountIdentity {
    dev_t device = 0;
    std::uint64_t mount_id = 0;
    bool has_mount_id = false;  // the system said which mount, not only which device
};

// The mount of the open file `fd`: 0, or the errno of the call that failed.
int mount_identity_of(int fd, MountIdentity& identity);

// Whether `a` and `b` are one mount: the same device and, where both know
// it, the same mount id.
bool same_mount(const MountIdentity& a, const MountIdentity& b);

}  // namespace launcher_bundle
