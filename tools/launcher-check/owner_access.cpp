#include "launcher_check/owner_access.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "launcher/child_signal.hpp"
#include "launcher/open_file.hpp"
#include "launcher/retrying_calls.hpp"

namespace launcher_check {
namespace {

struct FileId {
    dev_t device;
    ino_t inode;
};

// The user's open is on a path the user controls: it can be made to wait
// for good (a FUSE daemon that never answers), and the child, running as
// that user, can be stopped by that user.
constexpr int kAnswerTimeLimitMs = 5000;

// getgrouplist counts groups in gid_t on Linux and in int on macOS.
#ifdef __APPLE__
using ListedGroup = int;
#else
using ListedGroup = gid_t;
#endif

struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The user's primary group and groups, asked of the user database here in
// the parent: that lookup may read files or ask a directory service, which
// has no place in a forked child. False when the user has no entry: a group
// guessed from the bundle could read what the user may not.
bool identity_of(uid_t uid, Identity& who) {
    const struct passwd* user = ::getpwuid(uid);
    if (user == nullptr) return false;
    who.uid = uid;
    who.gid = user->pw_gid;
    std::vector<ListedGroup> listed(16);
    for (;;) {
        int count = static_cast<int>(listed.size());
        if (::getgrouplist(user->pw_name, static_cast<ListedGroup>(who.gid), listed.data(), &count) != -1) {
            listed.resize(static_cast<std::size_t>(count));
            break;
        }
        // Linux says how many there are; macOS only that they did not fit.
        const std::size_t wanted = std::max(static_cast<std::size_t>(count), listed.size() * 2);
        if (wanted > 65536) return false;
        listed.resize(wanted);
    }
    for (const ListedGroup g : listed) who.groups.push_back(static_cast<gid_t>(g));
    return true;
}

// In the forked child: become the user, open the name as the launcher would
// be able to, and report what was opened. Only calls that are safe after a
// fork; ends with _exit.
[[noreturn]] void open_as(const Identity& who, const char* name, int report) {
    if (::setgroups(static_cast<int>(who.groups.size()), who.groups.data()) != 0 || ::setgid(who.gid) != 0 ||
        ::setuid(who.uid) != 0) {
        ::_exit(1);
    }
    // Once the user, root must be out of reach for good.
    if (who.uid != 0 && ::setuid(0) == 0) ::_exit(1);
    const int fd = launcher::open_retrying(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0) ::_exit(1);
    const FileId id{info.st_dev, info.st_ino};
    ::_exit(::write(report, &id, sizeof id) == static_cast<ssize_t>(sizeof id) ? 0 : 1);
}

// The child's report, if it comes within the time limit: it writes one only
// after its open succeeded, so that is the answer, whatever its end.
bool answer_from(int fd, FileId& id) {
    struct pollfd ready {
        fd, POLLIN, 0
    };
    if (launcher::retry_on_eintr([&] { return ::poll(&ready, 1, kAnswerTimeLimitMs); }) <= 0) return false;
    return launcher::retry_on_eintr([&] { return ::read(fd, &id, sizeof id); }) ==
           static_cast<ssize_t>(sizeof id);
}

}  // namespace

bool user_could_read(uid_t uid, const std::string& name, dev_t device, ino_t inode) {
    if (::geteuid() != 0) return false;
    Identity who;
    if (!identity_of(uid, who)) return false;
    int ends[2];
    if (::pipe(ends) != 0) return false;
    launcher::OpenFile reading(ends[0]);
    launcher::OpenFile writing(ends[1]);
    // Under an ignored SIGCHLD (or SA_NOCLDWAIT) the system would reap the
    // child itself, and its pid could be another process's by the time it is
    // killed below; the default is put back until it has been waited for.
    struct sigaction inherited {};
    launcher::default_child_signal(&inherited);
    const pid_t child = ::fork();
    if (child == 0) open_as(who, name.c_str(), writing.fd());
    bool same_file = false;
    if (child > 0) {
        writing.close();
        FileId id{};
        same_file = answer_from(reading.fd(), id) && id.device == device && id.inode == inode;
        // Answered or not, the child is not waited on for long: one that
        // was stopped or still hangs ends here.
        ::kill(child, SIGKILL);
        int status = 0;
        launcher::waitpid_retrying(child, &status);
    }
    ::sigaction(SIGCHLD, &inherited, nullptr);
    return same_file;
}

}  // namespace launcher_check
