#pragma once

// Reference answers the checker's bounded reader is held to: what the whole
// first line says, worked out the plain way from every byte at once.

#include <cstddef>
#include <string_view>

#include "launcher_check/line_facts.hpp"

namespace launcher_check {

// `content` is every byte read, `line_size` the length of the first line as
// the launcher's reader took it. A CR that is the last byte read counts as a
// lone CR: the reader only looks further when another block was there.
LineEnd line_end_after(std::string_view content, std::size_t line_size);

// The ValueFacts of a whole first line.
ValueFacts value_facts(std::string_view line);

}  // namespace launcher_check
