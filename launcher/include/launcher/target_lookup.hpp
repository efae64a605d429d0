#pragma once

#include <string>
#include <string_view>

namespace launcher {

inline constexpr std::string_view kLauncherTargetFileName = "launcher-target";

// The existence test: true when `name` exists and, symbolic links followed,
// is not a directory. The file's own permissions are not examined; the empty
// name is false without asking the system. The system sees `name` only up to
// its first NUL byte.
bool passes_existence_test(const std::string& name);

// HOME as the launcher reads it: "" when not set.
std::string home_value();

// The current directory as the launcher reads it, into a buffer of 2048
// bytes: "" when getcwd fails, a longer directory included.
std::string current_directory();

// The resources directory for a launcher started as `launcher_path`, with
// this process's HOME and current directory where the path needs them.
std::string resource_dir_for(std::string_view launcher_path);

// The resources directory of this launcher's bundle, from its argv[0].
std::string RESOURCEDIR();

// The program directory named by "launcher-target" in the resources
// directory, or "" when that file fails the existence test or names nothing.
// Raises the I/O failure when the file exists but cannot be opened, read or
// closed; the file is closed before any failure leaves.
std::string READLAUNCHERTARGET();

}  // namespace launcher
