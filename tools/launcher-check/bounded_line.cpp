#include "launcher_check/bounded_line.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "launcher/first_line.hpp"
#include "text/affixes.hpp"
#include "text/control_byte.hpp"

namespace launcher_check {

void BoundedLineReader::feed(std::string_view block) {
    const bool was_in_line = cutter_.in_line();
    const std::string_view line_bytes = cutter_.cut(block);
    if (was_in_line && !block.empty()) take_line_bytes(line_bytes);
}

namespace {

// A byte of the value itself: one the launcher does not trim.
bool is_visible(char c) { return !launcher::is_trimmed_byte(c); }
// A control byte below DEL: DEL is looked for on its own (has_delete_), so
// this test, and word_has_control below that must agree with it, find only
// 0x00-0x1F.
bool is_control(char c) { return text::is_control_byte(c) && c != '\x7F'; }

// Lines of gigabytes pass through here, so eight bytes are tested at once
// (bit tricks on a 64-bit word, exact as "some byte of the word"), and only
// the word with a hit is searched byte by byte.
constexpr std::uint64_t kOnes = 0x0101010101010101u;
constexpr std::uint64_t kHighBits = 0x8080808080808080u;

std::uint64_t word_at(const char* p) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return word;
}

// A byte above 0x20: at or above 0x80, or lifted to it by adding 0x5F
// (a carry out of a byte happens only when that byte is 0x80 or more).
bool word_has_visible(std::uint64_t w) { return (((w + 0x5F * kOnes) | w) & kHighBits) != 0; }
// A byte below 0x20.
bool word_has_control(std::uint64_t w) { return ((w - 0x20 * kOnes) & ~w & kHighBits) != 0; }

template <class WordTest, class ByteTest>
std::size_t find_first(std::string_view bytes, WordTest word_test, ByteTest test) {
    std::size_t i = 0;
    while (i + 8 <= bytes.size() && !word_test(word_at(bytes.data() + i))) i += 8;
    for (; i < bytes.size(); ++i) {
        if (test(bytes[i])) return i;
    }
    return std::string_view::npos;
}

std::size_t find_last_visible(std::string_view bytes) {
    std::size_t end = bytes.size();
    while (end >= 8 && !word_has_visible(word_at(bytes.data() + end - 8))) end -= 8;
    while (end > 0) {
        if (is_visible(bytes[--end])) return end;
    }
    return std::string_view::npos;
}

}  // namespace

void BoundedLineReader::take_line_bytes(std::string_view bytes) {
    if (line_head_.size() < keep_) line_head_.append(bytes.substr(0, keep_ - line_head_.size()));
    if (!started_) {
        const std::size_t first = find_first(bytes, word_has_visible, is_visible);
        if (first == std::string_view::npos) {
            line_size_ += bytes.size();
            return;
        }
        started_ = true;
        line_size_ += first;
        leading_ = line_size_;
        bytes.remove_prefix(first);
    }
    // Bytes after the value's last visible byte are kept too: a later
    // visible byte makes them part of the value.
    if (value_head_.size() < keep_) value_head_.append(bytes.substr(0, keep_ - value_head_.size()));
    const std::size_t offset = line_size_ - leading_;  // of bytes[0] in the value
    if (first_nul_ == std::string::npos) {
        const std::size_t at = bytes.find('\0');
        if (at != std::string_view::npos) first_nul_ = offset + at;
    }
    if (first_control_ == std::string::npos) {
        const std::size_t at = find_first(bytes, word_has_control, is_control);
        if (at != std::string_view::npos) first_control_ = offset + at;
    }
    has_delete_ = has_delete_ || bytes.find('\x7F') != std::string_view::npos;
    has_backslash_ = has_backslash_ || bytes.find('\\') != std::string_view::npos;
    const std::size_t last = find_last_visible(bytes);
    if (last != std::string_view::npos) {
        value_end_ = line_size_ + last + 1;
        last_visible_ = bytes[last];
    }
    line_size_ += bytes.size();
}

void BoundedLineReader::feed_nuls(std::size_t count) {
    if (!cutter_.in_line()) return;
    if (line_head_.size() < keep_) line_head_.append(std::min(count, keep_ - line_head_.size()), '\0');
    if (!started_) {
        line_size_ += count;
        return;
    }
    if (value_head_.size() < keep_) value_head_.append(std::min(count, keep_ - value_head_.size()), '\0');
    const std::size_t offset = line_size_ - leading_;
    if (count > 0 && first_nul_ == std::string::npos) first_nul_ = offset;
    if (count > 0 && first_control_ == std::string::npos) first_control_ = offset;
    line_size_ += count;
}

std::string BoundedLineReader::value_head() const { return value_head_.substr(0, value_size()); }

ValueFacts BoundedLineReader::facts() const {
    ValueFacts facts;
    const std::size_t size = value_size();
    facts.leading_trimmed = started_ ? leading_ : line_size_;
    facts.starts_with_byte_order_mark = size >= 3 && text::starts_with(value_head_, "\xEF\xBB\xBF");
    facts.has_nul = first_nul_ < size;
    facts.nul_at = facts.has_nul ? first_nul_ : 0;
    facts.has_inner_control = has_delete_ || first_control_ < size;
    facts.has_backslash = has_backslash_;
    facts.ends_in_backslash = size > 0 && last_visible_ == '\\';
    facts.is_relative = size > 0 && value_head_[0] != '/';
    return facts;
}

}  // namespace launcher_check
