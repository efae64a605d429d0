#pragma once

#include <string>
#include <string_view>

namespace launcher_bundle {

// Why the launcher would not read `dir` back from "launcher-target" exactly as
// written (the file holds `dir` and one LF), or "" when it would. Refused:
//   ""                          empty: the launcher shows its dialog
//   "\xEF\xBB\xBF/opt/p"        a UTF-8 byte-order mark stays part of the path
//   "/opt/p\nx", "/opt/p\rx"    the launcher reads only up to the line break
//   "/opt/\0p"                  the system reads a name only up to the NUL
//   " /opt/p", "/opt/p\t"       bytes 0x00 to 0x20 at either end are trimmed
//   "opt/p", "~/p"              relative: resolved from wherever it starts
//   "/" + 4088 bytes            with "/korvane", PATH_MAX (4096 on Linux, 1024
//                               on macOS) bytes or more: never started
// Kept as they are: inner blanks and tabs, a final "/", bytes 0x80 to 0xFF.
std::string program_dir_problem(std::string_view dir);

// The launcher-target content for `program_dir`: the directory and one LF.
std::string launcher_target_content(std::string_view program_dir);

}  // namespace launcher_bundle
