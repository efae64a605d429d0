#pragma once

#include <signal.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "launcher/open_file.hpp"

namespace launcher_check {

// The process mechanism of root's check: a child forked to do one job, with
// one identity, under one deadline, heard through one pipe. What a child
// sends is taken apart by the wire (findings_wire.hpp); see child_process.cpp
// for what root accepts of it.

// How long root's check may take, all of it: past it the check's children
// are killed and left behind, whatever they are waiting for.
constexpr int kCheckDeadlineSeconds = 5;

// A whole identity: user, primary group and supplementary groups.
struct Identity {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

// The identity of `uid` from the user database, asked here in the parent:
// that lookup may read files or ask a directory service, which has no place
// in a forked child. False when the user has no entry: a group guessed from
// the bundle could read what the user may not.
bool identity_of(uid_t uid, Identity& who);

// The user named `name`, the same way; false when there is none.
bool identity_named(const char* name, Identity& who);

// Milliseconds on the monotonic clock, for deadlines.
long long now_ms();

// What a job gives back: its answer, and for root's own first child a
// descriptor to hand on (-1 for none).
struct JobAnswer {
    std::string answer;
    int descriptor = -1;
};

// What root heard of one child.
struct ChildHeard {
    std::string answer;                 // when failure is empty
    launcher::OpenFile descriptor{-1};  // the descriptor the child sent, if any
    std::string step;                   // the last step it named
    std::string failure;                // empty when answered in time
};

// The descriptor a child is given to work from, when it is given one.
constexpr int kHandedFd = 4;

// Runs `job` in a child as `who` (root's process as it is when nullptr:
// the first child only),
// holding `handed` (-1 for none) as kHandedFd, and hears its answer before
// `deadline` (now_ms). Only a child of root's own identity may send a
// descriptor back. A child whose memory ran out is rethrown here as
// std::bad_alloc, for the check to say so as its own.
ChildHeard ask_child(const Identity* who, long long deadline, int handed,
                     const std::function<JobAnswer()>& job);

// Restores SIGCHLD's disposition as it came, however the check ends. Under
// an ignored SIGCHLD (or SA_NOCLDWAIT) the system would reap a child itself,
// and its pid could be another process's by the time it is killed: the
// default holds for as long as this lives.
class ChildSignalKept {
public:
    ChildSignalKept();
    ~ChildSignalKept();
    ChildSignalKept(const ChildSignalKept&) = delete;
    ChildSignalKept& operator=(const ChildSignalKept&) = delete;

private:
    struct sigaction inherited_ {};
};

}  // namespace launcher_check
