#include "launcher_check/inspection.hpp"

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "launcher/resource_dir.hpp"
#include "launcher/target_lookup.hpp"
#include "launcher/target_path.hpp"
#include "launcher_check/explanations.hpp"
#include "launcher_check/launcher_target_read.hpp"
#include "launcher_check/line_facts.hpp"
#include "launcher_check/mac/mac_findings.hpp"
#include "launcher_check/probes.hpp"
#include "launcher_check/progress.hpp"
#include "launcher_check/withholding.hpp"
#include "system/working_directory.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_check {
namespace {

using launcher::kLauncherTargetFileName;
using text::join_path;
using text::quote_head;

// Who the system's answers about execution were asked for.
std::string this_user() { return "uid " + std::to_string(::getuid()); }

// Fills f.resources_dir, which check_launcher_target builds on, by calling the launcher's own rule
// instead of a copy of it. The notes and warnings only explain the result; none of them stops the
// inspection.
void note_resources_dir(Findings& f) {
    const std::string& path = f.launcher_path;
    bool home_asked = false;
    bool cwd_asked = false;
    std::string home;
    std::string cwd;
    // The launcher's rule and inputs, watched to learn which inputs it asks for.
    f.resources_dir = launcher::resource_dir_from(
        path,
        [&] {
            home_asked = true;
            // The assignment hands HOME to the rule and keeps it for the note below.
            return home = launcher::home_value();
        },
        [&] {
            cwd_asked = true;
            return cwd = launcher::current_directory();
        });

    // The notes come after the call because the two flags are known only once the rule has run.
    f.resources_notes.push_back(
        "Found by text rules alone: the launcher path's directory, then \"../Resources/\"; nothing is looked up on disk and no symbolic link is followed.");
    if (home_asked) {
        f.resources_notes.push_back(
            home.empty() ? "The path begins with \"~/\" and HOME is not set, so the launcher drops the \"~\"."
                         : "The path begins with \"~/\", so the launcher puts HOME, " + quoted(home) +
                               ", in place of the \"~\".");
    }
    if (cwd_asked) {
        f.resources_notes.push_back(
            cwd.empty()
                ? "The path is relative and the current directory cannot be had, so the launcher takes it relative to \"/\"."
                : "The path is relative, so the launcher takes it from its current directory, " +
                      quoted(cwd) + ".");
    }
    // Looked for in the path as given: the rule reads a backslash as "/", so resources_dir would
    // no longer show it.
    if (path.find('\\') != std::string::npos) {
        f.warnings.push_back(
            "The launcher path holds a backslash (shown as \\\\). The launcher reads every backslash in its own path as \"/\", so a directory whose name contains one is not where it looks: move the bundle to a path without backslashes.");
    }
    constexpr std::string_view kBundleResources = "/Contents/Resources/";
    const std::string& dir = f.resources_dir;
    // The size is tested first because the subtraction would wrap for a shorter text and compare
    // would then throw. "/opt/Resources/" has 15 bytes against the suffix's 20, so it is warned
    // about without any comparison.
    if (dir.size() < kBundleResources.size() ||
        dir.compare(dir.size() - kBundleResources.size(), kBundleResources.size(), kBundleResources) != 0) {
        f.warnings.push_back(
            "The resources directory is not a bundle's Contents/Resources: a launcher that is not started from Name.app/Contents/MacOS (for example through a symbolic link elsewhere) looks beside its own directory.");
    }
}

// The existence test on "launcher-target"; false when the launcher stops there.
bool check_launcher_target(Findings& f) {
    // The name is appended without a separator, so this relies on resources_dir ending in "/".
    f.launcher_target = f.resources_dir + std::string(kLauncherTargetFileName);
    report_step("the existence test on " + quoted(f.launcher_target));
    f.launcher_target_passes = launcher::passes_existence_test(f.launcher_target);
    if (f.launcher_target_passes) {
        f.launcher_target_detail = "exists, " + kind_text(probe_kind(f.launcher_target)) + ".";
        f.checks.push_back({"existence test on \"launcher-target\"", true, "exists"});
        return true;
    }
    // Both the file and its directory are probed, so that the outcome can be worded from the state
    // of each.
    const NameProbe target = probe_name(f.launcher_target);
    const NameProbe resources_dir = probe_name(f.resources_dir);
    const std::string why = why_absent(target);
    f.launcher_target_detail = why + ".";
    f.checks.push_back({"existence test on \"launcher-target\"", false, why});
    f.outcome = launcher_target_missing(f, target, resources_dir);
    return false;
}

// The first line and the value as the reader took them.
void note_first_line(Findings& f, const BoundedLineReader& reader) {
    // Needs f.content, which read_launcher_target creates, and so runs only after that has
    // returned true. The later steps dereference f.first_line() without a test and rely on the
    // emplace below.
    const LineEnd end = reader.line_end();
    FirstLine& line = f.content->first_line.emplace();
    line.line = reader.line_head();
    line.line_size = reader.line_size();
    line.line_end = std::string(line_end_bytes(end));
    line.line_end_name = line_end_name(end);
    line.value = reader.value_head();
    line.value_size = reader.value_size();
    // For a value cut to what is kept this names nothing the system takes
    // either (longer than any name it accepts), unless a NUL comes first, and
    // then the system sees the same name as the launcher's.
    line.target_path = launcher::target_executable_path(line.value);
    // The text stored above may be only the head of a long line, while line_size and value_size
    // are kept apart from it; the note tells the reader so.
    if (!reader.line_complete()) f.notes.push_back(long_line_note(reader.line_size()));
}

void warn_about_value(Findings& f, const FirstLine& line, const ValueFacts& facts) {
    // One warning per fault: a value that is empty once trimmed is told by
    // the verdict, a NUL by its own warning, which names what the system sees.
    if (facts.leading_trimmed > 0 && !line.value.empty()) {
        f.warnings.push_back(
            "The line begins with " +
            quote_head(line.line.substr(0, facts.leading_trimmed), facts.leading_trimmed) +
            ", which the launcher drops; harmless, but a sign that something wrote the file oddly.");
    }
    if (facts.starts_with_byte_order_mark) {
        f.warnings.push_back(
            "The value begins with a UTF-8 byte-order mark (\\xEF\\xBB\\xBF). The launcher keeps those three bytes as part of the path, so it is not the absolute path it looks like. Save the file as UTF-8 without a byte-order mark.");
    }
    if (facts.has_inner_control && !facts.has_nul) {
        f.warnings.push_back(
            "The value holds control bytes inside it (shown escaped above); the launcher keeps them as part of the path.");
    }
    if (facts.has_nul) {
        f.warnings.push_back("The value holds a NUL byte at byte " + std::to_string(facts.nul_at) +
                             ". The system reads a name only up to a NUL, so every call sees " +
                             quoted(seen_by_system(line.value)) + " and nothing after it.");
    }
    if (facts.has_backslash) {
        f.warnings.push_back(
            "The program directory holds a backslash (shown as \\\\). On macOS a backslash is an ordinary byte of a file name, not a separator, so the path must really contain it.");
    }
    // A value that begins with a byte-order mark is relative because of it:
    // one fault, told once, by the warning above.
    if (facts.is_relative && !facts.starts_with_byte_order_mark) {
        f.warnings.push_back(
            "The program directory is relative. The launcher tests for korvane from the directory it starts in (Finder starts it in \"/\"), then changes into the program directory and starts korvane by the same relative path from there.");
    }
}

// The launcher's test that the value is not empty; false when it stops there.
bool check_value_not_empty(Findings& f, const TargetRead& read) {
    // Needs the first line in place. The checks after this one build names from the value and are
    // not reached when it is empty.
    const FirstLine& line = *f.first_line();
    if (!line.value.empty()) {
        f.checks.push_back({"value is not empty", true, quoted_from_value(f, line.value)});
        return true;
    }
    const char* what = read.bytes == 0 ? "the file is empty" : "the first line holds only bytes 0x00 to 0x20";
    f.checks.push_back({"value is not empty", false, what});
    // Bytes read beyond the line and its end belong to further lines. For the 8 bytes "\n/opt/k\n"
    // the line has 0 bytes and its end 1, and 8 > 1 gives true; for a lone "\n", 1 > 1 gives
    // false.
    const bool more_lines = read.bytes > read.reader.line_size() + line.line_end.size();
    f.outcome = value_empty(f, read.bytes, more_lines);
    return false;
}

// `name`, relative to where the launcher starts when the value is relative,
// as a person finds it: from that directory.
std::string from_start_directory(const Findings& f, const ValueFacts& facts, const std::string& name) {
    // With the start directory "/opt", a relative value turns "app" into "/opt/app". An absolute
    // value, or an empty start directory, leaves the name as it is.
    return facts.is_relative && !f.start_directory.empty() ? join_path(f.start_directory, name) : name;
}

// Why the launcher's execve of its dialog runner would fail, in the system's
// words; empty when the runner exists and may be executed. A relative runner
// is found from the directory the launcher is in when it starts it.
std::string why_runner_cannot_start(const Findings& f) {
    const std::string& runner = f.dialog_runner;
    // f.dialog_directory is the start directory unless check_hand_over has moved it, so
    // "tools/ask" with "/opt/app" is probed as "/opt/app/tools/ask". An empty runner stays empty,
    // since joining it would make it name the directory.
    const std::string name =
        runner.empty() || runner[0] == '/' ? runner : join_path(f.dialog_directory, runner);
    return why_exec_fails(probe_exec(name), this_user(), true);
}

// The launcher's existence test on korvane; false when it stops there.
bool check_target_exists(Findings& f, const ValueFacts& facts, const std::string& target,
                         const std::string& dir, const std::string& from_start) {
    const std::string what = "existence test on " + quoted_from_value(f, target) + from_start;
    report_step("the " + what);
    // The test gets the whole target_path, as the launcher holds it; the probes and messages use
    // `target`, which is cut at the first NUL. To the system both are the same name.
    if (!launcher::passes_existence_test(f.first_line()->target_path)) {
        const NameProbe target_probe = probe_name(target);
        const NameProbe dir_probe = probe_name(dir);
        f.checks.push_back({what, false, why_absent(target_probe)});
        f.outcome = target_missing(f, facts, target, dir, target_probe, dir_probe);
        return false;
    }
    f.checks.push_back({what, true, "exists, " + kind_text(probe_kind(target))});
    return true;
}

// The launcher's chdir into the program directory, whose failure it ignores;
// whether it would work.
bool check_chdir(Findings& f, const std::string& dir, const std::string& from_start) {
    report_step("looking at the program directory " + quoted_from_value(f, dir));
    const int error = probe_chdir(dir);
    const std::string what = "change directory to " + quoted_from_value(f, dir) + from_start;
    if (error == 0) {
        f.checks.push_back({what, true, "would work"});
        return true;
    }
    const std::string why = error_text(error);
    f.checks.push_back({what, false, "would fail (" + why + "); the launcher ignores that"});
    // The outcome is left alone, because the launcher carries on after this failure. The result
    // matters to the caller all the same: it decides from which directory a relative korvane and a
    // relative dialog runner are looked up.
    f.warnings.push_back(
        "The launcher's chdir to " + quoted_from_value(f, dir) + " would fail (" + why +
        "). It does not look at that: korvane would start in the launcher's own working directory.");
    return false;
}

// Works out which file the execve would reach. Take the start directory "/opt", `dir` "app" and
// `target` "app/korvane": the existence test looked at /opt/app/korvane, but after the chdir the
// same relative path means "app/app/korvane", which becomes `name`, and `shown` is
// "/opt/app/app/korvane". When the chdir fails or the value is absolute, `name` is `target`
// itself.
ExecStep exec_step(const Findings& f, const ValueFacts& facts, const std::string& target,
                   const std::string& dir, bool changed) {
    ExecStep step;
    // execve resolves a relative path from the directory it was changed into.
    step.from_inside = facts.is_relative && changed;
    step.name = step.from_inside ? join_path(dir, target) : target;
    step.shown = from_start_directory(f, facts, step.name);
    step.what = "execve " + quoted_from_value(f, target);
    if (step.from_inside) step.what += ", looked up inside the program directory as " + quoted(step.shown);
    return step;
}

void hand_over(Findings& f, const ValueFacts& facts, const std::string& target, const std::string& dir,
               bool changed) {
    f.outcome.verdict = Verdict::kHandOver;
    HandOver h;
    h.working_directory = changed ? from_start_directory(f, facts, dir) : f.start_directory;
    h.path = target;
    h.arguments[0] = target;
    h.arguments[1] = target;
    f.content->hand_over = h;
}

// Takes the launcher's steps in its order: existence test, chdir, execve. The order matters for a
// relative value, since the chdir changes what the path means to the execve.
void check_hand_over(Findings& f, const ValueFacts& facts) {
    const FirstLine& line = *f.first_line();
    // The names are cut at the first NUL, as the system reads them, so the probes and the messages
    // speak of the same file.
    const std::string target(seen_by_system(line.target_path));
    const std::string dir(seen_by_system(line.value));
    const std::string from_start = facts.is_relative ? " (from " + quoted(f.start_directory) + ")" : "";
    if (!check_target_exists(f, facts, target, dir, from_start)) return;
    const bool changed = check_chdir(f, dir, from_start);

    const ExecStep step = exec_step(f, facts, target, dir, changed);
    const std::string uid = this_user();
    report_step("looking whether " + quoted(step.shown) + " may be executed");
    // The probe takes step.name, not `target`: for a relative value the two can be different
    // files.
    const ExecProbe probe = probe_exec(step.name);
    const std::string why = why_exec_fails(probe, uid + ", asked as the real user", false);
    if (!why.empty()) {
        f.checks.push_back({step.what, false, why});
        f.outcome = exec_fails(f, step, probe, why, target, dir);
        // The launcher is by then in the program directory and starts its dialog runner from
        // there, so check_dialog_runner, which runs later, must look up a relative runner in that
        // place.
        if (changed) f.dialog_directory = from_start_directory(f, facts, dir);
        return;
    }
    f.checks.push_back({step.what, true, "a regular file, executable for this user (" + uid + ")"});
    hand_over(f, facts, target, dir, changed);
}

// The launcher's forked child ends with 127 when its execve of the runner
// fails, and the launcher then ends through its report. What the runner's
// metadata shows is foreseen here; what it does once it runs is not.
void check_dialog_runner(Findings& f) {
    const std::string& runner = f.dialog_runner;
    const std::string what = "start the dialog runner " + quoted(runner);
    report_step("looking at the dialog runner " + quoted(runner));
    const std::string why = why_runner_cannot_start(f);
    // Set only here, so it has a value only when the launch was judged to end in the dialog.
    f.dialog_runner_executable = why.empty();
    f.checks.push_back({what, why.empty(), why.empty() ? "exists, executable for this user" : why});
    if (why.empty()) {
        f.notes.push_back(runner_note(runner));
    } else {
        // The outcome found so far goes in as an argument and is replaced, so this step has to
        // follow the one that decided on the dialog.
        f.outcome = runner_cannot_start(f.outcome, runner, why);
    }
}

// The launcher's steps up to the hand-over or the decision to show the dialog.
void inspect_launch(Findings& f, ContentMark& mark) {
    // Comes first because the path of "launcher-target" is built from the directory it finds.
    note_resources_dir(f);
    if (!check_launcher_target(f)) return;

    TargetRead read;
    if (!read_launcher_target(f, read, mark)) return;
    note_first_line(f, read.reader);
    const ValueFacts facts = read.reader.facts();
    // Recorded before the test for an empty value, which may end the sequence, so the warnings are
    // there either way.
    warn_about_value(f, *f.first_line(), facts);
    if (!check_value_not_empty(f, read)) return;
    check_hand_over(f, facts);
}

// Which machine the check answers for: the one the option names, else a Mac
// when the bundle executable is a Mach-O (no executable-not-macho finding),
// this machine when it is not or was not read.
void choose_machine(Findings& f, MachineChoice choice) {
    if (choice != MachineChoice::kByExecutable) {
        f.machine = choice == MachineChoice::kMac ? Machine::kMac : Machine::kHost;
        f.machine_reason = choice == MachineChoice::kMac ? "--machine mac" : "--machine host";
        return;
    }
    if (!f.withheld.empty()) {
        f.machine_reason = "the bundle executable was not read, as the first line was not";
        return;
    }
    for (const MacFinding& m : f.mac_findings) {
        if (m.id != "executable-not-macho") continue;
        f.machine_reason = "the bundle executable is not a Mach-O, so no Mac starts it";
        return;
    }
    f.machine = Machine::kMac;
    f.machine_reason = "the bundle executable is a Mach-O";
}

// A Mac shows the dialog through its /usr/bin/osascript, which every macOS
// has: elsewhere than on a Mac the runner this machine lacks is no answer.
// `dialog`, when the dialog was due, is the outcome before the runner was
// looked at, with the checks and notes there were then.
void answer_for_mac(Findings& f, const Outcome* dialog, std::size_t checks, std::size_t notes) {
    if (f.host.checked) return;  // on a Mac the runner was looked at there
    f.dialog_runner = std::string(kMacDialogRunner);
    if (dialog == nullptr) return;
    if (f.withheld.empty()) {
        f.outcome = *dialog;
    } else {
        f.outcome.verdict = dialog->verdict;
        f.outcome.report_line.clear();
    }
    f.checks.resize(std::min(checks, f.checks.size()));
    f.notes.resize(std::min(notes, f.notes.size()));
    f.dialog_runner_executable = true;
    f.checks.push_back({"start the dialog runner " + quoted(f.dialog_runner), true, mac_runner_detail()});
}

}  // namespace

Findings inspect(const Subject& subject, std::string_view dialog_runner,
                 const std::vector<uid_t>* owners_seen) {
    Findings f;
    f.launcher_path = subject.launcher_path;
    f.launcher_path_note = subject.note;
    f.start_directory = sys::working_directory();
    f.dialog_runner = std::string(dialog_runner);
    f.dialog_directory = f.start_directory;
    ContentMark mark;
    inspect_launch(f, mark);
    const bool dialog_due = f.outcome.verdict == Verdict::kDialog;
    const Outcome dialog = f.outcome;
    const std::size_t checks = f.checks.size();
    const std::size_t notes = f.notes.size();
    if (dialog_due) check_dialog_runner(f);
    withhold_content_from_owners(f, mark, owners_seen);
    gather_mac_findings(f);
    choose_machine(f, subject.machine);
    if (f.machine == Machine::kMac) answer_for_mac(f, dialog_due ? &dialog : nullptr, checks, notes);
    // What execve may still refuse, told for the machine answered for.
    if (f.hand_over() != nullptr) {
        f.notes.push_back(f.machine == Machine::kMac && !f.host.checked
                              ? unforeseen_exec_note(f.dialog_runner, "")
                              : unforeseen_exec_note(f.dialog_runner, why_runner_cannot_start(f)));
    }
    return f;
}

}  // namespace launcher_check
