#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "launcher/first_line.hpp"
#include "launcher_check/line_facts.hpp"

namespace launcher_check {

// The most bytes of a first line, and of the value trimmed from it, that the
// checker holds. More than the longest name Linux (4096) or macOS (1024)
// accepts, so a value cut here names nothing the system would take either.
constexpr std::size_t kKeptLineBytes = 64 * 1024;

// The launcher's first-line reader (launcher::FirstLineReader), fed the same
// blocks and asking for exactly the same ones, but holding at most `keep`
// bytes of the line and of the value; the rest is counted, not kept. What the
// checker needs of the whole line comes out exact whatever its length: its
// size, its line end, the value's size and ValueFacts, equal to what the
// whole line held at once gives. A line of 2 GiB costs 2 * `keep` bytes.

class BoundedLineReader {
public:
    explicit BoundedLineReader(std::size_t keep = kKeptLineBytes) : keep_(keep) {}

    // The next block read; an empty block means the end of the file.
    void feed(std::string_view block);
    // `count` NUL bytes inside the line, as feed would take them, without
    // making them: a hole of a sparse file. Nothing once the line has ended.
    void feed_nuls(std::size_t count);
    // True until the first line and its line end have been seen.
    bool wants_more() const { return cutter_.wants_more(); }
    // True while the next block is read for the line itself, not only to see
    // whether an LF follows a CR.
    bool in_line() const { return cutter_.in_line(); }

    std::size_t line_size() const { return line_size_; }
    // The line's first min(line_size, keep) bytes: the whole line when complete.
    const std::string& line_head() const { return line_head_; }
    bool line_complete() const { return line_size_ <= keep_; }

    // The value: the line without bytes 0x00 to 0x20 at either end.
    std::size_t value_size() const { return started_ ? value_end_ - leading_ : 0; }
    // Its first min(value_size, keep) bytes.
    std::string value_head() const;
    bool value_complete() const { return value_size() <= keep_; }
    ValueFacts facts() const;

    // How the line ended; kEndOfFile until an end has been seen.
    LineEnd line_end() const { return cutter_.line_end(); }

private:
    void take_line_bytes(std::string_view bytes);

    launcher::FirstLineCutter cutter_;
    std::size_t keep_;

    std::size_t line_size_ = 0;
    std::string line_head_;
    bool started_ = false;       // a byte above 0x20 has been seen
    std::size_t leading_ = 0;    // bytes 0x00-0x20 before it
    std::size_t value_end_ = 0;  // one past the last byte above 0x20
    std::string value_head_;     // bytes from the first byte above 0x20 on
    char last_visible_ = 0;      // the last byte above 0x20
    // Offsets from the start of the value, npos while none was seen.
    std::size_t first_nul_ = std::string::npos;
    std::size_t first_control_ = std::string::npos;  // a byte below 0x20
    bool has_delete_ = false;                        // 0x7F, always inside the value
    bool has_backslash_ = false;
};

}  // namespace launcher_check
