#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "digest/digest.hpp"
#include "launcher/open_file.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher_check/explanations.hpp"
#include "launcher_check/mac/bundle_listing.hpp"
#include "launcher_check/mac/macho_findings.hpp"
#include "macho/read.hpp"

namespace launcher_check {

namespace {

// The most that is read of a small file of the bundle (Info.plist,
// CodeResources, launcher-target) to hash or parse it.
constexpr std::size_t kMostSmallFileBytes = 16u << 20;

// `fd` itself when it is open on a regular file, its size in `size`; else -1
// with `why` in words, the descriptor closed.
int regular_or_closed(int fd, std::uint64_t& size, std::string& why) {
    if (fd < 0) {
        why = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "not a regular file";
        launcher::close_keeping_errno(fd);
        return -1;
    }
    size = static_cast<std::uint64_t>(st.st_size);
    return fd;
}

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// An open descriptor on a regular file, or -1 with `why` in words. Never
// waits: O_NONBLOCK makes a named pipe or a leased file fail at once, and
// what was opened is judged by fstat, not by the name.
int open_regular(const std::string& path, bool follow, std::uint64_t& size, std::string& why) {
    const int in_bundle = open_in_opened_bundle(path, kReadFlags);
    return regular_or_closed(
        in_bundle != kNotInOpenedBundle
            ? in_bundle
            : launcher::open_retrying(path.c_str(), kReadFlags | (follow ? 0 : O_NOFOLLOW)),
        size, why);
}

// The regular file `name` (a plain file name) in the directory `directory`,
// looked up in that directory's descriptor. A link there is followed, as
// the Mac's execve follows it: the file judged is the one that would run.
int open_regular_in(const std::string& directory, const std::string& name, std::uint64_t& size,
                    std::string& why) {
    constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;
    const int in_bundle = open_in_opened_bundle(directory, kDirectoryFlags);
    const launcher::OpenFile dir(in_bundle != kNotInOpenedBundle
                                     ? in_bundle
                                     : launcher::open_retrying(directory.c_str(), kDirectoryFlags));
    if (dir.fd() < 0) {
        why = std::strerror(errno);
        return -1;
    }
    const int fd = launcher::retry_on_eintr([&] { return ::openat(dir.fd(), name.c_str(), kReadFlags); });
    return regular_or_closed(fd, size, why);
}

// Where the facts of an open Mach-O come from: `fd`, read once.
void read_into(ProbedFile& file, int fd, std::uint64_t size, macho::Budget& budget) {
    launcher::OpenFile open(fd);
    macho::DescriptorSource source(fd, size);
    file.facts = macho::read_macho(source, budget);
    file.read = file.facts.problems.empty() || file.facts.problems.front().rfind("cannot read", 0) != 0;
    if (!file.read) file.unread_reason = file.facts.problems.front();
}

ProbedFile probe_macho(const std::string& path, macho::Budget& budget) {
    ProbedFile file;
    file.path = path;
    std::uint64_t size = 0;
    const int fd = open_regular(path, true, size, file.unread_reason);
    if (fd >= 0) read_into(file, fd, size, budget);
    return file;
}

// A name Contents/MacOS can hold: no "/" to lead elsewhere, not "." or "..",
// no NUL to cut it short.
bool plain_file_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// A small file's bytes, up to kMostSmallFileBytes; false with `why`.
bool read_small(const std::string& path, std::string& bytes, std::string& why) {
    std::uint64_t size = 0;
    const int fd = open_regular(path, false, size, why);
    if (fd < 0) return false;
    launcher::OpenFile open(fd);
    if (size > kMostSmallFileBytes) {
        why = "larger than " + std::to_string(kMostSmallFileBytes) + " bytes";
        return false;
    }
    macho::DescriptorSource source(fd, size);
    return source.read_at(0, static_cast<std::size_t>(size), bytes, why);
}

void hash_into(const std::string& bytes, std::string& sha1, std::string& sha256, std::string& sha384) {
    sha1 = digest::hash(digest::Kind::kSha1, bytes);
    sha256 = digest::hash(digest::Kind::kSha256, bytes);
    sha384 = digest::hash(digest::Kind::kSha384, bytes);
}

std::string parent(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The bundle executable a Mac starts: the file CFBundleExecutable names in
// the directory of `modelled` (Contents/MacOS), or `modelled` itself when
// Info.plist names none, which `plist_note` then says.
ProbedFile probe_executable(const std::string& modelled, const std::optional<std::string>& named,
                            const std::string& plist_note, macho::Budget& budget) {
    const std::string directory = parent(modelled);
    ProbedFile file;
    std::string name;
    if (named) {
        name = *named;
        file.path = (directory == "/" ? "" : directory) + "/" + name;
        if (name != base_name(modelled))
            file.named_how = "Contents/Info.plist's CFBundleExecutable names it, not the launcher path " +
                             quoted(modelled) + ".";
        if (!plain_file_name(name)) {
            file.unread_reason = "Info.plist's CFBundleExecutable " + quoted(name) +
                                 " is no plain file name in Contents/MacOS, so it was not opened";
            return file;
        }
    } else {
        name = base_name(modelled);
        file.path = modelled;
        file.named_how = plist_note;
        if (!plain_file_name(name)) {
            file.unread_reason = "not a regular file";
            return file;
        }
    }
    std::uint64_t size = 0;
    const int fd = open_regular_in(directory, name, size, file.unread_reason);
    if (fd >= 0) read_into(file, fd, size, budget);
    return file;
}

// A name the seal records that stays inside Contents: relative, and no
// component of it "", "." or "..".
bool name_inside(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = name.find('/', start);
        const std::string part =
            name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// The text of the link `path`, not followed; looked up through the opened
// bundle's descriptors where it lies in it.
bool read_link(const std::string& path, std::string& target, std::string& why) {
    char buffer[4096];
    ssize_t n;
    const int dir = open_in_opened_bundle(parent(path), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
    if (dir == kNotInOpenedBundle) {
        n = ::readlinkat(AT_FDCWD, path.c_str(), buffer, sizeof buffer);
    } else {
        const launcher::OpenFile open(dir);
        n = dir < 0 ? -1 : ::readlinkat(dir, base_name(path).c_str(), buffer, sizeof buffer);
    }
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        why = n < 0 ? std::strerror(errno)
                    : "a link text longer than " + std::to_string(sizeof buffer) + " bytes";
        return false;
    }
    target.assign(buffer, static_cast<std::size_t>(n));
    return true;
}

// One name the seal records, as it is now: a file's hashes (its bytes
// counted in `budget`), a link's text, or that it is missing.
SealedFileNow look_at_sealed(const std::string& contents, const std::string& name, macho::Budget& budget) {
    SealedFileNow now;
    now.name = name;
    if (!name_inside(name)) {
        now.unread_reason = "a name that leads out of Contents";
        return now;
    }
    const std::string path = contents + "/" + name;
    struct stat st {};
    const int in_bundle = lstat_in_opened_bundle(path, st);
    if (in_bundle != kNotInOpenedBundle ? in_bundle != 0 : ::lstat(path.c_str(), &st) != 0) {
        now.missing = errno == ENOENT || errno == ENOTDIR;
        now.unread_reason = std::strerror(errno);
        return now;
    }
    if (S_ISLNK(st.st_mode)) {
        now.is_symlink = true;
        now.read = read_link(path, now.link_target, now.unread_reason);
        return now;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (budget.bytes_hashed + size > budget.most_bytes || macho::monotonic_ms() > budget.deadline_ms) {
        budget.spent = true;
        now.unread_reason = "the check's budget of bytes hashed ran out before it";
        return now;
    }
    std::string bytes;
    now.read = read_small(path, bytes, now.unread_reason);
    if (now.read) {
        budget.bytes_hashed += bytes.size();
        hash_into(bytes, now.sha1, now.sha256, now.sha384);
    }
    return now;
}

}  // namespace

MachOInputs probe_macho_inputs(const std::string& executable_path, const std::string& korvane_path) {
    MachOInputs in;
    const std::string contents = parent(parent(executable_path));
    std::string bytes, why;
    std::optional<std::string> named;
    std::string plist_note;
    if (read_small(contents + "/Info.plist", bytes, why)) {
        std::string value;
        if (plist_top_string(bytes, "LSMinimumSystemVersion", value)) in.ls_minimum = value;
        if (plist_top_string(bytes, "CFBundleExecutable", value))
            named = value;
        else if (bytes.rfind("bplist00", 0) == 0)
            plist_note =
                "Contents/Info.plist is a binary property list, which this check does not read, so the launcher "
                "path itself was judged.";
        else
            plist_note =
                "Contents/Info.plist names no CFBundleExecutable, so the launcher path itself was judged.";
    } else {
        plist_note =
            "Contents/Info.plist could not be read (" + why + "), so the launcher path itself was judged.";
    }
    // One budget for the whole check: no file's signature decides how long
    // it takes.
    macho::Budget budget;
    in.executable = probe_executable(executable_path, named, plist_note, budget);
    in.korvane = probe_macho(korvane_path, budget);
    in.budget_spent = budget.spent;
    struct stat ticket {};
    in.ticket_stapled =
        ::lstat((contents + "/CodeResources").c_str(), &ticket) == 0 && S_ISREG(ticket.st_mode);
    SealInputs& seal = in.seal;
    seal.path = contents + "/_CodeSignature/CodeResources";
    // Hashed also without a seal: the signature binds Info.plist by itself.
    for (const char* name : {"Resources/launcher-target", "Info.plist"}) {
        SealedFileNow now;
        now.name = name;
        now.read = read_small(contents + "/" + name, bytes, now.unread_reason);
        if (now.read) hash_into(bytes, now.sha1, now.sha256, now.sha384);
        seal.files.push_back(std::move(now));
    }
    struct stat st {};
    const int in_bundle = lstat_in_opened_bundle(seal.path, st);
    if (in_bundle != kNotInOpenedBundle ? in_bundle != 0 : ::lstat(seal.path.c_str(), &st) != 0) return in;
    seal.present = true;
    if (read_small(seal.path, bytes, seal.unread_reason)) {
        seal.record = parse_code_resources(bytes);
        hash_into(bytes, seal.sha1, seal.sha256, seal.sha384);
    }
    for (const auto& entry : seal.record.files) {
        if (!entry.second.in_files2 || entry.first == "Info.plist" ||
            entry.first == "Resources/launcher-target")
            continue;
        if (seal.files.size() >= kMostSealedFilesChecked + 2 || budget.spent) {
            seal.files_stopped = true;
            break;
        }
        seal.files.push_back(look_at_sealed(contents, entry.first, budget));
    }
    return in;
}

MacFindings macho_findings_for(const std::string& executable_path, const std::string& korvane_path,
                               const HostFacts& host) {
    return macho_findings(probe_macho_inputs(executable_path, korvane_path), host);
}

}  // namespace launcher_check
