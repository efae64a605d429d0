#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "macho/signature_format.hpp"

namespace macho {

// What a code directory records besides the hashes of the code itself: the
// fields a signer chooses. The defaults are those of an ad-hoc signature of
// a main executable for macOS 11 and later: version 0x20400, SHA-256, 4 KiB
// pages.
struct CodeDirectoryInputs {
    std::string identifier;
    std::string team_id;  // "" for none (an ad-hoc signature has none)
    std::uint32_t version = signature::kVersionExecSegment;
    std::uint32_t flags = signature::kFlagAdhoc;
    unsigned hash_type = signature::kHashSha256;
    unsigned page_size_log2 = signature::kPageSizeLog2;  // 0: the code is one page
    unsigned platform = 0;
    // The special slots' hashes, slot -1 first; "" leaves a slot zero. The
    // directory counts as many special slots as this holds.
    std::vector<std::string> special_slots;
    std::uint64_t exec_seg_base = 0, exec_seg_limit = 0, exec_seg_flags = 0;  // version 0x20400 on
    std::uint32_t runtime = 0;                                                // version 0x20500 on
    // The identifier and its NUL are padded with zeros to a multiple of
    // this: 1 (none) as Apple's signer writes them, 16 as ld64 and LLVM's
    // linker do.
    unsigned identifier_alignment = 1;
};

// The length in bytes of a hash of `hash_type`: 20, 32 or 48; 0 for a type
// this system cannot make.
unsigned hash_length(unsigned hash_type);

// The hash of `bytes` as a code directory of `hash_type` records it (SHA-256
// cut to 20 bytes for type 3).
std::string code_hash(unsigned hash_type, std::string_view bytes);

// The number of bytes build_code_directory gives for `inputs` and a code of
// `code_limit` bytes: a signer sizes the signature before it hashes the
// load commands that record that size.
std::uint64_t code_directory_size(const CodeDirectoryInputs& inputs, std::uint64_t code_limit);

// The code directory blob (magic and length included) over `code`, the bytes
// of the slice from its start up to the code limit, hashed page by page; the
// last page may be short. Laid out as Apple's signer lays it out: the fixed
// fields of `version`, the identifier and team id each NUL-terminated right
// after them, then the special slots from the highest down to -1, then one
// hash per page. A code limit past 4 GiB is recorded in the 64-bit field
// alone. Needs a hash type that hash_length knows.
std::string build_code_directory(const CodeDirectoryInputs& inputs, std::string_view code);

}  // namespace macho
