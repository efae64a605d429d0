/*
 * Turns what was read of the bundle executable, korvane and the bundle's seal into worded
 * findings, opening no file itself. macho_findings runs the row functions in a fixed order; each
 * looks at the same inputs, returns early where its question does not apply, and appends to one
 * shared list through add. Helpers below them answer recurring questions: who signed a file, which
 * bundle it sits in, which digest a code directory means, and what the user can do about a broken
 * signature. The row functions do not read each other's findings, so what keeps one fault from
 * being reported twice is their guards: a change to one guard has to be checked against the
 * functions that cover the neighbouring case.
 */
#include "launcher_check/mac/macho_findings.hpp"

#include <algorithm>
#include <cstdlib>

#include "launcher_check/check_status.hpp"
#include "launcher_check/explanations.hpp"
#include "macho/read.hpp"
#include "macho/signature_format.hpp"

namespace launcher_check {

namespace {

using macho::Facts;
using macho::Slice;

// The name is compared whole, so an "arm64e" slice does not answer a question for "arm64";
// is_arm64 is the test that takes both. No slices gives false.
bool has_cpu(const Facts& facts, const std::string& cpu) {
    return std::any_of(facts.slices.begin(), facts.slices.end(),
                       [&](const Slice& s) { return s.cpu == cpu; });
}

// Used where the rule belongs to Apple silicon as such (a signature is required, no macOS before
// 11), which holds for both kinds of slice.
bool is_arm64(const Slice& slice) { return slice.cpu == "arm64" || slice.cpu == "arm64e"; }

int compare(macho::Version a, macho::Version b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return 0;
}

// Names come in the file's slice order, joined by ", ", and a processor that occurs twice is named
// twice.
std::string slice_names(const Facts& facts) {
    std::string names;
    for (const Slice& s : facts.slices) names += (names.empty() ? "" : ", ") + s.cpu;
    return names.empty() ? "none" : names;
}

// "is built for x86_64 only", "is built for arm64 and x86_64", "has no slice".
std::string built_for(const Facts& facts) {
    // The empty case has to go first, as front() on an empty vector is undefined. Two slices read
    // "is built for arm64, x86_64", with a comma between the names.
    if (facts.slices.empty()) return "has no slice for any processor";
    if (facts.slices.size() == 1) return "is built for " + facts.slices.front().cpu + " only";
    return "is built for " + slice_names(facts);
}

// Each finding is built here, in the field order of MacFinding: the braces carry no names, so a
// field added or moved there must be matched here. `text` and `fix` are taken by value and moved
// on.
void add(MacFindings& out, const char* id, Severity severity, const std::string& subject, std::string text,
         std::string fix) {
    out.push_back({id, severity, subject, std::move(text), std::move(fix)});
}

// The first problem recorded, the file's own before any slice's, as "x86_64 slice: ..." in the
// latter case. An empty result means no problem was recorded, and callers use it as that test; one
// bad slice is therefore enough for them to treat the whole file as damaged.
std::string damage(const Facts& facts) {
    if (!facts.problems.empty()) return facts.problems.front();
    for (const Slice& s : facts.slices)
        if (!s.problems.empty()) return s.cpu + " slice: " + s.problems.front();
    return "";
}

// executable-not-macho, executable-arch-missing.
void executable_rows(const ProbedFile& e, MacFindings& out) {
    // The tests below run from the coarsest to the finest and each one that reports returns, so
    // the executable gets at most one row here: unread, then not a Mach-O, then damaged, then
    // lacking a processor. The later ones rely on facts that the earlier ones have shown to exist.
    const std::string who = quoted(e.path);
    // The sentence on how the file was chosen gets its leading space here, so that it can be
    // appended to any of the texts, and adds nothing when it is empty.
    const std::string how = e.named_how.empty() ? "" : " " + e.named_how;
    if (!e.read) {
        add(out, "executable-not-macho", Severity::kError, e.path,
            "The bundle executable " + who + " could not be read (" + e.unread_reason +
                "): Finder and `open` refuse the bundle (LaunchServices error -10669, or \"The application cannot "
                "be opened\")." +
                how,
            "Put the launcher there as a regular file: launcher-bundle create does.");
        return;
    }
    const Facts& f = e.facts;
    if (f.kind == macho::Kind::kNotMachO) {
        const std::string what = f.script ? "a script (\"#!\")"
                                 : f.elf  ? "a Linux ELF executable"
                                          : "not a Mach-O file";
        add(out, "executable-not-macho", Severity::kError, e.path,
            "The bundle executable " + who + " is " + what +
                ": LaunchServices opens only a Mach-O as an application, so Finder and `open` refuse the bundle "
                "(error -10669, \"The application cannot be opened\")." +
                how,
            "Use the kit's universal launcher (libexec/korvane-launcher/launcher of the macOS release archive) as "
            "the bundle executable: launcher-bundle create --launcher PATH.");
        return;
    }
    // Damage is asked before the processors: a slice list from a malformed file is no ground for
    // saying which Macs can start it.
    if (const std::string d = damage(f); !d.empty()) {
        add(out, "executable-not-macho", Severity::kError, e.path,
            "The bundle executable " + who + " is a damaged Mach-O file (" + d +
                "): the kernel refuses it (\"Malformed Mach-o file\", EBADMACHO 88) and Finder says the app "
                "cannot be opened." +
                how,
            "Copy the launcher into the bundle again from the release archive, or run launcher-bundle create "
            "anew.");
        return;
    }
    // Only these two processors count. With both there is nothing to report; with one the row is a
    // warning, as some Macs still start the file; with neither it is an error.
    const bool arm = has_cpu(f, "arm64");
    const bool intel = has_cpu(f, "x86_64");
    if (arm && intel) return;
    std::string text = "The bundle executable " + who + " " + built_for(f) + ". ";
    if (!arm && !intel)
        text +=
            "No Mac can start it: the kernel's execve fails with EBADARCH (86, \"Bad CPU type in executable\") "
            "and Finder says the app is not supported on this Mac.";
    else if (!arm)
        text +=
            "It lacks arm64: on Apple silicon it runs only under Rosetta 2, and the first open asks to install "
            "Rosetta (without it: \"Bad CPU type in executable\").";
    else
        text +=
            "It lacks x86_64: Intel Macs cannot start it (EBADARCH 86, \"Bad CPU type in executable\"; "
            "Finder: the app is not supported on this Mac).";
    add(out, "executable-arch-missing", arm || intel ? Severity::kWarning : Severity::kError, e.path,
        text + how,
        "Use the kit's universal launcher (arm64 and x86_64), the one the macOS release archive holds.");
}

namespace sig = macho::signature;

// Who signed a file, as far as its signature tells: the kind decides what
// can be done about a broken one.
enum class SignerKind { kNone, kLinker, kAdhoc, kCertificate };

// As constructed it means "no signer": signer_of returns it so for an unread or unsigned file, and
// signature_fix then takes the path for files without a certificate.
struct Signer {
    SignerKind kind = SignerKind::kNone;
    std::string name;  // the leaf certificate's common name, when read
    std::string team;
};

// A signature can hold several code directories; the first of the list stands for it, and the
// single `directory` only where the list is empty. Null when there is neither. The pointer leads
// into `g`, so it is good only as long as that signature is.
const macho::CodeDirectory* primary_of(const macho::Signature& g) {
    if (!g.directories.empty()) return &g.directories.front();
    return g.has_code_directory ? &g.directory : nullptr;
}

// Tells the signer from the CMS state first and the code directory's flags second. An absent
// signature, or one without a code directory, gives kNone.
Signer signer_of(const Slice& s) {
    Signer signer;
    const macho::Signature& g = s.signature;
    const macho::CodeDirectory* cd = primary_of(g);
    if (!g.present || cd == nullptr) return signer;
    signer.team = cd->team_id;
    // A broken or unchecked CMS still counts as a certificate's: the file was signed with one, so
    // only its holder can make the signature again, and the advice must not be to seal it ad hoc.
    // Whether the CMS holds is reported separately.
    if (g.cms.state == macho::CmsState::kVerified || g.cms.state == macho::CmsState::kBroken ||
        g.cms.state == macho::CmsState::kNotChecked) {
        signer.kind = SignerKind::kCertificate;
        signer.name = g.cms.leaf_name;
        // The team in the CMS takes precedence over the one the code directory states, which stays
        // as the fallback when the CMS names none.
        if (!g.cms.team.empty()) signer.team = g.cms.team;
    } else {
        // Without a certificate the flag in the primary directory parts a linker's signature from
        // an ad hoc one; unsealed_rows words the two differently, and distribution_rows speaks
        // only of the ad hoc one.
        signer.kind = (cd->flags & sig::kFlagLinkerSigned) != 0 ? SignerKind::kLinker : SignerKind::kAdhoc;
    }
    return signer;
}

// The signer of a file's first signed slice.
Signer signer_of(const ProbedFile& file) {
    if (!file.read) return {};
    // Unsigned slices are passed over: with an unsigned x86_64 slice before a linker-signed arm64
    // one the answer is the linker. Slices after the first signed one are not asked, even if
    // someone else signed them.
    for (const Slice& s : file.facts.slices)
        if (s.signature.has_code_directory) return signer_of(s);
    return {};
}

// The bundle around Contents/MacOS/<executable>.
std::string bundle_of(const std::string& executable_path) {
    // Cuts the last three components: "/Applications/A.app/Contents/MacOS/launcher" becomes
    // "/Applications/A.app". The text alone is used; nothing is looked up on disk.
    std::string path = executable_path;
    for (int up = 0; up < 3; ++up) {
        const std::size_t slash = path.find_last_of('/');
        // A relative path can run out of slashes. "Contents/MacOS/launcher" has been cut to
        // "Contents" at the third step, so the bundle is the current directory, "."; a shorter
        // path gives back what is left of it.
        if (slash == std::string::npos) return up == 2 ? "." : path;
        // A slash at position 0 is the root itself; cutting before it would leave an empty text.
        // Once at "/" the path stays there for the remaining steps.
        path = slash == 0 ? "/" : path.substr(0, slash);
    }
    return path;
}

// What to do about a file whose signature no longer holds, by who signed
// it: a signature of ours or a linker's is made again; a certificate's only
// by whoever holds that certificate.
std::string signature_fix(const MachOInputs& in, const ProbedFile& file, bool is_executable,
                          const Signer& signer) {
    // The bundle executable's signer is needed even when `file` is korvane: comparing the two
    // tells whether korvane's certificate is the bundle's own or a vendor's.
    const Signer bundle_signer = signer_of(in.executable);
    if (signer.kind == SignerKind::kCertificate) {
        const std::string who = signer.name.empty() ? "its certificate" : quoted(signer.name);
        // korvane counts as the user's own only when both files are signed with a certificate and
        // name the same team. An empty team never matches, since two certificates without a team
        // would otherwise pass for one identity and the user would be told to sign a vendor's
        // file.
        const bool own = is_executable || (!signer.team.empty() && signer.team == bundle_signer.team &&
                                           bundle_signer.kind == SignerKind::kCertificate);
        // The bundle executable is signed through its bundle, so the command names the directory
        // three levels up; korvane is signed as a file by itself.
        if (own)
            return "Sign it again with that identity after the last change, into a new file that replaces the "
                   "old one: codesign --sign " +
                   who + " --options runtime --timestamp --force " +
                   quoted(is_executable ? bundle_of(file.path) : file.path) +
                   " (on a Mac that holds the certificate; never patch a signed file in place).";
        return "Install it again from its vendor: it is signed with the vendor's certificate (" + who +
               "), which no one else can sign it with again; signing it over ad hoc would throw away the "
               "signature Gatekeeper needs.";
    }
    // From here on no certificate is involved, so the signature can be made again by anyone.
    // Callers also arrive here with a default Signer for a file that has no signature at all.
    if (is_executable)
        return "Seal the bundle again after the last change: launcher-bundle seal " +
               quoted(bundle_of(file.path)) + " (it signs the bundle executable anew, into a new file).";
    return "Install korvane again from its release, into a new file that replaces the old one; if you build it "
           "yourself, link it again (the linker signs it). Never patch a signed file in place.";
}

// Used in the texts to tell apart the directories of one slice, which may carry, say, a SHA-1 and
// a SHA-256 one and fail in only one of them. An unknown hash type falls back to the plain words.
std::string directory_name(const macho::CodeDirectory& cd) {
    switch (cd.hash_type) {
    case sig::kHashSha1: return "SHA-1 code directory";
    case sig::kHashSha256: return "SHA-256 code directory";
    case sig::kHashSha256Truncated: return "truncated SHA-256 code directory";
    case sig::kHashSha384: return "SHA-384 code directory";
    default: return "code directory";
    }
}

// Any slot other than these three is called just "blob". The result is a string literal, which
// matters to callers that put it together with another literal.
const char* blob_name(unsigned slot) {
    switch (slot) {
    case sig::kSpecialRequirements: return "requirement set (slot -2)";
    case sig::kSpecialEntitlements: return "entitlements (slot -5)";
    case sig::kSpecialDerEntitlements: return "DER entitlements (slot -7)";
    default: return "blob";
    }
}

// Why a slice's signature does not hold, each reason once; `pages` tells
// whether a code page is among them.
std::vector<std::string> signature_reasons(const Slice& s, bool& pages) {
    // Goes through every code directory of the slice and collects the reasons as sentence parts,
    // for joined to put together. An empty list is the answer "nothing found against it", on which
    // signature_rows writes no row.
    const macho::Signature& g = s.signature;
    std::vector<std::string> why;
    // Set before the first return, so that the caller's flag is defined on each path, and true
    // only once a page mismatch is met.
    pages = false;
    // Without a code directory there are no pages or slots to compare, so one reason is given and
    // the rest is skipped.
    if (!g.has_code_directory) {
        why.push_back(g.disagreements.empty() ? "its signature holds no code directory"
                                              : g.disagreements.front());
        return why;
    }
    // The list is copied so that a signature which filled only the single `directory` can go
    // through the same loop. Reading `g.directories` alone would find nothing wrong with such a
    // signature.
    std::vector<macho::CodeDirectory> directories = g.directories;
    if (directories.empty()) directories.push_back(g.directory);
    for (const macho::CodeDirectory& cd : directories) {
        const std::string name = directory_name(cd);
        if (cd.pages == macho::PageCheck::kMismatch) {
            pages = true;
            // The byte position is the page number times the page size: page 3 of 4096 bytes
            // starts at byte 12288. The page number is widened to 64 bits first, as page 1048576
            // starts at 4294967296, which 32 bits cannot hold. A page size of 0 is taken as 1, so
            // the number shown is then the page number itself.
            why.push_back(
                "page " + std::to_string(cd.first_bad_page) + " (from byte " +
                std::to_string(std::uint64_t{cd.first_bad_page} * std::max<std::uint32_t>(cd.page_size, 1)) +
                ") does not hash as its " + name + " records");
        }
        // Four outcomes for each blob: a match is silent, and the three others tell a changed blob
        // from one that is recorded but absent and from one that is there but recorded nowhere.
        for (const macho::SpecialSlot& slot : cd.blobs) {
            switch (slot.check) {
            case macho::SlotCheck::kMatch: break;
            case macho::SlotCheck::kMismatch:
                // The std::string is needed here: blob_name returns a plain pointer, and two of
                // those cannot be added. In the missing-blob case `name` is already a string, so
                // the literal joins it directly.
                why.push_back(std::string("its ") + blob_name(slot.slot) + " does not hash as its " + name +
                              " records");
                break;
            case macho::SlotCheck::kBlobMissing:
                why.push_back("its " + name + " binds " + blob_name(slot.slot) +
                              " that the signature does not hold");
                break;
            case macho::SlotCheck::kUnbound:
                why.push_back(std::string("its ") + blob_name(slot.slot) + " is bound by no slot of its " +
                              name);
                break;
            }
        }
    }
    if (g.cms.state == macho::CmsState::kBroken) why.push_back(g.cms.problem);
    for (const std::string& d : g.disagreements) why.push_back(d);
    // Last resort: when the pages could not be checked and no other reason was found, the slice's
    // own problem is given. Without it a signature that was never compared would come out with an
    // empty list, the same as one that holds.
    if (why.empty() && g.pages == macho::PageCheck::kNotChecked && !s.problems.empty())
        why.push_back(s.problems.front());
    return why;
}

// Parts are separated by "; ", as they can contain commas themselves. No parts give an empty text.
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& p : parts) text += (text.empty() ? "" : "; ") + p;
    return text;
}

// arm64-unsigned, signature-mismatch: each slice of a Mach-O.
void signature_rows(const MachOInputs& in, const ProbedFile& file, bool is_executable, MacFindings& out) {
    // Speaks of each slice by itself, so a universal file can get one row for arm64 and another
    // for x86_64. A file that is no Mach-O has rows of its own elsewhere.
    if (!file.read || file.facts.kind == macho::Kind::kNotMachO) return;
    const char* role = is_executable ? "bundle executable" : "korvane";
    for (const Slice& s : file.facts.slices) {
        // A malformed slice in which no signature was found is not called unsigned: the signature
        // may only have been out of reach. executable_rows and korvane_rows report the damage.
        if (!s.problems.empty() && !s.signature.present) continue;
        const macho::Signature& g = s.signature;
        const std::string who = std::string(role) + " " + quoted(file.path) + " (" + s.cpu + " slice)";
        if (!g.present) {
            // An x86_64 slice without a signature is let through, since the kernel's demand for
            // one is Apple silicon's.
            if (!is_arm64(s)) continue;
            // The default Signer handed to signature_fix is kNone, which leads to the advice to
            // seal the bundle. korvane gets a codesign command instead, as there is no bundle of
            // ours around it to seal.
            add(out, "arm64-unsigned", Severity::kError, file.path,
                "The " + who +
                    " has no code signature. On Apple silicon the kernel kills an unsigned arm64 program as it "
                    "starts: \"Killed: 9\" in Terminal, and Finder says the app \"is damaged and can't be opened\".",
                is_executable
                    ? signature_fix(in, file, true, {})
                    : "Sign it, ad hoc at least, as a new file: codesign --force --sign - " +
                          quoted(file.path) +
                          " (Apple's linker and zig sign arm64 programs ad hoc when they link them).");
            continue;
        }
        bool pages = false;
        const std::vector<std::string> why = signature_reasons(s, pages);
        if (why.empty()) continue;
        const bool cms = g.cms.state == macho::CmsState::kBroken;
        // `pages` chooses the wording because the two faults show at different times: a bad page
        // kills the process when that page is mapped, the other disagreements are met as the
        // program is started.
        const std::string effect =
            pages
                ? " The kernel kills the process when it maps such a page (\"Killed: 9\", \"Code Signature "
                  "Invalid\" in the crash log); it caches its verdict by file, so a signed file rewritten in "
                  "place stays refused until the Mac restarts."
                : " The system refuses a signature that no longer holds together as it starts the program, and "
                  "codesign --verify says \"invalid signature (code or signature have been modified)\".";
        // An error on arm64, or on any processor when the CMS is broken. An x86_64 slice with,
        // say, a page that does not match and no broken CMS is only a warning.
        add(out, "signature-mismatch", is_arm64(s) || cms ? Severity::kError : Severity::kWarning, file.path,
            "The " + who + " disagrees with its own code signature: " + joined(why) + "." + effect,
            signature_fix(in, file, is_executable, signer_of(s)));
    }
}

// executable-not-mh-execute, target-not-mh-execute: the kernel starts only
// MH_EXECUTE, whatever else a Mach-O can be.
void file_type_rows(const ProbedFile& file, bool is_executable, MacFindings& out) {
    if (!file.read || file.facts.kind == macho::Kind::kNotMachO || file.facts.script) return;
    std::string types;
    for (const Slice& s : file.facts.slices) {
        // Malformed slices are left to the damage rows. The others that are no program are
        // gathered into one text, so a library with two slices gives one finding that names both,
        // not two.
        if (!s.problems.empty() || s.file_type == macho::kFileTypeExecute) continue;
        types += (types.empty() ? "" : ", ") + s.cpu + " " + macho::file_type_name(s.file_type);
    }
    if (types.empty()) return;
    if (is_executable)
        add(out, "executable-not-mh-execute", Severity::kError, file.path,
            "The bundle executable " + quoted(file.path) + " is a Mach-O that is no program (" + types +
                ", not MH_EXECUTE): the kernel starts only MH_EXECUTE files, so its execve fails with ENOEXEC "
                "(\"Exec format error\"), and LaunchServices will not open the app (\"The application cannot be "
                "opened\").",
            "Use the kit's universal launcher as the bundle executable: launcher-bundle create --launcher PATH.");
    else
        add(out, "target-not-mh-execute", Severity::kError, file.path,
            "korvane " + quoted(file.path) + " is a Mach-O that is no program (" + types +
                ", not MH_EXECUTE): the kernel starts only MH_EXECUTE files, so the launcher's execve fails with "
                "ENOEXEC (\"Exec format error\") and the launcher shows its failure dialog (status 1).",
            "Point launcher-target at korvane's program itself, not a library of it.");
}

void minos_rows(const MachOInputs& in, MacFindings& out) {
    // Both exits are silent: a plist without a minimum, or with one that is no version, makes no
    // promise that a slice could break.
    if (!in.ls_minimum) return;
    macho::Version plist;
    if (!parse_version_text(*in.ls_minimum, plist)) return;
    // Pointers rather than copies, so that the address can tell further down which of the two
    // files the advice is for.
    for (const ProbedFile* file : {&in.executable, &in.korvane}) {
        if (!file->read) continue;
        for (const Slice& s : file->facts.slices) {
            // A slice may need exactly what the plist says, or less. With a plist of 10.13, an
            // x86_64 slice for 10.13 passes and one for 11.0 is reported, since macOS 10.13 to
            // 10.15 would offer the app and fail to start it.
            if (!s.has_minos || compare(s.minos, plist) <= 0) continue;
            // No Mac with Apple silicon runs a macOS before 11: an arm64
            // slice that needs 11 fails on no Mac the plist lets in.
            if (is_arm64(s) && compare(s.minos, {11, 0, 0}) <= 0) continue;
            add(out, "minos-above-plist", Severity::kWarning, file->path,
                quoted(file->path) + " (" + s.cpu + " slice) needs macOS " + macho::version_text(s.minos) +
                    ", but Info.plist's LSMinimumSystemVersion says " + *in.ls_minimum +
                    ": on the macOS versions between, Finder offers the app and then it fails to start (dyld: "
                    "\"built for macOS " +
                    macho::version_text(s.minos) + " which is newer than running OS\").",
                "Raise LSMinimumSystemVersion to " + macho::version_text(s.minos) +
                    (file == &in.executable
                         ? ", or use the kit's launcher built for macOS " + *in.ls_minimum + " or earlier."
                         : ", or use a korvane release built for macOS " + *in.ls_minimum +
                               " or earlier (if you build korvane yourself: its deployment target, e.g. "
                               "MACOSX_DEPLOYMENT_TARGET=" +
                               *in.ls_minimum + ", where its toolchain honours it)."));
        }
    }
}

// target-not-macho, target-arch-not-covered.
void korvane_rows(const MachOInputs& in, MacFindings& out) {
    const ProbedFile& k = in.korvane;
    if (!k.read || k.facts.script) return;
    const std::string who = quoted(k.path);
    if (k.facts.kind == macho::Kind::kNotMachO) {
        add(out, "target-not-macho", Severity::kError, k.path,
            "korvane " + who + " is " +
                (k.facts.elf ? "a Linux ELF executable" : "neither a Mach-O nor a \"#!\" script") +
                ": on a Mac the launcher's execve fails with ENOEXEC (\"Exec format error\") and the launcher "
                "shows its failure dialog (status 1).",
            "Install a korvane built for macOS (a Mach-O for arm64 and x86_64) and point the bundle at its "
            "directory: launcher-bundle retarget APP DIR.");
        return;
    }
    // Returns after the row, so a damaged korvane is not also judged by the processors of its
    // slices.
    if (const std::string d = damage(k.facts); !d.empty()) {
        add(out, "target-not-macho", Severity::kError, k.path,
            "korvane " + who + " is a damaged Mach-O file (" + d +
                "): the kernel refuses it (\"Malformed Mach-o file\", EBADMACHO 88) and the launcher shows its "
                "failure dialog (status 1).",
            "Install korvane again from its release.");
        return;
    }
    // What follows compares the two files, and an unread executable has no slices to compare with;
    // its own row already says so.
    if (!in.executable.read) return;
    for (const char* cpu : {"arm64", "x86_64"}) {
        // A processor is reported only when the launcher starts on it and korvane would not. What
        // the launcher itself lacks is executable_rows' matter. A universal launcher with an
        // arm64-only korvane gives one row, for x86_64.
        if (!has_cpu(in.executable.facts, cpu) || has_cpu(k.facts, cpu)) continue;
        const bool arm = std::string(cpu) == "arm64";
        // Rosetta works in one direction: it runs x86_64 code on Apple silicon. An Intel Mac gets
        // no such way out for a korvane with arm64 alone, and the text and the fix differ
        // accordingly.
        const bool rosetta_helps = arm && has_cpu(k.facts, "x86_64");
        add(out, "target-arch-not-covered", Severity::kWarning, k.path,
            "The bundle executable has an " + std::string(cpu) + " slice, korvane " + who + " " +
                built_for(k.facts) + ". " +
                (rosetta_helps
                     ? "On Apple silicon the launcher starts natively and korvane needs Rosetta 2; without it the "
                       "execve fails with EBADARCH (86, \"Bad CPU type in executable\") and the launcher shows its "
                       "failure dialog (status 1)."
                     : std::string("On ") + (arm ? "Apple silicon" : "Intel") +
                           " Macs the execve fails with EBADARCH (86, \"Bad CPU type in executable\") and the "
                           "launcher shows its failure dialog (status 1)."),
            std::string("Use a korvane with an ") + cpu + " slice (a universal one: lipo -create)" +
                (rosetta_helps ? ", or tell users of Apple silicon to install Rosetta 2 (softwareupdate "
                                 "--install-rosetta)."
                               : "."));
    }
}

// Null when no slice has exactly this name. The pointer leads into `facts`, which must outlive it.
const Slice* slice_for(const Facts& facts, const std::string& cpu) {
    for (const Slice& s : facts.slices)
        if (s.cpu == cpu) return &s;
    return nullptr;
}

void host_rows(const MachOInputs& in, const HostFacts& host, MacFindings& out) {
    if (!host.checked) return;
    // The casts are needed because braces refuse a narrowing from int to unsigned.
    const macho::Version running{static_cast<unsigned>(host.macos[0]), static_cast<unsigned>(host.macos[1]),
                                 static_cast<unsigned>(host.macos[2])};
    for (const ProbedFile* file : {&in.executable, &in.korvane}) {
        // Damaged files are left out: they fail on every Mac, so saying that this one lacks a
        // processor or a macOS version would mislead.
        if (!file->read || file->facts.kind == macho::Kind::kNotMachO || !damage(file->facts).empty())
            continue;
        // Picks the slice this Mac would run: the native one if there is one, else on arm64 the
        // x86_64 one, marked as translated. `translated` stays false when neither exists, which
        // keeps the advice below from offering Rosetta for a file it cannot run.
        const Slice* runs = slice_for(file->facts, host.cpu);
        bool translated = false;
        if (runs == nullptr && host.cpu == "arm64") {
            runs = slice_for(file->facts, "x86_64");
            translated = runs != nullptr;
        }
        const std::string who = quoted(file->path);
        // An error when no slice fits, or when one fits only through a Rosetta that is not
        // installed. With Rosetta installed the same finding id is used for a mere note.
        if (runs == nullptr || (translated && !host.rosetta)) {
            add(out, "host-needs-rosetta", Severity::kError, file->path,
                who + " " + built_for(file->facts) + " and this Mac is " + host.cpu +
                    (translated ? " without Rosetta 2" : "") +
                    ": its execve fails here with EBADARCH (86, \"Bad CPU type in executable\")" +
                    (file == &in.korvane ? ", and the launcher shows its failure dialog (status 1)." : "."),
                translated
                    ? "Install Rosetta 2 (softwareupdate --install-rosetta --agree-to-license), or use a "
                      "build with an arm64 slice."
                    : "Use a build with a " + host.cpu + " slice (a universal one).");
        } else if (translated) {
            add(out, "host-needs-rosetta", Severity::kNote, file->path,
                who + " has no arm64 slice: on this Mac it runs under Rosetta 2, which is installed.",
                "Use a build with an arm64 slice to run natively.");
        }
        // Asked of the chosen slice whatever the outcome above, so a file can get both host rows:
        // installing Rosetta would not help if the slice also needs a newer macOS. A slice without
        // a recorded minimum is not judged.
        if (runs != nullptr && runs->has_minos && compare(running, runs->minos) < 0)
            add(out, "host-below-minos", Severity::kError, file->path,
                who + " (" + runs->cpu + " slice) needs macOS " + macho::version_text(runs->minos) +
                    " and this Mac runs " + macho::version_text(running) +
                    ": dyld refuses to start it (\"built for macOS " + macho::version_text(runs->minos) +
                    " which is newer than running OS\").",
                "Update macOS to " + macho::version_text(runs->minos) +
                    " or later, or use a build for this macOS.");
    }
}

// SHA-256 decides alone when the seal records it; SHA-1 is used only where that is all there is.
// `same` carries the verdict and the returned name goes into the text. At least one of the two
// hashes must be recorded, which the caller sees to.
std::string recorded_for(const SealedHash& h, const SealedFileNow& now, bool& same) {
    if (!h.sha256.empty()) {
        same = h.sha256 == now.sha256;
        return "SHA-256";
    }
    same = h.sha1 == now.sha1;
    return "SHA-1";
}

// By the directory's hash type, not its length: type 3 is SHA-256 cut to the
// 20 bytes of a SHA-1.
const std::string& digest_of(const SealedFileNow& now, const macho::CodeDirectory& cd) {
    // The digest comes back whole, also for the truncated type: its user cuts it to the
    // directory's hash size, 32 bytes down to 20 for type 3. The reference leads into `now`.
    switch (cd.hash_type) {
    case macho::signature::kHashSha1: return now.sha1;
    case macho::signature::kHashSha384: return now.sha384;
    default: return now.sha256;
    }
}

// Whether the bundle executable's signature binds a seal: some directory
// of it records CodeResources in slot -3, and the file is there.
bool sealed(const MachOInputs& in) {
    // One directory in one slice is enough. The second loop asks the single `directory`, for
    // signatures that filled only that one.
    if (!in.seal.present || !in.executable.read) return false;
    for (const Slice& s : in.executable.facts.slices)
        for (const macho::CodeDirectory& cd : s.signature.directories)
            if (!cd.resources_hash.empty()) return true;
    for (const Slice& s : in.executable.facts.slices)
        if (s.signature.has_code_directory && !s.signature.directory.resources_hash.empty()) return true;
    return false;
}

// One advice for all of the seal's rows: changing the seal makes the executable's signature over
// it stale, so a certificate's holder has to sign again, and anyone else can use the seal command.
std::string seal_fix(const MachOInputs& in) {
    const Signer signer = signer_of(in.executable);
    if (signer.kind == SignerKind::kCertificate) return signature_fix(in, in.executable, true, signer);
    return "Seal the bundle again after the last change: launcher-bundle seal " +
           quoted(bundle_of(in.executable.path)) + ".";
}

void seal_rows(const MachOInputs& in, MacFindings& out) {
    const SealInputs& seal = in.seal;
    const std::string fix = seal_fix(in);
    const std::string effect =
        ": codesign --verify fails (\"a sealed resource is missing or invalid\"), and once downloaded "
        "(quarantined) Finder calls the app \"damaged\".";
    // One finding a file, whichever checks saw it.
    std::vector<std::string> subjects;
    // Keeps the first text for each subject and drops later ones, so the order of the checks below
    // decides what is said. An Info.plist that fails both against CodeResources and against slot
    // -1 is reported once, with the CodeResources text.
    const auto once = [&](const std::string& subject, std::string text) {
        if (std::find(subjects.begin(), subjects.end(), subject) != subjects.end()) return;
        subjects.push_back(subject);
        add(out, "seal-broken", Severity::kError, subject, std::move(text), fix);
    };
    if (seal.present) {
        // A reason from opening or reading the file goes before one from parsing it. The loop over
        // the files still runs afterwards, as the record keeps what was read before the parser
        // stopped.
        const std::string problem = !seal.unread_reason.empty() ? seal.unread_reason : seal.record.problem;
        if (!problem.empty())
            once(seal.path,
                 "The bundle's seal " + quoted(seal.path) + " cannot be read (" + problem + ")" + effect);
        for (const SealedFileNow& now : seal.files) {
            const auto entry = seal.record.files.find(now.name);
            // The list also holds files that are looked at for their own sake, such as Info.plist;
            // one that CodeResources does not name has no hash here to differ from.
            if (entry == seal.record.files.end()) continue;
            const SealedHash& recorded = entry->second;
            const std::string sealed_name = "Contents/" + now.name;
            // The order of the tests matters: a missing file also counts as not read, and only
            // here is `optional` heard, which lets a sealed file be absent without breaking
            // anything.
            if (now.missing) {
                if (!recorded.optional)
                    once(sealed_name, quoted(sealed_name) + " is sealed but missing now" + effect);
                continue;
            }
            if (!now.read) {
                once(sealed_name, quoted(sealed_name) + " is sealed but cannot be read now (" +
                                      now.unread_reason + ")" + effect);
                continue;
            }
            // The kind is compared before the content, because a link is recorded by its target
            // text and a file by its hashes: neither could be held against the other.
            if (recorded.is_symlink != now.is_symlink) {
                once(sealed_name, quoted(sealed_name) + " is sealed as " +
                                      (recorded.is_symlink ? "a symbolic link" : "a file") + " and is " +
                                      (now.is_symlink ? "a symbolic link" : "no symbolic link") +
                                      " now: it changed after the bundle was signed" + effect);
                continue;
            }
            if (recorded.is_symlink) {
                if (recorded.symlink != now.link_target)
                    once(sealed_name, quoted(sealed_name) + " is a symbolic link to " +
                                          quoted(now.link_target) + " and the seal records it as one to " +
                                          quoted(recorded.symlink) +
                                          ": it changed after the bundle was signed" + effect);
                continue;
            }
            // Without this, recorded_for would compare an empty SHA-1 with a real digest and call
            // the file changed.
            if (recorded.sha256.empty() && recorded.sha1.empty())
                continue;  // nested code, sealed by its cdhash
            bool same = false;
            const std::string kind = recorded_for(recorded, now, same);
            if (!same)
                once(sealed_name,
                     quoted(sealed_name) + " differs from the " + kind +
                         " hash the seal records for it: it changed after the bundle was signed" + effect);
        }
    }
    // The executable's signature binds Info.plist and the seal in its special
    // slots (-1, -3), every code directory of every slice, whatever
    // CodeResources says.
    if (!in.executable.read) return;
    // Stays null when Info.plist was not among the files looked at; slot -1 is then not judged.
    const SealedFileNow* plist = nullptr;
    for (const SealedFileNow& now : seal.files)
        if (now.name == "Info.plist") plist = &now;
    // The digests of CodeResources are put into the same form as a sealed file's, so that
    // digest_of can choose among them by hash type too.
    SealedFileNow self;
    self.sha1 = seal.sha1;
    self.sha256 = seal.sha256;
    self.sha384 = seal.sha384;
    for (const Slice& s : in.executable.facts.slices) {
        std::vector<macho::CodeDirectory> directories = s.signature.directories;
        if (directories.empty() && s.signature.has_code_directory)
            directories.push_back(s.signature.directory);
        for (const macho::CodeDirectory& cd : directories) {
            const std::string by = "the hash the bundle executable's " + directory_name(cd) + " (" + s.cpu +
                                   " slice) records for it";
            // An empty recorded hash means the directory binds no Info.plist. The digest is cut to
            // the directory's hash size before the comparison, as a whole 32-byte SHA-256 would
            // never equal a recorded 20-byte one. A plist that was not read has no digest and is
            // not compared.
            if (!cd.info_plist_hash.empty() && plist != nullptr && plist->read &&
                digest_of(*plist, cd).substr(0, cd.hash_size) != cd.info_plist_hash)
                once("Contents/Info.plist",
                     "\"Contents/Info.plist\" differs from " + by + ": it changed after signing" + effect);
            if (cd.resources_hash.empty()) continue;
            // The signature names a seal, so its absence is a fault by itself. When the file
            // exists but could not be read, its digests are empty and would differ from any
            // record; the test of `unread_reason` keeps that from being called a rewrite, as the
            // unreadable seal has its row already.
            if (!seal.present)
                once(seal.path,
                     "The bundle executable's " + directory_name(cd) + " (" + s.cpu +
                         " slice) binds the seal " + quoted(seal.path) +
                         ", which is not there: codesign --verify says \"code has no resources but "
                         "signature indicates they must be present\", and a downloaded copy is "
                         "refused as damaged.");
            else if (seal.unread_reason.empty() &&
                     digest_of(self, cd).substr(0, cd.hash_size) != cd.resources_hash)
                once(seal.path,
                     quoted(seal.path) + " differs from " + by + ": it was rewritten after signing" + effect);
        }
    }
}

// bundle-unsealed: a bundle executable whose signature binds no seal.
void unsealed_rows(const MachOInputs& in, MacFindings& out) {
    const ProbedFile& e = in.executable;
    // sealed needs both the slot and the file, so it is also false where the signature names a
    // seal that is gone. The loop below takes that case out, and what remains is a signature that
    // names none, or no signature.
    if (!e.read || e.facts.kind == macho::Kind::kNotMachO || sealed(in)) return;
    // A seal the signature names but that is gone is seal-broken's.
    for (const Slice& s : e.facts.slices)
        for (const macho::CodeDirectory& cd : s.signature.directories)
            if (!cd.resources_hash.empty()) return;
    const Signer signer = signer_of(e);
    // Three wordings from the signer: the linker's signature, no signature, and for ad hoc and
    // certificate ones alike a signature that binds no seal.
    const std::string state = signer.kind == SignerKind::kLinker ? "carries only the linker's signature"
                              : signer.kind == SignerKind::kNone ? "carries no signature"
                                                                 : "has a signature that binds no seal";
    // Finder's message shows the bundle's last component: "/Applications/A.app" gives "A.app".
    // Without a slash find_last_of returns npos, and npos + 1 is 0, so the whole text is kept.
    add(out, "bundle-unsealed", Severity::kWarning, e.path,
        "The bundle executable " + quoted(e.path) + " " + state +
            (in.seal.present ? "" : " and the bundle has no Contents/_CodeSignature/CodeResources") +
            ": codesign --verify --deep --strict fails (\"code has no resources but signature indicates they "
            "must be present\"), and a copy downloaded from the internet is refused: \"“" +
            bundle_of(e.path).substr(bundle_of(e.path).find_last_of('/') + 1) +
            "” is damaged and can't be opened. You should move it to the Trash.\"",
        signer.kind == SignerKind::kCertificate
            ? seal_fix(in)
            : "Seal it ad hoc: launcher-bundle seal " + quoted(bundle_of(e.path)) + ".");
}

// Works on the entitlements' XML as text: finds the key element, skips white space and asks for
// "<true/>" right after it. A key that is absent, or followed by "<false/>", gives false.
bool get_task_allow(const std::string& entitlements) {
    const std::size_t key = entitlements.find("<key>com.apple.security.get-task-allow</key>");
    if (key == std::string::npos) return false;
    // 44 is the length of the key element searched for above, so the search for the value starts
    // right behind it. The two have to be changed together.
    const std::size_t value = entitlements.find_first_not_of(" \t\r\n", key + 44);
    return value != std::string::npos && entitlements.compare(value, 7, "<true/>") == 0;
}

// What Gatekeeper and Apple's notary service will say of the bundle
// executable, from its signature alone: their own words beside ours.
void distribution_rows(const MachOInputs& in, MacFindings& out) {
    const ProbedFile& e = in.executable;
    // An unread, foreign or damaged executable has an error of its own already, and remarks on how
    // it would be distributed would only hide that.
    if (!e.read || e.facts.kind == macho::Kind::kNotMachO || !damage(e.facts).empty()) return;
    const Signer signer = signer_of(e);
    const std::string who = "The bundle executable " + quoted(e.path);
    const std::string only_apple =
        " Whether Apple's notary service accepts it, whether the certificate is revoked and what its malware "
        "scan finds, only that service decides.";
    // Ad hoc without a seal is bundle-unsealed's case. There a downloaded copy is refused as
    // damaged, so the milder text here, that the user can approve it, must not appear beside it.
    if (signer.kind == SignerKind::kAdhoc && sealed(in)) {
        add(out, "adhoc-signed", Severity::kNote, e.path,
            who +
                " is signed ad hoc (syspolicy_check: \"Adhoc Signed App\"): it runs here, and a copy downloaded "
                "from the internet needs its user's approval: \"cannot be opened because the developer cannot be "
                "verified\" before macOS 15, \"Not Opened\" and then System Settings > Privacy & Security > Open "
                "Anyway on macOS 15 and later.",
            "To open without that step, sign it on a Mac with a Developer ID Application certificate, hardened "
            "runtime and a secure timestamp, and have it notarized.");
    }
    // What follows concerns Developer ID and the notary service, which mean something only for a
    // signature made with a certificate.
    if (signer.kind != SignerKind::kCertificate) return;
    // The same choice signer_of makes for a file, the first slice with a code directory, so that
    // `signer` and the signature judged below belong to the same slice.
    const Slice* first = nullptr;
    for (const Slice& s : e.facts.slices)
        if (s.signature.has_code_directory) {
            first = &s;
            break;
        }
    // A broken CMS is reported by signature_rows; its certificate and timestamp are then no basis
    // for further statements.
    if (first == nullptr || first->signature.cms.state == macho::CmsState::kBroken) return;
    const macho::Signature& g = first->signature;
    // primary_of cannot return null here, because the slice was chosen for having a code
    // directory.
    const macho::CodeDirectory& cd = *primary_of(g);
    const std::string fix = signature_fix(in, e, true, signer);
    if (g.cms.state == macho::CmsState::kNotChecked)
        add(out, "cms-not-checked", Severity::kNote, e.path,
            who +
                " is signed with a certificate; its CMS signature and certificate were not checked on this build "
                "(CMS not checked on this build): run launcher-check's Linux build for that.",
            "Nothing to do here.");
    // Asked only of a verified CMS. Where it was not checked, a false flag would merely mean that
    // nobody looked, and cms-not-checked has said so.
    if (g.cms.state == macho::CmsState::kVerified && !g.cms.developer_id_application)
        add(out, "not-developer-id", Severity::kWarning, e.path,
            who + " is signed with " + (signer.name.empty() ? "a certificate" : quoted(signer.name)) +
                ", which is no Developer ID Application certificate (notary service: \"The binary is not signed "
                "with a valid Developer ID certificate.\"): Gatekeeper refuses a downloaded copy (spctl: \"source=no "
                "usable signature\"). The chain up to Apple's root is not judged here: the root is not in the "
                "file." +
                only_apple,
            "Sign it with your Developer ID Application identity on a Mac: codesign --sign \"Developer ID "
            "Application: ...\" --options runtime --timestamp --force " +
                quoted(bundle_of(e.path)) + ".");
    // The flag is in the code directory, not in the CMS, so it is judged whether or not this build
    // could check the CMS.
    if ((cd.flags & sig::kFlagRuntime) == 0)
        add(out, "hardened-runtime-off", Severity::kWarning, e.path,
            who +
                " is signed without the hardened runtime (notary service: \"The executable does not have the "
                "hardened runtime enabled.\"): the notary service refuses it." +
                only_apple,
            fix);
    if (g.cms.state == macho::CmsState::kVerified && !g.cms.secure_timestamp)
        add(out, "secure-timestamp-missing", Severity::kWarning, e.path,
            who +
                "'s signature carries no secure timestamp (notary service: \"The signature does not include a "
                "secure timestamp.\"): the notary service refuses it." +
                only_apple,
            fix);
    if (get_task_allow(g.entitlements))
        add(out, "get-task-allow", Severity::kWarning, e.path,
            who +
                " has the com.apple.security.get-task-allow entitlement (notary service: \"The executable "
                "requests the com.apple.security.get-task-allow entitlement.\"): the notary service refuses it; "
                "it lets any debugger attach." +
                only_apple,
            "Sign it again without that entitlement (a release build's entitlements): " + fix);
    for (const Slice& s : e.facts.slices) {
        // An SDK of 0.0 is taken as not recorded and passed over, else it would count as older
        // than 10.9. A slice built against 10.8 is reported, one against 10.9 is not.
        if (!s.has_minos || (s.sdk.major == 0 && s.sdk.minor == 0) || compare(s.sdk, {10, 9, 0}) >= 0)
            continue;
        add(out, "sdk-too-old", Severity::kWarning, e.path,
            who + " (" + s.cpu + " slice) was built against the macOS " + macho::version_text(s.sdk) +
                " SDK: the notary service refuses a binary built against an SDK older than 10.9." +
                only_apple,
            "Build it against a current macOS SDK (the kit's launcher is).");
        // One such finding is enough for the executable: the first old slice is named and the rest
        // are not looked at.
        break;
    }
    // Needs a certificate known to be a Developer ID: for any other, not-developer-id is the
    // answer and a ticket would not be the next step. The subject is the bundle, as that is what
    // the ticket is stapled to.
    if (g.cms.developer_id_application && !in.ticket_stapled)
        add(out, "notary-ticket-missing", Severity::kWarning, bundle_of(e.path),
            "The bundle " + quoted(bundle_of(e.path)) +
                " is signed with a Developer ID and has no stapled notarization ticket (Contents/CodeResources; "
                "syspolicy_check: \"Notary Ticket Missing\"): at the first open of a downloaded copy Gatekeeper "
                "asks Apple's service online, and refuses it offline or when it was never notarized (spctl: "
                "\"source=Unnotarized Developer ID\"). Whether it was notarized only Apple's service knows.",
            "Notarize it and staple the ticket on a Mac: xcrun notarytool submit ... --wait, then xcrun stapler "
            "staple " +
                quoted(bundle_of(e.path)) + ".");
}

// check-budget-spent: where the check stopped hashing, and what it left.
void budget_rows(const MachOInputs& in, MacFindings& out) {
    // Two separate stops are reported: this one for the sealed files, which a bound on their
    // number can also cause, and the one below for code pages. The shift by 20 turns bytes into
    // MiB, 1048576 into 1.
    if (in.seal.files_stopped)
        add(out, kBudgetSpentFinding, Severity::kWarning, in.seal.path,
            "The check compared " + std::to_string(in.seal.files.size()) + " of the " +
                std::to_string(in.seal.record.files.size()) + " names the seal " + quoted(in.seal.path) +
                " records, then stopped at its bounds (" + std::to_string(kMostSealedFilesChecked) +
                " files, " + std::to_string(macho::Budget::kDefaultBudgetBytes >> 20) + " MiB hashed or " +
                std::to_string(macho::Budget::kDefaultBudgetSeconds) +
                " s for the whole check). The rest was not checked.",
            "Verify the seal on a Mac: codesign --verify --deep --strict " +
                quoted(bundle_of(in.executable.path)) + ".");
    if (!in.budget_spent) return;
    for (const ProbedFile* file : {&in.executable, &in.korvane}) {
        if (!file->read) continue;
        for (const Slice& s : file->facts.slices)
            for (const macho::CodeDirectory& cd : s.signature.directories) {
                // Only directories whose own hashing was cut short are named, one row each, so a
                // slice with two such directories gives two. A directory that was finished, or
                // that already showed a bad page, is not called unfinished.
                if (cd.pages != macho::PageCheck::kBudgetSpent) continue;
                add(out, kBudgetSpentFinding, Severity::kWarning, file->path,
                    quoted(file->path) + " (" + s.cpu + " slice): its " + directory_name(cd) + " claims " +
                        std::to_string(cd.code_limit) + " bytes of code; the check hashed the first " +
                        std::to_string(cd.bytes_verified) +
                        " and found them as recorded, then stopped at its budget (" +
                        std::to_string(macho::Budget::kDefaultBudgetBytes >> 20) + " MiB hashed or " +
                        std::to_string(macho::Budget::kDefaultBudgetSeconds) +
                        " s for the whole check). The rest was not checked.",
                    "Check a file this large on its own, or trust it only as far as it was checked.");
            }
    }
}

// exec-segment: a code directory whose exec segment fields name another
// range than the slice's __TEXT. A note only: the kernel does not refuse a
// program for them.
void exec_segment_rows(const ProbedFile& file, MacFindings& out) {
    if (!file.read) return;
    for (const Slice& s : file.facts.slices) {
        // Each exit leaves a slice or directory with nothing to compare: no __TEXT was found, or
        // the directory's version is older than these fields. Offset and size must both agree for
        // silence.
        if (!s.has_text_segment) continue;
        for (const macho::CodeDirectory& cd : s.signature.directories) {
            if (cd.version < macho::signature::kVersionExecSegment) continue;
            if (cd.exec_seg_base == s.text_fileoff && cd.exec_seg_limit == s.text_filesize) continue;
            add(out, "exec-segment", Severity::kNote, file.path,
                quoted(file.path) + " (" + s.cpu + " slice): its " + directory_name(cd) +
                    " records the executable segment as " + std::to_string(cd.exec_seg_limit) +
                    " bytes at offset " + std::to_string(cd.exec_seg_base) + ", and __TEXT is " +
                    std::to_string(s.text_filesize) + " bytes at offset " + std::to_string(s.text_fileoff) +
                    ". These fields give the range the kernel treats as the main binary's executable "
                    "segment for code-signing policy; the kernel does not refuse a program for them, so this "
                    "changes nothing at its start.",
                "Nothing is needed; signing the file again records __TEXT's range.");
        }
    }
}

}  // namespace

// Reads up to three runs of digits with single dots between them. `version` is written only on
// success, so a caller's value survives a refusal.
bool parse_version_text(const std::string& text, macho::Version& version) {
    unsigned parts[3] = {0, 0, 0};
    std::size_t count = 0, at = 0;
    while (count < 3) {
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        // An empty run refuses "", ".5" and "10.", where the text ends behind the dot. The limit
        // of five digits keeps each part at 99999 or less, so the cast from strtoul's result loses
        // nothing.
        if (end == at || end - at > 5) return false;
        parts[count++] = static_cast<unsigned>(std::strtoul(text.substr(at, end - at).c_str(), nullptr, 10));
        if (end == text.size()) {
            version = {parts[0], parts[1], parts[2]};
            return true;
        }
        if (text[end] != '.') return false;
        at = end + 1;
    }
    return false;
}

// The order of the calls is the order of the findings in the report: whether the files can start
// at all comes first, then this Mac, the seal and distribution, and last what the budget left
// unchecked. The calls only append and none depends on an earlier one, so moving one changes the
// order of the report and not its content.
MacFindings macho_findings(const MachOInputs& in, const HostFacts& host) {
    MacFindings out;
    executable_rows(in.executable, out);
    file_type_rows(in.executable, true, out);
    signature_rows(in, in.executable, true, out);
    signature_rows(in, in.korvane, false, out);
    file_type_rows(in.korvane, false, out);
    minos_rows(in, out);
    korvane_rows(in, out);
    host_rows(in, host, out);
    seal_rows(in, out);
    unsealed_rows(in, out);
    distribution_rows(in, out);
    exec_segment_rows(in.executable, out);
    exec_segment_rows(in.korvane, out);
    budget_rows(in, out);
    return out;
}

}  // namespace launcher_check
