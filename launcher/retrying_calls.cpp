#include "retrying_calls.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace launcher {

int open_retrying(const char* name, int flags) {
    int fd;
    do {
        fd = ::open(name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t read_retrying(int fd, void* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && (errno == EINTR || errno == EAGAIN));
    return n;
}

int close_retrying(int fd) { return close_retrying(fd, ::close); }

int close_retrying(int fd, int (*close_call)(int)) {
    if (close_call(fd) == 0) return 0;
    while (errno == EINTR) {
        if (close_call(fd) == 0 || errno == EBADF) return 0;
    }
    return -1;
}

pid_t waitpid_retrying(pid_t pid, int* status) {
    pid_t got;
    do {
        got = ::waitpid(pid, status, 0);
    } while (got < 0 && errno == EINTR);
    return got;
}

}  // namespace launcher
