/*
 * Makes a new application bundle from a request. The values are checked and the inputs opened and
 * read first, so a bad one ends the run before anything is made. The bundle is then laid out in an
 * assembly directory and put in place in one stretch with signals held. Warnings and the summary
 * line come only after that, when the bundle exists, and the warnings are handed to the caller by
 * appending to its list.
 */
#include "launcher_bundle/create.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "launcher/open_file.hpp"
#include "launcher/target_lookup.hpp"
#include "launcher/target_path.hpp"
#include "launcher_bundle/bundle_icon.hpp"
#include "launcher_bundle/bundle_place.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/create_checks.hpp"
#include "launcher_bundle/created_summary.hpp"
#include "launcher_bundle/exposure.hpp"
#include "launcher_bundle/file_writes.hpp"
#include "launcher_bundle/given_paths.hpp"
#include "launcher_bundle/held_signals.hpp"
#include "launcher_bundle/info_plist.hpp"
#include "launcher_bundle/launcher_architectures.hpp"
#include "launcher_bundle/program_dir_rule.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_bundle/tree_at.hpp"
#include "system/working_directory.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using text::base_name;
using text::parent_of;
using text::quote_bytes;
using text::without_final_slashes;

// What a bundle is made of, read before anything is made.
struct BundleInputs {
    std::string launcher;             // the executable's bytes
    std::optional<std::string> icon;  // the icon's bytes, when one is given
};

// The bundle's files, in the open directory `root_fd` that is to become it.
void lay_out(int root_fd, const std::string& root_label, BundleFields fields, const BundleRequest& request,
             const BundleInputs& inputs) {
    // The fields must be final by now, the icon's file name included, since the property list is
    // rendered from them and the files are named by them.
    const std::string& launcher = inputs.launcher;
    const std::string& name = fields.name;
    const std::string contents_label = root_label + "/Contents";
    const launcher::OpenFile contents = make_directory_at(root_fd, root_label, "Contents", 0755);
    const launcher::OpenFile macos = make_directory_at(contents.fd(), contents_label, "MacOS", 0755);
    const launcher::OpenFile resources = make_directory_at(contents.fd(), contents_label, "Resources", 0755);
    write_new_file_at(contents.fd(), contents_label, "Info.plist",
                      render_info_plist(kInfoPlistTemplate, fields), 0644);
    write_new_file_at(contents.fd(), contents_label, "PkgInfo", kPkgInfo, 0644);
    write_new_file_at(macos.fd(), contents_label + "/MacOS", name, launcher, 0755);
    write_new_file_at(resources.fd(), contents_label + "/Resources", "launcher-target",
                      launcher_target_content(request.program_dir), 0644);
    if (inputs.icon) {
        write_new_file_at(resources.fd(), contents_label + "/Resources", fields.icon_file, *inputs.icon,
                          0644);
    }
    // The files are synced as they are written; their names, too, are to
    // be on the disk before the bundle gets its own.
    sync_directory_at(macos.fd(), contents_label + "/MacOS");
    // Contents is synced after the two directories it holds, from the inside out.
    sync_directory_at(resources.fd(), contents_label + "/Resources");
    sync_directory_at(contents.fd(), contents_label);
}

}  // namespace

void create_bundle(const BundleRequest& request, const std::string& default_launcher,
                   std::vector<std::string>& warnings) {
    // "Demo.app/" becomes "Demo.app", so that the last name and the parent are found alike for
    // both spellings.
    const std::string app = without_final_slashes(request.app);
    const std::string name = bundle_name(app);
    check_program_dir(request.program_dir);
    BundleFields fields = checked_fields(request, name);
    // A relative path is measured together with the working directory it starts from; an absolute
    // one needs no addition. The test for empty comes first because front() on an empty string is
    // undefined.
    check_app_length(app, name, app.empty() || app.front() != '/' ? sys::working_directory() : "");
    // Each input is opened as the directory of APP is, one name at a time:
    // root reads no file that another user's link chose, and quotes none.
    std::optional<launcher::OpenFile> icon;
    // Only opened here; the bytes are read from this same descriptor further down, after the place
    // has been examined.
    if (request.icon) icon = open_input_file(*request.icon, "icon", kMostIconBytes);
    if (request.info_plist_extra) {
        const std::string& path = *request.info_plist_extra;
        const launcher::OpenFile extra = open_input_file(path, "Info.plist extra file", kMaxExtraSize);
        // One byte over the limit is asked for, so that a text that is too long can be told from
        // one that just fits.
        fields.extra =
            checked_extra(path, read_input_file(extra, path, "Info.plist extra file", kMaxExtraSize + 1));
    }
    const std::string launcher_file = chosen_launcher(request, default_launcher);
    const launcher::OpenFile launcher = open_input_file(launcher_file, "launcher", kMostLauncherBytes);

    const std::string file_name = base_name(app);
    const BundlePlace place = open_place(app, parent_of(app), file_name);
    // Whatever already stands at the place is judged before any input as large as the launcher is
    // read; the result is needed again when the new bundle is put there.
    const ExistingApp existing = examine_existing(place, fields.identifier, request.force);
    // Read first, so that nothing read can keep the run waiting while
    // signals are held.
    BundleInputs inputs{read_input(launcher, launcher_file, "launcher", kMostLauncherBytes), std::nullopt};
    if (icon) {
        const std::string given = read_input(*icon, *request.icon, "icon", kMostIconBytes);
        std::string refusal;
        // An empty result means the icon was refused, with the reason in `refusal`. Otherwise the
        // bytes may differ from those given, and the file name is chosen by whether they do.
        inputs.icon = bundle_icon(given, refusal);
        if (!inputs.icon) refuse(kBadValue, "the icon " + quote_bytes(*request.icon) + " " + refusal + ".");
        fields.icon_file = icon_file_name(fields.icon_file, *inputs.icon != given);
    }
    // Taken from the bytes in memory, the same ones that are written into the bundle, so the list
    // cannot disagree with the executable.
    const LauncherArchitectures architectures = launcher_architectures(inputs.launcher);
    fields.architectures = architectures.names;
    {
        // Declared before the assembly and so destroyed after it: whether the block ends normally
        // or by an exception, signals are still held while the assembly is torn down.
        const HeldSignals held;
        Assembly assembly(place);
        lay_out(assembly.fd(), assembly.label(), fields, request, inputs);
        assembly.put_in_place(existing, request.force);
    }

    std::string damaged = damaged_launcher_warning(quote_bytes(launcher_file), architectures);
    if (!damaged.empty()) warnings.push_back(std::move(damaged));
    // No architecture names means the launcher is no Mach-O and runs on this kind of machine only.
    const bool for_a_mac = !architectures.names.empty();
    // For a Mac launcher a missing program is just a note, since the bundle may be meant for
    // another machine that has it; for a launcher of this host it counts as a warning.
    if (!launcher::passes_existence_test(launcher::target_executable_path(request.program_dir))) {
        const std::string text = missing_korvane_text(quote_bytes(request.program_dir), for_a_mac);
        if (for_a_mac) {
            std::fprintf(stderr, "launcher-bundle: note: %s\n", text.c_str());
        } else {
            warnings.push_back(text);
        }
    }
    for (std::string& warning : exposure_warnings(app, request.program_dir))
        warnings.push_back(std::move(warning));
    // The bundle is in place whatever becomes of this line.
    const std::string made =
        created_line(quote_bytes(app), architectures.names, false, quote_bytes(request.program_dir));
    std::printf("launcher-bundle: %s\n", made.c_str());
    std::fflush(stdout);
}

}  // namespace launcher_bundle
