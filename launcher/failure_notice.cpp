#include "launcher/failure_notice.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/child_signal.hpp"
#include "launcher/dialog_text.hpp"
#include "launcher/exit_status.hpp"
#include "launcher/failure.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher/runner_result.hpp"
#include "launcher/start_vectors.hpp"

#ifndef LAUNCHER_DIALOG_RUNNER
#error "LAUNCHER_DIALOG_RUNNER must name the dialog runner's path"
#endif

namespace launcher {
namespace {

constexpr const char* kRunner = LAUNCHER_DIALOG_RUNNER;
constexpr const char* kScriptOption = "-e";

// Runs in the forked child: only async-signal-safe calls, and _exit so that
// no destructor, exit handler or stdio flush of the launcher runs twice. The
// runner gets SIGCHLD back as the launcher received it.
[[noreturn]] void exec_runner(const struct sigaction& inherited_sigchld) {
    char* const args[] = {const_cast<char*>(kRunner), const_cast<char*>(kScriptOption),
                          const_cast<char*>(kDialogScript), nullptr};
    ::sigaction(SIGCHLD, &inherited_sigchld, nullptr);
    ::execve(kRunner, args, start_environment());
    ::_exit(kExitRunnerNotStarted);
}

int run_dialog_runner() {
    // Under a SIGCHLD that the launcher's parent left ignored (or with
    // SA_NOCLDWAIT) the system reaps the runner itself and waitpid fails with
    // ECHILD, so the default is put back first. Only here: on the hand-over
    // path korvane inherits the dispositions exactly as they came.
    struct sigaction inherited {};
    launcher::default_child_signal(&inherited);
    // A full fork, not vfork: the child must not borrow the launcher's memory.
    const pid_t child = ::fork();
    if (child < 0) return kRunnerResultNoChild;
    if (child == 0) exec_runner(inherited);
    int status = 0;
    if (waitpid_retrying(child, &status) != child) return kRunnerResultNoChild;
    return runner_result_from_wait_status(status);
}

}  // namespace

// Upper case and never inlined: the crash report's addresses are read back
// into this name, so it is part of the report (see RESOURCEDIR).
__attribute__((noinline)) void ZEIGEFEHLER() {
    const int result = run_dialog_runner();
    if (runner_result_is_failure(result)) {
        raise_failure(kRunnerFailureName, runner_failure_message(kRunner, result));
    }
}

}  // namespace launcher
