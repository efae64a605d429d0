#include "commands.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bundle_files.hpp"
#include "bundle_place.hpp"
#include "bundle_status.hpp"
#include "check_status.hpp"
#include "escape.hpp"
#include "exposure.hpp"
#include "file_writes.hpp"
#include "held_signals.hpp"
#include "inspection.hpp"
#include "open_file.hpp"
#include "json_report.hpp"
#include "program_dir_rule.hpp"
#include "refusal_hints.hpp"
#include "retrying_calls.hpp"
#include "subject.hpp"
#include "target_lookup.hpp"
#include "target_path.hpp"
#include "text_report.hpp"
#include "tool_failure.hpp"
#include "tree_at.hpp"

#ifndef LAUNCHER_DIALOG_RUNNER
#error "LAUNCHER_DIALOG_RUNNER must name the dialog runner's path, the launcher's own"
#endif

namespace launcher_bundle {
namespace {

using launcher_check::quote_bytes;

constexpr std::string_view kAppExtension = ".app";

std::string without_final_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool has_control_byte(const std::string& text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

std::string current_directory() {
    std::string buffer(256, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.c_str();
}

// The program itself given in place of its directory.
bool names_korvane_file(const std::string& path) {
    struct stat info {};
    return base_name(without_final_slashes(path)) == "korvane" && ::stat(path.c_str(), &info) == 0 &&
           !S_ISDIR(info.st_mode);
}

void check_program_dir(const std::string& dir) {
    const std::string problem = program_dir_problem(dir);
    if (!problem.empty()) {
        std::string next;
        if (!dir.empty() && dir.front() != '/') {
            const char* home = std::getenv("HOME");
            const std::string absolute = absolute_suggestion(current_directory(), home ? home : "", dir);
            if (!absolute.empty() && program_dir_problem(absolute).empty()) {
                next = " Give the absolute path: " + quote_bytes(names_korvane_file(absolute) ? parent_of(absolute)
                                                                                              : absolute) + ".";
            }
        }
        refuse(kBadValue, "the program directory " + quote_bytes(dir) + " is refused: " + problem + "." + next);
    }
    if (names_korvane_file(dir)) {
        refuse(kBadValue, quote_bytes(dir) + " is the program korvane itself: give the directory that holds it, " +
                              quote_bytes(parent_of(without_final_slashes(dir))) + ".");
    }
    struct stat info {};
    if (::stat(dir.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        refuse(kBadValue, "the program directory " + quote_bytes(dir) + " is a file, not a directory.");
    }
}

// The user's name, or the uid as a number where the system knows no name.
std::string user_name(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) return "someone else";
    if (const struct passwd* entry = ::getpwuid(uid)) return std::string("the user ") + entry->pw_name;
    return "the user with uid " + std::to_string(uid);
}

// A bundle, as far as the launcher cares: a directory with Contents/Resources.
void require_bundle(const std::string& app) {
    struct stat info {};
    if (::stat(app.c_str(), &info) != 0) {
        const int error = errno;
        refuse(kNoBundle, "cannot find the bundle " + quote_bytes(app) + ": " + std::strerror(error) +
                              ". Give the path of an existing NAME.app directory (launcher-bundle create makes one).");
    }
    if (!S_ISDIR(info.st_mode) || !is_directory(app + "/Contents/Resources")) {
        const std::string bundle = enclosing_bundle(app);
        const std::string next = bundle.empty() ? "give the NAME.app directory that holds Contents/Resources"
                                                : "give the bundle itself, " + quote_bytes(bundle);
        refuse(kNoBundle, quote_bytes(app) + " is not a bundle: it has no Contents/Resources directory; " + next + ".");
    }
}

void require_input_file(const std::string& path, const std::string& what) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        const int error = errno;
        refuse(kNoBundle, "cannot find the " + what + " " + quote_bytes(path) + ": " + std::strerror(error) + ".");
    }
    if (!S_ISREG(info.st_mode)) refuse(kNoBundle, "the " + what + " " + quote_bytes(path) + " is not a file.");
}

bool has_executable_korvane(const std::string& dir) {
    const std::string korvane = launcher::target_executable_path(dir);
    return launcher::passes_existence_test(korvane) && ::access(korvane.c_str(), X_OK) == 0;
}

int open_directory_retrying(int at, const char* name, int extra_flags) {
    return launcher::retry_on_eintr(
        [&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags); });
}

// APP/Contents/Resources, opened one name at a time and following no
// symbolic link below APP: whatever is written through it lands inside this
// bundle, even when the tool runs as root and someone else owns the bundle.
launcher::OpenFile open_resources(const std::string& app) {
    launcher::OpenFile bundle(open_directory_retrying(AT_FDCWD, app.c_str(), 0));
    if (bundle.fd() < 0) {
        const int error = errno;
        raise_io_failure("cannot open the bundle " + quote_bytes(app), error);
    }
    launcher::OpenFile contents(open_directory_retrying(bundle.fd(), "Contents", O_NOFOLLOW));
    const std::string where = contents.fd() < 0 ? "Contents" : "Contents/Resources";
    launcher::OpenFile resources(contents.fd() < 0 ? -1 : open_directory_retrying(contents.fd(), "Resources", O_NOFOLLOW));
    if (resources.fd() < 0) {
        const int error = errno;
        struct stat link {};
        if (::lstat((app + "/" + where).c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            refuse(kNoBundle, quote_bytes(app + "/" + where) +
                                  " is a symbolic link: launcher-target is written only inside the bundle itself.");
        }
        raise_io_failure("cannot open " + quote_bytes(app + "/" + where), error);
    }
    return launcher::OpenFile(resources.release());
}

// The architectures named in the launcher's Mach-O header; where it is no
// Mach-O file (a Linux build), those of this build's launcher.
std::vector<std::string> launcher_architectures(std::string_view launcher) {
    std::vector<std::string> found = macho_architectures(launcher.substr(0, kMachOHeadSize));
    return found.empty() ? built_architectures() : found;
}

// The bundle's files, in the open directory `root_fd` that is to become it.
void lay_out(int root_fd, const std::string& root_label, const std::string& name, const BundleRequest& request,
             const std::string& launcher_file, const std::string& identifier, const std::string& version,
             const std::string& icon_name) {
    const std::string launcher = read_file(launcher_file);
    const std::string contents_label = root_label + "/Contents";
    const launcher::OpenFile contents = make_directory_at(root_fd, root_label, "Contents", 0755);
    const launcher::OpenFile macos = make_directory_at(contents.fd(), contents_label, "MacOS", 0755);
    const launcher::OpenFile resources = make_directory_at(contents.fd(), contents_label, "Resources", 0755);
    BundleFields fields{name, identifier, version, icon_name, launcher_architectures(launcher)};
    write_new_file_at(contents.fd(), contents_label, "Info.plist", render_info_plist(kInfoPlistTemplate, fields),
                      0644);
    write_new_file_at(contents.fd(), contents_label, "PkgInfo", kPkgInfo, 0644);
    write_new_file_at(macos.fd(), contents_label + "/MacOS", name, launcher, 0755);
    write_new_file_at(resources.fd(), contents_label + "/Resources", "launcher-target",
                      launcher_target_content(request.program_dir), 0644);
    if (request.icon) {
        write_new_file_at(resources.fd(), contents_label + "/Resources", icon_name, read_file(*request.icon), 0644);
    }
    // The files are synced as they are written; their names, too, are to
    // be on the disk before the bundle gets its own.
    sync_directory_at(macos.fd(), contents_label + "/MacOS");
    sync_directory_at(resources.fd(), contents_label + "/Resources");
    sync_directory_at(contents.fd(), contents_label);
}

}  // namespace

void create_bundle(const BundleRequest& request, const std::string& default_launcher,
                   std::vector<std::string>& warnings) {
    const std::string app = without_final_slashes(request.app);
    const std::string file_name = base_name(app);
    if (file_name.size() <= kAppExtension.size() ||
        file_name.compare(file_name.size() - kAppExtension.size(), kAppExtension.size(), kAppExtension) != 0) {
        refuse(kUsage, "APP must be named NAME.app: " + quote_bytes(app));
    }
    const std::string name = file_name.substr(0, file_name.size() - kAppExtension.size());
    if (has_control_byte(name)) refuse(kUsage, "the bundle's name must not hold control characters.");
    if (name == "." || name == "..") refuse(kUsage, "the bundle's name must not be \".\" or \"..\".");
    check_program_dir(request.program_dir);

    const std::string identifier = request.identifier.value_or(default_identifier(name));
    if (!is_bundle_identifier(identifier)) {
        refuse(kUsage, "--identifier must be reverse-DNS (letters, digits, \"-\", separated by \".\"): " +
                           quote_bytes(identifier));
    }
    const std::string version = request.version.value_or("1.0.0");
    if (!is_bundle_version(version)) refuse(kUsage, "--version must be x, x.y or x.y.z: " + quote_bytes(version));

    std::string icon_name;
    if (request.icon) {
        require_input_file(*request.icon, "icon");
        icon_name = base_name(*request.icon);
        if (icon_name == "launcher-target") refuse(kUsage, "the icon must not be called launcher-target.");
        if (has_control_byte(icon_name)) refuse(kUsage, "the icon's name must not hold control characters.");
    }
    const std::string launcher_file = request.launcher.value_or(default_launcher);
    if (launcher_file.empty()) {
        refuse(kNoBundle, "cannot find the launcher installed beside launcher-bundle: give --launcher EXE.");
    }
    require_input_file(launcher_file, "launcher");

    const BundlePlace place = open_place(app, parent_of(app), file_name);
    struct stat existing {};
    const bool app_exists = ::fstatat(place.dir.fd(), file_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (!app_exists && errno != ENOENT) {
        const int error = errno;
        raise_io_failure("cannot examine " + quote_bytes(app), error);
    }
    if (app_exists && !request.force) {
        refuse(kExists, quote_bytes(app) + " exists: give --force to replace it.");
    }
    {
        const HeldSignals held;
        Assembly assembly(place);
        lay_out(assembly.fd(), assembly.label(), name, request, launcher_file, identifier, version, icon_name);
        assembly.put_in_place(app_exists);
    }

    if (!launcher::passes_existence_test(launcher::target_executable_path(request.program_dir))) {
        warnings.push_back("the program directory " + quote_bytes(request.program_dir) +
                           " holds no korvane yet: until it does, the bundle shows the failure dialog.");
    }
    for (std::string& warning : exposure_warnings(app, request.program_dir)) warnings.push_back(std::move(warning));
}

void retarget_bundle(const BundleRequest& request, std::vector<std::string>& warnings) {
    const std::string app = without_final_slashes(request.app);
    check_program_dir(request.program_dir);
    require_bundle(app);
    // A link that another user made may lead root's retarget into any bundle.
    struct stat named {};
    if (::lstat(app.c_str(), &named) == 0 && S_ISLNK(named.st_mode) && named.st_uid != ::geteuid() &&
        named.st_uid != 0) {
        const std::string whose = quote_bytes(app) + " is a symbolic link of user " + std::to_string(named.st_uid) +
                                  "'s, who chooses which bundle it leads to";
        if (!request.force) refuse(kNoBundle, whose + ": give the bundle's own path, or --force.");
        warnings.push_back(whose + "; retargeted the bundle it leads to now.");
    }
    if (!request.force && !has_executable_korvane(request.program_dir)) {
        const std::string dir = quote_bytes(request.program_dir);
        const std::string korvane = launcher::target_executable_path(request.program_dir);
        const std::string force = ", or give --force to point the bundle there anyway.";
        if (!is_directory(request.program_dir)) {
            refuse(kBadValue, "the program directory " + dir + " does not exist: install the program first" + force);
        }
        if (!launcher::passes_existence_test(korvane)) {
            refuse(kBadValue, "the program directory " + dir + " holds no korvane: install the program first" + force);
        }
        refuse(kBadValue, quote_bytes(korvane) + " is not executable for this user: make it executable "
                          "(chmod 755)" + force);
    }
    try {
        const launcher::OpenFile resources = open_resources(app);
        replace_file_atomically(resources.fd(), app + "/Contents/Resources", "launcher-target",
                                launcher_target_content(request.program_dir));
    } catch (const ToolFailure& failure) {
        // Root is refused nothing for ownership: its EACCES or EPERM is an I/O failure like any other.
        if ((failure.error != EACCES && failure.error != EPERM) || ::geteuid() == 0) throw;
        struct stat bundle {};
        const uid_t owner = ::stat(app.c_str(), &bundle) == 0 ? bundle.st_uid : static_cast<uid_t>(-1);
        refuse(kNotPermitted, not_permitted_message(quote_bytes(app), std::strerror(failure.error),
                                                    user_name(owner), user_name(::geteuid())));
    }

    struct stat seal {};
    if (::lstat((app + "/Contents/_CodeSignature").c_str(), &seal) == 0) {
        warnings.push_back(quote_bytes(app) +
                           " carries a bundle signature (Contents/_CodeSignature), whose seal no longer "
                           "matches the new launcher-target: a notarised bundle must not be retargeted, an "
                           "ad-hoc one is signed again on this machine with codesign --force --sign - " +
                           quote_bytes(app) + " (docs/signing.md of the korvane launcher says which route fits).");
    }
    for (std::string& warning : exposure_warnings(app, request.program_dir)) warnings.push_back(std::move(warning));
}

int check_bundle(const BundleRequest& request) {
    const std::string app = without_final_slashes(request.app);
    require_bundle(app);
    launcher_check::Subject subject;
    subject.launcher_path = launcher_check::bundle_launcher_path(app);
    subject.note = launcher_check::bundle_note(subject.launcher_path);
    // The runner of the launcher built with this tool: a bundle made with
    // another launcher (--launcher EXE) may have been built with another one.
    launcher_check::Findings findings = launcher_check::inspect(subject, LAUNCHER_DIALOG_RUNNER);
    for (std::string& warning : exposure_warnings(app, findings.value.value_or(""))) {
        findings.warnings.push_back(std::move(warning));
    }
    const std::string text = request.json ? launcher_check::format_json(findings)
                                          : launcher_check::format_text(findings);
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0) {
        const int error = errno;
        raise_io_failure("cannot write the findings", error);
    }
    return launcher_check::status_for(findings.verdict);
}

}  // namespace launcher_bundle
