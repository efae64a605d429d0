#include "launcher/target_lookup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "launcher/failure.hpp"
#include "launcher/first_line.hpp"
#include "launcher/io_failure.hpp"
#include "launcher/open_file.hpp"
#include "launcher/resource_dir.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher/start_vectors.hpp"

namespace launcher {
namespace {

constexpr std::size_t kCwdBufferSize = 2048;

// Inlined so that the failure address lies in the routine that saw the fault.
[[noreturn]] __attribute__((always_inline)) inline void raise_io_failure(int error) {
    raise_failure(kIoFailureName, io_failure_message(error));
}

std::string launcher_target_name() {
    std::string name = RESOURCEDIR();
    name += kLauncherTargetFileName;
    return name;
}

// 0 once the first line and its line end are in `reader`, or the errno of the
// read that failed.
int read_first_line(int fd, FirstLineReader& reader) {
    char block[kFirstLineBlockSize];
    while (reader.wants_more()) {
        const ssize_t n = read_retrying(fd, block, sizeof block);
        if (n < 0) return errno;
        reader.feed(std::string_view(block, static_cast<std::size_t>(n)));
    }
    return 0;
}

}  // namespace

std::string home_value() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? home : "";
}

std::string current_directory() {
    char buffer[kCwdBufferSize];
    return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

bool passes_existence_test(const std::string& name) {
    if (name.empty()) return false;
    if (::access(name.c_str(), F_OK) != 0) return false;
    struct stat info;
    // A stat that fails after access succeeded still counts as existing.
    return !(::stat(name.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

std::string resource_dir_for(std::string_view launcher_path) {
    return resource_dir_from(launcher_path, home_value, current_directory);
}

// The upper-case names are part of the crash report: its addresses are read
// back into these names (addr2line, atos), so each stays a routine of its own,
// never inlined, under this exact name.
__attribute__((noinline)) std::string RESOURCEDIR() { return resource_dir_for(launcher_path()); }

__attribute__((noinline)) std::string READLAUNCHERTARGET() {
    if (!passes_existence_test(launcher_target_name())) return "";

    // The name is computed a second time, not kept from the test above, on
    // purpose: RESOURCEDIR keeps no state and asks afresh (a getcwd for a
    // relative launcher path), and the launcher's system-call contract has
    // that second getcwd before the open. Keeping the first name would read
    // tidier and drop a call the contract counts.
    const int fd = open_retrying(launcher_target_name().c_str(), O_RDONLY);
    if (fd < 0) raise_io_failure(errno);
    OpenFile file(fd);

    FirstLineReader reader;
    const int read_error = read_first_line(file.fd(), reader);
    // A failed close outranks a failed read: it is the later fault.
    if (const int close_error = file.close()) raise_io_failure(close_error);
    if (read_error != 0) raise_io_failure(read_error);
    return trim_control_bytes(reader.line());
}

}  // namespace launcher
