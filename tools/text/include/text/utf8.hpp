#pragma once

#include <cstddef>
#include <string_view>

namespace text {

// Length of the well-formed UTF-8 sequence that starts at `at`, or 0 when the
// byte there does not start one (stray continuation byte, overlong form,
// surrogate, beyond U+10FFFF, or cut off by the end of `bytes`). The one
// sequence rule: is_utf8 and the quoting of bytes both stand on it.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at);

// Well-formed UTF-8: every byte belongs to a sequence utf8_sequence_length
// accepts. The empty string is well-formed.
bool is_utf8(std::string_view bytes);

}  // namespace text
