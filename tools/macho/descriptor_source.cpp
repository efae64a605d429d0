#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "macho/read.hpp"

namespace macho {

long long monotonic_ms() {
    struct timespec t {};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

bool DescriptorSource::read_at(std::uint64_t offset, std::size_t count, std::string& into, std::string& why) {
    if (offset >= size_) {
        into.clear();
        return true;
    }
    if (count > size_ - offset) count = static_cast<std::size_t>(size_ - offset);
    // Resized, not cleared first: a block read again into the same string
    // is not filled with zeros before each read overwrites it.
    into.resize(count);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = ::pread(fd_, &into[done], count - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            why = std::strerror(errno);
            into.resize(done);
            return false;
        }
        if (got == 0) break;  // the file shrank under us: what is there is what it holds
        done += static_cast<std::size_t>(got);
    }
    into.resize(done);
    return true;
}

}  // namespace macho
