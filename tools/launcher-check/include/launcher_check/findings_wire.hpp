#pragma once

#include <string>
#include <string_view>

#include "launcher_check/findings.hpp"

namespace launcher_check {

// The findings as bytes, for the owner's child to send to root, and back.
// Every string goes with its length, every list with its count, every
// optional with a flag byte of 0 or 1. The decoder takes nothing on trust:
// a length or count beyond the bytes left, a flag or verdict out of range,
// or bytes left over make the whole answer malformed (false), never a
// partial one.
std::string encode_findings(const Findings& findings);
bool decode_findings(std::string_view bytes, Findings& findings);

}  // namespace launcher_check
