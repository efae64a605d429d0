// The close rule under results that only a signal's timing gives a real
// close: the kernel releases the descriptor before an interrupted close
// returns, so the retry meets EBADF.
#include "launcher/retrying_calls.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace {

// What the scripted close returns, one errno per call (0: success), and the
// descriptors it was called with.
std::vector<int> script;
std::size_t next_result = 0;
std::vector<int> closed;

int scripted_close(int fd) {
    closed.push_back(fd);
    const int error = next_result < script.size() ? script[next_result++] : EIO;
    if (error == 0) return 0;
    errno = error;
    return -1;
}

TEST(CloseRetrying, RetryAfterAnInterruptedClose) {
    const struct {
        const char* what;
        std::vector<int> results;
        int returned;
        int error;  // errno when -1 is returned
    } cases[] = {
        {"EBADF after EINTR: the first call closed it", {EINTR, EBADF}, 0, 0},
        {"another error after EINTR is a fault", {EINTR, EIO}, -1, EIO},
    };
    for (const auto& c : cases) {
        script = c.results;
        next_result = 0;
        closed.clear();
        errno = 0;
        const int returned = launcher::close_retrying(7, scripted_close);
        EXPECT_EQ(returned, c.returned) << c.what;
        if (returned != 0) {
            EXPECT_EQ(errno, c.error) << c.what;
        }
        EXPECT_EQ(closed, std::vector<int>(c.results.size(), 7)) << c.what << ": calls made";
    }
}

}  // namespace
