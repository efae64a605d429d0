#pragma once

#include <string>

namespace sys {

// The real working directory, however long (execve and relative names are
// resolved from it, unlike the launcher's own fixed-size view of it); "" when
// the system cannot give it (the directory removed, a directory above it that
// cannot be searched).
std::string working_directory();

}  // namespace sys
