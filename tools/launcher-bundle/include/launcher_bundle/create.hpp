#pragma once

#include <string>
#include <vector>

#include "launcher_bundle/bundle_arguments.hpp"

namespace launcher_bundle {

// Lays out request.app; `default_launcher` is used without --launcher.
// The command raises a ToolFailure for a refusal or a failure and adds what
// the user should know to `warnings`, which main prints once the command is
// over, so that nothing is written while a file is being written.
void create_bundle(const BundleRequest& request, const std::string& default_launcher,
                   std::vector<std::string>& warnings);

}  // namespace launcher_bundle
