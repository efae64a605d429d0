#include "launcher_bundle/path_walk.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "launcher/retrying_calls.hpp"
#include "system/open_at.hpp"

namespace launcher_bundle {
namespace {

// As many links as the systems themselves follow in one path.
constexpr int kMaxLinks = 32;

// Where a walk starts: "/" or the working directory, neither of which can
// be a link, so that the open needs no O_NOFOLLOW.
int open_start(bool absolute) {
    return launcher::retry_on_eintr(
        [&] { return ::openat(AT_FDCWD, absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
}

// The names of `path` in order, without empty ones and ".".
std::deque<std::string> names_of(const std::string& path) {
    std::deque<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        std::string name = path.substr(start, end - start);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return names;
}

bool ours_or_roots(uid_t owner) { return owner == ::geteuid() || owner == 0; }

}  // namespace

bool others_cannot_rename_in(int dir_fd) {
    struct stat info {};
    if (::fstat(dir_fd, &info) != 0) return false;
    const bool others_may_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (info.st_mode & S_ISVTX) == 0;
    return ours_or_roots(info.st_uid) && !others_may_write;
}

namespace {

// The walk of `path`, opening its last name as a directory or, with
// `final_is_file`, as a plain file: anything else there is never opened
// (a device could change as it is opened), only named in not_a_file.
WalkedPath walk(const std::string& path, bool final_is_file) {
    WalkedPath walked;
    bool absolute = !path.empty() && path[0] == '/';
    launcher::OpenFile dir(open_start(absolute));
    std::deque<std::string> names = names_of(path);
    std::string seen = absolute ? "" : ".";  // the path walked so far, for messages
    int links = 0;
    while (dir.fd() >= 0 && !names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        const std::string here = seen + "/" + name;
        const bool file_step = final_is_file && names.empty();
        struct stat link {};
        int error = 0;
        if (file_step) {
            if (::fstatat(dir.fd(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0) {
                walked.error = errno;
                return walked;
            }
            if (!S_ISLNK(link.st_mode)) {
                if (!S_ISREG(link.st_mode)) {
                    walked.not_a_file = true;
                    return walked;
                }
                const int fd = sys::open_input_at(dir.fd(), name.c_str());
                if (fd < 0) {
                    walked.error = errno;
                    return walked;
                }
                walked.file = launcher::OpenFile(fd);
                return walked;
            }
        } else {
            const int next = sys::open_directory_at(dir.fd(), name.c_str());
            if (next >= 0) {
                dir = launcher::OpenFile(next);
                seen = here;
                continue;
            }
            error = errno;
            if ((error != ELOOP && error != ENOTDIR) ||
                ::fstatat(dir.fd(), name.c_str(), &link, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISLNK(link.st_mode)) {
                walked.error = error;
                return walked;
            }
        }
        if (++links > kMaxLinks) {
            walked.error = ELOOP;
            return walked;
        }
        if (!(ours_or_roots(link.st_uid) && others_cannot_rename_in(dir.fd()))) {
            walked.distrusted_link = here;
            walked.link_owner = link.st_uid;
            walked.link_in_open_directory = ours_or_roots(link.st_uid);
            return walked;
        }
        std::vector<char> text(PATH_MAX + 1);
        const ssize_t length = ::readlinkat(dir.fd(), name.c_str(), text.data(), text.size());
        if (length < 0 || static_cast<std::size_t>(length) >= text.size()) {
            walked.error = length < 0 ? errno : ENAMETOOLONG;
            return walked;
        }
        const std::string target(text.data(), static_cast<std::size_t>(length));
        std::deque<std::string> more = names_of(target);
        names.insert(names.begin(), more.begin(), more.end());
        if (!target.empty() && target[0] == '/') {
            dir = launcher::OpenFile(open_start(true));
            seen = "";
        }
    }
    if (dir.fd() < 0) {
        walked.error = errno;
        return walked;
    }
    // A file's path that ends in a directory: no file was opened.
    if (final_is_file) {
        walked.not_a_file = true;
        return walked;
    }
    walked.dir = std::move(dir);
    return walked;
}

}  // namespace

WalkedPath walk_to_directory(const std::string& path) { return walk(path, false); }

WalkedPath walk_to_file(const std::string& path) { return walk(path, true); }

std::string distrust_reason(const WalkedPath& walked) {
    return walked.link_in_open_directory ? "in a directory that others may write"
                                         : "of user " + std::to_string(walked.link_owner) + "'s";
}

}  // namespace launcher_bundle
