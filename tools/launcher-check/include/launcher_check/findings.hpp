#pragma once

#include <optional>
#include <string>
#include <vector>

namespace launcher_check {

// How the launcher's run would end, each with the checker's own exit status.
enum class Verdict {
    kHandOver,  // the process becomes korvane
    kDialog,    // failure dialog, launcher status 1
    kReport,    // crash report on standard error, launcher status 217
    kWait,      // the launcher would block reading a named pipe or device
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

    // Present once the first line has been read.
    // The first line and the value hold at most kKeptLineBytes of their
    // bytes; the sizes are the whole line's and the whole value's.
    std::optional<std::string> first_line;
    std::size_t first_line_size = 0;
    std::optional<std::string> line_end;  // the line end's bytes
    std::optional<std::string> line_end_name;
    std::size_t bytes_read = 0;
    std::size_t blocks_read = 0;
    std::optional<std::string> value;
    std::size_t value_size = 0;
    std::optional<std::string> target_path;

    std::vector<Check> checks;
    std::vector<std::string> warnings;

    Verdict verdict = Verdict::kDialog;
    std::string failed_step;  // empty for a hand-over
    std::string reason;       // why it fails, with the system's words
    std::string fix;          // what to change
    std::string report_line;  // the report's failure line, for kReport
    std::optional<HandOver> hand_over;
    std::vector<std::string> notes;  // what the verdict cannot foresee
    // Why the content of "launcher-target" is left out, when it is: the first
    // line and everything made of it (value, paths, hand-over, the checks and
    // warnings about them) are then absent, the verdict is not.
    std::string withheld;
    // The reading stopped at its budget of bytes or time before the first
    // line ended: what follows from the line is foreseen from its bytes read.
    bool estimated = false;
};

}  // namespace launcher_check
