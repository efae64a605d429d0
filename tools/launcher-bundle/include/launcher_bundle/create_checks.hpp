#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "launcher_bundle/bundle_arguments.hpp"
#include "launcher_bundle/info_plist.hpp"

namespace launcher_bundle {

// What create refuses in its arguments and values before it looks at the disk,
// each raised as the ToolFailure it ends the run with. create runs them in
// this order, with the program directory (given_paths.hpp) checked after the
// bundle's name and the input files' existence after the values.

// NAME of APP, which `app` names with its final slashes dropped; refused (64)
// unless its last name ends in ".app": "/x/Korvane.app" -> "Korvane",
// "/x/.app" -> "".
std::string bundle_name(const std::string& app);

// The bundle's values from `request` and the bundle's NAME `name`, with the
// defaults add_launcher_bundle gives them too (identifier "com.example."
// NAME, version 1.0.0, the bundle version the version, the icon's file name
// from --icon), refused (64) by the first of the value rules (kValueRules)
// that one of them breaks, with the value's name on the command line and its bytes.
// Only the values given are checked among the optional ones (copyright,
// category, icon). `extra` is left empty: see checked_extra.
BundleFields checked_fields(const BundleRequest& request, const std::string& name);

// The largest Info.plist extra file read: far more than any set of keys.
constexpr std::size_t kMaxExtraSize = 64 * 1024;

// The <key>/value pairs of the Info.plist extra file `path`, whose first bytes
// (up to kMaxExtraSize + 1) are `file`, as BundleFields::extra takes them;
// refused (65) when the file is larger than kMaxExtraSize or breaks the checks
// of add_launcher_bundle's INFO_PLIST_EXTRA.
std::string checked_extra(const std::string& path, std::string_view file);

// Refuses (73) an APP, NAME.app for `name`, whose files would have paths
// the launcher could never open: APP (from `working_directory` when it is
// relative) with "/Contents/Resources/launcher-target" or
// "/Contents/MacOS/NAME" after it, PATH_MAX bytes or more with the final NUL.
void check_app_length(const std::string& app, const std::string& name, std::string_view working_directory);

// The launcher to place in the bundle: --launcher, else `default_launcher`
// (the one installed beside the tool); refused (66) when neither is known.
std::string chosen_launcher(const BundleRequest& request, const std::string& default_launcher);

}  // namespace launcher_bundle
