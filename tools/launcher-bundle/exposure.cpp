#include "launcher_bundle/exposure.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "launcher/target_path.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {

std::string exposure_warning(const std::string& what, mode_t mode, uid_t owner, uid_t me) {
    const bool group = (mode & S_IWGRP) != 0;
    const bool everyone = (mode & S_IWOTH) != 0;
    const bool stranger = owner != 0 && owner != me;
    std::string who;
    if (group) who = "its group";
    if (everyone) who += who.empty() ? "everyone" : " and everyone";
    std::string warning;
    if (!who.empty()) {
        warning = what + " is writable by " + who + ", who could change what the application runs";
    }
    if (stranger) {
        warning += warning.empty() ? what + " is" : ", and is";
        warning += " owned by uid " + std::to_string(owner) +
                   ", neither root nor you, who could change what the application runs";
    }
    if (warning.empty()) return warning;
    std::vector<std::string> advice;
    if (everyone) advice.push_back(group && owner != 0 ? "chmod go-w" : "chmod o-w");
    if (group && owner == 0) {
        // How macOS ships /Applications: root:admin 0775, so that the
        // machine's administrators may install there without sudo.
        advice.push_back(std::string(everyone ? "as for its group: " : "") +
                         "where that is admin, as macOS gives /Applications (root:admin, 0775), "
                         "it is the system's own setting, the group being the machine's administrators, "
                         "and nothing need be done; otherwise chmod g-w");
    } else if (group && !everyone) {
        advice.push_back("chmod g-w");
    }
    if (stranger) advice.push_back("chown it to root");
    warning += ": ";
    for (std::size_t i = 0; i < advice.size(); ++i) {
        if (i > 0) warning += i + 1 == advice.size() ? ", and " : ", ";
        warning += advice[i];
    }
    return warning + ".";
}

namespace {

// The directories above `dir`, an absolute path, as its text names them.
void add_parents(std::string dir, std::vector<std::string>& paths) {
    while (dir.size() > 1 && dir[0] == '/') {
        dir = text::parent_of(text::without_final_slashes(dir));
        if (std::find(paths.begin(), paths.end(), dir) == paths.end()) paths.push_back(dir);
    }
}

}  // namespace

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
    // The real path counts as much as the text: a program directory reached
    // through a link (/tmp, /var and /etc lead into /private on a Mac) sits
    // in the directories the link leads into.
    const std::size_t first_parent = paths.size();
    if (!program_dir.empty() && program_dir[0] == '/') {
        add_parents(program_dir, paths);
        if (char* real = ::realpath(program_dir.c_str(), nullptr)) {
            add_parents(real, paths);
            std::free(real);
        }
    }
    std::vector<std::string> warnings;
    // A directory reached both through a link and by its real path is named
    // twice above; it is one directory and gets one warning, under the name
    // it was first reached by.
    std::vector<std::pair<dev_t, ino_t>> seen;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        struct stat info {};
        if (::stat(paths[i].c_str(), &info) != 0) continue;
        const std::pair<dev_t, ino_t> identity(info.st_dev, info.st_ino);
        if (std::find(seen.begin(), seen.end(), identity) != seen.end()) continue;
        seen.push_back(identity);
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
