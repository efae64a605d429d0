/*
 * Writes the text to stdout and flushes it, giving 0 or an errno value; SIGPIPE is ignored
 * meanwhile, so a reader that has gone away shows up as EPIPE instead of ending the process.
 */
#include "launcher_check/standard_output.hpp"

#include <signal.h>

#include <cerrno>
#include <cstdio>

namespace launcher_check {

int write_to_standard_output(std::string_view text) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    struct sigaction previous {};
    ::sigaction(SIGPIPE, &ignore, &previous);
    int error = 0;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) error = errno != 0 ? errno : EIO;
    // Buffered bytes may first fail here; an earlier error is kept over this one.
    if (std::fflush(stdout) != 0 && error == 0) error = errno != 0 ? errno : EIO;
    if (std::ferror(stdout) && error == 0) error = EIO;
    ::sigaction(SIGPIPE, &previous, nullptr);
    return error;
}

}  // namespace launcher_check
