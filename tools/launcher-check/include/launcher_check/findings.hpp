#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "launcher_check/mac/mac_finding.hpp"

namespace launcher_check {

// How the launcher's run would end, each with the checker's own exit status.
enum class Verdict {
    kHandOver,  // the process becomes korvane
    kDialog,    // failure dialog, launcher status 1
    kReport,    // crash report on standard error, launcher status 217
    kWait,      // the launcher would block reading a named pipe or device
};

// The machine whose launch a check foresees.
enum class Machine {
    kHost,  // this machine, with its dialog runner and its files
    kMac,   // a Mac: its dialog runner /usr/bin/osascript is part of every macOS
};

// One of the launcher's decisions as the checker saw it.
struct Check {
    std::string what;  // e.g. "existence test on \"/opt/prog/korvane\""
    bool passed = false;
    std::string detail;  // the system's answer in words
};

// The hand-over the launcher would make.
struct HandOver {
    std::string working_directory;
    std::string path;
    std::string arguments[2];
};

// The first line of "launcher-target" and what the launcher makes of it. The
// line and the value hold at most kKeptLineBytes of their bytes; the sizes
// are the whole line's and the whole value's.
struct FirstLine {
    std::string line;
    std::size_t line_size = 0;
    std::string line_end;  // the line end's bytes
    std::string line_end_name;
    std::string value;
    std::size_t value_size = 0;
    std::string target_path;
};

// What was read of "launcher-target" and all that is made of it: present
// once the file has been opened, so that leaving the content out is one reset.
struct Content {
    std::size_t bytes_read = 0;
    std::size_t blocks_read = 0;
    std::optional<FirstLine> first_line;  // once the first line has been read
    std::optional<HandOver> hand_over;
};

// How the launcher's run would end, and why.
struct Outcome {
    Verdict verdict = Verdict::kDialog;
    std::string failed_step;  // empty for a hand-over
    std::string reason;       // why it fails, with the system's words
    std::string fix;          // what to change
    std::string report_line;  // the report's failure line, for kReport
};

// Everything the checker found, in the order the launcher meets it. Byte
// strings (paths, the line, the value) are kept as bytes; the notes, reasons
// and warnings are prose that already show their paths escaped.
struct Findings {
    std::string launcher_path;
    std::string launcher_path_note;
    std::string resources_dir;
    std::vector<std::string> resources_notes;
    std::string start_directory;  // where the launcher would start: this process's cwd
    std::string dialog_runner;    // the dialog runner's path, as the launcher was built with it
    // Where the launcher would be when it starts the dialog runner: the start
    // directory, or the program directory once the chdir before a failed execve worked.
    std::string dialog_directory;
    // Whether the dialog runner exists and may be executed; empty where the
    // launcher would not get to the dialog.
    std::optional<bool> dialog_runner_executable;

    std::string launcher_target;  // full name of the file
    bool launcher_target_passes = false;
    std::string launcher_target_detail;

    std::optional<Content> content;

    std::vector<Check> checks;
    std::vector<std::string> warnings;

    Outcome outcome;
    std::vector<std::string> notes;  // what the verdict cannot foresee
    // Why the content of "launcher-target" is left out, when it is: the
    // content is then absent, and so are the checks, warnings and notes made
    // of it; the verdict is not.
    std::string withheld;
    // The reading stopped at its budget of bytes or time before the first
    // line ended: what follows from the line is foreseen from its bytes read.
    bool estimated = false;

    // What the Mac does beyond the launcher's rules, beside the verdict: it
    // changes neither the verdict nor the exit status.
    MacFindings mac_findings;
    // The Mac the host findings were judged for; not checked elsewhere.
    HostFacts host;
    // The machine the verdict and the status answer for, and why, in words:
    // what the bundle executable is, or the option that chose it.
    Machine machine = Machine::kHost;
    std::string machine_reason;

    // The first line, when it has been read and is not withheld.
    const FirstLine* first_line() const {
        return content && content->first_line ? &*content->first_line : nullptr;
    }
    const HandOver* hand_over() const {
        return content && content->hand_over ? &*content->hand_over : nullptr;
    }
};

}  // namespace launcher_check
