#pragma once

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
launcher::OpenFile open_input_file(const std::string& path, const std::string& what);

}  // namespace launcher_bundle
