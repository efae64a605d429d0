#pragma once

#include <string>
#include <vector>

#include "launcher_bundle/bundle_arguments.hpp"

namespace launcher_bundle {

// Each command raises a ToolFailure for a refusal or a failure and adds what
// the user should know to `warnings`, which main prints once the command is
// over, so that nothing is written while a file is being written.

// Lays out request.app; `default_launcher` is used without --launcher.
void create_bundle(const BundleRequest& request, const std::string& default_launcher,
                   std::vector<std::string>& warnings);

// Points request.app at request.program_dir.
void retarget_bundle(const BundleRequest& request, std::vector<std::string>& warnings);

// Writes launcher-check's findings for request.app, with the warnings about
// who else could change the bundle among them, to standard output; returns
// launcher-check's status for the verdict.
int check_bundle(const BundleRequest& request);

}  // namespace launcher_bundle
