#pragma once

#include <signal.h>

namespace launcher_bundle {

// The signals that end a tool run from a terminal or an installer, held
// while a name of ours exists on disk that must not be left behind (a
// temporary file, a bundle being assembled or set aside); one that came
// meanwhile is delivered when they are let go, and ends the tool as it would
// have.
class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (int signal : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaddset(&held, signal);
        ::sigprocmask(SIG_BLOCK, &held, &before_);
    }
    HeldSignals(const HeldSignals&) = delete;
    HeldSignals& operator=(const HeldSignals&) = delete;
    ~HeldSignals() { ::sigprocmask(SIG_SETMASK, &before_, nullptr); }

private:
    sigset_t before_;
};

}  // namespace launcher_bundle
