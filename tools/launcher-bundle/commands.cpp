/*
 * Carries out the three bundle commands: building a NAME.app, pointing an existing one at another
 * program directory, and inspecting one. Creating settles the names, values and input files first,
 * then lays the tree out in an Assembly and puts it in place only when it is complete. Retargeting
 * walks to the bundle and replaces its launcher-target through the directories it has opened, not
 * through the path again. Checking gathers findings, prints them and returns a status. The code
 * after a call to refuse or raise_io_failure relies on that call not returning, while remarks that
 * stop nothing are added to a list of warnings.
 */
#include "commands.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "bundle_files.hpp"
#include "bundle_place.hpp"
#include "bundle_status.hpp"
#include "check_status.hpp"
#include "escape.hpp"
#include "exposure.hpp"
#include "file_writes.hpp"
#include "held_signals.hpp"
#include "info_plist_extra.hpp"
#include "inspection.hpp"
#include "open_file.hpp"
#include "path_walk.hpp"
#include "json_report.hpp"
#include "program_dir_rule.hpp"
#include "refusal_hints.hpp"
#include "retrying_calls.hpp"
#include "standard_output.hpp"
#include "subject.hpp"
#include "target_lookup.hpp"
#include "target_path.hpp"
#include "text_report.hpp"
#include "tool_failure.hpp"
#include "tree_at.hpp"
#include "value_rules.hpp"

#ifndef LAUNCHER_DIALOG_RUNNER
#error "LAUNCHER_DIALOG_RUNNER must name the dialog runner's path, the launcher's own"
#endif

namespace launcher_bundle {
namespace {

using launcher_check::quote_bytes;

constexpr std::string_view kAppExtension = ".app";

// A path of slashes alone keeps one, so "//" becomes "/" and not an empty path; "/a/B.app//"
// becomes "/a/B.app". An empty path stays empty.
std::string without_final_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// Works on the text alone and expects final slashes to be gone already: "a/B.app" gives "a", but
// "a/B.app/" would give "a/B.app".
std::string parent_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    // For "/B.app" the slash is at 0 and substr would return an empty string, so the root is
    // spelled out.
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A final slash leaves an empty name: "a/b" gives "b", "a/b/" gives "".
std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links, so a link to a directory counts; a path that cannot be examined counts
// as no directory.
bool is_directory(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

std::string current_directory() {
    std::string buffer(256, '\0');
    // The buffer doubles from 256 bytes for as long as getcwd says it is too small. Any other
    // error, such as a current directory that has been removed, gives an empty string.
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "";
        buffer.resize(buffer.size() * 2);
    }
    // Copying from c_str() stops at the terminator getcwd wrote, which drops the unused rest of
    // the buffer.
    return buffer.c_str();
}

// The program itself given in place of its directory.
bool names_korvane_file(const std::string& path) {
    struct stat info {};
    // The name alone does not decide: a directory called korvane is a proper program directory, so
    // only something else of that name is taken for the program.
    return base_name(without_final_slashes(path)) == "korvane" && ::stat(path.c_str(), &info) == 0 &&
           !S_ISDIR(info.st_mode);
}

// Refuses a directory that breaks the shared rule, that is the program itself or that is another
// file. One that does not exist yet passes: create_bundle only warns about it, and retarget_bundle
// makes its own stricter test.
void check_program_dir(const std::string& dir) {
    const std::string problem = program_dir_problem(dir);
    if (!problem.empty()) {
        std::string next;
        if (!dir.empty() && dir.front() != '/') {
            const char* home = std::getenv("HOME");
            const std::string absolute = absolute_suggestion(current_directory(), home ? home : "", dir);
            // The suggestion is made only if it passes the same rule that refused the relative
            // path. Where it names the program file, its directory is offered instead:
            // /opt/k/korvane becomes /opt/k.
            if (!absolute.empty() && program_dir_problem(absolute).empty()) {
                next = " Give the absolute path: " + quote_bytes(names_korvane_file(absolute) ? parent_of(absolute)
                                                                                              : absolute) + ".";
            }
        }
        refuse(kBadValue, "the program directory " + quote_bytes(dir) + " is refused: " + problem + "." + next);
    }
    // Tested before the general file case below, which would also match but could not say which
    // directory to give.
    if (names_korvane_file(dir)) {
        refuse(kBadValue, quote_bytes(dir) + " is the program korvane itself: give the directory that holds it, " +
                              quote_bytes(parent_of(without_final_slashes(dir))) + ".");
    }
    struct stat info {};
    // A failing stat is no reason to refuse here, since the directory may be made later.
    if (::stat(dir.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        refuse(kBadValue, "the program directory " + quote_bytes(dir) + " is a file, not a directory.");
    }
}

// The user's name, or the uid as a number where the system knows no name.
std::string user_name(uid_t uid) {
    // retarget_bundle passes this value when it could not learn the bundle's owner, so it is not
    // looked up as a real uid.
    if (uid == static_cast<uid_t>(-1)) return "someone else";
    if (const struct passwd* entry = ::getpwuid(uid)) return std::string("the user ") + entry->pw_name;
    return "the user with uid " + std::to_string(uid);
}

// A bundle, as far as the launcher cares: a directory with Contents/Resources.
void require_bundle(const std::string& app) {
    struct stat info {};
    if (::stat(app.c_str(), &info) != 0) {
        // Saved at once, because building the message may change errno.
        const int error = errno;
        refuse(kNoBundle, "cannot find the bundle " + quote_bytes(app) + ": " + std::strerror(error) +
                              ". Give the path of an existing NAME.app directory (launcher-bundle create makes one).");
    }
    // Both tests follow symbolic links, so a link to a bundle passes here; open_resources is
    // stricter about links inside the bundle when something is to be written.
    if (!S_ISDIR(info.st_mode) || !is_directory(app + "/Contents/Resources")) {
        // A path inside a bundle is a likely slip, so the message names the bundle around it where
        // there is one.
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
    // Directories, FIFOs and devices are refused too, so that the later read gets a regular file;
    // a symbolic link to one is accepted.
    if (!S_ISREG(info.st_mode)) refuse(kNoBundle, "the " + what + " " + quote_bytes(path) + " is not a file.");
}

bool has_executable_korvane(const std::string& dir) {
    const std::string korvane = launcher::target_executable_path(dir);
    // access() asks for the real user and group, not the effective ones, so the answer is about
    // whoever started the tool.
    return launcher::passes_existence_test(korvane) && ::access(korvane.c_str(), X_OK) == 0;
}

// Returns a bare descriptor that the caller must own, or -1 with errno set. The extra flags let a
// caller add O_NOFOLLOW; O_DIRECTORY makes the call fail on anything that is not a directory.
int open_directory_retrying(int at, const char* name, int extra_flags) {
    return launcher::retry_on_eintr(
        [&] { return ::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags); });
}

// APP/Contents/Resources, opened one name at a time from the open bundle
// `bundle_fd` and following no symbolic link below it: whatever is written through it lands inside this
// bundle, even when the tool runs as root and someone else owns the bundle.
launcher::OpenFile open_resources(int bundle_fd, const std::string& app) {
    // O_NOFOLLOW looks only at the last name of a path. Opening "Contents/Resources" in one call
    // would therefore still follow a link at Contents, which is why each name has its own call.
    launcher::OpenFile contents(open_directory_retrying(bundle_fd, "Contents", O_NOFOLLOW));
    // The name whose opening failed, for the messages: if Contents is open, the only step left to
    // fail is Resources.
    const std::string where = contents.fd() < 0 ? "Contents" : "Contents/Resources";
    // With no Contents there is no second call, so errno still belongs to the first failure.
    launcher::OpenFile resources(contents.fd() < 0 ? -1 : open_directory_retrying(contents.fd(), "Resources", O_NOFOLLOW));
    if (resources.fd() < 0) {
        const int error = errno;
        struct stat link {};
        // This lstat only chooses between two messages. The opening has failed already, so nothing
        // is written whatever the path holds by now.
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
    // These two are not typed as plain option values: NAME comes from the last part of APP, ICON
    // from the last part of the icon's path.
    if (key == "NAME") return "NAME (APP without .app)";
    if (key == "ICON") return "ICON (the --icon file's name)";
    std::string option = "--";
    // The arithmetic holds for capitals A to Z and the underscore only, so a new KEY must keep to
    // them. BUNDLE_VERSION gives "BUNDLE_VERSION (--bundle-version)".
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
    // An omitted identifier is derived from the name and then goes through the same rules as one
    // that was given.
    fields.identifier = request.identifier.value_or(default_identifier(name));
    fields.version = request.version.value_or("1.0.0");
    // Falls back to the version just settled, not to a constant: --version 2.1 alone gives 2.1 for
    // both, and neither option gives 1.0.0 for both.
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
    // An empty reason means that the values pass. Otherwise key names the value at fault, and the
    // loop below finds its text for the message.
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
        // The limit passed is one byte over the allowed size, so that a file that is too large can
        // be told from one that just fits: 65536 bytes pass, 65537 do not.
        const std::string file = read_input_file(path, "Info.plist extra file", kMaxExtraSize + 1);
        std::string problem = file.size() > kMaxExtraSize ? "it is larger than 64 KiB" : "";
        // Parsed only if the size is in order; plist_extra reports its own objection through
        // problem, so one refusal below serves both cases.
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
    // substr shortens the range by itself when the file has fewer than kMachOHeadSize bytes, so a
    // tiny launcher needs no test of its own.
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
    // The fields were taken by value because the architectures are added here, from the very bytes
    // that are written as the executable below.
    const std::string& launcher = inputs.launcher;
    const std::string& name = fields.name;
    fields.architectures = launcher_architectures(launcher);
    const std::string contents_label = root_label + "/Contents";
    // Each directory is made and filled through its parent's descriptor. The labels only serve
    // messages, so they must be kept in step with the descriptors by hand.
    const launcher::OpenFile contents = make_directory_at(root_fd, root_label, "Contents", 0755);
    const launcher::OpenFile macos = make_directory_at(contents.fd(), contents_label, "MacOS", 0755);
    const launcher::OpenFile resources = make_directory_at(contents.fd(), contents_label, "Resources", 0755);
    write_new_file_at(contents.fd(), contents_label, "Info.plist", render_info_plist(kInfoPlistTemplate, fields),
                      0644);
    write_new_file_at(contents.fd(), contents_label, "PkgInfo", kPkgInfo, 0644);
    // The executable carries the bundle's name and is the only file here with mode 0755, since it
    // is the one to be run.
    write_new_file_at(macos.fd(), contents_label + "/MacOS", name, launcher, 0755);
    write_new_file_at(resources.fd(), contents_label + "/Resources", "launcher-target",
                      launcher_target_content(request.program_dir), 0644);
    // The icon's bytes are present exactly when request.icon is, the same condition under which
    // checked_fields sets icon_file, so the file name is known here.
    if (inputs.icon) {
        write_new_file_at(resources.fd(), contents_label + "/Resources", fields.icon_file, *inputs.icon, 0644);
    }
    // The files are synced as they are written; their names, too, are to
    // be on the disk before the bundle gets its own.
    sync_directory_at(macos.fd(), contents_label + "/MacOS");
    // Contents comes last, after the two directories it holds, so the order runs from the inside
    // out.
    sync_directory_at(resources.fd(), contents_label + "/Resources");
    sync_directory_at(contents.fd(), contents_label);
}

}  // namespace

void create_bundle(const BundleRequest& request, const std::string& default_launcher,
                   std::vector<std::string>& warnings) {
    // Final slashes must go first: with "B.app/" the base name would be empty and the extension
    // test below would refuse a good path.
    const std::string app = without_final_slashes(request.app);
    const std::string file_name = base_name(app);
    // The length is tested first, because the subtraction would wrap for a name shorter than the
    // extension. A bare ".app" gets through with an empty NAME, which checked_fields then puts to
    // the rules.
    if (file_name.size() < kAppExtension.size() ||
        file_name.compare(file_name.size() - kAppExtension.size(), kAppExtension.size(), kAppExtension) != 0) {
        refuse(kUsage, "APP must be named NAME.app: " + quote_bytes(app));
    }
    check_program_dir(request.program_dir);
    const BundleFields fields =
        checked_fields(request, file_name.substr(0, file_name.size() - kAppExtension.size()));
    const std::string launcher_file = request.launcher.value_or(default_launcher);
    // Empty when --launcher is not given and the caller has no default to offer.
    if (launcher_file.empty()) {
        refuse(kNoBundle, "cannot find the launcher installed beside launcher-bundle: give --launcher EXE.");
    }
    require_input_file(launcher_file, "launcher");

    const BundlePlace place = open_place(app, parent_of(app), file_name);
    struct stat existing {};
    // Looked up in the opened directory and without following a link, so a symbolic link named
    // NAME.app counts as existing even if it leads nowhere.
    const bool app_exists = ::fstatat(place.dir.fd(), file_name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    // Only ENOENT shows that the name is free. After any other error it is unknown whether
    // something is there, so the run stops instead of treating it as absent.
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
        // Declared before the assembly and therefore destroyed after it: signals stay held until
        // the assembly's destructor has run, also when lay_out throws.
        const HeldSignals held;
        Assembly assembly(place);
        lay_out(assembly.fd(), assembly.label(), fields, request, inputs);
        // Nothing takes the name APP before this call, so a failure in lay_out leaves an existing
        // bundle where it was.
        assembly.put_in_place(app_exists, request.force);
    }

    // Only a warning, since a bundle may be made before its program is installed.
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
    // With --force none of these tests is made. They go from the outside in, directory, then
    // korvane, then its execute permission, so that the message names the first thing to put
    // right.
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
    // The bundle opened one name at a time: a link that another user could
    // have made or changed may lead root's retarget into any bundle.
    WalkedPath walked = walk_to_directory(app, request.force);
    // Without --force such a link ends the run before anything is written. With it the run goes
    // on, and the warning records that the link chose the bundle.
    if (!walked.distrusted_link.empty()) {
        const std::string why = quote_bytes(walked.distrusted_link) + " is a symbolic link " +
                                distrust_reason(walked) + ", which chooses the bundle that " + quote_bytes(app) +
                                " leads to";
        if (!request.force) refuse(kNoBundle, why + ": give the bundle's own path, or --force.");
        warnings.push_back(why + "; retargeted the bundle it leads to now.");
    }
    // Comes after the link test, so that a distrusted link is reported as such even when the walk
    // also failed.
    if (walked.dir.fd() < 0) raise_io_failure("cannot open the bundle " + quote_bytes(app), walked.error);
    // Covers only the opening of Resources and the replacing of the file: a refused permission
    // during the walk above stays a plain I/O failure.
    try {
        // Works from the descriptor the walk ended with, so a change to the path since then cannot
        // lead the write to another bundle.
        const launcher::OpenFile resources = open_resources(walked.dir.fd(), app);
        replace_file_atomically(resources.fd(), app + "/Contents/Resources", "launcher-target",
                                launcher_target_content(request.program_dir));
    } catch (const ToolFailure& failure) {
        // Root is refused nothing for ownership: its EACCES or EPERM is an I/O failure like any other.
        if ((failure.error != EACCES && failure.error != EPERM) || ::geteuid() == 0) throw;
        struct stat bundle {};
        // The owner is only wanted for the message; if stat fails, the value -1 makes user_name
        // say "someone else".
        const uid_t owner = ::stat(app.c_str(), &bundle) == 0 ? bundle.st_uid : static_cast<uid_t>(-1);
        refuse(kNotPermitted, not_permitted_message(quote_bytes(app), std::strerror(failure.error),
                                                    user_name(owner), user_name(::geteuid())));
    }

    struct stat seal {};
    // Only the presence of the entry is tested, not whether the signature was valid. It is a
    // warning and not a refusal because the new launcher-target is already in place.
    if (::lstat((app + "/Contents/_CodeSignature").c_str(), &seal) == 0) {
        warnings.push_back(quote_bytes(app) +
                           " carries a bundle signature (Contents/_CodeSignature), whose seal no longer "
                           "matches the new launcher-target: a notarised bundle must not be retargeted, an "
                           "ad-hoc one is signed again on this machine with codesign --force --sign - " +
                           quote_bytes(app) + " (docs/signing.md of the korvane launcher says which route fits).");
    }
    for (std::string& warning : exposure_warnings(app, request.program_dir)) warnings.push_back(std::move(warning));
}

// The verdict comes back as the return value, whereas a path that is no bundle or a failed write
// leaves through an exception.
int check_bundle(const BundleRequest& request) {
    const std::string app = without_final_slashes(request.app);
    require_bundle(app);
    launcher_check::Subject subject;
    subject.launcher_path = launcher_check::bundle_launcher_path(app);
    subject.note = launcher_check::bundle_note(subject.launcher_path);
    // The runner of the launcher built with this tool: a bundle made with
    // another launcher (--launcher EXE) may have been built with another one.
    launcher_check::Findings findings = launcher_check::inspect(subject, LAUNCHER_DIALOG_RUNNER);
    // Where the inspection found no value, the program directory is passed as an empty string. The
    // warnings must be added before the formatting below, or the report would lack them; the
    // verdict is not changed by them here.
    for (std::string& warning : exposure_warnings(app, findings.value.value_or(""))) {
        findings.warnings.push_back(std::move(warning));
    }
    const std::string text = request.json ? launcher_check::format_json(findings)
                                          : launcher_check::format_text(findings);
    // Zero means that all was written. A failure takes precedence over the verdict, so a caller
    // never gets a verdict's status for a report that was not written.
    if (const int error = launcher_check::write_to_standard_output(text)) {
        raise_io_failure("cannot write the findings", error);
    }
    return launcher_check::status_for(findings.verdict);
}

}  // namespace launcher_bundle
