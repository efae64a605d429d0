/*
 * Computes the length of a code directory blob and writes the blob in one pass over a buffer
 * allocated at that length. The size helpers serve both the length and the offsets, so a layout
 * change made in them reaches both code_directory_size and build_code_directory. The builder
 * starts from zeros, patches the fixed fields in place, then overwrites the string and hash areas.
 * It keeps no state between calls.
 */
#include "macho/code_directory_build.hpp"

#include <cstdint>
#include <string>

#include "digest/digest.hpp"

namespace macho {
namespace {

using namespace signature;

// Writes the highest byte first, whatever the host's byte order: 0x00020400 becomes 00 02 04 00.
// The four bytes at `at` must already exist, as nothing here grows the string.
void put32(std::string& out, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

void put64(std::string& out, std::size_t at, std::uint64_t value) {
    put32(out, at, static_cast<std::uint32_t>(value >> 32));
    put32(out, at + 4, static_cast<std::uint32_t>(value));
}

// The fixed fields' length: each version adds fields after the last one's.
unsigned fixed_size(std::uint32_t version) {
    // Tested from newest to oldest, since a later version also passes every older test. A version
    // between two known ones gets the older layout.
    if (version >= kVersionRuntime) return kCdFixedSizeRuntime;
    if (version >= kVersionExecSegment) return kCdFixedSizeExecSegment;
    if (version >= kVersionCodeLimit64) return kCdFixedSizeCodeLimit64;
    if (version >= kVersionTeamId) return kCdFixedSizeTeamId;
    if (version >= kVersionScatter) return kCdFixedSizeScatter;
    return kCdScatterOffset;
}

std::uint64_t page_count(const CodeDirectoryInputs& inputs, std::uint64_t code_limit) {
    // Rounds up, so a short tail gets its own hash: with 4096-byte pages, 4096 bytes make 1 page
    // and 4097 make 2. Empty code has no page, even when the page size is unlimited.
    if (code_limit == 0) return 0;
    if (inputs.page_size_log2 == 0) return 1;
    const std::uint64_t page = std::uint64_t{1} << inputs.page_size_log2;
    return (code_limit + page - 1) / page;
}

std::uint64_t identifier_size(const CodeDirectoryInputs& inputs) {
    // Zero counts as 1, which avoids a division by zero. With alignment 16, a 20-character
    // identifier and its NUL take (21 + 15) / 16 * 16 = 32 bytes.
    const std::uint64_t align = inputs.identifier_alignment == 0 ? 1 : inputs.identifier_alignment;
    return (inputs.identifier.size() + 1 + align - 1) / align * align;
}

// The identifier's and the team id's bytes, each NUL-terminated.
std::uint64_t strings_size(const CodeDirectoryInputs& inputs) {
    std::uint64_t size = identifier_size(inputs);
    if (!inputs.team_id.empty() && inputs.version >= kVersionTeamId) size += inputs.team_id.size() + 1;
    return size;
}

}  // namespace

unsigned hash_length(unsigned hash_type) {
    switch (hash_type) {
    case kHashSha1: return 20;
    case kHashSha256: return 32;
    case kHashSha256Truncated: return 20;
    case kHashSha384: return 48;
    default: return 0;
    }
}

std::string code_hash(unsigned hash_type, std::string_view bytes) {
    switch (hash_type) {
    case kHashSha1: return digest::hash(digest::Kind::kSha1, bytes);
    case kHashSha256: return digest::hash(digest::Kind::kSha256, bytes);
    case kHashSha256Truncated: return digest::hash(digest::Kind::kSha256, bytes).substr(0, 20);
    case kHashSha384: return digest::hash(digest::Kind::kSha384, bytes);
    default: return std::string();
    }
}

std::uint64_t code_directory_size(const CodeDirectoryInputs& inputs, std::uint64_t code_limit) {
    const std::uint64_t slots = inputs.special_slots.size() + page_count(inputs, code_limit);
    return fixed_size(inputs.version) + strings_size(inputs) + slots * hash_length(inputs.hash_type);
}

std::string build_code_directory(const CodeDirectoryInputs& inputs, std::string_view code) {
    const unsigned fixed = fixed_size(inputs.version);
    const unsigned length = hash_length(inputs.hash_type);
    const std::uint64_t limit = code.size();
    const std::uint64_t pages = page_count(inputs, limit);
    const std::uint64_t special = inputs.special_slots.size();
    // The zero fill supplies the NULs, the identifier's padding, the spare fields and the empty
    // special slots, none of which is written later.
    std::string out(static_cast<std::size_t>(code_directory_size(inputs, limit)), '\0');

    const std::uint64_t ident_offset = fixed;
    // Must stay the same test as in strings_size, or the team id would be written over space
    // reserved for hashes.
    const bool team = !inputs.team_id.empty() && inputs.version >= kVersionTeamId;
    const std::uint64_t team_offset = team ? ident_offset + identifier_size(inputs) : 0;
    // Points at the first code hash, past the special slots. Version 0x20400, identifier "a.out"
    // and three SHA-256 special slots give 88 + 6 + 96 = 190; slot -1 is then at 158 and slot -3
    // at 94.
    const std::uint64_t hash_offset = fixed + strings_size(inputs) + special * length;
    const bool wide_limit = limit > UINT32_MAX;

    put32(out, 0, kCodeDirectoryMagic);
    put32(out, 4, static_cast<std::uint32_t>(out.size()));
    put32(out, kCdVersion, inputs.version);
    put32(out, kCdFlags, inputs.flags);
    put32(out, kCdHashOffset, static_cast<std::uint32_t>(hash_offset));
    put32(out, kCdIdentOffset, static_cast<std::uint32_t>(ident_offset));
    put32(out, kCdSpecialSlots, static_cast<std::uint32_t>(special));
    put32(out, kCdCodeSlots, static_cast<std::uint32_t>(pages));
    put32(out, kCdCodeLimit, wide_limit ? 0 : static_cast<std::uint32_t>(limit));
    out[kCdHashSize] = static_cast<char>(length);
    out[kCdHashType] = static_cast<char>(inputs.hash_type);
    out[kCdPlatform] = static_cast<char>(inputs.platform);
    out[kCdPageSizeLog2] = static_cast<char>(inputs.page_size_log2);
    // The version tests keep newer fields out of the strings: at 0x20300 the identifier starts at
    // 64, which is where the exec segment base lies from 0x20400 on.
    if (inputs.version >= kVersionTeamId) put32(out, kCdTeamOffset, static_cast<std::uint32_t>(team_offset));
    if (inputs.version >= kVersionCodeLimit64) put64(out, kCdCodeLimit64, wide_limit ? limit : 0);
    if (inputs.version >= kVersionExecSegment) {
        put64(out, kCdExecSegBase, inputs.exec_seg_base);
        put64(out, kCdExecSegLimit, inputs.exec_seg_limit);
        put64(out, kCdExecSegFlags, inputs.exec_seg_flags);
    }
    if (inputs.version >= kVersionRuntime) put32(out, kCdRuntime, inputs.runtime);

    out.replace(ident_offset, inputs.identifier.size(), inputs.identifier);
    if (team) out.replace(team_offset, inputs.team_id.size(), inputs.team_id);
    // Slot -n lies n hashes before the code hashes.
    for (std::uint64_t n = 1; n <= special; ++n) {
        const std::string& slot = inputs.special_slots[n - 1];
        // An empty slot is skipped because replacing its bytes with nothing would shorten the blob
        // and shift all that follows.
        if (!slot.empty()) out.replace(hash_offset - n * length, length, slot.substr(0, length));
    }
    const std::uint64_t page =
        inputs.page_size_log2 == 0 ? limit : (std::uint64_t{1} << inputs.page_size_log2);
    for (std::uint64_t i = 0; i < pages; ++i) {
        // substr stops at the end of the code, so the last page is hashed at its real length,
        // without padding: 5000 bytes in 4096-byte pages leave 904 for the second hash.
        const std::string_view bytes = code.substr(i * page, page);
        out.replace(hash_offset + i * length, length, code_hash(inputs.hash_type, bytes));
    }
    return out;
}

}  // namespace macho
