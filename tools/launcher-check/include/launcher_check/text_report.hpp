#pragma once

#include <string>

#include "launcher_check/findings.hpp"

namespace launcher_check {

// The findings for a person: the machine answered for, the verdict, why and
// what to do, the warnings; with `verbose` the launcher's steps, numbered,
// and the notes; the words that need it explained once; the Mac's findings.
std::string format_text(const Findings& findings, bool verbose = false);

// One line naming the verdict, e.g. "failure dialog (the launcher ends with status 1)".
std::string verdict_headline(const Findings& findings);

// The host the Mac findings were judged for, in words: "arm64, macOS 15.1,
// Rosetta installed", or "not checked on this system" elsewhere than a Mac.
std::string host_text(const HostFacts& host);

}  // namespace launcher_check
