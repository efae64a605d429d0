#pragma once

#include "launcher_bundle/bundle_arguments.hpp"

namespace launcher_bundle {

// Writes launcher-check's findings for request.app, with the warnings about
// who else could change the bundle among them, to standard output; returns
// launcher-check's status for the verdict. Raises a ToolFailure when
// request.app is no bundle or the findings cannot be written.
int check_bundle(const BundleRequest& request);

}  // namespace launcher_bundle
