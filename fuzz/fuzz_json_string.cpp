// json_string over arbitrary bytes. Its output is read back by a strict
// JSON string reader of its own (RFC 8259: no raw control byte, only the
// standard escapes, surrogates in pairs, well-formed UTF-8 between them), so
// that what a script's JSON parser would take is checked, not the writer's
// own idea of it. Decoded, the text is the input with each byte of malformed
// UTF-8 shown as the four characters \xHH; without a backslash in the input
// those groups undo to the exact bytes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "text/quote.hpp"

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// The code point of the well-formed UTF-8 sequence at `at` and its length,
// computed from the bits and then checked against the shortest form, the
// surrogates and U+10FFFF; length 0 when there is none.
struct Sequence {
    std::uint32_t code_point = 0;
    std::size_t length = 0;
};

Sequence decode_utf8(std::string_view bytes, std::size_t at) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    std::size_t length = 0;
    std::uint32_t cp = 0;
    if ((lead & 0x80) == 0) return {lead, 1};
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        cp = lead & 0x07;
    } else {
        return {};
    }
    if (bytes.size() - at < length) return {};
    for (std::size_t k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(bytes[at + k]);
        if ((b & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (b & 0x3F);
    }
    const std::uint32_t shortest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < shortest[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, length};
}

void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool read_hex4(std::string_view json, std::size_t at, std::uint32_t& value) {
    if (json.size() - at < 4) return false;
    value = 0;
    for (std::size_t k = 0; k < 4; ++k) {
        const int digit = hex_value(json[at + k]);
        if (digit < 0) return false;
        value = value * 16 + static_cast<std::uint32_t>(digit);
    }
    return true;
}

// The string a strict JSON reader takes from `json`, which must be exactly
// one string literal; false where a reader would refuse it.
bool read_json_string(std::string_view json, std::string& out) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
    const std::string_view body = json.substr(1, json.size() - 2);
    for (std::size_t at = 0; at < body.size();) {
        const auto b = static_cast<unsigned char>(body[at]);
        if (b < 0x20 || b == '"') return false;
        if (b != '\\') {
            const Sequence s = decode_utf8(body, at);
            if (s.length == 0) return false;
            out.append(body.substr(at, s.length));
            at += s.length;
            continue;
        }
        if (at + 1 >= body.size()) return false;
        const char e = body[at + 1];
        at += 2;
        switch (e) {
        case '"': out += '"'; continue;
        case '\\': out += '\\'; continue;
        case '/': out += '/'; continue;
        case 'b': out += '\b'; continue;
        case 'f': out += '\f'; continue;
        case 'n': out += '\n'; continue;
        case 'r': out += '\r'; continue;
        case 't': out += '\t'; continue;
        case 'u': break;
        default: return false;
        }
        std::uint32_t cp = 0;
        if (!read_hex4(body, at, cp)) return false;
        at += 4;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            std::uint32_t low = 0;
            if (body.substr(at, 2) != "\\u" || !read_hex4(body, at + 2, low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            at += 6;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(out, cp);
    }
    return true;
}

// The input as the decoded JSON must show it.
std::string shown(std::string_view bytes) {
    std::string out;
    for (std::size_t at = 0; at < bytes.size();) {
        const Sequence s = decode_utf8(bytes, at);
        if (s.length == 0) {
            const auto b = static_cast<unsigned char>(bytes[at]);
            out += "\\x";
            out += kUpperHex[b >> 4];
            out += kUpperHex[b & 0xF];
            ++at;
        } else {
            out.append(bytes.substr(at, s.length));
            at += s.length;
        }
    }
    return out;
}

// Every \xHH group back to its byte.
std::string undo_groups(std::string_view decoded) {
    std::string out;
    for (std::size_t at = 0; at < decoded.size();) {
        if (decoded.substr(at, 2) == "\\x" && at + 4 <= decoded.size() && hex_value(decoded[at + 2]) >= 0 &&
            hex_value(decoded[at + 3]) >= 0) {
            out += static_cast<char>(hex_value(decoded[at + 2]) * 16 + hex_value(decoded[at + 3]));
            at += 4;
        } else {
            out += decoded[at++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string json = text::json_string(input);

    // What a script reads: one valid string literal, with no control byte
    // (DEL included) and no byte-order mark left raw to confuse a reader.
    std::string decoded;
    FUZZ_REQUIRE(read_json_string(json, decoded));
    for (char c : json) FUZZ_REQUIRE(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
    FUZZ_REQUIRE(json.find("\xEF\xBB\xBF") == std::string::npos);

    FUZZ_REQUIRE(decoded == shown(input));
    if (input.find('\\') == std::string_view::npos) FUZZ_REQUIRE(undo_groups(decoded) == input);
    return 0;
}
