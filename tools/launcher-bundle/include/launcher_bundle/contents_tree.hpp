#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace launcher_bundle {

// One entry of a bundle's Contents as it was read, by its path below
// Contents ("MacOS", "MacOS/Tool", "Resources/launcher-target").
struct TreeNode {
    enum class Kind { kDirectory, kFile, kSymlink };
    std::string path;
    Kind kind = Kind::kFile;
    mode_t mode = 0644;  // the permission bits kept: at most 0755
    uid_t uid = 0;
    gid_t gid = 0;
    std::string content;  // a file's bytes, a link's target
};

// Every entry below the open directory `dir_fd` (`label` in messages), a
// directory before what it holds, names in byte order: read through
// descriptors, following no link (a link is read as one). Refuses (66) a
// device, a socket or a named pipe, a tree deeper than a bundle goes, and
// more than kMaxTreeBytes in all; raises the I/O failure.
std::vector<TreeNode> read_tree_at(int dir_fd, const std::string& label);

constexpr std::uint64_t kMaxTreeBytes = std::uint64_t{2} << 30;

// Writes `nodes` (in read_tree_at's order) into the empty open directory
// `dir_fd`: each made exclusively, following no link, 0755 for directories
// and executables and 0644 for other files whatever the umask; when run as
// root, given the uid and gid each was read with. Files and directories are
// synced, so that the tree is on the disk before it gets its name. Raises
// the I/O failure.
void write_tree_at(int dir_fd, const std::string& label, const std::vector<TreeNode>& nodes);

// The node at `path`, or nullptr.
TreeNode* find_node(std::vector<TreeNode>& nodes, const std::string& path);

}  // namespace launcher_bundle
