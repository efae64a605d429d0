#include "launcher/resource_dir.hpp"

namespace launcher {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::string_view directory_part(std::string_view path) {
    std::size_t end = path.size();
    while (end > 0 && !is_separator(path[end - 1])) --end;
    return path.substr(0, end);
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

void collapse_slash_runs(std::string& r) {
    std::string out;
    out.reserve(r.size());
    for (char c : r) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    r.swap(out);
}

void drop_dot_components(std::string& r) {
    for (std::size_t at; (at = r.find("/./")) != std::string::npos;) r.replace(at, 3, "/");
}

// Each "/../" takes the component in front of it along: from the byte after
// the last "/" before it (or the start of r) through the end of the "/../".
void apply_dot_dot_components(std::string& r) {
    for (std::size_t at; (at = r.find("/../")) != std::string::npos;) {
        const std::size_t slash = at == 0 ? std::string::npos : r.rfind('/', at - 1);
        const std::size_t from = slash == std::string::npos ? 0 : slash + 1;
        r.erase(from, at + 4 - from);
    }
}

void strip_leading(std::string& r, std::string_view prefix) {
    while (starts_with(r, prefix)) r.erase(0, prefix.size());
}

}  // namespace

std::string resource_dir_from(std::string_view launcher_path, std::string_view home, std::string_view cwd) {
    return resource_dir_from(
        launcher_path, [home] { return std::string(home); }, [cwd] { return std::string(cwd); });
}

std::string resource_dir_from(std::string_view launcher_path, const std::function<std::string()>& get_home,
                              const std::function<std::string()>& get_cwd) {
    std::string p(directory_part(launcher_path));
    p += "../Resources/";
    for (char& c : p) {
        if (c == '\\') c = '/';
    }

    if (starts_with(p, "~/")) {
        const std::string home = get_home();
        if (home.empty()) {
            p.erase(0, 1);
        } else {
            p = home + p.substr(home.back() == '/' ? 2 : 1);
        }
    }

    if (!starts_with(p, "/")) {
        const std::string cwd = get_cwd();
        // A one-byte working directory can only be "/" itself.
        p = cwd + (cwd.size() == 1 ? "" : "/") + p;
    }

    // The first byte is left alone, so a leading "//" survives the collapse.
    std::string r = p.substr(1);
    collapse_slash_runs(r);
    drop_dot_components(r);
    apply_dot_dot_components(r);
    strip_leading(r, "./");
    strip_leading(r, "../");
    return "/" + r;
}

}  // namespace launcher
