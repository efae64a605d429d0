/*
 * Turns finished findings into the plain text that a person reads, without judging anything anew.
 * The machine and the verdict come first, then the warnings, then either the full walk through the
 * launcher's steps or a pointer to it. Explanations of special words follow, chosen by searching
 * the text already built, so they have to be added after everything that may use such a word. The
 * Mac's further findings close the report. The helpers append whole lines to one string, which is
 * passed along by reference.
 */
#include "launcher_check/text_report.hpp"

#include "launcher/dialog_text.hpp"
#include "launcher/exit_status.hpp"
#include "launcher/first_line.hpp"
#include "launcher_check/check_status.hpp"
#include "text/quote.hpp"

namespace launcher_check {
namespace {

using text::quote_bytes;
using text::quote_head;

void add_line(std::string& out, const std::string& indent, const std::string& text) {
    out += indent;
    out += text;
    out += '\n';
}

// The third number is left out when it is zero: {14, 0, 0} gives "14.0" and {14, 2, 1} gives
// "14.2.1".
std::string version_text(const int (&version)[3]) {
    std::string out = std::to_string(version[0]) + "." + std::to_string(version[1]);
    if (version[2] != 0) out += "." + std::to_string(version[2]);
    return out;
}

}  // namespace

std::string host_text(const HostFacts& host) {
    if (!host.checked) return "not checked on this system";
    std::string out = host.cpu + ", macOS " + version_text(host.macos);
    if (host.cpu == "arm64") out += host.rosetta ? ", Rosetta installed" : ", Rosetta not installed";
    return out;
}

std::string verdict_headline(const Findings& f) {
    switch (f.outcome.verdict) {
    case Verdict::kHandOver: return "hand-over to korvane";
    case Verdict::kDialog:
        return "failure dialog (the launcher ends with status " + std::to_string(launcher::kExitDialogShown) +
               ")";
    case Verdict::kReport:
        return "crash report (the launcher ends with status " +
               std::to_string(launcher::kExitUncaughtFailure) + ", no dialog)";
    case Verdict::kWait: return "the launcher would wait, nothing can be foreseen";
    }
    // The switch has no default, so a compiler can warn when a verdict is added without a
    // headline. This line serves a value outside the enumerators.
    return "";
}

namespace {

// The words of the report that a packager may not know, each explained once,
// in the report that uses it.
struct Term {
    // Looked for in the report as a case-sensitive substring, so it must be spelled exactly as the
    // report's lines write it.
    const char* word;
    const char* meaning;
};
constexpr Term kTerms[] = {
    {"execve", "the system call by which the launcher becomes korvane (same process, same pid)"},
    {"existence test",
     "the launcher's check that a name exists (access with F_OK), before it reads or starts it"},
    {"dialog runner",
     "the program the launcher starts to show the failure dialog: /usr/bin/osascript on a Mac"},
    {"EOSError", "the crash report's name for a program that could not be started"},
    {"slice",
     "the part of a Mach-O file built for one processor (arm64 for Apple silicon, x86_64 for Intel)"},
    {"-10669", "the error code of LaunchServices (Finder, open) for an application it will not open"},
};

std::string machine_line(const Findings& f) {
    if (f.machine == Machine::kHost) {
        std::string line = "Answers for this machine: " + f.machine_reason + ".";
        // rfind at position 0 is a prefix test: a reason that already starts with --machine needs
        // no hint about that option.
        if (f.machine_reason.rfind("--machine", 0) != 0)
            line += " For a Mac's answer: launcher-check --machine mac.";
        return line;
    }
    if (f.host.checked) return "Answers for this Mac (" + host_text(f.host) + "): " + f.machine_reason + ".";
    return "Answers for a Mac: " + f.machine_reason +
           ". Not seen from here: the Mac's own files (the program directory and korvane are looked at on "
           "this machine, as this user), its processor and macOS version, and Gatekeeper's verdict on a "
           "download.";
}

void add_verdict(std::string& out, const Findings& f, const std::string& in) {
    const Outcome& outcome = f.outcome;
    const int status = status_for(f);
    if (status == kCheckMacRefuses) {
        add_line(
            out, "",
            "Verdict: a Mac would refuse it, at its start or as a download (the errors below say which). "
            "Exit status " +
                std::to_string(status) + ".");
        // The errors printed here are the ones format_text leaves out of its Mac section under the
        // same status. The two conditions must stay in step, or an error is shown twice or not at
        // all.
        for (const MacFinding& m : f.mac_findings) {
            if (m.severity != Severity::kError) continue;
            add_line(out, in,
                     std::string(severity_name(m.severity)) + " " + m.id + ": " + quote_bytes(m.subject));
            add_line(out, in + in, m.text);
            add_line(out, in + in, "To fix: " + m.fix);
        }
        // The launcher's own verdict is still given, because the Mac's refusal has taken its place
        // in the headline above.
        add_line(out, in, "By the launcher's rules, once the Mac starts it: " + verdict_headline(f) + ".");
    } else {
        add_line(out, "",
                 "Verdict: " + verdict_headline(f) + ". Exit status " + std::to_string(status) + ".");
    }
    switch (outcome.verdict) {
    case Verdict::kHandOver: {
        // A hand-over verdict can come without its details, so the pointer is tested before it is
        // used.
        if (f.hand_over() == nullptr) {
            add_line(out, in, "Where and as what korvane would start is not shown.");
            break;
        }
        const HandOver& h = *f.hand_over();
        add_line(out, in,
                 "The launcher would change into " + quote_bytes(h.working_directory) +
                     " and replace itself with " + quote_bytes(h.path) + ",");
        add_line(out, in,
                 "arguments " + quote_bytes(h.arguments[0]) + " " + quote_bytes(h.arguments[1]) +
                     ", with the environment it was started with.");
        break;
    }
    case Verdict::kDialog:
        add_line(out, in, std::string("The user would see \"") + launcher::kDialogMessage + "\",");
        add_line(out, in, "shown by the dialog runner " + quote_bytes(f.dialog_runner) + ".");
        break;
    case Verdict::kReport:
        add_line(out, in,
                 "The report's failure line on its standard error (started from Finder, nobody sees it):");
        add_line(out, in + in, outcome.report_line);
        break;
    case Verdict::kWait: break;
    }
    if (!outcome.failed_step.empty()) add_line(out, in, "Fails at: " + outcome.failed_step + ".");
    if (!outcome.reason.empty()) add_line(out, in, "Why: " + outcome.reason);
    if (!outcome.fix.empty()) add_line(out, in, "To fix: " + outcome.fix);
}

void add_walk(std::string& out, const Findings& f, const std::string& in) {
    add_line(out, "", "The launcher's steps:");
    add_line(out, "", "1. Launcher path: " + quote_bytes(f.launcher_path));
    if (!f.launcher_path_note.empty()) add_line(out, in, f.launcher_path_note);

    add_line(out, "", "2. Resources directory: " + quote_bytes(f.resources_dir));
    for (const std::string& note : f.resources_notes) add_line(out, in, note);

    add_line(out, "", "3. The \"launcher-target\" file: " + quote_bytes(f.launcher_target));
    add_line(out, in,
             std::string("Existence test: ") + (f.launcher_target_passes ? "passed" : "FAILED") + " - " +
                 f.launcher_target_detail);

    // Steps 1 to 3 are fixed, and later ones take a number only when they are printed. With a
    // first line and checks, the line is 4, the target 5 and the checks 6. With only the withheld
    // notice before them, the checks are 5.
    int step = 4;
    if (!f.withheld.empty())
        add_line(out, "", std::to_string(step++) + ". First line: not shown: " + f.withheld);
    if (const FirstLine* line = f.first_line()) {
        // A line the checker kept whole is shown whole; a longer one cut.
        const bool whole = line->line.size() == line->line_size;
        // f.content is used without a test, so first_line() may be non-null only while content is
        // set.
        const std::size_t blocks = f.content->blocks_read;
        add_line(
            out, "",
            std::to_string(step++) + ". First line, as read: " +
                (whole ? quote_bytes(line->line + line->line_end) : quote_head(line->line, line->line_size)));
        add_line(out, in,
                 "Line end: " + line->line_end_name + "; " + std::to_string(f.content->bytes_read) +
                     " bytes read in " + std::to_string(blocks) + " block" + (blocks == 1 ? "" : "s") +
                     " of up to " + std::to_string(launcher::kFirstLineBlockSize) + ".");
        add_line(out, in,
                 "Value (bytes 0x00 to 0x20 trimmed at both ends): " +
                     (line->value.size() == line->value_size ? quote_bytes(line->value)
                                                             : quote_head(line->value, line->value_size)));
        // The kept value may be cut, so the target's full length is worked out from what
        // target_path has beyond the value. With 100 bytes kept of a 5000-byte value and a
        // target_path of 130 bytes, added is 30 and the length passed on is 5030.
        const std::size_t added = line->target_path.size() - line->value.size();
        add_line(out, "",
                 std::to_string(step++) + ". Target executable: " +
                     (line->value.size() == line->value_size
                          ? quote_bytes(line->target_path)
                          : quote_head(line->target_path, line->value_size + added)));
    }
    if (!f.checks.empty()) {
        add_line(out, "", std::to_string(step++) + ". Checks, in the launcher's order:");
        for (const Check& check : f.checks) {
            add_line(out, in,
                     std::string(check.passed ? "ok    " : "FAIL  ") + check.what + ": " + check.detail);
        }
    }
    for (const std::string& note : f.notes) add_line(out, "", "Note: " + note);
}

}  // namespace

std::string format_text(const Findings& f, bool verbose) {
    const std::string in = "   ";
    std::string out;
    // What a person needs first: for which machine, the verdict, why and
    // what to do; the walk that led there comes after, or on request.
    add_line(out, "", machine_line(f));
    add_verdict(out, f, in);
    if (!f.warnings.empty()) {
        add_line(out, "", "Warnings:");
        for (const std::string& warning : f.warnings) add_line(out, in, "- " + warning);
    }
    out += '\n';
    if (verbose) {
        add_walk(out, f, in);
    } else {
        // The count tells the reader that notes exist, although only the verbose walk prints them.
        const std::size_t notes = f.notes.size();
        add_line(out, "",
                 "The launcher's steps one by one" +
                     (notes == 0 ? std::string()
                                 : ", and " + std::to_string(notes) + (notes == 1 ? " note" : " notes")) +
                     ": launcher-check --verbose.");
    }
    // The Mac's findings that the verdict did not show already.
    MacFindings rest;
    // Under the refusing status the errors already stand with the verdict. Under another status
    // every finding is kept, errors included.
    for (const MacFinding& m : f.mac_findings)
        if (status_for(f) != kCheckMacRefuses || m.severity != Severity::kError) rest.push_back(m);
    // Built apart from out, so that the terms can be chosen by searching both texts and still be
    // printed ahead of this section.
    std::string mac;
    if (!rest.empty()) {
        mac += '\n';
        add_line(mac, "", "What the Mac does beyond the launcher's rules (host: " + host_text(f.host) + "):");
        for (const MacFinding& m : rest) {
            add_line(mac, in,
                     std::string(severity_name(m.severity)) + " " + m.id + ": " + quote_bytes(m.subject));
            add_line(mac, in + in, m.text);
            add_line(mac, in + in, "To fix: " + m.fix);
        }
    }
    bool heading = false;
    for (const Term& term : kTerms) {
        // A term is explained when its word occurs in either text. out grows inside this loop, so
        // a meaning that used a later term's word would bring that term in as well.
        if (out.find(term.word) == std::string::npos && mac.find(term.word) == std::string::npos) continue;
        // The heading waits for the first term found, so a report that uses none of them gets no
        // empty section.
        if (!heading) add_line(out, "", "Terms:");
        heading = true;
        add_line(out, in, std::string(term.word) + ": " + term.meaning + ".");
    }
    return out + mac;
}

}  // namespace launcher_check
