/*
 * Turns facts already gathered about an app bundle into findings for the user, each with an id, a
 * severity, a subject path and a suggested fix. Nothing here touches the disk:
 * surroundings_findings reads a Surroundings value, and the builders in the unnamed namespace only
 * put words to one fact each. The path tests are plain string work, so they judge a path as it is
 * spelled. Findings come out in a fixed order: quarantine, translocation, stray files, then
 * unsigned code.
 */
#include "launcher_check/mac/surroundings.hpp"

#include <algorithm>

#include "text/affixes.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_check {
namespace {

using text::ends_with;
using text::join_path;
using text::quote_bytes;
using text::starts_with;

MacFinding quarantined(const Surroundings& s) {
    MacFinding f;
    f.id = "quarantined";
    f.severity = Severity::kWarning;
    f.subject = s.bundle;
    f.text =
        "The bundle carries the quarantine attribute com.apple.quarantine (" + quote_bytes(s.quarantine) +
        "), which the browser or the program that downloaded it set. On the first open Gatekeeper assesses "
        "the bundle: one that is not notarised is refused, and since macOS 15 Control-click and \"Open\" no "
        "longer open it (the user has to allow it in System Settings, Privacy & Security). Opened in place, "
        "a quarantined bundle is run from a random read-only App Translocation mount.";
    f.fix =
        "Notarise the bundle before it is downloaded; for in-house use remove the attribute with "
        "\"xattr -dr com.apple.quarantine\" on the bundle; or ship it in an Installer package, whose "
        "installed files are not quarantined.";
    return f;
}

// Rests on the bundle's path alone, so it can appear without the quarantine finding. It is a note
// where the other findings here are warnings, since the launcher itself keeps working from such a
// mount.
MacFinding translocated(const Surroundings& s) {
    MacFinding f;
    f.id = "translocated";
    f.severity = Severity::kNote;
    f.subject = s.bundle;
    f.text =
        "The bundle is being run from an App Translocation mount: macOS ran a quarantined bundle that was "
        "opened where it was downloaded from a random, read-only copy under the user's temporary folder. "
        "The launcher still works there: \"launcher-target\" is read inside the copy, and korvane's program "
        "directory is a path outside the bundle, so it is found as before; only what looks for files beside "
        "the bundle or writes inside it fails.";
    f.fix =
        "Nothing for the launcher. For what needs files beside the bundle: move the bundle with Finder to "
        "/Applications (or another folder) and open it from there, since a bundle moved by the user is no "
        "longer translocated; notarising it or removing its quarantine attribute avoids the translocation "
        "too.";
    return f;
}

// `name` is relative to the bundle. A name that is not AppleDouble is described as lying beside
// "Contents", so other files deeper in the bundle must not be passed here. `more` is the number of
// files left out, and 0 adds no sentence.
MacFinding stray(const Surroundings& s, const std::string& name, std::size_t more) {
    MacFinding f;
    f.id = "stray-bundle-file";
    f.severity = Severity::kWarning;
    f.subject = join_path(s.bundle, name);
    // The last component decides, not the whole relative path: "Contents/Resources/._a.txt" does
    // not start with "._", but its base name "._a.txt" does.
    const bool apple_double = is_apple_double(text::base_name(name));
    f.text =
        apple_double
            ? "An AppleDouble file (\"._\"), which a copy through a file system without extended "
              "attributes (a FAT or SMB volume, an archive made by such a tool) leaves beside each file. "
              "In a signed bundle it is a file the seal does not list: \"codesign --verify\" fails, and a "
              "quarantined copy is refused as \"damaged\"; an unsigned bundle cannot be signed with it."
            : "A file beside \"Contents\" at the bundle's root. The code signature seals only what is "
              "inside \"Contents\": codesign refuses to sign the bundle (\"unsealed contents present in "
              "the bundle root\"), and a signed bundle with it no longer verifies.";
    if (more > 0) f.text += " " + std::to_string(more) + " more such files follow in the bundle, not shown.";
    f.fix = apple_double
                ? "Remove the \"._\" files (\"dot_clean\" on the Mac, or \"find . -name '._*' -delete\"), "
                  "and copy the bundle with a tool that keeps extended attributes (ditto, an archive "
                  "made by ditto -c -k)."
                : "Move the file into Contents (Contents/Resources for data), or remove it; a signed bundle "
                  "then is sealed again: launcher-bundle seal APP, or codesign --force --sign - APP.";
    return f;
}

MacFinding unsigned_code(const Surroundings& s, const std::string& relative, std::size_t more) {
    MacFinding f;
    f.id = "macho-unsigned-in-bundle";
    f.severity = Severity::kWarning;
    f.subject = s.bundle + "/" + relative;
    f.text =
        "A Mach-O file in the bundle with a slice that carries no code signature (notary service: \"The "
        "binary is not signed.\"; codesign --verify --deep: \"code object is not signed at all\"). On Apple "
        "silicon the system refuses to run or load unsigned arm64 code.";
    if (more > 0) f.text += " " + std::to_string(more) + " more such files follow in the bundle, not shown.";
    // The order in the advice matters: signing changes the file's bytes, and the bundle's seal
    // covers the code inside it, so sealing has to come last.
    f.fix =
        "Sign it (ad hoc at least, as a new file: codesign --sign - --force PATH), then seal the bundle "
        "again: launcher-bundle seal " +
        text::quote_bytes(s.bundle) + ".";
    return f;
}

}  // namespace

// Gives the bundle's path without a trailing slash, or "" when the directory is not a bundle's
// resources. "/Applications/A.app/Contents/Resources/" gives "/Applications/A.app"; the same path
// without its final slash gives "", so callers must keep that slash.
std::string bundle_of_resources(std::string_view resources_dir) {
    constexpr std::string_view kContentsResources = "/Contents/Resources/";
    if (!ends_with(resources_dir, kContentsResources)) return "";
    return std::string(resources_dir.substr(0, resources_dir.size() - kContentsResources.size()));
}

// True only for a path below an "AppTranslocation" directory inside the per-user temporary
// folders. The same component elsewhere, as in "/Users/me/AppTranslocation/A.app", does not count.
bool is_translocated(std::string_view bundle) {
    std::string_view rest;
    // On macOS "/var" is a symbolic link to "/private/var", so the same mount can be spelled
    // either way and both prefixes are accepted.
    if (starts_with(bundle, "/private/var/folders/")) {
        rest = bundle.substr(std::string_view("/private/var/folders/").size());
    } else if (starts_with(bundle, "/var/folders/")) {
        rest = bundle.substr(std::string_view("/var/folders/").size());
    } else {
        return false;
    }
    constexpr std::string_view kComponent = "AppTranslocation";
    // Whole components are compared, so "AppTranslocation2" does not match. After the last
    // component `end` is rest.size() and `at` becomes one more, which ends the loop before substr
    // could be given a position out of range.
    for (std::size_t at = 0; at <= rest.size();) {
        const std::size_t end = std::min(rest.find('/', at), rest.size());
        // Something must follow the component: "ab/T/AppTranslocation/X/d/A.app" is a match, while
        // a path ending in "AppTranslocation" is the directory itself and not a bundle in it.
        if (rest.substr(at, end - at) == kComponent) return end < rest.size();
        at = end + 1;
    }
    return false;
}

// Expects a bare file name, not a path. The length test keeps out a file called just "._", which
// has no name after the prefix.
bool is_apple_double(std::string_view name) { return name.size() > 2 && starts_with(name, "._"); }

MacFindings surroundings_findings(const Surroundings& s) {
    MacFindings out;
    // An empty path means there is no bundle to speak of, so the other fields are ignored.
    if (s.bundle.empty()) return out;
    // The attribute counts only if it was really looked for; an unchecked one yields no finding
    // either way.
    if (s.quarantine_checked && s.quarantined) out.push_back(quarantined(s));
    if (is_translocated(s.bundle)) out.push_back(translocated(s));
    const std::size_t shown = std::min(s.stray_files.size(), kMostStrayFindings);
    for (std::size_t i = 0; i < shown; ++i) {
        // Only the last finding shown carries the count of the rest. With 8 files and a limit of
        // 5, the findings for i = 0 to 3 get 0 and the one for i = 4 gets 3. An empty list never
        // enters the loop.
        const std::size_t more = i + 1 == shown ? s.stray_files.size() - shown : 0;
        out.push_back(stray(s, s.stray_files[i], more));
    }
    // Unsigned files have the same limit but are counted apart, so many stray files cannot crowd
    // them out.
    const std::size_t code = std::min(s.unsigned_code.size(), kMostStrayFindings);
    for (std::size_t i = 0; i < code; ++i) {
        const std::size_t more = i + 1 == code ? s.unsigned_code.size() - code : 0;
        out.push_back(unsigned_code(s, s.unsigned_code[i], more));
    }
    return out;
}

}  // namespace launcher_check
