/*
 * Renders arbitrary bytes as text for display, as a JSON string or as plain hex. The two quoting
 * loops step through the input by whole UTF-8 sequences, copying well-formed text and escaping
 * control bytes, byte order marks and malformed bytes. A sequence length of 0 marks a malformed
 * byte, which is escaped alone so that the loop still advances.
 */
#include "text/quote.hpp"

#include "text/control_byte.hpp"
#include "text/utf8.hpp"

namespace text {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

unsigned char byte_at(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// substr clamps at the end of the input, so a shorter tail simply compares unequal.
bool is_byte_order_mark(std::string_view bytes, std::size_t at) {
    return bytes.substr(at, 3) == "\xEF\xBB\xBF";
}

// U+0080 to U+009F are encoded as C2 80 to C2 9F. Only the upper bound is tested, so C2 41 matches
// too; quote_bytes still escapes just the C2 there, because its sequence length is 0.
bool is_c1_control(std::string_view bytes, std::size_t at) {
    return byte_at(bytes, at) == 0xC2 && at + 1 < bytes.size() && byte_at(bytes, at + 1) <= 0x9F;
}

void append_hex_escape(std::string& out, unsigned char b, const char* prefix, const char* digits) {
    out += prefix;
    out += digits[b >> 4];
    out += digits[b & 0xF];
}

}  // namespace

std::string quote_bytes(std::string_view bytes) {
    std::string out = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        const unsigned char b = byte_at(bytes, at);
        switch (b) {
        case '"':
            out += "\\\"";
            ++at;
            continue;
        case '\\':
            out += "\\\\";
            ++at;
            continue;
        case '\t':
            out += "\\t";
            ++at;
            continue;
        case '\r':
            out += "\\r";
            ++at;
            continue;
        case '\n':
            out += "\\n";
            ++at;
            continue;
        default: break;
        }
        // The short escapes above must come first, or a tab would be written as \x09. Their
        // continue statements resume the for loop, not the switch.
        if (is_control_byte(bytes[at])) {
            append_hex_escape(out, b, "\\x", kUpperHex);
            ++at;
            continue;
        }
        const std::size_t length = utf8_sequence_length(bytes, at);
        if (length == 0 || is_byte_order_mark(bytes, at) || is_c1_control(bytes, at)) {
            // A malformed byte goes alone; a mark or C1 control goes whole.
            const std::size_t count = length == 0 ? 1 : length;
            for (std::size_t i = 0; i < count; ++i) {
                append_hex_escape(out, byte_at(bytes, at + i), "\\x", kUpperHex);
            }
            at += count;
            continue;
        }
        out.append(bytes.substr(at, length));
        at += length;
    }
    out += '"';
    return out;
}

std::string json_string(std::string_view bytes) {
    std::string out = "\"";
    for (std::size_t at = 0; at < bytes.size();) {
        const unsigned char b = byte_at(bytes, at);
        if (b == '"' || b == '\\') {
            out += '\\';
            out += static_cast<char>(b);
            ++at;
        } else if (is_control_byte(bytes[at])) {
            append_hex_escape(out, b, "\\u00", kLowerHex);
            // The mark is valid UTF-8, so it must be caught before the next branch copies it raw.
            ++at;
        } else if (is_byte_order_mark(bytes, at)) {
            out += "\\ufeff";
            at += 3;
        } else if (const std::size_t length = utf8_sequence_length(bytes, at)) {
            out.append(bytes.substr(at, length));
            at += length;
        } else {
            // JSON has no \x escape, so the backslash is doubled and a parser reads byte FF as the
            // four characters \xFF.
            append_hex_escape(out, b, "\\\\x", kUpperHex);
            ++at;
        }
    }
    out += '"';
    return out;
}

std::string hex_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char c : bytes) {
        // Where char is signed, bytes from 0x80 up would otherwise give a negative index.
        const auto b = static_cast<unsigned char>(c);
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 0xF];
    }
    return out;
}

// bytes may be just the head of a longer input whose length is full_size. The limit decides
// whether to shorten, not how much to show: with limit 1000, a 1001-byte input shows 256 bytes. A
// character split by that cut appears as hex escapes.
std::string quote_head(std::string_view bytes, std::size_t full_size, std::size_t limit) {
    constexpr std::size_t kShown = 256;
    if (full_size <= limit && bytes.size() == full_size) return quote_bytes(bytes);
    return quote_bytes(bytes.substr(0, kShown)) + "... (" + std::to_string(full_size) + " bytes in all)";
}

}  // namespace text
