/*
 * Finds which directory on the way to a path refuses search to the process's effective identity,
 * and turns that into a sentence with advice. The reason function asks the finder once and falls
 * back to the bare EACCES text when no directory is found to refuse. Both only query the file
 * system and keep no state.
 */
#include "launcher_check/search_denied.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "text/quote.hpp"

namespace launcher_check {

// For "/a/b/c" the directories tested are "/", "/a" and, after the loop, "/a/b". Only EACCES
// counts, so a missing directory is passed over, and an empty result means that none refused.
std::string unsearchable_directory(const std::string& path) {
    std::string directory = !path.empty() && path[0] == '/' ? "/" : ".";
    std::size_t start = directory == "/" ? 1 : 0;
    while (start < path.size()) {
        const std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) break;  // the last name: its own mode does not matter
        if (slash > start) {
            // The effective identity decides, as for the stat that failed.
            if (::faccessat(AT_FDCWD, directory.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) {
                return directory;
            }
            const std::string name = path.substr(start, slash - start);
            directory = directory == "/" ? "/" + name : directory == "." ? name : directory + "/" + name;
        }
        start = slash + 1;
    }
    if (::faccessat(AT_FDCWD, directory.c_str(), X_OK, AT_EACCESS) != 0 && errno == EACCES) return directory;
    return "";
}

std::string search_denied_reason(const std::string& path) {
    const std::string directory = unsearchable_directory(path);
    if (directory.empty()) return std::strerror(EACCES);
    const std::string named =
        directory == "." ? "the current directory" : "the directory " + text::quote_bytes(directory);
    return "this user may not search " + named + " on the way (" + std::strerror(EACCES) +
           "): run it as a user who may (the directory's owner, or root), or give this user search "
           "permission on it";
}

}  // namespace launcher_check
