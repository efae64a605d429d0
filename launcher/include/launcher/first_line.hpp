#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace launcher {

// How many bytes each read of "launcher-target" asks for.
inline constexpr std::size_t kFirstLineBlockSize = 256;

// How a first line ended.
enum class LineEnd { kEndOfFile, kLf, kCr, kCrLf };

// The offset of the first LF or CR in `block`, npos when it has neither:
// block.find_first_of("\n\r"), but a memchr each rather than a test per byte,
// for lines of gigabytes.
std::size_t find_line_end(std::string_view block);

// Cuts the first line of a file from the blocks it is read in, so that the
// reader asks for no block past the one that ends the line: the line is the
// bytes before the first LF or CR, or the whole file when it has neither. A
// CR that is the last byte of a block needs one more block to see whether an
// LF follows; that block is asked for and otherwise ignored.
class FirstLineCutter {
public:
    // The bytes of `block`, the next block read, that belong to the line; an
    // empty block means the end of the file.
    std::string_view cut(std::string_view block);
    // True until the first line and its line end have been seen.
    bool wants_more() const { return state_ != State::kDone; }
    // True while the next block is read for the line itself, not only to see
    // whether an LF follows a CR.
    bool in_line() const { return state_ == State::kInLine; }
    // How the line ended; kEndOfFile until an end has been seen.
    LineEnd line_end() const { return end_; }

private:
    enum class State { kInLine, kAfterFinalCr, kDone };
    State state_ = State::kInLine;
    LineEnd end_ = LineEnd::kEndOfFile;
};

// Collects the first line of a file from the blocks it is read in, as
// FirstLineCutter cuts it.
class FirstLineReader {
public:
    // The next block read; an empty block means the end of the file.
    void feed(std::string_view block);
    // True until the first line and its line end have been seen.
    bool wants_more() const { return cutter_.wants_more(); }
    const std::string& line() const { return line_; }

private:
    FirstLineCutter cutter_;
    std::string line_;
};

// Whether the launcher trims `c` from either end of the line: the bytes 0x00
// to 0x20, the blank and every control byte below it; DEL (0x7F) and 0x80 to
// 0xFF are kept. Every tool that foretells the launcher's reading asks this.
constexpr bool is_trimmed_byte(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// `line` without the bytes is_trimmed_byte trims at either end; bytes between
// the first and the last byte above 0x20 stay whatever they are (NUL, tab,
// 0x1A, 0x80+).
std::string trim_control_bytes(std::string_view line);

// The value of a whole "launcher-target" content: its first line, trimmed.
std::string launcher_target_value(std::string_view content);

}  // namespace launcher
