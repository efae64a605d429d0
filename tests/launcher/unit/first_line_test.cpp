/*
 * Checks how the first line of a file is found and trimmed when the content arrives in blocks.
 * read_in_blocks plays the part of the file: it feeds FirstLineReader until the reader wants no
 * more and counts the reads. One table checks the values across several block sizes, another
 * checks the number of reads, and a last test looks at the line before trimming.
 */
#include "launcher/first_line.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// Feeds `content` in blocks of `block_size` the way the file reader does,
// and returns the trimmed value together with how many reads were made.
struct ReadOutcome {
    std::string value;
    // Includes a read that returned nothing because the content was used up.
    std::size_t reads;
};

ReadOutcome read_in_blocks(const std::string& content, std::size_t block_size) {
    launcher::FirstLineReader reader;
    std::size_t at = 0;
    std::size_t reads = 0;
    while (reader.wants_more()) {
        // At the end of the content `at` equals its size, for which substr gives an empty block
        // rather than throwing. That empty block stands for a read that returns 0, and the reader
        // must take it as the end of the file or this loop would not stop.
        const std::string block = content.substr(at, block_size);
        at += block.size();
        ++reads;
        reader.feed(block);
    }
    return {launcher::trim_control_bytes(reader.line()), reads};
}

struct ValueCase {
    const char* what;
    std::string content;
    std::string value;
};

// GoogleTest finds this by name when it prints a parameter. The label keeps a 100 000-byte content
// out of the test output.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.what; }

// "NUL at both ends" -> "NUL_at_both_ends": test names after their rows.
std::string row_name(const char* what) {
    // GoogleTest takes only letters, digits and underscores in these names, and they must differ
    // within a suite, so two labels may not differ in punctuation alone.
    std::string name = what;
    for (char& c : name) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

class LauncherTargetValueTest : public testing::TestWithParam<ValueCase> {};

TEST_P(LauncherTargetValueTest, SameValueWhateverTheBlockSize) {
    const ValueCase& c = GetParam();
    EXPECT_EQ(launcher::launcher_target_value(c.content), c.value) << c.what;
    // Where a block ends must not change the value. Blocks of one byte put the CR and the LF of a
    // pair into different reads, and the other sizes move the boundary to other places in the
    // line.
    for (std::size_t block_size : {1u, 2u, 3u, 7u, 255u, 256u}) {
        EXPECT_EQ(read_in_blocks(c.content, block_size).value, c.value)
            << c.what << ", blocks of " << block_size;
    }
}

// Contents with a NUL carry the `s` suffix, since a plain literal would be cut at its first NUL.
// In the "blanks only" row the path on the second line is not used: a blank first line gives the
// empty value.
INSTANTIATE_TEST_SUITE_P(
    Contents, LauncherTargetValueTest,
    testing::Values(ValueCase{"empty file", "", ""}, ValueCase{"LF only", "\n", ""},
                    ValueCase{"blanks only", " \t \r\n/opt/prog\n", ""},
                    ValueCase{"CR LF and more lines", "  /opt/prog  \r\nsecond\nthird\n", "/opt/prog"},
                    ValueCase{"no line end", "/opt/prog", "/opt/prog"},
                    ValueCase{"lone CR", "/opt/prog\rsecond", "/opt/prog"},
                    ValueCase{"LF CR", "/opt/prog\n\rsecond", "/opt/prog"},
                    ValueCase{"CR after the LF, in the same block", "/opt/prog\nsecond\r", "/opt/prog"},
                    ValueCase{"inner blanks and tabs", "\t/opt/my prog\tx\t\n", "/opt/my prog\tx"},
                    ValueCase{"byte-order mark", "\xEF\xBB\xBF/opt/prog\n", "\xEF\xBB\xBF/opt/prog"},
                    ValueCase{"NUL inside", "/opt/a\0b\n"s, "/opt/a\0b"s},
                    ValueCase{"NUL at both ends", "\0/opt/prog\0\n"s, "/opt/prog"},
                    ValueCase{"Ctrl-Z inside is ordinary", "/opt/\x1Aprog\n", "/opt/\x1Aprog"},
                    ValueCase{"Ctrl-Z at the ends is trimmed", "\x1A/opt/prog\x1A", "/opt/prog"},
                    ValueCase{"bytes above 0x7F", "\xFF/opt/pr\x80og\xA0\n", "\xFF/opt/pr\x80og\xA0"},
                    ValueCase{"0x21 and DEL at the ends are kept", "!/opt/prog\x7F\n", "!/opt/prog\x7F"},
                    ValueCase{"DEL and 0x21 at the ends are kept", "\x7F/opt/prog!\n", "\x7F/opt/prog!"},
                    ValueCase{"100 000-byte line", std::string(100000, 'a') + "\nb",
                              std::string(100000, 'a')}),
    [](const testing::TestParamInfo<ValueCase>& info) { return row_name(info.param.what); });

TEST(FirstLineReader, AsksForNoBlockPastTheOneThatEndsTheLine) {
    struct Case {
        const char* what;
        std::string content;
        std::size_t block_size;
        std::size_t reads;
    };
    // A CR at the very end of a block leaves open whether an LF follows, so it costs one more
    // read; a CR with a byte after it does not. In the last row the LF is byte 1001, and three
    // blocks cover only 768 bytes, so the fourth read finds it.
    const std::vector<Case> cases = {
        {"empty file: one read sees the end", "", 256, 1},
        {"line ends inside the first block", "/opt/prog\nmore", 256, 1},
        {"line without end: a read returns 0", "/opt/prog", 256, 2},
        {"line fills the first block exactly, LF next", std::string(256, 'a') + "\n", 256, 2},
        {"CR in the middle of a block decides at once", "/opt/prog\r\n" + std::string(600, 'x'), 256, 1},
        {"CR as last byte of a block: one more read", std::string(255, 'a') + "\r\n" + std::string(600, 'x'),
         256, 2},
        {"CR as last byte of the file: the extra read sees the end", std::string(255, 'a') + "\r", 256, 2},
        {"LF as last byte of a block needs nothing more",
         std::string(255, 'a') + "\n" + std::string(600, 'x'), 256, 1},
        {"long line spans blocks", std::string(1000, 'a') + "\n" + std::string(5000, 'x'), 256, 4},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_in_blocks(c.content, c.block_size).reads, c.reads) << c.what;
    }
}

TEST(FirstLineReader, KeepsTheLineUntrimmed) {
    launcher::FirstLineReader reader;
    // The CR ends this block, so the reader must ask for more. The LF that follows belongs to the
    // same line end, and neither byte shows up in the line, while the blanks stay.
    reader.feed("  /opt/prog \r");
    ASSERT_TRUE(reader.wants_more());
    reader.feed("\nnext");
    EXPECT_FALSE(reader.wants_more());
    EXPECT_EQ(reader.line(), "  /opt/prog ");
}

}  // namespace
