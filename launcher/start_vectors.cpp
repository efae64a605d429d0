/*
 * Holds the pointers, not copies, so both vectors must stay valid and hold_start_vectors must run
 * before the getters are used.
 */
#include "launcher/start_vectors.hpp"

namespace launcher {
namespace {

char** held_argv = nullptr;
char** held_envp = nullptr;

}  // namespace

void hold_start_vectors(char** argv, char** envp) {
    held_argv = argv;
    held_envp = envp;
}

const char* launcher_path() { return held_argv != nullptr && held_argv[0] != nullptr ? held_argv[0] : ""; }

char** start_environment() { return held_envp; }

}  // namespace launcher
