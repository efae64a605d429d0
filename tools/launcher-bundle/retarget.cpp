#include "launcher_bundle/retarget.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "launcher/open_file.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher/target_lookup.hpp"
#include "launcher/target_path.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/exposure.hpp"
#include "launcher_bundle/file_writes.hpp"
#include "launcher_bundle/given_paths.hpp"
#include "launcher_bundle/path_walk.hpp"
#include "launcher_bundle/program_dir_rule.hpp"
#include "launcher_bundle/refusal_hints.hpp"
#include "launcher_bundle/seal.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "macho/read.hpp"
#include "system/file_kind.hpp"
#include "system/open_at.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using text::quote_bytes;
using text::without_final_slashes;

// The user's name, or the uid as a number where the system knows no name.
std::string user_name(uid_t uid) {
    if (uid == static_cast<uid_t>(-1)) return "someone else";
    if (const struct passwd* entry = ::getpwuid(uid)) return std::string("the user ") + entry->pw_name;
    return "the user with uid " + std::to_string(uid);
}

bool has_executable_korvane(const std::string& dir) {
    const std::string korvane = launcher::target_executable_path(dir);
    return launcher::passes_existence_test(korvane) && ::access(korvane.c_str(), X_OK) == 0;
}

// APP/Contents/Resources, opened one name at a time from the open bundle
// `bundle_fd` and following no symbolic link below it: whatever is written through it lands inside this
// bundle, even when the tool runs as root and someone else owns the bundle.
launcher::OpenFile open_resources(int bundle_fd, const std::string& app) {
    launcher::OpenFile contents(sys::open_directory_at(bundle_fd, "Contents"));
    const std::string where = contents.fd() < 0 ? "Contents" : "Contents/Resources";
    launcher::OpenFile resources(contents.fd() < 0 ? -1 : sys::open_directory_at(contents.fd(), "Resources"));
    if (resources.fd() < 0) {
        const int error = errno;
        struct stat link {};
        if (::lstat((app + "/" + where).c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
            refuse(kNoBundle,
                   quote_bytes(app + "/" + where) +
                       " is a symbolic link: launcher-target is written only inside the bundle itself.");
        }
        raise_io_failure("cannot open " + quote_bytes(app + "/" + where), error);
    }
    return launcher::OpenFile(resources.release());
}

// Whether APP/Contents/_CodeSignature is there, looked at from the open bundle.
bool has_seal_directory(int bundle_fd) {
    const launcher::OpenFile contents(sys::open_directory_at(bundle_fd, "Contents"));
    struct stat seal {};
    return contents.fd() >= 0 && ::fstatat(contents.fd(), "_CodeSignature", &seal, AT_SYMLINK_NOFOLLOW) == 0;
}

// What retarget found of a bundle's seal.
enum class SealFound { kNone, kUnsealedMachO, kResealed, kCertificate, kOther };

// Whether the unsealed bundle's executable is a Mach-O, which a Mac refuses
// unsealed once downloaded. A bundle the seal command could not read gets
// no advice to seal it.
bool unsealed_macho(int bundle_fd, const std::string& app) {
    try {
        BundleContents contents = read_contents(bundle_fd, app);
        const TreeNode* executable = find_node(contents.nodes, contents.executable_path);
        if (executable == nullptr) return false;
        macho::MemorySource source(executable->content);
        return macho::read_macho(source, false).kind != macho::Kind::kNotMachO;
    } catch (const ToolFailure&) {
        return false;
    }
}

// The ad-hoc sealed bundle pointed at `program_dir` and sealed anew, as one
// exchange of its Contents; nothing done for a bundle that is not sealed ad
// hoc.
SealFound retarget_sealed(int bundle_fd, const std::string& app, const std::string& program_dir) {
    if (!has_seal_directory(bundle_fd))
        return unsealed_macho(bundle_fd, app) ? SealFound::kUnsealedMachO : SealFound::kNone;
    BundleContents contents = read_contents(bundle_fd, app);
    if (!contents.certificate.empty()) return SealFound::kCertificate;
    macho::MemorySource source(find_node(contents.nodes, contents.executable_path)->content);
    if (!contents.sealed || macho::read_macho(source, false).kind == macho::Kind::kNotMachO)
        return SealFound::kOther;
    TreeNode* target = find_node(contents.nodes, "Resources/launcher-target");
    TreeNode* resources = find_node(contents.nodes, "Resources");
    if (resources == nullptr || resources->kind != TreeNode::Kind::kDirectory)
        refuse(kNoBundle, quote_bytes(app + "/Contents/Resources") +
                              " is no directory: launcher-target is written only inside the bundle itself.");
    if (target != nullptr && target->kind != TreeNode::Kind::kFile)
        refuse(kNoBundle,
               quote_bytes(app + "/Contents/Resources/launcher-target") +
                   " is not a plain file: launcher-target is written only inside the bundle itself.");
    if (target == nullptr) {
        contents.nodes.push_back(
            {"Resources/launcher-target", TreeNode::Kind::kFile, 0644, resources->uid, resources->gid, ""});
        target = &contents.nodes.back();
    }
    target->content = launcher_target_content(program_dir);
    put_sealed_contents(bundle_fd, app, contents);
    return SealFound::kResealed;
}

}  // namespace

void retarget_bundle(const BundleRequest& request, std::vector<std::string>& warnings) {
    const std::string app = without_final_slashes(request.app);
    check_program_dir(request.program_dir);
    require_bundle(app);
    if (!request.force && !has_executable_korvane(request.program_dir)) {
        const std::string korvane = launcher::target_executable_path(request.program_dir);
        const bool dir_exists = sys::is_directory(request.program_dir);
        refuse(kBadValue,
               no_korvane_message(quote_bytes(request.program_dir), quote_bytes(korvane), dir_exists,
                                  dir_exists && launcher::passes_existence_test(korvane)));
    }
    // The bundle opened one name at a time: a link that another user could
    // have made or changed may lead root's retarget into any bundle, and
    // --force does not change that (it only says korvane is not there yet).
    WalkedPath walked = walk_to_directory(app);
    if (!walked.distrusted_link.empty()) {
        refuse(kNoBundle, quote_bytes(walked.distrusted_link) + " is a symbolic link " +
                              distrust_reason(walked) + ", which chooses the bundle that " +
                              quote_bytes(app) + " leads to: give the bundle's own path.");
    }
    if (walked.dir.fd() < 0) raise_io_failure("cannot open the bundle " + quote_bytes(app), walked.error);
    SealFound seal = SealFound::kNone;
    try {
        seal = retarget_sealed(walked.dir.fd(), app, request.program_dir);
        if (seal != SealFound::kResealed) {
            const launcher::OpenFile resources = open_resources(walked.dir.fd(), app);
            replace_file_atomically(resources.fd(), app + "/Contents/Resources", "launcher-target",
                                    launcher_target_content(request.program_dir));
        }
    } catch (const ToolFailure& failure) {
        // Root is refused nothing for ownership: its EACCES or EPERM is an I/O failure like any other.
        if ((failure.error != EACCES && failure.error != EPERM) || ::geteuid() == 0) throw;
        struct stat bundle {};
        const uid_t owner = ::stat(app.c_str(), &bundle) == 0 ? bundle.st_uid : static_cast<uid_t>(-1);
        refuse(kNotPermitted, not_permitted_message(quote_bytes(app), std::strerror(failure.error),
                                                    user_name(owner), user_name(::geteuid())));
    }

    if (seal == SealFound::kCertificate) {
        warnings.push_back(
            quote_bytes(app) +
            " carries a bundle signature made with a certificate (Contents/_CodeSignature), "
            "whose seal no longer matches the new launcher-target, so a Mac refuses the bundle: "
            "a notarised bundle must not be retargeted; sign it again with its certificate, "
            "or seal it ad hoc with launcher-bundle seal --replace-signature " +
            quote_bytes(app) + " (docs/signing.md of the korvane launcher says which route fits).");
    } else if (seal == SealFound::kOther) {
        warnings.push_back(
            quote_bytes(app) +
            " carries a bundle signature (Contents/_CodeSignature) that is not a whole ad-hoc "
            "seal of a Mach-O executable, whose seal no longer matches the new launcher-target: "
            "seal it again with launcher-bundle seal " +
            quote_bytes(app) + ", or on a Mac with codesign --force --sign - " + quote_bytes(app) +
            " (docs/signing.md of the korvane launcher says which route fits).");
    } else if (seal == SealFound::kUnsealedMachO) {
        warnings.push_back(quote_bytes(app) +
                           " is not sealed (no Contents/_CodeSignature): codesign --verify --deep --strict "
                           "fails on it and a Mac refuses a copy downloaded from the internet as damaged; "
                           "seal it ad hoc with launcher-bundle seal " +
                           quote_bytes(app) + ".");
    }
    for (std::string& warning : exposure_warnings(app, request.program_dir))
        warnings.push_back(std::move(warning));
}

}  // namespace launcher_bundle
