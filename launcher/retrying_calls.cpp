/*
 * Keeps the handling of interrupted system calls in one place, so that callers see only final
 * results.
 */
#include "launcher/retrying_calls.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace launcher {

int open_retrying(const char* name, int flags) {
    return retry_on_eintr([&] { return ::open(name, flags); });
}

ssize_t read_retrying(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    // A loop of its own, because retry_on_eintr would give up on EAGAIN.
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && (errno == EINTR || errno == EAGAIN));
    return n;
}

int close_retrying(int fd) { return close_retrying(fd, ::close); }

void close_keeping_errno(int fd) {
    const int error = errno;
    close_retrying(fd);
    errno = error;
}

int close_retrying(int fd, int (*close_call)(int)) {
    // EBADF from this first call is a real error and gives -1; only after an EINTR does it mean
    // that the descriptor is already closed.
    if (close_call(fd) == 0) return 0;
    while (errno == EINTR) {
        if (close_call(fd) == 0 || errno == EBADF) return 0;
    }
    return -1;
}

pid_t waitpid_retrying(pid_t pid, int* status) {
    return retry_on_eintr([&] { return ::waitpid(pid, status, 0); });
}

}  // namespace launcher
