#include "launcher_bundle/rule_pattern.hpp"

#include <bitset>
#include <functional>
#include <memory>
#include <vector>

namespace launcher_bundle {
namespace {

struct Node {
    enum class Kind { kBytes, kGroup } kind = Kind::kBytes;
    std::bitset<256> bytes;   // kBytes: the bytes it matches
    std::vector<Node> group;  // kGroup: its items
    char repeat = 0;          // 0, '?', '*' or '+'
};

class Parser {
public:
    explicit Parser(std::string_view pattern) : pattern_(pattern) {}

    bool parse_sequence(std::vector<Node>& out, bool in_group) {
        while (at_ < pattern_.size()) {
            const char c = pattern_[at_];
            if (c == ')') return in_group;
            if (c == '$' && at_ + 1 == pattern_.size()) return !in_group;
            Node node;
            if (c == '(') {
                ++at_;
                node.kind = Node::Kind::kGroup;
                if (!parse_sequence(node.group, true) || at_ >= pattern_.size()) return false;
                ++at_;  // ")"
            } else if (c == '[') {
                if (!parse_set(node.bytes)) return false;
            } else if (c == '|' || c == '{' || c == '}' || c == ']' || c == '?' || c == '*' || c == '+' ||
                       c == '^' || c == '$') {
                return false;
            } else if (c == '.') {
                node.bytes.set();
                ++at_;
            } else if (c == '\\') {
                if (at_ + 1 >= pattern_.size()) return false;
                node.bytes.set(static_cast<unsigned char>(pattern_[at_ + 1]));
                at_ += 2;
            } else {
                node.bytes.set(static_cast<unsigned char>(c));
                ++at_;
            }
            if (at_ < pattern_.size() &&
                (pattern_[at_] == '?' || pattern_[at_] == '*' || pattern_[at_] == '+')) {
                node.repeat = pattern_[at_++];
            }
            out.push_back(std::move(node));
        }
        return !in_group;
    }

    std::size_t at() const { return at_; }
    void skip(std::size_t n) { at_ += n; }

private:
    bool parse_set(std::bitset<256>& bytes) {
        ++at_;  // "["
        const bool complement = at_ < pattern_.size() && pattern_[at_] == '^';
        if (complement) ++at_;
        bool first = true;
        while (at_ < pattern_.size() && (pattern_[at_] != ']' || first)) {
            unsigned char low = static_cast<unsigned char>(pattern_[at_]);
            if (low == '\\' && at_ + 1 < pattern_.size() && pattern_[at_ + 1] == '\\') ++at_;
            ++at_;
            if (at_ + 1 < pattern_.size() && pattern_[at_] == '-' && pattern_[at_ + 1] != ']') {
                const auto high = static_cast<unsigned char>(pattern_[at_ + 1]);
                if (high < low) return false;
                for (unsigned b = low; b <= high; ++b) bytes.set(b);
                at_ += 2;
            } else {
                bytes.set(low);
            }
            first = false;
        }
        if (at_ >= pattern_.size()) return false;
        ++at_;  // "]"
        if (complement) bytes.flip();
        return true;
    }

    std::string_view pattern_;
    std::size_t at_ = 0;
};

using Continuation = std::function<bool(std::size_t)>;

class Matcher {
public:
    explicit Matcher(std::string_view text) : text_(text) {}

    // Whether `items` from `index` on match at `pos` and `then` accepts where they end.
    bool sequence(const std::vector<Node>& items, std::size_t index, std::size_t pos,
                  const Continuation& then) const {
        if (index == items.size()) return then(pos);
        const Node& node = items[index];
        const Continuation rest = [&](std::size_t end) { return sequence(items, index + 1, end, then); };
        switch (node.repeat) {
        case '?': return once(node, pos, rest) || rest(pos);
        case '*': return repeated(node, pos, rest);
        case '+': return once(node, pos, [&](std::size_t end) { return repeated(node, end, rest); });
        default: return once(node, pos, rest);
        }
    }

private:
    bool once(const Node& node, std::size_t pos, const Continuation& then) const {
        if (node.kind == Node::Kind::kGroup) return sequence(node.group, 0, pos, then);
        return pos < text_.size() && node.bytes.test(static_cast<unsigned char>(text_[pos])) && then(pos + 1);
    }

    // Greedy: as many more times as will match, then fewer; a repetition
    // that matched nothing ends the loop.
    bool repeated(const Node& node, std::size_t pos, const Continuation& then) const {
        return once(node, pos, [&](std::size_t end) { return end != pos && repeated(node, end, then); }) ||
               then(pos);
    }

    std::string_view text_;
};

}  // namespace

PatternSearch search_pattern(std::string_view pattern, std::string_view text) {
    Parser parser(pattern);
    const bool anchored_start = !pattern.empty() && pattern.front() == '^';
    if (anchored_start) parser.skip(1);
    std::vector<Node> items;
    if (!parser.parse_sequence(items, false)) return PatternSearch::kUnreadable;
    const bool anchored_end = parser.at() < pattern.size();  // stopped at the final "$"
    const Matcher matcher(text);
    const Continuation accept = [&](std::size_t end) { return !anchored_end || end == text.size(); };
    for (std::size_t start = 0; start <= text.size(); ++start) {
        if (matcher.sequence(items, 0, start, accept)) return PatternSearch::kFound;
        if (anchored_start) break;
    }
    return PatternSearch::kNotFound;
}

}  // namespace launcher_bundle
