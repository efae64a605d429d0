/*
 * Reads a directory tree into a flat list of nodes held in memory, and writes such a list out
 * again below another open directory. Reading goes depth first and puts each directory ahead of
 * what it holds; writing depends on that order, since a parent must be made and open before its
 * entries. Both directions work relative to open descriptors, so a path swapped higher up cannot
 * redirect them. Reading stops at the first entry that is unreadable, of another kind, on another
 * mount or over a limit, and writing at the first step that fails, each by raising a failure.
 */
#include "launcher_bundle/contents_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "launcher/open_file.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/file_writes.hpp"
#include "launcher_bundle/mount_identity.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_bundle/tree_at.hpp"
#include "system/disk_sync.hpp"
#include "system/open_at.hpp"
#include "system/write_all.hpp"
#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

using text::quote_bytes;

// A bundle is a few levels deep; each level holds a descriptor.
constexpr int kMaxDepth = 32;

// An empty prefix gives the bare name, so paths in the list have no leading slash: "Contents"
// first, then "Contents/MacOS".
std::string joined(const std::string& prefix, const std::string& name) {
    return prefix.empty() ? name : prefix + "/" + name;
}

std::string read_link_at(int dir_fd, const std::string& name, const std::string& label) {
    std::string target(PATH_MAX, '\0');
    // readlinkat adds no terminating zero and returns the length, so the string is cut to that
    // count below.
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), &target[0], target.size());
    // A target that fills the buffer may have been cut at its end.
    if (n < 0 || static_cast<std::size_t>(n) == target.size()) {
        // A full buffer is not an error to the system and leaves errno without meaning, hence
        // ENAMETOOLONG.
        const int error = n < 0 ? errno : ENAMETOOLONG;
        raise_io_failure("cannot read the link " + quote_bytes(label), error);
    }
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The file open on `fd`, read in one buffer sized by what fstat said
// (`size`): a bundle's executable is read once, not grown block by block.
std::string read_whole(int fd, const std::string& where, off_t size, std::uint64_t limit) {
    // The size is only a first guess: a negative one counts as 0, and one above the limit is cut
    // to it, so a huge file cannot claim more memory than the caller allows.
    std::string content(static_cast<std::size_t>(std::min<std::uint64_t>(size < 0 ? 0 : size, limit)), '\0');
    std::size_t done = 0;
    for (;;) {
        // A buffer filled exactly to the reported size does not prove the end of the file. It is
        // enlarged and read once more, and only a read of 0 bytes, or reaching the limit, ends the
        // loop.
        if (done == content.size()) {
            if (content.size() >= limit) break;
            content.resize(std::min<std::uint64_t>(limit, content.size() + 65536));  // it grew meanwhile
        }
        const ssize_t n = launcher::read_retrying(fd, &content[done], content.size() - done);
        if (n < 0) {
            // Kept before the message is built, as the string work may change errno.
            const int error = errno;
            raise_io_failure("cannot read " + quote_bytes(where), error);
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return content;
}

// The bits of a mode a bundle keeps: what its owner chose to withhold stays
// withheld; no one else's write, no set-id or sticky bit.
mode_t kept_mode(mode_t mode) { return mode & 0755; }

// `where`, open on `fd`, is on the tree's own mount: root copies nothing from a
// file system that a user mounted inside the bundle.
void require_same_mount(int fd, const std::string& where, const MountIdentity& top) {
    MountIdentity mount;
    if (const int error = mount_identity_of(fd, mount))
        raise_io_failure("cannot examine " + quote_bytes(where), error);
    if (!same_mount(mount, top))
        refuse(kNoBundle, quote_bytes(where) + " lies on another mount than the bundle.");
}

// Appends everything below the open directory to `nodes`, calling itself for each subdirectory.
// `label` is the name for messages and `prefix` the path below the top; `total` is shared by all
// levels, so the byte limit holds for the whole tree and not for each directory.
void read_below(int dir_fd, const std::string& label, const std::string& prefix, int depth,
                const MountIdentity& top, std::uint64_t& total, std::vector<TreeNode>& nodes) {
    // The top is read at depth 0, so directories nested 32 deep are still read and the 33rd level
    // is refused.
    if (depth > kMaxDepth) refuse(kNoBundle, quote_bytes(label) + " lies deeper than a bundle goes.");
    std::vector<std::string> names;
    if (const int error = list_names_at(dir_fd, names))
        raise_io_failure("cannot list " + quote_bytes(label), error);
    // The system lists names in no fixed order; sorting makes the same tree give the same list
    // every time.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        const std::string path = joined(prefix, name);
        const std::string where = label + "/" + name;
        struct stat info {};
        if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            const int error = errno;
            raise_io_failure("cannot examine " + quote_bytes(where), error);
        }
        TreeNode node;
        node.path = path;
        node.uid = info.st_uid;
        node.gid = info.st_gid;
        if (S_ISLNK(info.st_mode)) {
            node.kind = TreeNode::Kind::kSymlink;
            // The link's text is kept as it stands and what it points to is not looked at.
            node.content = read_link_at(dir_fd, name, where);
            nodes.push_back(std::move(node));
        } else if (S_ISDIR(info.st_mode)) {
            launcher::OpenFile sub(sys::open_directory_at(dir_fd, name.c_str()));
            struct stat opened {};
            if (sub.fd() < 0 || ::fstat(sub.fd(), &opened) != 0) {
                const int error = errno;
                raise_io_failure("cannot open " + quote_bytes(where), error);
            }
            // The name was examined and then opened in two calls; the same device and inode in
            // both show that it still meant the same directory.
            if (opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
                refuse(kIoFailure, quote_bytes(where) + " was replaced while it was read.");
            require_same_mount(sub.fd(), where, top);
            node.kind = TreeNode::Kind::kDirectory;
            node.mode = kept_mode(opened.st_mode);
            // Added before the descent, so that a parent stands ahead of its children in the list.
            nodes.push_back(std::move(node));
            read_below(sub.fd(), where, path, depth + 1, top, total, nodes);
        } else if (S_ISREG(info.st_mode)) {
            const launcher::OpenFile file(sys::open_input_at(dir_fd, name.c_str()));
            struct stat opened {};
            if (file.fd() < 0 || ::fstat(file.fd(), &opened) != 0) {
                const int error = errno;
                raise_io_failure("cannot open " + quote_bytes(where), error);
            }
            // What was opened is judged, not what the name was a moment
            // before: a user may swap it for a link to another's file.
            if (!S_ISREG(opened.st_mode) || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino)
                refuse(kIoFailure, quote_bytes(where) + " was replaced while it was read.");
            // A second name of a file may be anyone's file: a copy made by
            // root would hand it to the bundle's owner.
            if (opened.st_nlink != 1)
                refuse(kNoBundle, quote_bytes(where) + " has " + std::to_string(opened.st_nlink) +
                                      " names (hard links); a bundle's files have one.");
            require_same_mount(file.fd(), where, top);
            // Owner and group are taken again from the open file, to belong to the very file whose
            // bytes are read.
            node.uid = opened.st_uid;
            node.gid = opened.st_gid;
            node.mode = kept_mode(opened.st_mode);
            // `total` never passes kMaxTreeBytes, because each file is checked before it is added,
            // so this unsigned subtraction cannot wrap. One byte more than is left is asked for:
            // with 10 bytes left, a file of 10 passes, while a longer one comes back as 11 and is
            // refused.
            const std::uint64_t left = kMaxTreeBytes - total;
            node.content = read_whole(file.fd(), where, opened.st_size, left + 1);
            if (node.content.size() > left)
                refuse(kNoBundle,
                       quote_bytes(label) + " holds more than 2 GiB of files, more than a bundle is read.");
            total += node.content.size();
            node.kind = TreeNode::Kind::kFile;
            nodes.push_back(std::move(node));
        } else {
            refuse(kNoBundle, quote_bytes(where) + " is neither a file, a directory nor a symbolic link.");
        }
    }
}

// `error` is taken by value, so errno is read at the call, before the quoting here can change it.
[[noreturn]] void raise_write(const std::string& what, const std::string& where, int error) {
    raise_io_failure(what + " " + quote_bytes(where), error);
}

// The mode is set on the open file because the umask may have narrowed it at creation. The sync
// comes last, to cover the content, mode and owner together. Only root may give files away, so
// another user's copies stay their own.
void write_file(int dir_fd, const std::string& name, const std::string& where, const TreeNode& node) {
    const launcher::OpenFile file(sys::open_new_file_at(dir_fd, name.c_str()));
    if (file.fd() < 0) raise_write("cannot create", where, errno);
    if (const int error = sys::write_all(file.fd(), node.content)) raise_write("cannot write", where, error);
    if (::fchmod(file.fd(), node.mode) != 0) raise_write("cannot set the mode of", where, errno);
    if (::geteuid() == 0 && ::fchown(file.fd(), node.uid, node.gid) != 0)
        raise_write("cannot give the owner to", where, errno);
    if (sys::sync_descriptor(file.fd()) != 0) raise_write("cannot sync", where, errno);
}

}  // namespace

// The top directory gets no node of its own; the paths are relative to it. Its mount is the one
// that every directory and file below is compared with.
std::vector<TreeNode> read_tree_at(int dir_fd, const std::string& label) {
    std::vector<TreeNode> nodes;
    std::uint64_t total = 0;
    MountIdentity top;
    if (const int error = mount_identity_of(dir_fd, top))
        raise_io_failure("cannot examine " + quote_bytes(label), error);
    read_below(dir_fd, label, "", 0, top, total, nodes);
    return nodes;
}

// `nodes` must name each directory before its entries, as read_tree_at returns them. What was
// written before a failure is left for the caller to clear away.
void write_tree_at(int dir_fd, const std::string& label, const std::vector<TreeNode>& nodes) {
    // The open directories by their path below the top, "" for the top.
    std::map<std::string, launcher::OpenFile> open;
    // Splits a path into its open parent and its last name: "Contents/MacOS/tool" looks up
    // "Contents/MacOS" and sets `name` to "tool". A parent not yet made gives -1, reported as
    // ENOENT.
    const auto directory_of = [&](const std::string& path, std::string& name) {
        const std::size_t slash = path.rfind('/');
        name = slash == std::string::npos ? path : path.substr(slash + 1);
        if (slash == std::string::npos) return dir_fd;
        const auto found = open.find(path.substr(0, slash));
        return found == open.end() ? -1 : found->second.fd();
    };
    for (const TreeNode& node : nodes) {
        std::string name;
        const int parent = directory_of(node.path, name);
        const std::string where = label + "/" + node.path;
        if (parent < 0) raise_write("cannot create", where, ENOENT);
        switch (node.kind) {
        case TreeNode::Kind::kDirectory: {
            // Drops the name and the slash before it: "A.app/Contents/MacOS" less 6 characters
            // leaves "A.app/Contents".
            const std::string parent_label = where.substr(0, where.size() - name.size() - 1);
            launcher::OpenFile made = make_directory_at(parent, parent_label, name, node.mode);
            if (::geteuid() == 0 && ::fchown(made.fd(), node.uid, node.gid) != 0)
                raise_write("cannot give the owner to", where, errno);
            // Kept open to the end of the function, both for the entries to be made in it and for
            // the final sync.
            open.emplace(node.path, std::move(made));
            break;
        }
        case TreeNode::Kind::kFile: write_file(parent, name, where, node); break;
        case TreeNode::Kind::kSymlink:
            if (::symlinkat(node.content.c_str(), parent, name.c_str()) != 0)
                raise_write("cannot create the link", where, errno);
            // Without AT_SYMLINK_NOFOLLOW this would change the owner of the file the link leads
            // to.
            if (::geteuid() == 0 &&
                ::fchownat(parent, name.c_str(), node.uid, node.gid, AT_SYMLINK_NOFOLLOW) != 0)
                raise_write("cannot give the owner to", where, errno);
            break;
        }
    }
    // Deepest first, so that each directory's entries are kept before its own name is.
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        if (sys::sync_descriptor(it->second.fd()) != 0)
            raise_write("cannot sync", label + "/" + it->first, errno);
    // The top is not in the map, so it is synced by itself, after everything below it.
    if (sys::sync_descriptor(dir_fd) != 0) raise_write("cannot sync", label, errno);
}

// The pointer leads into the vector and is good only until nodes are added or removed; a path that
// is not in the list gives null.
TreeNode* find_node(std::vector<TreeNode>& nodes, const std::string& path) {
    for (TreeNode& node : nodes)
        if (node.path == path) return &node;
    return nullptr;
}

}  // namespace launcher_bundle
