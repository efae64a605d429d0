#include "commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bundle_files.hpp"
#include "bundle_status.hpp"
#include "check_status.hpp"
#include "escape.hpp"
#include "exposure.hpp"
#include "file_writes.hpp"
#include "info_plist_extra.hpp"
#include "inspection.hpp"
#include "open_file.hpp"
#include "json_report.hpp"
#include "program_dir_rule.hpp"
#include "retrying_calls.hpp"
#include "subject.hpp"
#include "target_lookup.hpp"
#include "target_path.hpp"
#include "text_report.hpp"
#include "tool_failure.hpp"
#include "value_rules.hpp"

#ifndef LAUNCHER_DIALOG_RUNNER
#error "LAUNCHER_DIALOG_RUNNER must name the dialog runner's path, the launcher's own"
#endif

namespace launcher_bundle {
namespace {

using launcher_check::quote_bytes;

constexpr std::string_view kAppExtension = ".app";

void check_program_dir(const std::string& dir) {
    const std::string problem = program_dir_problem(dir);
    if (!problem.empty()) {
        refuse(kBadValue, "the program directory " + quote_bytes(dir) + " is refused: " + problem + ".");
    }
}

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

// A bundle, as far as the launcher cares: a directory with Contents/Resources.
void require_bundle(const std::string& app) {
    struct stat info {};
    if (::stat(app.c_str(), &info) != 0) {
        const int error = errno;
        refuse(kNoBundle, "cannot find the bundle " + quote_bytes(app) + ": " + std::strerror(error) + ".");
    }
    if (!S_ISDIR(info.st_mode) || !is_directory(app + "/Contents/Resources")) {
        refuse(kNoBundle, quote_bytes(app) + " is not a bundle: it has no Contents/Resources directory.");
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

// A fresh, empty directory beside `app` for assembling or setting aside.
std::string directory_beside(const std::string& app, const char* what) {
    std::string name = parent_of(app) + "/." + base_name(app) + "." + what + ".XXXXXX";
    if (::mkdtemp(name.data()) == nullptr) {
        const int error = errno;
        raise_io_failure("cannot create a directory beside " + quote_bytes(app), error);
    }
    return name;
}

// Removes the directory being assembled unless it was moved into place.
class Assembly {
public:
    explicit Assembly(std::string path) : path_(std::move(path)) {}
    Assembly(const Assembly&) = delete;
    Assembly& operator=(const Assembly&) = delete;
    ~Assembly() {
        if (!path_.empty()) remove_tree(path_);
    }
    const std::string& path() const { return path_; }
    void placed() { path_.clear(); }

private:
    std::string path_;
};

int open_directory_at(int at, const char* name, int extra_flags) {
    return launcher::retry_on_eintr(
        [&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags); });
}

// APP/Contents/Resources, opened one name at a time and following no
// symbolic link below APP: whatever is written through it lands inside this
// bundle, even when the tool runs as root and someone else owns the bundle.
launcher::OpenFile open_resources(const std::string& app) {
    launcher::OpenFile bundle(open_directory_at(AT_FDCWD, app.c_str(), 0));
    if (bundle.fd() < 0) {
        const int error = errno;
        raise_io_failure("cannot open the bundle " + quote_bytes(app), error);
    }
    launcher::OpenFile contents(open_directory_at(bundle.fd(), "Contents", O_NOFOLLOW));
    const std::string where = contents.fd() < 0 ? "Contents" : "Contents/Resources";
    launcher::OpenFile resources(contents.fd() < 0 ? -1 : open_directory_at(contents.fd(), "Resources", O_NOFOLLOW));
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

// What each value is called on the command line, after its KEY in the rules
// that add_launcher_bundle shares.
std::string label_of(const std::string& key) {
    if (key == "NAME") return "NAME (APP without .app)";
    if (key == "ICON") return "ICON (the --icon file's name)";
    std::string option = "--";
    for (char c : key) option += c == '_' ? '-' : static_cast<char>(c - 'A' + 'a');
    return key + " (" + option + ")";
}

// The largest Info.plist extra file read: far more than any set of keys.
constexpr std::size_t kMaxExtraSize = 64 * 1024;

// The bundle's values from the request, refused (64) by the rules that
// add_launcher_bundle applies too; the Info.plist extra file (65) by the
// same checks as its INFO_PLIST_EXTRA.
BundleFields checked_fields(const BundleRequest& request, const std::string& name) {
    BundleFields fields;
    fields.name = name;
    fields.identifier = request.identifier.value_or(default_identifier(name));
    fields.version = request.version.value_or("1.0.0");
    fields.bundle_version = request.bundle_version.value_or(fields.version);
    fields.copyright = request.copyright.value_or("");
    fields.category = request.category.value_or("");
    if (request.icon) fields.icon_file = base_name(*request.icon);
    std::vector<NamedValue> values{{"NAME", fields.name},
                                   {"IDENTIFIER", fields.identifier},
                                   {"VERSION", fields.version},
                                   {"BUNDLE_VERSION", fields.bundle_version}};
    if (request.copyright) values.push_back({"COPYRIGHT", fields.copyright});
    if (request.category) values.push_back({"CATEGORY", fields.category});
    if (request.icon) values.push_back({"ICON", fields.icon_file});
    std::string key;
    const std::string reason = refusal_reason(kValueRules, values, key);
    if (!reason.empty()) {
        std::string value;
        for (const NamedValue& named : values) {
            if (named.key == key) value = std::string(named.value);
        }
        refuse(kUsage, label_of(key) + " " + reason + ": " + quote_bytes(value));
    }
    if (request.icon) require_input_file(*request.icon, "icon");
    if (request.info_plist_extra) {
        const std::string& path = *request.info_plist_extra;
        require_input_file(path, "Info.plist extra file");
        const std::string file = read_head(path, kMaxExtraSize + 1);
        std::string problem = file.size() > kMaxExtraSize ? "it is larger than 64 KiB" : "";
        if (problem.empty()) fields.extra = plist_extra(file, kInfoPlistTemplate, problem);
        if (!problem.empty()) {
            refuse(kBadValue, "INFO_PLIST_EXTRA (--info-plist-extra) " + quote_bytes(path) + " is refused: " +
                                  problem + ".");
        }
    }
    return fields;
}

// The architectures named in the launcher's Mach-O header; where it is no
// Mach-O file (a Linux build), those of this build's launcher.
std::vector<std::string> launcher_architectures(const std::string& launcher_file) {
    std::vector<std::string> found = macho_architectures(read_head(launcher_file, kMachOHeadSize));
    return found.empty() ? built_architectures() : found;
}

void lay_out(const std::string& root, BundleFields fields, const BundleRequest& request,
             const std::string& launcher_file) {
    const std::string& name = fields.name;
    const std::string& icon_name = fields.icon_file;
    make_directory(root + "/Contents", 0755);
    make_directory(root + "/Contents/MacOS", 0755);
    make_directory(root + "/Contents/Resources", 0755);
    fields.architectures = launcher_architectures(launcher_file);
    write_new_file(root + "/Contents/Info.plist", render_info_plist(kInfoPlistTemplate, fields), 0644);
    write_new_file(root + "/Contents/PkgInfo", kPkgInfo, 0644);
    copy_to_new_file(launcher_file, root + "/Contents/MacOS/" + name, 0755);
    write_new_file(root + "/Contents/Resources/launcher-target", launcher_target_content(request.program_dir),
                   0644);
    if (request.icon) copy_to_new_file(*request.icon, root + "/Contents/Resources/" + icon_name, 0644);
}

// Puts the assembled tree at `app`. An existing `app` (with --force) is first
// set aside, and put back when the new one cannot take its place.
void move_into_place(Assembly& assembly, const std::string& app, bool app_exists) {
    std::string aside;
    if (app_exists) {
        aside = directory_beside(app, "old");
        struct stat info {};
        // rename replaces an empty directory, but not with a file.
        if (::lstat(app.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) ::rmdir(aside.c_str());
        if (::rename(app.c_str(), aside.c_str()) != 0) {
            const int error = errno;
            ::rmdir(aside.c_str());
            raise_io_failure("cannot move the existing " + quote_bytes(app) + " aside", error);
        }
    }
    if (::rename(assembly.path().c_str(), app.c_str()) != 0) {
        const int error = errno;
        std::string kept;
        if (!aside.empty() && ::rename(aside.c_str(), app.c_str()) != 0) {
            kept = " (the old bundle is kept as " + quote_bytes(aside) + ")";
        }
        raise_io_failure("cannot rename the new bundle to " + quote_bytes(app) + kept, error);
    }
    assembly.placed();
    if (!aside.empty()) remove_tree(aside);
    sync_directory(parent_of(app));
}

}  // namespace

void create_bundle(const BundleRequest& request, const std::string& default_launcher,
                   std::vector<std::string>& warnings) {
    const std::string app = without_final_slashes(request.app);
    const std::string file_name = base_name(app);
    if (file_name.size() < kAppExtension.size() ||
        file_name.compare(file_name.size() - kAppExtension.size(), kAppExtension.size(), kAppExtension) != 0) {
        refuse(kUsage, "APP must be named NAME.app: " + quote_bytes(app));
    }
    check_program_dir(request.program_dir);
    const BundleFields fields =
        checked_fields(request, file_name.substr(0, file_name.size() - kAppExtension.size()));
    const std::string launcher_file = request.launcher.value_or(default_launcher);
    if (launcher_file.empty()) {
        refuse(kNoBundle, "cannot find the launcher installed beside launcher-bundle: give --launcher EXE.");
    }
    require_input_file(launcher_file, "launcher");

    struct stat existing {};
    const bool app_exists = ::lstat(app.c_str(), &existing) == 0;
    if (app_exists && !request.force) {
        refuse(kExists, quote_bytes(app) + " exists: give --force to replace it.");
    }
    Assembly assembly(directory_beside(app, "new"));
    if (::chmod(assembly.path().c_str(), 0755) != 0) {
        const int error = errno;
        raise_io_failure("cannot set the mode of " + assembly.path(), error);
    }
    lay_out(assembly.path(), fields, request, launcher_file);
    move_into_place(assembly, app, app_exists);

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
    if (!request.force && !has_executable_korvane(request.program_dir)) {
        refuse(kBadValue, "the program directory " + quote_bytes(request.program_dir) +
                              " holds no executable korvane: install the program first, or give --force.");
    }
    const launcher::OpenFile resources = open_resources(app);
    replace_file_atomically(resources.fd(), app + "/Contents/Resources", "launcher-target",
                            launcher_target_content(request.program_dir));

    struct stat seal {};
    if (::lstat((app + "/Contents/_CodeSignature").c_str(), &seal) == 0) {
        warnings.push_back(quote_bytes(app) +
                           " carries a bundle signature (Contents/_CodeSignature), whose seal no longer "
                           "matches the new launcher-target: sign it again, for example codesign --force "
                           "--sign IDENTITY " + quote_bytes(app) + ".");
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
