#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Byte strings shown to a person: in double quotes, escaped the way C writes
// them, so that every byte can be told apart and the text stays printable.
//   '"' and '\'                  -> \" and \\   (a backslash in a name shows as \\)
//   tab, CR, LF                  -> \t \r \n
//   other bytes 0x00-0x1F, 0x7F  -> \xHH (upper-case hex), NUL is \x00
//   well-formed UTF-8            -> as it is, except the byte-order mark
//                                   U+FEFF and C1 controls U+0080-U+009F, whose
//                                   bytes are written as \xHH
//   bytes of malformed UTF-8     -> \xHH, each byte on its own
std::string quote_bytes(std::string_view bytes);

// quote_bytes of `bytes`, the first `full_size` bytes of something, cut to
// its first 256 bytes when `full_size` is above `limit` (by default the
// longest name Linux takes, so that every usable name is shown whole):
//   "/aaa...aaa"... (70000 bytes in all)
std::string quote_head(std::string_view bytes, std::size_t full_size, std::size_t limit = 4096);

// The same bytes as a JSON string literal (with its quotes) that is always
// valid UTF-8, for scripts:
//   '"' and '\'                  -> \" and \\   (JSON's own escapes)
//   bytes 0x00-0x1F, 0x7F        -> \u00XX      (lower-case hex), NUL is \u0000
//   U+FEFF                       -> \ufeff, so a byte-order mark stays visible
//   other well-formed UTF-8      -> as it is
//   bytes of malformed UTF-8     -> the four characters \xHH (written \\xHH in
//                                   the JSON text), one group per byte. Such a
//                                   group reads the same as a literal "\xHH" in
//                                   a name; the *_hex keys hold the exact bytes.
std::string json_string(std::string_view bytes);

// Every byte as two lower-case hex digits, no separators: "/a\n" -> "2f610a".
std::string hex_bytes(std::string_view bytes);

}  // namespace text
