#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace launcher_bundle {

// Who besides the owner and root could change `what` (a path as shown to a
// person) with this mode and owner, as a warning; "" when no one. `me` is the
// user running the tool: a file of someone else's is theirs to change.
std::string exposure_warning(const std::string& what, mode_t mode, uid_t owner, uid_t me);

// The warnings for everything that decides what the bundle `app` runs: its
// launcher-target, Resources, Contents, the bundle itself and, when
// `program_dir` is not empty, the program directory, its korvane and, for an
// absolute one, every directory above it up to "/" (where a sticky bit makes
// write permission for others harmless). Symbolic links are followed; what
// does not exist is passed over, and what was already looked at under
// another name (the same device and inode) is not looked at again.
std::vector<std::string> exposure_warnings(const std::string& app, const std::string& program_dir);

}  // namespace launcher_bundle
