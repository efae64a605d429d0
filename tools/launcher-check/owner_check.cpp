#include "launcher_check/owner_check.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/open_file.hpp"
#include "launcher/resource_dir.hpp"
#include "launcher/target_lookup.hpp"
#include "launcher_check/inspection.hpp"
#include "launcher_check/mac/bundle_listing.hpp"
#include "launcher_check/mac/surroundings.hpp"
#include "launcher_check/probes.hpp"
#include "launcher_check/progress.hpp"
#include "system/working_directory.hpp"
#include "text/quote.hpp"

namespace launcher_check {
namespace {

// O_NONBLOCK: a name that turned into a named pipe meanwhile fails
// O_DIRECTORY at once rather than waiting for a writer.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

void add_owner(std::vector<uid_t>& owners, uid_t uid) {
    if (std::find(owners.begin(), owners.end(), uid) == owners.end()) owners.push_back(uid);
}

// The owners of the directory open on `fd` and of every directory above it
// as they are on disk, up to "/": whoever owns one may rename what is in it.
bool owners_above(int fd, std::vector<uid_t>& owners) {
    struct stat here {};
    if (::fstat(fd, &here) != 0) return false;
    add_owner(owners, here.st_uid);
    launcher::OpenFile current(::openat(fd, "..", kDirectoryFlags));
    for (int depth = 0; current.fd() >= 0 && depth < 4096; ++depth) {
        struct stat up {};
        if (::fstat(current.fd(), &up) != 0) return false;
        if (up.st_dev == here.st_dev && up.st_ino == here.st_ino) return true;  // "/" is its own parent
        add_owner(owners, up.st_uid);
        here = up;
        current = launcher::OpenFile(::openat(current.fd(), "..", kDirectoryFlags));
    }
    return false;
}

// The owners of the names from the bundle open on `bundle` down to
// "launcher-target" in it (`inside`, "Contents/Resources/launcher-target"),
// each looked up in its directory's descriptor; a link's owner and, where it
// leads somewhere, its target's. A name missing on the way is a way not
// looked at whole, a missing "launcher-target" is not: the check says so.
bool owners_inside(int bundle, const std::string& inside, std::vector<uid_t>& owners) {
    launcher::OpenFile dir(::openat(bundle, ".", kDirectoryFlags));
    std::size_t start = 0;
    while (dir.fd() >= 0) {
        const std::size_t slash = inside.find('/', start);
        const bool last = slash == std::string::npos;
        const std::string name = inside.substr(start, last ? std::string::npos : slash - start);
        struct stat info {};
        if (::fstatat(dir.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return last && errno == ENOENT;
        add_owner(owners, info.st_uid);
        const bool link = S_ISLNK(info.st_mode);
        if (last) {
            if (link && ::fstatat(dir.fd(), name.c_str(), &info, 0) == 0) add_owner(owners, info.st_uid);
            return true;
        }
        launcher::OpenFile next(::openat(dir.fd(), name.c_str(), kDirectoryFlags));
        if (next.fd() < 0 || (link && ::fstat(next.fd(), &info) != 0)) return false;
        if (link) add_owner(owners, info.st_uid);
        dir = std::move(next);
        start = slash + 1;
    }
    return false;
}

// The first child's look at the way to `target`, the bundle's descriptor
// kept in `bundle_fd` when there is a bundle.
void look_at_way(const std::string& target, Look& look, int& bundle_fd) {
    const std::string resources = target.substr(0, target.size() - launcher::kLauncherTargetFileName.size());
    const std::string bundle = bundle_of_resources(resources);
    std::vector<uid_t> owners;
    uid_t nearest = 0;
    if (bundle.empty()) {
        // Not a bundle's Contents/Resources: the way by its names alone.
        look.whole = owners_of(target, owners, nearest, false);
    } else {
        // The names on the way as written, links above the bundle included
        // (their owners could point them elsewhere); then the bundle itself,
        // its own name no link, and what is above and inside it on disk.
        const int fd = ::open(bundle.c_str(), kDirectoryFlags | O_NOFOLLOW);
        look.whole = owners_of(bundle, owners, nearest, false) && fd >= 0 && owners_above(fd, owners) &&
                     owners_inside(fd, target.substr(bundle.size() + 1), owners);
        bundle_fd = fd;
    }
    owners.erase(std::remove(owners.begin(), owners.end(), 0), owners.end());
    std::sort(owners.begin(), owners.end());
    look.owners = std::move(owners);
}

// The path given as the first child looks at it from "/": a relative one
// from the directory the check was started in, as the launcher would take
// it (from "/" when that directory cannot be known).
std::string looked_at_path(const std::string& path, const std::string& start) {
    if (path.empty() || path.front() == '/' || start.empty()) return path;
    return start.back() == '/' ? start + path : start + "/" + path;
}

std::string uids_text(const std::vector<uid_t>& uids) {
    std::string out;
    for (const uid_t uid : uids) out += (out.empty() ? "uid " : ", uid ") + std::to_string(uid);
    return out;
}

// Whose view the findings are, as root says it.
std::string viewer_note(const ViewerChoice& viewer, const Identity& who) {
    switch (viewer.viewer) {
    case Viewer::kOwner:
        return "Root's check ran as uid " + std::to_string(who.uid) + ", " + viewer.why +
               ": what it shows is what that user would see.";
    case Viewer::kRoot: return "Root's check ran as root: " + viewer.why + ".";
    case Viewer::kNobody: break;
    }
    return "Root's check ran as uid " + std::to_string(who.uid) + " (" + kNobodyName +
           "), who owns nothing, since " + viewer.why +
           ": what it shows is what any user may see, not what the bundle's owner would.";
}

}  // namespace

ViewerChoice choose_viewer(const Look& look) {
    ViewerChoice choice;
    if (!look.whole) {
        choice.why =
            "the way to the bundle's files could not be looked at whole (a name on it vanished, could not be looked at, or the bundle's own name is a symbolic link)";
    } else if (look.owners.size() > 1) {
        choice.why =
            "several users own the bundle and the directories above it (" + uids_text(look.owners) + ")";
    } else if (look.owners.size() == 1) {
        choice.viewer = Viewer::kOwner;
        choice.uid = look.owners.front();
        choice.why = "who alone besides root owns the bundle and the directories above it";
    } else {
        choice.viewer = Viewer::kRoot;
        choice.why = "root alone owns the bundle and the directories above it";
    }
    return choice;
}

OwnerCheck inspect_as_owner(const SubjectChoice& choice, std::string_view dialog_runner,
                            const std::function<void(Findings&)>& add) {
    OwnerCheck result;
    const long long deadline = now_ms() + kCheckDeadlineSeconds * 1000LL;
    // The start directory, HOME and the launcher's own view of the current
    // directory, taken here: the children start from "/". Nothing on disk
    // is looked at here.
    const std::string start = sys::working_directory();
    const std::string home = launcher::home_value();
    const std::string current = launcher::current_directory();
    const auto target_of = [&](const Subject& subject) {
        return launcher::resource_dir_from(subject.launcher_path, home, current) +
               std::string(launcher::kLauncherTargetFileName);
    };

    const ChildSignalKept kept;
    ChildHeard looked = ask_child(nullptr, deadline, -1, [&] {
        JobAnswer answer;
        Look look;
        if (choice.look) look.given = look_at(looked_at_path(choice.path, start), choice.look_for_resources);
        Subject subject;
        std::string refusal;
        if (choice.choose(look.given, subject, refusal) == 0) {
            const std::string target = target_of(subject);
            report_step("looking up who owns " + text::quote_head(target, target.size()) +
                        " and the directories above it");
            look_at_way(target, look, answer.descriptor);
        }
        answer.answer = encode_look(look);
        return answer;
    });
    constexpr const char* kNotALook =
        "the check's child gave an answer that is not one (what it found at the path, and who owns it)";
    Look look;
    if (!looked.failure.empty()) {
        result.failure = looked.failure;
        return result;
    }
    if (!decode_look(looked.answer, look)) {
        result.failure = kNotALook;
        return result;
    }
    Subject subject;
    result.refused_status = choice.choose(look.given, subject, result.refused);
    if (result.refused_status != 0) {
        // The refusal is root's own, from the facts alone; a child that
        // refused would have looked at no way.
        if (result.refused.empty() || !look.owners.empty() || looked.descriptor.fd() >= 0) {
            result.refused.clear();
            result.failure = kNotALook;
        }
        return result;
    }
    const ViewerChoice viewer = choose_viewer(look);
    Identity who;
    if (viewer.viewer == Viewer::kRoot && !identity_of(0, who)) {
        result.failure = "the check cannot run as root's own user: the user database has no entry for uid 0";
        return result;
    }
    if (viewer.viewer == Viewer::kOwner && !identity_of(viewer.uid, who)) {
        result.failure = "the check cannot run as uid " + std::to_string(viewer.uid) +
                         ", who owns the bundle: "
                         "the user database has no entry for that user, so its groups cannot be known";
        return result;
    }
    if (viewer.viewer == Viewer::kNobody && !identity_named(kNobodyName, who)) {
        result.failure = std::string("the check cannot run as \"") + kNobodyName + "\", " + viewer.why +
                         ": the user database has no entry for that user";
        return result;
    }
    const std::string bundle =
        bundle_of_resources(launcher::resource_dir_from(subject.launcher_path, home, current));
    const int handed = looked.descriptor.fd();
    ChildHeard inspected = ask_child(&who, deadline, handed, [&] {
        if (handed >= 0) set_opened_bundle(kHandedFd, bundle);
        std::string moved;
        if (!start.empty() && ::chdir(start.c_str()) != 0) {
            const int error = errno;
            moved = "The check ran as uid " + std::to_string(::getuid()) +
                    ", who may not change into the directory it was started in, " +
                    text::quote_head(start, start.size()) + " (" + std::strerror(error) +
                    "): names are taken from \"/\" instead.";
        }
        Findings findings = inspect(subject, dialog_runner, &look.owners);
        if (!moved.empty()) findings.notes.push_back(moved);
        if (add) add(findings);
        JobAnswer answer;
        answer.answer = encode_findings(findings);
        return answer;
    });
    if (inspected.failure.empty() && !decode_findings(inspected.answer, result.findings)) {
        inspected.failure = "the check's child gave an answer that is not one (the findings)";
    }
    result.finished = inspected.failure.empty();
    result.failure = inspected.failure;
    if (result.finished) result.findings.notes.push_back(viewer_note(viewer, who));
    return result;
}

}  // namespace launcher_check
