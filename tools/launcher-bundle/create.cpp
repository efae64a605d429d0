#include "launcher_bundle/create.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "launcher_bundle/bundle_files.hpp"
#include "launcher_bundle/bundle_place.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/exposure.hpp"
#include "launcher_bundle/file_writes.hpp"
#include "launcher_bundle/given_paths.hpp"
#include "launcher_bundle/held_signals.hpp"
#include "launcher_bundle/info_plist_extra.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_bundle/tree_at.hpp"
#include "launcher_bundle/value_rules.hpp"
#include "open_file.hpp"
#include "target_lookup.hpp"
#include "target_path.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using text::base_name;
using text::parent_of;
using text::quote_bytes;
using text::without_final_slashes;

constexpr std::string_view kAppExtension = ".app";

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
        const std::string file = read_input_file(path, "Info.plist extra file", kMaxExtraSize + 1);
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
std::vector<std::string> launcher_architectures(std::string_view launcher) {
    std::vector<std::string> found = macho_architectures(launcher.substr(0, kMachOHeadSize));
    return found.empty() ? built_architectures() : found;
}

// What a bundle is made of, read before anything is made.
struct BundleInputs {
    std::string launcher;           // the executable's bytes
    std::optional<std::string> icon;  // the icon's bytes, when one is given
};

// The bundle's files, in the open directory `root_fd` that is to become it.
void lay_out(int root_fd, const std::string& root_label, BundleFields fields, const BundleRequest& request,
             const BundleInputs& inputs) {
    const std::string& launcher = inputs.launcher;
    const std::string& name = fields.name;
    fields.architectures = launcher_architectures(launcher);
    const std::string contents_label = root_label + "/Contents";
    const launcher::OpenFile contents = make_directory_at(root_fd, root_label, "Contents", 0755);
    const launcher::OpenFile macos = make_directory_at(contents.fd(), contents_label, "MacOS", 0755);
    const launcher::OpenFile resources = make_directory_at(contents.fd(), contents_label, "Resources", 0755);
    write_new_file_at(contents.fd(), contents_label, "Info.plist", render_info_plist(kInfoPlistTemplate, fields),
                      0644);
    write_new_file_at(contents.fd(), contents_label, "PkgInfo", kPkgInfo, 0644);
    write_new_file_at(macos.fd(), contents_label + "/MacOS", name, launcher, 0755);
    write_new_file_at(resources.fd(), contents_label + "/Resources", "launcher-target",
                      launcher_target_content(request.program_dir), 0644);
    if (inputs.icon) {
        write_new_file_at(resources.fd(), contents_label + "/Resources", fields.icon_file, *inputs.icon, 0644);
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
    // Read first, so that nothing read can keep the run waiting while
    // signals are held.
    BundleInputs inputs{read_input_file(launcher_file, "launcher"), std::nullopt};
    if (request.icon) inputs.icon = read_input_file(*request.icon, "icon");
    {
        const HeldSignals held;
        Assembly assembly(place);
        lay_out(assembly.fd(), assembly.label(), fields, request, inputs);
        assembly.put_in_place(app_exists, request.force);
    }

    if (!launcher::passes_existence_test(launcher::target_executable_path(request.program_dir))) {
        warnings.push_back("the program directory " + quote_bytes(request.program_dir) +
                           " holds no korvane yet: until it does, the bundle shows the failure dialog.");
    }
    for (std::string& warning : exposure_warnings(app, request.program_dir)) warnings.push_back(std::move(warning));
}

}  // namespace launcher_bundle
