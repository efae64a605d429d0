#pragma once

#include <string>
#include <vector>

namespace launcher_bundle {

// What `launcher-bundle create` made, in the one line it prints on success:
// the bundle, the architectures of its launcher (none for one that is no
// Mach-O, which starts only on a machine like the one that built it),
// whether it is sealed, and the program directory. `app` and `program_dir`
// already quoted.
std::string created_line(const std::string& app, const std::vector<std::string>& architectures, bool sealed,
                         const std::string& program_dir);

// What create says of a program directory that holds no korvane on the
// machine it runs on: for a bundle for a Mac that is a note (the directory
// that counts is the Mac's), for one that starts only here a warning.
std::string missing_korvane_text(const std::string& program_dir, bool for_a_mac);

}  // namespace launcher_bundle
