#include "launcher_check/mac/bundle_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "launcher/open_file.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher_check/mac/host_facts.hpp"
#include "launcher_check/progress.hpp"
#include "macho/read.hpp"
#include "text/quote.hpp"

namespace launcher_check {
namespace {

// O_NONBLOCK: a name that turned into a named pipe since it was looked at
// fails O_DIRECTORY at once rather than waiting for a writer.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

class Listing {
public:
    explicit Listing(Surroundings& s) : s_(s) {}

    // Lists the open directory `fd` (taken over; the stream's reads leave
    // it as the directory the names are looked up from), `path` relative to the
    // bundle ("" for the bundle itself), on device `device`.
    void list(int fd, const std::string& path, dev_t device, std::size_t depth) {
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            ::close(fd);
            return;
        }
        for (;;) {
            errno = 0;
            const dirent* e = ::readdir(dir);
            if (e == nullptr) break;
            const std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            if (++listed_ > kMostListedNames) {
                stop("it holds more than " + std::to_string(kMostListedNames) + " names");
                break;
            }
            const std::string relative = path.empty() ? name : path + "/" + name;
            if ((path.empty() && name != "Contents") || is_apple_double(name))
                s_.stray_files.push_back(relative);
            look_for_code(fd, name, relative);
            enter(fd, name, relative, device, depth);
            if (!s_.listing_stopped.empty()) break;
        }
        ::closedir(dir);
    }

private:
    void enter(int parent, const std::string& name, const std::string& relative, dev_t device,
               std::size_t depth) {
        struct stat info;
        if (::fstatat(parent, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(info.st_mode))
            return;
        // Another file system mounted inside the bundle is not the bundle's:
        // a user's mount may stall any look into it.
        if (info.st_dev != device) return;
        if (depth + 1 > kMostListingDepth) {
            stop("it goes deeper than " + std::to_string(kMostListingDepth) + " directories, at " +
                 text::quote_bytes(relative));
            return;
        }
        const int fd = ::openat(parent, name.c_str(), kDirectoryFlags);
        if (fd < 0) return;
        list(fd, relative, device, depth + 1);
    }

    // A regular file inside Contents that begins as a Mach-O does: read
    // without its pages, to see whether each slice carries a signature.
    // Opened O_NOFOLLOW | O_NONBLOCK and judged by fstat on the descriptor,
    // so no link is followed and no pipe waited on.
    void look_for_code(int parent, const std::string& name, const std::string& relative) {
        if (relative.rfind("Contents/", 0) != 0) return;
        if (relative == "Contents/MacOS/" + s_.executable_name) return;
        const int fd =
            ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat info;
        if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size >= 28) {
            macho::DescriptorSource source(fd, static_cast<std::uint64_t>(info.st_size));
            std::string head, why;
            if (source.read_at(0, 4, head, why) && head.size() == 4 && looks_like_macho(head)) {
                const macho::Facts facts = macho::read_macho(source, false);
                const bool bare = std::any_of(
                    facts.slices.begin(), facts.slices.end(),
                    [](const macho::Slice& sl) { return sl.problems.empty() && !sl.signature.present; });
                if (facts.kind != macho::Kind::kNotMachO && bare) s_.unsigned_code.push_back(relative);
            }
        }
        ::close(fd);
    }

    static bool looks_like_macho(const std::string& head) {
        static const char* const magics[] = {"\xcf\xfa\xed\xfe", "\xce\xfa\xed\xfe", "\xca\xfe\xba\xbe",
                                             "\xca\xfe\xba\xbf"};
        for (const char* magic : magics)
            if (head.compare(0, 4, magic, 4) == 0) return true;
        return false;
    }

    void stop(const std::string& why) {
        if (s_.listing_stopped.empty()) s_.listing_stopped = why;
    }

    Surroundings& s_;
    std::size_t listed_ = 0;
};

struct OpenedBundle {
    int fd = -1;
    std::string path;
};

OpenedBundle& opened_bundle() {
    static OpenedBundle opened;
    return opened;
}

// The names of `path` below the opened bundle, or false when it is not
// below it (or names ".." or ".", which could lead out of it).
bool names_in_opened_bundle(const std::string& path, std::vector<std::string>& names) {
    const OpenedBundle& opened = opened_bundle();
    if (opened.fd < 0 || path.size() <= opened.path.size() + 1 ||
        path.compare(0, opened.path.size(), opened.path) != 0 || path[opened.path.size()] != '/') {
        return false;
    }
    names.clear();
    for (std::size_t at = opened.path.size() + 1; at <= path.size();) {
        std::size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        const std::string name = path.substr(at, slash - at);
        if (name.empty() || name == "." || name == "..") return false;
        names.push_back(name);
        at = slash + 1;
    }
    return !names.empty();
}

// The directory that holds the last of `names`, opened name by name from the
// bundle's descriptor; -1 with errno.
int open_holding_directory(const std::vector<std::string>& names) {
    int dir = ::openat(opened_bundle().fd, ".", kDirectoryFlags);
    for (std::size_t i = 0; dir >= 0 && i + 1 < names.size(); ++i) {
        const int next = ::openat(dir, names[i].c_str(), kDirectoryFlags);
        launcher::close_keeping_errno(dir);
        dir = next;
    }
    return dir;
}

}  // namespace

int open_in_opened_bundle(const std::string& path, int flags) {
    std::vector<std::string> names;
    if (!names_in_opened_bundle(path, names)) return kNotInOpenedBundle;
    const launcher::OpenFile dir(open_holding_directory(names));
    if (dir.fd() < 0) return -1;
    return launcher::retry_on_eintr(
        [&] { return ::openat(dir.fd(), names.back().c_str(), flags | O_NOFOLLOW); });
}

int lstat_in_opened_bundle(const std::string& path, struct stat& info) {
    std::vector<std::string> names;
    if (!names_in_opened_bundle(path, names)) return kNotInOpenedBundle;
    const launcher::OpenFile dir(open_holding_directory(names));
    if (dir.fd() < 0) return -1;
    return ::fstatat(dir.fd(), names.back().c_str(), &info, AT_SYMLINK_NOFOLLOW);
}

void set_opened_bundle(int fd, std::string path) {
    opened_bundle().fd = fd;
    opened_bundle().path = std::move(path);
}

void look_at_bundle(Surroundings& s) {
    report_step("looking at the bundle " + text::quote_bytes(s.bundle) + " for what the Mac sees");
    // The bundle's own name may be a link (an alias folder of links) in a
    // user's own check; what is inside it is not followed.
    const OpenedBundle& opened = opened_bundle();
    const int fd = opened.fd >= 0 && opened.path == s.bundle
                       ? ::openat(opened.fd, ".", kDirectoryFlags)
                       : ::open(s.bundle.c_str(), (kDirectoryFlags & ~O_NOFOLLOW));
    if (fd < 0) return;
    s.quarantine_checked = quarantine_attribute(fd, s.quarantined, s.quarantine);
    struct stat info;
    if (::fstat(fd, &info) != 0) {
        ::close(fd);
        return;
    }
    Listing(s).list(fd, "", info.st_dev, 0);
    // In byte order, not the file system's: the same bundle reads the same
    // wherever it is copied.
    std::sort(s.stray_files.begin(), s.stray_files.end());
    std::sort(s.unsigned_code.begin(), s.unsigned_code.end());
}

}  // namespace launcher_check
