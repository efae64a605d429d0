/*
 * Collects from disk what the Mach-O findings are judged on: the two programs, the minimum system
 * version in Info.plist, and the bundle's code seal with the present digests of two files. Each
 * file is opened through open_regular, and a failure is kept as words in the result instead of
 * stopping the probe. macho_findings_for gathers everything first and then hands it over to be
 * judged.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "digest/digest.hpp"
#include "launcher/open_file.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher_check/macho_findings.hpp"
#include "macho/read.hpp"

namespace launcher_check {

namespace {

// The most that is read of a small file of the bundle (Info.plist,
// CodeResources, launcher-target) to hash or parse it.
constexpr std::size_t kMostSmallFileBytes = 16u << 20;

// An open descriptor on a regular file, or -1 with `why` in words. Never
// waits: O_NONBLOCK makes a named pipe or a leased file fail at once, and
// what was opened is judged by fstat, not by the name.
int open_regular(const std::string& path, bool follow, std::uint64_t& size, std::string& why) {
    // O_NOFOLLOW concerns only the last component of the path; links in the directories above are
    // still followed. O_NOCTTY keeps a terminal device from becoming the controlling terminal
    // before fstat can turn it away.
    const int fd = launcher::open_retrying(
        path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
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

// Links are followed here, unlike in read_small, so the facts are those of the file a link leads
// to while `path` stays as given.
ProbedFile probe_macho(const std::string& path) {
    ProbedFile file;
    file.path = path;
    std::uint64_t size = 0;
    const int fd = open_regular(path, true, size, file.unread_reason);
    if (fd < 0) return file;
    launcher::OpenFile open(fd);
    macho::DescriptorSource source(fd, size);
    file.facts = macho::read_macho(source);
    // rfind with position 0 is a prefix test. Only a first problem starting with "cannot read"
    // makes the file count as unread; with any other problem it counts as read, and its facts keep
    // the problem.
    file.read = file.facts.problems.empty() || file.facts.problems.front().rfind("cannot read", 0) != 0;
    if (!file.read) file.unread_reason = file.facts.problems.front();
    return file;
}

// A small file's bytes, up to kMostSmallFileBytes; false with `why`.
bool read_small(const std::string& path, std::string& bytes, std::string& why) {
    std::uint64_t size = 0;
    const int fd = open_regular(path, false, size, why);
    if (fd < 0) return false;
    launcher::OpenFile open(fd);
    // Checked before any byte is read, so a huge file costs no memory. The limit is inclusive:
    // 16777216 bytes pass, one more is refused.
    if (size > kMostSmallFileBytes) {
        why = "larger than " + std::to_string(kMostSmallFileBytes) + " bytes";
        return false;
    }
    macho::DescriptorSource source(fd, size);
    return source.read_at(0, static_cast<std::size_t>(size), bytes, why);
}

// All three digests come from one read of the file, so they describe the same state of it.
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

}  // namespace

// The bundle is found from the executable's path: "/A.app/Contents/MacOS/run" gives
// "/A.app/Contents/MacOS", then "/A.app/Contents". No file has to exist.
MachOInputs probe_macho_inputs(const std::string& executable_path, const std::string& korvane_path) {
    MachOInputs in;
    in.executable = probe_macho(executable_path);
    in.korvane = probe_macho(korvane_path);
    const std::string contents = parent(parent(executable_path));
    std::string bytes, why;
    if (read_small(contents + "/Info.plist", bytes, why)) {
        std::string minimum;
        if (plist_top_string(bytes, "LSMinimumSystemVersion", minimum)) in.ls_minimum = minimum;
    }
    SealInputs& seal = in.seal;
    seal.path = contents + "/_CodeSignature/CodeResources";
    struct stat st {};
    // lstat does not follow links, so a link here counts as a seal that is present; read_small
    // then refuses it and the reason is kept. Without a seal there is nothing to compare, and the
    // files below are not hashed.
    if (::lstat(seal.path.c_str(), &st) != 0) return in;
    seal.present = true;
    if (read_small(seal.path, bytes, seal.unread_reason)) {
        seal.record = parse_code_resources(bytes);
        hash_into(bytes, seal.sha1, seal.sha256, seal.sha384);
    }
    // Done even when the seal could not be read. Names stay relative to "Contents", and a file
    // that fails to open is still listed, with its reason and no digests.
    for (const char* name : {"Resources/launcher-target", "Info.plist"}) {
        SealedFileNow now;
        now.name = name;
        now.read = read_small(contents + "/" + name, bytes, now.unread_reason);
        if (now.read) hash_into(bytes, now.sha1, now.sha256, now.sha384);
        seal.files.push_back(std::move(now));
    }
    return in;
}

MacFindings macho_findings_for(const std::string& executable_path, const std::string& korvane_path,
                               const HostFacts& host) {
    return macho_findings(probe_macho_inputs(executable_path, korvane_path), host);
}

}  // namespace launcher_check
