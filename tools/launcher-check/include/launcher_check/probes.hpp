#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace launcher_check {

// What the file system says of a name, as this user asks it. These are the
// checker's only looks at names; what they found is put in words elsewhere
// (explanations.hpp), without asking again.

// Why access(F_OK) does not find a name.
struct Absence {
    int error = 0;               // the errno of access
    bool dangling_link = false;  // a symbolic link that leads nowhere
};

// Whether access(F_OK) finds `name`; when it does not, `absence` says why.
bool probe_presence(const std::string& name, Absence& absence);

// What stat says a name is, symbolic links followed.
struct Kind {
    bool known = false;
    mode_t mode = 0;  // when known
    int error = 0;    // the errno of stat, when not
};
Kind probe_kind(const std::string& name);

// Whether the name is there and what it is.
struct NameProbe {
    bool found = false;
    Absence absence;  // when not found
    Kind kind;
    bool is_directory() const { return kind.known && S_ISDIR(kind.mode); }
};
NameProbe probe_name(const std::string& name);

// The first thing that stands in the way of an execve of a name.
struct ExecProbe {
    enum class Obstacle { kNone, kAbsent, kNotRegular, kNotExecutable };
    Obstacle obstacle = Obstacle::kNone;
    Absence absence;     // kAbsent
    mode_t mode = 0;     // kNotRegular: what the name is
    int exec_error = 0;  // kNotExecutable: the errno of access(X_OK), asked as the real user
};
ExecProbe probe_exec(const std::string& name);

// Whether chdir to `dir` would succeed: 0, or the errno it would fail with
// (ENOTDIR for a name that is no directory).
int probe_chdir(const std::string& dir);

// The users besides root who decide what `launcher_target` is: the owners of
// the name, of every directory above it (whoever owns one may rename what is
// in it), and, where one of them is a symbolic link, of the link and of what
// it leads to; sorted, and in `nearest` the one nearest to the name (0 when
// there is none). With `up_to_first_failure`, the names are looked at from
// "/" down and the first one that cannot be looked at ends the look (what is
// below it is the last owner's); without, such a name makes it false: it
// vanished or was renamed meanwhile, and then nobody can be said to be the
// only owners.
bool owners_of(const std::string& launcher_target, std::vector<uid_t>& owners, uid_t& nearest,
               bool up_to_first_failure);

}  // namespace launcher_check
