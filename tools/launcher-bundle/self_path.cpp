#include "launcher_bundle/self_path.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace launcher_bundle {
namespace {

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string own_path(const std::string& argv0, const char* path_variable) {
    if (argv0.find('/') != std::string::npos) return argv0;
    if (argv0.empty() || path_variable == nullptr) return "";
    std::string path = path_variable;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = path.find(':', start);
        std::string dir = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (dir.empty()) dir = ".";  // an empty entry is the current directory
        const std::string candidate = dir + "/" + argv0;
        if (is_executable_file(candidate)) return candidate;
        if (end == std::string::npos) return "";
        start = end + 1;
    }
}

std::string installed_launcher(const std::string& own) {
    // Reached through a link (a package manager's bin/), the tool's own
    // directory is where the link points, in the kit installed with it.
    std::string resolved = own;
    if (char* real = ::realpath(own.c_str(), nullptr)) {
        resolved = real;
        std::free(real);
    }
    const std::size_t slash = resolved.rfind('/');
    if (slash == std::string::npos) return "";
    // The launcher is a file that bundles copy, not a command: it lives in
    // <prefix>/libexec/korvane-launcher/ beside the tool's <prefix>/bin/.
    const std::string bin = resolved.substr(0, slash);
    const std::size_t above = bin.rfind('/');
    const std::string prefix = above == std::string::npos ? "." : bin.substr(0, above);
    return prefix + "/" + kInstalledLauncher;
}

}  // namespace launcher_bundle
