#include "launcher_check/owner_access.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "open_file.hpp"
#include "retrying_calls.hpp"

namespace launcher_check {
namespace {

struct FileId {
    dev_t device;
    ino_t inode;
};

// In the forked child: become the user, open the name as the launcher would
// be able to, and report what was opened. Only calls that are safe after a
// fork in a process with one thread; ends with _exit.
[[noreturn]] void open_as(uid_t uid, gid_t fallback_gid, const char* name, int report) {
    const struct passwd* user = ::getpwuid(uid);
    const gid_t gid = user != nullptr ? user->pw_gid : fallback_gid;
    const bool groups_set = user != nullptr ? ::initgroups(user->pw_name, static_cast<int>(gid)) == 0
                                            : ::setgroups(1, &gid) == 0;
    if (!groups_set || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(1);
    const int fd = launcher::open_retrying(name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat info;
    if (fd < 0 || ::fstat(fd, &info) != 0) ::_exit(1);
    const FileId id{info.st_dev, info.st_ino};
    ::_exit(::write(report, &id, sizeof id) == static_cast<ssize_t>(sizeof id) ? 0 : 1);
}

}  // namespace

bool user_could_read(uid_t uid, gid_t fallback_gid, const std::string& name, dev_t device, ino_t inode) {
    if (::geteuid() != 0) return false;
    int ends[2];
    if (::pipe(ends) != 0) return false;
    launcher::OpenFile reading(ends[0]);
    launcher::OpenFile writing(ends[1]);
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) open_as(uid, fallback_gid, name.c_str(), writing.fd());
    writing.close();
    FileId id{};
    const ssize_t got = launcher::retry_on_eintr([&] { return ::read(reading.fd(), &id, sizeof id); });
    int status = 0;
    const bool ended = launcher::waitpid_retrying(child, &status) == child;
    return ended && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got == static_cast<ssize_t>(sizeof id) &&
           id.device == device && id.inode == inode;
}

}  // namespace launcher_check
