#pragma once

#include <string>
#include <string_view>

namespace launcher {

// Collects the first line of a file from the blocks it is read in, so that
// the reader asks for no block past the one that ends the line: the line is
// the bytes before the first LF or CR, or the whole file when it has neither.
// A CR that is the last byte of a block needs one more block to see whether
// an LF follows; that block is asked for and otherwise ignored.
class FirstLineReader {
public:
    // The next block read; an empty block means the end of the file.
    void feed(std::string_view block);
    // True until the first line and its line end have been seen.
    bool wants_more() const { return state_ != State::kDone; }
    const std::string& line() const { return line_; }

private:
    enum class State { kInLine, kAfterFinalCr, kDone };
    State state_ = State::kInLine;
    std::string line_;
};

// `line` without the bytes 0x00 to 0x20 at either end; bytes between the first
// and the last byte above 0x20 stay whatever they are (NUL, tab, 0x1A, 0x80+).
std::string trim_control_bytes(std::string_view line);

// The value of a whole "launcher-target" content: its first line, trimmed.
std::string launcher_target_value(std::string_view content);

}  // namespace launcher
