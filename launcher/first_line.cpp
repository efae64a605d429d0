/*
 * Cuts the first line out of a text, either block by block or from a whole content at once. The
 * block path keeps a state between calls, because a CR and its LF can arrive in different blocks,
 * and leaves the line untrimmed.
 */
#include "launcher/first_line.hpp"

namespace launcher {

std::size_t find_line_end(std::string_view block) {
    const std::size_t lf = block.find('\n');
    // Searching only before the LF means a CR found here comes first; without an LF, npos keeps
    // the whole block.
    const std::size_t cr = block.substr(0, lf).find('\r');
    return cr != std::string_view::npos ? cr : lf;
}

std::string_view FirstLineCutter::cut(std::string_view block) {
    switch (state_) {
    case State::kDone: return {};
    case State::kAfterFinalCr:
        if (!block.empty() && block[0] == '\n') end_ = LineEnd::kCrLf;
        state_ = State::kDone;
        return {};
    case State::kInLine: break;
    }
    if (block.empty()) {
        state_ = State::kDone;
        return {};
    }
    const std::size_t end = find_line_end(block);
    if (end == std::string_view::npos) return block;
    if (block[end] == '\n') {
        end_ = LineEnd::kLf;
        state_ = State::kDone;
    } else if (end + 1 == block.size()) {
        end_ = LineEnd::kCr;  // unless the next block begins with an LF
        state_ = State::kAfterFinalCr;
    } else {
        // The branch above ensures that end + 1 is in range: "ab\r\ncd" gives end 2, finds the LF
        // at 3 and returns "ab".
        end_ = block[end + 1] == '\n' ? LineEnd::kCrLf : LineEnd::kCr;
        state_ = State::kDone;
    }
    return block.substr(0, end);
}

void FirstLineReader::feed(std::string_view block) { line_.append(cutter_.cut(block)); }

std::string trim_control_bytes(std::string_view line) {
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && is_trimmed_byte(line[begin])) ++begin;
    while (end > begin && is_trimmed_byte(line[end - 1])) --end;
    return std::string(line.substr(begin, end - begin));
}

std::string launcher_target_value(std::string_view content) {
    return trim_control_bytes(content.substr(0, find_line_end(content)));
}

}  // namespace launcher
