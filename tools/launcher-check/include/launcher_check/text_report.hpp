#pragma once

#include <string>

#include "launcher_check/findings.hpp"

namespace launcher_check {

// The findings as numbered steps for a person, ending with the verdict.
std::string format_text(const Findings& findings);

// One line naming the verdict, e.g. "failure dialog (the launcher ends with status 1)".
std::string verdict_headline(const Findings& findings);

// The host the Mac findings were judged for, in words: "arm64, macOS 15.1,
// Rosetta installed", or "not checked on this system" elsewhere than a Mac.
std::string host_text(const HostFacts& host);

}  // namespace launcher_check
