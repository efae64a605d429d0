#include "launcher_bundle/exposure.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "target_path.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {

std::string exposure_warning(const std::string& what, mode_t mode, uid_t owner, uid_t me) {
    std::string who;
    if (mode & S_IWGRP) who = "its group";
    if (mode & S_IWOTH) who += who.empty() ? "everyone" : " and everyone";
    std::string warning;
    if (!who.empty()) {
        warning = what + " is writable by " + who + ", who could change what the application runs";
    }
    if (owner != 0 && owner != me) {
        warning += warning.empty() ? what + " is" : ", and is";
        warning += " owned by uid " + std::to_string(owner) +
                   ", neither root nor you, who could change what the application runs";
    }
    if (!warning.empty()) {
        warning += ": chmod go-w, or chown it to root.";
    }
    return warning;
}

std::vector<std::string> exposure_warnings(const std::string& app, const std::string& program_dir) {
    std::vector<std::string> paths = {
        app + "/Contents/Resources/launcher-target",
        app + "/Contents/Resources",
        app + "/Contents",
        app,
    };
    if (!program_dir.empty()) {
        paths.push_back(program_dir);
        paths.push_back(launcher::target_executable_path(program_dir));
    }
    // Whoever may rename entries in a directory above the program directory
    // can put a directory of their own in its place. The sticky bit (/tmp)
    // keeps others from renaming what they do not own.
    const std::size_t first_parent = paths.size();
    for (std::string parent = program_dir; parent.size() > 1 && parent[0] == '/';) {
        parent = text::parent_of(text::without_final_slashes(parent));
        paths.push_back(parent);
    }
    std::vector<std::string> warnings;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat info {};
        if (::stat(paths[i].c_str(), &info) != 0) continue;
        mode_t mode = info.st_mode;
        std::string what = text::quote_bytes(paths[i]);
        if (i >= first_parent) {
            if (mode & S_ISVTX) mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH);
            what += ", above the program directory,";
        }
        std::string warning = exposure_warning(what, mode, info.st_uid, ::geteuid());
        if (!warning.empty()) warnings.push_back(std::move(warning));
    }
    return warnings;
}

}  // namespace launcher_bundle
