#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_bundle {

// What a bundle's Info.plist says about it.
struct BundleFields {
    std::string name;  // the executable's name: the bundle's without ".app"
    std::string identifier;
    std::string version;         // CFBundleShortVersionString
    std::string bundle_version;  // CFBundleVersion
    std::string copyright;       // "" for none
    std::string category;        // "" for none
    std::string extra;           // checked <key>/value pairs, as plist_extra() gives them; "" for none
    std::string icon_file;       // "" for no icon
    std::vector<std::string> architectures;  // the launcher's, arm64 put first; none for a host launcher
};

// The Info.plist from `info_plist_template` by the rules that
// cmake/launcher-bundle/README gives, which add_launcher_bundle follows too.
std::string render_info_plist(std::string_view info_plist_template, const BundleFields& fields);

// & < > " ' $ @ as character references; every other byte as it is.
std::string xml_escape(std::string_view value);

// The CFBundleIdentifier of the bundle whose Info.plist (XML) is
// `info_plist`: the text of the <string> after <key>CFBundleIdentifier</key>
// in the top dictionary, as it is written (an identifier holds no reference);
// nullopt when that dictionary has none there, or the file is no XML plist
// (a binary one, a tag left open, an element closed that is not open).
// Keys of nested dictionaries, comments and the <?xml?> and <!DOCTYPE>
// lines are passed over.
std::optional<std::string> bundle_identifier_of(std::string_view info_plist);

// The same for the string of any `key` of the top dictionary
// (CFBundleExecutable).
std::optional<std::string> top_string_of(std::string_view info_plist, std::string_view key);

// The embedded templates: cmake/launcher-bundle/Info.plist.in and PkgInfo.
extern const std::string_view kInfoPlistTemplate;
extern const std::string_view kPkgInfo;

}  // namespace launcher_bundle
