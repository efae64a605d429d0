// The checker's bounded reader against the launcher's own reader: fed the
// same blocks it asks for the same ones, and what it keeps and counts says
// about the whole line exactly what the launcher's whole line says.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/first_line.hpp"
#include "launcher_check/bounded_line.hpp"
#include "line_reference.hpp"

namespace {

using namespace std::string_literals;
using launcher_check::BoundedLineReader;
using launcher_check::LineEnd;
using launcher_check::ValueFacts;

// The bytes are a std::string because many rows hold NUL bytes, which a C string would end at.
struct Content {
    const char* what;
    std::string bytes;
};

// The contents both comparison tests run over: named rows first, then single bytes placed between
// runs of another kind, then random lines.
std::vector<Content> contents() {
    // Two rows put a CR after 255 bytes, so it is the last byte of a 256-byte block and whether an
    // LF follows cannot be told from that block alone. The long rows go far past the smaller keep
    // sizes, so their facts must come from bytes that are counted but not kept.
    std::vector<Content> rows = {
        {"empty", ""},
        {"only LF", "\n"},
        {"plain line", "/opt/prog\nmore\n"},
        {"no line end", "/opt/prog"},
        {"padding and CR LF", "  /opt/prog  \r\nnext"},
        {"lone CR", "/opt/prog\rsecond"},
        {"CR at the end of the file", "/opt/prog\r"},
        {"blanks only", " \t \x01\n/x"},
        {"byte-order mark", "\xEF\xBB\xBF/opt/prog\n"},
        {"NUL inside", "/opt/prog\0tail\n"s},
        {"NUL at both ends", "\0/opt/prog\0\n"s},
        {"NUL among trailing blanks", "/opt/prog \0 \t\n"s},
        {"tab and DEL inside", "/opt/my\tprog\x7Fx\n"},
        {"backslash inside and at the end", "/a\\b\\\n"},
        {"relative", "prog\n"},
        {"CR ends the first block", std::string(255, ' ') + "\r\nx"},
        {"CR ends the first block, no LF", std::string(255, 'a') + "\rx"},
        {"line of exactly one block", std::string(256, 'a')},
        {"long blank run before the value", std::string(70000, ' ') + "/opt/prog\n"},
        {"long value", "/" + std::string(100000, 'a') + "\n"},
        {"NUL far into a long value", "/" + std::string(80000, 'a') + "\0b"s + std::string(500, 'c')},
        {"long trailing blanks", "/opt/prog" + std::string(70000, '\0') + "\n"},
        {"long inner blanks", "/opt" + std::string(70000, '\t') + "prog\n"},
    };
    // One byte on either side of a boundary, alone among sixteen of the other
    // kind on each side, so that a test of eight bytes at once must find it.
    for (const char b : "\x21\x7F\x80\xA1\xFF"s) {
        // The value is the single byte b, with 16 bytes trimmed before it. Bytes from 0x80 up are
        // negative where char is signed, so a signed comparison with the blank would wrongly trim
        // them.
        rows.push_back({"one visible byte among blanks", std::string(16, ' ') + b + std::string(16, '\0')});
    }
    // The s suffix matters here: a range-for over a plain literal would also visit its terminating
    // NUL, and the first byte wanted is a NUL itself.
    for (const char b : "\x00\x1F\x20"s) {
        rows.push_back({"one low byte inside a value", std::string(16, 'a') + b + std::string(16, '\xA1')});
    }
    // Short random lines over the bytes that matter, for the corners no row names.
    std::mt19937 random(15);
    const std::string alphabet = "\0\t\n\r /\\a\x1F\x21\x7F\x80\xA1\xFF\xEF\xBB\xBF"s;
    // Both bounds of this distribution are included, hence size() - 1. The fixed seed repeats the
    // same rows from run to run, but how a distribution uses the generator is left to the standard
    // library, so another library may give other rows.
    std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<std::size_t> length(0, 40);
    for (int i = 0; i < 400; ++i) {
        std::string bytes;
        for (std::size_t n = length(random); n > 0; --n) bytes += alphabet[pick(random)];
        rows.push_back({"random", bytes});
    }
    return rows;
}

// Compares field by field so that a failure names the fact that differs. nul_at is compared even
// when has_nul is false, so both sides must then leave the same value in it.
void expect_same_facts(const ValueFacts& got, const ValueFacts& want) {
    EXPECT_EQ(got.leading_trimmed, want.leading_trimmed);
    EXPECT_EQ(got.starts_with_byte_order_mark, want.starts_with_byte_order_mark);
    EXPECT_EQ(got.has_nul, want.has_nul);
    EXPECT_EQ(got.nul_at, want.nul_at);
    EXPECT_EQ(got.has_inner_control, want.has_inner_control);
    EXPECT_EQ(got.has_backslash, want.has_backslash);
    EXPECT_EQ(got.ends_in_backslash, want.ends_in_backslash);
    EXPECT_EQ(got.is_relative, want.is_relative);
}

TEST(BoundedLineReader, AgreesWithTheLaunchersReaderOnTheWholeLine) {
    for (const Content& c : contents()) {
        // Keeping 3 bytes cuts off most values, so sizes and facts cannot be taken from the kept
        // head. Blocks of one byte part every CR from its LF.
        for (std::size_t keep : {std::size_t{3}, std::size_t{64}, launcher_check::kKeptLineBytes}) {
            for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{256}}) {
                SCOPED_TRACE(std::string(c.what) + ", keep " + std::to_string(keep) + ", blocks of " +
                             std::to_string(block));
                launcher::FirstLineReader launchers;
                BoundedLineReader bounded(keep);
                std::size_t at = 0;
                // The launcher's reader decides how long to go on; the bounded one must want a
                // block whenever it does, and none once it stops.
                while (launchers.wants_more()) {
                    ASSERT_TRUE(bounded.wants_more());
                    // At the end of the contents this is an empty view, which tells both readers
                    // that the file has ended. `at` grows by what was really taken, so it never
                    // passes the size and substr cannot throw.
                    const std::string_view next = std::string_view(c.bytes).substr(at, block);
                    at += next.size();
                    launchers.feed(next);
                    bounded.feed(next);
                }
                EXPECT_FALSE(bounded.wants_more());
                const std::string& line = launchers.line();
                const std::string value = launcher::trim_control_bytes(line);
                EXPECT_EQ(bounded.line_size(), line.size());
                EXPECT_EQ(bounded.line_head(), line.substr(0, keep));
                // A line of exactly `keep` bytes is still complete; one byte more makes it
                // incomplete.
                EXPECT_EQ(bounded.line_complete(), line.size() <= keep);
                EXPECT_EQ(bounded.value_size(), value.size());
                EXPECT_EQ(bounded.value_head(), value.substr(0, keep));
                EXPECT_EQ(bounded.value_complete(), value.size() <= keep);
                // The reference gets just the first `at` bytes, those the readers were fed, so
                // both judge the line end from the same input.
                EXPECT_EQ(bounded.line_end(), launcher_check::line_end_after(
                                                  std::string_view(c.bytes).substr(0, at), line.size()));
                expect_same_facts(bounded.facts(), launcher_check::value_facts(line));
            }
        }
    }
}

TEST(BoundedLineReader, HoldsNoMoreThanItKeeps) {
    BoundedLineReader reader(16);
    const std::string block(4096, 'a');
    // No line end ever comes, so the reader goes on wanting more while its sizes reach 4,096,000
    // and its heads stay at 16 bytes.
    for (int i = 0; i < 1000; ++i) reader.feed(block);
    EXPECT_TRUE(reader.wants_more());
    EXPECT_EQ(reader.line_size(), 4096u * 1000u);
    EXPECT_EQ(reader.value_size(), 4096u * 1000u);
    EXPECT_EQ(reader.line_head(), std::string(16, 'a'));
    EXPECT_EQ(reader.value_head(), std::string(16, 'a'));
    // A string may reserve more than it holds, so the limit is 64 rather than the 16 bytes kept.
    EXPECT_LE(reader.line_head().capacity(), 64u);
}

// A hole of a sparse file is counted, not read: feed_nuls of a run of NUL
// bytes leaves the reader as feed of those bytes does.
TEST(BoundedLineReader, CountsARunOfNulsAsIfFedThem) {
    // Longer than either block size, so some blocks consist of NUL bytes alone. The 2000 bytes of
    // "holes only" split into seven blocks of 256 and one of 208, each of them a hole.
    const std::string holes(1000, '\0');
    std::vector<Content> rows = contents();
    rows.push_back({"holes only", holes + holes});
    rows.push_back({"holes, then the value", holes + "/opt/prog" + holes + "\n"});
    rows.push_back({"the value, then holes, then a line end", "/opt/prog" + holes + holes + "x\r\n"});
    rows.push_back({"blanks and holes around the value", " " + holes + "/opt/prog" + holes + " "});
    // 7 * 256 bytes: a hole that begins on a block boundary of either size.
    rows.push_back({"a value of whole blocks, holes, more value",
                    "/" + std::string(7 * 256 - 1, 'a') + holes + holes + "b\n"});
    for (const Content& c : rows) {
        for (std::size_t keep : {std::size_t{3}, std::size_t{64}, launcher_check::kKeptLineBytes}) {
            for (std::size_t block : {std::size_t{7}, std::size_t{256}}) {
                SCOPED_TRACE(std::string(c.what) + ", keep " + std::to_string(keep) + ", blocks of " +
                             std::to_string(block));
                BoundedLineReader fed(keep);
                BoundedLineReader counted(keep);
                for (std::size_t at = 0; fed.wants_more(); at += block) {
                    // `at` grows by a whole block even when fewer bytes were left, so it can pass
                    // the end; without std::min, substr would throw instead of giving the empty
                    // block that ends the file.
                    const std::string_view next =
                        std::string_view(c.bytes).substr(std::min(at, c.bytes.size()), block);
                    fed.feed(next);
                    // An empty block also has no byte other than NUL, so it must be ruled out
                    // first: it marks the end of the file and has to go through feed.
                    const bool hole = !next.empty() && next.find_first_not_of('\0') == std::string_view::npos;
                    // feed_nuls is called only while in_line() holds; at other times the NUL bytes
                    // are fed as bytes like the rest.
                    if (hole && counted.in_line()) {
                        counted.feed_nuls(next.size());
                    } else {
                        counted.feed(next);
                    }
                }
                EXPECT_FALSE(counted.wants_more());
                EXPECT_EQ(counted.line_size(), fed.line_size());
                EXPECT_EQ(counted.line_head(), fed.line_head());
                EXPECT_EQ(counted.value_size(), fed.value_size());
                EXPECT_EQ(counted.value_head(), fed.value_head());
                EXPECT_EQ(counted.line_end(), fed.line_end());
                expect_same_facts(counted.facts(), fed.facts());
            }
        }
    }
}

}  // namespace
