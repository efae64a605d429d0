#pragma once

#include <cstddef>
#include <string>

#include "launcher/open_file.hpp"
#include "launcher_check/subject.hpp"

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

// The refusal require_bundle gives for what a look at `app` (with
// Contents/Resources) found: its status (66 or 77) with `refusal` set, or 0
// for a bundle. Text only: root's check decides with it from its first
// child's look.
int bundle_refusal(const std::string& app, const launcher_check::GivenPath& given, std::string& refusal);

// The `what` ("icon", "launcher") `path`, opened read-only through the walk
// and link-trust rule of path_walk.hpp, so that a root run reads no file
// that another user's link chose. Refuses (66) a distrusted link on the way,
// naming it, and anything there but a plain file, which is never opened;
// (77) one that a directory on the way, which this user may not search,
// hides; raises the I/O failure when it cannot be opened. Nothing of the file is
// quoted.
// The most bytes each of create's inputs may have, by what it is: a
// launcher is a small executable (ours, universal, is under 1 MiB; a
// sanitized build a few), an icon a few sizes of one picture. Past them a
// user's file, sparse or not, would have root hold and write it whole.
constexpr std::size_t kMostLauncherBytes = 32 * 1024 * 1024;
constexpr std::size_t kMostIconBytes = 16 * 1024 * 1024;

// The same, and refused (65) when the open file's size (fstat, holes
// included) is above `most`, naming it and the limit, before a byte of it
// is read.
launcher::OpenFile open_input_file(const std::string& path, const std::string& what, std::size_t most);

// The whole of `file` (open_input_file with the same `most`), read as
// read_input_file reads; refused the same way when it grew past `most`
// since it was opened, with no more than one byte past it read.
std::string read_input(const launcher::OpenFile& file, const std::string& path, const std::string& what,
                       std::size_t most);

}  // namespace launcher_bundle
