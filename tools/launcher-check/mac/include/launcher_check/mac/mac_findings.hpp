#pragma once

#include "launcher_check/findings.hpp"

namespace launcher_check {

// Gathers what the Mac does beyond the launcher's rules into
// `findings.mac_findings`, and the host's facts into `findings.host`. Runs
// after the content of "launcher-target" was withheld, when it was: what is
// withheld is not there to be looked at.
void gather_mac_findings(Findings& findings);

}  // namespace launcher_check
