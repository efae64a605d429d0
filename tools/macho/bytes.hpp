#pragma once

// The reader's own helpers over the file's bytes, shared by its parts.
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "macho/read.hpp"

namespace macho::detail {

inline std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

inline std::uint64_t be64(std::string_view b, std::size_t at) {
    return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

inline std::uint32_t le32(std::string_view b, std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(b[at])} |
           (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 3])} << 24);
}

inline std::uint64_t le64(std::string_view b, std::size_t at) {
    return std::uint64_t{le32(b, at)} | (std::uint64_t{le32(b, at + 4)} << 32);
}

// [offset, offset + size) lies within [0, whole), without overflow.
inline bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t whole) {
    return offset <= whole && size <= whole - offset;
}

inline std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

// Exactly `count` bytes at `offset`, or false with the reason in `problems`.
inline bool read_exactly(Source& source, std::uint64_t offset, std::size_t count, std::string& into,
                         std::vector<std::string>& problems, const char* what) {
    std::string why;
    if (!source.read_at(offset, count, into, why)) {
        problems.push_back(std::string("cannot read ") + what + ": " + why);
        return false;
    }
    if (into.size() != count) {
        problems.push_back(std::string(what) + " is cut short at byte " +
                           std::to_string(offset + into.size()));
        return false;
    }
    return true;
}

// The embedded signature of `slice`, whose LC_CODE_SIGNATURE the load
// commands gave: every code directory, its special slots and the CMS; with
// `budget`, each directory's pages hashed.
void read_signature(Source& source, Slice& slice, Budget* budget);

}  // namespace macho::detail
