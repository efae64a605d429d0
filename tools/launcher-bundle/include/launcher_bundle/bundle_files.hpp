#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_bundle {

// What a bundle's Info.plist says about it.
struct BundleFields {
    std::string name;        // the executable's name: the bundle's without ".app"
    std::string identifier;
    std::string version;         // CFBundleShortVersionString
    std::string bundle_version;  // CFBundleVersion
    std::string copyright;   // "" for none
    std::string category;    // "" for none
    std::string extra;       // checked <key>/value pairs, as plist_extra() gives them; "" for none
    std::string icon_file;   // "" for no icon
    std::vector<std::string> architectures;  // arm64 is put first whatever the order
};

// The Info.plist from `info_plist_template` by the rules that
// cmake/launcher-bundle/README gives, which add_launcher_bundle follows too.
std::string render_info_plist(std::string_view info_plist_template, const BundleFields& fields);

// & < > " ' $ @ as character references; every other byte as it is.
std::string xml_escape(std::string_view value);

// "com.example." and the name with every byte other than A-Z a-z 0-9 "-"
// turned into "-", as add_launcher_bundle makes it.
std::string default_identifier(std::string_view name);

// The launcher-target content for `program_dir`: the directory and one LF.
std::string launcher_target_content(std::string_view program_dir);

// The embedded templates: cmake/launcher-bundle/Info.plist.in and PkgInfo.
extern const std::string_view kInfoPlistTemplate;
extern const std::string_view kPkgInfo;

// How much of an executable's start macho_architectures needs: a universal
// header with room for many slices.
constexpr std::size_t kMachOHeadSize = 4096;

// The architectures ("arm64", "x86_64", in header order) of the Mach-O
// executable whose first bytes are `head`, universal or thin; empty for
// anything else, and a slice of another CPU is left out.
std::vector<std::string> macho_architectures(std::string_view head);

// The architectures the launcher of this build was built for, as
// kBuiltArchitectures lists them: "arm64,x86_64".
extern const std::string_view kBuiltArchitectures;
std::vector<std::string> built_architectures();

}  // namespace launcher_bundle
