#pragma once

#include <sys/types.h>

#include <string>

namespace launcher_check {

// Whether the user `uid` may open `name` for reading and then holds the very
// file `device`/`inode` that this process read. Asked of the system itself,
// in a child process that takes on that user (its groups from the user
// database, or `fallback_gid` alone when it has no entry), so that modes,
// every directory on the way, groups and ACLs all count; a name swapped
// between the two opens gives false. Only root can take on another user:
// for anyone else this is false.
bool user_could_read(uid_t uid, gid_t fallback_gid, const std::string& name, dev_t device, ino_t inode);

}  // namespace launcher_check
