#include "report.hpp"

namespace launcher {

std::string format_address(std::uintptr_t address) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(16, '0');
    for (std::size_t i = 16; i-- > 0 && address != 0; address >>= 4) {
        text[i] = kDigits[address & 0xF];
    }
    return text;
}

std::string format_report(const Failure& failure) {
    const Trace& trace = failure.trace;
    const std::string where = format_address(trace.count > 0 ? trace.frames[0] : 0);
    std::string text = "An unhandled exception occurred at $" + where + ":\n";
    text += failure.name;
    text += ": ";
    text += failure.message;
    text += "\n  $" + where + "\n";
    for (std::size_t i = 1; i < trace.count && i <= Trace::kMaxCallers; ++i) {
        text += "  $" + format_address(trace.frames[i]) + "\n";
    }
    text += "\n";
    return text;
}

}  // namespace launcher
