#include "seal/resource_rules.hpp"

#include <iterator>

namespace seal {
namespace {

// A rule of weight 1 without flags is written as <true/>.
constexpr ResourceRule kRules[] = {
    {"^Resources/", 1, false, false, false},
    {"^Resources/.*\\.lproj/", 1000, false, true, false},
    {"^Resources/.*\\.lproj/locversion.plist$", 1100, true, false, false},
    {"^Resources/Base\\.lproj/", 1010, false, false, false},
    {"^version.plist$", 1, false, false, false},
};

// Info.plist and PkgInfo are left out: the signature binds Info.plist
// itself (slot -1), and PkgInfo says nothing it does not.
constexpr ResourceRule kRules2[] = {
    {".*\\.dSYM($|/)", 11, false, false, false},
    {"^(.*/)?\\.DS_Store$", 2000, true, false, false},
    {"^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/"
     "(Automator|Spotlight|LoginItems))/",
     10, false, false, true},
    {"^.*", 1, false, false, false},
    {"^Info\\.plist$", 20, true, false, false},
    {"^PkgInfo$", 20, true, false, false},
    {"^Resources/", 20, false, false, false},
    {"^Resources/.*\\.lproj/", 1000, false, true, false},
    {"^Resources/.*\\.lproj/locversion.plist$", 1100, true, false, false},
    {"^Resources/Base\\.lproj/", 1010, false, false, false},
    {"^[^/]+$", 10, false, false, true},
    {"^embedded\\.provisionprofile$", 20, false, false, false},
    {"^version\\.plist$", 20, false, false, false},
};

}  // namespace

RuleSet application_rules() { return {kRules, std::size(kRules)}; }
RuleSet application_rules2() { return {kRules2, std::size(kRules2)}; }

}  // namespace seal
