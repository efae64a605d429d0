#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "launcher/open_file.hpp"
#include "launcher_bundle/run_entry.hpp"

namespace launcher_bundle {

// Swaps the entries `a` and `b` of `dir_fd` in one step
// (renameat2's RENAME_EXCHANGE, renameatx_np's RENAME_SWAP): 0, or the errno.
int exchange_at(int dir_fd, const char* a, const char* b);

// `error` of exchange_at says the file system holds no such call or flag:
// the two-rename way is left.
bool refused_by_file_system(int error);

// Where a new bundle goes: the directory that holds APP, opened once, and
// APP's name in it. Everything create does there goes through `dir`.
struct BundlePlace {
    launcher::OpenFile dir;
    std::string dir_label;  // the directory as the user named it, for messages
    std::string name;       // NAME.app
    std::string app;        // APP as the user named it, for messages
};

// Opens the directory `dir_label` that is to hold `name`, the bundle `app`. Refuses with 73
// (cannot create) when it is missing or no directory, and when it is another
// user's symbolic link: only a link of this user's or of root's is followed,
// so that the owner of the directory above cannot send the bundle elsewhere.
BundlePlace open_place(const std::string& app, const std::string& dir_label, const std::string& name);

// What is at APP before create makes anything, and, for a directory, the
// descriptor opened on it then: only what was examined is ever removed.
struct ExistingApp {
    bool exists = false;
    struct stat info {};         // what was at APP (the opened directory's, for one)
    launcher::OpenFile dir{-1};  // the directory at APP; -1 for a symbolic link
};

// What is at APP in `place`. Refuses (73) an existing APP without `force`,
// and with it anything but a symbolic link (replaced itself, never what it
// leads to), an empty directory, or a bundle whose Contents/Info.plist gives
// `identifier` as its CFBundleIdentifier (read through descriptors from the
// opened directory, following no link): --force replaces the same
// application, never another tree that someone renamed to APP.
ExistingApp examine_existing(const BundlePlace& place, const std::string& identifier, bool force);

// The bundle being assembled beside APP, in a fresh directory of its own
// named as a run of ours names it, and removed again unless it was put in
// place.
class Assembly {
public:
    explicit Assembly(const BundlePlace& place);
    Assembly(const Assembly&) = delete;
    Assembly& operator=(const Assembly&) = delete;
    int fd() const { return entry_.descriptor().fd(); }
    const std::string& label() const { return label_; }

    // Puts the assembled bundle at APP, where `existing` was found; with
    // `force`, an APP made meanwhile by someone else is replaced too. An
    // existing APP is exchanged with the new bundle in one step where the
    // file system can, so that APP never is missing or half there; where it
    // cannot, APP is first renamed aside and put back if the new bundle then
    // cannot take its place. The old bundle is removed afterwards; when that
    // fails the run fails (74), saying where the old one is kept. Then what
    // killed runs left beside APP is removed.
    void put_in_place(const ExistingApp& existing, bool force);

private:
    // Whether `name` in the directory of APP holds the assembled bundle; the
    // refusal when it does not.
    bool holds(const std::string& name) const;
    void require_at(const std::string& name) const;

    // The steps of put_in_place. place: APP was free, the new bundle is
    // renamed to it. exchange: APP is swapped with the new bundle in one
    // step; the old one's name now, or nullopt where the file system cannot
    // swap. fall_back: the two renames instead, the old bundle first set
    // aside; its name. finish: what killed runs left goes, the old bundle
    // (under `old_name`, "" for none) is removed, the directory synced.
    void place(bool force);
    std::optional<std::string> exchange();
    std::string fall_back();
    void finish(const ExistingApp& existing, const std::string& old_name);
    [[noreturn]] void raise_sync_failure(int error) const;

    const BundlePlace& place_;
    std::string label_;
    RunEntry entry_;  // the assembly's directory, under its run name
};

}  // namespace launcher_bundle
