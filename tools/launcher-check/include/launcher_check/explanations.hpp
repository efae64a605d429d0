#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "launcher_check/findings.hpp"
#include "launcher_check/line_facts.hpp"
#include "launcher_check/probes.hpp"

namespace launcher_check {

// The sentences of the findings, made of what the probes found and of the
// findings so far. Nothing here asks the system: whatever a sentence needs to
// know about a name was probed before and is handed in.

// A name or line as a person reads it; one longer than any name the system
// takes is cut (a first line can be gigabytes).
std::string quoted(std::string_view bytes);
// `name`, made from the value of `f`'s first line, which may have been cut
// to the bytes the checker keeps, as a person reads it with its real size; a
// name cut short by a NUL is exact.
std::string quoted_from_value(const Findings& f, std::string_view name);
std::string error_text(int error);

// "a regular file", "a directory", "a named pipe (FIFO)", ...
const char* kind_name(mode_t mode);
// What stat said a name is, or that it could not tell and why.
std::string kind_text(const Kind& kind);
// Why a name is not there: a refused search, a dangling link, or the
// system's error alone.
std::string absence_text(const Absence& absence);
// Why `probe`'s name fails the existence test: absent, or a directory.
std::string why_absent(const NameProbe& probe);

// Why the execve that `probe` looked at would fail, in the system's words;
// "" when nothing stands in its way. `user` names who was asked for ("uid
// 501"); with `explain_absence`, a name that is not there is told apart as a
// refused search or a dangling link, else only by the system's error.
std::string why_exec_fails(const ExecProbe& probe, const std::string& user, bool explain_absence);
// What to change so that korvane, found as `shown`, may be executed.
std::string exec_fix(const ExecProbe& probe, const std::string& shown);

// No usable "launcher-target": `target` is what was probed of it,
// `resources_dir` of the directory that should hold it.
Outcome launcher_target_missing(const Findings& f, const NameProbe& target, const NameProbe& resources_dir);

// open, read or close of "launcher-target" failing with `error`: the launcher
// does not expect that and ends through its report.
Outcome io_call_fails(const Findings& f, const char* call, int error);
// "launcher-target" is a named pipe; `how` adds when it was found to be one.
Outcome named_pipe(const Findings& f, const char* how);
// Opening "launcher-target" would wait, with `error` (EAGAIN).
Outcome open_waits(const Findings& f, int error);
// What a file that the checker does not read is (a device, a socket, or a
// file of the pseudo file system `file_system`), and what the launcher would
// do with it.
std::string unread_kind(mode_t mode, const char* file_system);
Outcome unread_file(const Findings& f, mode_t mode, const char* file_system);
// The read would wait for more (`read_error`, EAGAIN) before the line ends.
Outcome read_waits(const Findings& f, int read_error);

// The first line of a file that held `bytes_read` bytes is empty once
// trimmed; `more_lines` when something follows on a later line.
Outcome value_empty(const Findings& f, std::size_t bytes_read, bool more_lines);

// korvane, `target` in the program directory `dir`, fails the existence test.
// Where the value itself makes the launcher look for the wrong name (a NUL,
// a final backslash, a byte-order mark), that is the reason.
Outcome target_missing(const Findings& f, const ValueFacts& facts, const std::string& target,
                       const std::string& dir, const NameProbe& target_probe, const NameProbe& dir_probe);

// The launcher's execve of korvane, made after its chdir.
struct ExecStep {
    bool from_inside = false;  // a relative name looked up inside the program directory
    std::string name;          // what execve resolves
    std::string shown;         // the same name as a person finds it
    std::string what;          // the check's name
};
// The execve that `step` describes fails: `why` is why_exec_fails of `probe`.
Outcome exec_fails(const Findings& f, const ExecStep& step, const ExecProbe& probe, const std::string& why,
                   const std::string& target, const std::string& dir);

// The dialog that `dialog` ends with cannot be shown: its runner cannot be
// executed (`why`), so the launcher ends through its report instead.
Outcome runner_cannot_start(const Outcome& dialog, const std::string& runner, const std::string& why);
// The runner may be executed; what it does once started is not foreseen.
std::string runner_note(const std::string& runner);
// What execve of korvane may still refuse, and how the launcher would end
// then: `runner_why` is why the runner cannot start ("" when it can).
std::string unforeseen_exec_note(const std::string& runner, const std::string& runner_why);

// The dialog runner of every Mac: the launcher for macOS is built with it,
// and every macOS has it.
inline constexpr std::string_view kMacDialogRunner = "/usr/bin/osascript";
// The runner's check line where the check answers for a Mac from elsewhere.
std::string mac_runner_detail();

// A first line of `line_size` bytes, longer than the checker keeps.
std::string long_line_note(std::size_t line_size);

}  // namespace launcher_check
