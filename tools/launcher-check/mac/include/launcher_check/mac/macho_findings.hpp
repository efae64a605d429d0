#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher_check/mac/code_resources.hpp"
#include "launcher_check/mac/mac_finding.hpp"
#include "macho/facts.hpp"

namespace launcher_check {

// One file the Mac would start, as the probe found it.
struct ProbedFile {
    std::string path;           // as the findings name it
    bool read = false;          // opened as a regular file and read
    std::string unread_reason;  // why not, in the system's words ("No such file or directory")
    // For the bundle executable: "" when Info.plist's CFBundleExecutable
    // named the launcher path itself, else a sentence on which file was
    // judged and why (another name, or none that could be read).
    std::string named_how;
    macho::Facts facts;
};

// A file the bundle's seal covers, as it is now.
struct SealedFileNow {
    std::string name;  // relative to Contents/, as CodeResources names it
    bool read = false;
    std::string unread_reason;
    bool missing = false;     // no such name (lstat found nothing)
    bool is_symlink = false;  // a symbolic link, not followed: `link_target` is its text
    std::string link_target;
    std::string sha1, sha256, sha384;  // raw digests of its bytes, when read
};

struct SealInputs {
    bool present = false;  // Contents/_CodeSignature/CodeResources exists
    std::string path;
    std::string unread_reason;  // present but not readable
    SealRecord record;
    std::string sha1, sha256, sha384;  // of CodeResources itself
    // "Resources/launcher-target", "Info.plist", then every other name
    // `files2` records, up to kMostSealedFilesChecked and the check's budget.
    std::vector<SealedFileNow> files;
    bool files_stopped = false;  // a bound ended the list before every sealed name was looked at
};

constexpr std::size_t kMostSealedFilesChecked = 20000;

struct MachOInputs {
    ProbedFile executable;                  // Contents/MacOS/<CFBundleExecutable>: what the Mac starts
    ProbedFile korvane;                     // the target "launcher-target" names
    std::optional<std::string> ls_minimum;  // Info.plist's LSMinimumSystemVersion, as text
    SealInputs seal;
    bool ticket_stapled = false;  // Contents/CodeResources: a stapled notarization ticket
    // Where the check's budget ended the hashing before all pages were seen.
    bool budget_spent = false;
};

// The findings about what a Mac does with these files after the launcher's
// own rules: the kernel's signature and architecture checks, dyld's minimum
// system, LaunchServices' refusal of what is not a Mach-O, and the seal.
// Pure. The host rows (host-needs-rosetta, host-below-minos) speak only when
// `host.checked`. A korvane that was not read, or is a "#!" script, gets no
// Mach-O rows: the launcher's own rules say what happens to it.
MacFindings macho_findings(const MachOInputs& in, const HostFacts& host);

// "14", "10.13.2" as a version; false for anything else (an empty text, a
// letter, more than three parts).
bool parse_version_text(const std::string& text, macho::Version& version);

// The inputs of macho_findings from the files: the bundle executable, which
// is the file Contents/Info.plist's CFBundleExecutable names in the directory
// of `executable_path` (the launcher path modelled; its bundle's Contents is
// the directory above its directory), or `executable_path` itself where
// Info.plist names none; the korvane at `korvane_path` (as "launcher-target"
// names it after the launcher's rules), Info.plist's LSMinimumSystemVersion
// and Contents/_CodeSignature/CodeResources with the files it seals.
//
// Every file is opened O_RDONLY | O_NONBLOCK | O_NOCTTY and judged by fstat on
// the descriptor: only a regular file is read, never a named pipe or a device,
// whatever a name turned into meanwhile. The bundle executable is looked up
// in its directory's descriptor, and only under a plain file name (no "/",
// not "." or ".."): what Info.plist says never opens a file outside
// Contents/MacOS, though a link there is followed as execve follows it. The korvane is followed through symbolic links, as execve
// follows them; the seal and the files it covers are opened O_NOFOLLOW, as
// the seal records a link as a link.
// Each Mach-O is read once, its pages hashed in large blocks. To be called
// from the process that reads the user's files (not root's): it reads
// whatever the paths name.
MachOInputs probe_macho_inputs(const std::string& executable_path, const std::string& korvane_path);

// The one call for the inspection: probe_macho_inputs, then macho_findings.
//   f.mac_findings = macho_findings_for(f.launcher_path, <korvane's path>, host);
MacFindings macho_findings_for(const std::string& executable_path, const std::string& korvane_path,
                               const HostFacts& host);

}  // namespace launcher_check
