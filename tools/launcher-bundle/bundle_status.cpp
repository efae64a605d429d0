/*
 * Builds the exit-status part of a help text from kStatusTable: exit_status_text keeps the rows
 * that concern the given command bits, and commands_prefix names a row's commands where it does
 * not cover all of those given.
 */
#include "launcher_bundle/bundle_status.hpp"

#include <utility>

namespace launcher_bundle {
namespace {

// "create, retarget: " for a row of only some of `commands`, else nothing.
std::string commands_prefix(unsigned row, unsigned commands) {
    if ((row & commands) == commands) return "";
    std::string names;
    const std::pair<unsigned, const char*> kNames[] = {
        {kForCreate, "create"}, {kForRetarget, "retarget"}, {kForCheck, "check"}};
    for (const auto& [bit, name] : kNames) {
        if ((row & bit) == 0) continue;
        if (!names.empty()) names += ", ";
        names += name;
    }
    return names + ": ";
}

}  // namespace

std::string exit_status_text(unsigned commands) {
    std::string text = "Exit status:\n";
    for (const StatusMeaning& row : kStatusTable) {
        if ((row.commands & commands) == 0) continue;
        const std::string number = std::to_string(row.status);
        // Pads the number to four columns, so "0" gets three spaces and "64" two; more than four
        // digits would wrap the subtraction.
        text += "  " + number + std::string(4 - number.size(), ' ') +
                commands_prefix(row.commands, commands) + row.meaning + "\n";
    }
    return text;
}

}  // namespace launcher_bundle
