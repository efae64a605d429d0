#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace macho {

// A version as the load commands pack it: xxxx.yy.zz in 16.8.8 bits.
struct Version {
    unsigned major = 0, minor = 0, patch = 0;
};

Version unpack_version(std::uint32_t packed);
std::string version_text(Version version);  // "14.0", "10.13.2": patch only when non-zero

// How a slice's pages compare with the hashes a code directory records.
enum class PageCheck {
    kNotChecked,   // no code directory, or one too damaged to hold hashes
    kMatch,        // every page up to the code limit hashes as recorded
    kMismatch,     // at least one page differs (first_bad_page names it)
    kBudgetSpent,  // the check's budget ran out first: bytes_verified tell how far it got
};

// How one blob a code directory binds in a special slot (-2 the requirement
// set, -5 the entitlements, -7 the DER entitlements) compares with it.
enum class SlotCheck {
    kMatch,        // the slot holds the blob's hash
    kMismatch,     // it holds another hash
    kBlobMissing,  // the slot holds a hash and the signature no such blob
    kUnbound,      // the signature holds the blob and the slot is zero or absent
};

struct SpecialSlot {
    unsigned slot = 0;  // 2, 5 or 7: slot -2, -5, -7
    SlotCheck check = SlotCheck::kMatch;
};

// One code directory: the primary (SuperBlob slot 0) or an alternate
// (0x1000 on).
struct CodeDirectory {
    std::uint32_t blob_slot = 0;  // its SuperBlob slot type
    std::uint32_t version = 0;
    std::uint32_t flags = 0;
    unsigned hash_type = 0;  // 1 SHA-1, 2 SHA-256, 3 SHA-256 cut to 20 bytes, 4 SHA-384
    unsigned hash_size = 0;
    std::uint32_t page_size = 0;  // 0: the code is one page up to the code limit
    std::uint64_t code_limit = 0;
    std::uint32_t code_slots = 0;
    std::uint64_t exec_seg_base = 0, exec_seg_limit = 0, exec_seg_flags = 0;  // version 0x20400 on
    std::uint32_t runtime = 0;                                                // version 0x20500 on
    std::string identifier;
    std::string team_id;  // version 0x20200 on; "" when it names none
    // The directory's own hash (its CDHash, full length), with its hash type.
    std::string cdhash;
    // The special slots that bind the bundle around the code, raw hash
    // bytes; empty where the directory has no such slot or leaves it zero.
    std::string info_plist_hash;     // slot -1: the bundle's Info.plist
    std::string resources_hash;      // slot -3: _CodeSignature/CodeResources
    std::vector<SpecialSlot> blobs;  // slots -2, -5, -7 that disagree with their blobs or are used
    PageCheck pages = PageCheck::kNotChecked;
    std::uint32_t first_bad_page = 0;
    std::uint64_t bytes_verified = 0;  // of the code, from its start, hashed and found as recorded
};

// What the signature's CMS blob (slot 0x10000) says, where it has one.
enum class CmsState {
    kAbsent,      // no CMS blob: a linker's signature
    kEmpty,       // the empty wrapper an ad-hoc signer writes
    kNotChecked,  // a signature with a certificate, which this build cannot verify
    kVerified,    // bound to every code directory and signed by its leaf certificate's key
    kBroken,      // present and not bound or not verified: `cms_problem` says why
};

struct Cms {
    CmsState state = CmsState::kAbsent;
    std::string problem;  // when broken, in words
    // The leaf certificate (the signer's), where one was found.
    bool has_leaf = false;
    std::string leaf_name;                  // its subject's common name
    std::string team;                       // its subject's organizational unit
    bool developer_id_application = false;  // Apple's Developer ID Application marker extension
    bool leaf_issuer_found = false;  // the certificate that issued it is in the blob and its key signed it
    bool secure_timestamp = false;   // an RFC 3161 token among the unsigned attributes
};

struct Signature {
    bool present = false;  // the slice has LC_CODE_SIGNATURE
    std::uint32_t data_offset = 0, data_size = 0;
    std::vector<std::uint32_t> blob_types;  // the SuperBlob's index, in order
    bool has_code_directory = false;
    // The code directory the kernel would use: of several, the one with the
    // strongest hash. Its verdict on the pages is `pages` below.
    CodeDirectory directory;
    // Every code directory that could be read, in index order; the primary
    // (slot 0) first where it is there.
    std::vector<CodeDirectory> directories;
    PageCheck pages = PageCheck::kNotChecked;
    std::uint32_t first_bad_page = 0;
    std::string entitlements;  // the XML entitlements blob's text, "" without one
    Cms cms;
    // What the code directories say and the file disagree about: a code
    // limit other than where the signature starts, a malformed blob. Empty
    // when they agree. The exec segment fields are no such disagreement:
    // the kernel does not refuse a program for them.
    std::vector<std::string> disagreements;
};

struct Slice {
    std::uint32_t cpu_type = 0, cpu_subtype = 0;
    std::string cpu;                     // "arm64", "arm64e", "x86_64", ..., or "cpu 0x..." by number
    std::uint64_t offset = 0, size = 0;  // in the file
    bool is_64 = false;
    std::uint32_t file_type = 0;
    bool pie = false;  // MH_PIE
    bool has_minos = false;
    bool minos_from_version_min = false;  // LC_VERSION_MIN_MACOSX, not LC_BUILD_VERSION
    std::uint32_t platform = 0;           // LC_BUILD_VERSION's platform (1 macOS)
    Version minos, sdk;
    bool has_text_segment = false;
    std::uint64_t text_fileoff = 0, text_filesize = 0;
    Signature signature;
    // Why the slice could not be read whole: a load command or a range past
    // its end, a count that cannot be. The slice's other facts are what was
    // read before.
    std::vector<std::string> problems;
};

enum class Kind {
    kNotMachO,
    kThin,
    kUniversal,    // fat_arch entries
    kUniversal64,  // fat_arch_64 entries
};

struct Facts {
    Kind kind = Kind::kNotMachO;
    std::uint64_t file_size = 0;
    bool script = false;  // starts with "#!"
    bool elf = false;     // starts with "\x7f" "ELF"
    std::vector<Slice> slices;
    std::vector<std::string> problems;  // of the file as a whole (a universal header, a read)
};

// The CPU types of the two processors Macs have (CPU_ARCH_ABI64 set).
constexpr std::uint32_t kCpuArm64 = 0x0100000C;
constexpr std::uint32_t kCpuX86_64 = 0x01000007;

// The Mach-O file type the kernel starts; every other (MH_DYLIB, MH_BUNDLE,
// ...) fails its execve with ENOEXEC.
constexpr std::uint32_t kFileTypeExecute = 2;

// "MH_EXECUTE", "MH_DYLIB", ...; any other as "file type <n>".
std::string file_type_name(std::uint32_t file_type);

// "arm64", "arm64e", "x86_64", "i386", "arm", "arm64_32", "ppc", "ppc64";
// any other as "cpu 0x<type>".
std::string cpu_name(std::uint32_t cpu_type, std::uint32_t cpu_subtype);

}  // namespace macho
