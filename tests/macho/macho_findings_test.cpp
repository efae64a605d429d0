/*
 * Checks how the rules in macho_findings turn Mach-O facts, seal contents and host facts into
 * finding ids, and how the CodeResources, base64 and version parsers handle good and bad text. No
 * Mach-O file is read: helpers build a bundle in memory that should give nothing but the ad-hoc
 * note, and a table row then spoils one aspect of it and names the ids expected. Signature data is
 * held twice per slice, in `signature.directory` and in `signature.directories`, so the helpers
 * edit the list entry and copy it back. Rows change the bundle after it is built, since several
 * helpers replace whole slices or the whole input.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "digest/digest.hpp"
#include "launcher_check/mac/code_resources.hpp"
#include "launcher_check/mac/macho_findings.hpp"
#include "row_name.hpp"

namespace {

using launcher_check::HostFacts;
using launcher_check::MachOInputs;
using launcher_check::SealedFileNow;
using macho::Slice;

// Builds one slice that should trigger no rule by itself: an executable for macOS 11.0 built with
// SDK 14.0, whose signature, if it has one, looks like a linker's. With `signed_` false the
// signature stays as default-constructed and `directories` is empty, so such a slice must not be
// passed to cd().
Slice slice(const char* cpu, bool signed_ = true, macho::Version minos = {11, 0, 0}) {
    Slice s;
    s.cpu = cpu;
    s.has_minos = true;
    s.minos = minos;
    s.sdk = {14, 0, 0};
    s.file_type = macho::kFileTypeExecute;
    s.has_text_segment = true;
    // Matches `exec_seg_limit` below, both 0x4000. A row that raises the limit to 0x8000 expects
    // exec-segment, so change these two together.
    s.text_filesize = 0x4000;
    if (signed_) {
        // High enough for a directory that records its exec segment. The row that lowers it to
        // 0x20200 also zeroes the limit and expects no finding.
        s.signature.directory.version = 0x20400;
        s.signature.directory.exec_seg_limit = 0x4000;
        s.signature.directory.exec_seg_flags = 1;
        s.signature.present = true;
        s.signature.has_code_directory = true;
        // Hash type 2 goes with 32-byte hashes here, which is why the helpers below bind files by
        // SHA-256.
        s.signature.directory.hash_type = 2;
        s.signature.directory.hash_size = 32;
        s.signature.directory.page_size = 4096;
        s.signature.directory.flags = 0x20002;  // what a linker signs with
        s.signature.directory.pages = macho::PageCheck::kMatch;
        s.signature.pages = macho::PageCheck::kMatch;
        // Copies the directory, so this has to stay after the last assignment to its fields. A
        // field set later on `signature.directory` would not reach the copy that cd() hands out
        // and the rows edit.
        s.signature.directories = {s.signature.directory};
    }
    return s;
}

// The primary code directory of a slice.
macho::CodeDirectory& cd(Slice& s) { return s.signature.directories.front(); }

// Stands in for the bytes of CodeResources and is only hashed, not parsed. sealed_slice() stores
// its hash in the signature and good() stores its hashes as those of the seal on disk, so both
// have to use this one constant or good() would already count as a broken seal.
const std::string kSealBytes = "<plist>the seal</plist>";

// A slice as `launcher-bundle seal` leaves it: ad hoc, binding the seal.
Slice sealed_slice(const char* cpu) {
    // Starts from the linker-signed slice and overrides what sealing changes: the flags, the hash
    // of the seal and an empty CMS.
    Slice s = slice(cpu);
    cd(s).flags = 0x2;
    // SHA-256 to suit the hash type 2 set in slice(). good() offers the same digest as
    // `seal.sha256`, and the row that swaps that digest for the hash of "other" expects
    // seal-broken.
    cd(s).resources_hash = digest::hash(digest::Kind::kSha256, kSealBytes);
    s.signature.cms.state = macho::CmsState::kEmpty;
    // Brings `signature.directory` back in line with the list entry edited through cd().
    s.signature.directory = cd(s);
    return s;
}

// A slice signed with a Developer ID certificate of `team`, with hardened
// runtime and a secure timestamp, as a vendor ships it.
Slice developer_id_slice(const char* cpu, const char* team = "VENDOR1234") {
    // Leaves `resources_hash` unset, so the slice binds no seal. That suits a korvane outside the
    // bundle; for the bundle's own executable developer_id_bundle() puts the hash back.
    Slice s = slice(cpu);
    cd(s).flags = 0x10000;
    // The same team goes into the directory, the certificate's name and `c.team`, so the three
    // agree whichever of them a rule compares.
    cd(s).team_id = team;
    macho::Cms& c = s.signature.cms;
    // These fields describe a CMS that passed its check, with the leaf's issuer found and a secure
    // timestamp. Rows about a faulty Developer ID signature switch off one of them at a time.
    c.state = macho::CmsState::kVerified;
    c.has_leaf = true;
    c.leaf_name = std::string("Developer ID Application: Vendor (") + team + ")";
    c.team = team;
    c.developer_id_application = true;
    c.leaf_issuer_found = true;
    c.secure_timestamp = true;
    s.signature.directory = cd(s);
    return s;
}

// Wraps slices as the facts of one file. One slice gives kThin and any other number, zero
// included, gives kUniversal. The size is read before the vector is moved from, so the two
// assignments must keep this order.
macho::Facts universal(std::vector<Slice> slices) {
    macho::Facts f;
    f.kind = slices.size() == 1 ? macho::Kind::kThin : macho::Kind::kUniversal;
    f.slices = std::move(slices);
    return f;
}

// A good bundle: a universal launcher sealed ad hoc, a linker-signed
// korvane, Info.plist saying 11.0.
MachOInputs good() {
    // Rows index into this layout: in both files `slices[0]` is x86_64 and `slices[1]` is arm64.
    // The returned value is fresh on each call, so a row can spoil it freely.
    MachOInputs in;
    in.executable.path = "A.app/Contents/MacOS/launcher";
    in.executable.read = true;
    in.executable.facts = universal({sealed_slice("x86_64"), sealed_slice("arm64")});
    in.seal.present = true;
    in.seal.path = "A.app/Contents/_CodeSignature/CodeResources";
    // The seal's digest is given in three kinds, so that it can be compared with whatever kind a
    // code directory uses.
    in.seal.sha1 = digest::hash(digest::Kind::kSha1, kSealBytes);
    in.seal.sha256 = digest::hash(digest::Kind::kSha256, kSealBytes);
    in.seal.sha384 = digest::hash(digest::Kind::kSha384, kSealBytes);
    in.korvane.path = "/opt/prog/korvane";
    in.korvane.read = true;
    // The x86_64 slice is unsigned on purpose, since that is no finding on Intel. Its
    // `directories` list is therefore empty, and rows that edit korvane's directory go through
    // `slices[1]`.
    in.korvane.facts = universal({slice("x86_64", false), slice("arm64")});
    // Equal to the 11.0.0 that slice() gives as `minos`, so neither file asks for more than
    // Info.plist declares. Raising one slice or lowering this text is enough to make
    // minos-above-plist possible.
    in.ls_minimum = "11.0";
    return in;
}

// The bundle signed with its own Developer ID, sealed, notarized and
// stapled, as its packager ships it.
void developer_id_bundle(MachOInputs& in) {
    // Replaces each slice of the executable with a Developer ID one. Edits a row made to those
    // slices earlier would be lost, so rows call this first and spoil the result afterwards.
    for (Slice& s : in.executable.facts.slices) {
        // A copy, not a reference: the next statement overwrites the slice that owns the string.
        // Without carrying the hash over, the new signature would no longer bind the seal that
        // good() put in place.
        const std::string resources = cd(s).resources_hash;
        s = developer_id_slice(s.cpu.c_str(), "OWNTEAM123");
        cd(s).resources_hash = resources;
        s.signature.directory = cd(s);
    }
    // Needed for the row that expects no finding at all; clearing it again gives
    // notary-ticket-missing.
    in.ticket_stapled = true;
}

// Facts of a Mac that was looked at. Setting `checked` is what lets the host rules speak. Only the
// major version is filled in, so comparisons against these hosts are between whole releases, such
// as 13 against 14.
HostFacts mac(const char* cpu, bool rosetta, int major) {
    HostFacts h;
    h.checked = true;
    h.cpu = cpu;
    h.rosetta = rosetta;
    h.macos[0] = major;
    return h;
}

// What a check would find on disk for a file with these bytes. All three digests are filled in
// because the recorded side may hold just one kind, as when sealed() is asked for SHA-1 alone.
SealedFileNow now_holding(const char* name, const std::string& bytes) {
    SealedFileNow now;
    now.name = name;
    now.read = true;
    now.sha1 = digest::hash(digest::Kind::kSha1, bytes);
    now.sha256 = digest::hash(digest::Kind::kSha256, bytes);
    now.sha384 = digest::hash(digest::Kind::kSha384, bytes);
    return now;
}

// A seal recording "/opt/prog\n" for launcher-target, and launcher-target
// holding `now`.
MachOInputs sealed(const std::string& now, bool sha1_only = false) {
    // Rows assign the result to `in`, which replaces the whole input, so further edits have to
    // follow the call.
    MachOInputs in = good();
    auto& h = in.seal.record.files["Resources/launcher-target"];
    // The hashed text includes the newline. For "/opt/other\n" the digests differ and the row
    // expects seal-broken; for "/opt/prog\n" they agree and it expects nothing.
    h.sha1 = digest::hash(digest::Kind::kSha1, "/opt/prog\n");
    // Leaving this out makes an older style of record with no SHA-256, so a changed target has to
    // be noticed by its SHA-1.
    if (!sha1_only) h.sha256 = digest::hash(digest::Kind::kSha256, "/opt/prog\n");
    in.seal.files.push_back(now_holding("Resources/launcher-target", now));
    return in;
}

// A seal recording Resources/icon.png as "icon" (or, with `link`, as a
// symbolic link to "icon"), and what is at that name now.
MachOInputs sealed_resource(const SealedFileNow& now, bool link = false, bool optional = false) {
    MachOInputs in = good();
    auto& h = in.seal.record.files["Resources/icon.png"];
    h.in_files2 = true;
    h.optional = optional;
    h.is_symlink = link;
    // A link is recorded by the text it points to and a file by its hash, one or the other. Both
    // use "icon", so a file replaced by a link to "icon" can be caught only by the change of kind,
    // which one row tests.
    if (link)
        h.symlink = "icon";
    else
        h.sha256 = digest::hash(digest::Kind::kSha256, "icon");
    // The caller chooses the name inside `now`. It has to be "Resources/icon.png" to meet the
    // record above, as link_to() and gone() set it and the rows pass to now_holding().
    in.seal.files.push_back(now);
    return in;
}

// A link as found on disk. No digests are set, since a sealed link is compared by its target text.
SealedFileNow link_to(const char* target) {
    SealedFileNow now;
    now.name = "Resources/icon.png";
    now.read = now.is_symlink = true;
    now.link_target = target;
    return now;
}

// A sealed name with nothing behind it. The same value gives seal-broken for a required entry and
// no finding for an optional one.
SealedFileNow gone() {
    SealedFileNow now;
    now.name = "Resources/icon.png";
    now.missing = true;
    now.unread_reason = "No such file or directory";
    return now;
}

// One case of the findings table: a change applied to the good bundle and the ids that must come
// out of it.
struct Row {
    const char* what;
    // Gets the result of good() and a default HostFacts, both by reference. It may edit them or
    // assign new values; a row that leaves the host alone tests with a host that was not checked.
    std::function<void(MachOInputs&, HostFacts&)> change;
    std::vector<std::string> ids;  // in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Row. It
// makes a failure show the row's description instead of the object's bytes.
void PrintTo(const Row& r, std::ostream* os) { *os << r.what; }

class MachOFindingsTest : public testing::TestWithParam<Row> {};

// Compares the complete list of ids with the row's, order included, so an extra finding fails the
// test as much as a missing one. Rows with two ids, such as target-arch-not-covered followed by
// host-needs-rosetta, therefore also fix the order in which the rules report.
TEST_P(MachOFindingsTest, GivesExactlyTheIds) {
    MachOInputs in = good();
    HostFacts host;
    GetParam().change(in, host);
    std::vector<std::string> ids;
    const auto& expected = GetParam().ids;
    // Every bundle sealed ad hoc has the note adhoc-signed; the rows about
    // other things leave it out.
    const bool about_adhoc = std::find(expected.begin(), expected.end(), "adhoc-signed") != expected.end();
    for (const auto& f : launcher_check::macho_findings(in, host)) {
        // Dropped before the text checks too. A row that is meant to pin this note has to list it,
        // as the second row of the table does with the same untouched bundle as the first.
        if (f.id == "adhoc-signed" && !about_adhoc) continue;
        ids.push_back(f.id);
        // Each finding that is kept needs a text, a fix and a subject, whichever rule made it.
        EXPECT_FALSE(f.text.empty()) << f.id;
        EXPECT_FALSE(f.fix.empty()) << f.id;
        EXPECT_FALSE(f.subject.empty()) << f.id;
    }
    EXPECT_EQ(ids, GetParam().ids);
}

using Ids = std::vector<std::string>;
using In = MachOInputs&;
using Host = HostFacts&;

// The test names are made from `what` through row_name, and GoogleTest requires them to be unique
// within the suite, so a new row needs a description of its own.
INSTANTIATE_TEST_SUITE_P(
    Rows, MachOFindingsTest,
    testing::Values(
        Row{"a good universal bundle", [](In, Host) {}, Ids{}},
        Row{"a sealed bundle: the ad-hoc note alone", [](In, Host) {}, Ids{"adhoc-signed"}},
        Row{"the bundle executable a dylib",
            [](In in, Host) {
                // Both slices are changed but one id is expected: the rule reports the file once,
                // not once per slice.
                for (Slice& s : in.executable.facts.slices) s.file_type = 6;
            },
            Ids{"executable-not-mh-execute"}},
        Row{"korvane a dylib", [](In in, Host) { in.korvane.facts.slices[1].file_type = 6; },
            Ids{"target-not-mh-execute"}},
        Row{"entitlements changed after signing",
            [](In in, Host) {
                // The pages still match here. A mismatch in a single blob the directory binds is
                // enough for signature-mismatch.
                cd(in.korvane.facts.slices[1]).blobs = {{5, macho::SlotCheck::kMismatch}};
            },
            Ids{"signature-mismatch"}},
        Row{"a requirement set the directory binds and the signature lacks",
            [](In in, Host) {
                cd(in.korvane.facts.slices[1]).blobs = {{2, macho::SlotCheck::kBlobMissing}};
            },
            Ids{"signature-mismatch"}},
        Row{"a SHA-1 directory's page damaged beside an intact SHA-256 one",
            [](In in, Host) {
                // The directory is copied by value before the insert, so damaging the copy leaves
                // the SHA-256 one intact. After the insert cd() would return the SHA-1 directory.
                // The row demands that one bad directory counts even though another one matches.
                Slice& s = in.korvane.facts.slices[1];
                macho::CodeDirectory sha1 = cd(s);
                sha1.hash_type = 1;
                sha1.pages = macho::PageCheck::kMismatch;
                s.signature.directories.insert(s.signature.directories.begin(), sha1);
            },
            Ids{"signature-mismatch"}},
        Row{"the linker's signature and no seal",
            [](In in, Host) {
                // These slices carry no `resources_hash`. With no seal on disk either, nothing was
                // broken and the bundle merely counts as unsealed; a directory that does bind a
                // seal gives seal-broken when the seal is gone.
                in.executable.facts = universal({slice("x86_64"), slice("arm64")});
                in.seal = {};
            },
            Ids{"bundle-unsealed"}},
        Row{"no signature at all on an Intel-only launcher, no seal",
            [](In in, Host) {
                // One x86_64 slice lacks arm64, hence the first id. It is unsigned, which is no
                // finding of its own on Intel, and it binds no seal, hence the second.
                in.executable.facts = universal({slice("x86_64", false)});
                in.seal = {};
            },
            Ids{"executable-arch-missing", "bundle-unsealed"}},
        Row{"CodeResources rewritten after signing (slot -3)",
            [](In in, Host) { in.seal.sha256 = digest::hash(digest::Kind::kSha256, "other"); },
            Ids{"seal-broken"}},
        Row{"a seal the signature binds and that is gone", [](In in, Host) { in.seal.present = false; },
            Ids{"seal-broken"}},
        Row{"a vendor's Developer ID korvane whose CMS no longer binds its directory",
            [](In in, Host) {
                // The slice's pages and directory are left matching, so the finding can come only
                // from the CMS state.
                in.korvane.facts.slices[1] = developer_id_slice("arm64");
                in.korvane.facts.slices[1].signature.cms.state = macho::CmsState::kBroken;
                in.korvane.facts.slices[1].signature.cms.problem = "the message digest ...";
            },
            Ids{"signature-mismatch"}},
        Row{"the bundle's own Developer ID, notarized and stapled",
            [](In in, Host) { developer_id_bundle(in); }, Ids{}},
        Row{"Developer ID without a stapled ticket",
            [](In in, Host) {
                // The ticket flag is cleared after the call, because developer_id_bundle() sets
                // it.
                developer_id_bundle(in);
                in.ticket_stapled = false;
            },
            Ids{"notary-ticket-missing"}},
        Row{"Developer ID without hardened runtime",
            [](In in, Host) {
                developer_id_bundle(in);
                // Changes the list entry alone; `signature.directory` keeps 0x10000. One slice
                // without the flag is enough for the finding.
                cd(in.executable.facts.slices[0]).flags = 0;
            },
            Ids{"hardened-runtime-off"}},
        Row{"Developer ID without a secure timestamp",
            [](In in, Host) {
                developer_id_bundle(in);
                in.executable.facts.slices[0].signature.cms.secure_timestamp = false;
            },
            Ids{"secure-timestamp-missing"}},
        Row{"Developer ID with get-task-allow",
            [](In in, Host) {
                // The key and its value are separated by a newline and a tab, so the rule has to
                // look past white space. The next row has the same key with false and expects
                // nothing: the value decides, not the presence of the key.
                developer_id_bundle(in);
                in.executable.facts.slices[0].signature.entitlements =
                    "<dict>\n\t<key>com.apple.security.get-task-allow</key>\n\t<true/>\n</dict>";
            },
            Ids{"get-task-allow"}},
        Row{"get-task-allow false is no finding",
            [](In in, Host) {
                developer_id_bundle(in);
                in.executable.facts.slices[0].signature.entitlements =
                    "<dict><key>com.apple.security.get-task-allow</key><false/></dict>";
            },
            Ids{}},
        Row{"Developer ID built against the 10.8 SDK",
            [](In in, Host) {
                // slice() gives SDK 14.0, which passes; one slice at 10.8 is enough for
                // sdk-too-old.
                developer_id_bundle(in);
                in.executable.facts.slices[0].sdk = {10, 8, 0};
            },
            Ids{"sdk-too-old"}},
        Row{"a certificate that is no Developer ID Application one",
            [](In in, Host) {
                developer_id_bundle(in);
                for (Slice& s : in.executable.facts.slices) s.signature.cms.developer_id_application = false;
            },
            Ids{"not-developer-id"}},
        Row{"a certificate this build cannot check",
            [](In in, Host) {
                // A signature that could not be checked gets an id of its own and is not reported
                // as broken.
                developer_id_bundle(in);
                in.executable.facts.slices[0].signature.cms.state = macho::CmsState::kNotChecked;
            },
            Ids{"cms-not-checked"}},
        Row{"the check's budget ended the hashing",
            [](In in, Host) {
                // Hashing that stopped early is not a mismatch: the row expects the budget note
                // and no signature-mismatch. The amount verified is 4u << 20, that is 4194304
                // bytes.
                cd(in.korvane.facts.slices[1]).pages = macho::PageCheck::kBudgetSpent;
                cd(in.korvane.facts.slices[1]).bytes_verified = 4u << 20;
                in.budget_spent = true;
            },
            Ids{"check-budget-spent"}},
        Row{"a good bundle on an Apple silicon Mac", [](In, Host h) { h = mac("arm64", false, 14); }, Ids{}},
        Row{"executable an ELF",
            [](In in, Host) {
                // The facts are cleared first, so no slices remain. The rules about processors and
                // seals must then stay silent, as the single id shows.
                in.executable.facts = {};
                in.executable.facts.elf = true;
            },
            Ids{"executable-not-macho"}},
        Row{"executable missing",
            [](In in, Host) {
                // The facts of good() are still there, so `read` has to be looked at before them.
                in.executable.read = false;
                in.executable.unread_reason = "No such file or directory";
            },
            Ids{"executable-not-macho"}},
        Row{"executable a damaged Mach-O",
            [](In in, Host) {
                // A Mach-O with a structural problem in one slice gets the same id as a file that
                // is no Mach-O.
                in.executable.facts.slices[1].problems.push_back("load command 3 has a size of 0");
            },
            Ids{"executable-not-macho"}},
        Row{"executable arm64 only: korvane covers more, nothing to say of it",
            [](In in, Host) { in.executable.facts = universal({sealed_slice("arm64")}); },
            Ids{"executable-arch-missing"}},
        Row{"executable of neither Mac processor",
            [](In in, Host) { in.executable.facts = universal({sealed_slice("i386")}); },
            Ids{"executable-arch-missing"}},
        Row{"arm64 korvane without a signature",
            [](In in, Host) { in.korvane.facts.slices[1] = slice("arm64", false); }, Ids{"arm64-unsigned"}},
        Row{"x86_64 without a signature is no finding",
            [](In in, Host) {
                // Repeats what good() sets, which keeps this row about an unsigned x86_64 slice
                // even if the default changes.
                in.korvane.facts = universal({slice("x86_64", false), slice("arm64")});
            },
            Ids{}},
        Row{"a page that differs",
            [](In in, Host) {
                cd(in.korvane.facts.slices[1]).pages = macho::PageCheck::kMismatch;
                cd(in.korvane.facts.slices[1]).first_bad_page = 3;
            },
            Ids{"signature-mismatch"}},
        Row{"a code limit the file disagrees with",
            [](In in, Host) {
                in.executable.facts.slices[1].signature.disagreements.push_back(
                    "the code limit 1 is not ...");
            },
            Ids{"signature-mismatch"}},
        Row{"minos above LSMinimumSystemVersion",
            [](In in, Host) {
                // 14.0.0 is above the 11.0 in Info.plist. The host was not checked, so nothing is
                // said about whether this Mac could run the slice.
                in.korvane.facts.slices[1].minos = {14, 0, 0};
            },
            Ids{"minos-above-plist"}},
        Row{"an arm64 slice for 11.0 under LSMinimumSystemVersion 10.14: no such Mac runs older",
            [](In in, Host) {
                // Both x86_64 slices are lowered to 10.14 to match, which leaves the arm64 slices
                // at 11.0 as the ones above the plist. They must not be reported.
                in.ls_minimum = "10.14";
                in.executable.facts.slices[0].minos = {10, 14, 0};
                in.korvane.facts.slices[0].minos = {10, 14, 0};
            },
            Ids{}},
        Row{"an x86_64 slice for 11.0 under LSMinimumSystemVersion 10.14",
            [](In in, Host) {
                // Here korvane's x86_64 slice stays at 11.0, above 10.14, and that one slice gives
                // the finding.
                in.ls_minimum = "10.14";
                in.executable.facts.slices[0].minos = {10, 14, 0};
            },
            Ids{"minos-above-plist"}},
        Row{"minos equal to LSMinimumSystemVersion given as one number",
            [](In in, Host) {
                // "14" has to compare as 14.0.0, and an equal version is not above the minimum.
                in.ls_minimum = "14";
                in.korvane.facts.slices[1].minos = {14, 0, 0};
            },
            Ids{}},
        Row{"no LSMinimumSystemVersion: nothing to compare",
            [](In in, Host) {
                in.ls_minimum.reset();
                in.korvane.facts.slices[1].minos = {14, 0, 0};
            },
            Ids{}},
        Row{"korvane an ELF",
            [](In in, Host) {
                in.korvane.facts = {};
                in.korvane.facts.elf = true;
            },
            Ids{"target-not-macho"}},
        Row{"korvane a script: the launcher's rules speak of it",
            [](In in, Host) {
                in.korvane.facts = {};
                in.korvane.facts.script = true;
            },
            Ids{}},
        Row{"korvane x86_64 only under a universal launcher",
            [](In in, Host) { in.korvane.facts = universal({slice("x86_64", false)}); },
            Ids{"target-arch-not-covered"}},
        Row{"korvane arm64 only under a universal launcher",
            [](In in, Host) { in.korvane.facts = universal({slice("arm64")}); },
            Ids{"target-arch-not-covered"}},
        Row{"x86_64 korvane on Apple silicon without Rosetta",
            [](In in, Host h) {
                // Two ids for one cause: the universal launcher has an arm64 slice that korvane
                // lacks, and this Mac would need Rosetta to run what korvane has.
                in.korvane.facts = universal({slice("x86_64", false)});
                h = mac("arm64", false, 14);
            },
            Ids{"target-arch-not-covered", "host-needs-rosetta"}},
        Row{"x86_64 korvane on Apple silicon with Rosetta: a note",
            [](In in, Host h) {
                // The ids are the same as without Rosetta. This table does not compare severities.
                in.korvane.facts = universal({slice("x86_64", false)});
                h = mac("arm64", true, 14);
            },
            Ids{"target-arch-not-covered", "host-needs-rosetta"}},
        Row{"x86_64 korvane where the host was not checked",
            [](In in, Host) { in.korvane.facts = universal({slice("x86_64", false)}); },
            Ids{"target-arch-not-covered"}},
        Row{"host below a slice's minos",
            [](In in, Host h) {
                // Raised along with the slice so that minos-above-plist stays quiet and the host
                // rule is tested alone: macOS 13 is below 14.0.
                in.ls_minimum = "14.0";
                in.korvane.facts.slices[1].minos = {14, 0, 0};
                h = mac("arm64", false, 13);
            },
            Ids{"host-below-minos"}},
        Row{"host below the minos of a slice it does not run: nothing",
            [](In in, Host h) {
                // The slice raised to 14.0 is the x86_64 one, while an arm64 Mac runs `slices[1]`,
                // still at 11.0 and so below 13.
                in.ls_minimum = "14.0";
                in.korvane.facts.slices[0].minos = {14, 0, 0};
                h = mac("arm64", false, 13);
            },
            Ids{}},
        Row{"sealed launcher-target retargeted", [](In in, Host) { in = sealed("/opt/other\n"); },
            Ids{"seal-broken"}},
        Row{"sealed launcher-target as signed", [](In in, Host) { in = sealed("/opt/prog\n"); }, Ids{}},
        Row{"sealed with SHA-1 alone, retargeted", [](In in, Host) { in = sealed("/opt/other\n", true); },
            Ids{"seal-broken"}},
        Row{"another sealed resource changed",
            [](In in, Host) { in = sealed_resource(now_holding("Resources/icon.png", "icon!")); },
            Ids{"seal-broken"}},
        Row{"another sealed resource as signed",
            [](In in, Host) { in = sealed_resource(now_holding("Resources/icon.png", "icon")); }, Ids{}},
        Row{"a sealed resource missing", [](In in, Host) { in = sealed_resource(gone()); },
            Ids{"seal-broken"}},
        Row{"an optional sealed resource missing",
            [](In in, Host) { in = sealed_resource(gone(), false, true); }, Ids{}},
        Row{"a sealed link pointing elsewhere",
            [](In in, Host) { in = sealed_resource(link_to("other"), true); }, Ids{"seal-broken"}},
        Row{"a sealed link as signed", [](In in, Host) { in = sealed_resource(link_to("icon"), true); },
            Ids{}},
        Row{"a sealed file turned into a link to its bytes' name",
            [](In in, Host) { in = sealed_resource(link_to("icon")); }, Ids{"seal-broken"}},
        Row{"a seal with more names than the check compares",
            [](In in, Host) {
                in = sealed_resource(now_holding("Resources/icon.png", "icon"));
                // Set after the assignment above, which would otherwise wipe it. The one compared
                // resource matches, so the expected id comes from the early stop.
                in.seal.files_stopped = true;
            },
            Ids{"check-budget-spent"}},
        Row{"an exec segment other than __TEXT",
            [](In in, Host) { cd(in.korvane.facts.slices[1]).exec_seg_limit = 0x8000; }, Ids{"exec-segment"}},
        Row{"an exec segment at another offset",
            [](In in, Host) { cd(in.executable.facts.slices[0]).exec_seg_base = 0x1000; },
            Ids{"exec-segment"}},
        Row{"a directory too old to record the exec segment",
            [](In in, Host) {
                // A version below that of slice() has no exec segment to compare, so a limit of 0
                // against 0x4000 bytes of text must not count as a difference.
                cd(in.korvane.facts.slices[1]).version = 0x20200;
                cd(in.korvane.facts.slices[1]).exec_seg_limit = 0;
            },
            Ids{}},
        Row{"a seal that cannot be parsed",
            [](In in, Host) {
                in = sealed("/opt/prog\n");
                // launcher-target still matches its record, so seal-broken has to come from the
                // parse problem.
                in.seal.record.problem = "a tag without its end";
            },
            Ids{"seal-broken"}},
        Row{"Info.plist changed after the executable's signature bound it",
            [](In in, Host) {
                // Info.plist is bound by the code directory and not by an entry in the seal's
                // record. It is still handed over in `seal.files`, under the name "Info.plist".
                // Only the arm64 slice binds it here.
                cd(in.executable.facts.slices[1]).info_plist_hash =
                    digest::hash(digest::Kind::kSha256, "<plist>signed</plist>");
                in.seal.files.push_back(now_holding("Info.plist", "<plist>edited</plist>"));
            },
            Ids{"seal-broken"}},
        Row{"Info.plist as the executable's signature bound it",
            [](In in, Host) {
                cd(in.executable.facts.slices[1]).info_plist_hash =
                    digest::hash(digest::Kind::kSha256, "<plist>signed</plist>");
                in.seal.files.push_back(now_holding("Info.plist", "<plist>signed</plist>"));
            },
            Ids{}},
        // Hash type 3 records SHA-256 cut to 20 bytes: as long as a SHA-1.
        Row{"Info.plist and the seal as a directory of SHA-256 cut short bound them",
            [](In in, Host) {
                // The arm64 slice binds the seal with 20 bytes while the x86_64 slice keeps the
                // full 32, so one file on disk has to satisfy both forms. The length alone does
                // not tell which digest to compare; the hash type does.
                macho::CodeDirectory& d = cd(in.executable.facts.slices[1]);
                d.hash_type = 3;
                d.hash_size = 20;
                d.info_plist_hash =
                    digest::hash(digest::Kind::kSha256, "<plist>signed</plist>").substr(0, 20);
                d.resources_hash = d.resources_hash.substr(0, 20);
                in.seal.files.push_back(now_holding("Info.plist", "<plist>signed</plist>"));
            },
            Ids{}}),
    [](const testing::TestParamInfo<Row>& info) { return row_name(info.param.what); });

// Runs the same input twice and changes nothing but `checked`, so the host row's appearance can be
// put down to that flag.
TEST(MachOFindingsTest, HostRowsSayNothingUnlessChecked) {
    // An arm64-only korvane on what would be an Intel Mac: only a checked
    // host gives the host row.
    MachOInputs in = good();
    in.korvane.facts = universal({slice("arm64")});
    HostFacts host = mac("x86_64", false, 14);
    host.checked = false;
    for (const auto& f : launcher_check::macho_findings(in, host)) EXPECT_NE(f.id, "host-needs-rosetta");
    host.checked = true;
    // Without this flag a list that lacks the finding would pass, since the checks inside the loop
    // would not run.
    bool found = false;
    for (const auto& f : launcher_check::macho_findings(in, host))
        if (f.id == "host-needs-rosetta") {
            found = true;
            EXPECT_EQ(f.severity, launcher_check::Severity::kError);
            EXPECT_NE(f.text.find("\"Bad CPU type in executable\""), std::string::npos) << f.text;
        }
    EXPECT_TRUE(found);
}

// Looks at the wording as well as the id: the text has to quote what the user sees, and the fix
// has to be a command with korvane's path in quotes.
TEST(MachOFindingsTest, UnsignedArm64SaysKilledAndHowToSign) {
    MachOInputs in = good();
    in.korvane.facts.slices[1] = slice("arm64", false);
    auto findings = launcher_check::macho_findings(in, HostFacts{});
    // good() has an ad-hoc launcher and so brings its note along; removing it leaves the one
    // finding under test.
    findings.erase(std::remove_if(findings.begin(), findings.end(),
                                  [](const launcher_check::MacFinding& f) { return f.id == "adhoc-signed"; }),
                   findings.end());
    // An ASSERT, because the lines below index `findings[0]`.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].severity, launcher_check::Severity::kError);
    EXPECT_EQ(findings[0].subject, "/opt/prog/korvane");
    EXPECT_NE(findings[0].text.find("\"Killed: 9\""), std::string::npos);
    EXPECT_NE(findings[0].fix.find("codesign --force --sign - \"/opt/prog/korvane\""), std::string::npos);
}

// One text for the CodeResources parser, the hash expected for launcher-target and whether a
// problem must be reported.
struct SealText {
    const char* what;
    std::string xml;
    std::string launcher_target_sha256;  // base64 of what the seal records, "" for none
    bool problem;
};

void PrintTo(const SealText& r, std::ostream* os) { *os << r.what; }

class CodeResourcesTest : public testing::TestWithParam<SealText> {};

// Checks the parser through a single name. An absent entry and an entry without a SHA-256 both
// count as the empty string, so a row with "" does not tell them apart.
TEST_P(CodeResourcesTest, ReadsFiles2AndPassesOverTheRest) {
    const auto record = launcher_check::parse_code_resources(GetParam().xml);
    EXPECT_EQ(!record.problem.empty(), GetParam().problem) << record.problem;
    const auto entry = record.files.find("Resources/launcher-target");
    std::string expected;
    // Rows with no expected hash pass "" here, so decode_base64 must accept empty input and leave
    // `expected` empty.
    ASSERT_TRUE(launcher_check::decode_base64(GetParam().launcher_target_sha256, expected));
    EXPECT_EQ(entry == record.files.end() ? "" : entry->second.sha256, expected);
}

// Joins `times` copies of `text`; zero or less gives an empty string. The nesting row uses it to
// open 100 arrays that are not closed.
std::string repeated(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Leaves both the plist and its top dictionary open. A row meant to be well formed has to end with
// "</dict></plist>" itself.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n";

// In the first row the old and the new hash differ, so taking the wrong dictionary or key would
// show, and the data has white space around it that must be skipped. In the row cut short the
// base64 text is complete but its element is not closed, so the hash must not be recorded.
INSTANTIATE_TEST_SUITE_P(
    Rows, CodeResourcesTest,
    testing::Values(
        SealText{"files and files2 as codesign writes them",
                 kHead +
                     "<key>files</key><dict><key>Resources/launcher-target</key><data>AAEC</data></dict>\n"
                     "<key>files2</key><dict><key>Resources/launcher-target</key><dict><key>hash</key>"
                     "<data>AAEC</data><key>hash2</key><data>\n\tq83v\n</data></dict>"
                     "<key>Resources/x</key><dict><key>optional</key><true/><key>hash2</key><data>AA==</data>"
                     "</dict></dict>\n<key>rules</key><dict><key>^.*</key><true/><key>^Info\\.plist$</key>"
                     "<dict><key>omit</key><true/><key>weight</key><real>20</real></dict></dict>\n"
                     "<!-- a comment --></dict></plist>\n",
                 "q83v", false},
        SealText{"a name with an entity",
                 kHead + "<key>files2</key><dict><key>Resources/launcher&#45;</key>"
                         "<dict/></dict></dict></plist>",
                 "", false},
        SealText{
            "cut short in files2",
            kHead +
                "<key>files2</key><dict><key>Resources/launcher-target</key><dict><key>hash2</key><data>q83v",
            "", true},
        SealText{"hash not base64",
                 kHead + "<key>files2</key><dict><key>Resources/launcher-target</key><dict><key>hash2</key>"
                         "<data>q8*v</data></dict></dict></dict></plist>",
                 "", true},
        SealText{"nested past the bound", kHead + "<key>rules</key>" + repeated("<array>", 100), "", true},
        SealText{"not a property list", "hello", "", true}, SealText{"empty", "", "", true}),
    [](const testing::TestParamInfo<SealText>& info) { return row_name(info.param.what); });

// A writer escapes &, < and > in a key; a file sealed under such a name is
// looked up by the name on disk. `files` holds SHA-1s, `files2` SHA-256s.
TEST(CodeResourcesNames, EntitiesDecodedAndEachDictionaryReadAsItsHash) {
    const auto record = launcher_check::parse_code_resources(
        kHead +
        "<key>files</key><dict><key>Resources/a&amp;b</key><data>AAEC</data>"
        "<key>Resources/&lt;x&gt; &quot;y&quot; &apos;z&apos;</key><data>AAEC</data></dict>"
        "<key>files2</key><dict><key>Resources/a&amp;b</key><dict><key>hash2</key><data>q83v</data></dict>"
        "</dict></dict></plist>");
    EXPECT_EQ(record.problem, "");
    std::vector<std::string> names;
    for (const auto& [name, hash] : record.files) names.push_back(name);
    // The expected order is the order in which `files` is iterated: "<" sorts before "a". The
    // entities have to be decoded before the names are used as keys.
    EXPECT_EQ(names, (std::vector<std::string>{"Resources/<x> \"y\" 'z'", "Resources/a&b"}));
    std::string sha1, sha256;
    ASSERT_TRUE(launcher_check::decode_base64("AAEC", sha1));
    ASSERT_TRUE(launcher_check::decode_base64("q83v", sha256));
    // The two dictionaries fill one entry under the same decoded name: `files` gives the SHA-1 and
    // `files2` the SHA-256.
    EXPECT_EQ(record.files.at("Resources/a&b").sha1, sha1);
    EXPECT_EQ(record.files.at("Resources/a&b").sha256, sha256);
    // This name stands in `files` alone, so it has no SHA-256 and is not marked as coming from
    // `files2`.
    EXPECT_EQ(record.files.at("Resources/<x> \"y\" 'z'").sha256, "");
    EXPECT_FALSE(record.files.at("Resources/<x> \"y\" 'z'").in_files2);
    EXPECT_TRUE(record.files.at("Resources/a&b").in_files2);
}

// A link is sealed by its text, an optional file may be absent; `files`
// (the old dictionary) has neither.
TEST(CodeResourcesNames, Files2LinksAndOptionalEntries) {
    // Here `files2` comes before `files`, the reverse of the other texts. The entry Resources/q
    // has the newer keys in the old dictionary, which must be neither obeyed nor reported as a
    // problem.
    const auto record = launcher_check::parse_code_resources(
        kHead +
        "<key>files2</key><dict><key>Resources/l</key><dict><key>symlink</key><string>a&amp;b</string></dict>"
        "<key>Resources/o</key><dict><key>hash2</key><data>q83v</data><key>optional</key><true/></dict>"
        "<key>Resources/p</key><dict><key>hash2</key><data>q83v</data></dict></dict>"
        "<key>files</key><dict><key>Resources/q</key><dict><key>symlink</key><string>x</string>"
        "<key>optional</key><true/></dict></dict></dict></plist>");
    EXPECT_EQ(record.problem, "");
    EXPECT_TRUE(record.files.at("Resources/l").is_symlink);
    // Entities are decoded in a link's target as well as in names; otherwise the text would not
    // equal what is read from the link on disk.
    EXPECT_EQ(record.files.at("Resources/l").symlink, "a&b");
    EXPECT_TRUE(record.files.at("Resources/o").optional);
    EXPECT_FALSE(record.files.at("Resources/o").is_symlink);
    EXPECT_FALSE(record.files.at("Resources/p").optional);
    // at() throws if the name is missing, so these two lines also require that the entry itself
    // was kept.
    EXPECT_FALSE(record.files.at("Resources/q").is_symlink);
    EXPECT_FALSE(record.files.at("Resources/q").optional);
}

// The same `v` is used throughout. After 10.13.2, parsing "14" has to give 14.0.0, so the parts
// not written must be set to 0 and not left at 13 and 2.
TEST(VersionTextTest, NumbersOfOneToThreeParts) {
    macho::Version v;
    ASSERT_TRUE(launcher_check::parse_version_text("10.13.2", v));
    EXPECT_EQ((std::vector<unsigned>{v.major, v.minor, v.patch}), (std::vector<unsigned>{10, 13, 2}));
    ASSERT_TRUE(launcher_check::parse_version_text("14", v));
    EXPECT_EQ((std::vector<unsigned>{v.major, v.minor, v.patch}), (std::vector<unsigned>{14, 0, 0}));
    // Each text breaks one rule: nothing at all, a part missing after or before a dot, a fourth
    // part, a letter or a space at the end, and a number that is too large. The value left in `v`
    // after a failure is not checked.
    for (const char* bad : {"", "14.", ".1", "1.2.3.4", "14a", "14 ", "999999"})
        EXPECT_FALSE(launcher_check::parse_version_text(bad, v)) << bad;
}

}  // namespace
