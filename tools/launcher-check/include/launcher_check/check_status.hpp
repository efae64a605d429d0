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
    kCheckUnfinished = 75,    // root's check did not finish: out of time, or no answer (EX_TEMPFAIL)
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
    {kCheckUnfinished, "root's check, run as the bundle's owner, did not finish"},
};

inline int status_for(Verdict verdict) {
    switch (verdict) {
    case Verdict::kHandOver: return kCheckHandOver;
    case Verdict::kDialog: return kCheckDialog;
    case Verdict::kReport: return kCheckReport;
    case Verdict::kWait: return kCheckWait;
    }
    return kCheckDialog;
}

}  // namespace launcher_check
