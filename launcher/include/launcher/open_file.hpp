#pragma once

#include <cerrno>

#include "launcher/retrying_calls.hpp"

namespace launcher {

// Closes on every way out; a failure of an explicit close() is the caller's
// to report, the destructor only makes sure nothing is left open, and keeps
// errno, so that a failure taken from it after a scope ends is still the
// failed call's.
class OpenFile {
public:
    explicit OpenFile(int fd) : fd_(fd) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    OpenFile(OpenFile&& other) noexcept : fd_(other.release()) {}
    OpenFile& operator=(OpenFile&& other) noexcept {
        if (this != &other) {
            if (fd_ >= 0) close_keeping_errno(fd_);
            fd_ = other.release();
        }
        return *this;
    }
    ~OpenFile() {
        if (fd_ >= 0) close_keeping_errno(fd_);
    }
    int fd() const { return fd_; }
    // 0, or the errno of the failed close.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return close_retrying(fd) == 0 ? 0 : errno;
    }
    // The descriptor, no longer closed here.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

}  // namespace launcher
