#include "text/quote.hpp"

namespace text {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

unsigned char byte_at(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

bool is_continuation(std::string_view bytes, std::size_t at, unsigned char low = 0x80,
                     unsigned char high = 0xBF) {
    if (at >= bytes.size()) return false;
    const unsigned char b = byte_at(bytes, at);
    return b >= low && b <= high;
}

bool is_byte_order_mark(std::string_view bytes, std::size_t at) {
    return bytes.substr(at, 3) == "\xEF\xBB\xBF";
}

bool is_c1_control(std::string_view bytes, std::size_t at) {
    return byte_at(bytes, at) == 0xC2 && at + 1 < bytes.size() && byte_at(bytes, at + 1) <= 0x9F;
}

void append_hex_escape(std::string& out, unsigned char b, const char* prefix, const char* digits) {
    out += prefix;
    out += digits[b >> 4];
    out += digits[b & 0xF];
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
    const unsigned char b = byte_at(bytes, at);
    if (b < 0x80) return 1;
    // The second byte's range is narrowed where RFC 3629 excludes overlong
    // forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
    if (b >= 0xC2 && b <= 0xDF) return is_continuation(bytes, at + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = b == 0xED ? 0x9F : 0xBF;
        return is_continuation(bytes, at + 1, low, high) && is_continuation(bytes, at + 2) ? 3 : 0;
    }
    if (b >= 0xF0 && b <= 0xF4) {
        const unsigned char low = b == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = b == 0xF4 ? 0x8F : 0xBF;
        return is_continuation(bytes, at + 1, low, high) && is_continuation(bytes, at + 2) &&
                       is_continuation(bytes, at + 3)
                   ? 4
                   : 0;
    }
    return 0;
}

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
        if (b < 0x20 || b == 0x7F) {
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
        } else if (b < 0x20 || b == 0x7F) {
            append_hex_escape(out, b, "\\u00", kLowerHex);
            ++at;
        } else if (is_byte_order_mark(bytes, at)) {
            out += "\\ufeff";
            at += 3;
        } else if (const std::size_t length = utf8_sequence_length(bytes, at)) {
            out.append(bytes.substr(at, length));
            at += length;
        } else {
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
        const auto b = static_cast<unsigned char>(c);
        out += kLowerHex[b >> 4];
        out += kLowerHex[b & 0xF];
    }
    return out;
}

std::string quote_head(std::string_view bytes, std::size_t full_size, std::size_t limit) {
    constexpr std::size_t kShown = 256;
    if (full_size <= limit && bytes.size() == full_size) return quote_bytes(bytes);
    return quote_bytes(bytes.substr(0, kShown)) + "... (" + std::to_string(full_size) + " bytes in all)";
}

}  // namespace text
