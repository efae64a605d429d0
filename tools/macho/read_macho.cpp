/*
 * Reads the facts of a Mach-O file, thin or universal, from a Source into a Facts value. Both
 * read_macho forms lead to read_macho_within, which tells the kind by the first bytes and calls
 * read_slice for each slice that lies within the file. read_slice walks the load commands and,
 * after the last one, hands a slice that has a signature to detail::read_signature. Faults are
 * added as text to the problems of the file or slice, and what was read before them is kept. A
 * null Budget pointer means that no pages are hashed.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "bytes.hpp"
#include "macho/read.hpp"

namespace macho {

namespace {

using detail::be32;
using detail::be64;
using detail::fits;
using detail::hex;
using detail::le32;
using detail::le64;
using detail::read_exactly;

constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
constexpr std::uint32_t kFatMagic64 = 0xCAFEBABF;
constexpr std::uint32_t kMagic32 = 0xFEEDFACE;
constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
// The magics as le32 sees them in a big-endian file: the bytes FE ED FA CE read as 0xCEFAEDFE.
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
// Keeps a corrupt size from asking for a huge buffer: 16u << 20 is 16 MiB.
constexpr std::uint32_t kMostLoadCommandBytes = 16u << 20;
void read_slice(Source& source, Slice& slice, Budget* budget) {
    std::string head;
    // The magic is not known yet, so the longer 64-bit header of 32 bytes is read where the slice
    // has room, and the 28 bytes of the 32-bit one otherwise.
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
    // A 64-bit magic in a slice of 28 to 31 bytes gets this far with only 28 bytes in head.
    if (head.size() < header_size) {
        slice.problems.push_back("the slice is shorter than a Mach-O header");
        return;
    }
    const std::uint32_t cpu_type = le32(head, 4);
    const std::uint32_t cpu_subtype = le32(head, 8);
    // The cpu is still empty for a thin file, which takes it from here. For a universal one the
    // table's values stay unless the types differ; then the slice's own header wins and the
    // difference is noted. A differing subtype alone is not reported.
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
    // ncmds alone does not bound the walk: each command takes at least 8 bytes, so a count that is
    // too large ends at the check against sizeofcmds.
    for (std::uint32_t i = 0; i < ncmds; ++i) {
        if (!fits(at, 8, cmds.size())) {
            slice.problems.push_back("load command " + std::to_string(i) + " of " + std::to_string(ncmds) +
                                     " lies past sizeofcmds");
            return;
        }
        const std::uint32_t cmd = le32(cmds, at);
        const std::uint32_t cmdsize = le32(cmds, at + 4);
        // A size of 0 would leave `at` in place, and one past the end would make the reads below
        // overrun.
        if (cmdsize < 8 || cmdsize % 4 != 0 || !fits(at, cmdsize, cmds.size())) {
            slice.problems.push_back("load command " + std::to_string(i) + " has a size of " +
                                     std::to_string(cmdsize));
            return;
        }
        const std::string_view c = std::string_view(cmds).substr(at, cmdsize);
        if (cmd == kLcSegment64 && c.size() >= 72) {
            // The seventh byte compared is the name's ending zero, so __TEXT_EXEC does not pass
            // for __TEXT.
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
            // LC_BUILD_VERSION wins in either order: it overwrites an earlier version-min command,
            // and this flag makes a later one be skipped.
            have_build_version = true;
            slice.has_minos = true;
            slice.minos_from_version_min = false;
            slice.platform = le32(c, 8);
            slice.minos = unpack_version(le32(c, 12));
            slice.sdk = unpack_version(le32(c, 16));
        } else if (cmd == kLcVersionMinMacosx && c.size() >= 16 && !have_build_version) {
            slice.has_minos = true;
            slice.minos_from_version_min = true;
            // The command has no platform field; 1 is the number LC_BUILD_VERSION uses for macOS.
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
    // Left to the end, so a broken load command, which returns above, can leave the signature
    // marked present with its contents unread.
    if (slice.signature.present) detail::read_signature(source, slice, budget);
}

}  // namespace

// The major number has 16 bits, the other two 8 each: 0x000D0301 gives 13.3.1.
Version unpack_version(std::uint32_t packed) { return {packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF}; }

std::string version_text(Version v) {
    std::string text = std::to_string(v.major) + "." + std::to_string(v.minor);
    if (v.patch != 0) text += "." + std::to_string(v.patch);
    return text;
}

std::string file_type_name(std::uint32_t file_type) {
    static const char* const names[] = {"",          "MH_OBJECT",     "MH_EXECUTE", "MH_FVMLIB",
                                        "MH_CORE",   "MH_PRELOAD",    "MH_DYLIB",   "MH_DYLINKER",
                                        "MH_BUNDLE", "MH_DYLIB_STUB", "MH_DSYM",    "MH_KEXT_BUNDLE",
                                        "MH_FILESET"};
    if (file_type > 0 && file_type < sizeof names / sizeof names[0]) return names[file_type];
    return "file type " + std::to_string(file_type);
}

std::string cpu_name(std::uint32_t cpu_type, std::uint32_t cpu_subtype) {
    // The top byte holds capability bits, so 0x80000002 counts as subtype 2 and names arm64e.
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
    // A read at or past the end succeeds with no bytes, and one across it gives what there is;
    // callers that need the full count must check the size they got. The test also keeps substr
    // from throwing.
    if (offset >= bytes_.size()) return true;
    into.assign(bytes_.substr(static_cast<std::size_t>(offset), count));
    return true;
}

namespace {

Facts read_macho_within(Source& source, Budget* budget) {
    Facts facts;
    facts.file_size = source.size();
    std::string head;
    std::string why;
    if (!source.read_at(0, 8, head, why)) {
        facts.problems.push_back("cannot read the file: " + why);
        return facts;
    }
    if (head.size() >= 2 && head[0] == '#' && head[1] == '!') facts.script = true;
    // The literal is in two parts because a hex escape takes in the hex digits that follow it, and
    // the E would join \x7f.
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
        // Set before the table is read, so a cut-off file still counts as universal, with the
        // fault in its problems.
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
                // Kept with its problem, so the list still has an entry for each one in the table.
                facts.slices.push_back(std::move(slice));
                continue;
            }
            read_slice(source, slice, budget);
            facts.slices.push_back(std::move(slice));
        }
        return facts;
    }
    if (little == kMagic32 || little == kMagic64 || little == kCigam32 || little == kCigam64) {
        facts.kind = Kind::kThin;
        Slice slice;
        slice.size = facts.file_size;
        read_slice(source, slice, budget);
        facts.slices.push_back(std::move(slice));
    }
    return facts;
}

}  // namespace

Facts read_macho(Source& source, bool verify_pages) {
    // This budget lives for the one call, so whether it ran out shows only in the slices' page
    // results.
    Budget budget;
    return read_macho_within(source, verify_pages ? &budget : nullptr);
}

// The caller's budget keeps its running total, so several files can share one limit.
Facts read_macho(Source& source, Budget& budget) { return read_macho_within(source, &budget); }

}  // namespace macho
