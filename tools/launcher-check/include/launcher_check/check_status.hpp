#pragma once

#include "launcher_check/findings.hpp"

namespace launcher_check {

// The checker's own exit statuses, one per verdict, plus a Mac's refusal,
// bad usage and what stops a check before it starts.
enum CheckStatus : int {
    kCheckHandOver = 0,       // the launcher would hand over to korvane
    kCheckDialog = 1,         // the launcher would show the failure dialog (its status 1)
    kCheckReport = 2,         // the launcher would end through its report (its status 217)
    kCheckWait = 3,           // the launcher would wait on a pipe or device; no verdict
    kCheckMacRefuses = 4,     // answering for a Mac: a Mac finding of severity error
    kCheckUsage = 64,         // bad usage (EX_USAGE)
    kCheckNotBundle = 66,     // a directory that is not a bundle (EX_NOINPUT)
    kCheckOutputFailed = 74,  // no findings: they could not be written, or memory ran out (EX_IOERR)
    kCheckUnfinished = 75,    // the check did not finish: root's out of time or unanswered, or the
                              // signature's hashing past the check's budget (EX_TEMPFAIL)
    kCheckNotPermitted = 77,  // this user may not search a directory on the way (EX_NOPERM)
};

struct CheckStatusMeaning {
    int status;
    const char* meaning;
};

// Every status launcher-check can end with, in ascending order. The usage
// text is made from it and a test holds the manual page's EXIT STATUS to it.
inline constexpr CheckStatusMeaning kCheckStatusTable[] = {
    {kCheckHandOver, "the launcher would hand over to korvane"},
    {kCheckDialog, "it would show the failure dialog (its status 1)"},
    {kCheckReport, "it would end through its crash report (its status 217)"},
    {kCheckWait, "it would wait on a pipe or device: no verdict"},
    {kCheckMacRefuses, "a Mac would refuse to start it: a Mac finding of severity error"},
    {kCheckUsage, "bad usage"},
    {kCheckNotBundle, "a directory that is not a bundle (no Contents/Resources)"},
    {kCheckOutputFailed, "no findings: output failed or memory ran out"},
    {kCheckUnfinished, "the check did not finish: root's in time, or a signature's hashing in its budget"},
    {kCheckNotPermitted, "this user may not search a directory on the way to the path given"},
};

// The Mac finding that says the check's budget ended the hashing of a
// signature: the check did not finish, as root's past its deadline.
inline constexpr const char* kBudgetSpentFinding = "check-budget-spent";

inline int status_for(Verdict verdict) {
    switch (verdict) {
    case Verdict::kHandOver: return kCheckHandOver;
    case Verdict::kDialog: return kCheckDialog;
    case Verdict::kReport: return kCheckReport;
    case Verdict::kWait: return kCheckWait;
    }
    return kCheckDialog;
}

// The status of a whole check: a check that did not finish says so first
// (a signature checked only in part, as root's past its deadline); then a
// Mac's refusal outranks the verdict where the check answers for a Mac,
// since the launcher's rules presume that the Mac starts what they judge;
// answering for this machine, the verdict alone.
inline int status_for(const Findings& findings) {
    for (const MacFinding& m : findings.mac_findings)
        if (m.id == kBudgetSpentFinding) return kCheckUnfinished;
    if (findings.machine == Machine::kMac) {
        for (const MacFinding& m : findings.mac_findings)
            if (m.severity == Severity::kError) return kCheckMacRefuses;
    }
    return status_for(findings.outcome.verdict);
}

}  // namespace launcher_check
