#include "launcher_bundle/rule_pattern.hpp"

#include <bitset>
#include <cstddef>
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

// The pattern as a graph of states (Thompson's construction): a state
// takes one byte of a set, forks into two, or accepts.
struct State {
    enum class Kind { kByte, kFork, kAccept } kind = Kind::kAccept;
    const std::bitset<256>* bytes = nullptr;  // kByte
    std::size_t next = 0;                     // kByte, kFork
    std::size_t other = 0;                    // kFork
};

class Graph {
public:
    // The state that starts `items`, each of which goes on to `next`.
    // Recursion here follows the pattern's nesting, never the text.
    std::size_t sequence(const std::vector<Node>& items, std::size_t next) {
        for (auto item = items.rbegin(); item != items.rend(); ++item) next = repeated(*item, next);
        return next;
    }

    std::size_t accept() { return add(State{}); }
    const std::vector<State>& states() const { return states_; }

private:
    std::size_t add(const State& state) {
        states_.push_back(state);
        return states_.size() - 1;
    }

    std::size_t once(const Node& node, std::size_t next) {
        if (node.kind == Node::Kind::kGroup) return sequence(node.group, next);
        return add(State{State::Kind::kByte, &node.bytes, next, 0});
    }

    std::size_t fork(std::size_t next, std::size_t other) {
        return add(State{State::Kind::kFork, nullptr, next, other});
    }

    std::size_t repeated(const Node& node, std::size_t next) {
        switch (node.repeat) {
        case '?': return fork(once(node, next), next);
        case '*':
        case '+': {
            // The loop's fork comes first, so that the body can lead back to it.
            const std::size_t loop = fork(0, next);
            const std::size_t body = once(node, loop);
            states_[loop].next = body;
            return node.repeat == '*' ? loop : body;
        }
        default: return once(node, next);
        }
    }

    std::vector<State> states_;
};

// Runs the graph over the text once, keeping the set of states that the
// bytes read so far can be in: time grows with the text times the pattern,
// and memory and stack with the pattern alone, whatever the text holds.
class Matcher {
public:
    explicit Matcher(const std::vector<State>& states) : states_(states), seen_(states.size(), kNever) {}

    bool search(std::size_t start, std::string_view text, bool anchored_start, bool anchored_end) {
        for (std::size_t pos = 0;; ++pos) {
            if (pos == 0 || !anchored_start) reach(start, pos, now_);
            for (std::size_t s : now_) {
                if (states_[s].kind == State::Kind::kAccept && (!anchored_end || pos == text.size()))
                    return true;
            }
            if (pos == text.size() || (now_.empty() && anchored_start)) return false;
            next_.clear();
            const auto byte = static_cast<unsigned char>(text[pos]);
            for (std::size_t s : now_) {
                const State& state = states_[s];
                if (state.kind == State::Kind::kByte && state.bytes->test(byte))
                    reach(state.next, pos + 1, next_);
            }
            now_.swap(next_);
        }
    }

private:
    static constexpr std::size_t kNever = static_cast<std::size_t>(-1);

    // Adds to `into` every byte or accepting state that `from` leads to
    // without reading, each once at `pos`; forks that loop back on
    // themselves (a repeated group that can match nothing) end there.
    void reach(std::size_t from, std::size_t pos, std::vector<std::size_t>& into) {
        pending_.assign(1, from);
        while (!pending_.empty()) {
            const std::size_t s = pending_.back();
            pending_.pop_back();
            if (seen_[s] == pos) continue;
            seen_[s] = pos;
            const State& state = states_[s];
            if (state.kind == State::Kind::kFork) {
                pending_.push_back(state.other);
                pending_.push_back(state.next);
            } else {
                into.push_back(s);
            }
        }
    }

    const std::vector<State>& states_;
    std::vector<std::size_t> seen_;  // the last position at which each state was reached
    std::vector<std::size_t> now_;
    std::vector<std::size_t> next_;
    std::vector<std::size_t> pending_;
};

}  // namespace

PatternSearch search_pattern(std::string_view pattern, std::string_view text) {
    Parser parser(pattern);
    const bool anchored_start = !pattern.empty() && pattern.front() == '^';
    if (anchored_start) parser.skip(1);
    std::vector<Node> items;
    if (!parser.parse_sequence(items, false)) return PatternSearch::kUnreadable;
    const bool anchored_end = parser.at() < pattern.size();  // stopped at the final "$"
    Graph graph;
    const std::size_t start = graph.sequence(items, graph.accept());
    Matcher matcher(graph.states());
    if (matcher.search(start, text, anchored_start, anchored_end)) return PatternSearch::kFound;
    return PatternSearch::kNotFound;
}

}  // namespace launcher_bundle
