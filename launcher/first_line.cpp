#include "launcher/first_line.hpp"

namespace launcher {

void FirstLineReader::feed(std::string_view block) {
    switch (state_) {
    case State::kDone:
        return;
    case State::kAfterFinalCr:
        state_ = State::kDone;
        return;
    case State::kInLine:
        break;
    }
    if (block.empty()) {
        state_ = State::kDone;
        return;
    }
    const std::size_t end = block.find_first_of("\n\r");
    line_.append(block.substr(0, end));
    if (end == std::string_view::npos) return;
    const bool cr_ends_block = block[end] == '\r' && end + 1 == block.size();
    state_ = cr_ends_block ? State::kAfterFinalCr : State::kDone;
}

std::string trim_control_bytes(std::string_view line) {
    auto is_control = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    std::size_t begin = 0;
    std::size_t end = line.size();
    while (begin < end && is_control(line[begin])) ++begin;
    while (end > begin && is_control(line[end - 1])) --end;
    return std::string(line.substr(begin, end - begin));
}

std::string launcher_target_value(std::string_view content) {
    return trim_control_bytes(content.substr(0, content.find_first_of("\n\r")));
}

}  // namespace launcher
