/*
 * Repeats write until the view is empty, because one call may take only part of it; empty content
 * returns 0 without a write.
 */
#include "system/write_all.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "launcher/retrying_calls.hpp"

namespace sys {

int write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t n =
            launcher::retry_on_eintr([&] { return ::write(fd, content.data(), content.size()); });
        if (n < 0) return errno;
        if (n == 0) return EIO;  // nothing written and no reason given
        // If 3 of 10 bytes went out, the next pass sends the other 7.
        content.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

}  // namespace sys
