#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "text/utf8.hpp"

namespace launcher_bundle {

// One value of a bundle to be checked: KEY as cmake/launcher-bundle/value_rules
// names it (NAME, IDENTIFIER, VERSION, ...) and the bytes given for it.
struct NamedValue {
    std::string_view key;
    std::string_view value;
};

// Why the rules in `rules` (the text of cmake/launcher-bundle/value_rules)
// refuse the first of `values` that one of them refuses, as the rule's
// REASON ("must be x, x.y or x.y.z"), with `refused_key` set to its KEY; ""
// when every value passes. A rule line that cannot be read refuses every
// value of its KEY, saying so, so that a broken rules file cannot pass
// unnoticed.
std::string refusal_reason(std::string_view rules, const std::vector<NamedValue>& values,
                           std::string& refused_key);

// The test "utf8" of the rules: text::is_utf8, the tools' one UTF-8 rule.
using text::is_utf8;

// "com.example." and the name with every byte other than A-Z a-z 0-9 "-"
// turned into "-", as add_launcher_bundle makes it.
std::string default_identifier(std::string_view name);

// The embedded cmake/launcher-bundle/value_rules.
extern const std::string_view kValueRules;

}  // namespace launcher_bundle
