/*
 * Writes the report for an uncaught failure as a series of small pieces handed to a sink. The
 * hexadecimal digits are made in stack buffers, so emit_report needs no heap. format_report runs
 * the same routine with a sink that appends to a string, so the two texts cannot drift apart.
 */
#include "launcher/report.hpp"

namespace launcher {
namespace {

constexpr std::size_t kAddressDigits = 16;

// The returned view points into the caller's `digits`, which must outlive it.
std::string_view address_digits(std::uintptr_t address, char (&digits)[kAddressDigits]) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Filled from the last digit backwards, four bits at a time, so 0x1234 comes out as
    // 0000000000001234.
    for (std::size_t i = kAddressDigits; i-- > 0; address >>= 4) digits[i] = kHex[address & 0xF];
    return std::string_view(digits, kAddressDigits);
}

}  // namespace

std::string format_address(std::uintptr_t address) {
    char digits[kAddressDigits];
    return std::string(address_digits(address, digits));
}

void emit_report(const Failure& failure, ReportSink sink, void* context) {
    const Trace& trace = failure.trace;
    char where[kAddressDigits];
    const std::string_view failure_address = address_digits(trace.count > 0 ? trace.frames[0] : 0, where);

    sink(context, "An unhandled exception occurred at $");
    sink(context, failure_address);
    sink(context, ":\n");
    sink(context, failure.name);
    sink(context, ": ");
    sink(context, failure.message);
    sink(context, "\n  $");
    sink(context, failure_address);
    sink(context, "\n");
    // Starts at 1 because frame 0 is the failure address printed above. The second bound keeps to
    // kMaxCallers lines even if the count is larger.
    for (std::size_t i = 1; i < trace.count && i <= Trace::kMaxCallers; ++i) {
        char caller[kAddressDigits];
        sink(context, "  $");
        sink(context, address_digits(trace.frames[i], caller));
        sink(context, "\n");
    }
    sink(context, "\n");
}

std::string format_report(const Failure& failure) {
    std::string text;
    emit_report(
        failure,
        [](void* context, std::string_view piece) { static_cast<std::string*>(context)->append(piece); },
        &text);
    return text;
}

}  // namespace launcher
