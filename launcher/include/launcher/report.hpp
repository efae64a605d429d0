#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "launcher/failure.hpp"

namespace launcher {

// An address as exactly 16 upper-case hexadecimal digits, leading zeros, no "0x".
std::string format_address(std::uintptr_t address);

// Receives the report text piece by piece, in order.
using ReportSink = void (*)(void* context, std::string_view piece);

// The text written to standard error for a failure that nothing caught:
//   An unhandled exception occurred at $<failure address>:
//   <name>: <message>
//     $<failure address>
//     $<caller>            one line per caller, innermost first, at most 16
//   <empty line>
// Every line ends with a line feed. A trace without any frame prints the
// failure address as zero rather than dropping the lines that carry it.
// Allocates nothing, so the report can be written while memory is still short.
void emit_report(const Failure& failure, ReportSink sink, void* context);

// The same text as one string.
std::string format_report(const Failure& failure);

}  // namespace launcher
