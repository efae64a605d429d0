/*
 * Computes an ad-hoc code seal over a bundle's Contents, either for a bundle about to be built or
 * for one already on disk. For a new bundle, seal_new_bundle works on bytes in memory, and
 * write_code_resources_at later writes the part that is a separate file. For an existing one,
 * seal_bundle_command opens the bundle once, read_contents loads its Contents into a node list,
 * and put_sealed_contents seals that list, writes it out as a second directory and swaps that in.
 * After the open, the work goes through the descriptor, and the path text serves for messages.
 */
#include "launcher_bundle/seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/open_file.hpp"
#include "launcher_bundle/bundle_place.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/file_writes.hpp"
#include "launcher_bundle/given_paths.hpp"
#include "launcher_bundle/held_signals.hpp"
#include "launcher_bundle/info_plist.hpp"
#include "launcher_bundle/path_walk.hpp"
#include "launcher_bundle/run_entry.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_bundle/tree_at.hpp"
#include "macho/read.hpp"
#include "seal/bundle_seal.hpp"
#include "system/disk_sync.hpp"
#include "system/open_at.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using text::quote_bytes;

constexpr std::string_view kContents = "Contents";
// Both kinds name directories that stand beside Contents during a swap. put_sealed_contents hands
// the two of them to remove_leftovers_at before it makes its own, so a further kind would have to
// be added there too.
constexpr std::string_view kNewKind = "new";
constexpr std::string_view kOldKind = "old";
// Relative to Contents, as are the paths in the node list that find_node is asked for.
constexpr const char* kSealDirectory = "_CodeSignature";
constexpr const char* kSealFile = "_CodeSignature/CodeResources";

// The text of a property list's <string> as it reads: the five named
// references and numeric ones replaced by what they stand for (as UTF-8);
// nullopt for a reference that is none of those.
std::optional<std::string> xml_text(const std::string& raw) {
    static const std::pair<const char*, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
    std::string text;
    for (std::size_t at = 0; at < raw.size(); ++at) {
        if (raw[at] != '&') {
            text += raw[at];
            continue;
        }
        const std::size_t end = raw.find(';', at);
        if (end == std::string::npos) return std::nullopt;
        const std::string name = raw.substr(at + 1, end - at - 1);
        // Leaves `at` on the ";", so that the loop's ++at goes on with the byte after it. Replaced
        // text is not scanned again: "&amp;lt;" gives "&lt;", not "<".
        at = end;
        bool known = false;
        for (const auto& [entity, c] : kNamed)
            if (name == entity) text += c, known = true;
        if (known) continue;
        if (name.size() < 2 || name[0] != '#') return std::nullopt;
        const bool hex = name[1] == 'x' || name[1] == 'X';
        const std::string digits = name.substr(hex ? 2 : 1);
        // These checks must come before std::stoul, which throws on text without digits and would
        // itself accept a leading sign or space. The length limit keeps the value well inside an
        // unsigned long.
        if (digits.empty() || digits.size() > 6 ||
            digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
            return std::nullopt;
        const unsigned long code = std::stoul(digits, nullptr, hex ? 16 : 10);
        if (code == 0 || code > 0x10FFFF) return std::nullopt;
        // UTF-8 takes one to four bytes, depending on the size of the code. "&#65;" is below 0x80
        // and gives the single byte "A".
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            // "&#233;" is 0xE9: its upper bits, 3, give 0xC3 and its low six, 0x29, give 0xA9.
            text += static_cast<char>(0xC0 | (code >> 6));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            // "&#x20AC;" splits into 2, 0x02 and 0x2C, which gives the bytes E2 82 AC.
            text += static_cast<char>(0xE0 | (code >> 12));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            // "&#x1F600;" splits into 0, 0x1F, 0x18 and 0, which gives the bytes F0 9F 98 80.
            text += static_cast<char>(0xF0 | (code >> 18));
            text += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return text;
}

// Lists files and links in the order of `nodes`. Nothing is left out by name, so Info.plist, the
// main executable and the file of an earlier seal are handed to seal_bundle as well.
std::vector<seal::ResourceEntry> resources_of(const std::vector<TreeNode>& nodes) {
    std::vector<seal::ResourceEntry> entries;
    for (const TreeNode& node : nodes) {
        if (node.kind == TreeNode::Kind::kDirectory) continue;
        entries.push_back({node.path, node.kind == TreeNode::Kind::kSymlink, node.content});
    }
    return entries;
}

// Puts the directory `from` of `app_fd` at "Contents" and the old Contents
// under a name of ours, which it returns.
std::string swap_into_place(int app_fd, const std::string& app, const std::string& from) {
    // After an exchange the old Contents lies under `from`, so that is the name returned for
    // removal. Only an error that refused_by_file_system accepts leads on to the two renames.
    const int error = exchange_at(app_fd, from.c_str(), "Contents");
    if (error == 0) return from;
    if (!refused_by_file_system(error))
        raise_io_failure("cannot put the new Contents in place in " + quote_bytes(app), error);
    // No exchange here: between the two renames APP has no Contents.
    const std::string old_name = fresh_run_name(kContents, kOldKind, 0);
    if (::renameat(app_fd, "Contents", app_fd, old_name.c_str()) != 0) {
        const int move_error = errno;
        raise_io_failure("cannot move the old Contents of " + quote_bytes(app) + " aside", move_error);
    }
    if (::renameat(app_fd, from.c_str(), app_fd, "Contents") != 0) {
        // Saved first, because the rename that puts the old Contents back can overwrite errno, and
        // the message is to tell why the new one failed.
        const int place_error = errno;
        ::renameat(app_fd, old_name.c_str(), app_fd, "Contents");
        raise_io_failure("cannot rename the new Contents into place in " + quote_bytes(app), place_error);
    }
    return old_name;
}

}  // namespace

// Returns the executable to install and the text of CodeResources. An empty text means no seal,
// and the launcher then comes back unchanged. A problem in sealing is only a warning here, whereas
// put_sealed_contents refuses.
NewBundleSeal seal_new_bundle(bool unsealed, const BundleFields& fields, const std::string& launcher,
                              const std::optional<std::string>& icon, const std::string& target,
                              std::vector<std::string>& warnings) {
    macho::MemorySource source(launcher);
    const macho::Facts facts = macho::read_macho(source, false);
    // No Mach-O file, or one with a slice that holds no code (__TEXT), is
    // no executable a Mac could start: there is nothing to seal.
    bool code = facts.kind != macho::Kind::kNotMachO && !facts.slices.empty();
    // One slice without the segment is enough to leave the whole launcher unsealed.
    for (const macho::Slice& slice : facts.slices) code = code && slice.has_text_segment;
    if (unsealed || !code) return {launcher, ""};
    // Paths are relative to Contents. The seal binds these bytes, so the bundle has to be written
    // with the same target, icon and rendered Info.plist, or it will not match.
    std::vector<seal::ResourceEntry> resources{{"Resources/launcher-target", false, target}};
    if (icon) resources.push_back({"Resources/" + fields.icon_file, false, *icon});
    seal::SealedBundle sealed =
        seal::seal_bundle(render_info_plist(kInfoPlistTemplate, fields), fields.identifier,
                          "MacOS/" + fields.name, launcher, resources);
    if (!sealed.problem.empty()) {
        warnings.push_back("the bundle is left unsealed: " + sealed.problem +
                           "; a Mac refuses a copy of it that was downloaded.");
        return {launcher, ""};
    }
    // The signature is part of the Mach-O file itself, so the returned executable, not `launcher`,
    // is the one that belongs with these resources.
    return {std::move(sealed.executable), std::move(sealed.code_resources)};
}

void write_code_resources_at(int contents_fd, const std::string& contents_label, const NewBundleSeal& seal) {
    // An unsealed bundle gets no _CodeSignature directory at all, not an empty one.
    if (seal.code_resources.empty()) return;
    const launcher::OpenFile signature = make_directory_at(contents_fd, contents_label, kSealDirectory, 0755);
    const std::string label = contents_label + "/" + kSealDirectory;
    write_new_file_at(signature.fd(), label, "CodeResources", seal.code_resources, 0644);
    // Puts the entry of CodeResources on disk. The entry of _CodeSignature in `contents_fd` is not
    // synced here.
    sync_directory_at(signature.fd(), label);
}

BundleContents read_contents(int app_fd, const std::string& app) {
    const std::string label = app + "/Contents";
    const launcher::OpenFile contents_dir(sys::open_directory_at(app_fd, "Contents"));
    if (contents_dir.fd() < 0) {
        const int error = errno;
        // These three say that Contents is absent, a file or a symbolic link, so the path is no
        // bundle. Other errors, such as a lack of permission, say nothing about that and are
        // reported as I/O failures.
        if (error == ENOENT || error == ENOTDIR || error == ELOOP)
            refuse(kNoBundle,
                   quote_bytes(label) + " is no directory: " + quote_bytes(app) + " is not a bundle.");
        raise_io_failure("cannot open " + quote_bytes(label), error);
    }
    BundleContents contents;
    contents.nodes = read_tree_at(contents_dir.fd(), label);
    const TreeNode* info = find_node(contents.nodes, "Info.plist");
    if (info == nullptr || info->kind != TreeNode::Kind::kFile)
        refuse(kNoBundle,
               quote_bytes(label + "/Info.plist") + " is no file: " + quote_bytes(app) + " is not a bundle.");
    contents.info_plist = info->content;
    // The values come as they are written in the XML and are decoded before use: an executable
    // given as "A&amp;B" is looked for as "MacOS/A&B". One with an unknown reference counts as not
    // named.
    const std::optional<std::string> raw_identifier = bundle_identifier_of(info->content);
    const std::optional<std::string> raw_executable = top_string_of(info->content, "CFBundleExecutable");
    const std::optional<std::string> identifier = raw_identifier ? xml_text(*raw_identifier) : std::nullopt;
    const std::optional<std::string> executable = raw_executable ? xml_text(*raw_executable) : std::nullopt;
    if (!identifier || identifier->empty() || !executable || executable->empty() ||
        executable->find('/') != std::string::npos)
        refuse(kNoBundle, quote_bytes(label + "/Info.plist") +
                              " names no CFBundleIdentifier or no CFBundleExecutable, which a seal binds.");
    contents.identifier = *identifier;
    contents.executable_path = "MacOS/" + *executable;
    // Points into contents.nodes, as `info` does, so the list must not grow while either is in
    // use.
    const TreeNode* main = find_node(contents.nodes, contents.executable_path);
    if (main == nullptr || main->kind != TreeNode::Kind::kFile)
        refuse(kNoBundle,
               quote_bytes(label + "/" + contents.executable_path) + ", the CFBundleExecutable, is no file.");
    const TreeNode* seal_file = find_node(contents.nodes, kSealFile);
    contents.sealed = seal_file != nullptr && seal_file->kind == TreeNode::Kind::kFile;
    // Empty when no slice carries a certificate signature; seal_bundle_command takes that as leave
    // to seal without asking.
    contents.certificate = macho::certificate_signed_slices(main->content);
    return contents;
}

// Meant for a list that is not empty. Slices are joined by commas, as in "X (10 bytes), Y (20
// bytes)", and the text has no full stop because both callers continue the sentence.
std::string certificate_loss(const BundleContents& contents) {
    std::string slices;
    for (const macho::CertificateSlice& slice : contents.certificate)
        slices +=
            (slices.empty() ? "" : ", ") + slice.cpu + " (" + std::to_string(slice.cms_length) + " bytes)";
    return "Contents/" + contents.executable_path +
           " is signed with a certificate, its CMS signature in the slices " + slices +
           ": an ad-hoc seal replaces that signature, and with it the signer's identity and team, the "
           "notarisation (a stapled ticket no longer matches), the entitlements and the hardened runtime";
}

// Seals and checks in memory first, so that a refusal there leaves the disk untouched. `contents`
// is changed on the way: it becomes the tree that is written out.
void put_sealed_contents(int app_fd, const std::string& app, BundleContents& contents) {
    seal::SealedBundle sealed = seal::seal_bundle(
        contents.info_plist, contents.identifier, contents.executable_path,
        find_node(contents.nodes, contents.executable_path)->content, resources_of(contents.nodes));
    if (!sealed.problem.empty())
        refuse(kBadValue, "cannot seal " + quote_bytes(app) + ": " + sealed.problem + ".");
    find_node(contents.nodes, contents.executable_path)->content = std::move(sealed.executable);
    TreeNode* seal_dir = find_node(contents.nodes, kSealDirectory);
    if (seal_dir != nullptr && seal_dir->kind != TreeNode::Kind::kDirectory)
        refuse(kNoBundle, quote_bytes(app + "/Contents/" + kSealDirectory) + " is no directory.");
    struct stat contents_info {};
    if (::fstatat(app_fd, "Contents", &contents_info, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        raise_io_failure("cannot examine " + quote_bytes(app + "/Contents"), error);
    }
    // Growing the list can move its nodes, so `seal_dir` is not used after this, and the file is
    // looked up afresh below.
    if (seal_dir == nullptr)
        contents.nodes.push_back({kSealDirectory, TreeNode::Kind::kDirectory, 0755, contents_info.st_uid,
                                  contents_info.st_gid, ""});
    if (TreeNode* file = find_node(contents.nodes, kSealFile)) {
        if (file->kind != TreeNode::Kind::kFile)
            refuse(kNoBundle, quote_bytes(app + "/Contents/" + kSealFile) + " is no file.");
        file->content = std::move(sealed.code_resources);
    } else {
        contents.nodes.push_back({kSealFile, TreeNode::Kind::kFile, 0644, contents_info.st_uid,
                                  contents_info.st_gid, std::move(sealed.code_resources)});
    }

    // Declared before `entry` and therefore destroyed after it, so the cleanup of `entry` on a
    // failure still runs while this object lives.
    const HeldSignals held;
    remove_leftovers_at(app_fd, kContents, {kNewKind, kOldKind});
    RunEntry entry(app_fd, RunEntry::Kind::kDirectory);
    if (const int error = entry.claim(kContents, kNewKind))
        raise_io_failure("cannot create a directory in " + quote_bytes(app), error);
    const std::string new_name = entry.name();
    const std::string new_label = app + "/" + new_name;
    entry.descriptor() = open_new_directory_at(app_fd, app, new_name, 0755);
    // Has to follow open_new_directory_at, which accepts only a directory owned by the effective
    // user. Only root can give it away; for others the new Contents stays their own.
    if (::geteuid() == 0 &&
        ::fchown(entry.descriptor().fd(), contents_info.st_uid, contents_info.st_gid) != 0) {
        const int error = errno;
        raise_io_failure("cannot give " + quote_bytes(new_label) + " the owner of the old Contents", error);
    }
    // The whole tree is written before the swap, so a failure up to here leaves the old Contents
    // in place.
    write_tree_at(entry.descriptor().fd(), new_label, contents.nodes);
    const std::string old_name = swap_into_place(app_fd, app, new_name);
    // The new Contents has its name: what is left under ours is the old one,
    // which the entry must not empty through its descriptor (the new one's).
    entry.keep();
    // Syncs the swap before the old Contents is deleted. An error is kept, not raised at once, so
    // that the old directory is still removed.
    const int sync_error = sys::sync_descriptor(app_fd) == 0 ? 0 : errno;
    if (const int error = remove_entry_at(app_fd, old_name)) {
        refuse(kIoFailure, quote_bytes(app) +
                               " is sealed anew, but its old Contents could not be removed and is kept as " +
                               quote_bytes(app + "/" + old_name) + ": " + removal_failure_text(error));
    }
    // This second sync covers the removal. If the first one failed, its error is reported even
    // when this one succeeds.
    if (sys::sync_descriptor(app_fd) != 0 || sync_error != 0) {
        const int error = sync_error != 0 ? sync_error : errno;
        raise_io_failure("cannot sync " + quote_bytes(app) + " to the disk (it is sealed anew)", error);
    }
}

void seal_bundle_command(const BundleRequest& request, std::vector<std::string>& warnings) {
    const std::string app = text::without_final_slashes(request.app);
    require_bundle(app);
    WalkedPath walked = walk_to_directory(app);
    // Checked before the descriptor, so that a link somebody else could control is named as the
    // reason rather than a plain failure to open.
    if (!walked.distrusted_link.empty()) {
        refuse(kNoBundle, quote_bytes(walked.distrusted_link) + " is a symbolic link " +
                              distrust_reason(walked) + ", which chooses the bundle that " +
                              quote_bytes(app) + " leads to: give the bundle's own path.");
    }
    if (walked.dir.fd() < 0) raise_io_failure("cannot open the bundle " + quote_bytes(app), walked.error);
    BundleContents contents = read_contents(walked.dir.fd(), app);
    if (!contents.certificate.empty()) {
        if (!request.replace_signature)
            refuse(kBadValue, "cannot seal " + quote_bytes(app) + ": " + certificate_loss(contents) +
                                  ". Give --replace-signature to seal it ad hoc all the same.");
        warnings.push_back(certificate_loss(contents) + ": replaced.");
    }
    put_sealed_contents(walked.dir.fd(), app, contents);
}

}  // namespace launcher_bundle
