// When the file system refuses F_FULLFSYNC, fsync is all there is; any other
// failure of it is the disk's and must not be papered over by an fsync that
// succeeds. Linux has no F_FULLFSYNC, so both calls are scripted here.
#include "system/disk_sync.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

// What each scripted call returns, one errno per call (0: success), and the
// calls made, in order.
std::vector<int> full_sync_results;
std::vector<int> fsync_results;
std::vector<std::string> calls;

int play(std::vector<int>& results, const char* name, int fd) {
    calls.push_back(std::string(name) + "(" + std::to_string(fd) + ")");
    const int error = results.empty() ? EIO : results.front();
    if (!results.empty()) results.erase(results.begin());
    if (error == 0) return 0;
    errno = error;
    return -1;
}

int scripted_full_sync(int fd) { return play(full_sync_results, "full_sync", fd); }
int scripted_fsync(int fd) { return play(fsync_results, "fsync", fd); }

struct Case {
    const char* name;
    std::vector<int> full_sync;
    std::vector<int> fsync;
    int returned;
    int error;  // errno when -1 is returned
    std::vector<std::string> calls;
};

class SyncFallback : public testing::TestWithParam<Case> {};

TEST_P(SyncFallback, FollowsTheRule) {
    const Case& c = GetParam();
    full_sync_results = c.full_sync;
    fsync_results = c.fsync;
    calls.clear();
    errno = 0;
    const int returned = sys::sync_with_fallback(5, scripted_full_sync, scripted_fsync);
    EXPECT_EQ(returned, c.returned);
    if (returned != 0) {
        EXPECT_EQ(errno, c.error);
    }
    EXPECT_EQ(calls, c.calls);
}

const std::vector<std::string> kFullOnly = {"full_sync(5)"};
const std::vector<std::string> kFullThenFsync = {"full_sync(5)", "fsync(5)"};

INSTANTIATE_TEST_SUITE_P(
    Rows, SyncFallback,
    testing::Values(Case{"FullSyncDone", {0}, {}, 0, 0, kFullOnly},
                    Case{"RefusedWithENOTSUP_Fsync", {ENOTSUP}, {0}, 0, 0, kFullThenFsync},
                    Case{"RefusedWithENOTTY_Fsync", {ENOTTY}, {0}, 0, 0, kFullThenFsync},
                    Case{"RefusedWithEINVAL_Fsync", {EINVAL}, {0}, 0, 0, kFullThenFsync},
                    Case{"RefusedAndFsyncFails_FsyncsError", {ENOTSUP}, {EIO}, -1, EIO, kFullThenFsync},
                    Case{"RefusedAndFsyncInterrupted_Retried",
                         {ENOTSUP},
                         {EINTR, 0},
                         0,
                         0,
                         {"full_sync(5)", "fsync(5)", "fsync(5)"}},
                    Case{"DiskErrorEIO_Stands", {EIO}, {0}, -1, EIO, kFullOnly},
                    Case{"DiskFullENOSPC_Stands", {ENOSPC}, {0}, -1, ENOSPC, kFullOnly},
                    Case{"BadDescriptorEBADF_Stands", {EBADF}, {0}, -1, EBADF, kFullOnly},
                    Case{"InterruptedEINTR_Stands", {EINTR}, {0}, -1, EINTR, kFullOnly}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
