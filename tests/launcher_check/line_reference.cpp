/*
 * Derives the line end and the value's traits directly from complete byte strings, keeping nothing
 * between calls. `leading_trimmed` counts in the untrimmed line, while `nul_at` and the flags
 * describe the trimmed value.
 */
#include "line_reference.hpp"

#include <string>

#include "launcher/first_line.hpp"

namespace launcher_check {

LineEnd line_end_after(std::string_view content, std::size_t line_size) {
    if (line_size >= content.size()) return LineEnd::kEndOfFile;
    if (content[line_size] == '\n') return LineEnd::kLf;
    // With a line size of 1, `a\r\n` gives CRLF, but `a\r` and `a\rb` give CR.
    if (line_size + 1 < content.size() && content[line_size + 1] == '\n') return LineEnd::kCrLf;
    return LineEnd::kCr;
}

ValueFacts value_facts(std::string_view line) {
    ValueFacts facts;
    const std::string value = launcher::trim_control_bytes(line);
    // The bound ends the loop on a line of nothing but trimmed bytes.
    while (facts.leading_trimmed < line.size() && launcher::is_trimmed_byte(line[facts.leading_trimmed])) {
        ++facts.leading_trimmed;
    }
    facts.starts_with_byte_order_mark = value.compare(0, 3, "\xEF\xBB\xBF") == 0;
    const std::size_t nul = value.find('\0');
    facts.has_nul = nul != std::string::npos;
    facts.nul_at = facts.has_nul ? nul : 0;
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up would otherwise compare below 0x20 and pass for
        // controls.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) facts.has_inner_control = true;
    }
    facts.has_backslash = value.find('\\') != std::string::npos;
    facts.ends_in_backslash = !value.empty() && value.back() == '\\';
    facts.is_relative = !value.empty() && value.front() != '/';
    return facts;
}

}  // namespace launcher_check
