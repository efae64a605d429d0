/*
 * Composes the advice shown when retargeting a bundle is refused. The functions work on the text
 * they are given and never look at the file system, so the caller supplies the facts and the
 * quoted names.
 */
#include "launcher_bundle/refusal_hints.hpp"

#include "text/path_text.hpp"

namespace launcher_bundle {

// Expects a relative `dir` and returns "" when the base it needs is unknown. With cwd "/srv",
// "././/app" loses both "./" and the extra slash and gives "/srv/app". Parts such as ".." stay as
// they are.
std::string absolute_suggestion(std::string_view cwd, std::string_view home, std::string_view dir) {
    if (dir.substr(0, 2) == "~/") {
        if (home.empty()) return "";
        cwd = home;
        dir.remove_prefix(2);
    }
    while (dir.substr(0, 2) == "./") {
        dir.remove_prefix(2);
        while (!dir.empty() && dir.front() == '/') dir.remove_prefix(1);
    }
    if (dir == ".") dir = "";
    if (cwd.empty()) return "";
    std::string path(cwd);
    if (dir.empty()) return path;
    if (path.back() != '/') path += '/';
    path += dir;
    return path;
}

std::string enclosing_bundle(std::string_view path) {
    const std::string component_end = std::string(text::kBundleSuffix) + "/";
    const std::size_t at = path.find(component_end);
    // The suffix needs a name before it within the same component, and a "/" after it. A path that
    // ends at the bundle itself gives "", and of nested bundles the outermost is returned.
    if (at == std::string_view::npos || at == 0 || path[at - 1] == '/') return "";
    return std::string(path.substr(0, at + text::kBundleSuffix.size()));
}

std::string not_permitted_message(std::string_view quoted_app, std::string_view reason,
                                  std::string_view owner, std::string_view user) {
    std::string message = "cannot write launcher-target in ";
    message += quoted_app;
    message += ": ";
    message += reason;
    message += ". The bundle belongs to ";
    message += owner;
    message += " and this is ";
    message += user;
    message += ": retarget it as its owner or as root (a package's post-install script runs as root).";
    return message;
}

// The causes are tested from the outside in. With both flags true the message blames the execute
// permission, so call it only once the program is known to be unusable.
std::string no_korvane_message(std::string_view quoted_dir, std::string_view quoted_korvane, bool dir_exists,
                               bool korvane_exists) {
    const std::string force = ", or give --force to point the bundle there anyway.";
    const std::string dir = "the program directory " + std::string(quoted_dir);
    if (!dir_exists) return dir + " does not exist: install the program first" + force;
    if (!korvane_exists) return dir + " holds no korvane: install the program first" + force;
    return std::string(quoted_korvane) + " is not executable for this user: make it executable (chmod 755)" +
           force;
}

}  // namespace launcher_bundle
