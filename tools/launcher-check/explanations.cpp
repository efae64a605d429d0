/*
 * Puts into words what the checker's probes have found. The functions take findings and probe
 * results and return either an Outcome (the verdict, the step that fails, the reason and the fix)
 * or a phrase or note to be used in one; they look at no file themselves. Most outcomes are put
 * together by failing(), while runner_cannot_start builds on a dialog outcome made earlier. The
 * smaller phrases, such as absence_text and why_absent, are fitted into longer sentences, so their
 * articles, capitals and full stops must suit the text around them.
 */
#include "launcher_check/explanations.hpp"

#include <cerrno>
#include <cstring>

#include "launcher/exit_status.hpp"
#include "launcher/failure.hpp"
#include "launcher/io_failure.hpp"
#include "launcher/runner_result.hpp"
#include "launcher/target_path.hpp"
#include "launcher_check/bounded_line.hpp"
#include "launcher_check/mac/surroundings.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_check {
namespace {

using text::base_name;
using text::join_path;
using text::parent_of;
using text::quote_head;

// The launcher's status when it ends through its crash report.
const std::string kReportStatus = std::to_string(launcher::kExitUncaughtFailure);

// The launcher's crash report for memory that runs out, as its report line.
std::string out_of_memory_line() {
    return std::string(launcher::kOutOfMemoryName) + ": " + launcher::kOutOfMemoryMessage;
}

// Leaves report_line at its default. The two outcomes that end in the crash report, io_call_fails
// and runner_cannot_start, fill it in themselves.
Outcome failing(Verdict verdict, std::string step, std::string reason, std::string fix) {
    Outcome o;
    o.verdict = verdict;
    o.failed_step = std::move(step);
    o.reason = std::move(reason);
    o.fix = std::move(fix);
    return o;
}

// The command that writes the program directory into the bundle, for a
// bundle's Contents/Resources; empty for a launcher started elsewhere.
std::string retarget_command(const Findings& f, const std::string& dir) {
    // `dir` goes into the command unquoted: the callers here pass the placeholder DIR, and a real
    // path with a space in it would need quoted().
    const std::string bundle = bundle_of_resources(f.resources_dir);
    if (bundle.empty()) return "";
    return "launcher-bundle retarget " + quoted(bundle) + " " + dir;
}

// "Write DIR into launcher-target" in the words of the tool that does it.
std::string write_program_dir(const Findings& f, const std::string& dir) {
    const std::string command = retarget_command(f, dir);
    // Outside a bundle there is no retarget command to offer, so the advice is to edit the file by
    // hand. Neither form has a capital or a full stop, as the callers place it inside a sentence.
    if (command.empty()) return "write " + dir + " as the first line of " + quoted(f.launcher_target);
    return "write it into the bundle: " + command;
}

// ", or write it anew: launcher-bundle retarget APP DIR", for a bundle.
std::string rewritten_by(const Findings& f) {
    // The text begins with its own comma and has no full stop, so a caller can put it before the
    // closing "." whether or not it is empty.
    const std::string command = retarget_command(f, "DIR");
    return command.empty() ? "" : ", or write it anew: " + command;
}

std::string replace_with_regular_file(const Findings& f) {
    return "Replace " + quoted(f.launcher_target) + " with a regular file holding the program directory.";
}

// A reason and what to change, a sentence each.
struct Explanation {
    // A clause without a full stop: target_missing sets it after "and", a colon or a semicolon.
    // `fix`, in contrast, is complete, with its capital and its full stop.
    std::string why;
    std::string fix;
};

// Why the program directory holds no korvane, when it is no directory at all.
Explanation program_dir_is_wrong(const Findings& f, const std::string& dir, const NameProbe& dir_probe) {
    // kind.mode means something only when kind.known is set, so this case has to come before the
    // one that names the kind.
    if (!dir_probe.kind.known) {
        return {"the program directory " + quoted_from_value(f, dir) + " does not exist (" +
                    why_absent(dir_probe) + ")",
                "Install the program in " + quoted_from_value(f, dir) +
                    ", or, where korvane is installed elsewhere (DIR), " + write_program_dir(f, "DIR") + "."};
    }
    Explanation e;
    e.why = "the program directory " + quoted_from_value(f, dir) + " is " + kind_name(dir_probe.kind.mode) +
            ", not a directory (" + error_text(ENOTDIR) + ")";
    e.fix = "The first line must name the directory that holds korvane, not a file";
    // Catches a first line that names the program instead of its directory: for
    // "/opt/prog/korvane" the fix can point to the parent, "/opt/prog". A bare "korvane" has no
    // slash and so no parent written in it to suggest.
    const bool names_korvane =
        dir.find('/') != std::string::npos && base_name(dir) == launcher::kTargetExecutableName;
    e.fix += names_korvane ? ": here " + quoted(parent_of(dir)) + "." : std::string(".");
    return e;
}

// Why `target` fails the existence test, told by the names alone.
Explanation target_is_missing(const Findings& f, const std::string& target, const std::string& dir,
                              const NameProbe& target_probe, const NameProbe& dir_probe) {
    // The order of the cases below matters. A name that was found has no absence to explain, so
    // that is settled first. A name that is too long, or a directory that may not be searched, is
    // told before the program directory is judged, since the same error can make that directory
    // look missing as well.
    const int error = target_probe.absence.error;
    // The name is there and yet the existence test fails, which the launcher's rules do for a
    // directory. EISDIR is chosen here to describe that; it does not come from the probe.
    if (target_probe.found) {
        return {quoted_from_value(f, target) + " is a directory (" + error_text(EISDIR) +
                    "), which counts as missing",
                "korvane must be the program file itself, not a directory."};
    }
    if (error == ENAMETOOLONG) {
        return {"the name is longer than the system takes (" + error_text(error) + ")",
                "The first line must hold the path of the program directory and nothing else; it is " +
                    std::to_string(f.first_line()->line_size) + " bytes long."};
    }
    // Concerns the directories on the way and not korvane's own mode: looking up a name needs
    // search permission on each directory of the path, but no permission on the file itself.
    if (error == EACCES) {
        return {"this user may not search a directory on the way to " + quoted_from_value(f, target) + " (" +
                    error_text(error) + ")",
                "Give every directory on the path search permission for the user, for example chmod a+x."};
    }
    // Must come before the test of the program directory: that directory may well exist, and
    // "holds no korvane" would be wrong when a link of that name is in it.
    if (target_probe.absence.dangling_link) {
        return {quoted_from_value(f, target) + " is a symbolic link that leads nowhere (" +
                    error_text(error) + ")",
                "Point the link at the installed program."};
    }
    if (dir_probe.is_directory()) {
        return {"the program directory " + quoted_from_value(f, dir) + " exists but holds no \"korvane\" (" +
                    error_text(error) + ")",
                "Install korvane in " + quoted_from_value(f, dir) +
                    " (the name is exactly \"korvane\"), or, where it is installed elsewhere (DIR), " +
                    write_program_dir(f, "DIR") + "."};
    }
    return program_dir_is_wrong(f, dir, dir_probe);
}

}  // namespace

// Passes the full length as the size, so the text counts as whole. For a name built from the
// launcher-target value use quoted_from_value, which allows for bytes that were not kept.
std::string quoted(std::string_view bytes) { return quote_head(bytes, bytes.size()); }

// Quotes a name made from the value, of which only the head may have been kept. Were 4096 of 5000
// bytes kept, `cut` would be 904, and the kept head with "/korvane" appended, 4104 bytes, would be
// quoted with the size 5008. The first line must have been read before this is called, since
// f.first_line() is dereferenced without a test.
std::string quoted_from_value(const Findings& f, std::string_view name) {
    const FirstLine& line = *f.first_line();
    const std::size_t cut = line.value_size - line.value.size();
    // A name shorter than the kept head, such as one that ends at a NUL, does not reach the place
    // where bytes were dropped, so its own size is the true one.
    if (cut == 0 || name.size() < line.value.size()) return quoted(name);
    return quote_head(name, name.size() + cut);
}

// Copies the text at once, because a later strerror call may overwrite the buffer it returned.
std::string error_text(int error) { return std::strerror(error); }

// The names carry their article because callers put them straight after "is". They are string
// literals, so the pointer stays valid.
const char* kind_name(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of unknown type";
}

// Both forms fit after "is". The error is told only when the type is not known, and the mode is
// read only when it is.
std::string kind_text(const Kind& kind) {
    if (!kind.known) return "of a type stat cannot tell (" + error_text(kind.error) + ")";
    return kind_name(kind.mode);
}

std::string absence_text(const Absence& absence) {
    const std::string error = error_text(absence.error);
    // Tested ahead of dangling_link, so an absence with both marks is told as a matter of
    // permission. target_is_missing keeps the same order, and the two should agree.
    if (absence.error == EACCES)
        return "this user may not search a directory on the way to it (" + error + ")";
    if (absence.dangling_link) return "it is a symbolic link that leads nowhere (" + error + ")";
    return error;
}

std::string why_absent(const NameProbe& probe) {
    if (!probe.found) return absence_text(probe.absence);
    // A directory counts as missing for the launcher although its name is there, so EISDIR is
    // supplied here as the reason.
    if (probe.is_directory()) return "it is a directory (" + error_text(EISDIR) + ")";
    return "it exists";  // only when the file appeared between the two looks
}

// An empty result means that nothing stands in the way; unforeseen_exec_note reads an empty
// runner_why in that sense. With explain_absence the absence is told in full, with its
// unsearchable directory or dangling link, otherwise by the bare system error.
std::string why_exec_fails(const ExecProbe& probe, const std::string& user, bool explain_absence) {
    switch (probe.obstacle) {
    case ExecProbe::Obstacle::kNone: return "";
    case ExecProbe::Obstacle::kAbsent:
        return explain_absence ? absence_text(probe.absence) : error_text(probe.absence.error);
    // The error is execve's own for a file that is not regular, EACCES, named here because this
    // obstacle is told from the mode and not from a failed call.
    case ExecProbe::Obstacle::kNotRegular:
        return std::string("it is ") + kind_name(probe.mode) + ", which execve refuses (" +
               error_text(EACCES) + ")";
    case ExecProbe::Obstacle::kNotExecutable:
        return "not executable for this user (" + user + "): " + error_text(probe.exec_error);
    }
    return "";
}

// Gives the remedy for the obstacles that why_exec_fails explains, so a new kind of obstacle needs
// a case in both. Neither switch has a default, which lets a compiler warn about a kind left out.
// `shown` is the path as the user is to read it.
std::string exec_fix(const ExecProbe& probe, const std::string& shown) {
    switch (probe.obstacle) {
    case ExecProbe::Obstacle::kAbsent: return "Install korvane at " + quoted(shown) + ".";
    case ExecProbe::Obstacle::kNotRegular: return "korvane must be a regular program file.";
    case ExecProbe::Obstacle::kNotExecutable:
        return "Make it executable for everyone who opens the bundle: chmod a+x " + quoted(shown) + ".";
    case ExecProbe::Obstacle::kNone: break;
    }
    return "";
}

Outcome launcher_target_missing(const Findings& f, const NameProbe& target, const NameProbe& resources_dir) {
    std::string reason = "The launcher finds no usable \"launcher-target\": " + why_absent(target) +
                         ". Without it there is no program directory.";
    // With the whole resources directory gone, the missing file is only a symptom, so the reason
    // also asks whether this is the right bundle. The fix stays the same.
    if (!resources_dir.is_directory()) {
        reason += " The resources directory " + quoted(f.resources_dir) + " is not there either (" +
                  why_absent(resources_dir) +
                  "): is this the right bundle, and is the launcher in its Contents/MacOS?";
    }
    return failing(
        Verdict::kDialog, "finding \"launcher-target\"", reason,
        "Create " + quoted(f.launcher_target) +
            " as a regular file whose first line is the absolute path of the directory that holds korvane, for example /opt/prog" +
            rewritten_by(f) + ".");
}

// For a launcher-target that exists but cannot be opened or read. Its verdict is kReport and not
// kDialog, because the launcher shows its dialog only for failures it expects. `call` is used both
// in the failed step and in the middle of the reason, so it has to read well in both places.
Outcome io_call_fails(const Findings& f, const char* call, int error) {
    std::string fix =
        "Make " + quoted(f.launcher_target) + " a regular file that the user who opens the bundle may read";
    // chmod is offered only for EACCES; with other errors a change of mode is no known cure, and
    // the sentence simply ends.
    fix += error == EACCES ? ", for example: chmod a+r " + quoted(f.launcher_target) + "." : ".";
    Outcome o = failing(
        Verdict::kReport, std::string(call) + " \"launcher-target\"",
        "\"launcher-target\" passes the existence test, but " + std::string(call) +
            " fails: " + error_text(error) +
            ". The launcher does not expect that and ends through its crash report instead of the dialog.",
        fix);
    // Made from the launcher's own name and message function, so the foreseen line follows the
    // launcher's wording when that changes.
    o.report_line = std::string(launcher::kIoFailureName) + ": " + launcher::io_failure_message(error);
    return o;
}

// `how` is added directly after "named pipe", so it brings its own leading space or comma. It may
// be empty but not null.
Outcome named_pipe(const Findings& f, const char* how) {
    return failing(
        Verdict::kWait, "opening \"launcher-target\"",
        std::string("\"launcher-target\" is a named pipe") + how +
            ". The launcher's open waits until some program opens the pipe for writing, and its value is whatever that program writes first. The checker does not read it, so that it neither hangs nor takes data meant for the launcher.",
        replace_with_regular_file(f));
}

// `error` comes from an open that did not wait: on Linux an open with O_NONBLOCK fails with
// EWOULDBLOCK where a plain one waits for the holder of a lease to let go.
Outcome open_waits(const Findings& f, int error) {
    return failing(
        Verdict::kWait, "opening \"launcher-target\"",
        "Opening \"launcher-target\" would wait (" + error_text(error) +
            "): another program holds it, for example with a lease, and the launcher's open waits until that program lets go.",
        "Find the program that holds " + quoted(f.launcher_target) + " open, or try again later.");
}

std::string unread_kind(mode_t mode, const char* file_system) {
    // The file system is asked before the mode, since a file under /proc usually has the mode of a
    // regular file and would be described as an ordinary one.
    if (file_system != nullptr) return std::string("a file of ") + file_system;
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return kind_name(mode);
}

Outcome unread_file(const Findings& f, mode_t mode, const char* file_system) {
    // Continues the sentence that names the kind, so each text starts with its own comma or full
    // stop and leaves the last full stop to the return below. The file system again goes before
    // the mode, in step with unread_kind.
    std::string would;
    if (file_system != nullptr) {
        would =
            ", which the system makes as it is read and which a read may change (\"/proc/kmsg\" gives each kernel message once and waits while there is none). The launcher would read it all the same and take its first line from whatever it gives at that moment";
    } else if (S_ISCHR(mode)) {
        would =
            ". The launcher would open and read it: a terminal makes it wait until a line is typed there and takes that input from whoever reads the terminal; another device gives what it gives (\"/dev/null\" nothing, so the value is empty; \"/dev/zero\" no line end, until memory runs out)";
    } else if (S_ISBLK(mode)) {
        would =
            ". The launcher would read the device's first bytes (a disk's first sector) as its first line";
    } else {
        would = ". The launcher would open and read it all the same";
    }
    // The verdict is kWait for every kind that is left unread, also where the read would end at
    // once, as with /dev/null: without reading, the checker cannot say what the value would be.
    return failing(Verdict::kWait, "reading \"launcher-target\"",
                   "\"launcher-target\" is " + unread_kind(mode, file_system) + would +
                       ". The checker does not read it, since the read itself would take what it gives.",
                   replace_with_regular_file(f));
}

// Unlike named_pipe and unread_file, this is for a file that was opened and read in part: the data
// stopped without a line end, so the value cannot be known yet.
Outcome read_waits(const Findings& f, int read_error) {
    return failing(Verdict::kWait, "reading \"launcher-target\"",
                   "\"launcher-target\" has no more data ready (" + error_text(read_error) +
                       ") before its first line ends: the launcher would wait for more.",
                   replace_with_regular_file(f));
}

Outcome value_empty(const Findings& f, std::size_t bytes_read, bool more_lines) {
    std::string why;
    // Tells a file with no bytes from one whose first line trims to nothing. more_lines matters
    // only for the second: in a file of "\n/opt/prog\n" the path is on line two, where the
    // launcher does not look, and the added sentence says so.
    if (bytes_read == 0) {
        why = "\"launcher-target\" is empty, so there is no program directory.";
    } else {
        why =
            "The first line of \"launcher-target\" is empty once blanks and control bytes are trimmed, so there is no program directory.";
        if (more_lines) why += " Something follows on a later line, but the launcher reads only the first.";
    }
    return failing(Verdict::kDialog, "the value", why,
                   "Write the absolute path of the directory that holds korvane on the first line of " +
                       quoted(f.launcher_target) + rewritten_by(f) + ".");
}

// Explains a failed existence test. Three faults in the value itself are looked for before the
// plain case, because each changes which name the system looks up, and the usual advice to install
// korvane there would then mislead. Only the first that applies is told: a NUL, then a trailing
// backslash, then a byte-order mark.
Outcome target_missing(const Findings& f, const ValueFacts& facts, const std::string& target,
                       const std::string& dir, const NameProbe& target_probe, const NameProbe& dir_probe) {
    const Explanation missing = target_is_missing(f, target, dir, target_probe, dir_probe);
    std::string reason;
    std::string fix = missing.fix;
    if (facts.has_nul) {
        // nul_at counts from 0 within the trimmed value: for "/opt", a NUL and "x" it is 4.
        // `target` must already end before the NUL, as the sentence presents it as the name the
        // system sees.
        reason = "The value holds a NUL byte at byte " + std::to_string(facts.nul_at) +
                 ": the system reads a name only up to a NUL, so the launcher's test sees " +
                 quoted_from_value(f, target) + ", without the \"/korvane\" appended after the NUL, and " +
                 missing.why + ".";
        fix =
            "Remove the NUL byte from the first line of " + quoted(f.launcher_target) + rewritten_by(f) + ".";
    } else if (facts.ends_in_backslash) {
        // missing.why could speak of a program directory that holds no korvane, but with a value
        // of "/opt/prog\" the name looked up is "prog\korvane" in /opt. So the bare error is used,
        // unless the name was found and is a directory.
        const std::string why = target_probe.found ? missing.why : error_text(target_probe.absence.error);
        reason =
            "The value ends with a backslash, so the launcher puts no \"/\" before korvane and looks for " +
            quoted_from_value(f, target) + ", one name that ends in a backslash and korvane: " + why + ".";
        fix =
            "Drop the trailing backslash (it is not a separator on macOS): end the path with \"/\" or nothing" +
            rewritten_by(f) + ".";
    } else if (facts.starts_with_byte_order_mark) {
        // The mark's three bytes stand before the first "/", so even a path that looks absolute in
        // an editor does not begin with a slash and is looked up from the current directory.
        reason =
            "The value begins with a UTF-8 byte-order mark, so the launcher looks for the relative name " +
            quoted_from_value(f, target) + "; " + missing.why + ".";
        fix = "Save " + quoted(f.launcher_target) + " as UTF-8 without a byte-order mark" + rewritten_by(f) +
              ".";
    } else {
        reason = "The launcher's existence test on " + quoted_from_value(f, target) +
                 " fails: " + missing.why + ".";
    }
    return failing(Verdict::kDialog, "existence test on the target executable", reason, fix);
}

// The verdict is kDialog because the launcher tells a failed start of korvane as it tells a
// missing one. `why` is a clause without a full stop, like the result of why_exec_fails.
Outcome exec_fails(const Findings& f, const ExecStep& step, const ExecProbe& probe, const std::string& why,
                   const std::string& target, const std::string& dir) {
    const std::string& start = f.start_directory;
    std::string reason;
    std::string fix;
    // A relative path is resolved twice, from two directories. Started in /home with the value
    // "prog", the test finds /home/prog/korvane; after the change into /home/prog, execve of
    // "prog/korvane" means /home/prog/prog/korvane. The cure is an absolute path, so exec_fix,
    // which would advise on the doubled path, is not asked.
    if (step.from_inside) {
        reason =
            "The program directory " + quoted_from_value(f, dir) + " is relative. The existence test found " +
            quoted_from_value(f, target) + " from " + quoted(start) +
            ", but after changing into the program directory execve looks the same relative path up from there, as " +
            quoted(step.shown) + ": " + why + ".";
        fix = "Write the program directory as an absolute path";
        // An empty start directory leaves nothing to join the relative value to, so the example is
        // dropped.
        fix += start.empty() ? std::string(".") : ", for example " + quoted(join_path(start, dir)) + ".";
    } else {
        reason =
            "The existence test passes and the launcher changes into the program directory, but execve of " +
            quoted(step.shown) + " fails: " + why + ".";
        fix = exec_fix(probe, step.shown);
    }
    return failing(Verdict::kDialog, "execve", reason, fix);
}

// Turns an outcome that would end in the dialog into one that ends in the crash report, for a
// runner that cannot be executed. The first failure's step, reason and fix stay in front, since it
// is still what sends the launcher to the dialog; the runner's part is added as further sentences,
// so dialog.reason and dialog.fix must end with a full stop.
Outcome runner_cannot_start(const Outcome& dialog, const std::string& runner, const std::string& why) {
    Outcome o;
    o.verdict = Verdict::kReport;
    // The message is the one for a child that ended with kExitRunnerNotStarted, the same status
    // the reason below names; the two must stay alike.
    o.report_line = std::string(launcher::kRunnerFailureName) + ": " +
                    launcher::runner_failure_message(runner, launcher::kExitRunnerNotStarted);
    o.failed_step = dialog.failed_step + ", then starting the dialog runner";
    o.reason = dialog.reason + " The launcher would then show the failure dialog, but its dialog runner " +
               quoted(runner) + " cannot be executed: " + why +
               ". The runner's child process ends with status " +
               std::to_string(launcher::kExitRunnerNotStarted) +
               ", so the launcher ends through its crash report with status " + kReportStatus +
               " and no dialog appears.";
    o.fix =
        dialog.fix + " And for the dialog: install " + quoted(runner) +
        " (on macOS it is part of the system), or build the launcher with LAUNCHER_DIALOG_RUNNER naming a program that exists on every machine it runs on.";
    return o;
}

// For a runner that passed the check for being executable. The status kExitRunnerNotStarted is
// named because a runner that exits with it by itself looks to the launcher like one that never
// started.
std::string runner_note(const std::string& runner) {
    return "The dialog runner " + quoted(runner) +
           " exists and may be executed; what it does once started cannot be foreseen. Should it not run after all (built for another processor, a missing \"#!\" interpreter), exit with " +
           std::to_string(launcher::kExitRunnerNotStarted) +
           " or be ended by a signal, the launcher ends through its crash report (status " + kReportStatus +
           ") instead of status " + std::to_string(launcher::kExitDialogShown) + ".";
}

std::string unforeseen_exec_note(const std::string& runner, const std::string& runner_why) {
    std::string note =
        "The system can still refuse to start korvane though it is executable (a format or processor it cannot run, or a script whose \"#!\" interpreter is missing): the launcher's rules do not look inside it; what its Mach-O slices foretell is among the Mac findings. Whatever the reason, a failed start of korvane is told as a missing one: the launcher shows the failure dialog through " +
        quoted(runner);
    // `note` is still an open sentence here, and each ending closes it. An empty runner_why means
    // the runner can be executed, so the dialog appears; otherwise a failed start of korvane leads
    // on to the crash report, the same chain that runner_cannot_start describes.
    if (runner_why.empty())
        return note + " and ends with status " + std::to_string(launcher::kExitDialogShown) + ".";
    return note + ", which cannot be executed here (" + runner_why +
           "), so here it would end through its crash report, status " + kReportStatus +
           ", instead of status " + std::to_string(launcher::kExitDialogShown) + ".";
}

// Says openly that the runner was not probed, so that nobody takes the line for the result of a
// look at this machine.
std::string mac_runner_detail() {
    return "part of every macOS, there on the Mac (not looked for on this machine)";
}

// The wording holds only for a line_size above kKeptLineBytes, which the caller has to see to.
// line_size is the length of the whole line and not of the kept head, as the launcher's need for
// memory grows with the whole.
std::string long_line_note(std::size_t line_size) {
    return "The first line is " + std::to_string(line_size) + " bytes long; the checker keeps its first " +
           std::to_string(kKeptLineBytes) +
           " and counts the rest. The launcher holds all of it in memory, and copies of it for the value and the target path: where the system cannot give it that much, it ends through its crash report \"" +
           out_of_memory_line() + "\" (status " + kReportStatus + ") instead.";
}

}  // namespace launcher_check
