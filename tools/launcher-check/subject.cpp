/*
 * Decides which launcher path a check is about, from what the user named and what a stat of it
 * shows. The request becomes a choice that carries two look flags and a callback. look_at gathers
 * facts in the form the callback takes, and the callback either fills in the subject or gives a
 * refusal text with a status. A bundle directory leads to a modelled path in its Contents/MacOS,
 * while a file is taken by its own path.
 */
#include "launcher_check/subject.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "launcher_check/check_status.hpp"
#include "launcher_check/line_facts.hpp"
#include "launcher_check/progress.hpp"
#include "system/search_denied.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_check {

using text::base_name;
using text::join_path;
using text::quote_bytes;
using text::without_final_slashes;

// A directory whose stem is "Foo" gives a path ending in Contents/MacOS/Foo. Names that cannot be
// a file's name, such as "..", are replaced by "launcher".
std::string bundle_launcher_path(std::string_view bundle_dir) {
    std::string name = base_name(without_final_slashes(bundle_dir));
    if (std::optional<std::string> stem = text::bundle_stem(name)) name = *stem;
    if (name.empty() || name == "/" || name == "." || name == "..") name = "launcher";
    return join_path(bundle_dir, "Contents/MacOS/" + name);
}

std::string bundle_note(std::string_view launcher_path) {
    return "A bundle directory: the launcher is modelled as " + quote_bytes(launcher_path) +
           ". Any name in Contents/MacOS gives the same answer, "
           "since only the directory part decides the resources directory.";
}

GivenPath look_at(const std::string& path, bool for_resources) {
    GivenPath given;
    struct stat info;
    report_step("looking at " + text::quote_head(path, path.size()));
    if (::stat(path.c_str(), &info) != 0) {
        // errno is saved before a later call can change it.
        given.error = errno;
        if (given.error == EACCES) given.denied = sys::search_denied_reason(path);
        return given;
    }
    given.directory = S_ISDIR(info.st_mode);
    if (for_resources && given.directory) {
        const std::string resources = path + "/Contents/Resources";
        report_step("looking at " + text::quote_head(resources, resources.size()));
        // Of the failures only EACCES is recorded. A missing Contents/Resources leaves given.error
        // alone, so the callback reports "not a bundle" and not a path that cannot be examined.
        if (::stat(resources.c_str(), &info) == 0) {
            given.resources = S_ISDIR(info.st_mode);
        } else if (errno == EACCES) {
            given.denied = sys::search_denied_reason(resources);
        }
    }
    return given;
}

SubjectChoice subject_choice(const Request& request) {
    SubjectChoice choice;
    choice.path = request.subject;
    choice.look = !request.as_launcher;
    choice.look_for_resources = !request.as_launcher;
    const bool as_launcher = request.as_launcher;
    const MachineChoice machine = request.machine;
    const std::string path = request.subject;
    choice.refusal_with_usage = true;
    // The callback holds copies, not a reference to the request, so it can run after the request
    // is gone. It returns 0 with the subject filled in, or a check status with the refusal set.
    choice.choose = [as_launcher, machine, path](const GivenPath& given, Subject& subject,
                                                 std::string& refusal) {
        subject.machine = machine;
        // given is not read in this mode, which agrees with both look flags being false.
        if (as_launcher) {
            subject.launcher_path = path;
            subject.note =
                "Taken exactly as the launcher's argv[0], with this process's HOME and current directory.";
            return 0;
        }
        // A directory that hides the path is named, not a missing file: the
        // path may well be there, for a user who may search it.
        if (given.error == EACCES || !given.denied.empty()) {
            refusal = "cannot examine " + quote_bytes(path) + ": " +
                      (given.denied.empty() ? std::string(std::strerror(EACCES)) : given.denied);
            return static_cast<int>(kCheckNotPermitted);
        }
        if (given.error != 0) {
            refusal = "cannot examine " + quote_bytes(path) + ": " + std::strerror(given.error) +
                      " (use --as-launcher to model an argv[0] that names nothing)";
            return static_cast<int>(kCheckUsage);
        }
        if (given.directory && !given.resources) {
            refusal = quote_bytes(path) +
                      " is not a bundle: it has no Contents/Resources directory; give the NAME.app directory "
                      "that holds Contents/Resources, or the launcher inside it.";
            return static_cast<int>(kCheckNotBundle);
        }
        if (given.directory) {
            subject.launcher_path = bundle_launcher_path(path);
            subject.note = bundle_note(subject.launcher_path);
        } else {
            subject.launcher_path = path;
            subject.note = "The argument is a file, taken as the launcher started by this path.";
        }
        return 0;
    };
    return choice;
}

}  // namespace launcher_check
