/*
 * Builds the path by text alone; nothing is looked up on disk.
 */
#include "launcher/target_path.hpp"

namespace launcher {

std::string target_executable_path(std::string_view program_dir) {
    std::string path(program_dir);
    // Emptiness is tested first because back() on an empty string is undefined.
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
    path += kTargetExecutableName;
    return path;
}

}  // namespace launcher
