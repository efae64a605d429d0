/*
 * Takes the content of "launcher-target" back out of the findings when ownership of the way to it
 * changed during the check or is shared by several users. The owners are looked up again and
 * compared with the list seen earlier, so this has to run after the content was read. The findings
 * are edited in place, and the verdict itself is kept.
 */
#include "launcher_check/withholding.hpp"

#include <unistd.h>

#include <string>

#include "launcher_check/explanations.hpp"
#include "launcher_check/probes.hpp"
#include "launcher_check/progress.hpp"

namespace launcher_check {
namespace {

// The content and everything made of it left out, `why` said instead.
void withhold(Findings& f, const ContentMark& mark, const std::string& why, std::string fix) {
    f.withheld =
        "this check runs as root, and " + why + "; what it holds, and all that follows from it, is left out.";
    f.content.reset();
    // The marks are list lengths taken earlier: with a mark of 2 and 5 checks, the last three go.
    // resize would pad a list shorter than its mark with empty entries, so the mark must belong to
    // these findings.
    f.checks.resize(mark.checks);
    f.warnings.resize(mark.warnings);
    f.notes.resize(mark.notes);
    // The verdict stays, as root's launch would end; which of the content's
    // steps decides it is not said.
    f.outcome.failed_step = "the first line of \"launcher-target\", not shown";
    f.outcome.reason = "The first line of \"launcher-target\" is not shown: " + f.withheld;
    f.outcome.fix = std::move(fix);
}

}  // namespace

void withhold_content_from_owners(Findings& f, const ContentMark& mark, const std::vector<uid_t>* seen) {
    if (!f.content || seen == nullptr) return;
    report_step("looking again at who owns " + quoted(f.launcher_target) + " and the directories above it");
    std::vector<uid_t> after;
    uid_t nearest = 0;
    // A lookup that fails is treated like a change, since the owners can then not be confirmed.
    if (!owners_of(f.launcher_target, after, nearest, false) || after != *seen) {
        withhold(
            f, mark,
            "who owns the bundle and the directories above it changed while it was checked (a name was renamed or removed), so it cannot be told who else may read what \"launcher-target\" leads to",
            "Check the bundle again once nothing is changing it, or check it as the user who owns it.");
        return;
    }
    if (after.size() > 1) {
        std::string who;
        for (const uid_t uid : after) who += (who.empty() ? "uid " : ", uid ") + std::to_string(uid);
        withhold(
            f, mark,
            "several users own the way to \"launcher-target\" (" + who + "): the check ran as uid " +
                std::to_string(::getuid()) + ", and what it may read the others may not",
            "Check the bundle as each of its owners, or keep it and the directories above it in one user's hands.");
    }
}

}  // namespace launcher_check
