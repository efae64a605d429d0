/*
 * Checks the text helpers and the argument parser of the launcher checker. Tables drive the
 * escaping, the line ends and the arguments, with a parameterized test for each; the other helpers
 * have plain tests with a few traced values. line_end_after and value_facts are also what
 * bounded_line_test.cpp measures the bounded reader against, so an error in them would mislead
 * that comparison too.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_check/arguments.hpp"
#include "launcher_check/subject.hpp"
#include "line_reference.hpp"
#include "text/quote.hpp"

namespace {

using namespace std::string_literals;
using namespace launcher_check;
using namespace text;

// A test name made of a row's description: letters and digits kept, the rest "_".
std::string row_name(std::string_view what) {
    std::string name(what);
    for (char& c : name) {
        // isalnum is undefined for negative values other than EOF, and a byte from 0x80 up is
        // negative where char is signed, hence the cast. "byte-order mark" becomes
        // "byte_order_mark"; two rows of one table must not end up with the same name, which
        // GoogleTest refuses.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

struct EscapeCase {
    const char* what;
    std::string bytes;
    std::string text;  // quote_bytes
    std::string json;  // json_string
};

void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.what; }

class EscapeTest : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTest, ForAPersonAndForJson) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(quote_bytes(c.bytes), c.text);
    EXPECT_EQ(json_string(c.bytes), c.json);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, EscapeTest,
    testing::Values(
        EscapeCase{"plain path", "/opt/prog", "\"/opt/prog\"", "\"/opt/prog\""},
        EscapeCase{"empty", "", "\"\"", "\"\""},
        EscapeCase{"quote and backslash", "a\"b\\c", R"("a\"b\\c")", R"("a\"b\\c")"},
        EscapeCase{"tab CR LF", "\t\r\n", R"("\t\r\n")", R"("\u0009\u000d\u000a")"},
        EscapeCase{"NUL and other controls", "a\0b\x1f\x7f"s, R"("a\x00b\x1F\x7F")",
                   R"("a\u0000b\u001f\u007f")"},
        EscapeCase{"byte-order mark", "\xEF\xBB\xBF/opt", R"("\xEF\xBB\xBF/opt")", R"("\ufeff/opt")"},
        EscapeCase{"well-formed UTF-8 stays", "/Users/j\xC3\xB6rg/\xE2\x82\xAC/\xF0\x9F\x98\x80",
                   "\"/Users/j\xC3\xB6rg/\xE2\x82\xAC/\xF0\x9F\x98\x80\"",
                   "\"/Users/j\xC3\xB6rg/\xE2\x82\xAC/\xF0\x9F\x98\x80\""},
        EscapeCase{"C1 control", "a\xC2\x85z", R"("a\xC2\x85z")", "\"a\xC2\x85z\""},
        EscapeCase{"stray bytes one by one", "\xFF\x80", R"("\xFF\x80")", R"("\\xFF\\x80")"},
        EscapeCase{"sequence cut off by the end", "a\xE2\x82", R"("a\xE2\x82")", R"("a\\xE2\\x82")"},
        EscapeCase{"overlong form", "\xC0\xAF", R"("\xC0\xAF")", R"("\\xC0\\xAF")"},
        EscapeCase{"overlong three-byte form", "\xE0\x80\xAF", R"("\xE0\x80\xAF")", R"("\\xE0\\x80\\xAF")"},
        EscapeCase{"surrogate", "\xED\xA0\x80", R"("\xED\xA0\x80")", R"("\\xED\\xA0\\x80")"},
        EscapeCase{"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\xF4\x90\x80\x80")",
                   R"("\\xF4\\x90\\x80\\x80")"},
        EscapeCase{"lead byte followed by ASCII",
                   "\xC3"
                   "a",
                   R"("\xC3a")", R"("\\xC3a")"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return row_name(info.param.what); });

TEST(HexBytes, EveryByteTwoLowerCaseDigits) {
    // Small bytes keep their leading zero, 0x0A giving "0a", so the text is always twice as long
    // as the input. 0xFF covers a char that is negative where char is signed and must not widen to
    // more digits.
    EXPECT_EQ(hex_bytes("/a\n\0\xFF"s), "2f610a00ff");
    EXPECT_EQ(hex_bytes(""), "");
}

// line_size is the length of the line without its end, so content[line_size], if there is one, is
// the byte that ended it.
struct LineEndCase {
    const char* name;
    std::string content;
    std::size_t line_size;
    LineEnd end;
};

void PrintTo(const LineEndCase& c, std::ostream* os) { *os << c.name << " " << quote_bytes(c.content); }

class LineEndTest : public testing::TestWithParam<LineEndCase> {};

TEST_P(LineEndTest, NamesWhatEndedTheLine) {
    EXPECT_EQ(line_end_after(GetParam().content, GetParam().line_size), GetParam().end);
}

// Only the byte right after a CR can make it a CR LF: in "/p\r\r\n" the line ends at the first CR,
// another CR follows, and the later LF does not count. With nothing after the line, the end of the
// file ended it.
INSTANTIATE_TEST_SUITE_P(Ends, LineEndTest,
                         testing::Values(LineEndCase{"no_line_end", "/p", 2, LineEnd::kEndOfFile},
                                         LineEndCase{"empty", "", 0, LineEnd::kEndOfFile},
                                         LineEndCase{"LF", "/p\nx", 2, LineEnd::kLf},
                                         LineEndCase{"CR_LF", "/p\r\nx", 2, LineEnd::kCrLf},
                                         LineEndCase{"lone_CR", "/p\rx", 2, LineEnd::kCr},
                                         LineEndCase{"CR_as_the_last_byte", "/p\r", 2, LineEnd::kCr},
                                         LineEndCase{"CR_then_CR_LF", "/p\r\r\n", 2, LineEnd::kCr}),
                         [](const testing::TestParamInfo<LineEndCase>& info) {
                             // These names are used as they stand, so they may hold only letters,
                             // digits and underscores.
                             return std::string(info.param.name);
                         });

TEST(ValueFacts, CountsWhatTrimmingTookAtTheStartAndWhatStayed) {
    // The tab and the blank in front are trimmed, which makes leading_trimmed 2, and the blank and
    // CR at the end go too. nul_at counts from the start of the trimmed value: "/opt/a\b" takes
    // positions 0 to 7, so the NUL is at 8. The \x01 stays inside and is the inner control byte;
    // the value ends in "y", not in the backslash.
    const ValueFacts facts = value_facts("\t /opt/a\\b\0x\x01y \r"s);
    EXPECT_EQ(facts.leading_trimmed, 2u);
    EXPECT_TRUE(facts.has_nul);
    EXPECT_EQ(facts.nul_at, 8u);
    EXPECT_TRUE(facts.has_inner_control);
    EXPECT_TRUE(facts.has_backslash);
    EXPECT_FALSE(facts.ends_in_backslash);
    EXPECT_FALSE(facts.is_relative);
    EXPECT_FALSE(facts.starts_with_byte_order_mark);
}

TEST(ValueFacts, ByteOrderMarkMakesTheValueRelative) {
    // The mark is not trimmed, so the value's first byte is 0xEF and not "/", which makes it
    // relative although a slash follows. Its bytes lie above 0x7F and must not be taken for
    // control bytes.
    const ValueFacts facts = value_facts("\xEF\xBB\xBF/opt/prog\\");
    EXPECT_TRUE(facts.starts_with_byte_order_mark);
    EXPECT_TRUE(facts.is_relative);
    EXPECT_TRUE(facts.ends_in_backslash);
    EXPECT_FALSE(facts.has_inner_control);
    EXPECT_FALSE(facts.has_nul);
}

TEST(ValueFacts, EmptyValueIsNotRelative) {
    // Trimming leaves no first byte to compare with "/", so an empty value must not be reported as
    // relative as well. All three bytes count as trimmed at the start.
    const ValueFacts facts = value_facts(" \t ");
    EXPECT_EQ(facts.leading_trimmed, 3u);
    EXPECT_FALSE(facts.is_relative);
}

TEST(SeenBySystem, StopsAtTheFirstNul) {
    // What follows a NUL never reaches a system call that takes a C string, so the "/korvane"
    // added after it is lost and the directory itself is what would be opened.
    EXPECT_EQ(seen_by_system("/opt/p\0/korvane"s), "/opt/p");
    EXPECT_EQ(seen_by_system("/opt/p"), "/opt/p");
}

// The launcher is named after the bundle without ".app". A final slash is used as the separator
// instead of adding another, and further ones are left as given. Where no name remains, as for
// ".app", "." and "/", the name is "launcher".
TEST(BundleLauncherPath, StandsInTheBundleNameInContentsMacOS) {
    EXPECT_EQ(bundle_launcher_path("/Applications/Name.app"), "/Applications/Name.app/Contents/MacOS/Name");
    EXPECT_EQ(bundle_launcher_path("Name.app/"), "Name.app/Contents/MacOS/Name");
    EXPECT_EQ(bundle_launcher_path("Name.app//"), "Name.app//Contents/MacOS/Name");
    EXPECT_EQ(bundle_launcher_path("/tmp/b"), "/tmp/b/Contents/MacOS/b");
    EXPECT_EQ(bundle_launcher_path(".app"), ".app/Contents/MacOS/launcher");
    EXPECT_EQ(bundle_launcher_path("."), "./Contents/MacOS/launcher");
    EXPECT_EQ(bundle_launcher_path("/"), "/Contents/MacOS/launcher");
}

// There is no field for help or version, so rows with those options check just the error and the
// rest of the request.
struct ArgumentsCase {
    const char* name;
    std::vector<std::string> args;
    bool json;
    bool as_launcher;
    std::string subject;
    std::string error;
};

void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.name; }

class ArgumentsTest : public testing::TestWithParam<ArgumentsCase> {};

TEST_P(ArgumentsTest, Parses) {
    const ArgumentsCase& c = GetParam();
    const ParsedArguments parsed = parse_arguments(c.args);
    EXPECT_EQ(parsed.error, c.error);
    // After an error the request is not looked at, so the flags and subject in those rows carry no
    // meaning.
    if (c.error.empty()) {
        EXPECT_EQ(parsed.request.json, c.json);
        EXPECT_EQ(parsed.request.as_launcher, c.as_launcher);
        EXPECT_EQ(parsed.request.subject, c.subject);
    }
}

// --help clears mistakes on either side of it: "-v --help" and "--help a b" give no error, and the
// first word stays the subject. --version, in contrast, refuses company, except that --help after
// it wins. --as-launcher takes the next word whatever it looks like, so "--json" becomes the path
// there, and an empty word is accepted as well. After "--" even "--help" is a path.
INSTANTIATE_TEST_SUITE_P(
    Forms, ArgumentsTest,
    testing::Values(
        ArgumentsCase{"bundle", {"A.app"}, false, false, "A.app", ""},
        ArgumentsCase{"json_after_the_path", {"A.app", "--json"}, true, false, "A.app", ""},
        ArgumentsCase{"json_and_as_launcher", {"--json", "--as-launcher", "x"}, true, true, "x", ""},
        ArgumentsCase{
            "as_launcher_takes_the_next_word", {"--as-launcher", "--json"}, false, true, "--json", ""},
        ArgumentsCase{"as_launcher_with_an_empty_path", {"--as-launcher", ""}, false, true, "", ""},
        ArgumentsCase{"double_dash_ends_the_options", {"--", "-odd.app"}, false, false, "-odd.app", ""},
        ArgumentsCase{"nothing", {}, false, false, "", "no bundle or launcher path given"},
        ArgumentsCase{"only_json", {"--json"}, false, false, "", "no bundle or launcher path given"},
        ArgumentsCase{
            "two_paths", {"a", "b"}, false, false, "", "more than one bundle or launcher path given"},
        ArgumentsCase{
            "as_launcher_without_a_path", {"--as-launcher"}, false, false, "", "--as-launcher needs a path"},
        ArgumentsCase{"unknown_option", {"-v", "a"}, false, false, "", "unknown option -v"},
        ArgumentsCase{"help_with_a_stray_word", {"--help", "a", "b"}, false, false, "a", ""},
        ArgumentsCase{"help_after_a_mistake", {"-v", "--help"}, false, false, "", ""},
        ArgumentsCase{"help_after_version", {"--version", "--help"}, false, false, "", ""},
        ArgumentsCase{
            "version_with_a_path", {"--version", "a"}, false, false, "", "--version takes nothing else"},
        ArgumentsCase{
            "version_with_json", {"--json", "--version"}, false, false, "", "--version takes nothing else"},
        ArgumentsCase{"a_path_that_reads_help", {"--", "--help"}, false, false, "--help", ""}),
    [](const testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.name); });

}  // namespace
