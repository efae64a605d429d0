#include "launcher_bundle/refusal_hints.hpp"

namespace launcher_bundle {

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
    constexpr std::string_view kApp = ".app/";
    const std::size_t at = path.find(kApp);
    if (at == std::string_view::npos || at == 0 || path[at - 1] == '/') return "";
    return std::string(path.substr(0, at + kApp.size() - 1));
}

std::string not_permitted_message(std::string_view quoted_app, std::string_view reason, std::string_view owner,
                                  std::string_view user) {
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

}  // namespace launcher_bundle
