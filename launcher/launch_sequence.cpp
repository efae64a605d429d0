// The launcher's entry point and its whole control flow: find the program
// directory, hand the process over to its target executable, or tell the
// user that this is not possible.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "launcher/exit_status.hpp"
#include "launcher/failure.hpp"
#include "launcher/failure_notice.hpp"
#include "launcher/report.hpp"
#include "launcher/start_vectors.hpp"
#include "launcher/target_lookup.hpp"
#include "launcher/target_path.hpp"

namespace launcher {
namespace {

// The two process-wide values, each set once.
std::string program_dir;
std::string target_path;

// Every exit the launcher makes itself goes through here; the C library's exit
// (not _exit) so that its own clean-up runs after ours.
[[noreturn]] void end_process(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::string().swap(target_path);
    std::string().swap(program_dir);
    std::exit(status);
}

// Written piece by piece: memory may still be short when the report is due.
[[noreturn]] void end_with_report(const Failure& failure) {
    emit_report(
        failure,
        [](void* stream, std::string_view piece) {
            std::fwrite(piece.data(), 1, piece.size(), static_cast<std::FILE*>(stream));
        },
        stderr);
    end_process(kExitUncaughtFailure);
}

[[noreturn]] void run_main_sequence() {
    program_dir = READLAUNCHERTARGET();
    target_path = target_executable_path(program_dir);
    if (!program_dir.empty() && passes_existence_test(target_path)) {
        // The directory as read, not target_path's extended copy. A failed
        // chdir is not looked at: the target then starts where we started.
        [[maybe_unused]] const int ignored = ::chdir(program_dir.c_str());
        // The target gets its own path twice and none of our arguments. The
        // path is used as built: no PATH search, no symbolic link resolved.
        char* const args[] = {target_path.data(), target_path.data(), nullptr};
        ::execve(target_path.c_str(), args, start_environment());
    }
    ZEIGEFEHLER();
    end_process(kExitDialogShown);
}

}  // namespace
}  // namespace launcher

int main(int, char** argv, char** envp) {
    using namespace launcher;
    // Nothing here may change what the target inherits: no descriptor is
    // opened, no signal disposition, mask, directory or variable touched.
    hold_start_vectors(argv, envp);
    std::set_new_handler(raise_out_of_memory);
    try {
        run_main_sequence();
    } catch (const Failure& failure) {
        end_with_report(failure);
    } catch (const OutOfMemory& failure) {
        end_with_report(out_of_memory_failure(failure.trace));
    } catch (const std::bad_alloc&) {
        end_with_report(out_of_memory_here());
    }
}
