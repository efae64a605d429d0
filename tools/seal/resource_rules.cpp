#include "seal/resource_rules.hpp"

#include <iterator>

namespace seal {
namespace {

bool starts(std::string_view path, std::string_view prefix) {
    return path.substr(0, prefix.size()) == prefix;
}

// `text` matches `pattern` where a '.' of the pattern stands for any byte.
bool same_but_dots(std::string_view text, std::string_view pattern) {
    if (text.size() != pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (pattern[i] != '.' && pattern[i] != text[i]) return false;
    return true;
}

constexpr std::string_view kResources = "Resources/";

// ^Resources/.*\.lproj/ : ".lproj/" somewhere after "Resources/".
bool in_lproj(std::string_view p) {
    return starts(p, kResources) && p.find(".lproj/", kResources.size()) != p.npos;
}
// ^Resources/.*\.lproj/locversion.plist$ (its last '.' any byte).
bool locversion(std::string_view p) {
    constexpr std::string_view kTail = ".lproj/locversion.plist";
    return starts(p, kResources) && p.size() >= kResources.size() + kTail.size() &&
           p.substr(p.size() - kTail.size(), 17) == ".lproj/locversion" &&
           same_but_dots(p.substr(p.size() - 6), ".plist");
}
bool resources(std::string_view p) { return starts(p, kResources); }
bool base_lproj(std::string_view p) { return starts(p, "Resources/Base.lproj/"); }
bool version_any_dot(std::string_view p) { return same_but_dots(p, "version.plist"); }
// .*\.dSYM($|/) : ".dSYM" that ends the path or a directory's name.
bool dsym(std::string_view p) {
    for (std::size_t at = p.find(".dSYM"); at != p.npos; at = p.find(".dSYM", at + 1))
        if (at + 5 == p.size() || p[at + 5] == '/') return true;
    return false;
}
// ^(.*/)?\.DS_Store$
bool ds_store(std::string_view p) {
    const std::size_t slash = p.rfind('/');
    return p.substr(slash == p.npos ? 0 : slash + 1) == ".DS_Store";
}
bool nested_directory(std::string_view p) {
    for (std::string_view d :
         {"Frameworks/", "SharedFrameworks/", "PlugIns/", "Plug-ins/", "XPCServices/", "Helpers/", "MacOS/",
          "Library/Automator/", "Library/Spotlight/", "Library/LoginItems/"})
        if (starts(p, d)) return true;
    return false;
}
bool anything(std::string_view) { return true; }
bool info_plist(std::string_view p) { return p == "Info.plist"; }
bool pkg_info(std::string_view p) { return p == "PkgInfo"; }
bool top_level(std::string_view p) { return !p.empty() && p.find('/') == p.npos; }
bool provisioning_profile(std::string_view p) { return p == "embedded.provisionprofile"; }
bool version_plist(std::string_view p) { return p == "version.plist"; }

// A rule of weight 1 without flags is written as <true/>.
constexpr ResourceRule kRules[] = {
    {"^Resources/", resources, 1, false, false, false},
    {"^Resources/.*\\.lproj/", in_lproj, 1000, false, true, false},
    {"^Resources/.*\\.lproj/locversion.plist$", locversion, 1100, true, false, false},
    {"^Resources/Base\\.lproj/", base_lproj, 1010, false, false, false},
    {"^version.plist$", version_any_dot, 1, false, false, false},
};

// Info.plist and PkgInfo are left out: the signature binds Info.plist
// itself (slot -1), and PkgInfo says nothing it does not.
constexpr ResourceRule kRules2[] = {
    {".*\\.dSYM($|/)", dsym, 11, false, false, false},
    {"^(.*/)?\\.DS_Store$", ds_store, 2000, true, false, false},
    {"^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/"
     "(Automator|Spotlight|LoginItems))/",
     nested_directory, 10, false, false, true},
    {"^.*", anything, 1, false, false, false},
    {"^Info\\.plist$", info_plist, 20, true, false, false},
    {"^PkgInfo$", pkg_info, 20, true, false, false},
    {"^Resources/", resources, 20, false, false, false},
    {"^Resources/.*\\.lproj/", in_lproj, 1000, false, true, false},
    {"^Resources/.*\\.lproj/locversion.plist$", locversion, 1100, true, false, false},
    {"^Resources/Base\\.lproj/", base_lproj, 1010, false, false, false},
    {"^[^/]+$", top_level, 10, false, false, true},
    {"^embedded\\.provisionprofile$", provisioning_profile, 20, false, false, false},
    {"^version\\.plist$", version_plist, 20, false, false, false},
};

}  // namespace

RuleSet application_rules() { return {kRules, std::size(kRules)}; }
RuleSet application_rules2() { return {kRules2, std::size(kRules2)}; }

}  // namespace seal
