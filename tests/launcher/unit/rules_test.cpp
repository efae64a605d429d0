// Tables for the small text rules: the target executable path, the I/O
// failure lines, the runner result and the crash report.
#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>

#include "launcher/io_failure.hpp"
#include "launcher/report.hpp"
#include "launcher/runner_result.hpp"
#include "launcher/target_path.hpp"

namespace {

using namespace std::string_literals;

// The separator is added only when the directory does not already end in a slash or a backslash.
// Nothing is normalised: "/opt/prog//" keeps both slashes, and an empty directory gives
// "/korvane", at the root. The NUL row needs the s suffix on both literals, since a plain literal
// would end at the NUL.
TEST(TargetExecutablePath, PutsOneSeparatorBeforeTheName) {
    const struct {
        std::string program_dir;
        std::string path;
    } cases[] = {
        {"/opt/prog", "/opt/prog/korvane"},
        {"/opt/prog/", "/opt/prog/korvane"},
        {"/opt/prog//", "/opt/prog//korvane"},
        {"/opt/prog\\", "/opt/prog\\korvane"},
        {"/", "/korvane"},
        {"rel/dir", "rel/dir/korvane"},
        {"", "/korvane"},
        {"/opt/a\0b"s, "/opt/a\0b/korvane"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launcher::target_executable_path(c.program_dir), c.path) << c.program_dir;
    }
}

// Seven different errors share "Access denied", so the text alone does not tell them apart; the
// errno in the label does that for a failing row.
TEST(IoFailureMessage, MapsTheErrorsOfOpeningAndReading) {
    const struct {
        int error;
        const char* message;
    } cases[] = {
        {ENOENT, "File not found"},      {EACCES, "Access denied"},    {EBUSY, "Access denied"},
        {EEXIST, "Access denied"},       {ENOTDIR, "Access denied"},   {EISDIR, "Access denied"},
        {EROFS, "Access denied"},        {ENOTEMPTY, "Access denied"}, {ENFILE, "Too many open files"},
        {EMFILE, "Too many open files"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launcher::io_failure_message(c.error), c.message) << "errno " << c.error;
    }
}

TEST(IoFailureMessage, NamesAnErrorOutsideTheTable) {
    // Every symbol the launcher knows, each against its own number: a name
    // given to the wrong errno shows only here.
    const struct {
        int error;
        const char* symbol;
    } cases[] = {
        {EPERM, "EPERM"},         {EIO, "EIO"},
        {ENXIO, "ENXIO"},         {EBADF, "EBADF"},
        {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},
        {EFAULT, "EFAULT"},       {ENODEV, "ENODEV"},
        {EINVAL, "EINVAL"},       {ETXTBSY, "ETXTBSY"},
        {EFBIG, "EFBIG"},         {ENOSPC, "ENOSPC"},
        {ELOOP, "ELOOP"},         {ENAMETOOLONG, "ENAMETOOLONG"},
        {EOVERFLOW, "EOVERFLOW"}, {EDEADLK, "EDEADLK"},
        {EINTR, "EINTR"},
    };
    // The expected number comes from the platform's own constant, so the table holds where the
    // numbering differs. Where EIO is 5, the line reads "I/O error 5 (EIO)".
    for (const auto& c : cases) {
        EXPECT_EQ(launcher::io_failure_message(c.error),
                  "I/O error " + std::to_string(c.error) + " (" + c.symbol + ")");
    }
    // A number with no known symbol drops the parentheses as well as the name.
    EXPECT_EQ(launcher::io_failure_message(9999), "I/O error 9999");
}

// The rows build raw wait statuses: the exit code sits in the second byte, the signal in the low
// seven bits, and 0x80 marks a core image. An exit gives its code; a signal gives the negated low
// byte with the core bit left in, so 6 | 0x80 is 134 and becomes -134. Of the exit codes here only
// 127 counts as a failure, while 126, 128 and 255 are the program's own results.
TEST(RunnerResult, FromWaitStatus) {
    const struct {
        const char* what;
        int wait_status;
        int result;
        bool failure;
    } cases[] = {
        {"exit 0", 0 << 8, 0, false},
        {"exit 1", 1 << 8, 1, false},
        {"exit 126", 126 << 8, 126, false},
        {"exit 127: runner not started", 127 << 8, 127, true},
        {"exit 128", 128 << 8, 128, false},
        {"exit 255", 255 << 8, 255, false},
        {"killed by 9", 9, -9, true},
        {"killed by 15", 15, -15, true},
        {"killed by 6 with core image", 6 | 0x80, -134, true},
        {"killed by 11 with core image", 11 | 0x80, -139, true},
    };
    for (const auto& c : cases) {
        const int result = launcher::runner_result_from_wait_status(c.wait_status);
        EXPECT_EQ(result, c.result) << c.what;
        EXPECT_EQ(launcher::runner_result_is_failure(result), c.failure) << c.what;
    }
    // This constant is tested directly, because it stands for a result that came from no wait
    // status.
    EXPECT_TRUE(launcher::runner_result_is_failure(launcher::kRunnerResultNoChild));
}

TEST(RunnerResult, FailureMessage) {
    EXPECT_EQ(launcher::runner_failure_message("/usr/bin/osascript", 127),
              "Failed to execute \"/usr/bin/osascript\", error code: 127");
    EXPECT_EQ(launcher::runner_failure_message("/usr/bin/osascript", -9),
              "Failed to execute \"/usr/bin/osascript\", error code: -9");
    EXPECT_EQ(launcher::runner_failure_message("/usr/bin/osascript", -1),
              "Failed to execute \"/usr/bin/osascript\", error code: -1");
}

// Short values are padded with zeros on the left: 0xABCDEF has six digits and gets ten zeros. The
// last row expects a 64-bit uintptr_t.
TEST(Report, AddressesHaveSixteenUpperCaseDigits) {
    EXPECT_EQ(launcher::format_address(0), "0000000000000000");
    EXPECT_EQ(launcher::format_address(0xABCDEF), "0000000000ABCDEF");
    EXPECT_EQ(launcher::format_address(UINTPTR_MAX), "FFFFFFFFFFFFFFFF");
}

// The first frame is the failure address. It appears in the heading and again as the first line of
// the list, and the count of 3 includes it.
TEST(Report, LinesInOrder) {
    launcher::Failure failure{"EInOutError", "Access denied", {}};
    failure.trace.frames[0] = 0x401234;
    failure.trace.frames[1] = 0x400abc;
    failure.trace.frames[2] = 0x7f0000001000;
    failure.trace.count = 3;
    EXPECT_EQ(launcher::format_report(failure),
              "An unhandled exception occurred at $0000000000401234:\n"
              "EInOutError: Access denied\n"
              "  $0000000000401234\n"
              "  $0000000000400ABC\n"
              "  $00007F0000001000\n"
              "\n");
}

TEST(Report, AtMostSixteenCallerLines) {
    launcher::Failure failure{"EOutOfMemory", "Out of memory", {}};
    for (auto& frame : failure.trace.frames) frame = 0x1000;
    // One slot for the failure address, the rest for callers, so the trace is full.
    failure.trace.count = 1 + launcher::Trace::kMaxCallers;
    const std::string report = launcher::format_report(failure);
    // The two leading spaces and the line feed keep the heading, which holds the same address
    // followed by a colon, out of the count.
    const std::regex caller("  \\$0000000000001000\n");
    const auto lines =
        std::distance(std::sregex_iterator(report.begin(), report.end(), caller), std::sregex_iterator());
    EXPECT_EQ(lines, 1 + 16);  // the failure address again, then 16 callers
}

// With an empty trace the failure address is written as zeros in both places, and no caller lines
// follow.
TEST(Report, NoFramesStillGivesEveryLine) {
    const launcher::Failure failure{"EOSError", "Failed", {}};
    EXPECT_EQ(launcher::format_report(failure),
              "An unhandled exception occurred at $0000000000000000:\n"
              "EOSError: Failed\n"
              "  $0000000000000000\n"
              "\n");
}

}  // namespace
