#include "launcher_check/subject.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "launcher_check/check_failure.hpp"
#include "launcher_check/line_facts.hpp"
#include "launcher_check/search_denied.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_check {

using text::base_name;
using text::join_path;
using text::quote_bytes;
using text::without_final_slashes;

std::string bundle_launcher_path(std::string_view bundle_dir) {
    std::string name = base_name(without_final_slashes(bundle_dir));
    constexpr std::string_view kExtension = ".app";
    if (name.size() >= kExtension.size() &&
        name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) == 0) {
        name.resize(name.size() - kExtension.size());
    }
    if (name.empty() || name == "/" || name == "." || name == "..") name = "launcher";
    return join_path(bundle_dir, "Contents/MacOS/" + name);
}

std::string bundle_note(std::string_view launcher_path) {
    return "A bundle directory: the launcher is modelled as " + quote_bytes(launcher_path) +
           ". Any name in Contents/MacOS gives the same answer, "
           "since only the directory part decides the resources directory.";
}

Subject choose_subject(const Request& request) {
    Subject subject;
    if (request.as_launcher) {
        subject.launcher_path = request.subject;
        subject.note =
            "Taken exactly as the launcher's argv[0], with this process's HOME and current directory.";
        return subject;
    }
    struct stat info;
    if (::stat(request.subject.c_str(), &info) != 0) {
        const int stat_error = errno;
        refuse_usage(
            "cannot examine " + quote_bytes(request.subject) + ": " +
            (stat_error == EACCES ? search_denied_reason(request.subject) : std::strerror(stat_error)) +
            " (use --as-launcher to model an argv[0] that names nothing)");
    }
    if (S_ISDIR(info.st_mode)) {
        subject.launcher_path = bundle_launcher_path(request.subject);
        subject.note = bundle_note(subject.launcher_path);
    } else {
        subject.launcher_path = request.subject;
        subject.note = "The argument is a file, taken as the launcher started by this path.";
    }
    return subject;
}

}  // namespace launcher_check
