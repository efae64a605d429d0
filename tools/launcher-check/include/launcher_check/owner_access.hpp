#pragma once

#include <sys/types.h>

#include <string>

namespace launcher_check {

// Whether the user `uid` may open `name` for reading and then holds the very
// file `device`/`inode` that this process read. Asked of the system itself,
// in a child process that takes on that user and the groups the user
// database gives it, so that modes, every directory on the way, groups and
// ACLs all count. False, so that the content stays hidden, whenever that
// cannot be told: the user has no entry in the user database, the name was
// swapped between the two opens, or the child gives no answer within a few
// seconds (an open on the user's own FUSE mount, or a child the user stopped).
// Only root can take on another user: for anyone else this is false.
bool user_could_read(uid_t uid, const std::string& name, dev_t device, ino_t inode);

}  // namespace launcher_check
