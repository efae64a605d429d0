#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace launcher {

// The bundle's resources directory for a launcher started as `launcher_path`
// (its argv[0]), by text rules alone: nothing is looked up on disk.
//
// `home` is the value of HOME and `cwd` the current directory; empty means
// not set, or could not be had. HOME is used only when the path begins with
// "~/" and the current directory only when the path is still relative after
// that.
//
// The result always begins with "/", ends with "/Resources/", holds no "." or
// ".." component and no "//" except at its very start. Edge cases:
//   "/A.app/Contents/MacOS/x"          -> "/A.app/Contents/Resources/"
//   "x" at cwd "/u/A.app/Contents/MacOS" -> "/u/A.app/Contents/Resources/"
//   "./x" at cwd "/"                   -> "/Resources/"
//   relative path, no cwd              -> taken relative to "/"
//   "~/A.app/...", HOME unset          -> the "~" is dropped
//   "~x/..."                           -> no home step: relative
//   "/a\b/A.app/Contents/MacOS/x"      -> backslashes become "/" first
//   "//Apps/A.app/Contents/MacOS/x"    -> "//Apps/A.app/Contents/Resources/"
//   "/a/../../b/x"                     -> "/Resources/"
std::string resource_dir_from(std::string_view launcher_path, std::string_view home, std::string_view cwd);

// The same rule with inputs fetched on demand, so that HOME and the current
// directory are read only when the path needs them.
std::string resource_dir_from(std::string_view launcher_path, const std::function<std::string()>& home,
                              const std::function<std::string()>& cwd);

}  // namespace launcher
