/*
 * Checks named values against a text of rules, one per line, and gives the reason of the first
 * rule that a value breaks. For each value refusal_reason goes through the whole text, read_rule
 * cuts a line into its parts and passes applies the test. What cannot be read or is not known
 * refuses the value instead of letting it through.
 */
#include "launcher_bundle/value_rules.hpp"

#include <algorithm>

#include "launcher_bundle/rule_pattern.hpp"
#include "text/control_byte.hpp"

namespace launcher_bundle {
namespace {

bool is_alnum_or_dash(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// The fields are views into the rules text, which must outlive them.
struct Rule {
    std::string_view key;
    std::string_view test;
    std::string_view pattern;
    std::string_view reason;
};

// "KEY TEST [PATTERN] : REASON"; false for anything else.
bool read_rule(std::string_view line, Rule& rule) {
    const std::size_t key_end = line.find(' ');
    if (key_end == std::string_view::npos) return false;
    rule.key = line.substr(0, key_end);
    std::string_view rest = line.substr(key_end + 1);
    const std::size_t test_end = rest.find(' ');
    if (test_end == std::string_view::npos) return false;
    rule.test = rest.substr(0, test_end);
    rest = rest.substr(test_end + 1);
    rule.pattern = {};
    // In "id match ^[a-z]+$ : use small letters" the rest starts with the pattern, which ends at
    // the next space, so a pattern cannot hold a space itself.
    if (rest.substr(0, 2) != ": ") {
        const std::size_t pattern_end = rest.find(' ');
        if (pattern_end == std::string_view::npos) return false;
        rule.pattern = rest.substr(0, pattern_end);
        rest = rest.substr(pattern_end + 1);
    }
    // An empty reason is rejected because refusal_reason returns an empty string for values that
    // pass.
    if (rest.substr(0, 2) != ": " || rest.size() == 2) return false;
    rule.reason = rest.substr(2);
    return true;
}

bool has_control_byte(std::string_view text) {
    return std::any_of(text.begin(), text.end(), text::is_control_byte);
}

// Whether `value` passes `rule`; an unknown test or unreadable pattern
// passes nothing.
bool passes(const Rule& rule, std::string_view value) {
    if (rule.test == "required") return !value.empty();
    if (rule.test == "utf8") return is_utf8(value);
    if (rule.test == "no-control") return !has_control_byte(value);
    if ((rule.test == "refuse" || rule.test == "match") && !rule.pattern.empty()) {
        const PatternSearch found = search_pattern(rule.pattern, value);
        if (found == PatternSearch::kUnreadable) return false;
        // A hit passes "match" (true == true) and fails "refuse" (true == false); without a hit it
        // is the other way round.
        return (found == PatternSearch::kFound) == (rule.test == "match");
    }
    return false;
}

}  // namespace

std::string refusal_reason(std::string_view rules, const std::vector<NamedValue>& values,
                           std::string& refused_key) {
    for (const NamedValue& named : values) {
        std::string_view rest = rules;
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            const std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (line.empty() || line[0] == '#') continue;
            Rule rule;
            const bool readable = read_rule(line, rule);
            if (readable && rule.key != named.key) continue;
            // With the key "id", the line "id match" has no second space and cannot be read, yet
            // it begins with "id " and so still refuses that value.
            if (!readable && line.substr(0, named.key.size() + 1) != std::string(named.key) + " ") continue;
            if (!readable || !passes(rule, named.value)) {
                refused_key = std::string(named.key);
                return readable ? std::string(rule.reason)
                                : "has a rule that cannot be read: " + std::string(line);
            }
        }
    }
    refused_key.clear();
    return "";
}

std::string default_identifier(std::string_view name) {
    std::string identifier = "com.example.";
    // Works byte by byte: "My App" gives "com.example.My-App", and a two-byte UTF-8 character
    // becomes two dashes.
    for (char c : name) identifier += is_alnum_or_dash(c) ? c : '-';
    return identifier;
}

}  // namespace launcher_bundle
