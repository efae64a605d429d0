#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace launcher {

// The system calls that a signal can interrupt, each retried in one place.
// Each returns what the call returns; on failure errno is the failed call's.

// `call` (a system call returning -1 on failure) made again for as long as it
// fails with EINTR: the one such loop, for the calls below and the tools'.
template <class Call>
auto retry_on_eintr(Call call) -> decltype(call()) {
    decltype(call()) result;
    do {
        result = call();
    } while (result < 0 && errno == EINTR);
    return result;
}

// open(2) with `flags` and no mode, retried on EINTR.
int open_retrying(const char* name, int flags);

// read(2), retried on EINTR and EAGAIN.
ssize_t read_retrying(int fd, void* buffer, std::size_t size);

// close(2), retried on EINTR. macOS and Linux both release the descriptor
// before an interrupted close returns, so an EBADF from the retry means the
// first call already closed it and counts as success rather than as a fault.
int close_retrying(int fd);

// close_retrying for clean-up: errno is left as it was, so that the cause of
// a failure being reported survives the closing of what was open around it.
void close_keeping_errno(int fd);

// The same rule around `close_call` in place of close(2): an interrupted close
// followed by EBADF happens only under a signal's timing, so tests give it here.
int close_retrying(int fd, int (*close_call)(int));

// waitpid(2) with no options, retried on EINTR.
pid_t waitpid_retrying(pid_t pid, int* status);

}  // namespace launcher
