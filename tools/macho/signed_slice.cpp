/*
 * Builds an ad-hoc signature into a thin or universal Mach-O file held in memory, and finds slices
 * whose signature carries a filled CMS blob. sign_adhoc sends a universal file through
 * sign_universal, which signs each slice with sign_slice and lays the file out again. In
 * sign_slice the order matters: examine decides where the signature goes, its size is computed,
 * the load commands are rewritten, and only then is the code hashed, as those commands are part of
 * it. The input is not changed; a SignedFile holds either the new bytes or the reason there are
 * none.
 */
#include "macho/signed_slice.hpp"

#include <algorithm>
#include <cstdint>
#include <string>

#include "macho/code_directory_build.hpp"
#include "macho/facts.hpp"
#include "macho/signature_format.hpp"

namespace macho {
namespace {

using namespace signature;

constexpr std::uint32_t kFatMagic = 0xCAFEBABE;
constexpr std::uint32_t kFatMagic64 = 0xCAFEBABF;
constexpr std::uint32_t kMagic64 = 0xFEEDFACF;
constexpr std::uint32_t kMhExecute = 0x2;
constexpr std::uint32_t kLcSegment64 = 0x19;
constexpr std::uint32_t kLcCodeSignature = 0x1D;
constexpr std::uint32_t kHeaderSize64 = 32;
constexpr std::uint32_t kLinkeditDataCommandSize = 16;
constexpr std::uint32_t kFatArchSize = 20;
constexpr std::uint32_t kFatArch64Size = 32;
constexpr std::uint32_t kMostSlices = 32;
// The three blobs of an ad-hoc signature, in the order of their index.
constexpr std::uint32_t kAdhocBlobs = 3;

// These readers do no bounds checks; callers test the range first. The cast to unsigned char stops
// a byte such as 0xFE from being sign-extended where char is signed.
std::uint32_t le32(std::string_view b, std::size_t at) {
    return std::uint32_t{static_cast<unsigned char>(b[at])} |
           (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 8) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 3])} << 24);
}
std::uint64_t le64(std::string_view b, std::size_t at) {
    return std::uint64_t{le32(b, at)} | (std::uint64_t{le32(b, at + 4)} << 32);
}
std::uint32_t be32(std::string_view b, std::size_t at) {
    return (std::uint32_t{static_cast<unsigned char>(b[at])} << 24) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 1])} << 16) |
           (std::uint32_t{static_cast<unsigned char>(b[at + 2])} << 8) |
           std::uint32_t{static_cast<unsigned char>(b[at + 3])};
}
std::uint64_t be64(std::string_view b, std::size_t at) {
    return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4);
}
// Overwrites bytes that must already exist; append_be32 is the one that makes the string grow.
void put_le32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void put_le64(std::string& b, std::size_t at, std::uint64_t v) {
    put_le32(b, at, static_cast<std::uint32_t>(v));
    put_le32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
void append_be32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b += static_cast<char>(v >> (24 - 8 * i));
}
void put_be32(std::string& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put_be64(std::string& b, std::size_t at, std::uint64_t v) {
    put_be32(b, at, static_cast<std::uint32_t>(v >> 32));
    put_be32(b, at + 4, static_cast<std::uint32_t>(v));
}

// round_up(10001, 16) is 10016, and a multiple stays as it is. `to` must not be 0.
std::uint64_t round_up(std::uint64_t value, std::uint64_t to) { return (value + to - 1) / to * to; }

bool fits(std::uint64_t offset, std::uint64_t size, std::uint64_t whole) {
    // Subtracts instead of adding, so a huge offset or size cannot wrap and pass; the left test
    // runs first and keeps the subtraction from going below zero.
    return offset <= whole && size <= whole - offset;
}

// Where a thin slice's signature goes and what records its size.
struct SliceLayout {
    std::uint32_t cpu_type = 0;
    std::uint32_t ncmds = 0, sizeofcmds = 0;
    bool main_binary = false;
    // Go into the code directory as its executable segment's base and limit.
    std::uint64_t text_fileoff = 0, text_filesize = 0;
    std::size_t linkedit_command = 0;  // offset of __LINKEDIT's segment command in the slice
    std::uint64_t linkedit_fileoff = 0;
    std::size_t signature_command = 0;  // 0: none yet
    std::uint64_t code_limit = 0;       // where the signature is to begin
};

// The layout of `slice`, or why it cannot be signed.
std::string examine(std::string_view slice, SliceLayout& layout) {
    // Returns an empty string when the slice can be signed. Otherwise the layout may be half
    // filled and must not be used.
    if (slice.size() < kHeaderSize64 || le32(slice, 0) != kMagic64)
        return "it is not a 64-bit little-endian Mach-O file";
    layout.cpu_type = le32(slice, 4);
    layout.main_binary = le32(slice, 12) == kMhExecute;
    layout.ncmds = le32(slice, 16);
    layout.sizeofcmds = le32(slice, 20);
    if (!fits(kHeaderSize64, layout.sizeofcmds, slice.size())) return "its load commands lie past its end";
    bool text = false, linkedit = false;
    std::uint64_t end_of_segments = 0;
    // Starts at the slice's end and is lowered below, to show how far the load commands may grow.
    std::uint64_t first_content = slice.size();  // where the first section or segment data begins
    std::uint64_t linkedit_end = 0;
    std::uint64_t old_signature_size = 0;
    std::size_t at = kHeaderSize64;
    const std::size_t end = kHeaderSize64 + layout.sizeofcmds;
    for (std::uint32_t i = 0; i < layout.ncmds; ++i) {
        if (!fits(at, 8, end)) return "its load commands run past sizeofcmds";
        const std::uint32_t cmd = le32(slice, at);
        const std::uint32_t size = le32(slice, at + 4);
        // A size of 0 would stop the walk from advancing; 64-bit load commands are multiples of 8.
        if (size < 8 || size % 8 != 0 || !fits(at, size, end))
            return "a load command has a size of " + std::to_string(size);
        if (cmd == kLcSegment64) {
            if (size < 72) return "a segment command is cut short";
            const std::string_view name = slice.substr(at + 8, 16);
            const std::uint64_t fileoff = le64(slice, at + 40);
            const std::uint64_t filesize = le64(slice, at + 48);
            const std::uint32_t nsects = le32(slice, at + 64);
            // The fixed part is 72 bytes and each section 80, so a size of 232 holds 2. The check
            // above keeps size - 72 from wrapping.
            if (std::uint64_t{nsects} * 80 > size - 72) return "a segment's sections run past its command";
            // Every offset below is taken from this range: one that wraps or
            // runs past the slice would place the signature anywhere.
            if (!fits(fileoff, filesize, slice.size())) return "a segment lies past its end";
            for (std::uint32_t s = 0; s < nsects; ++s) {
                // An offset of 0 marks a section with no bytes in the file, such as zero-filled
                // data.
                const std::uint32_t offset = le32(slice, at + 72 + s * 80 + 48);
                if (offset != 0) first_content = std::min<std::uint64_t>(first_content, offset);
            }
            // A segment at offset 0 spans the header itself and says nothing about the free room;
            // its sections do.
            if (filesize != 0 && fileoff != 0) first_content = std::min(first_content, fileoff);
            if (name.substr(0, 7) == std::string_view("__TEXT\0", 7)) {
                text = true;
                layout.text_fileoff = fileoff;
                layout.text_filesize = filesize;
            } else if (name.substr(0, 11) == std::string_view("__LINKEDIT\0", 11)) {
                linkedit = true;
                layout.linkedit_command = at;
                layout.linkedit_fileoff = fileoff;
                linkedit_end = fileoff + filesize;
            } else {
                end_of_segments = std::max(end_of_segments, fileoff + filesize);
            }
        } else if (cmd == kLcCodeSignature) {
            if (size < kLinkeditDataCommandSize) return "LC_CODE_SIGNATURE is cut short";
            layout.signature_command = at;
            layout.code_limit = le32(slice, at + 8);
            old_signature_size = le32(slice, at + 12);
        }
        at += size;
    }
    if (!text) return "it has no __TEXT segment";
    if (!linkedit) return "it has no __LINKEDIT segment";
    if (linkedit_end > slice.size()) return "__LINKEDIT lies past its end";
    if (end_of_segments > layout.linkedit_fileoff)
        return "__LINKEDIT is not its last segment, where a signature goes";
    // The load commands are rewritten in the bytes kept, which end where
    // __LINKEDIT's signature begins.
    if (layout.linkedit_fileoff < end + (layout.signature_command != 0 ? 0 : kLinkeditDataCommandSize))
        return "__LINKEDIT begins among its load commands";
    // The new signature begins where the old one did, so that place must lie within __LINKEDIT and
    // be aligned as a fresh one would be.
    if (layout.signature_command != 0) {
        if (layout.code_limit < layout.linkedit_fileoff || layout.code_limit > linkedit_end ||
            layout.code_limit % kSignatureAlignment != 0)
            return "its signature does not begin within __LINKEDIT on a 16-byte boundary";
        // What follows the old signature would be cut off with it.
        if (layout.code_limit + old_signature_size < linkedit_end)
            return "its signature is not the last of __LINKEDIT";
    } else {
        // The new command is written straight after the last one. With the commands ending at
        // 1232, content must not start before 1248.
        if (end + kLinkeditDataCommandSize > first_content)
            return "its load commands leave no room for LC_CODE_SIGNATURE";
        // An end at 50001 gives 50016; sign_slice fills the 15 bytes between with zeros.
        layout.code_limit = round_up(linkedit_end, kSignatureAlignment);
    }
    // The load command records this place in 32 bits.
    if (layout.code_limit > UINT32_MAX) return "it is larger than a signature can begin in";
    return "";
}

// The memory page of the slice's processor, which a segment's size is rounded to.
std::uint64_t segment_page(std::uint32_t cpu_type) { return cpu_type == kCpuArm64 ? 0x4000 : 0x1000; }

std::uint32_t blob_size_of(std::uint64_t cd_size) {
    // 12 bytes of header, 8 for each index entry, then the three blobs. The requirement set has 12
    // bytes and the CMS wrapper 8, so the total is the directory's size plus 56. It must agree
    // with what sign_slice appends.
    return static_cast<std::uint32_t>(12 + kAdhocBlobs * 8 + cd_size + empty_requirement_set().size() +
                                      empty_cms_wrapper().size());
}

SignedFile sign_slice(std::string_view slice, const AdhocSignature& what) {
    SliceLayout layout;
    if (std::string why = examine(slice, layout); !why.empty()) return {"", why};

    CodeDirectoryInputs inputs;
    inputs.identifier = what.identifier;
    inputs.exec_seg_base = layout.text_fileoff;
    inputs.exec_seg_limit = layout.text_filesize;
    inputs.exec_seg_flags = layout.main_binary ? kExecSegMainBinary : 0;
    const std::string requirements = empty_requirement_set();
    // The order is Info.plist, requirements, resources. An empty string keeps the place of one
    // that is missing, so those after it do not move.
    inputs.special_slots = {what.info_plist.empty() ? "" : code_hash(kHashSha256, what.info_plist),
                            code_hash(kHashSha256, requirements),
                            what.code_resources.empty() ? "" : code_hash(kHashSha256, what.code_resources)};
    // The size follows from the inputs and the code limit before the code is hashed, so the load
    // commands can record it first. The inputs must be complete by now.
    const std::uint32_t super_size = blob_size_of(code_directory_size(inputs, layout.code_limit));
    // The load command records this padded size, the SuperBlob the exact one.
    const std::uint32_t data_size = static_cast<std::uint32_t>(round_up(super_size, kSignatureAlignment));

    // The code: the slice up to where the signature begins, its load
    // commands made to record the new signature before they are hashed.
    std::string out;
    out.reserve(layout.code_limit + data_size);
    // code_limit can be past the slice's end by its padding, or before it when an old signature is
    // dropped.
    out.append(slice.substr(0, std::min<std::uint64_t>(layout.code_limit, slice.size())));
    out.resize(layout.code_limit, '\0');
    std::size_t command = layout.signature_command;
    if (command == 0) {
        // layout.sizeofcmds is still the old value, so this is the end of the existing commands;
        // examine has made sure of 16 bytes of room.
        command = kHeaderSize64 + layout.sizeofcmds;
        put_le32(out, 16, layout.ncmds + 1);
        put_le32(out, 20, layout.sizeofcmds + kLinkeditDataCommandSize);
        put_le32(out, command, kLcCodeSignature);
        put_le32(out, command + 4, kLinkeditDataCommandSize);
    }
    // An existing command keeps its place and only has its offset and size renewed.
    put_le32(out, command + 8, static_cast<std::uint32_t>(layout.code_limit));
    put_le32(out, command + 12, data_size);
    // __LINKEDIT must cover the signature. Beginning at 49152, with the code limit at 50016 and
    // 1024 bytes of signature, its file size is 1888; its memory size, at +32, becomes 16384 on
    // arm64.
    const std::uint64_t linkedit_size = layout.code_limit + data_size - layout.linkedit_fileoff;
    put_le64(out, layout.linkedit_command + 32, round_up(linkedit_size, segment_page(layout.cpu_type)));
    put_le64(out, layout.linkedit_command + 48, linkedit_size);

    // out is hashed here as the signed code. A later change to these bytes would break a page
    // hash, so the header edits come before.
    const std::string directory = build_code_directory(inputs, out);
    const std::string cms = empty_cms_wrapper();
    std::string super;
    append_be32(super, kSuperBlobMagic);
    append_be32(super, super_size);
    append_be32(super, kAdhocBlobs);
    // The first blob follows the header and index, at 36. The offsets count from the SuperBlob's
    // start and hold only if the blobs are appended in this same order.
    std::uint32_t offset = 12 + kAdhocBlobs * 8;
    for (const auto& [type, blob] :
         {std::pair<std::uint32_t, const std::string*>{kSlotCodeDirectory, &directory},
          {kSlotRequirements, &requirements},
          {kSlotCms, &cms}}) {
        append_be32(super, type);
        append_be32(super, offset);
        offset += static_cast<std::uint32_t>(blob->size());
    }
    super += directory;
    super += requirements;
    super += cms;
    // Padding up to the size in the load command; it lies outside the SuperBlob's own length.
    super.resize(data_size, '\0');
    out += super;
    return {std::move(out), ""};
}

struct FatSlice {
    std::uint32_t cpu_type, cpu_subtype;
    std::uint64_t offset, size;
    std::uint32_t align;
};

SignedFile sign_universal(std::string_view file, const AdhocSignature& what) {
    const bool wide = be32(file, 0) == kFatMagic64;
    const std::uint32_t count = be32(file, 4);
    const std::uint32_t entry = wide ? kFatArch64Size : kFatArchSize;
    if (count == 0 || count > kMostSlices || !fits(8, std::uint64_t{count} * entry, file.size()))
        return {"", "its universal header is damaged"};
    std::vector<FatSlice> slices;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t at = 8 + std::size_t{i} * entry;
        FatSlice s{be32(file, at), be32(file, at + 4), wide ? be64(file, at + 8) : be32(file, at + 8),
                   wide ? be64(file, at + 16) : be32(file, at + 12), be32(file, at + (wide ? 24 : 16))};
        // align is a power of two, and the cap keeps the shift below and the padding it causes
        // small: 20 is 1 MiB.
        if (!fits(s.offset, s.size, file.size()) || s.align > 20)
            return {"", "slice " + std::to_string(i) + " lies past the file's end"};
        // In order, after the header and each after the one before, as the
        // file is laid out again in that order.
        const std::uint64_t after =
            i == 0 ? 8 + std::uint64_t{count} * entry : slices.back().offset + slices.back().size;
        if (s.offset < after) return {"", "slice " + std::to_string(i) + " overlaps what comes before it"};
        slices.push_back(s);
    }
    std::string out;
    // Room for each slice, its new signature and its alignment: one
    // allocation for the whole file.
    out.reserve(file.size() + file.size() / 64 + count * (std::size_t{1} << 16));
    // The table is copied whole, then only the offsets and sizes in it are overwritten as each
    // slice is placed.
    out.append(file.substr(0, 8 + std::size_t{count} * entry));
    std::uint64_t at = slices.front().offset;  // the first slice stays where it was
    for (std::uint32_t i = 0; i < count; ++i) {
        FatSlice& s = slices[i];
        // Takes the old place in the input file, so s.offset and s.size may be replaced only after
        // this.
        SignedFile signed_slice = sign_slice(file.substr(s.offset, s.size), what);
        if (!signed_slice.problem.empty())
            return {"", "its " + cpu_name(s.cpu_type, s.cpu_subtype) + " slice: " + signed_slice.problem};
        // With an align of 14, a place of 50000 moves to 65536.
        at = round_up(at, std::uint64_t{1} << s.align);
        if (!wide && at + signed_slice.bytes.size() > UINT32_MAX) return {"", "it grows past 4 GiB"};
        // The gap is filled with zeros, not with what the input held there.
        out.resize(at, '\0');
        out += signed_slice.bytes;
        s.offset = at;
        s.size = signed_slice.bytes.size();
        at += s.size;
        const std::size_t field = 8 + std::size_t{i} * entry + 8;
        if (wide) {
            put_be64(out, field, s.offset);
            put_be64(out, field + 8, s.size);
        } else {
            put_be32(out, field, static_cast<std::uint32_t>(s.offset));
            put_be32(out, field + 4, static_cast<std::uint32_t>(s.size));
        }
    }
    return {std::move(out), ""};
}

// The CMS blob's length in the signature of `slice`; 0 for none.
std::uint32_t cms_length(std::string_view slice) {
    SliceLayout layout;
    // A slice that could not be signed here counts as having no CMS.
    if (!examine(slice, layout).empty() || layout.signature_command == 0) return 0;
    const std::uint64_t offset = le32(slice, layout.signature_command + 8);
    const std::uint64_t size = le32(slice, layout.signature_command + 12);
    if (!fits(offset, size, slice.size()) || size < 12) return 0;
    const std::string_view super = slice.substr(offset, size);
    if (be32(super, 0) != kSuperBlobMagic) return 0;
    const std::uint32_t count = be32(super, 8);
    if (!fits(12, std::uint64_t{count} * 8, super.size())) return 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (be32(super, 12 + i * 8) != kSlotCms) continue;
        const std::uint32_t at = be32(super, 16 + i * 8);
        if (!fits(at, 8, super.size())) return 0;
        // The length as recorded, with the blob's 8-byte header counted in.
        return be32(super, at + 4);
    }
    return 0;
}

}  // namespace

std::string empty_requirement_set() {
    std::string blob;
    append_be32(blob, kRequirementSetMagic);
    append_be32(blob, 12);
    append_be32(blob, 0);
    return blob;
}

std::string empty_cms_wrapper() {
    std::string blob;
    append_be32(blob, kCmsWrapperMagic);
    // A header alone: read_cms takes a length of 8 as an empty CMS.
    append_be32(blob, 8);
    return blob;
}

SignedFile sign_adhoc(std::string_view file, const AdhocSignature& what) {
    // The size test comes first, as be32 reads without checking and sign_universal reads 8 bytes
    // at once.
    if (file.size() >= 8 && (be32(file, 0) == kFatMagic || be32(file, 0) == kFatMagic64))
        return sign_universal(file, what);
    return sign_slice(file, what);
}

std::vector<CertificateSlice> certificate_signed_slices(std::string_view file) {
    std::vector<CertificateSlice> found;
    const auto look = [&](std::string_view slice, std::uint32_t cpu_type, std::uint32_t cpu_subtype) {
        const std::uint32_t length = cms_length(slice);
        // An ad-hoc signature's wrapper is 8 bytes, so only a longer one holds content.
        if (length > empty_cms_wrapper().size()) found.push_back({cpu_name(cpu_type, cpu_subtype), length});
    };
    if (file.size() >= 8 && (be32(file, 0) == kFatMagic || be32(file, 0) == kFatMagic64)) {
        const bool wide = be32(file, 0) == kFatMagic64;
        const std::uint32_t count = be32(file, 4);
        const std::uint32_t entry = wide ? kFatArch64Size : kFatArchSize;
        // A damaged header gives an empty list, and below a slice past the end is passed over,
        // with no error told for either.
        if (count > kMostSlices || !fits(8, std::uint64_t{count} * entry, file.size())) return found;
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::size_t at = 8 + std::size_t{i} * entry;
            const std::uint64_t offset = wide ? be64(file, at + 8) : be32(file, at + 8);
            const std::uint64_t size = wide ? be64(file, at + 16) : be32(file, at + 12);
            if (fits(offset, size, file.size()))
                look(file.substr(offset, size), be32(file, at), be32(file, at + 4));
        }
    } else if (file.size() >= 12) {
        // No magic is tested here: for a file of another kind examine refuses, the length is 0 and
        // nothing is added.
        look(file, le32(file, 4), le32(file, 8));
    }
    return found;
}

}  // namespace macho
