#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "launcher/open_file.hpp"

namespace launcher_bundle {

// An entry that a run keeps on disk only while it runs, beside the one it is
// to become: the temporary file that replaces a file, the directory a bundle
// is assembled in. Its name is run_name's ".BASE.KIND.PID.SUFFIX", so that
// the next run can tell it from the work of a run still going and remove it
// should this one be killed.
//
// Its states:
//   unclaimed  no name: claim() has not run, or found no free name;
//   held       claim() made the entry, exclusively, under a fresh name, and
//              it goes when the object does: a file is closed and then
//              unlinked; a directory is emptied only through descriptor()
//              (once the caller has opened it there), whatever now has the
//              name, and the name goes only if it is empty;
//   kept       keep() after the entry was renamed into place, or when it is
//              to stay for the user to see: the name is forgotten and
//              nothing is removed.
// The caller holds the termination signals (HeldSignals) while an entry is
// held, so that none leaves it behind. Clean-up keeps errno.
class RunEntry {
public:
    enum class Kind { kFile, kDirectory };

    RunEntry(int dir_fd, Kind kind) : dir_fd_(dir_fd), kind_(kind) {}
    RunEntry(const RunEntry&) = delete;
    RunEntry& operator=(const RunEntry&) = delete;
    ~RunEntry();

    // Makes the entry in the directory under a fresh name for `base` and
    // `kind_name` ("tmp", "new"): a file opened with sys::kNewFileFlags, or
    // a directory made 0700 and left unopened (opening and checking it is
    // the caller's). A name taken meanwhile (EEXIST) gives way to another,
    // up to kMaxNameAttempts names. 0, and held; or the errno of the last
    // attempt, and unclaimed.
    int claim(std::string_view base, std::string_view kind_name);

    // The name while held, "" otherwise.
    const std::string& name() const { return name_; }
    // The file's descriptor, or the directory's once the caller opened it.
    launcher::OpenFile& descriptor() { return descriptor_; }
    const launcher::OpenFile& descriptor() const { return descriptor_; }
    void keep() { name_.clear(); }

private:
    int make(const std::string& name);

    int dir_fd_;
    Kind kind_;
    std::string name_;
    launcher::OpenFile descriptor_{-1};
};

// How many names RunEntry::claim tries before it gives up on EEXIST.
inline constexpr int kMaxNameAttempts = 100;

// A name for what this run keeps on disk only while it runs (run_name with
// this process's id), that no one else is likely to have chosen; `attempt`
// counts the tries after a collision, which O_EXCL or mkdirat settles anyway.
std::string fresh_run_name(std::string_view base, std::string_view kind, int attempt);

// Removes what a killed run of this tool left in `dir_fd`: the entries named
// as run_name names them for `base` and one of `kinds`, owned by this user,
// whose process is gone; nothing where others may rename entries, since a
// name of ours there proves nothing. Best effort: what cannot be removed
// stays for the next run.
void remove_leftovers_at(int dir_fd, std::string_view base, std::initializer_list<std::string_view> kinds);

}  // namespace launcher_bundle
