#include "launcher_check/mac/macho_findings.hpp"

#include <algorithm>
#include <cstdlib>

#include "launcher_check/explanations.hpp"

namespace launcher_check {

namespace {

using macho::Facts;
using macho::Slice;

bool has_cpu(const Facts& facts, const std::string& cpu) {
    return std::any_of(facts.slices.begin(), facts.slices.end(),
                       [&](const Slice& s) { return s.cpu == cpu; });
}

bool is_arm64(const Slice& slice) { return slice.cpu == "arm64" || slice.cpu == "arm64e"; }

int compare(macho::Version a, macho::Version b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return 0;
}

std::string slice_names(const Facts& facts) {
    std::string names;
    for (const Slice& s : facts.slices) names += (names.empty() ? "" : ", ") + s.cpu;
    return names.empty() ? "none" : names;
}

// "is built for x86_64 only", "is built for arm64 and x86_64", "has no slice".
std::string built_for(const Facts& facts) {
    if (facts.slices.empty()) return "has no slice for any processor";
    if (facts.slices.size() == 1) return "is built for " + facts.slices.front().cpu + " only";
    return "is built for " + slice_names(facts);
}

void add(MacFindings& out, const char* id, Severity severity, const std::string& subject, std::string text,
         std::string fix) {
    out.push_back({id, severity, subject, std::move(text), std::move(fix)});
}

std::string damage(const Facts& facts) {
    if (!facts.problems.empty()) return facts.problems.front();
    for (const Slice& s : facts.slices)
        if (!s.problems.empty()) return s.cpu + " slice: " + s.problems.front();
    return "";
}

// executable-not-macho, executable-arch-missing.
void executable_rows(const ProbedFile& e, MacFindings& out) {
    const std::string who = quoted(e.path);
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

// arm64-unsigned, signature-mismatch: each slice of a Mach-O.
void signature_rows(const ProbedFile& file, const char* role, MacFindings& out) {
    if (!file.read || file.facts.kind == macho::Kind::kNotMachO) return;
    for (const Slice& s : file.facts.slices) {
        if (!s.problems.empty() && !s.signature.present) continue;
        const macho::Signature& g = s.signature;
        const std::string who = std::string(role) + " " + quoted(file.path) + " (" + s.cpu + " slice)";
        if (!g.present) {
            if (!is_arm64(s)) continue;
            add(out, "arm64-unsigned", Severity::kError, file.path,
                "The " + who +
                    " has no code signature. On Apple silicon the kernel kills an unsigned arm64 program as it "
                    "starts: \"Killed: 9\" in Terminal, and Finder says the app \"is damaged and can't be opened\".",
                "Sign it, ad hoc at least, as a new file: codesign --force --sign - " + quoted(file.path) +
                    " (Apple's linker and zig sign arm64 programs ad hoc when they link them).");
            continue;
        }
        std::string why;
        if (!g.has_code_directory)
            why = g.disagreements.empty() ? "its signature holds no code directory" : g.disagreements.front();
        else if (g.pages == macho::PageCheck::kMismatch)
            why = "page " + std::to_string(g.first_bad_page) + " (from byte " +
                  std::to_string(std::uint64_t{g.first_bad_page} *
                                 std::max<std::uint32_t>(g.directory.page_size, 1)) +
                  ") does not hash as its signature records";
        else if (!g.disagreements.empty())
            why = g.disagreements.front();
        else if (g.pages == macho::PageCheck::kNotChecked && !s.problems.empty())
            why = s.problems.front();
        if (why.empty()) continue;
        add(out, "signature-mismatch", is_arm64(s) ? Severity::kError : Severity::kWarning, file.path,
            "The " + who + " disagrees with its own code signature: " + why +
                ". The kernel kills the process when it maps such a page (\"Killed: 9\", \"Code Signature "
                "Invalid\" in the crash log); it caches its verdict by file, so a signed file rewritten in place "
                "stays refused until the Mac restarts.",
            "Sign it again after the last change, into a new file that replaces the old one: "
            "codesign --force --sign - " +
                quoted(file.path) + " (or rebuild it; never patch a signed file in place).");
    }
}

void minos_rows(const MachOInputs& in, MacFindings& out) {
    if (!in.ls_minimum) return;
    macho::Version plist;
    if (!parse_version_text(*in.ls_minimum, plist)) return;
    for (const ProbedFile* file : {&in.executable, &in.korvane}) {
        if (!file->read) continue;
        for (const Slice& s : file->facts.slices) {
            if (!s.has_minos || compare(s.minos, plist) <= 0) continue;
            add(out, "minos-above-plist", Severity::kWarning, file->path,
                quoted(file->path) + " (" + s.cpu + " slice) needs macOS " + macho::version_text(s.minos) +
                    ", but Info.plist's LSMinimumSystemVersion says " + *in.ls_minimum +
                    ": on the macOS versions between, Finder offers the app and then it fails to start (dyld: "
                    "\"built for macOS " +
                    macho::version_text(s.minos) + " which is newer than running OS\").",
                "Raise LSMinimumSystemVersion to " + macho::version_text(s.minos) +
                    ", or build it for the older macOS (-mmacosx-version-min=" + *in.ls_minimum + ").");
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
    if (const std::string d = damage(k.facts); !d.empty()) {
        add(out, "target-not-macho", Severity::kError, k.path,
            "korvane " + who + " is a damaged Mach-O file (" + d +
                "): the kernel refuses it (\"Malformed Mach-o file\", EBADMACHO 88) and the launcher shows its "
                "failure dialog (status 1).",
            "Install korvane again from its release.");
        return;
    }
    if (!in.executable.read) return;
    for (const char* cpu : {"arm64", "x86_64"}) {
        if (!has_cpu(in.executable.facts, cpu) || has_cpu(k.facts, cpu)) continue;
        const bool arm = std::string(cpu) == "arm64";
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

const Slice* slice_for(const Facts& facts, const std::string& cpu) {
    for (const Slice& s : facts.slices)
        if (s.cpu == cpu) return &s;
    return nullptr;
}

void host_rows(const MachOInputs& in, const HostFacts& host, MacFindings& out) {
    if (!host.checked) return;
    const macho::Version running{static_cast<unsigned>(host.macos[0]), static_cast<unsigned>(host.macos[1]),
                                 static_cast<unsigned>(host.macos[2])};
    for (const ProbedFile* file : {&in.executable, &in.korvane}) {
        if (!file->read || file->facts.kind == macho::Kind::kNotMachO || !damage(file->facts).empty())
            continue;
        const Slice* runs = slice_for(file->facts, host.cpu);
        bool translated = false;
        if (runs == nullptr && host.cpu == "arm64") {
            runs = slice_for(file->facts, "x86_64");
            translated = runs != nullptr;
        }
        const std::string who = quoted(file->path);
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

std::string recorded_for(const SealedHash& h, const SealedFileNow& now, bool& same) {
    if (!h.sha256.empty()) {
        same = h.sha256 == now.sha256;
        return "SHA-256";
    }
    same = h.sha1 == now.sha1;
    return "SHA-1";
}

const std::string& digest_of(const SealedFileNow& now, std::size_t size) {
    return size == 20 ? now.sha1 : size == 48 ? now.sha384 : now.sha256;
}

void seal_rows(const MachOInputs& in, MacFindings& out) {
    const SealInputs& seal = in.seal;
    const std::string fix =
        "Seal the bundle again after the last change: launcher-bundle seal APP, or codesign --force --sign - APP "
        "(a product handed to others: with its Developer ID in place of -, then notarised again, as "
        "docs/signing.md says); or remove Contents/_CodeSignature if the bundle is not meant to be sealed.";
    const std::string effect =
        ": codesign --verify fails, and once downloaded (quarantined) Finder calls the app \"damaged\".";
    if (seal.present) {
        const std::string problem = !seal.unread_reason.empty() ? seal.unread_reason : seal.record.problem;
        if (!problem.empty())
            add(out, "seal-broken", Severity::kError, seal.path,
                "The bundle's seal " + quoted(seal.path) + " cannot be read (" + problem + ")" + effect, fix);
        for (const SealedFileNow& now : seal.files) {
            const auto entry = seal.record.files.find(now.name);
            if (entry == seal.record.files.end()) continue;
            const std::string sealed = "Contents/" + now.name;
            if (!now.read) {
                add(out, "seal-broken", Severity::kError, sealed,
                    quoted(sealed) + " is sealed but cannot be read now (" + now.unread_reason + ")" + effect,
                    fix);
                continue;
            }
            bool same = false;
            const std::string kind = recorded_for(entry->second, now, same);
            if (!same)
                add(out, "seal-broken", Severity::kError, sealed,
                    quoted(sealed) + " differs from the " + kind +
                        " hash the seal records for it: it changed after "
                        "the bundle was signed" +
                        effect,
                    fix);
        }
    }
    // The executable's signature binds Info.plist and the seal in its special
    // slots, whatever CodeResources says.
    if (!in.executable.read) return;
    for (const Slice& s : in.executable.facts.slices) {
        const macho::CodeDirectory& cd = s.signature.directory;
        if (!s.signature.has_code_directory) continue;
        const SealedFileNow* plist = nullptr;
        for (const SealedFileNow& now : seal.files)
            if (now.name == "Info.plist") plist = &now;
        if (!cd.info_plist_hash.empty() && plist != nullptr && plist->read &&
            digest_of(*plist, cd.hash_size).substr(0, cd.hash_size) != cd.info_plist_hash)
            add(out, "seal-broken", Severity::kError, "Contents/Info.plist",
                "\"Contents/Info.plist\" differs from the hash the bundle executable's signature (" + s.cpu +
                    " slice) records for it: it changed after signing" + effect,
                fix);
        if (!cd.resources_hash.empty() && seal.present && seal.unread_reason.empty()) {
            SealedFileNow self;
            self.sha1 = seal.sha1;
            self.sha256 = seal.sha256;
            self.sha384 = seal.sha384;
            if (digest_of(self, cd.hash_size).substr(0, cd.hash_size) != cd.resources_hash)
                add(out, "seal-broken", Severity::kError, seal.path,
                    quoted(seal.path) + " differs from the hash the bundle executable's signature (" + s.cpu +
                        " slice) records for it: it was rewritten after signing" + effect,
                    fix);
        }
        break;  // every slice's directory binds the same two files
    }
}

}  // namespace

bool parse_version_text(const std::string& text, macho::Version& version) {
    unsigned parts[3] = {0, 0, 0};
    std::size_t count = 0, at = 0;
    while (count < 3) {
        std::size_t end = at;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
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

MacFindings macho_findings(const MachOInputs& in, const HostFacts& host) {
    MacFindings out;
    executable_rows(in.executable, out);
    signature_rows(in.executable, "bundle executable", out);
    signature_rows(in.korvane, "korvane", out);
    minos_rows(in, out);
    korvane_rows(in, out);
    host_rows(in, host, out);
    seal_rows(in, out);
    return out;
}

}  // namespace launcher_check
