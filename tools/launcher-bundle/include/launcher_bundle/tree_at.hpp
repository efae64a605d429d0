#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "launcher/open_file.hpp"

namespace launcher_bundle {

// File system work relative to an open directory, for a tool that may run as
// root in a directory that someone else owns: every name is looked up in the
// directory the descriptor holds, no symbolic link is followed, and what
// was opened is checked, so that a name swapped meanwhile can make a step
// fail but never send it elsewhere. `label` names the directory in messages.

// The names in the open directory `dir_fd` but "." and "..", appended to
// `names`: 0, or the errno.
int list_names_at(int dir_fd, std::vector<std::string>& names);

// A new directory `name` in `dir_fd` with `mode` whatever the umask, opened:
// made 0700 and checked to be the directory made (ours and empty), then
// given its mode through the descriptor. Raises the I/O failure.
launcher::OpenFile make_directory_at(int dir_fd, const std::string& label, const std::string& name,
                                     mode_t mode);

// The same for a directory `name` that the caller has just made 0700 with
// mkdirat.
launcher::OpenFile open_new_directory_at(int dir_fd, const std::string& label, const std::string& name,
                                         mode_t mode);

// A new file `name` in `dir_fd` (created exclusively, following no link)
// holding `content`, with `mode` whatever the umask, synced to the disk.
// Raises the I/O failure.
void write_new_file_at(int dir_fd, const std::string& label, const std::string& name,
                       std::string_view content, mode_t mode);

// Syncs the open directory `dir_fd`, so that the entries made in it are kept.
// Raises the I/O failure.
void sync_directory_at(int dir_fd, const std::string& label);

// Removes the entry `name` of `dir_fd` and, when it is a directory,
// everything below it, depth first, without following a link: a directory
// is entered only through a descriptor whose device and inode are those just
// seen under the name, and an entry that changes meanwhile is looked at
// again; a directory on another mount than `dir_fd` (another file system,
// or a bind mount of the same one) is left (EXDEV), and so is what lies
// deeper than a bundle ever goes (kTreeTooDeep). Goes on past a failure;
// returns 0, or the errno of the first step that failed. A missing `name`
// is 0.
int remove_entry_at(int dir_fd, const std::string& name);

// Removes everything inside the open directory `dir_fd` as remove_entry_at
// does; returns 0 or the first errno.
int remove_contents_at(int dir_fd);

// What remove_entry_at and remove_contents_at give for a tree deeper than
// they go; no errno has this value.
constexpr int kTreeTooDeep = -1;

// Why a removal that returned `error` left something, for messages: the
// system's reason, or what kTreeTooDeep and EXDEV (a mount inside) stand for.
std::string removal_failure_text(int error);

}  // namespace launcher_bundle
