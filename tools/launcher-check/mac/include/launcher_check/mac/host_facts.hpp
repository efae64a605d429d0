#pragma once

#include <string>

#include "launcher_check/mac/mac_finding.hpp"

namespace launcher_check {

// The calls that ask the running system what it is, in one layer per
// platform: on macOS sysctlbyname and the extended attributes, elsewhere
// nothing (HostFacts.checked false, no attribute checked).

// The processor, Rosetta and the macOS version of the running Mac.
HostFacts host_facts();

// The quarantine attribute ("com.apple.quarantine") of the open `fd`.
// Returns false where this system cannot be asked (not a Mac); otherwise
// true, with `present` and, when present, its bytes in `value` (at most
// kMostAttributeBytes of them).
constexpr std::size_t kMostAttributeBytes = 4096;
bool quarantine_attribute(int fd, bool& present, std::string& value);

}  // namespace launcher_check
