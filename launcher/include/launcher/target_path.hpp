#pragma once

#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::string_view kTargetExecutableName = "korvane";

// The target executable inside `program_dir`: one "/" is put between them
// unless the directory already ends in "/" or a backslash, so "/" gives
// "/korvane" and "/opt/p\" gives "/opt/p\korvane" (a backslash is an ordinary
// file-name byte on macOS). The empty directory gives "/korvane".
std::string target_executable_path(std::string_view program_dir);

}  // namespace launcher
