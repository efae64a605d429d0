#pragma once

namespace text {

// The C0 controls (0x00 to 0x1F) and DEL (0x7F): the bytes a terminal acts on
// instead of showing, so that quoting writes them by number and a value that
// holds one is refused. 0x80 to 0xFF are not among them (the C1 controls are
// UTF-8 sequences, judged as such).
constexpr bool is_control_byte(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

}  // namespace text
