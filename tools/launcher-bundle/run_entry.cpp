/*
 * Makes a uniquely named file or directory inside an already open directory, removes it when its
 * owner goes out of scope, and clears away what dead processes left behind. claim draws names from
 * fresh_run_name and passes each to make until one is free; a non-empty name_ is then what tells
 * the destructor there is something to remove. The process id put into each name is what
 * remove_leftovers_at later reads back to learn whether the maker still runs.
 */
#include "launcher_bundle/run_entry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "launcher_bundle/leftover_names.hpp"
#include "launcher_bundle/path_walk.hpp"
#include "launcher_bundle/tree_at.hpp"
#include "system/open_at.hpp"

namespace launcher_bundle {

int RunEntry::make(const std::string& name) {
    if (kind_ == Kind::kDirectory) return ::mkdirat(dir_fd_, name.c_str(), 0700) == 0 ? 0 : errno;
    descriptor_ = launcher::OpenFile(sys::open_new_file_at(dir_fd_, name.c_str()));
    return descriptor_.fd() >= 0 ? 0 : errno;
}

// Only EEXIST leads to another name; any other error ends the loop and is returned. On failure
// name_ is emptied, or the destructor would remove an entry that belongs to someone else.
int RunEntry::claim(std::string_view base, std::string_view kind_name) {
    int error = EEXIST;
    for (int attempt = 0; attempt < kMaxNameAttempts && error == EEXIST; ++attempt) {
        name_ = fresh_run_name(base, kind_name, attempt);
        error = make(name_);
    }
    if (error != 0) name_.clear();
    return error;
}

RunEntry::~RunEntry() {
    if (name_.empty()) return;
    // The cleanup calls overwrite errno, so it is put back for a caller that reads it after this
    // object is gone.
    const int error = errno;
    if (kind_ == Kind::kDirectory) {
        if (descriptor_.fd() >= 0) remove_contents_at(descriptor_.fd());
        ::unlinkat(dir_fd_, name_.c_str(), AT_REMOVEDIR);
    } else {
        descriptor_.close();
        ::unlinkat(dir_fd_, name_.c_str(), 0);
    }
    errno = error;
}

std::string fresh_run_name(std::string_view base, std::string_view kind, int attempt) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Nanoseconds stay below 2^30, so the attempt number sits in bits they never reach: two
    // attempts at the same clock reading still get different seeds.
    const unsigned long long seed =
        static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(attempt) << 32);
    return run_name(base, kind, ::getpid(), name_suffix(seed));
}

void remove_leftovers_at(int dir_fd, std::string_view base, std::initializer_list<std::string_view> kinds) {
    // Where others may rename, a name of ours proves nothing about what it
    // holds: someone could have renamed anything of ours to it.
    if (!others_cannot_rename_in(dir_fd)) return;
    // The names are gathered before anything is removed, so removals cannot disturb the directory
    // listing.
    std::vector<std::string> names;
    list_names_at(dir_fd, names);
    for (const std::string& name : names) {
        for (std::string_view kind : kinds) {
            const std::optional<long> pid = leftover_pid(name, base, kind);
            if (!pid) continue;
            struct stat info {};
            if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
                info.st_uid != ::geteuid())
                break;
            // Another user's process answers EPERM: it is still there.
            if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) break;
            remove_entry_at(dir_fd, name);
            break;
        }
    }
}

}  // namespace launcher_bundle
