#pragma once

#include <sys/types.h>

#include <string>

#include "launcher/open_file.hpp"

namespace launcher_bundle {

// A directory named by a path, opened one name at a time without following a
// symbolic link on the way unless nobody else could have put it there or
// changed it: a link of this user's or of root's, in a directory of this
// user's or of root's that nobody else may write (or only with the sticky
// bit, as /tmp). Any other link is "distrusted": whoever owns it, or the
// directory that holds it, chooses where it leads, and a tool running as root
// would otherwise go wherever that user likes. A name swapped on the way for
// a link can so make the walk stop, never lead it elsewhere.
struct WalkedPath {
    launcher::OpenFile dir{-1};           // walk_to_directory's directory
    launcher::OpenFile file{-1};          // walk_to_file's plain file
    bool not_a_file = false;              // walk_to_file found something else there, and left it unopened
    int error = 0;                        // errno of the step that failed, when nothing is open
    std::string distrusted_link;          // the path of the first distrusted link met, "" for none
    uid_t link_owner = 0;                 // the owner of that link
    bool link_in_open_directory = false;  // the link is ours or root's, but others may write beside it
};

// What is wrong with the distrusted link of `walked`, for messages:
// "of user 501's" or "in a directory that others may write".
std::string distrust_reason(const WalkedPath& walked);

// Nobody but this user and root may rename or replace what the open
// directory `dir_fd` holds: it is theirs, and others may not write it (or
// only with the sticky bit).
bool others_cannot_rename_in(int dir_fd);

// Opens the directory `path` (relative paths from the working directory).
// A distrusted link stops the walk (dir not open, error 0) and is named in
// distrusted_link.
WalkedPath walk_to_directory(const std::string& path);

// Opens the plain file `path` the same way, its last name too (a link there
// is followed by the same rule), read-only and without waiting on it. What
// is there but a plain file or a link is looked at, never opened: a device
// or a named pipe may change as it is opened.
WalkedPath walk_to_file(const std::string& path);

}  // namespace launcher_bundle
