#pragma once

#include <string_view>

namespace seal {

// One rule of a sealed application's resources: a POSIX extended regular
// expression over the path below Contents as CodeResources records it, the
// same match written out (the system's regex is not needed for a fixed
// table), and what a file it matches is. Of the rules that match a path, the
// one of the highest weight decides.
struct ResourceRule {
    const char* pattern;
    bool (*matches)(std::string_view path);
    double weight;
    bool omit;      // not sealed
    bool optional;  // sealed, but may be missing
    bool nested;    // code, sealed by its own signature
};

// The rules Apple's signer writes for an application: `rules` for the old
// resource envelope (files), `rules2` for the new one (files2).
struct RuleSet {
    const ResourceRule* rules;
    std::size_t count;
};
RuleSet application_rules();
RuleSet application_rules2();

}  // namespace seal
