#include "launcher_check/inspection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/exit_status.hpp"
#include "launcher/first_line.hpp"
#include "launcher/io_failure.hpp"
#include "launcher/open_file.hpp"
#include "launcher/resource_dir.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher/runner_result.hpp"
#include "launcher/target_lookup.hpp"
#include "launcher/target_path.hpp"
#include "launcher_check/bounded_line.hpp"
#include "launcher_check/line_facts.hpp"
#include "launcher_check/platform_files.hpp"
#include "launcher_check/progress.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

namespace launcher_check {
namespace {

using launcher::find_line_end;
using launcher::kFirstLineBlockSize;
using launcher::kLauncherTargetFileName;
using text::base_name;
using text::join_path;
using text::parent_of;
using text::quote_head;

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

// A name or line as a person reads it; one longer than any name the system
// takes is cut (a first line can be gigabytes).
std::string q(std::string_view bytes) { return quote_head(bytes, bytes.size()); }
std::string error_text(int error) { return std::strerror(error); }

// `name`, made from a value cut to the bytes the checker keeps, as a person
// reads it, with its real size; a name cut short by a NUL is exact.
std::string q_from_value(const Findings& f, std::string_view name) {
    const std::size_t cut = f.value_size - f.value->size();
    if (cut == 0 || name.size() < f.value->size()) return q(name);
    return quote_head(name, name.size() + cut);
}

const char* kind_name(mode_t mode) {
    if (S_ISREG(mode)) return "a regular file";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a named pipe (FIFO)";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "a file of unknown type";
}

// What stat says the name is, symbolic links followed.
std::string kind_of(const std::string& name) {
    struct stat info;
    if (::stat(name.c_str(), &info) != 0) {
        const int error = errno;
        return "of a type stat cannot tell (" + error_text(error) + ")";
    }
    return kind_name(info.st_mode);
}

bool is_directory(const std::string& name) {
    struct stat info;
    return ::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// What the system says of a name that access(F_OK) does not find.
struct Absence {
    int error = 0;               // the errno of access
    bool dangling_link = false;  // a symbolic link that leads nowhere
};

// Whether access(F_OK) finds `name`; when it does not, `absence` says why.
bool probe_presence(const std::string& name, Absence& absence) {
    if (::access(name.c_str(), F_OK) == 0) return true;
    const int error = errno;
    absence.error = error;
    // lstat meets the same refused search, or the same name too long.
    struct stat info;
    absence.dangling_link = error != EACCES && error != ENAMETOOLONG && ::lstat(name.c_str(), &info) == 0 &&
                            S_ISLNK(info.st_mode);
    return false;
}

// Why a name is not there, in the system's words.
std::string absence_text(const Absence& absence) {
    const std::string error = error_text(absence.error);
    if (absence.error == EACCES)
        return "this user may not search a directory on the way to it (" + error + ")";
    if (absence.dangling_link) return "it is a symbolic link that leads nowhere (" + error + ")";
    return error;
}

// Why `name` fails the existence test, in the system's words.
std::string why_absent(const std::string& name) {
    Absence absence;
    if (!probe_presence(name, absence)) return absence_text(absence);
    if (is_directory(name)) return "it is a directory (" + error_text(EISDIR) + ")";
    return "it exists";  // only when the file appeared between the two looks
}

// The first thing that stands in the way of an execve of a name.
struct ExecProbe {
    enum class Obstacle { kNone, kAbsent, kNotRegular, kNotExecutable };
    Obstacle obstacle = Obstacle::kNone;
    Absence absence;     // kAbsent
    mode_t mode = 0;     // kNotRegular: what the name is
    int exec_error = 0;  // kNotExecutable: the errno of access(X_OK), asked as the real user
};

ExecProbe probe_exec(const std::string& name) {
    ExecProbe probe;
    struct stat info;
    if (!probe_presence(name, probe.absence)) {
        probe.obstacle = ExecProbe::Obstacle::kAbsent;
    } else if (::stat(name.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
        probe.obstacle = ExecProbe::Obstacle::kNotRegular;
        probe.mode = info.st_mode;
    } else if (::access(name.c_str(), X_OK) != 0) {
        probe.exec_error = errno;
        probe.obstacle = ExecProbe::Obstacle::kNotExecutable;
    }
    return probe;
}

// Why the execve that `probe` looked at would fail, in the system's words;
// "" when nothing stands in its way. `user` names who was asked for ("uid
// 501"); with `explain_absence`, a name that is not there is told apart as a
// refused search or a dangling link, else only by the system's error.
std::string why_exec_fails(const ExecProbe& probe, const std::string& user, bool explain_absence) {
    switch (probe.obstacle) {
    case ExecProbe::Obstacle::kNone: return "";
    case ExecProbe::Obstacle::kAbsent:
        return explain_absence ? absence_text(probe.absence) : error_text(probe.absence.error);
    case ExecProbe::Obstacle::kNotRegular:
        return std::string("it is ") + kind_name(probe.mode) + ", which execve refuses (" +
               error_text(EACCES) + ")";
    case ExecProbe::Obstacle::kNotExecutable:
        return "not executable for this user (" + user + "): " + error_text(probe.exec_error);
    }
    return "";
}

void fail(Findings& f, Verdict verdict, std::string step, std::string reason, std::string fix) {
    f.verdict = verdict;
    f.failed_step = std::move(step);
    f.reason = std::move(reason);
    f.fix = std::move(fix);
}

void fail_with_report(Findings& f, const char* call, int error) {
    f.checks.push_back({std::string(call) + " \"launcher-target\"", false, error_text(error)});
    f.report_line = std::string(launcher::kIoFailureName) + ": " + launcher::io_failure_message(error);
    std::string fix =
        "Make " + q(f.launcher_target) + " a regular file that the user who opens the bundle may read";
    fix += error == EACCES ? ", for example: chmod a+r " + q(f.launcher_target) + "." : ".";
    fail(f, Verdict::kReport, std::string(call) + " \"launcher-target\"",
         "\"launcher-target\" passes the existence test, but " + std::string(call) +
             " fails: " + error_text(error) +
             ". The launcher does not expect that and ends through its crash "
             "report instead of the dialog.",
         fix);
}

void note_resources_dir(Findings& f) {
    const std::string& path = f.launcher_path;
    bool home_asked = false;
    bool cwd_asked = false;
    std::string home;
    std::string cwd;
    // The launcher's rule and inputs, watched to learn which inputs it asks for.
    f.resources_dir = launcher::resource_dir_from(
        path,
        [&] {
            home_asked = true;
            return home = launcher::home_value();
        },
        [&] {
            cwd_asked = true;
            return cwd = launcher::current_directory();
        });

    f.resources_notes.push_back(
        "Found by text rules alone: the launcher path's directory, then \"../Resources/\"; "
        "nothing is looked up on disk and no symbolic link is followed.");
    if (home_asked) {
        f.resources_notes.push_back(
            home.empty() ? "The path begins with \"~/\" and HOME is not set, so the launcher drops the \"~\"."
                         : "The path begins with \"~/\", so the launcher puts HOME, " + q(home) +
                               ", in place of the \"~\".");
    }
    if (cwd_asked) {
        f.resources_notes.push_back(
            cwd.empty() ? "The path is relative and the current directory cannot be had, so the launcher "
                          "takes it relative to \"/\"."
                        : "The path is relative, so the launcher takes it from its current directory, " +
                              q(cwd) + ".");
    }
    if (path.find('\\') != std::string::npos) {
        f.warnings.push_back(
            "The launcher path holds a backslash (shown as \\\\). The launcher reads every backslash "
            "in its own path as \"/\", so a directory whose name contains one is not where it looks: "
            "move the bundle to a path without backslashes.");
    }
    constexpr std::string_view kBundleResources = "/Contents/Resources/";
    const std::string& dir = f.resources_dir;
    if (dir.size() < kBundleResources.size() ||
        dir.compare(dir.size() - kBundleResources.size(), kBundleResources.size(), kBundleResources) != 0) {
        f.warnings.push_back(
            "The resources directory is not a bundle's Contents/Resources: a launcher that is not "
            "started from Name.app/Contents/MacOS (for example through a symbolic link elsewhere) "
            "looks beside its own directory.");
    }
}

// The existence test on "launcher-target"; false when the launcher stops there.
bool check_launcher_target(Findings& f) {
    f.launcher_target = f.resources_dir + std::string(kLauncherTargetFileName);
    report_step("the existence test on " + q(f.launcher_target));
    f.launcher_target_passes = launcher::passes_existence_test(f.launcher_target);
    if (f.launcher_target_passes) {
        f.launcher_target_detail = "exists, " + kind_of(f.launcher_target) + ".";
        f.checks.push_back({"existence test on \"launcher-target\"", true, "exists"});
        return true;
    }
    const std::string why = why_absent(f.launcher_target);
    f.launcher_target_detail = why + ".";
    f.checks.push_back({"existence test on \"launcher-target\"", false, why});
    std::string reason = "The launcher finds no usable \"launcher-target\": " + why +
                         ". Without it there is no program directory.";
    if (!is_directory(f.resources_dir)) {
        reason += " The resources directory " + q(f.resources_dir) + " is not there either (" +
                  why_absent(f.resources_dir) +
                  "): is this the right bundle, and is the launcher in its "
                  "Contents/MacOS?";
    }
    fail(f, Verdict::kDialog, "finding \"launcher-target\"", reason,
         "Create " + q(f.launcher_target) +
             " as a regular file whose first line is the absolute path of the directory that holds "
             "korvane, for example /opt/prog.");
    return false;
}

// How far the findings go before the content of "launcher-target" shows in
// them, and the file that content came from.
struct ContentMark {
    bool read = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::size_t checks = 0;
    std::size_t warnings = 0;
    std::size_t notes = 0;
};

struct ReadOutcome {
    BoundedLineReader reader;
    dev_t device = 0;  // of the file that was read
    ino_t inode = 0;
    std::size_t bytes = 0;      // what the launcher would have read
    std::size_t blocks = 0;     // in how many of its reads
    std::size_t data_read = 0;  // what the reads gave, holes passed over aside
    bool over_budget = false;   // the reading stopped at its budget before the line ended
};

// `bytes` rounded down to whole blocks of the launcher's.
std::size_t in_whole_blocks(std::size_t bytes) { return bytes / kFirstLineBlockSize * kFirstLineBlockSize; }

void fail_named_pipe(Findings& f, const char* how) {
    fail(f, Verdict::kWait, "opening \"launcher-target\"",
         std::string("\"launcher-target\" is a named pipe") + how +
             ". The launcher's open waits until some program opens the pipe for writing, and its value "
             "is whatever that program writes first. The checker does not read it, so that it neither "
             "hangs nor takes data meant for the launcher.",
         "Replace " + q(f.launcher_target) + " with a regular file holding the program directory.");
}

// One read of the launcher's kind, handed to the reader in the launcher's
// blocks of 256 however much `buffer` took at once; false at a read error.
// Counts only the blocks the launcher would read.
bool read_some(int fd, char* buffer, std::size_t size, ReadOutcome& out, int& error) {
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
void skip_hole(int fd, ReadOutcome& out) {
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

// What the launcher would do with a file that the checker does not read:
// a device, a socket, or a file of a pseudo file system (`file_system`).
void fail_unread(Findings& f, mode_t mode, const char* file_system) {
    std::string what;
    std::string would;
    if (file_system != nullptr) {
        what = std::string("a file of ") + file_system;
        would =
            ", which the system makes as it is read and which a read may change (\"/proc/kmsg\" gives "
            "each kernel message once and waits while there is none). The launcher would read it all the "
            "same and take its first line from whatever it gives at that moment";
    } else if (S_ISCHR(mode)) {
        what = "a character device";
        would =
            ". The launcher would open and read it: a terminal makes it wait until a line is typed there "
            "and takes that input from whoever reads the terminal; another device gives what it gives "
            "(\"/dev/null\" nothing, so the value is empty; \"/dev/zero\" no line end, until memory runs "
            "out)";
    } else if (S_ISBLK(mode)) {
        what = "a block device";
        would =
            ". The launcher would read the device's first bytes (a disk's first sector) as its first line";
    } else {
        what = kind_name(mode);
        would = ". The launcher would open and read it all the same";
    }
    f.checks.push_back({"read \"launcher-target\"", false, "not tried: it is " + what});
    fail(f, Verdict::kWait, "reading \"launcher-target\"",
         "\"launcher-target\" is " + what + would +
             ". The checker does not read it, since the read itself would take what it gives.",
         "Replace " + q(f.launcher_target) + " with a regular file holding the program directory.");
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
    fail_named_pipe(f, "");
    return false;
}

// The open of "launcher-target": its descriptor, or -1 once the failure is
// in the findings.
int open_launcher_target(Findings& f) {
    report_step("opening " + q(f.launcher_target));
    const int fd = launcher::open_retrying(f.launcher_target.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0) return fd;
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK) {
        fail_with_report(f, "open", error);
        return -1;
    }
    f.checks.push_back({"open \"launcher-target\" read-only", false, error_text(error)});
    fail(f, Verdict::kWait, "opening \"launcher-target\"",
         "Opening \"launcher-target\" would wait (" + error_text(error) +
             "): another program holds it, for example with a lease, and the launcher's open "
             "waits until that program lets go.",
         "Find the program that holds " + q(f.launcher_target) + " open, or try again later.");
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
    fail_named_pipe(f, " (it became one after it was looked at)");
    return false;
}

// The reads up to the end of the first line; 0, or the errno of the read
// that failed.
int read_first_line(int fd, bool regular, ReadOutcome& out) {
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

// Why the launcher's read would wait before the first line ends.
std::string why_read_waits(int read_error) {
    return "\"launcher-target\" has no more data ready (" + error_text(read_error) +
           ") before its first line ends: the launcher would wait for more.";
}

// What the findings after a reading stopped at its budget rest on.
void note_estimate(Findings& f, const ReadOutcome& out) {
    f.estimated = true;
    f.notes.push_back(
        "Estimate: the checker stopped reading \"launcher-target\" after " + std::to_string(out.bytes) +
        " bytes of its first line, in " + std::to_string(out.blocks) +
        " of the launcher's reads (its budget is " + std::to_string(kReadBudgetBytes / (1024 * 1024)) +
        " MiB read or " + std::to_string(kReadBudgetMs / 1000) +
        " s), and the line goes on. The launcher would read on to the line's end and hold all of it (where "
        "memory runs out first, its crash report \"EOutOfMemory: Out of memory\", status 217); what is said "
        "of the line from here on is foreseen from the bytes read, as if the line ended there.");
}

// The outcome of the reads and the close; false when the launcher would
// end through its report, or wait.
bool judge_reading(Findings& f, const ReadOutcome& out, int read_error, int close_error) {
    // As in the launcher: a failed close outranks a failed read.
    if (close_error != 0) {
        fail_with_report(f, "close", close_error);
        return false;
    }
    // Nothing ready is a wait, not a fault of the launcher's: without
    // O_NONBLOCK its read would sit there.
    const bool nothing_ready = read_error == EAGAIN || read_error == EWOULDBLOCK;
    if (read_error != 0 && !nothing_ready) {
        fail_with_report(f, "read", read_error);
        return false;
    }
    f.checks.push_back({"open and read \"launcher-target\"", true,
                        std::to_string(out.bytes) + " bytes read" +
                            (out.over_budget ? ", then stopped at the checker's budget" : "")});
    if (out.over_budget) note_estimate(f, out);
    if (!nothing_ready) return true;
    fail(f, Verdict::kWait, "reading \"launcher-target\"", why_read_waits(read_error),
         "Replace " + q(f.launcher_target) + " with a regular file holding the program directory.");
    return false;
}

// Reads the first line the way the launcher does: blocks of 256, no further
// than the block that ends the line (one more after a CR at a block's end).
// false when the launcher would end through its report, or wait.
//
// The name is opened with O_NONBLOCK whatever stat said of it a moment ago,
// and what was opened is judged by fstat on the descriptor: the name may have
// been swapped for a named pipe since, and a regular file can still make an
// open wait (a lease another program holds) or a read (/proc/kmsg). Either
// then fails at once with EAGAIN, which is the wait the launcher would sit in.
bool read_launcher_target(Findings& f, ReadOutcome& out, ContentMark& mark) {
    if (!check_not_pipe_or_device(f)) return false;
    const int fd = open_launcher_target(f);
    if (fd < 0) return false;
    launcher::OpenFile file(fd);
    struct stat opened {};
    const bool known = ::fstat(fd, &opened) == 0;
    out.device = opened.st_dev;
    out.inode = opened.st_ino;
    // From here on everything said comes from the file itself, its size and
    // type included.
    mark = {true, opened.st_dev, opened.st_ino, f.checks.size(), f.warnings.size(), f.notes.size()};
    if (!check_opened_file(f, opened, known)) return false;
    // Swapped for a device after it was looked at, or a file that a read
    // changes: judged by what it is.
    const char* file_system = known ? pseudo_file_system(fd) : nullptr;
    if (!known || !S_ISREG(opened.st_mode) || file_system != nullptr) {
        fail_unread(f, known ? opened.st_mode : 0, file_system);
        return false;
    }

    report_step("reading " + q(f.launcher_target));
    const int read_error = read_first_line(fd, true, out);
    f.bytes_read = out.bytes;
    f.blocks_read = out.blocks;
    const int close_error = file.close();
    return judge_reading(f, out, read_error, close_error);
}

void warn_about_value(Findings& f, const std::string& line, const ValueFacts& facts) {
    if (facts.leading_trimmed > 0) {
        f.warnings.push_back("The line begins with " +
                             quote_head(line.substr(0, facts.leading_trimmed), facts.leading_trimmed) +
                             ", which the launcher drops; harmless, but a sign that something wrote "
                             "the file oddly.");
    }
    if (facts.starts_with_byte_order_mark) {
        f.warnings.push_back(
            "The value begins with a UTF-8 byte-order mark (\\xEF\\xBB\\xBF). The launcher keeps those "
            "three bytes as part of the path, so it is not the absolute path it looks like. Save the "
            "file as UTF-8 without a byte-order mark.");
    }
    if (facts.has_inner_control) {
        f.warnings.push_back(
            "The value holds control bytes inside it (shown escaped above); the "
            "launcher keeps them as part of the path.");
    }
    if (facts.has_nul) {
        f.warnings.push_back("The value holds a NUL byte at byte " + std::to_string(facts.nul_at) +
                             ". The system reads a name only up to a NUL, so every call sees " +
                             q(seen_by_system(*f.value)) + " and nothing after it.");
    }
    if (facts.has_backslash) {
        f.warnings.push_back(
            "The program directory holds a backslash (shown as \\\\). On macOS a backslash is an "
            "ordinary byte of a file name, not a separator, so the path must really contain it.");
    }
    if (facts.is_relative) {
        f.warnings.push_back(
            "The program directory is relative. The launcher tests for korvane from the directory it "
            "starts in (Finder starts it in \"/\"), then changes into the program directory and starts "
            "korvane by the same relative path from there.");
    }
}

// A reason and what to change, a sentence each.
struct Explanation {
    std::string why;
    std::string fix;
};

// Why the program directory holds no korvane, when it is no directory at all.
Explanation program_dir_is_wrong(const Findings& f, const std::string& dir) {
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0) {
        return {"the program directory " + q_from_value(f, dir) + " does not exist (" + why_absent(dir) + ")",
                "Install the program in " + q_from_value(f, dir) +
                    ", or write the directory where korvane is installed into " + q(f.launcher_target) + "."};
    }
    Explanation e;
    e.why = "the program directory " + q_from_value(f, dir) + " is " + kind_name(info.st_mode) +
            ", not a directory (" + error_text(ENOTDIR) + ")";
    e.fix = "The first line must name the directory that holds korvane, not a file";
    const bool names_korvane =
        dir.find('/') != std::string::npos && base_name(dir) == launcher::kTargetExecutableName;
    e.fix += names_korvane ? ": here " + q(parent_of(dir)) + "." : std::string(".");
    return e;
}

// Why `target` fails the existence test, told by the names alone. `found`
// is what access said of it, `absence` why when it was not found.
Explanation target_is_missing(const Findings& f, const std::string& target, const std::string& dir,
                              bool found, const Absence& absence) {
    const int error = absence.error;
    if (found) {
        return {
            q_from_value(f, target) + " is a directory (" + error_text(EISDIR) + "), which counts as missing",
            "korvane must be the program file itself, not a directory."};
    }
    if (error == ENAMETOOLONG) {
        return {"the name is longer than the system takes (" + error_text(error) + ")",
                "The first line must hold the path of the program directory and nothing else; it is " +
                    std::to_string(f.first_line_size) + " bytes long."};
    }
    if (error == EACCES) {
        return {"this user may not search a directory on the way to " + q_from_value(f, target) + " (" +
                    error_text(error) + ")",
                "Give every directory on the path search permission for the user, for example chmod a+x."};
    }
    if (absence.dangling_link) {
        return {
            q_from_value(f, target) + " is a symbolic link that leads nowhere (" + error_text(error) + ")",
            "Point the link at the installed program."};
    }
    if (is_directory(dir)) {
        return {
            "the program directory " + q_from_value(f, dir) + " exists but holds no \"korvane\" (" +
                error_text(error) + ")",
            "Install korvane in " + q_from_value(f, dir) +
                " (the name is exactly \"korvane\"), or name the directory that holds it in \"launcher-target\"."};
    }
    return program_dir_is_wrong(f, dir);
}

// Why the target executable fails the existence test, and what to change:
// where the value itself makes the launcher look for the wrong name, that
// is the reason.
void fail_existence_test(Findings& f, const ValueFacts& facts, const std::string& target,
                         const std::string& dir) {
    Absence absence;
    const bool found = probe_presence(target, absence);
    const Explanation missing = target_is_missing(f, target, dir, found, absence);
    std::string reason;
    std::string fix = missing.fix;
    if (facts.has_nul) {
        reason = "The value holds a NUL byte at byte " + std::to_string(facts.nul_at) +
                 ": the system reads a name only up to a NUL, so the launcher's test sees " +
                 q_from_value(f, target) + ", without the \"/korvane\" appended after the NUL, and " +
                 missing.why + ".";
        fix = "Remove the NUL byte from the first line of " + q(f.launcher_target) + ".";
    } else if (facts.ends_in_backslash) {
        const std::string why = found ? missing.why : error_text(absence.error);
        reason =
            "The value ends with a backslash, so the launcher puts no \"/\" before korvane and looks for " +
            q_from_value(f, target) + ", one name that ends in a backslash and korvane: " + why + ".";
        fix =
            "Drop the trailing backslash (it is not a separator on macOS): end the path with \"/\" or nothing.";
    } else if (facts.starts_with_byte_order_mark) {
        reason =
            "The value begins with a UTF-8 byte-order mark, so the launcher looks for the relative "
            "name " +
            q_from_value(f, target) + "; " + missing.why + ".";
        fix = "Save " + q(f.launcher_target) + " as UTF-8 without a byte-order mark.";
    } else {
        reason =
            "The launcher's existence test on " + q_from_value(f, target) + " fails: " + missing.why + ".";
    }
    fail(f, Verdict::kDialog, "existence test on the target executable", reason, fix);
}

// Why the launcher's execve of its dialog runner would fail, in the system's
// words; empty when the runner exists and may be executed. A relative runner
// is found from the directory the launcher is in when it starts it.
std::string why_runner_cannot_start(const Findings& f) {
    const std::string& runner = f.dialog_runner;
    const std::string name =
        runner.empty() || runner[0] == '/' ? runner : join_path(f.dialog_directory, runner);
    return why_exec_fails(probe_exec(name), "uid " + std::to_string(::getuid()), true);
}

// Whether chdir to `dir` would succeed, and the system's words when not.
bool chdir_would_work(const std::string& dir, std::string& why) {
    struct stat info;
    if (::stat(dir.c_str(), &info) != 0) {
        const int error = errno;
        why = error_text(error);
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        why = error_text(ENOTDIR);
        return false;
    }
    if (::access(dir.c_str(), X_OK) != 0) {
        const int error = errno;
        why = error_text(error);
        return false;
    }
    return true;
}

// `name`, relative to where the launcher starts when the value is relative,
// as a person finds it: from that directory.
std::string from_start_directory(const Findings& f, const ValueFacts& facts, const std::string& name) {
    return facts.is_relative && !f.start_directory.empty() ? join_path(f.start_directory, name) : name;
}

// The launcher's existence test on korvane; false when it stops there.
bool check_target_exists(Findings& f, const ValueFacts& facts, const std::string& target,
                         const std::string& dir, const std::string& from_start) {
    const std::string what = "existence test on " + q_from_value(f, target) + from_start;
    report_step("the " + what);
    if (!launcher::passes_existence_test(*f.target_path)) {
        f.checks.push_back({what, false, why_absent(target)});
        fail_existence_test(f, facts, target, dir);
        return false;
    }
    f.checks.push_back({what, true, "exists, " + kind_of(target)});
    return true;
}

// The launcher's chdir into the program directory, whose failure it ignores;
// whether it would work.
bool check_chdir(Findings& f, const std::string& dir, const std::string& from_start) {
    std::string why;
    report_step("looking at the program directory " + q_from_value(f, dir));
    const bool changed = chdir_would_work(dir, why);
    const std::string what = "change directory to " + q_from_value(f, dir) + from_start;
    if (changed) {
        f.checks.push_back({what, true, "would work"});
        return true;
    }
    f.checks.push_back({what, false, "would fail (" + why + "); the launcher ignores that"});
    f.warnings.push_back("The launcher's chdir to " + q_from_value(f, dir) + " would fail (" + why +
                         "). It does not look at that: korvane would start in the launcher's own "
                         "working directory.");
    return false;
}

// The launcher's execve of korvane, made after its chdir.
struct ExecStep {
    bool from_inside = false;  // a relative name looked up inside the program directory
    std::string name;          // what execve resolves
    std::string shown;         // the same name as a person finds it
    std::string what;          // the check's name
};

ExecStep exec_step(const Findings& f, const ValueFacts& facts, const std::string& target,
                   const std::string& dir, bool changed) {
    ExecStep step;
    // execve resolves a relative path from the directory it was changed into.
    step.from_inside = facts.is_relative && changed;
    step.name = step.from_inside ? join_path(dir, target) : target;
    step.shown = from_start_directory(f, facts, step.name);
    step.what = "execve " + q_from_value(f, target);
    if (step.from_inside) step.what += ", looked up inside the program directory as " + q(step.shown);
    return step;
}

// What to change so that korvane may be executed.
std::string exec_fix(const ExecProbe& probe, const std::string& shown) {
    switch (probe.obstacle) {
    case ExecProbe::Obstacle::kAbsent: return "Install korvane at " + q(shown) + ".";
    case ExecProbe::Obstacle::kNotRegular: return "korvane must be a regular program file.";
    case ExecProbe::Obstacle::kNotExecutable:
        return "Make it executable for everyone who opens the bundle: chmod a+x " + q(shown) + ".";
    case ExecProbe::Obstacle::kNone: break;
    }
    return "";
}

void fail_exec(Findings& f, const ExecStep& step, const ExecProbe& probe, const std::string& why,
               const std::string& target, const std::string& dir) {
    const std::string& start = f.start_directory;
    std::string reason;
    std::string fix;
    if (step.from_inside) {
        reason = "The program directory " + q_from_value(f, dir) + " is relative. The existence test found " +
                 q_from_value(f, target) + " from " + q(start) +
                 ", but after changing into the program directory "
                 "execve looks the same relative path up from there, as " +
                 q(step.shown) + ": " + why + ".";
        fix = "Write the program directory as an absolute path";
        fix += start.empty() ? std::string(".") : ", for example " + q(join_path(start, dir)) + ".";
    } else {
        reason =
            "The existence test passes and the launcher changes into the program directory, "
            "but execve of " +
            q(step.shown) + " fails: " + why + ".";
        fix = exec_fix(probe, step.shown);
    }
    fail(f, Verdict::kDialog, "execve", reason, fix);
}

// What execve may still refuse, and what the launcher would then show.
std::string unforeseen_exec_note(const Findings& f) {
    const std::string runner_why = why_runner_cannot_start(f);
    std::string note =
        "execve can still refuse a file that this system cannot run (built for another "
        "processor, or a script whose \"#!\" interpreter is missing); the checker does not "
        "look inside korvane. The launcher would then show the failure dialog through " +
        q(f.dialog_runner);
    if (runner_why.empty()) return note + ".";
    return note + ", which cannot be executed here (" + runner_why +
           "), so it would end through its crash report, status 217.";
}

void hand_over(Findings& f, const ValueFacts& facts, const std::string& target, const std::string& dir,
               bool changed) {
    f.verdict = Verdict::kHandOver;
    HandOver h;
    h.working_directory = changed ? from_start_directory(f, facts, dir) : f.start_directory;
    h.path = target;
    h.arguments[0] = target;
    h.arguments[1] = target;
    f.hand_over = h;
    f.notes.push_back(unforeseen_exec_note(f));
}

void check_hand_over(Findings& f, const ValueFacts& facts) {
    const std::string target(seen_by_system(*f.target_path));
    const std::string dir(seen_by_system(*f.value));
    const std::string from_start = facts.is_relative ? " (from " + q(f.start_directory) + ")" : "";
    if (!check_target_exists(f, facts, target, dir, from_start)) return;
    const bool changed = check_chdir(f, dir, from_start);

    const ExecStep step = exec_step(f, facts, target, dir, changed);
    const std::string uid = "uid " + std::to_string(::getuid());
    report_step("looking whether " + q(step.shown) + " may be executed");
    const ExecProbe probe = probe_exec(step.name);
    const std::string why = why_exec_fails(probe, uid + ", asked as the real user", false);
    if (!why.empty()) {
        f.checks.push_back({step.what, false, why});
        fail_exec(f, step, probe, why, target, dir);
        if (changed) f.dialog_directory = from_start_directory(f, facts, dir);
        return;
    }
    f.checks.push_back({step.what, true, "a regular file, executable for this user (" + uid + ")"});
    hand_over(f, facts, target, dir, changed);
}

// The launcher's forked child ends with 127 when its execve of the runner
// fails, and the launcher then ends through its report. What the runner's
// metadata shows is foreseen here; what it does once it runs is not.
void check_dialog_runner(Findings& f) {
    const std::string& runner = f.dialog_runner;
    const std::string what = "start the dialog runner " + q(runner);
    report_step("looking at the dialog runner " + q(runner));
    const std::string why = why_runner_cannot_start(f);
    if (why.empty()) {
        f.dialog_runner_executable = true;
        f.checks.push_back({what, true, "exists, executable for this user"});
        f.notes.push_back(
            "The dialog runner " + q(runner) +
            " exists and may be executed; what it does once started "
            "cannot be foreseen. Should it not run after all (built for another processor, a missing "
            "\"#!\" interpreter), exit with 127 or be ended by a signal, the launcher ends through its "
            "crash report (status 217) instead of status 1.");
        return;
    }
    f.dialog_runner_executable = false;
    f.checks.push_back({what, false, why});
    f.verdict = Verdict::kReport;
    f.report_line = std::string(launcher::kRunnerFailureName) + ": " +
                    launcher::runner_failure_message(runner, launcher::kExitRunnerNotStarted);
    f.failed_step += ", then starting the dialog runner";
    f.reason += " The launcher would then show the failure dialog, but its dialog runner " + q(runner) +
                " cannot be executed: " + why +
                ". The runner's child process ends with status 127, so "
                "the launcher ends through its crash report with status 217 and no dialog appears.";
    f.fix += " And for the dialog: install " + q(runner) +
             " (on macOS it is part of the system), or build the launcher with LAUNCHER_DIALOG_RUNNER "
             "naming a program that exists on every machine it runs on.";
}

// The first line and the value as the reader took them.
void note_first_line(Findings& f, const BoundedLineReader& reader) {
    const LineEnd end = reader.line_end();
    f.first_line = reader.line_head();
    f.first_line_size = reader.line_size();
    f.line_end = std::string(line_end_bytes(end));
    f.line_end_name = line_end_name(end);
    f.value = reader.value_head();
    f.value_size = reader.value_size();
    // For a value cut to what is kept this names nothing the system takes
    // either (longer than any name it accepts), unless a NUL comes first, and
    // then the system sees the same name as the launcher's.
    f.target_path = launcher::target_executable_path(*f.value);
    if (reader.line_complete()) return;
    f.notes.push_back(
        "The first line is " + std::to_string(reader.line_size()) +
        " bytes long; the checker keeps "
        "its first " +
        std::to_string(kKeptLineBytes) +
        " and counts the rest. The launcher holds all "
        "of it in memory, and copies of it for the value and the target path: where the system "
        "cannot give it that much, it ends through its crash report \"EOutOfMemory: Out of memory\" "
        "(status 217) instead.");
}

// Why the value is empty: the file is, or its first line holds only bytes the
// launcher trims.
std::string why_value_empty(const Findings& f, const ReadOutcome& read) {
    if (read.bytes == 0) return "\"launcher-target\" is empty, so there is no program directory.";
    std::string why =
        "The first line of \"launcher-target\" is empty once blanks and control bytes are "
        "trimmed, so there is no program directory.";
    const bool more = read.bytes > read.reader.line_size() + f.line_end->size();
    if (more) why += " Something follows on a later line, but the launcher reads only the first.";
    return why;
}

// The launcher's test that the value is not empty; false when it stops there.
bool check_value_not_empty(Findings& f, const ReadOutcome& read) {
    if (!f.value->empty()) {
        f.checks.push_back({"value is not empty", true, q_from_value(f, *f.value)});
        return true;
    }
    const char* what = read.bytes == 0 ? "the file is empty" : "the first line holds only bytes 0x00 to 0x20";
    f.checks.push_back({"value is not empty", false, what});
    fail(f, Verdict::kDialog, "the value", why_value_empty(f, read),
         "Write the absolute path of the directory that holds korvane on the first line of " +
             q(f.launcher_target) + ".");
    return false;
}

// The launcher's steps up to the hand-over or the decision to show the dialog.
void inspect_launch(Findings& f, ContentMark& mark) {
    note_resources_dir(f);
    if (!check_launcher_target(f)) return;

    ReadOutcome read;
    if (!read_launcher_target(f, read, mark)) return;
    note_first_line(f, read.reader);
    const ValueFacts facts = read.reader.facts();
    warn_about_value(f, read.reader.line_head(), facts);
    if (!check_value_not_empty(f, read)) return;
    check_hand_over(f, facts);
}

void withhold(Findings& f, const ContentMark& mark, std::string why, std::string fix) {
    f.withheld =
        "this check runs as root, and " + why + "; what it holds, and all that follows from it, is left out.";
    f.first_line.reset();
    f.first_line_size = 0;
    f.line_end.reset();
    f.line_end_name.reset();
    f.value.reset();
    f.value_size = 0;
    f.target_path.reset();
    f.hand_over.reset();
    f.bytes_read = 0;
    f.blocks_read = 0;
    f.checks.resize(mark.checks);
    f.warnings.resize(mark.warnings);
    f.notes.resize(mark.notes);
    // The verdict stays, as root's launch would end; which of the content's
    // steps decides it is not said.
    f.failed_step = "the first line of \"launcher-target\", not shown";
    f.reason = "The first line of \"launcher-target\" is not shown: " + f.withheld;
    f.fix = std::move(fix);
}

// Root's check runs as the nearest owner and shows what that user may read.
// The content is withheld where another user shares the way to it (what one
// of them may read, the other may not), and where the owners root saw are
// not the owners once the file has been read: a name renamed or replaced in
// between, and then it cannot be told whose file was read.
void withhold_content_from_owners(Findings& f, const ContentMark& mark, const std::vector<uid_t>* seen) {
    if (!mark.read || seen == nullptr) return;
    report_step("looking again at who owns " + q(f.launcher_target) + " and the directories above it");
    std::vector<uid_t> after;
    uid_t nearest = 0;
    if (!owners_of(f.launcher_target, after, nearest, false) || after != *seen) {
        withhold(
            f, mark,
            "who owns the bundle and the directories above it changed while it was checked (a name was "
            "renamed or removed), so it cannot be told who else may read what \"launcher-target\" leads to",
            "Check the bundle again once nothing is changing it, or check it as the user who owns it.");
        return;
    }
    if (after.size() > 1) {
        std::string who;
        for (const uid_t uid : after) who += (who.empty() ? "uid " : ", uid ") + std::to_string(uid);
        withhold(f, mark,
                 "several users own the way to \"launcher-target\" (" + who + "): the check ran as uid " +
                     std::to_string(nearest) + ", and what it may read the others may not",
                 "Check the bundle as each of its owners, or keep it and the directories above it in one "
                 "user's hands.");
    }
}

}  // namespace

std::string working_directory() {
    std::string buffer(4096, '\0');
    while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
        const int error = errno;
        if (error != ERANGE) return "";
        buffer.resize(buffer.size() * 2);
    }
    return buffer.c_str();
}

bool owners_of(const std::string& launcher_target, std::vector<uid_t>& owners, uid_t& nearest,
               bool up_to_first_failure) {
    owners.clear();
    nearest = 0;
    std::vector<std::string> names = {launcher_target};
    for (std::string name = launcher_target; name.size() > 1;) {
        const std::size_t slash = name.rfind('/');
        if (slash == std::string::npos) break;
        name.resize(slash == 0 ? 1 : slash);
        names.push_back(name);
    }
    // From "/" down: the nearest owner is the last one met.
    std::reverse(names.begin(), names.end());
    const auto add = [&](uid_t uid) {
        if (uid == 0) return;
        nearest = uid;
        if (std::find(owners.begin(), owners.end(), uid) == owners.end()) owners.push_back(uid);
    };
    bool whole = true;
    for (const std::string& name : names) {
        struct stat info;
        if (::lstat(name.c_str(), &info) != 0) {
            whole = false;
            break;
        }
        add(info.st_uid);
        if (!S_ISLNK(info.st_mode)) continue;
        if (::stat(name.c_str(), &info) != 0) {
            whole = false;
            break;
        }
        add(info.st_uid);
    }
    std::sort(owners.begin(), owners.end());
    return whole || up_to_first_failure;
}

Findings inspect(const Subject& subject, std::string_view dialog_runner,
                 const std::vector<uid_t>* owners_seen) {
    Findings f;
    f.launcher_path = subject.launcher_path;
    f.launcher_path_note = subject.note;
    f.start_directory = working_directory();
    f.dialog_runner = std::string(dialog_runner);
    f.dialog_directory = f.start_directory;
    ContentMark mark;
    inspect_launch(f, mark);
    if (f.verdict == Verdict::kDialog) check_dialog_runner(f);
    withhold_content_from_owners(f, mark, owners_seen);
    return f;
}

}  // namespace launcher_check
