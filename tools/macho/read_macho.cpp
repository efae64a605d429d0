#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "digest/digest.hpp"
#include "macho/read.hpp"
#include "macho/signature_format.hpp"

namespace macho {

namespace {

using signature::kCodeDirectoryMagic;
using signature::kSlotAlternateFirst;
using signature::kSlotAlternateLast;
using signature::kSlotCodeDirectory;
using signature::kSuperBlobMagic;

constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
constexpr std::uint32_t kFatMagic64 = 0xCAFEBABF;
constexpr std::uint32_t kMagic32 = 0xFEEDFACE;
constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kCigam32 = 0xCEFAEDFE;
constexpr std::uint32_t kCigam64 = 0xCFFAEDFE;
constexpr std::uint32_t kMhPie = 0x200000;
constexpr std::uint32_t kLcSegment = 0x1;
constexpr std::uint32_t kLcSegment64 = 0x19;
constexpr std::uint32_t kLcCodeSignature = 0x1D;
constexpr std::uint32_t kLcVersionMinMacosx = 0x24;
constexpr std::uint32_t kLcBuildVersion = 0x32;
// More slices than any toolchain writes; Java class files share the
// universal magic and give their version here, which is at least 45.
constexpr std::uint32_t kMostSlices = 32;
constexpr std::uint32_t kMostLoadCommandBytes = 16u << 20;
constexpr std::uint32_t kMostSignatureBytes = 256u << 20;

std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}

std::uint64_t be64(std::string_view b, std::size_t at) {
    return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}

std::uint32_t le32(std::string_view b, std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(b[at])} |
           (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 3])} << 24);
}

std::uint64_t le64(std::string_view b, std::size_t at) {
    return std::uint64_t{le32(b, at)} | (std::uint64_t{le32(b, at + 4)} << 32);
}

// [offset, offset + size) lies within [0, whole), without overflow.
bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t whole) {
    return offset <= whole && size <= whole - offset;
}

std::string hex(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
    return text;
}

bool read_exactly(Source& source, std::uint64_t offset, std::size_t count, std::string& into,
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

// A strength order among the code directories' hash types, as the kernel
// picks: SHA-384, SHA-256, SHA-256 cut short, SHA-1.
int strength(unsigned hash_type) {
    switch (hash_type) {
    case 4: return 4;
    case 2: return 3;
    case 3: return 2;
    case 1: return 1;
    default: return 0;
    }
}

bool digest_kind(unsigned hash_type, digest::Kind& kind, std::size_t& size) {
    switch (hash_type) {
    case 1:
        kind = digest::Kind::kSha1;
        size = 20;
        return true;
    case 2:
        kind = digest::Kind::kSha256;
        size = 32;
        return true;
    case 3:
        kind = digest::Kind::kSha256;
        size = 20;
        return true;
    case 4:
        kind = digest::Kind::kSha384;
        size = 48;
        return true;
    default: return false;
    }
}

// A code directory's fields, within `blob` (the directory's own bytes, its
// length already checked); the hashes are left in `blob` at hash_offset.
bool parse_code_directory(std::string_view blob, CodeDirectory& cd, std::uint32_t& hash_offset,
                          std::vector<std::string>& disagreements) {
    if (blob.size() < 44) {
        disagreements.push_back("the code directory is shorter than its fixed fields");
        return false;
    }
    cd.version = be32(blob, 8);
    cd.flags = be32(blob, 12);
    hash_offset = be32(blob, 16);
    const std::uint32_t ident_offset = be32(blob, 20);
    cd.code_slots = be32(blob, 28);
    cd.code_limit = be32(blob, 32);
    cd.hash_size = static_cast<unsigned char>(blob[36]);
    cd.hash_type = static_cast<unsigned char>(blob[37]);
    const unsigned page_log2 = static_cast<unsigned char>(blob[39]);
    if (page_log2 >= 32) {
        disagreements.push_back("the code directory's page size is 2^" + std::to_string(page_log2));
        return false;
    }
    cd.page_size = page_log2 == 0 ? 0 : (std::uint32_t{1} << page_log2);
    if (cd.version >= 0x20300 && blob.size() >= 64) {
        const std::uint64_t limit64 = be64(blob, 56);
        if (limit64 != 0) cd.code_limit = limit64;
    }
    if (cd.version >= 0x20400 && blob.size() >= 88) {
        cd.exec_seg_base = be64(blob, 64);
        cd.exec_seg_limit = be64(blob, 72);
        cd.exec_seg_flags = be64(blob, 80);
    }
    if (ident_offset != 0 && ident_offset < blob.size()) {
        const std::string_view rest = blob.substr(ident_offset);
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos)
            disagreements.push_back("the code directory's identifier has no end");
        else
            cd.identifier.assign(rest.substr(0, end));
    } else if (ident_offset != 0) {
        disagreements.push_back("the code directory's identifier lies outside it");
    }
    digest::Kind kind = digest::Kind::kSha256;
    std::size_t size = 0;
    if (!digest_kind(cd.hash_type, kind, size) || size != cd.hash_size) {
        disagreements.push_back("the code directory's hash type " + std::to_string(cd.hash_type) + " of " +
                                std::to_string(cd.hash_size) + " bytes is none the system knows");
        return false;
    }
    if (!fits(hash_offset, std::uint64_t{cd.code_slots} * cd.hash_size, blob.size())) {
        disagreements.push_back("the code directory's " + std::to_string(cd.code_slots) +
                                " page hashes lie outside it");
        return false;
    }
    const std::uint32_t special = be32(blob, 24);
    const auto special_slot = [&](std::uint32_t n) {
        if (special < n || std::uint64_t{n} * cd.hash_size > hash_offset) return std::string();
        const std::string slot(blob.substr(hash_offset - n * cd.hash_size, cd.hash_size));
        return slot.find_first_not_of('\0') == std::string::npos ? std::string() : slot;
    };
    cd.info_plist_hash = special_slot(1);
    cd.resources_hash = special_slot(3);
    const std::uint64_t pages =
        cd.page_size == 0 ? (cd.code_limit == 0 ? 0 : 1) : (cd.code_limit + cd.page_size - 1) / cd.page_size;
    if (pages != cd.code_slots) {
        disagreements.push_back("the code directory has " + std::to_string(cd.code_slots) +
                                " page hashes for a code limit of " + std::to_string(pages) + " pages");
        return false;
    }
    return true;
}

// Hashes the slice's code, page by page up to the code limit, in large reads,
// and compares each page with its recorded hash.
void verify_pages(Source& source, const Slice& slice, std::string_view hashes, Signature& signature,
                  std::vector<std::string>& problems) {
    const CodeDirectory& cd = signature.directory;
    if (!fits(0, cd.code_limit, slice.size)) {
        signature.disagreements.push_back("the code limit " + std::to_string(cd.code_limit) +
                                          " lies past the slice's end");
        return;
    }
    digest::Kind kind = digest::Kind::kSha256;
    std::size_t size = 0;
    digest_kind(cd.hash_type, kind, size);
    const std::uint64_t page = cd.page_size == 0 ? cd.code_limit : cd.page_size;
    std::string block;
    std::uint64_t done = 0;
    std::uint32_t index = 0;
    std::unique_ptr<digest::Hasher> hasher;
    std::uint64_t in_page = 0;
    while (done < cd.code_limit) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(kVerifyBlock, cd.code_limit - done));
        if (!read_exactly(source, slice.offset + done, want, block, problems, "the slice's code")) return;
        std::size_t at = 0;
        while (at < block.size()) {
            if (!hasher) hasher = std::make_unique<digest::Hasher>(kind);
            const std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(page - in_page, block.size() - at));
            hasher->update(reinterpret_cast<const unsigned char*>(block.data() + at), take);
            at += take;
            in_page += take;
            if (in_page == page || done + at == cd.code_limit) {
                const std::string got = hasher->finish();
                hasher.reset();
                in_page = 0;
                if (hashes.substr(std::size_t{index} * size, size) != std::string_view(got).substr(0, size)) {
                    signature.pages = PageCheck::kMismatch;
                    signature.first_bad_page = index;
                    return;
                }
                ++index;
            }
        }
        done += want;
    }
    signature.pages = PageCheck::kMatch;
}

void read_signature(Source& source, Slice& slice, bool verify, std::vector<std::string>& problems) {
    Signature& sig = slice.signature;
    if (!fits(sig.data_offset, sig.data_size, slice.size)) {
        sig.disagreements.push_back("the signature's bytes lie past the slice's end");
        return;
    }
    if (sig.data_size > kMostSignatureBytes) {
        sig.disagreements.push_back("the signature is " + std::to_string(sig.data_size) +
                                    " bytes, more than read");
        return;
    }
    std::string blob;
    std::vector<std::string> read_problems;
    if (!read_exactly(source, slice.offset + sig.data_offset, sig.data_size, blob, read_problems,
                      "the signature")) {
        problems.insert(problems.end(), read_problems.begin(), read_problems.end());
        return;
    }
    if (blob.size() < 12 || be32(blob, 0) != kSuperBlobMagic) {
        sig.disagreements.push_back("the signature is not a SuperBlob");
        return;
    }
    const std::uint32_t length = be32(blob, 4);
    const std::uint32_t count = be32(blob, 8);
    if (length < 12 || length > blob.size()) {
        sig.disagreements.push_back("the SuperBlob's length " + std::to_string(length) +
                                    " is not within its " + std::to_string(blob.size()) + " bytes");
        return;
    }
    const std::string_view super = std::string_view(blob).substr(0, length);
    if (!fits(12, std::uint64_t{count} * 8, super.size())) {
        sig.disagreements.push_back("the SuperBlob's index of " + std::to_string(count) +
                                    " blobs lies past its end");
        return;
    }
    std::string_view best;
    CodeDirectory best_cd;
    std::uint32_t best_hash_offset = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t type = be32(super, 12 + std::size_t{i} * 8);
        const std::uint32_t offset = be32(super, 16 + std::size_t{i} * 8);
        sig.blob_types.push_back(type);
        if (type != kSlotCodeDirectory && (type < kSlotAlternateFirst || type > kSlotAlternateLast)) continue;
        if (!fits(offset, 8, super.size())) {
            sig.disagreements.push_back("blob " + hex(type) + " lies past the SuperBlob's end");
            continue;
        }
        const std::uint32_t magic = be32(super, offset);
        const std::uint32_t blob_length = be32(super, offset + 4);
        if (magic != kCodeDirectoryMagic || blob_length < 8 || !fits(offset, blob_length, super.size())) {
            sig.disagreements.push_back("blob " + hex(type) + " is not a whole code directory");
            continue;
        }
        const std::string_view cd_bytes = super.substr(offset, blob_length);
        CodeDirectory cd;
        std::uint32_t hash_offset = 0;
        if (!parse_code_directory(cd_bytes, cd, hash_offset, sig.disagreements)) continue;
        if (best.empty() || strength(cd.hash_type) > strength(best_cd.hash_type)) {
            best = cd_bytes;
            best_cd = cd;
            best_hash_offset = hash_offset;
        }
    }
    if (best.empty()) {
        if (sig.disagreements.empty()) sig.disagreements.push_back("the signature holds no code directory");
        return;
    }
    sig.has_code_directory = true;
    sig.directory = best_cd;
    // codesign ends the signed code where the signature begins; the kernel
    // maps the exec segment as __TEXT.
    if (best_cd.code_limit != sig.data_offset)
        sig.disagreements.push_back("the code limit " + std::to_string(best_cd.code_limit) +
                                    " is not where the signature begins (" + std::to_string(sig.data_offset) +
                                    ")");
    if (best_cd.version >= 0x20400 && slice.has_text_segment &&
        (best_cd.exec_seg_base != slice.text_fileoff || best_cd.exec_seg_limit != slice.text_filesize))
        sig.disagreements.push_back("the exec segment " + hex(best_cd.exec_seg_base) + "+" +
                                    hex(best_cd.exec_seg_limit) + " is not __TEXT's " +
                                    hex(slice.text_fileoff) + "+" + hex(slice.text_filesize));
    if (verify)
        verify_pages(source, slice,
                     best.substr(best_hash_offset, std::size_t{best_cd.code_slots} * best_cd.hash_size), sig,
                     problems);
}

void read_slice(Source& source, Slice& slice, bool verify) {
    std::string head;
    if (slice.size < 28 || !read_exactly(source, slice.offset, 32 <= slice.size ? 32 : 28, head,
                                         slice.problems, "the Mach-O header")) {
        if (slice.problems.empty()) slice.problems.push_back("the slice is shorter than a Mach-O header");
        return;
    }
    const std::uint32_t magic = le32(head, 0);
    if (magic == kCigam32 || magic == kCigam64) {
        slice.cpu_type = be32(head, 4);
        slice.cpu_subtype = be32(head, 8);
        slice.cpu = cpu_name(slice.cpu_type, slice.cpu_subtype);
        slice.problems.push_back("the slice is big-endian, for no Mac this system runs on");
        return;
    }
    if (magic != kMagic32 && magic != kMagic64) {
        slice.problems.push_back("the slice does not begin with a Mach-O header");
        return;
    }
    slice.is_64 = magic == kMagic64;
    const std::uint32_t header_size = slice.is_64 ? 32 : 28;
    if (head.size() < header_size) {
        slice.problems.push_back("the slice is shorter than a Mach-O header");
        return;
    }
    const std::uint32_t cpu_type = le32(head, 4);
    const std::uint32_t cpu_subtype = le32(head, 8);
    if (slice.cpu.empty() || slice.cpu_type != cpu_type) {
        if (!slice.cpu.empty())
            slice.problems.push_back("the universal header names " + slice.cpu + ", the slice " +
                                     cpu_name(cpu_type, cpu_subtype));
        slice.cpu_type = cpu_type;
        slice.cpu_subtype = cpu_subtype;
        slice.cpu = cpu_name(cpu_type, cpu_subtype);
    }
    slice.file_type = le32(head, 12);
    const std::uint32_t ncmds = le32(head, 16);
    const std::uint32_t sizeofcmds = le32(head, 20);
    slice.pie = (le32(head, 24) & kMhPie) != 0;
    if (!fits(header_size, sizeofcmds, slice.size) || sizeofcmds > kMostLoadCommandBytes) {
        slice.problems.push_back("the load commands (" + std::to_string(sizeofcmds) +
                                 " bytes) lie past the slice's end");
        return;
    }
    std::string cmds;
    if (!read_exactly(source, slice.offset + header_size, sizeofcmds, cmds, slice.problems,
                      "the load commands"))
        return;
    std::size_t at = 0;
    bool have_build_version = false;
    for (std::uint32_t i = 0; i < ncmds; ++i) {
        if (!fits(at, 8, cmds.size())) {
            slice.problems.push_back("load command " + std::to_string(i) + " of " + std::to_string(ncmds) +
                                     " lies past sizeofcmds");
            return;
        }
        const std::uint32_t cmd = le32(cmds, at);
        const std::uint32_t cmdsize = le32(cmds, at + 4);
        if (cmdsize < 8 || cmdsize % 4 != 0 || !fits(at, cmdsize, cmds.size())) {
            slice.problems.push_back("load command " + std::to_string(i) + " has a size of " +
                                     std::to_string(cmdsize));
            return;
        }
        const std::string_view c = std::string_view(cmds).substr(at, cmdsize);
        if (cmd == kLcSegment64 && c.size() >= 72) {
            if (c.substr(8, 16).substr(0, 7) == std::string_view("__TEXT\0", 7)) {
                slice.has_text_segment = true;
                slice.text_fileoff = le64(c, 40);
                slice.text_filesize = le64(c, 48);
            }
        } else if (cmd == kLcSegment && c.size() >= 56) {
            if (c.substr(8, 16).substr(0, 7) == std::string_view("__TEXT\0", 7)) {
                slice.has_text_segment = true;
                slice.text_fileoff = le32(c, 32);
                slice.text_filesize = le32(c, 36);
            }
        } else if (cmd == kLcBuildVersion && c.size() >= 24) {
            have_build_version = true;
            slice.has_minos = true;
            slice.minos_from_version_min = false;
            slice.platform = le32(c, 8);
            slice.minos = unpack_version(le32(c, 12));
            slice.sdk = unpack_version(le32(c, 16));
        } else if (cmd == kLcVersionMinMacosx && c.size() >= 16 && !have_build_version) {
            slice.has_minos = true;
            slice.minos_from_version_min = true;
            slice.platform = 1;
            slice.minos = unpack_version(le32(c, 8));
            slice.sdk = unpack_version(le32(c, 12));
        } else if (cmd == kLcCodeSignature && c.size() >= 16) {
            slice.signature.present = true;
            slice.signature.data_offset = le32(c, 8);
            slice.signature.data_size = le32(c, 12);
        }
        at += cmdsize;
    }
    if (slice.signature.present) read_signature(source, slice, verify, slice.problems);
}

}  // namespace

Version unpack_version(std::uint32_t packed) { return {packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF}; }

std::string version_text(Version v) {
    std::string text = std::to_string(v.major) + "." + std::to_string(v.minor);
    if (v.patch != 0) text += "." + std::to_string(v.patch);
    return text;
}

std::string cpu_name(std::uint32_t cpu_type, std::uint32_t cpu_subtype) {
    const std::uint32_t subtype = cpu_subtype & 0x00FFFFFF;
    switch (cpu_type) {
    case kCpuArm64: return subtype == 2 ? "arm64e" : "arm64";
    case kCpuX86_64: return "x86_64";
    case 7: return "i386";
    case 12: return "arm";
    case 0x0200000C: return "arm64_32";
    case 18: return "ppc";
    case 0x01000012: return "ppc64";
    default: return "cpu " + hex(cpu_type);
    }
}

bool MemorySource::read_at(std::uint64_t offset, std::size_t count, std::string& into, std::string&) {
    into.clear();
    if (offset >= bytes_.size()) return true;
    into.assign(bytes_.substr(static_cast<std::size_t>(offset), count));
    return true;
}

Facts read_macho(Source& source, bool verify_pages) {
    Facts facts;
    facts.file_size = source.size();
    std::string head;
    std::string why;
    if (!source.read_at(0, 8, head, why)) {
        facts.problems.push_back("cannot read the file: " + why);
        return facts;
    }
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!') facts.script = true;
    if (head.size() >= 4 && head.compare(0, 4,
                                         "\x7f"
                                         "ELF") == 0)
        facts.elf = true;
    if (head.size() < 4) return facts;
    const std::uint32_t big = be32(head, 0);
    const std::uint32_t little = le32(head, 0);
    if (big == kFatMagic || big == kFatMagic64) {
        if (head.size() < 8) return facts;
        const bool wide = big == kFatMagic64;
        const std::uint32_t count = be32(head, 4);
        if (count > kMostSlices) return facts;
        facts.kind = wide ? Kind::kUniversal64 : Kind::kUniversal;
        const std::size_t entry = wide ? 32 : 20;
        std::string table;
        if (!read_exactly(source, 8, count * entry, table, facts.problems, "the universal header"))
            return facts;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = i * entry;
            Slice slice;
            slice.cpu_type = be32(table, at);
            slice.cpu_subtype = be32(table, at + 4);
            slice.cpu = cpu_name(slice.cpu_type, slice.cpu_subtype);
            slice.offset = wide ? be64(table, at + 8) : be32(table, at + 8);
            slice.size = wide ? be64(table, at + 16) : be32(table, at + 12);
            if (!fits(slice.offset, slice.size, facts.file_size)) {
                slice.problems.push_back("the slice at " + std::to_string(slice.offset) + " of " +
                                         std::to_string(slice.size) + " bytes lies past the file's end (" +
                                         std::to_string(facts.file_size) + ")");
                facts.slices.push_back(std::move(slice));
                continue;
            }
            read_slice(source, slice, verify_pages);
            facts.slices.push_back(std::move(slice));
        }
        return facts;
    }
    if (little == kMagic32 || little == kMagic64 || little == kCigam32 || little == kCigam64) {
        facts.kind = Kind::kThin;
        Slice slice;
        slice.size = facts.file_size;
        read_slice(source, slice, verify_pages);
        facts.slices.push_back(std::move(slice));
    }
    return facts;
}

}  // namespace macho
