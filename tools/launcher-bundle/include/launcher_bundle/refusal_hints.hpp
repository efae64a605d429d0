#pragma once

#include <string>
#include <string_view>

namespace launcher_bundle {

// The absolute path a relative program directory `dir` stands for when given
// in `cwd`, for a refusal to suggest: leading "./" dropped, one "/" between;
// a "~/" that the shell left alone (it was quoted) stands for `home`.
//   ("/home/a", "", "opt/p")    -> "/home/a/opt/p"
//   ("/home/a/", "", "./opt")   -> "/home/a/opt"
//   ("/", "", ".")              -> "/"
//   ("/tmp", "/home/a", "~/p")  -> "/home/a/p"
//   ("/tmp", "", "~/p")         -> ""   (no home to stand for "~")
//   ("", "", "opt")             -> ""   (the working directory is unknown)
// ".." components are kept: the suggestion names what the system would
// resolve, not a tidied path.
std::string absolute_suggestion(std::string_view cwd, std::string_view home, std::string_view dir);

// The NAME.app directory that `path` lies in ("/A/K.app/Contents/MacOS/K"
// gives "/A/K.app"), or "" when no component ends in ".app".
std::string enclosing_bundle(std::string_view path);

// Why a retarget that the system refused for lack of permission could not
// write launcher-target, and what to do: `owner` owns the bundle, `user` ran
// the tool (names, or uids as text where no name is known).
std::string not_permitted_message(std::string_view quoted_app, std::string_view reason,
                                  std::string_view owner, std::string_view user);

// Why retarget, without --force, refuses the program directory shown as
// `quoted_dir`, whose korvane is shown as `quoted_korvane`: the directory is
// missing, it holds no korvane, or (both there) korvane is not executable for
// this user; each with what to do.
std::string no_korvane_message(std::string_view quoted_dir, std::string_view quoted_korvane, bool dir_exists,
                               bool korvane_exists);

}  // namespace launcher_bundle
