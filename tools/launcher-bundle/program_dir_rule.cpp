/*
 * Decides whether a program directory survives being written to launcher-target and read back by
 * the launcher. program_dir_problem returns the first reason against it, or "" when there is none,
 * and ends by passing the output of launcher_target_content through the launcher's own reader.
 */
#include "launcher_bundle/program_dir_rule.hpp"

#include <limits.h>

#include <string>

#include "launcher/first_line.hpp"
#include "launcher/target_path.hpp"

namespace launcher_bundle {

std::string program_dir_problem(std::string_view dir) {
    // Comes first because the front() and back() calls below need at least one byte.
    if (dir.empty()) return "it is empty, which leaves the bundle without a program directory";
    if (dir.substr(0, 3) == "\xEF\xBB\xBF") {
        return "it begins with a UTF-8 byte-order mark, which the launcher keeps as part of the path";
    }
    // Tested before the trimming rules, so a path with a trailing line break gets this more exact
    // message.
    if (dir.find_first_of("\n\r") != std::string_view::npos) {
        return "it holds a line break: the launcher reads only the first line";
    }
    if (dir.find('\0') != std::string_view::npos) {
        return "it holds a NUL byte: the system reads a name only up to it";
    }
    if (launcher::is_trimmed_byte(dir.front())) {
        return "it begins with a blank or control byte, which the launcher trims";
    }
    if (launcher::is_trimmed_byte(dir.back())) {
        return "it ends with a blank or control byte, which the launcher trims";
    }
    if (dir.back() == '\\') {
        return "it ends with a backslash, after which the launcher adds no \"/\": "
               "it would look for the file named like the directory plus \"korvane\", "
               "not for korvane inside it";
    }
    if (dir.front() != '/') {
        return "it is relative: the launcher would resolve it from wherever it is started";
    }
    // PATH_MAX counts the final NUL: no longer path is opened or started.
    const std::size_t korvane_size = launcher::target_executable_path(dir).size();
    // Where PATH_MAX is 4096, a program path of 4095 bytes passes and one of 4096 is refused.
    if (korvane_size >= PATH_MAX) {
        return "it is too long: the program in it, " + std::to_string(korvane_size) +
               " bytes with \"korvane\", is longer than the " + std::to_string(PATH_MAX - 1) +
               " bytes a path may have, so the launcher could never start it";
    }
    // What every rule above protects, in the launcher's own words.
    if (launcher::launcher_target_value(launcher_target_content(dir)) != dir) {
        return "the launcher would read it differently";
    }
    return "";
}

std::string launcher_target_content(std::string_view program_dir) {
    std::string content(program_dir);
    content += '\n';
    return content;
}

}  // namespace launcher_bundle
