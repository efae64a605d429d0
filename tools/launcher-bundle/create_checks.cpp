/*
 * Judges the values of a create request before a bundle is made from them. A check that fails ends
 * in refuse with the status for that kind of fault; one that passes hands back the value to use or
 * simply returns. checked_fields leaves the extra keys and the architectures unset: create_bundle
 * adds them once it has read those files, the former by way of checked_extra.
 */
#include "launcher_bundle/create_checks.hpp"

#include <limits.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/info_plist.hpp"
#include "launcher_bundle/info_plist_extra.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_bundle/value_rules.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using text::base_name;
using text::quote_bytes;

// What each value is called on the command line, after its KEY in the rules
// that add_launcher_bundle shares.
std::string label_of(const std::string& key) {
    if (key == "NAME") return "NAME (APP without .app)";
    if (key == "ICON") return "ICON (the --icon file's name)";
    std::string option = "--";
    // Holds for A to Z and the underscore only: BUNDLE_VERSION becomes "--bundle-version".
    for (char c : key) option += c == '_' ? '-' : static_cast<char>(c - 'A' + 'a');
    return key + " (" + option + ")";
}

}  // namespace

std::string bundle_name(const std::string& app) {
    std::optional<std::string> name = text::bundle_stem(base_name(app));
    if (!name) refuse(kUsage, "APP must be named NAME.app: " + quote_bytes(app));
    return *name;
}

BundleFields checked_fields(const BundleRequest& request, const std::string& name) {
    BundleFields fields;
    fields.name = name;
    fields.identifier = request.identifier.value_or(default_identifier(name));
    fields.version = request.version.value_or("1.0.0");
    // Follows --version when not given itself: --version 2.1 alone sets both to 2.1.
    fields.bundle_version = request.bundle_version.value_or(fields.version);
    fields.copyright = request.copyright.value_or("");
    fields.category = request.category.value_or("");
    if (request.icon) fields.icon_file = base_name(*request.icon);
    std::vector<NamedValue> values{{"NAME", fields.name},
                                   {"IDENTIFIER", fields.identifier},
                                   {"VERSION", fields.version},
                                   {"BUNDLE_VERSION", fields.bundle_version}};
    // Omitted options are not put to the rules, but ones given as empty are.
    if (request.copyright) values.push_back({"COPYRIGHT", fields.copyright});
    if (request.category) values.push_back({"CATEGORY", fields.category});
    if (request.icon) values.push_back({"ICON", fields.icon_file});
    std::string key;
    const std::string reason = refusal_reason(kValueRules, values, key);
    if (!reason.empty()) {
        std::string value;
        for (const NamedValue& named : values) {
            if (named.key == key) value = std::string(named.value);
        }
        refuse(kUsage, label_of(key) + " " + reason + ": " + quote_bytes(value));
    }
    return fields;
}

std::string checked_extra(const std::string& path, std::string_view file) {
    // The caller reads up to one byte more than the limit, so an oversized file is noticed here
    // and not silently cut to a size that fits.
    std::string problem = file.size() > kMaxExtraSize ? "it is larger than 64 KiB" : "";
    std::string extra;
    if (problem.empty()) extra = plist_extra(file, kInfoPlistTemplate, problem);
    if (!problem.empty()) {
        refuse(kBadValue, "INFO_PLIST_EXTRA (--info-plist-extra) " + quote_bytes(path) +
                              " is refused: " + problem + ".");
    }
    return extra;
}

void check_app_length(const std::string& app, const std::string& name, std::string_view working_directory) {
    const std::size_t absolute =
        (!app.empty() && app.front() == '/') ? app.size() : working_directory.size() + 1 + app.size();
    const std::string_view target = "/Contents/Resources/launcher-target";
    // The longer of the two inner paths counts. The target's is 35 bytes and the executable's 16
    // plus the name, so names of 20 bytes or more decide.
    const std::size_t inside =
        std::max(target.size(), std::string_view("/Contents/MacOS/").size() + name.size());
    // PATH_MAX includes the terminating zero, hence >=. With 1024, an APP of 988 bytes and a short
    // name passes (1023), and one of 989 is refused.
    if (absolute + inside >= PATH_MAX) {
        refuse(kCannotCreate, "cannot create " + quote_bytes(app) +
                                  ": the files inside it would have paths of up to " +
                                  std::to_string(absolute + inside) + " bytes, longer than the " +
                                  std::to_string(PATH_MAX - 1) +
                                  " bytes a path may have, and the launcher could never open them; "
                                  "make it in a shorter path.");
    }
}

std::string chosen_launcher(const BundleRequest& request, const std::string& default_launcher) {
    std::string launcher_file = request.launcher.value_or(default_launcher);
    // An empty --launcher ends here too, since value_or falls back only when the option is absent.
    if (launcher_file.empty()) {
        refuse(
            kNoBundle,
            "cannot find the launcher installed with launcher-bundle (libexec/korvane-launcher/launcher of its kit): give --launcher EXE.");
    }
    return launcher_file;
}

}  // namespace launcher_bundle
