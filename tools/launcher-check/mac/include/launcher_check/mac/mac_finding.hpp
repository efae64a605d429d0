#pragma once

#include <string>
#include <vector>

namespace launcher_check {

// What a Mac does after the launcher's own rules: the kernel's and the
// system's refusals that the files alone foretell. The ids are stable: scripts
// and the documentation key on them.
enum class Severity {
    kError,    // the bundle or korvane will not start on the Macs it names
    kWarning,  // it starts only on some Macs, or only after the user acts
    kNote,     // worth knowing; nothing fails because of it
};

struct MacFinding {
    std::string id;  // e.g. "arm64-unsigned"
    Severity severity = Severity::kWarning;
    std::string subject;  // the file or directory it is about, as bytes
    std::string text;     // what happens on the Mac, in words
    std::string fix;      // what to do about it
};

using MacFindings = std::vector<MacFinding>;

// What the running system is, where the checker runs on a Mac: only there do
// the host findings apply. Elsewhere `checked` is false and the host rows say
// they were not checked on this system.
struct HostFacts {
    bool checked = false;
    std::string cpu;           // "arm64" or "x86_64"
    bool rosetta = false;      // Rosetta 2 is installed (meaningful on arm64)
    int macos[3] = {0, 0, 0};  // the running macOS version: major, minor, patch
};

// "error", "warning", "note": the words of the text report and the JSON.
inline const char* severity_name(Severity severity) {
    switch (severity) {
    case Severity::kError: return "error";
    case Severity::kWarning: return "warning";
    case Severity::kNote: return "note";
    }
    return "note";
}

}  // namespace launcher_check
