/*
 * Checks UTF-8 one sequence at a time, judging each by its lead byte and the ranges allowed for
 * the bytes after it. A length of 0 means malformed or cut short, and callers must handle it
 * before advancing, or their loop would never end.
 */
#include "text/utf8.hpp"

namespace text {
namespace {

unsigned char byte_at(std::string_view bytes, std::size_t at) {
    return static_cast<unsigned char>(bytes[at]);
}

// An index past the end counts as a mismatch, so truncated sequences need no separate length
// check.
bool is_continuation(std::string_view bytes, std::size_t at, unsigned char low = 0x80,
                     unsigned char high = 0xBF) {
    if (at >= bytes.size()) return false;
    const unsigned char b = byte_at(bytes, at);
    return b >= low && b <= high;
}

}  // namespace

// Requires at < bytes.size(), since the lead byte is read unchecked.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t at) {
    const unsigned char b = byte_at(bytes, at);
    if (b < 0x80) return 1;
    // The second byte's range is narrowed where RFC 3629 excludes overlong
    // forms (E0, F0), surrogates (ED) and code points past U+10FFFF (F4).
    if (b >= 0xC2 && b <= 0xDF) return is_continuation(bytes, at + 1) ? 2 : 0;
    if (b >= 0xE0 && b <= 0xEF) {
        const unsigned char low = b == 0xE0 ? 0xA0 : 0x80;
        // ED A0 80 would encode the surrogate U+D800; A0 exceeds 9F, so the result is 0.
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
    // Reached by stray continuation bytes (80 to BF) and by C0, C1 and F5 to FF, which never start
    // a valid sequence.
    return 0;
}

// Empty input is valid.
bool is_utf8(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        const std::size_t length = utf8_sequence_length(bytes, at);
        if (length == 0) return false;
        at += length;
    }
    return true;
}

}  // namespace text
