#pragma once

#include <string>

namespace sys {

// Whether `path` is a directory, symbolic links followed.
bool is_directory(const std::string& path);

}  // namespace sys
