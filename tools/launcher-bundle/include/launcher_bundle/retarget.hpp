#pragma once

#include <string>
#include <vector>

#include "launcher_bundle/bundle_arguments.hpp"

namespace launcher_bundle {

// Points request.app at request.program_dir.
// The command raises a ToolFailure for a refusal or a failure and adds what
// the user should know to `warnings`, which main prints once the command is
// over, so that nothing is written while a file is being written.
void retarget_bundle(const BundleRequest& request, std::vector<std::string>& warnings);

}  // namespace launcher_bundle
