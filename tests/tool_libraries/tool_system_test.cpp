// The tools' system primitives against a real directory: what each open
// refuses to follow, the new file's exclusivity and mode, write_all through
// a pipe, the working directory past getcwd's first buffer, and clean-up that leaves errno to the failure being reported.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

#include "launcher/open_file.hpp"
#include "launcher/retrying_calls.hpp"
#include "launcher_bundle/leftover_names.hpp"
#include "launcher_bundle/run_entry.hpp"
#include "system/file_kind.hpp"
#include "system/open_at.hpp"
#include "system/working_directory.hpp"
#include "system/write_all.hpp"

namespace {

using launcher::OpenFile;

// A fresh directory, opened, removed with what is left in it at the end.
class Scratch : public testing::Test {
protected:
    void SetUp() override {
        char name[] = "/tmp/tool-system-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        path_ = name;
        dir_ = OpenFile(::open(name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(dir_.fd(), 0);
        ASSERT_EQ(::mkdirat(dir_.fd(), "d", 0755), 0);
        ASSERT_EQ(::symlinkat("d", dir_.fd(), "link-to-d"), 0);
        const int file = ::openat(dir_.fd(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        ASSERT_EQ(::symlinkat("f", dir_.fd(), "link-to-f"), 0);
        ASSERT_EQ(::symlinkat("absent", dir_.fd(), "dangling"), 0);
        ASSERT_EQ(::mkfifoat(dir_.fd(), "fifo", 0600), 0);
    }
    void TearDown() override {
        const std::string command = "rm -rf '" + path_ + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    bool exists(const char* name) const {
        struct stat info {};
        return ::fstatat(dir_.fd(), name, &info, AT_SYMLINK_NOFOLLOW) == 0;
    }

    std::string path_;
    OpenFile dir_{-1};
};

// 0 when `fd` opened, else the errno; the descriptor is closed either way.
int outcome(int fd) {
    if (fd < 0) return errno;
    ::close(fd);
    return 0;
}

TEST_F(Scratch, OpensFollowNoLink) {
    const struct {
        const char* what;
        int (*open)(int, const char*);
        const char* name;
        int error;  // 0: opened
    } cases[] = {
        {"directory", sys::open_directory_at, "d", 0},
        // O_DIRECTORY meeting a link: Linux says ENOTDIR.
        {"directory through a link", sys::open_directory_at, "link-to-d", ENOTDIR},
        {"directory that is a file", sys::open_directory_at, "f", ENOTDIR},
        {"input file", sys::open_input_at, "f", 0},
        {"input file through a link", sys::open_input_at, "link-to-f", ELOOP},
        {"input FIFO without a writer opens at once", sys::open_input_at, "fifo", 0},
        {"new file", sys::open_new_file_at, "new", 0},
        {"new file over a file", sys::open_new_file_at, "f", EEXIST},
        {"new file over a dangling link", sys::open_new_file_at, "dangling", EEXIST},
        {"new file over a link", sys::open_new_file_at, "link-to-f", EEXIST},
    };
    for (const auto& c : cases) EXPECT_EQ(outcome(c.open(dir_.fd(), c.name)), c.error) << c.what;
    // Nothing was made where a link pointed.
    EXPECT_FALSE(exists("absent"));
}

TEST_F(Scratch, NewFileIsPrivateUntilItsModeIsSet) {
    const mode_t before = ::umask(0);
    const int fd = sys::open_new_file_at(dir_.fd(), "new");
    ::umask(before);
    ASSERT_GE(fd, 0);
    struct stat info {};
    ASSERT_EQ(::fstat(fd, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    ::close(fd);
}

TEST(IsDirectory, FollowsLinks) {
    EXPECT_TRUE(sys::is_directory("/"));
    EXPECT_TRUE(sys::is_directory("/proc/self/cwd"));  // a link to a directory
    EXPECT_FALSE(sys::is_directory("/proc/self/exe"));
    EXPECT_FALSE(sys::is_directory("/no/such/directory"));
}

TEST_F(Scratch, FileKindFollowsLinks) {
    const struct {
        const char* name;
        bool directory;
        bool non_directory;
    } cases[] = {
        {"d", true, false},       {"link-to-d", true, false}, {"f", false, true}, {"link-to-f", false, true},
        {"fifo", false, true},    {"dangling", false, false},  // nothing there: neither
        {"absent", false, false},
    };
    for (const auto& c : cases) {
        const std::string path = path_ + "/" + c.name;
        EXPECT_EQ(sys::is_directory(path), c.directory) << c.name;
        EXPECT_EQ(sys::is_non_directory(path), c.non_directory) << c.name;
    }
}

// A working directory longer than the first buffer getcwd is given (4096
// bytes) comes whole; one that was removed gives "".
TEST_F(Scratch, WorkingDirectoryHoweverLong) {
    const OpenFile start(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(start.fd(), 0);
    const std::string name(200, 'w');
    ASSERT_EQ(::fchdir(dir_.fd()), 0);
    std::string expected = sys::working_directory();  // /tmp may be reached through a link
    ASSERT_FALSE(expected.empty());
    while (expected.size() <= 3 * 4096) {
        ASSERT_EQ(::mkdir(name.c_str(), 0755), 0);
        ASSERT_EQ(::chdir(name.c_str()), 0);
        expected += "/" + name;
    }
    const std::string deep = sys::working_directory();
    ASSERT_EQ(::mkdir("gone", 0755), 0);
    ASSERT_EQ(::chdir("gone"), 0);
    ASSERT_EQ(::rmdir("../gone"), 0);
    const std::string removed = sys::working_directory();
    ASSERT_EQ(::fchdir(start.fd()), 0);
    // Compared whole, not printed: a failure would print 12 kB of names.
    EXPECT_EQ(deep.size(), expected.size());
    EXPECT_TRUE(deep == expected);
    EXPECT_EQ(removed, "");
}

// Under a file-size limit the first write is short and the next one fails:
// write_all goes on after the short write and gives the failure's errno.
TEST_F(Scratch, WriteAllGoesOnAfterAShortWrite) {
    const OpenFile file(sys::open_new_file_at(dir_.fd(), "limited"));
    ASSERT_GE(file.fd(), 0);
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
    void (*const old_handler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limited = before;
    limited.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const int error = sys::write_all(file.fd(), std::string(4096, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(error, EFBIG);
    struct stat info {};
    ASSERT_EQ(::fstat(file.fd(), &info), 0);
    EXPECT_EQ(info.st_size, 1000);
    EXPECT_EQ(sys::write_all(file.fd(), ""), 0);
    EXPECT_EQ(sys::write_all(-1, "x"), EBADF);
}

TEST(CleanUp, KeepsErrno) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    errno = ENOSPC;
    launcher::close_keeping_errno(ends[0]);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);  // and it is closed
    errno = ENOSPC;
    launcher::close_keeping_errno(-1);  // a close that fails sets EBADF, kept out
    EXPECT_EQ(errno, ENOSPC);
    {
        const OpenFile file(ends[1]);
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(Scratch, RunEntryGoesUnlessKept) {
    {
        launcher_bundle::RunEntry file(dir_.fd(), launcher_bundle::RunEntry::Kind::kFile);
        ASSERT_EQ(file.claim("launcher-target", "tmp"), 0);
        EXPECT_EQ(launcher_bundle::leftover_pid(file.name(), "launcher-target", "tmp"), ::getpid());
        EXPECT_GE(file.descriptor().fd(), 0);
        EXPECT_TRUE(exists(file.name().c_str()));
        ASSERT_EQ(::renameat(dir_.fd(), file.name().c_str(), dir_.fd(), "kept"), 0);
        file.keep();
        EXPECT_EQ(file.name(), "");
    }
    EXPECT_TRUE(exists("kept"));
    std::string name;
    {
        launcher_bundle::RunEntry file(dir_.fd(), launcher_bundle::RunEntry::Kind::kFile);
        ASSERT_EQ(file.claim("launcher-target", "tmp"), 0);
        name = file.name();
    }
    EXPECT_FALSE(exists(name.c_str()));
    {
        // A clean-up that fails (the name gone meanwhile) still keeps errno.
        launcher_bundle::RunEntry file(dir_.fd(), launcher_bundle::RunEntry::Kind::kFile);
        ASSERT_EQ(file.claim("launcher-target", "tmp"), 0);
        ASSERT_EQ(::unlinkat(dir_.fd(), file.name().c_str(), 0), 0);
        errno = ENOSPC;
    }
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(Scratch, RunEntryEmptiesOnlyTheDirectoryItOpened) {
    std::string name;
    {
        launcher_bundle::RunEntry dir(dir_.fd(), launcher_bundle::RunEntry::Kind::kDirectory);
        ASSERT_EQ(dir.claim("K.app", "new"), 0);
        name = dir.name();
        struct stat info {};
        ASSERT_EQ(::fstatat(dir_.fd(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        dir.descriptor() = OpenFile(sys::open_directory_at(dir_.fd(), name.c_str()));
        ASSERT_EQ(::mkdirat(dir.descriptor().fd(), "Contents", 0755), 0);
    }
    EXPECT_FALSE(exists(name.c_str()));
    {
        // Not opened: whatever is in it may be someone else's, and stays.
        launcher_bundle::RunEntry dir(dir_.fd(), launcher_bundle::RunEntry::Kind::kDirectory);
        ASSERT_EQ(dir.claim("K.app", "new"), 0);
        name = dir.name();
        const std::string inside = name + "/theirs";
        ASSERT_EQ(::mkdirat(dir_.fd(), inside.c_str(), 0755), 0);
    }
    EXPECT_TRUE(exists(name.c_str()));
}

// A directory removed while open takes no new entry, for root neither.
TEST_F(Scratch, RunEntryClaimGivesTheFailure) {
    ASSERT_EQ(::mkdirat(dir_.fd(), "gone", 0755), 0);
    const OpenFile gone(sys::open_directory_at(dir_.fd(), "gone"));
    ASSERT_GE(gone.fd(), 0);
    ASSERT_EQ(::unlinkat(dir_.fd(), "gone", AT_REMOVEDIR), 0);
    for (auto kind : {launcher_bundle::RunEntry::Kind::kFile, launcher_bundle::RunEntry::Kind::kDirectory}) {
        launcher_bundle::RunEntry entry(gone.fd(), kind);
        EXPECT_EQ(entry.claim("x", "tmp"), ENOENT);
        EXPECT_EQ(entry.name(), "");
        EXPECT_EQ(entry.descriptor().fd(), -1);
    }
}

}  // namespace
