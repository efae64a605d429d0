#pragma once

#include <string>

namespace sys {

// Whether `path` is a directory, symbolic links followed.
bool is_directory(const std::string& path);

// Whether `path` names something that is not a directory (a file, a device, a
// link to one), symbolic links followed; false where nothing can be found,
// which is not the same as !is_directory.
bool is_non_directory(const std::string& path);

}  // namespace sys
