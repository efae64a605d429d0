#include "launcher_check/owner_check.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "launcher/child_signal.hpp"
#include "launcher/open_file.hpp"
#include "launcher/resource_dir.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher/target_lookup.hpp"
#include "launcher_check/findings_wire.hpp"
#include "launcher_check/inspection.hpp"
#include "launcher_check/platform_files.hpp"
#include "launcher_check/probes.hpp"
#include "launcher_check/progress.hpp"
#include "system/working_directory.hpp"
#include "text/control_byte.hpp"
#include "text/quote.hpp"

namespace launcher_check {
namespace {

// More than any findings hold (a first line is kept to 64 KiB, twice, and
// prose about it): an answer beyond this is not one.
constexpr std::size_t kMostAnswerBytes = 4 * 1024 * 1024;
constexpr std::size_t kMostStepBytes = 1024;
constexpr std::size_t kHeaderBytes = 9;  // a kind byte, then the payload's length in 8 bytes
constexpr char kStepRecord = 's';
constexpr char kAnswerRecord = 'a';
constexpr char kOutOfMemoryRecord = 'm';  // the child's memory ran out: root's check says so as its own
// The child's own end of its answer pipe.
constexpr int kAnswerFd = 3;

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

long long now_ms() {
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// --- in the child ---------------------------------------------------------

bool send_record(char kind, std::string_view payload) {
    std::string record(1, kind);
    for (int i = 0; i < 8; ++i) {
        record += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    }
    record += payload;
    std::string_view rest = record;
    while (!rest.empty()) {
        const ssize_t n =
            launcher::retry_on_eintr([&] { return ::write(kAnswerFd, rest.data(), rest.size()); });
        if (n <= 0) return false;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void send_step(std::string_view step) { send_record(kStepRecord, step.substr(0, kMostStepBytes)); }

// The whole identity of `who`, and no way back to root's.
bool become(const Identity& who) {
    if (::setgroups(static_cast<int>(who.groups.size()), who.groups.data()) != 0 || ::setgid(who.gid) != 0 ||
        ::setuid(who.uid) != 0) {
        return false;
    }
    if (::getuid() != who.uid || ::geteuid() != who.uid || ::getegid() != who.gid) return false;
    if (who.uid != 0 && (::setuid(0) == 0 || ::seteuid(0) == 0 || ::setegid(0) == 0)) return false;
    return true;
}

// Holds only its answer pipe (as kAnswerFd) and /dev/null as its standard
// descriptors, so that nothing of root's is reachable through
// /proc/self/fd; starts from "/", so that nothing is through /proc/self/cwd.
// The process is single-threaded, so the job may allocate.
[[noreturn]] void run_child(const Identity* who, int answer, const std::function<std::string()>& job) {
    const int kept = ::fcntl(answer, F_DUPFD, kAnswerFd);
    const int null = ::open("/dev/null", O_RDWR);
    if (kept < 0 || null < 0) ::_exit(1);
    for (int fd = 0; fd < kAnswerFd; ++fd) {
        if (null != fd && ::dup2(null, fd) < 0) ::_exit(1);
    }
    if (kept != kAnswerFd && ::dup2(kept, kAnswerFd) < 0) ::_exit(1);
    close_descriptors_from(kAnswerFd + 1);
    if (::chdir("/") != 0) ::_exit(1);
    if (who != nullptr && !become(*who)) ::_exit(1);
    set_step_sink(send_step);
    try {
        const std::string result = job();
        ::_exit(send_record(kAnswerRecord, result) ? 0 : 1);
    } catch (const std::bad_alloc&) {
        ::_exit(send_record(kOutOfMemoryRecord, "") ? 0 : 1);
    } catch (...) {
        ::_exit(1);
    }
}

// --- in root --------------------------------------------------------------

struct Heard {
    bool answered = false;
    bool out_of_memory = false;
    std::string answer;
    std::string step;     // the last step the child named
    std::string failure;  // empty when answered in time
};

// A step as a person reads it: the child's bytes are not trusted to be text.
std::string shown_step(std::string_view step) {
    std::string out;
    for (const char c : step) {
        if (text::is_control_byte(c)) {
            const auto b = static_cast<unsigned char>(c);
            static const char kHex[] = "0123456789ABCDEF";
            out += "\\x";
            out += kHex[b >> 4];
            out += kHex[b & 0xF];
        } else {
            out += c;
        }
    }
    return out;
}

// Takes the complete records at the front of `buffer`; false when they are
// not records of the child's.
bool take_records(std::string& buffer, Heard& heard) {
    std::size_t at = 0;
    while (buffer.size() - at >= kHeaderBytes) {
        const char kind = buffer[at];
        std::uint64_t length = 0;
        for (int i = 0; i < 8; ++i) {
            length |= static_cast<std::uint64_t>(static_cast<unsigned char>(buffer[at + 1 + i])) << (8 * i);
        }
        if ((kind != kStepRecord && kind != kAnswerRecord && kind != kOutOfMemoryRecord) ||
            length > kMostAnswerBytes || (kind == kOutOfMemoryRecord && length != 0) ||
            (kind == kStepRecord && length > kMostStepBytes) || heard.answered) {
            return false;
        }
        if (buffer.size() - at - kHeaderBytes < length) break;
        const std::string payload = buffer.substr(at + kHeaderBytes, static_cast<std::size_t>(length));
        if (kind == kStepRecord) {
            heard.step = payload;
        } else if (kind == kOutOfMemoryRecord) {
            heard.answered = true;
            heard.out_of_memory = true;
        } else {
            heard.answered = true;
            heard.answer = payload;
        }
        at += kHeaderBytes + static_cast<std::size_t>(length);
    }
    buffer.erase(0, at);
    return true;
}

std::string out_of_time(const Heard& heard) {
    return "the check could not finish in " + std::to_string(kCheckDeadlineSeconds) +
           " s: " + (heard.step.empty() ? std::string("starting") : shown_step(heard.step));
}

// Reads the child's records until it closes its end or the deadline passes.
void hear(int fd, long long deadline, Heard& heard) {
    std::string buffer;
    std::size_t total = 0;
    char chunk[65536];
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            heard.failure = out_of_time(heard);
            return;
        }
        struct pollfd ready {
            fd, POLLIN, 0
        };
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno == EINTR) continue;
        if (polled < 0) {
            heard.failure = std::string("the check cannot hear its child: ") + std::strerror(errno);
            return;
        }
        if (polled == 0) continue;  // the deadline, seen at the top
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0) {
            heard.failure = std::string("the check cannot hear its child: ") + std::strerror(errno);
            return;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (total > kMostAnswerBytes + 64 * kMostStepBytes || !take_records(buffer, heard)) {
            heard.failure = "the check's child gave an answer that is not one (" + std::to_string(total) +
                            " bytes of records out of order, out of bounds or of no known kind)";
            return;
        }
    }
    if (!buffer.empty()) {
        heard.failure = "the check's child gave an answer that is not one (it ends inside a record)";
    } else if (!heard.answered) {
        heard.failure = "the check's child ended without an answer" +
                        (heard.step.empty() ? std::string() : " while " + shown_step(heard.step));
    }
}

// Ends the child. It is this process's own unreaped child until waited for,
// so the kill cannot reach a process that took its pid; one that does not
// end at once (asleep in a file system that does not answer, where SIGKILL
// waits too) is left for init to reap once this process ends.
void end_child(pid_t child) {
    ::kill(child, SIGKILL);
    for (int tries = 0; tries < 50; ++tries) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return;
        struct timespec pause {
            0, 2 * 1000 * 1000
        };
        ::nanosleep(&pause, nullptr);
    }
}

// Runs `job` in a child as `who` (root's own identity when nullptr) and
// hears its answer before `deadline`.
Heard ask_child(const Identity* who, long long deadline, const std::function<std::string()>& job) {
    Heard heard;
    int ends[2];
    if (::pipe(ends) != 0) {
        heard.failure = std::string("the check cannot start its child: ") + std::strerror(errno);
        return heard;
    }
    launcher::OpenFile reading(ends[0]);
    launcher::OpenFile writing(ends[1]);
    const pid_t child = ::fork();
    if (child == 0) run_child(who, writing.fd(), job);
    if (child < 0) {
        heard.failure = std::string("the check cannot start its child: ") + std::strerror(errno);
        return heard;
    }
    writing.close();
    hear(reading.fd(), deadline, heard);
    end_child(child);
    if (heard.failure.empty() && heard.out_of_memory) throw std::bad_alloc();
    return heard;
}

// What the first child found: the look at the path given (its errno, then a
// byte for a directory and one for its Contents/Resources), and who owns the
// way to "launcher-target" as root sees it: the nearest owner that is not
// root first, then the count of owners and all of them.
std::string encode_look(const GivenPath& given, uid_t nearest, const std::vector<uid_t>& owners) {
    std::string out;
    const auto put = [&](std::uint64_t n) {
        for (int i = 0; i < 8; ++i) out += static_cast<char>((n >> (8 * i)) & 0xFF);
    };
    put(static_cast<std::uint64_t>(given.error));
    out += given.directory ? '\1' : '\0';
    out += given.resources ? '\1' : '\0';
    put(nearest);
    put(owners.size());
    for (const uid_t uid : owners) put(uid);
    return out;
}

constexpr const char* kNotALook =
    "the check's child gave an answer that is not one (what it found at the path, and who owns it)";

// errno values are small positive numbers on both systems.
constexpr std::uint64_t kMostErrno = 4095;

bool decode_look(std::string_view in, GivenPath& given, uid_t& nearest, std::vector<uid_t>& owners) {
    if (in.size() < 10) return false;
    std::uint64_t error = 0;
    for (int i = 0; i < 8; ++i)
        error |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[i])) << (8 * i);
    const auto directory = static_cast<unsigned char>(in[8]);
    const auto resources = static_cast<unsigned char>(in[9]);
    if (error > kMostErrno || directory > 1 || resources > 1 || (resources == 1 && directory == 0) ||
        (error != 0 && directory == 1)) {
        return false;
    }
    given.error = static_cast<int>(error);
    given.directory = directory == 1;
    given.resources = resources == 1;
    in.remove_prefix(10);
    std::vector<std::uint64_t> numbers;
    if (in.size() % 8 != 0 || in.size() < 16) return false;
    for (std::size_t at = 0; at < in.size(); at += 8) {
        std::uint64_t n = 0;
        for (int i = 0; i < 8; ++i)
            n |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
        if (n > static_cast<uid_t>(-1)) return false;
        numbers.push_back(n);
    }
    if (numbers[1] != numbers.size() - 2) return false;
    nearest = static_cast<uid_t>(numbers[0]);
    owners.assign(numbers.begin() + 2, numbers.end());
    if (!std::is_sorted(owners.begin(), owners.end())) return false;
    if (owners.empty() ? nearest != 0 : std::find(owners.begin(), owners.end(), nearest) == owners.end()) {
        return false;
    }
    return true;
}

// The path given as the first child looks at it from "/": a relative one
// from the directory the check was started in, as the launcher would take
// it (from "/" when that directory cannot be known).
std::string looked_at_path(const std::string& path, const std::string& start) {
    if (path.empty() || path.front() == '/' || start.empty()) return path;
    return start.back() == '/' ? start + path : start + "/" + path;
}

// Restores SIGCHLD's disposition as it came, however the check ends.
class ChildSignalKept {
public:
    ChildSignalKept() { launcher::default_child_signal(&inherited_); }
    ~ChildSignalKept() { ::sigaction(SIGCHLD, &inherited_, nullptr); }
    ChildSignalKept(const ChildSignalKept&) = delete;
    ChildSignalKept& operator=(const ChildSignalKept&) = delete;

private:
    struct sigaction inherited_ {};
};

}  // namespace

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

    // Under an ignored SIGCHLD (or SA_NOCLDWAIT) the system would reap a
    // child itself, and its pid could be another process's by the time it
    // is killed; the default is put back until both have been dealt with.
    const ChildSignalKept kept;
    const Heard looked = ask_child(nullptr, deadline, [&] {
        GivenPath given;
        if (choice.look) given = look_at(looked_at_path(choice.path, start), choice.look_for_resources);
        Subject subject;
        std::string refusal;
        std::vector<uid_t> owners;
        uid_t nearest = 0;
        if (choice.choose(given, subject, refusal) == 0) {
            const std::string target = target_of(subject);
            report_step("looking up who owns " + text::quote_head(target, target.size()) +
                        " and the directories above it");
            owners_of(target, owners, nearest, true);
        }
        return encode_look(given, nearest, owners);
    });
    GivenPath given;
    Subject subject;
    uid_t nearest = 0;
    std::vector<uid_t> owners;
    Identity who;
    if (!looked.failure.empty()) {
        result.failure = looked.failure;
        return result;
    }
    if (!decode_look(looked.answer, given, nearest, owners)) {
        result.failure = kNotALook;
        return result;
    }
    result.refused_status = choice.choose(given, subject, result.refused);
    if (result.refused_status != 0) {
        // The refusal is root's own, from the facts alone; a child that
        // refused would have looked up no owners.
        if (result.refused.empty() || !owners.empty()) {
            result.refused.clear();
            result.failure = kNotALook;
        }
        return result;
    }
    if (!identity_of(nearest, who)) {
        result.failure = "the check cannot run as uid " + std::to_string(nearest) +
                         ", who owns the bundle: "
                         "the user database has no entry for that user, so its groups cannot be known";
        return result;
    }
    Heard inspected = ask_child(&who, deadline, [&] {
        std::string moved;
        if (!start.empty() && ::chdir(start.c_str()) != 0) {
            const int error = errno;
            moved = "The check ran as uid " + std::to_string(::getuid()) +
                    ", who may not change into the directory it was started in, " +
                    text::quote_head(start, start.size()) + " (" + std::strerror(error) +
                    "): names are taken from \"/\" instead.";
        }
        Findings findings = inspect(subject, dialog_runner, &owners);
        if (!moved.empty()) findings.notes.push_back(moved);
        if (add) add(findings);
        return encode_findings(findings);
    });
    if (inspected.failure.empty() && !decode_findings(inspected.answer, result.findings)) {
        inspected.failure = "the check's child gave an answer that is not one (the findings)";
    }
    result.finished = inspected.failure.empty();
    result.failure = inspected.failure;
    return result;
}

}  // namespace launcher_check
