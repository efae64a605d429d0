#pragma once

#include <string>

namespace launcher_bundle {

// The paths a command is given, refused before anything is made or changed.

// Refuses (65) a program directory that the launcher would not read back
// exactly as written, saying how to fix it (the absolute path for a relative
// one), and one that names the program korvane itself or another file.
void check_program_dir(const std::string& dir);

// Refuses (66) `app` unless it is a bundle as far as the launcher cares: a
// directory with Contents/Resources; (77) one that a directory on the way,
// which this user may not search, hides.
void require_bundle(const std::string& app);

// Refuses (66) the `what` ("icon", "launcher") `path` unless it is a file;
// (77) one that a directory on the way, which this user may not search, hides.
void require_input_file(const std::string& path, const std::string& what);

// Whether `path` is a directory, symbolic links followed.
bool is_directory(const std::string& path);

}  // namespace launcher_bundle
