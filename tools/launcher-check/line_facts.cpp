/*
 * Turns facts about a first line into text for a report: its line ending as bytes or words, and a
 * name cut at its first NUL.
 */
#include "launcher_check/line_facts.hpp"

#include "launcher/first_line.hpp"

namespace launcher_check {

std::string_view line_end_bytes(LineEnd end) {
    switch (end) {
    case LineEnd::kLf: return "\n";
    case LineEnd::kCr: return "\r";
    case LineEnd::kCrLf: return "\r\n";
    case LineEnd::kEndOfFile: break;
    }
    return "";
}

const char* line_end_name(LineEnd end) {
    switch (end) {
    case LineEnd::kLf: return "LF";
    case LineEnd::kCr: return "CR";
    case LineEnd::kCrLf: return "CR LF";
    case LineEnd::kEndOfFile: break;
    }
    return "none (the file ends with the line)";
}

// With no NUL, find gives npos and the whole name remains.
std::string_view seen_by_system(std::string_view name) { return name.substr(0, name.find('\0')); }

}  // namespace launcher_check
