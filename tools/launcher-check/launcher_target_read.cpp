#include "launcher_check/launcher_target_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include "launcher/exit_status.hpp"
#include "launcher/failure.hpp"
#include "launcher/first_line.hpp"
#include "launcher/open_file.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher_check/explanations.hpp"
#include "launcher_check/platform_files.hpp"
#include "launcher_check/progress.hpp"

namespace launcher_check {
namespace {

using launcher::find_line_end;
using launcher::kFirstLineBlockSize;

// The most that is read of "launcher-target", holes that are passed over
// aside, and for how long: data placed just so between holes (a byte in
// every MiB of a file of some TiB) cannot make the check take minutes.
constexpr std::size_t kReadBudgetBytes = 64 * 1024 * 1024;
constexpr long long kReadBudgetMs = 2000;
constexpr std::size_t kLargeReadSize = 1024 * 1024;
static_assert(kKeptLineBytes > PATH_MAX, "a value cut to what is kept must still be too long a name");

long long now_ms() {
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// `bytes` rounded down to whole blocks of the launcher's.
std::size_t in_whole_blocks(std::size_t bytes) { return bytes / kFirstLineBlockSize * kFirstLineBlockSize; }

// The launcher's open, read or close failing: it ends through its report.
void fail_io_call(Findings& f, const char* call, int error) {
    f.checks.push_back({std::string(call) + " \"launcher-target\"", false, error_text(error)});
    f.outcome = io_call_fails(f, call, error);
}

// A file that the checker does not read, judged by what it is.
void fail_unread(Findings& f, mode_t mode, const char* file_system) {
    f.checks.push_back(
        {"read \"launcher-target\"", false, "not tried: it is " + unread_kind(mode, file_system)});
    f.outcome = unread_file(f, mode, file_system);
}

// One read of the launcher's kind, handed to the reader in the launcher's
// blocks of 256 however much `buffer` took at once; false at a read error.
// Counts only the blocks the launcher would read.
bool read_some(int fd, char* buffer, std::size_t size, TargetRead& out, int& error) {
    const ssize_t n = launcher::retry_on_eintr([&] { return ::read(fd, buffer, size); });
    if (n < 0) {
        error = errno;
        return false;
    }
    const auto got = static_cast<std::size_t>(n);
    out.data_read += got;
    const std::string_view bytes(buffer, got);
    std::size_t at = 0;
    do {
        std::size_t size = std::min(kFirstLineBlockSize, got - at);
        if (out.reader.in_line()) {
            // Every whole block before the one with a line end holds line
            // bytes only: the reader takes them at once, counted block by block.
            const std::size_t end = find_line_end(bytes.substr(at));
            const std::size_t span = in_whole_blocks(end == std::string_view::npos ? got - at : end);
            if (span > 0) size = span;
        }
        out.reader.feed(bytes.substr(at, size));
        out.blocks += size == 0 ? 1 : (size + kFirstLineBlockSize - 1) / kFirstLineBlockSize;
        out.bytes += size;
        at += size;
    } while (at < got && out.reader.wants_more());
    return true;
}

// A hole of a sparse file reads as NUL bytes, which are line bytes: the
// launcher reads through it block by block, and the checker counts it
// instead of reading it, or a file of some TiB that holds no data at all
// would take hours. Only whole blocks of the launcher's are passed over,
// from one of its block boundaries, so that the counts stay its own; where
// the system knows no holes (SEEK_DATA fails or finds data at once), the
// file is simply read on.
void skip_hole(int fd, TargetRead& out) {
    if (out.bytes % kFirstLineBlockSize != 0 || !out.reader.in_line()) return;
    const auto at = static_cast<off_t>(out.bytes);
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) {
        const int error = errno;
        // ENXIO: no data after `at`, a hole up to the end of the file.
        struct stat now;
        if (error != ENXIO || ::fstat(fd, &now) != 0) return;
        data = now.st_size;
    }
    const std::size_t run = in_whole_blocks(static_cast<std::size_t>(data > at ? data - at : 0));
    if (::lseek(fd, at + static_cast<off_t>(run), SEEK_SET) < 0) return;
    out.reader.feed_nuls(run);
    out.bytes += run;
    out.blocks += run / kFirstLineBlockSize;
}

// The named pipe or device seen by stat before anything is opened; false
// when it is one.
bool check_not_pipe_or_device(Findings& f) {
    struct stat named;
    if (::stat(f.launcher_target.c_str(), &named) != 0) return true;
    const mode_t mode = named.st_mode;
    if (!S_ISFIFO(mode) && !S_ISCHR(mode) && !S_ISBLK(mode)) return true;
    // Not even opened: an open for reading would release a writer that
    // waits for the launcher, and opening some devices changes them (a
    // watchdog starts, a tape rewinds when closed).
    f.warnings.push_back("\"launcher-target\" is " + std::string(kind_name(mode)) +
                         ", not a regular file. The launcher opens and reads it all the same.");
    if (!S_ISFIFO(mode)) {
        fail_unread(f, mode, nullptr);
        return false;
    }
    f.checks.push_back({"open \"launcher-target\" read-only", false, "not tried: it is a named pipe"});
    f.outcome = named_pipe(f, "");
    return false;
}

// The open of "launcher-target": its descriptor, or -1 once the failure is
// in the findings.
int open_launcher_target(Findings& f) {
    report_step("opening " + quoted(f.launcher_target));
    const int fd = launcher::open_retrying(f.launcher_target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) return fd;
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK) {
        fail_io_call(f, "open", error);
        return -1;
    }
    f.checks.push_back({"open \"launcher-target\" read-only", false, error_text(error)});
    f.outcome = open_waits(f, error);
    return -1;
}

// What was opened, as fstat tells; false when it is a named pipe after all.
bool check_opened_file(Findings& f, const struct stat& opened, bool known) {
    if (!known || !S_ISREG(opened.st_mode)) {
        const std::string kind = known ? kind_name(opened.st_mode) : "of a type fstat cannot tell";
        f.warnings.push_back("\"launcher-target\" is " + kind +
                             ", not a regular file. The launcher opens and reads it all the same.");
    }
    if (!known || !S_ISFIFO(opened.st_mode)) return true;
    f.checks.push_back({"open \"launcher-target\" read-only", false,
                        "opened without waiting, found to be a named pipe, not read"});
    f.outcome = named_pipe(f, " (it became one after it was looked at)");
    return false;
}

// The reads up to the end of the first line; 0, or the errno of the read
// that failed.
int read_first_line(int fd, bool regular, TargetRead& out) {
    const long long started = now_ms();
    int read_error = 0;
    char block[kFirstLineBlockSize];
    std::vector<char> large;
    while (out.reader.wants_more()) {
        // Past the bytes the checker keeps, a regular file is read in large
        // pieces, or a line of gigabytes takes minutes; its bytes, and so the
        // launcher's blocks, are the same either way. A device stays at 256:
        // reading it can take what the launcher would have got.
        char* buffer = block;
        std::size_t size = sizeof block;
        if (regular && out.bytes >= kKeptLineBytes) {
            skip_hole(fd, out);
            if (large.empty()) large.resize(kLargeReadSize);
            buffer = large.data();
            size = large.size();
        }
        if (!read_some(fd, buffer, size, out, read_error)) break;
        if (out.reader.wants_more() &&
            (out.data_read >= kReadBudgetBytes || now_ms() - started > kReadBudgetMs)) {
            out.over_budget = true;
            break;
        }
    }
    return read_error;
}

// What the findings after a reading stopped at its budget rest on.
void note_estimate(Findings& f, const TargetRead& out) {
    f.estimated = true;
    f.notes.push_back(
        "Estimate: the checker stopped reading \"launcher-target\" after " + std::to_string(out.bytes) +
        " bytes of its first line, in " + std::to_string(out.blocks) +
        " of the launcher's reads (its budget is " + std::to_string(kReadBudgetBytes / (1024 * 1024)) +
        " MiB read or " + std::to_string(kReadBudgetMs / 1000) +
        " s), and the line goes on. The launcher would read on to the line's end and hold all of it (where memory runs out first, its crash report \"" +
        launcher::kOutOfMemoryName + ": " + launcher::kOutOfMemoryMessage + "\", status " +
        std::to_string(launcher::kExitUncaughtFailure) +
        "); what is said of the line from here on is foreseen from the bytes read, as if the line ended there.");
}

// The outcome of the reads and the close; false when the launcher would
// end through its report, or wait.
bool judge_reading(Findings& f, const TargetRead& out, int read_error, int close_error) {
    // As in the launcher: a failed close outranks a failed read.
    if (close_error != 0) {
        fail_io_call(f, "close", close_error);
        return false;
    }
    // Nothing ready is a wait, not a fault of the launcher's: without
    // O_NONBLOCK its read would sit there.
    const bool nothing_ready = read_error == EAGAIN || read_error == EWOULDBLOCK;
    if (read_error != 0 && !nothing_ready) {
        fail_io_call(f, "read", read_error);
        return false;
    }
    f.checks.push_back({"open and read \"launcher-target\"", true,
                        std::to_string(out.bytes) + " bytes read" +
                            (out.over_budget ? ", then stopped at the checker's budget" : "")});
    if (out.over_budget) note_estimate(f, out);
    if (!nothing_ready) return true;
    f.outcome = read_waits(f, read_error);
    return false;
}

}  // namespace

// The name is opened with O_NONBLOCK whatever stat said of it a moment ago,
// and what was opened is judged by fstat on the descriptor: the name may have
// been swapped for a named pipe since, and a regular file can still make an
// open wait (a lease another program holds) or a read (/proc/kmsg). Either
// then fails at once with EAGAIN, which is the wait the launcher would sit in.
bool read_launcher_target(Findings& f, TargetRead& out, ContentMark& mark) {
    if (!check_not_pipe_or_device(f)) return false;
    const int fd = open_launcher_target(f);
    if (fd < 0) return false;
    launcher::OpenFile file(fd);
    struct stat opened {};
    const bool known = ::fstat(fd, &opened) == 0;
    // From here on everything said comes from the file itself, its size and
    // type included.
    f.content.emplace();
    mark = {f.checks.size(), f.warnings.size(), f.notes.size()};
    if (!check_opened_file(f, opened, known)) return false;
    // Swapped for a device after it was looked at, or a file that a read
    // changes: judged by what it is.
    const char* file_system = known ? pseudo_file_system(fd) : nullptr;
    if (!known || !S_ISREG(opened.st_mode) || file_system != nullptr) {
        fail_unread(f, known ? opened.st_mode : 0, file_system);
        return false;
    }

    report_step("reading " + quoted(f.launcher_target));
    const int read_error = read_first_line(fd, true, out);
    f.content->bytes_read = out.bytes;
    f.content->blocks_read = out.blocks;
    const int close_error = file.close();
    return judge_reading(f, out, read_error, close_error);
}

}  // namespace launcher_check
