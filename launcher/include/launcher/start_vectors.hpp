#pragma once

namespace launcher {

// The argument and environment vectors the process was started with, held
// from the entry point for the whole run. The environment is never changed,
// so this is exactly what the target executable and the dialog runner get.
void hold_start_vectors(char** argv, char** envp);

// argv[0], or "" when the argument vector is empty.
const char* launcher_path();

char** start_environment();

}  // namespace launcher
