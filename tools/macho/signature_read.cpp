// The embedded code signature: every code directory and the blobs it binds,
// each directory's pages, and the CMS that binds the directories.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bytes.hpp"
#include "cms.hpp"
#include "digest/digest.hpp"
#include "macho/read.hpp"
#include "macho/signature_format.hpp"

namespace macho::detail {

namespace {

namespace sig = macho::signature;

// The most that is read of a signature: no toolchain writes one near it.
constexpr std::uint32_t kMostSignatureBytes = 256u << 20;

// A strength order among the code directories' hash types, as the kernel
// picks: SHA-384, SHA-256, SHA-256 cut short, SHA-1.
int strength(unsigned hash_type) {
    switch (hash_type) {
    case sig::kHashSha384: return 4;
    case sig::kHashSha256: return 3;
    case sig::kHashSha256Truncated: return 2;
    case sig::kHashSha1: return 1;
    default: return 0;
    }
}

// size is how many bytes of the digest a slot records, not what the algorithm yields: the
// truncated type computes a 32-byte SHA-256 and keeps 20. On false, kind and size are left as they
// were.
bool digest_kind(unsigned hash_type, digest::Kind& kind, std::size_t& size) {
    switch (hash_type) {
    case sig::kHashSha1: kind = digest::Kind::kSha1, size = 20; return true;
    case sig::kHashSha256: kind = digest::Kind::kSha256, size = 32; return true;
    case sig::kHashSha256Truncated: kind = digest::Kind::kSha256, size = 20; return true;
    case sig::kHashSha384: kind = digest::Kind::kSha384, size = 48; return true;
    default: return false;
    }
}

// A code directory as read, with the parts of its bytes the checks need.
struct Parsed {
    CodeDirectory cd;
    // A view into the buffer read_signature holds, as is hashes below; neither may outlive that
    // call.
    std::string_view bytes;
    std::string_view hashes;  // the code slots' hashes
    std::uint32_t hash_offset = 0;
    std::uint32_t special = 0;
    digest::Kind kind = digest::Kind::kSha256;
    std::size_t size = 0;

    // Slot -n's raw bytes ("" where the directory has no such slot).
    std::string_view slot(unsigned n) const {
        // Special slots lie backwards from hash_offset: with 32-byte hashes starting at 200, slot
        // 3 is bytes 104 to 135. The 64-bit product keeps a large n from wrapping, and the test
        // keeps the subtraction from going below zero. hash_offset must already be known to lie
        // within the directory.
        if (special < n || std::uint64_t{n} * size > hash_offset) return {};
        return bytes.substr(hash_offset - n * size, size);
    }
};

// True for an empty view too, so a slot that is absent and one filled with zeros both count as
// unbound.
bool all_zero(std::string_view bytes) { return bytes.find_first_not_of('\0') == std::string_view::npos; }

// A code directory's fields, within `blob` (the directory's own bytes, its
// length already checked).
bool parse_code_directory(std::string_view blob, std::uint32_t slot, Parsed& p,
                          std::vector<std::string>& disagreements) {
    const std::string where =
        slot == sig::kSlotCodeDirectory ? "the code directory" : "the code directory " + hex(slot);
    CodeDirectory& cd = p.cd;
    cd.blob_slot = slot;
    // The fields up to this offset are read below without another length check; later ones depend
    // on the version and are tested one by one.
    if (blob.size() < sig::kCdScatterOffset) {
        disagreements.push_back(where + " is shorter than its fixed fields");
        return false;
    }
    p.bytes = blob;
    cd.version = be32(blob, sig::kCdVersion);
    cd.flags = be32(blob, sig::kCdFlags);
    p.hash_offset = be32(blob, sig::kCdHashOffset);
    const std::uint32_t ident_offset = be32(blob, sig::kCdIdentOffset);
    p.special = be32(blob, sig::kCdSpecialSlots);
    cd.code_slots = be32(blob, sig::kCdCodeSlots);
    cd.code_limit = be32(blob, sig::kCdCodeLimit);
    cd.hash_size = static_cast<unsigned char>(blob[sig::kCdHashSize]);
    cd.hash_type = static_cast<unsigned char>(blob[sig::kCdHashType]);
    const unsigned page_log2 = static_cast<unsigned char>(blob[sig::kCdPageSizeLog2]);
    // A shift of a 32-bit value by 32 or more is undefined, so the exponent is limited first.
    if (page_log2 >= 32) {
        disagreements.push_back(where + "'s page size is 2^" + std::to_string(page_log2));
        return false;
    }
    // Zero means that the code is hashed as one page; 12 gives 4096 and 14 gives 16384.
    cd.page_size = page_log2 == 0 ? 0 : (std::uint32_t{1} << page_log2);
    // The version says that a field should exist and the length that it does; both are needed,
    // here and for the fields below. A 64-bit limit of zero leaves the 32-bit one in force.
    if (cd.version >= sig::kVersionCodeLimit64 && blob.size() >= sig::kCdFixedSizeCodeLimit64) {
        const std::uint64_t limit64 = be64(blob, sig::kCdCodeLimit64);
        if (limit64 != 0) cd.code_limit = limit64;
    }
    if (cd.version >= sig::kVersionExecSegment && blob.size() >= sig::kCdFixedSizeExecSegment) {
        cd.exec_seg_base = be64(blob, sig::kCdExecSegBase);
        cd.exec_seg_limit = be64(blob, sig::kCdExecSegLimit);
        cd.exec_seg_flags = be64(blob, sig::kCdExecSegFlags);
    }
    if (cd.version >= sig::kVersionRuntime && blob.size() >= sig::kCdFixedSizeRuntime)
        cd.runtime = be32(blob, sig::kCdRuntime);
    // Offset 0 stands for no string. A string that starts outside or has no ending zero is noted
    // and not stored, yet the directory goes on to be checked.
    const auto text_at = [&](std::uint32_t offset, const char* what, std::string& into) {
        if (offset == 0) return;
        if (offset >= blob.size()) {
            disagreements.push_back(where + "'s " + what + " lies outside it");
            return;
        }
        const std::string_view rest = blob.substr(offset);
        const std::size_t end = rest.find('\0');
        if (end == std::string_view::npos)
            disagreements.push_back(where + "'s " + what + " has no end");
        else
            into.assign(rest.substr(0, end));
    };
    text_at(ident_offset, "identifier", cd.identifier);
    if (cd.version >= sig::kVersionTeamId && blob.size() >= sig::kCdFixedSizeTeamId)
        text_at(be32(blob, sig::kCdTeamOffset), "team id", cd.team_id);
    // The hash size written must be the one its type implies, since later steps use p.size and
    // cd.hash_size for the same thing.
    if (!digest_kind(cd.hash_type, p.kind, p.size) || p.size != cd.hash_size) {
        disagreements.push_back(where + "'s hash type " + std::to_string(cd.hash_type) + " of " +
                                std::to_string(cd.hash_size) + " bytes is none the system knows");
        return false;
    }
    // The CDHash is the directory's digest with its own hash type, in full
    // (a type-3 directory's SHA-256 is cut only where it is recorded).
    cd.cdhash = digest::hash(p.kind, blob);
    if (!fits(p.hash_offset, std::uint64_t{cd.code_slots} * cd.hash_size, blob.size())) {
        disagreements.push_back(where + "'s " + std::to_string(cd.code_slots) +
                                " page hashes lie outside it");
        return false;
    }
    if (std::uint64_t{p.special} * cd.hash_size > p.hash_offset) {
        disagreements.push_back(where + "'s " + std::to_string(p.special) + " special slots lie outside it");
        return false;
    }
    p.hashes = blob.substr(p.hash_offset, std::size_t{cd.code_slots} * cd.hash_size);
    // What these two cover lies outside the signature, so their hashes are only recorded here;
    // check_special_slots compares the blobs that lie inside it.
    const std::string_view plist = p.slot(sig::kSpecialInfoPlist);
    const std::string_view resources = p.slot(sig::kSpecialResources);
    if (!all_zero(plist)) cd.info_plist_hash.assign(plist);
    if (!all_zero(resources)) cd.resources_hash.assign(resources);
    // Pages are rounded up: a limit of 10000 with 4096-byte pages makes 3. The count must equal
    // code_slots, and verify_pages relies on that to find a hash for each page it finishes.
    const std::uint64_t pages =
        cd.page_size == 0 ? (cd.code_limit == 0 ? 0 : 1) : (cd.code_limit + cd.page_size - 1) / cd.page_size;
    if (pages != cd.code_slots) {
        disagreements.push_back(where + " has " + std::to_string(cd.code_slots) +
                                " page hashes for a code limit of " + std::to_string(pages) + " pages");
        return false;
    }
    return true;
}

// Each blob a directory binds in a special slot against the blob itself.
void check_special_slots(Parsed& p, std::string_view super,
                         const std::vector<std::pair<std::uint32_t, std::uint32_t>>& index) {
    for (const unsigned n :
         {sig::kSpecialRequirements, sig::kSpecialEntitlements, sig::kSpecialDerEntitlements}) {
        std::string_view blob;
        // A special slot's number is also its blob's type in the index. If a type comes twice, the
        // last one that fits is used.
        for (const auto& [type, offset] : index) {
            if (type != n || !fits(offset, 8, super.size())) continue;
            const std::uint32_t length = be32(super, offset + 4);
            if (length >= 8 && fits(offset, length, super.size())) blob = super.substr(offset, length);
        }
        const std::string_view recorded = p.slot(n);
        const bool bound = !recorded.empty() && !all_zero(recorded);
        // Neither hash nor blob: there is nothing to report, so no entry is made.
        if (!bound && blob.empty()) continue;
        SpecialSlot slot{n, SlotCheck::kMatch};
        // A blob the directory does not bind could change without breaking this directory's
        // hashes, so it is told apart from a match. The digest covers the whole blob, its 8-byte
        // header included, and is cut to p.size for the truncated type.
        if (!bound)
            slot.check = SlotCheck::kUnbound;
        else if (blob.empty())
            slot.check = SlotCheck::kBlobMissing;
        else if (std::string_view(digest::hash(p.kind, blob)).substr(0, p.size) != recorded)
            slot.check = SlotCheck::kMismatch;
        p.cd.blobs.push_back(slot);
    }
}

// One directory's walk over the code: its running page hash and place.
struct PageRun {
    // Points into the vector given to verify_pages, which must not grow while the runs exist.
    Parsed* parsed;
    // Bytes to a page; the whole code limit where the directory has a page size of 0.
    std::uint64_t page = 0;
    std::uint32_t index = 0;
    // Bytes of the current page hashed so far; a page may go on into the next block.
    std::uint64_t in_page = 0;
    // Made at the first byte and used again after each finish(), which must leave it ready for the
    // next page.
    std::unique_ptr<digest::Hasher> hasher;
    // Cleared on a mismatch, a failed read or a spent budget; a run still active after the last
    // block has matched.
    bool active = true;
};

std::uint64_t share_of(const PageRun& run, std::uint64_t from, std::uint64_t to) {
    const std::uint64_t limit = run.parsed->cd.code_limit;
    // The part of the range below the code limit: with a limit of 10000, the range 8192 to 16384
    // gives 1808. The early zero keeps the subtraction from wrapping.
    return from >= limit ? 0 : std::min(to, limit) - from;
}

// Hashes the slice's code once, in large reads, every directory's pages from
// the same block, each page against its recorded hash. Stops where the
// budget ends, before the block that would pass it.
void verify_pages(Source& source, const Slice& slice, std::vector<Parsed>& parsed, Budget& budget,
                  std::vector<std::string>& disagreements, std::vector<std::string>& problems) {
    std::vector<PageRun> runs;
    std::uint64_t end = 0;
    for (Parsed& p : parsed) {
        CodeDirectory& cd = p.cd;
        // Such a directory gets no run, so its page result stays as it was; the others are still
        // checked.
        if (!fits(0, cd.code_limit, slice.size)) {
            disagreements.push_back("the code limit " + std::to_string(cd.code_limit) +
                                    " lies past the slice's end");
            continue;
        }
        runs.push_back({&p, cd.page_size == 0 ? cd.code_limit : cd.page_size, 0, 0, nullptr, true});
        end = std::max(end, cd.code_limit);
    }
    std::string block;
    std::uint64_t done = 0;
    while (done < end) {
        const std::uint64_t want = std::min<std::uint64_t>(kVerifyBlock, end - done);
        // Each active directory hashes the block for itself, so two that both cover 1 MiB of it
        // cost 2 MiB of budget.
        std::uint64_t cost = 0;
        for (const PageRun& run : runs)
            if (run.active) cost += share_of(run, done, done + want);
        // No directory needs more: each has failed or reached its own limit.
        if (cost == 0) break;
        // Tested before the read, so a block is either paid for in full or not begun.
        if (budget.bytes_hashed + cost > budget.most_bytes || monotonic_ms() > budget.deadline_ms) {
            budget.spent = true;
            for (PageRun& run : runs) {
                if (!run.active) continue;
                run.parsed->cd.pages = PageCheck::kBudgetSpent;
                run.parsed->cd.bytes_verified = done;
                run.active = false;
            }
            return;
        }
        // On a failed read the page results of the active runs keep their earlier value, as
        // neither a match nor a mismatch was shown.
        if (!read_exactly(source, slice.offset + done, static_cast<std::size_t>(want), block, problems,
                          "the slice's code")) {
            for (PageRun& run : runs) run.active = false;
            return;
        }
        budget.bytes_hashed += cost;
        for (PageRun& run : runs) {
            if (!run.active) continue;
            CodeDirectory& cd = run.parsed->cd;
            const std::size_t size = run.parsed->size;
            const std::size_t stop = static_cast<std::size_t>(share_of(run, done, done + want));
            std::size_t at = 0;
            // One block can hold many pages, and a page can span blocks: in_page and the hasher
            // carry the unfinished one over.
            while (at < stop) {
                if (!run.hasher) run.hasher = std::make_unique<digest::Hasher>(run.parsed->kind);
                const std::size_t take =
                    static_cast<std::size_t>(std::min<std::uint64_t>(run.page - run.in_page, stop - at));
                run.hasher->update(reinterpret_cast<const unsigned char*>(block.data() + at), take);
                at += take;
                run.in_page += take;
                // A page ends when it is full or at the code limit. With a limit of 10000 and
                // pages of 4096, the third ends after 1808 bytes.
                if (run.in_page != run.page && done + at != cd.code_limit) continue;
                const std::string got = run.hasher->finish();
                run.in_page = 0;
                if (run.parsed->hashes.substr(std::size_t{run.index} * size, size) !=
                    std::string_view(got).substr(0, size)) {
                    cd.pages = PageCheck::kMismatch;
                    cd.first_bad_page = run.index;
                    // Only the pages before the bad one count: a first mismatch at index 2 with
                    // 4096-byte pages gives 8192.
                    cd.bytes_verified = std::uint64_t{run.index} * run.page;
                    run.active = false;
                    break;
                }
                ++run.index;
            }
        }
        done += want;
    }
    for (PageRun& run : runs) {
        if (!run.active) continue;
        run.parsed->cd.pages = PageCheck::kMatch;
        run.parsed->cd.bytes_verified = run.parsed->cd.code_limit;
    }
}

void read_cms(std::string_view super, std::uint32_t offset, const std::vector<Parsed>& parsed, Signature& g) {
    Cms& cms = g.cms;
    // The offset comes straight from the index and is counted from the SuperBlob's start, so its
    // range is first checked here.
    if (!fits(offset, 8, super.size()) || be32(super, offset) != sig::kCmsWrapperMagic) {
        cms.state = CmsState::kBroken;
        cms.problem = "the CMS blob is not a blob wrapper";
        return;
    }
    const std::uint32_t length = be32(super, offset + 4);
    if (length < 8 || !fits(offset, length, super.size())) {
        cms.state = CmsState::kBroken;
        cms.problem = "the CMS blob's length " + std::to_string(length) + " lies past the signature's end";
        return;
    }
    // A bare header, which is what empty_cms_wrapper writes for an ad-hoc signature.
    if (length == 8) {
        cms.state = CmsState::kEmpty;
        return;
    }
    const Parsed* primary = nullptr;
    std::vector<DirectoryHash> hashes;
    for (const Parsed& p : parsed) {
        // The CMS is checked against the bytes of the primary directory; alternates add only their
        // hash type and CDHash.
        if (p.cd.blob_slot == sig::kSlotCodeDirectory) primary = &p;
        hashes.push_back({p.cd.hash_type, p.cd.cdhash});
    }
    if (primary == nullptr) {
        cms.state = CmsState::kBroken;
        cms.problem = "the signature has no primary code directory for its CMS to sign";
        return;
    }
    cms = check_cms(super.substr(offset + 8, length - 8), primary->bytes, hashes);
}

}  // namespace

// Needs data_offset and data_size from the load command, both counted from the slice's start.
// Failed reads go to the slice's problems, while contents that do not hold together go to the
// signature's disagreements. A bad SuperBlob header or index ends the reading; a bad directory is
// only left out.
void read_signature(Source& source, Slice& slice, Budget* budget) {
    Signature& g = slice.signature;
    if (!fits(g.data_offset, g.data_size, slice.size)) {
        g.disagreements.push_back("the signature's bytes lie past the slice's end");
        return;
    }
    if (g.data_size > kMostSignatureBytes) {
        g.disagreements.push_back("the signature is " + std::to_string(g.data_size) +
                                  " bytes, more than read");
        return;
    }
    std::string blob;
    if (!read_exactly(source, slice.offset + g.data_offset, g.data_size, blob, slice.problems,
                      "the signature"))
        return;
    if (blob.size() < 12 || be32(blob, 0) != sig::kSuperBlobMagic) {
        g.disagreements.push_back("the signature is not a SuperBlob");
        return;
    }
    const std::uint32_t length = be32(blob, 4);
    const std::uint32_t count = be32(blob, 8);
    if (length < 12 || length > blob.size()) {
        g.disagreements.push_back("the SuperBlob's length " + std::to_string(length) + " is not within its " +
                                  std::to_string(blob.size()) + " bytes");
        return;
    }
    // The load command's size may exceed the SuperBlob's length by padding. Blob offsets below are
    // checked against this view, not the whole buffer.
    const std::string_view super = std::string_view(blob).substr(0, length);
    // In 32 bits, a count of 0x20000000 times 8 would wrap to 0 and pass.
    if (!fits(12, std::uint64_t{count} * 8, super.size())) {
        g.disagreements.push_back("the SuperBlob's index of " + std::to_string(count) +
                                  " blobs lies past its end");
        return;
    }
    // The whole index is gathered first, because check_special_slots may need blobs listed after
    // the directory that binds them.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> index;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t type = be32(super, 12 + std::size_t{i} * 8);
        index.emplace_back(type, be32(super, 16 + std::size_t{i} * 8));
        g.blob_types.push_back(type);
    }
    std::vector<Parsed> parsed;
    std::uint32_t cms_offset = 0;
    bool has_cms = false;
    for (const auto& [type, offset] : index) {
        if (type == sig::kSlotCms) {
            has_cms = true;
            // Only noted here: the check needs the directories parsed first.
            cms_offset = offset;
            continue;
        }
        if (type == sig::kSlotEntitlements && fits(offset, 8, super.size())) {
            const std::uint32_t n = be32(super, offset + 4);
            // Kept without the 8-byte header. Whether a directory binds these bytes is settled in
            // check_special_slots.
            if (be32(super, offset) == sig::kEntitlementsMagic && n >= 8 && fits(offset, n, super.size()))
                g.entitlements.assign(super.substr(offset + 8, n - 8));
            continue;
        }
        if (type != sig::kSlotCodeDirectory &&
            (type < sig::kSlotAlternateFirst || type > sig::kSlotAlternateLast))
            continue;
        if (!fits(offset, 8, super.size())) {
            g.disagreements.push_back("blob " + hex(type) + " lies past the SuperBlob's end");
            continue;
        }
        const std::uint32_t magic = be32(super, offset);
        const std::uint32_t blob_length = be32(super, offset + 4);
        if (magic != sig::kCodeDirectoryMagic || blob_length < 8 ||
            !fits(offset, blob_length, super.size())) {
            g.disagreements.push_back("blob " + hex(type) + " is not a whole code directory");
            continue;
        }
        Parsed p;
        if (!parse_code_directory(super.substr(offset, blob_length), type, p, g.disagreements)) continue;
        check_special_slots(p, super, index);
        parsed.push_back(std::move(p));
    }
    // The primary first, as the CMS names it.
    std::stable_partition(parsed.begin(), parsed.end(),
                          [](const Parsed& p) { return p.cd.blob_slot == sig::kSlotCodeDirectory; });
    if (parsed.empty()) {
        // Said only if no more exact reason was noted above.
        if (g.disagreements.empty()) g.disagreements.push_back("the signature holds no code directory");
        return;
    }
    g.has_code_directory = true;
    for (const Parsed& p : parsed) {
        // codesign ends the signed code where the signature begins.
        if (p.cd.code_limit != g.data_offset) {
            g.disagreements.push_back("the code limit " + std::to_string(p.cd.code_limit) +
                                      " is not where the signature begins (" + std::to_string(g.data_offset) +
                                      ")");
            break;
        }
    }
    // Comes before the copies below, since the page results are written into parsed.
    if (budget != nullptr) verify_pages(source, slice, parsed, *budget, g.disagreements, slice.problems);
    if (has_cms) read_cms(super, cms_offset, parsed, g);
    // On equal strength the earlier one stays, which favors the primary. With a SHA-1 primary and
    // a SHA-256 alternate, the alternate becomes g.directory.
    std::size_t best = 0;
    for (std::size_t i = 1; i < parsed.size(); ++i)
        if (strength(parsed[i].cd.hash_type) > strength(parsed[best].cd.hash_type)) best = i;
    for (const Parsed& p : parsed) g.directories.push_back(p.cd);
    g.directory = parsed[best].cd;
    g.pages = g.directory.pages;
    g.first_bad_page = g.directory.first_bad_page;
}

}  // namespace macho::detail
