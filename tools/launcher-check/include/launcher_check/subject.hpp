#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "launcher_check/arguments.hpp"

namespace launcher_check {

// The launcher path to model and how it was chosen, in words.
struct Subject {
    std::string launcher_path;
    std::string note;
    MachineChoice machine = MachineChoice::kByExecutable;
};

// The launcher path modelled for a bundle directory: its Contents/MacOS/ and,
// as a stand-in for the executable's own name, the bundle's name without
// ".app" ("launcher" when that leaves nothing). Only the directory part
// decides the resources directory, so any name gives the same answer.
std::string bundle_launcher_path(std::string_view bundle_dir);
std::string bundle_note(std::string_view launcher_path);

// What the first look at the path a check was given found: whatever the
// check does next is decided from this alone.
struct GivenPath {
    int error = 0;           // the stat's errno; 0 when something is there
    bool directory = false;  // symbolic links followed
    bool resources = false;  // it holds a directory Contents/Resources (looked for only when asked)
    // When a look failed with EACCES in this process: which directory on the
    // way may not be searched, in words (system/search_denied.hpp). Not sent by root's
    // first child; root then has the errno alone.
    std::string denied;
};

// How the check's subject is chosen from the path it was given.
struct SubjectChoice {
    std::string path;                 // the path given, looked at when `look`
    bool look = true;                 // false: chosen from the text alone
    bool look_for_resources = false;  // in a directory, also look at Contents/Resources
    // The subject for what the look found, and 0; or, when there is nothing
    // to check, the exit status to refuse with and `refusal` set (for a
    // person). Text only, no system call: a child of root's check runs it too.
    std::function<int(const GivenPath& given, Subject& subject, std::string& refusal)> choose;
    // A refusal of bad usage (kCheckUsage) is followed by the pointer to
    // --help; the others (not a bundle, not permitted) stand alone.
    bool refusal_with_usage = false;
};

// The look itself, in this process: a stat of `path` and, with
// `for_resources` and a directory there, of its Contents/Resources, symbolic
// links followed; each announced as a step (progress.hpp) before it starts.
GivenPath look_at(const std::string& path, bool for_resources);

// launcher-check's choice: the argument on disk (a directory is a bundle,
// anything else the launcher itself) unless --as-launcher was given. Nothing
// to examine is bad usage; a directory without Contents/Resources is not a
// bundle, refused as launcher-bundle refuses it, before a name of it is
// listed; a directory on the way that this user may not search is refused
// as not permitted.
SubjectChoice subject_choice(const Request& request);

}  // namespace launcher_check
