#pragma once

#include <string>

namespace launcher_bundle {

// The path this program was started by, from its argv[0] and PATH as a shell
// finds it: argv[0] itself when it holds a "/", else the first PATH entry
// holding an executable of that name; "" when there is none. POSIX offers no
// call that names a process's own executable.
std::string own_path(const std::string& argv0, const char* path_variable);

// Where the kit installs the launcher, relative to its prefix.
constexpr const char* kInstalledLauncher = "libexec/korvane-launcher/launcher";

// The launcher installed with the tool at `own` (<prefix>/bin/launcher-bundle,
// links resolved): <prefix>/libexec/korvane-launcher/launcher.
std::string installed_launcher(const std::string& own);

}  // namespace launcher_bundle
