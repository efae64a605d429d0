#include "system/search_denied.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "text/quote.hpp"

namespace sys {

std::string unsearchable_directory(const std::string& path) {
    // Each name on the way looked up in turn: the first lookup refused with
    // EACCES is refused by the directory it is made in, the one before it.
    std::string directory = !path.empty() && path[0] == '/' ? "/" : ".";
    std::size_t start = directory == "/" ? 1 : 0;
    while (start < path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        if (slash > start) {
            const std::string name = path.substr(start, slash - start);
            const std::string next = directory == "/"   ? "/" + name
                                     : directory == "." ? name
                                                        : directory + "/" + name;
            struct stat info {};
            if (::stat(next.c_str(), &info) != 0) return errno == EACCES ? directory : "";
            directory = next;
        }
        start = slash + 1;
    }
    return "";
}

std::string search_denied_reason(const std::string& path) {
    const std::string directory = unsearchable_directory(path);
    if (directory.empty()) return std::strerror(EACCES);
    const std::string named =
        directory == "." ? "the current directory" : "the directory " + text::quote_bytes(directory);
    return "this user may not search " + named + " on the way (" + std::strerror(EACCES) +
           "): run it as a user who may (the directory's owner, or root), "
           "or give this user search permission on it";
}

}  // namespace sys
