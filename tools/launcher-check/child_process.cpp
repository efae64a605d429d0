// What root accepts from a child of its check, and nothing else:
//
// - Bytes, through one socket, up to wire::kMostStreamBytes in all, until
//   the child closes its end or the check's deadline passes; then the child
//   is killed, and one that does not die at once is left for init to reap.
//   Root never waits on anything else of the child's, nor reads anything of
//   the bundle's itself.
// - Those bytes as records (findings_wire.hpp): steps, each plain prose of at
//   most wire::kMostStepBytes, then one answer (or the word that its memory
//   ran out). A record of no known kind, past a bound, a step that is not
//   plain, anything after the answer, or a stream that ends inside a record
//   is no answer at all, and the check says so and ends unfinished.
// - The answer, decoded strictly by the wire's decoders (every field and
//   count bounded, prose plain, nothing left over), or refused whole.
// - At most one descriptor, and only from a child that runs as root's own
//   identity (the first child, which looks and reads nothing of the
//   bundle's): a descriptor from any other child ends the check unfinished.
// - Nothing that decides who the next child is: root judges that from the
//   first child's facts (owner_check.cpp), never from a child's words.

#include "launcher_check/child_process.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "launcher/child_signal.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher_check/findings_wire.hpp"
#include "launcher_check/platform_files.hpp"
#include "launcher_check/progress.hpp"
#include "system/write_all.hpp"

namespace launcher_check {
namespace {

// The child's own end of its socket.
constexpr int kAnswerFd = 3;

// getgrouplist counts groups in gid_t on Linux and in int on macOS.
#ifdef __APPLE__
using ListedGroup = int;
#else
using ListedGroup = gid_t;
#endif

bool identity_of_entry(const struct passwd* user, Identity& who) {
    if (user == nullptr) return false;
    who.uid = user->pw_uid;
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
    who.groups.clear();
    for (const ListedGroup g : listed) who.groups.push_back(static_cast<gid_t>(g));
    return true;
}

// --- in the child ---------------------------------------------------------

bool send_record(char kind, std::string_view payload) {
    return sys::write_all(kAnswerFd, wire::record(kind, payload)) == 0;
}

// The answer's record with `descriptor` riding on its first byte.
bool send_answer(const JobAnswer& answer) {
    const std::string record = wire::record(wire::kAnswer, answer.answer);
    if (answer.descriptor < 0) return send_record(wire::kAnswer, answer.answer);
    char first = record[0];
    struct iovec part {
        &first, 1
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    struct cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &answer.descriptor, sizeof(int));
    if (launcher::retry_on_eintr([&] { return ::sendmsg(kAnswerFd, &message, 0); }) != 1) return false;
    return sys::write_all(kAnswerFd, std::string_view(record).substr(1)) == 0;
}

void send_step(std::string_view step) { send_record(wire::kStep, step.substr(0, wire::kMostStepBytes)); }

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

// Holds only its socket (as kAnswerFd), the descriptor handed to it (as
// kHandedFd) and /dev/null as its standard descriptors, so that nothing of
// root's is reachable through /proc/self/fd; starts from "/", so that
// nothing is through /proc/self/cwd. The process is single-threaded, so the
// job may allocate.
[[noreturn]] void run_child(const Identity* who, int answer, int handed,
                            const std::function<JobAnswer()>& job) {
    const int kept = ::fcntl(answer, F_DUPFD, kHandedFd + 1);
    const int kept_handed = handed < 0 ? -1 : ::fcntl(handed, F_DUPFD, kHandedFd + 1);
    const int null = ::open("/dev/null", O_RDWR);
    if (kept < 0 || null < 0 || (handed >= 0 && kept_handed < 0)) ::_exit(1);
    for (int fd = 0; fd < kAnswerFd; ++fd) {
        if (null != fd && ::dup2(null, fd) < 0) ::_exit(1);
    }
    if (::dup2(kept, kAnswerFd) < 0) ::_exit(1);
    if (kept_handed >= 0 ? ::dup2(kept_handed, kHandedFd) < 0 : (::close(kHandedFd), false)) ::_exit(1);
    close_descriptors_from(kHandedFd + 1);
    if (::chdir("/") != 0) ::_exit(1);
    if (who != nullptr && !become(*who)) ::_exit(1);
    set_step_sink(send_step);
    try {
        const JobAnswer result = job();
        ::_exit(send_answer(result) ? 0 : 1);
    } catch (const std::bad_alloc&) {
        ::_exit(send_record(wire::kOutOfMemory, "") ? 0 : 1);
    } catch (...) {
        ::_exit(1);
    }
}

// --- in root --------------------------------------------------------------

constexpr const char* kNotAnAnswer = "the check's child gave an answer that is not one";

// One read of the child's bytes, and of a descriptor that came with them:
// kept in `heard` when `may_send` and it is the first, else closed and
// counted against the child. The bytes read, 0 at the end, -1 on failure.
ssize_t receive(int fd, char* into, std::size_t size, bool may_send, ChildHeard& heard, bool& unwanted) {
    struct iovec part {
        into, size
    };
    alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
    struct msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = launcher::retry_on_eintr([&] { return ::recvmsg(fd, &message, 0); });
    if (n < 0) return n;
    if ((message.msg_flags & MSG_CTRUNC) != 0) unwanted = true;
    for (struct cmsghdr* h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS) continue;
        const std::size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int received = -1;
            std::memcpy(&received, CMSG_DATA(h) + i * sizeof(int), sizeof(int));
            launcher::OpenFile taken(received);
            ::fcntl(received, F_SETFD, FD_CLOEXEC);
            if (!may_send || heard.descriptor.fd() >= 0) {
                unwanted = true;
            } else {
                heard.descriptor = std::move(taken);
            }
        }
    }
    return n;
}

// Reads the child's records until it closes its end or the deadline passes.
void hear(int fd, long long deadline, bool may_send, ChildHeard& heard) {
    wire::Heard records;
    std::string buffer;
    std::size_t total = 0;
    char chunk[65536];
    for (;;) {
        const long long left = deadline - now_ms();
        if (left <= 0) {
            heard.failure = "the check could not finish in " + std::to_string(kCheckDeadlineSeconds) +
                            " s: " + (records.step.empty() ? std::string("starting") : records.step);
            return;
        }
        struct pollfd ready {
            fd, POLLIN, 0
        };
        const int polled = ::poll(&ready, 1, static_cast<int>(left));
        if (polled < 0 && errno != EINTR) {
            heard.failure = std::string("the check cannot hear its child: ") + std::strerror(errno);
            return;
        }
        if (polled <= 0) continue;  // the deadline, seen at the top
        bool unwanted = false;
        const ssize_t n = receive(fd, chunk, sizeof chunk, may_send, heard, unwanted);
        if (n < 0) {
            heard.failure = std::string("the check cannot hear its child: ") + std::strerror(errno);
            return;
        }
        if (unwanted) {
            heard.failure = std::string(kNotAnAnswer) + " (it sent a descriptor)";
            return;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (total > wire::kMostStreamBytes || !wire::take_records(buffer, records)) {
            heard.failure = std::string(kNotAnAnswer) + " (" + std::to_string(total) +
                            " bytes of records out of order, out of bounds, not plain or of no known kind)";
            return;
        }
    }
    heard.step = records.step;
    if (!buffer.empty()) {
        heard.failure = std::string(kNotAnAnswer) + " (it ends inside a record)";
    } else if (!records.answered) {
        heard.failure = "the check's child ended without an answer" +
                        (records.step.empty() ? std::string() : " while " + records.step);
    } else if (records.out_of_memory) {
        throw std::bad_alloc();
    } else {
        heard.answer = std::move(records.answer);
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

}  // namespace

bool identity_of(uid_t uid, Identity& who) { return identity_of_entry(::getpwuid(uid), who); }

bool identity_named(const char* name, Identity& who) { return identity_of_entry(::getpwnam(name), who); }

long long now_ms() {
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

ChildHeard ask_child(const Identity* who, long long deadline, int handed,
                     const std::function<JobAnswer()>& job) {
    ChildHeard heard;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) {
        heard.failure = std::string("the check cannot start its child: ") + std::strerror(errno);
        return heard;
    }
    launcher::OpenFile reading(ends[0]);
    launcher::OpenFile writing(ends[1]);
    const pid_t child = ::fork();
    if (child == 0) run_child(who, writing.fd(), handed, job);
    if (child < 0) {
        heard.failure = std::string("the check cannot start its child: ") + std::strerror(errno);
        return heard;
    }
    writing.close();
    try {
        hear(reading.fd(), deadline, who == nullptr, heard);
    } catch (...) {
        end_child(child);
        throw;
    }
    end_child(child);
    return heard;
}

ChildSignalKept::ChildSignalKept() { launcher::default_child_signal(&inherited_); }

ChildSignalKept::~ChildSignalKept() { ::sigaction(SIGCHLD, &inherited_, nullptr); }

}  // namespace launcher_check
