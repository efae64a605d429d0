#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Well-formed UTF-8: no stray continuation byte, no overlong form, no
// surrogate, nothing above U+10FFFF. The empty string is well-formed.
bool is_utf8(std::string_view text);

// "com.example." and the name with every byte other than A-Z a-z 0-9 "-"
// turned into "-", as add_launcher_bundle makes it.
std::string default_identifier(std::string_view name);

// The embedded cmake/launcher-bundle/value_rules.
extern const std::string_view kValueRules;

}  // namespace launcher_bundle
