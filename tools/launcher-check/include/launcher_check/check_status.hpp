#pragma once

#include "launcher_check/findings.hpp"

namespace launcher_check {

// The checker's own exit statuses, one per verdict, plus bad usage.
enum CheckStatus : int {
    kCheckHandOver = 0,       // the launcher would hand over to korvane
    kCheckDialog = 1,         // the launcher would show the failure dialog (its status 1)
    kCheckReport = 2,         // the launcher would end through its report (its status 217)
    kCheckWait = 3,           // the launcher would wait on a pipe or device; no verdict
    kCheckUsage = 64,         // bad usage (EX_USAGE)
    kCheckOutputFailed = 74,  // no findings: they could not be written, or memory ran out (EX_IOERR)
    kCheckUnfinished = 75,    // the check did not finish: root's out of time or unanswered, or the
                              // signature's hashing past the check's budget (EX_TEMPFAIL)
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
    {kCheckUsage, "bad usage"},
    {kCheckOutputFailed, "no findings: output failed or memory ran out"},
    {kCheckUnfinished, "the check did not finish: root's in time, or a signature's hashing in its budget"},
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

// The status of the findings: the verdict's, unless a signature was checked
// only in part.
inline int status_for(const Findings& findings) {
    for (const MacFinding& f : findings.mac_findings)
        if (f.id == kBudgetSpentFinding) return kCheckUnfinished;
    return status_for(findings.outcome.verdict);
}

}  // namespace launcher_check
