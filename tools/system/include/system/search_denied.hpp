#pragma once

#include <string>

namespace sys {

// The first directory on the way to `path` that this process may not search
// (enter), which is why a stat of `path` fails with EACCES: "/" or a prefix
// of `path` as written ("." for the current directory of a relative path),
// or "" when no lookup on the way is refused so (or a name is missing first).
std::string unsearchable_directory(const std::string& path);

// "this user may not search the directory "D" on the way (Permission
// denied): run it as a user who may (the directory's owner, or root), or
// give this user search permission on it", for `path` whose stat failed with
// EACCES; the system's reason alone where no such directory is found.
std::string search_denied_reason(const std::string& path);

}  // namespace sys
