// search_pattern against a reference of its own: the pattern read again by
// the grammar that rule_pattern.hpp documents, and matched item by item over
// sets of text positions (every place each item can end) instead of state by
// state over the text, so the two agree only if the graph of states is built
// right and the readings are the same. The first byte of the input chooses
// between a pattern of the fuzzer's own over a short text (where the
// reference's repeated groups stay cheap) and one of the shipped rules'
// patterns over a text of any length, which is what a root run meets: a
// value of the installer's choosing.

#include <fuzzer/FuzzedDataProvider.h>

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "launcher_bundle/rule_pattern.hpp"

namespace {

using launcher_bundle::PatternSearch;
using launcher_bundle::search_pattern;

struct Item {
    std::bitset<256> bytes;
    std::vector<Item> group;
    bool is_group = false;
    char repeat = 0;
};

struct Reading {
    bool start = false;
    bool end = false;
    std::vector<Item> items;
};

class Reader {
public:
    explicit Reader(std::string_view p) : p_(p) {}

    std::optional<Reading> read() {
        Reading r;
        if (!p_.empty() && p_.front() == '^') {
            r.start = true;
            ++at_;
        }
        std::string_view rest = p_;
        // A final "$" anchors unless a backslash before it is itself a byte.
        if (!rest.empty() && rest.back() == '$' && !escaped_last()) {
            r.end = true;
            limit_ = p_.size() - 1;
        } else {
            limit_ = p_.size();
        }
        if (!sequence(r.items) || at_ != limit_) return std::nullopt;
        return r;
    }

private:
    // Whether the final byte is the second of a "\x" pair, counted from the
    // start, since within [] a backslash stands alone.
    bool escaped_last() const {
        bool in_set = false;
        bool set_first = false;
        for (std::size_t i = p_.front() == '^' ? 1 : 0; i < p_.size(); ++i) {
            const char c = p_[i];
            if (in_set) {
                if (c == '^' && set_first && p_[i - 1] == '[') continue;
                if (c == '\\' && i + 1 < p_.size() && p_[i + 1] == '\\') {
                    ++i;
                } else if (c == ']' && !set_first) {
                    in_set = false;
                }
                set_first = false;
                continue;
            }
            if (c == '\\') {
                if (i + 1 == p_.size() - 1) return true;
                ++i;
            } else if (c == '[') {
                in_set = true;
                set_first = true;
            }
        }
        return false;
    }

    bool sequence(std::vector<Item>& out) {
        while (at_ < limit_ && p_[at_] != ')') {
            Item item;
            const char c = p_[at_];
            if (c == '(') {
                ++at_;
                item.is_group = true;
                if (!sequence(item.group) || at_ >= limit_ || p_[at_] != ')') return false;
                ++at_;
            } else if (c == '[') {
                if (!set(item.bytes)) return false;
            } else if (std::string_view("|{}]?*+^$").find(c) != std::string_view::npos) {
                return false;
            } else if (c == '.') {
                item.bytes.set();
                ++at_;
            } else if (c == '\\') {
                if (at_ + 1 >= limit_) return false;
                item.bytes.set(static_cast<unsigned char>(p_[at_ + 1]));
                at_ += 2;
            } else {
                item.bytes.set(static_cast<unsigned char>(c));
                ++at_;
            }
            if (at_ < limit_ && (p_[at_] == '?' || p_[at_] == '*' || p_[at_] == '+')) item.repeat = p_[at_++];
            out.push_back(std::move(item));
        }
        return true;
    }

    // One byte of a set: a doubled backslash is one backslash.
    unsigned char set_byte() {
        const auto b = static_cast<unsigned char>(p_[at_]);
        at_ += b == '\\' && at_ + 1 < limit_ && p_[at_ + 1] == '\\' ? 2 : 1;
        return b;
    }

    bool set(std::bitset<256>& bytes) {
        ++at_;
        const bool complement = at_ < limit_ && p_[at_] == '^';
        if (complement) ++at_;
        for (bool first = true; at_ < limit_ && (first || p_[at_] != ']'); first = false) {
            const unsigned char low = set_byte();
            if (at_ + 1 < limit_ && p_[at_] == '-' && p_[at_ + 1] != ']') {
                ++at_;
                const auto high = static_cast<unsigned char>(p_[at_++]);
                if (high < low) return false;
                for (unsigned b = low; b <= high; ++b) bytes.set(b);
            } else {
                bytes.set(low);
            }
        }
        if (at_ >= limit_) return false;
        ++at_;
        if (complement) bytes.flip();
        return true;
    }

    std::string_view p_;
    std::size_t at_ = 0;
    std::size_t limit_ = 0;
};

using Positions = std::vector<bool>;

class SetMatcher {
public:
    explicit SetMatcher(std::string_view text) : text_(text) {}

    Positions sequence(const std::vector<Item>& items, Positions at) const {
        for (const Item& item : items) at = repeated(item, at);
        return at;
    }

private:
    Positions once(const Item& item, const Positions& at) const {
        if (item.is_group) return sequence(item.group, at);
        Positions out(at.size(), false);
        for (std::size_t p = 0; p < text_.size(); ++p) {
            if (at[p] && item.bytes.test(static_cast<unsigned char>(text_[p]))) out[p + 1] = true;
        }
        return out;
    }

    static bool add(Positions& into, const Positions& more) {
        bool grew = false;
        for (std::size_t p = 0; p < into.size(); ++p) {
            if (more[p] && !into[p]) into[p] = grew = true;
        }
        return grew;
    }

    // Every place that more matches of `item` reach from `at`. A byte moves
    // one place on, so one pass from the left reaches them all; a group is
    // applied until nothing is added.
    Positions closure(Positions at, const Item& item) const {
        if (!item.is_group) {
            for (std::size_t p = 0; p < text_.size(); ++p) {
                if (at[p] && item.bytes.test(static_cast<unsigned char>(text_[p]))) at[p + 1] = true;
            }
            return at;
        }
        while (add(at, once(item, at))) {}
        return at;
    }

    Positions repeated(const Item& item, const Positions& at) const {
        switch (item.repeat) {
        case '?': {
            Positions out = at;
            add(out, once(item, at));
            return out;
        }
        case '*': return closure(at, item);
        case '+': return closure(once(item, at), item);
        default: return once(item, at);
        }
    }

    std::string_view text_;
};

PatternSearch reference_search(std::string_view pattern, std::string_view text) {
    const std::optional<Reading> reading = Reader(pattern).read();
    if (!reading) return PatternSearch::kUnreadable;
    Positions starts(text.size() + 1, !reading->start);
    starts[0] = true;
    const Positions ends = SetMatcher(text).sequence(reading->items, starts);
    bool found = reading->end ? ends[text.size()] : false;
    for (std::size_t p = 0; !reading->end && p < ends.size(); ++p) found = found || ends[p];
    return found ? PatternSearch::kFound : PatternSearch::kNotFound;
}

// The PATTERN of every "KEY refuse|match PATTERN : REASON" line of the rules.
std::vector<std::string> shipped_patterns() {
    std::ifstream file(LAUNCHER_VALUE_RULES);
    std::vector<std::string> patterns;
    for (std::string line; std::getline(file, line);) {
        std::istringstream words(line);
        std::string key, test, pattern;
        if (words >> key >> test >> pattern && (test == "refuse" || test == "match"))
            patterns.push_back(pattern);
    }
    return patterns;
}

const std::vector<std::string>& kShipped = shipped_patterns();

constexpr std::size_t kMaxOwnPattern = 24;
constexpr std::size_t kMaxShortText = 12;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FUZZ_REQUIRE(kShipped.size() >= 5);  // the rules file was found and read
    FuzzedDataProvider provider(data, size);
    std::string pattern;
    std::string text;
    if (provider.ConsumeBool()) {
        pattern = kShipped[provider.ConsumeIntegralInRange<std::size_t>(0, kShipped.size() - 1)];
        text = provider.ConsumeRemainingBytesAsString();
        FUZZ_REQUIRE(search_pattern(pattern, text) != PatternSearch::kUnreadable);
    } else {
        pattern = provider.ConsumeRandomLengthString(kMaxOwnPattern);
        text = provider.ConsumeRandomLengthString(kMaxShortText);
    }
    FUZZ_REQUIRE(search_pattern(pattern, text) == reference_search(pattern, text));
    return 0;
}
