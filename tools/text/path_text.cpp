/*
 * Splits and joins slash-separated paths purely as text, without touching the file system. A
 * trailing slash counts when splitting: "a/b/" has parent "a/b" and an empty base name unless
 * without_final_slashes runs first.
 */
#include "text/path_text.hpp"

#include "text/affixes.hpp"

namespace text {

// Stopping at one character keeps the root: "//" becomes "/", not an empty string.
std::string without_final_slashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

std::string parent_of(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return ".";
    return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string join_path(std::string_view dir, std::string_view name) {
    std::string path(dir);
    // An empty dir adds no slash, which would make a relative name absolute.
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    return path;
}

std::optional<std::string> bundle_stem(std::string_view name) {
    if (!ends_with(name, kBundleSuffix)) return std::nullopt;
    return std::string(name.substr(0, name.size() - kBundleSuffix.size()));
}

}  // namespace text
