#pragma once

#include <signal.h>

namespace launcher {

// Puts SIGCHLD back at its default action and keeps the one it had in
// `inherited`. Under an ignored SIGCHLD (or SA_NOCLDWAIT) the system reaps a
// child by itself, and a wait for it then fails with ECHILD; whoever forks a
// child to wait for calls this first.
inline void default_child_signal(struct sigaction* inherited) {
    struct sigaction wait_for_children {};
    wait_for_children.sa_handler = SIG_DFL;
    sigemptyset(&wait_for_children.sa_mask);
    ::sigaction(SIGCHLD, &wait_for_children, inherited);
}

}  // namespace launcher
