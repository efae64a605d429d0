// The checker's sentences for the verdicts that matter, from probe results
// made by hand: no file is looked at, so each row says exactly what the
// system answered and the text that answer gives.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "launcher_check/explanations.hpp"

namespace {

using namespace launcher_check;

// kOpt and kCreate below are built from this string as the program starts. Constants in one file
// are initialised from top to bottom, so it has to stand above them. Its directory must match
// resources_dir in findings_for.
const std::string kTarget = "/b/P.app/Contents/Resources/launcher-target";

// A bundle whose first line names `value`.
Findings findings_for(const std::string& value) {
    // The value is taken to need no trimming: line and value are the same text with the same size,
    // and one LF ends the line. For "/opt/prog" both sizes are 9 and target_path is
    // "/opt/prog/korvane".
    Findings f;
    f.resources_dir = "/b/P.app/Contents/Resources/";
    f.launcher_target = kTarget;
    // Both levels are optional, and emplace fills each and returns a reference to what it made.
    // The reference points into f, so it is good only until f is returned.
    FirstLine& line = f.content.emplace().first_line.emplace();
    line.line = value;
    line.line_size = value.size();
    line.line_end = "\n";
    line.line_end_name = "LF";
    line.value = value;
    line.value_size = value.size();
    line.target_path = value + "/korvane";
    return f;
}

// A name that was not found. The same errno goes into both places where an explanation can look
// for it, the absence and the kind, so that the two cannot disagree. Rows here leave dangling
// false.
NameProbe absent(int error, bool dangling = false) {
    NameProbe p;
    p.absence = {error, dangling};
    p.kind.error = error;
    return p;
}

// A name that was found, with no error. The rows pass only the file type, S_IFDIR or S_IFREG,
// without permission bits, so nothing expected here may depend on permissions.
NameProbe present(mode_t mode) {
    NameProbe p;
    p.found = true;
    p.kind = {true, mode, 0};
    return p;
}

// The C library words its errors as it likes. Taking the expected text from strerror as well lets
// a row state the errno and hold on every system.
std::string e(int error) { return std::strerror(error); }

// One case: a call that yields an Outcome, and the exact Outcome wanted from it. The strings are
// compared whole, so a changed word or blank in a sentence must be changed here too.
struct Row {
    // It also becomes the last part of the test's name, so it must be unique among the rows and
    // use only letters, digits and underscores.
    const char* what;
    // Kept as a function so that the explanation runs inside the test body, where a failure is
    // counted against its own row.
    std::function<Outcome()> explain;
    Verdict verdict;
    std::string step;
    std::string reason;
    std::string fix;
    // Empty in the kDialog rows. The two kReport rows give the line expected from the crash
    // report, such as "EInOutError: I/O error 5 (EIO)".
    std::string report_line;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in Row's namespace. Without
// it a failure would print the row as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.what; }

class ExplanationTest : public testing::TestWithParam<Row> {};

// The checks are EXPECT and not ASSERT, so a row that goes wrong shows all the fields that differ
// in a single run.
TEST_P(ExplanationTest, SaysWhyAndWhatToChange) {
    const Row& row = GetParam();
    const Outcome o = row.explain();
    EXPECT_EQ(o.verdict, row.verdict);
    EXPECT_EQ(o.failed_step, row.step);
    EXPECT_EQ(o.reason, row.reason);
    EXPECT_EQ(o.fix, row.fix);
    EXPECT_EQ(o.report_line, row.report_line);
}

// The usual case, shared by most rows. It is const: a row that needs other paths copies it first,
// and one that needs another value calls findings_for itself.
const Findings kOpt = findings_for("/opt/prog");
const ValueFacts kPlain{};

// The bundle's own tool writes launcher-target: the fixes name it.
const std::string kRetarget = "launcher-bundle retarget \"/b/P.app\" DIR";
// The command names "/b/P.app", which is resources_dir without its "/Contents/Resources/" ending.
// DIR stays as a word for the user to replace.
const std::string kCreate =
    "Create \"" + kTarget +
    "\" as a regular file whose first line is the absolute path of the directory that holds korvane, for "
    "example /opt/prog, or write it anew: " +
    kRetarget + ".";
const std::string kWriteValue =
    "Write the absolute path of the directory that holds korvane on the first line of \"" + kTarget +
    "\", or write it anew: " + kRetarget + ".";
// Used twice in the last row: as the fix handed in, and as the start of the fix expected back.
const std::string kDialogFix = "Install korvane at \"/opt/prog/korvane\".";

// Each row stands for one branch of an explanation. Where two probes are passed, the first is for
// the file looked for and the second for the directory that should hold it.
INSTANTIATE_TEST_SUITE_P(
    Verdicts, ExplanationTest,
    testing::Values(
        Row{"launcher_target_missing_and_no_resources_dir",
            [] { return launcher_target_missing(kOpt, absent(ENOENT), absent(ENOENT)); }, Verdict::kDialog,
            "finding \"launcher-target\"",
            "The launcher finds no usable \"launcher-target\": " + e(ENOENT) +
                ". Without it there is no program directory. The resources directory "
                "\"/b/P.app/Contents/Resources/\" is not there either (" +
                e(ENOENT) + "): is this the right bundle, and is the launcher in its Contents/MacOS?",
            kCreate, ""},
        Row{"launcher_target_a_directory_in_its_resources_dir",
            [] { return launcher_target_missing(kOpt, present(S_IFDIR), present(S_IFDIR)); },
            Verdict::kDialog, "finding \"launcher-target\"",
            "The launcher finds no usable \"launcher-target\": it is a directory (" + e(EISDIR) +
                "). Without it there is no program directory.",
            kCreate, ""},
        Row{"launcher_target_empty", [] { return value_empty(kOpt, 0, false); }, Verdict::kDialog,
            "the value", "\"launcher-target\" is empty, so there is no program directory.", kWriteValue, ""},
        Row{"first_line_blank_with_a_later_line", [] { return value_empty(kOpt, 12, true); },
            Verdict::kDialog, "the value",
            "The first line of \"launcher-target\" is empty once blanks and control bytes are trimmed, so there "
            "is no program directory. Something follows on a later line, but the launcher reads only the first.",
            kWriteValue, ""},
        Row{"korvane_is_a_directory",
            [] {
                // The target probe succeeds here and carries error 0, so the EISDIR in the
                // expected text has to come from the explanation itself. A directory under the
                // right name counts as missing.
                return target_missing(kOpt, kPlain, "/opt/prog/korvane", "/opt/prog", present(S_IFDIR),
                                      present(S_IFDIR));
            },
            Verdict::kDialog, "existence test on the target executable",
            "The launcher's existence test on \"/opt/prog/korvane\" fails: \"/opt/prog/korvane\" is a directory "
            "(" +
                e(EISDIR) + "), which counts as missing.",
            "korvane must be the program file itself, not a directory.", ""},
        Row{"program_dir_without_korvane",
            [] {
                // Same ENOENT as in program_dir_missing, but the directory probe succeeds. That
                // alone moves the blame from the directory to the name inside it and changes the
                // fix.
                return target_missing(kOpt, kPlain, "/opt/prog/korvane", "/opt/prog", absent(ENOENT),
                                      present(S_IFDIR));
            },
            Verdict::kDialog, "existence test on the target executable",
            "The launcher's existence test on \"/opt/prog/korvane\" fails: the program directory \"/opt/prog\" "
            "exists but holds no \"korvane\" (" +
                e(ENOENT) + ").",
            "Install korvane in \"/opt/prog\" (the name is exactly \"korvane\"), or, where it is installed "
            "elsewhere (DIR), write it into the bundle: " +
                kRetarget + ".",
            ""},
        Row{"program_dir_is_korvane_itself",
            [] {
                // The value names the program and not its directory, so joining gives
                // "/opt/prog/korvane/korvane". The fix must drop the last component of the value
                // and suggest "/opt/prog".
                const Findings f = findings_for("/opt/prog/korvane");
                return target_missing(f, kPlain, "/opt/prog/korvane/korvane", "/opt/prog/korvane",
                                      absent(ENOTDIR), present(S_IFREG));
            },
            Verdict::kDialog, "existence test on the target executable",
            "The launcher's existence test on \"/opt/prog/korvane/korvane\" fails: the program directory "
            "\"/opt/prog/korvane\" is a regular file, not a directory (" +
                e(ENOTDIR) + ").",
            "The first line must name the directory that holds korvane, not a file: here \"/opt/prog\".", ""},
        Row{"program_dir_missing",
            [] {
                // Both probes fail with ENOENT, so the outermost thing known to be missing, the
                // program directory, is named and not korvane.
                return target_missing(kOpt, kPlain, "/opt/prog/korvane", "/opt/prog", absent(ENOENT),
                                      absent(ENOENT));
            },
            Verdict::kDialog, "existence test on the target executable",
            "The launcher's existence test on \"/opt/prog/korvane\" fails: the program directory \"/opt/prog\" "
            "does not exist (" +
                e(ENOENT) + ").",
            "Install the program in \"/opt/prog\", or, where korvane is installed elsewhere (DIR), write it "
            "into the bundle: " +
                kRetarget + ".",
            ""},
        Row{"program_dir_missing_for_a_launcher_outside_a_bundle",
            [] {
                // A copy, so that the other rows still see the bundle's paths in kOpt.
                Findings f = kOpt;
                // This path has no "Contents" before "Resources", so there is no bundle to pass to
                // the retarget command. The fix must tell the user to edit the file by hand.
                // launcher_target below has to lie in the same directory, since the fix quotes it.
                f.resources_dir = "/usr/local/Resources/";
                f.launcher_target = "/usr/local/Resources/launcher-target";
                return target_missing(f, kPlain, "/opt/prog/korvane", "/opt/prog", absent(ENOENT),
                                      absent(ENOENT));
            },
            Verdict::kDialog, "existence test on the target executable",
            "The launcher's existence test on \"/opt/prog/korvane\" fails: the program directory \"/opt/prog\" "
            "does not exist (" +
                e(ENOENT) + ").",
            "Install the program in \"/opt/prog\", or, where korvane is installed elsewhere (DIR), write DIR as "
            "the first line of \"/usr/local/Resources/launcher-target\".",
            ""},
        Row{"korvane_behind_a_refused_search",
            [] {
                // EACCES says nothing about whether korvane exists. The sentence must therefore
                // speak of search permission on the way there and not claim that something is
                // missing.
                return target_missing(kOpt, kPlain, "/opt/prog/korvane", "/opt/prog", absent(EACCES),
                                      absent(EACCES));
            },
            Verdict::kDialog, "existence test on the target executable",
            "The launcher's existence test on \"/opt/prog/korvane\" fails: this user may not search a directory "
            "on the way to \"/opt/prog/korvane\" (" +
                e(EACCES) + ").",
            "Give every directory on the path search permission for the user, for example chmod a+x.", ""},
        Row{"value_ends_in_a_backslash",
            [] {
                // The trailing backslash is given as a fact beside the value. It must win over the
                // missing directory: both probes fail with ENOENT, yet the text explains the
                // backslash and not a directory that does not exist.
                ValueFacts facts;
                facts.ends_in_backslash = true;
                const Findings f = findings_for("/opt/prog\\");
                // Joined with no slash between, "/opt/prog\" and "korvane" make
                // "/opt/prog\korvane". The sentence shows the backslash doubled, because quoted
                // paths are escaped; in the literal below that takes four.
                return target_missing(f, facts, "/opt/prog\\korvane", "/opt/prog\\", absent(ENOENT),
                                      absent(ENOENT));
            },
            Verdict::kDialog, "existence test on the target executable",
            "The value ends with a backslash, so the launcher puts no \"/\" before korvane and looks for "
            "\"/opt/prog\\\\korvane\", one name that ends in a backslash and korvane: " +
                e(ENOENT) + ".",
            "Drop the trailing backslash (it is not a separator on macOS): end the path with \"/\" or nothing, or "
            "write it anew: " +
                kRetarget + ".",
            ""},
        Row{"korvane_not_executable",
            [] {
                // What the probe saw is set by hand, then why_exec_fails turns it into the middle
                // of the sentence. "uid 501" is passed as text, so the result does not depend on
                // who runs the test.
                ExecProbe probe;
                probe.obstacle = ExecProbe::Obstacle::kNotExecutable;
                probe.exec_error = EACCES;
                const ExecStep step{false, "/opt/prog/korvane", "/opt/prog/korvane", "execve"};
                return exec_fails(kOpt, step, probe, why_exec_fails(probe, "uid 501", false),
                                  "/opt/prog/korvane", "/opt/prog");
            },
            Verdict::kDialog, "execve",
            "The existence test passes and the launcher changes into the program directory, but execve of "
            "\"/opt/prog/korvane\" fails: not executable for this user (uid 501): " +
                e(EACCES) + ".",
            "Make it executable for everyone who opens the bundle: chmod a+x \"/opt/prog/korvane\".", ""},
        Row{"read_of_launcher_target_fails", [] { return io_call_fails(kOpt, "read", EIO); },
            Verdict::kReport, "read \"launcher-target\"",
            "\"launcher-target\" passes the existence test, but read fails: " + e(EIO) +
                ". The launcher does not expect that and ends through its crash report instead of the dialog.",
            "Make \"" + kTarget + "\" a regular file that the user who opens the bundle may read.",
            "EInOutError: I/O error 5 (EIO)"},
        Row{"runner_missing_after_a_dialog",
            [] {
                // The failure that came first. Its verdict and report line are left unset, as the
                // result must bring its own: kReport and the EOSError line.
                Outcome dialog;
                dialog.failed_step = "execve";
                dialog.reason = "Korvane cannot start.";
                dialog.fix = kDialogFix;
                // The earlier outcome is extended and not replaced. Its step, reason and fix each
                // come first in the result, followed by what went wrong with the runner, so the
                // user learns of both problems.
                return runner_cannot_start(dialog, "/usr/bin/osascript", e(ENOENT));
            },
            Verdict::kReport, "execve, then starting the dialog runner",
            "Korvane cannot start. The launcher would then show the failure dialog, but its dialog runner "
            "\"/usr/bin/osascript\" cannot be executed: " +
                e(ENOENT) +
                ". The runner's child process ends with "
                "status 127, so the launcher ends through its crash report with status 217 and no dialog appears.",
            kDialogFix +
                " And for the dialog: install \"/usr/bin/osascript\" (on macOS it is part of the system), "
                "or build the launcher with LAUNCHER_DIALOG_RUNNER naming a program that exists on "
                "every machine it runs on.",
            "EOSError: Failed to execute \"/usr/bin/osascript\", error code: 127"}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.what); });

}  // namespace
