#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "launcher/first_line.hpp"

namespace launcher_check {

using launcher::LineEnd;

// The bytes of the line end ("" at the end of the file) and its name for a
// person ("LF", "CR LF", "CR", "none (the file ends with the line)").
std::string_view line_end_bytes(LineEnd end);
const char* line_end_name(LineEnd end);

// What a person should know about a first line and the value trimmed from it.
struct ValueFacts {
    std::size_t leading_trimmed = 0;  // bytes 0x00-0x20 dropped at the start
    bool starts_with_byte_order_mark = false;
    bool has_nul = false;
    std::size_t nul_at = 0;          // offset of the first NUL in the value
    bool has_inner_control = false;  // a byte below 0x20 or 0x7F inside the value
    bool has_backslash = false;
    bool ends_in_backslash = false;
    bool is_relative = false;  // non-empty and not starting with "/"
};

// A name as the system sees it: only up to its first NUL byte.
std::string_view seen_by_system(std::string_view name);

}  // namespace launcher_check
