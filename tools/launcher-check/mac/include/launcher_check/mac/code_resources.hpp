#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_check {

// What a bundle's seal (Contents/_CodeSignature/CodeResources) records of
// one file: its SHA-1 from `files` and its SHA-256 from `files2`, raw bytes,
// each empty where that dictionary does not name it.
struct SealedHash {
    std::string sha1;
    std::string sha256;
    bool in_files2 = false;   // `files2` names it
    bool optional = false;    // its `files2` entry says `optional`: its absence breaks nothing
    bool is_symlink = false;  // its `files2` entry is `symlink`: the link's target text, not its bytes
    std::string symlink;
};

struct SealRecord {
    std::map<std::string, SealedHash> files;  // by name relative to Contents/
    std::string problem;                      // why the seal could not be read; empty when it was
};

// The `files` and `files2` dictionaries of a CodeResources XML property
// list. An entry is either <data> (the SHA-1 alone, the old form) or a
// dictionary with `hash` and `hash2`, and in `files2` `optional` and
// `symlink`; every other key (rules, rules2, nested code) is passed over. Bounded: at most kMostSealBytes
// of text and kMostSealDepth nested dictionaries or arrays; past either, or
// on text that is not a property list, `problem` says so and `files` holds
// what was read before.
SealRecord parse_code_resources(std::string_view xml);

inline constexpr std::size_t kMostSealBytes = 16u << 20;
inline constexpr int kMostSealDepth = 32;

// The <string> value of `key` in an XML property list's top dictionary
// (Info.plist's LSMinimumSystemVersion); false when it has none, or the text
// is no property list. Bounded as parse_code_resources is.
bool plist_top_string(std::string_view xml, std::string_view key, std::string& value);

// The bytes of a base64 text (whitespace between them allowed); false when it
// is not base64.
bool decode_base64(std::string_view text, std::string& bytes);

}  // namespace launcher_check
