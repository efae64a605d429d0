/*
 * Checks the rules that decide which values may go into a bundle: well-formed UTF-8, a small
 * pattern matcher, the rule lines applied to each key, and the extra property list pairs an
 * installer may add. The first two are tested alone, through tables of edge cases and very long
 * inputs. The rule lines and the extra pairs are tested through their entry points, both with
 * made-up rules and with the embedded rules and template. Those entry points return text and fill
 * a second string passed in by the caller, so the tests check the two together.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_bundle/info_plist.hpp"
#include "launcher_bundle/info_plist_extra.hpp"
#include "launcher_bundle/rule_pattern.hpp"
#include "launcher_bundle/value_rules.hpp"
#include "row_name.hpp"

namespace {

using namespace std::string_literals;
using namespace launcher_bundle;

struct Utf8Case {
    const char* what;
    // Raw bytes, not text: many rows are deliberately not valid UTF-8.
    std::string bytes;
    bool well_formed;
};

// Prints the row's title, as the bytes themselves could spoil the test output.
void PrintTo(const Utf8Case& c, std::ostream* os) { *os << c.what; }

class Utf8Test : public testing::TestWithParam<Utf8Case> {};

// The edges of each sequence length, as the CMake side's hex expression must
// draw them too (tests/launcher_bundle/value_table_test.py runs both).
TEST_P(Utf8Test, ByTheEdgesOfEachSequence) { EXPECT_EQ(is_utf8(GetParam().bytes), GetParam().well_formed); }

// The rows come in pairs on either side of a limit. C1 BF would decode to 7F, which fits in one
// byte, so it is overlong. ED A0 80 would be D800, the first surrogate, and F4 90 80 80 would be
// 110000, one past the last code point. A sequence cut short is refused at the end of the text and
// in the middle of it.
INSTANTIATE_TEST_SUITE_P(Rows, Utf8Test,
                         testing::Values(Utf8Case{"empty", "", true},
                                         Utf8Case{"ascii with DEL", "a\x7f", true},
                                         Utf8Case{"smallest two-byte", "\xc2\x80", true},
                                         Utf8Case{"overlong two-byte", "\xc1\xbf", false},
                                         Utf8Case{"lone continuation", "\x80", false},
                                         Utf8Case{"smallest three-byte", "\xe0\xa0\x80", true},
                                         Utf8Case{"overlong three-byte", "\xe0\x9f\xbf", false},
                                         Utf8Case{"last before surrogates", "\xed\x9f\xbf", true},
                                         Utf8Case{"surrogate", "\xed\xa0\x80", false},
                                         Utf8Case{"largest three-byte", "\xef\xbf\xbf", true},
                                         Utf8Case{"overlong four-byte", "\xf0\x8f\xbf\xbf", false},
                                         Utf8Case{"largest code point", "\xf4\x8f\xbf\xbf", true},
                                         Utf8Case{"above the largest", "\xf4\x90\x80\x80", false},
                                         Utf8Case{"five-byte lead", "\xf8\x88\x80\x80\x80", false},
                                         Utf8Case{"truncated at the end", "ab\xe2\x82", false},
                                         Utf8Case{"continuation missing inside", "\xe2\x82x", false}),
                         [](const testing::TestParamInfo<Utf8Case>& info) {
                             // Test names may hold only letters, digits and underscores, so the
                             // title goes through row_name first.
                             return row_name(info.param.what);
                         });

// The three outcomes are kept apart: a pattern that cannot be read must not pass for one that
// found nothing.
struct PatternCase {
    const char* what;
    std::string pattern;
    std::string text;
    PatternSearch expected;
};

void PrintTo(const PatternCase& c, std::ostream* os) { *os << c.what; }

class PatternTest : public testing::TestWithParam<PatternCase> {};

// This is a search, not a full match: "^ab" is found in "abc", and only the anchors in a pattern
// tie it to the ends.
TEST_P(PatternTest, AsCMakeReadsIt) {
    EXPECT_EQ(search_pattern(GetParam().pattern, GetParam().text), GetParam().expected);
}

constexpr auto kFound = PatternSearch::kFound;
constexpr auto kNotFound = PatternSearch::kNotFound;
constexpr auto kUnreadable = PatternSearch::kUnreadable;
// At least two parts joined by dots, each with at least one character, so "korvane" and
// "org..korvane" both fail.
const std::string kIdentifier = "^[A-Za-z0-9-]+(\\.[A-Za-z0-9-]+)+$";
const std::string kVersion = "^[0-9]+(\\.[0-9]+)?(\\.[0-9]+)?$";
const std::string kCategory = "^public\\.app-category\\.[a-z]+(-[a-z]+)*$";
// After the C++ escapes the set holds two backslashes, which count as one. Without anchors, a
// single listed byte anywhere in the text is enough.
const std::string kFileName = "[/\\\\;#<>\"$]";
constexpr std::size_t kMiBSize = std::size_t{1} << 20;
constexpr std::size_t kHalfMiB = kMiBSize / 2;
const std::string kMiB(kMiBSize, 'a');

// Reserves the final size first, so the long rows are built without reallocating. Zero times gives
// an empty string.
std::string repeat(std::string_view part, std::size_t times) {
    std::string out;
    out.reserve(part.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += part;
    return out;
}

// The short rows cover syntax and backtracking. For "^a*ab$" on "aaab" the star has to leave the
// last a to the letter after it. A repeated group that can match nothing must still come to an
// end, as in "^(a?)+b$" on "aaaa". The long rows repeat these shapes at about a mebibyte: "a"
// followed by 524288 times ".a" is 1048577 bytes in 524289 parts. A matcher that recursed once per
// byte or per part could run out of stack there.
INSTANTIATE_TEST_SUITE_P(
    Rows, PatternTest,
    testing::Values(
        PatternCase{"set finds a byte anywhere", kFileName, "Kor;vane", kFound},
        PatternCase{"doubled backslash in a set is one backslash", kFileName, "a\\b", kFound},
        PatternCase{"set finds nothing", kFileName, "Tom's Korvane", kNotFound},
        PatternCase{"dollar inside a set is a byte", kFileName, "a$b", kFound},
        PatternCase{"identifier", kIdentifier, "org.korvane.app-1", kFound},
        PatternCase{"identifier of one part", kIdentifier, "korvane", kNotFound},
        PatternCase{"identifier with an empty part", kIdentifier, "org..korvane", kNotFound},
        PatternCase{"identifier ending in a dot", kIdentifier, "org.korvane.", kNotFound},
        PatternCase{"version of three parts", kVersion, "10.0.3", kFound},
        PatternCase{"version of four parts", kVersion, "1.2.3.4", kNotFound},
        PatternCase{"version with a suffix", kVersion, "1.2-beta", kNotFound},
        PatternCase{"category", kCategory, "public.app-category.developer-tools", kFound},
        PatternCase{"category dot is no wildcard", kCategory, "publicXapp-category.games", kNotFound},
        PatternCase{"category trailing dash", kCategory, "public.app-category.games-", kNotFound},
        PatternCase{"dot or dot dot", "^\\.\\.?$", "..", kFound},
        PatternCase{"three dots", "^\\.\\.?$", "...", kNotFound},
        PatternCase{"unanchored end", "^ab", "abc", kFound},
        PatternCase{"complement set", "^[^0-9]+$", "abc", kFound},
        PatternCase{"star backtracks", "^a*ab$", "aaab", kFound},
        PatternCase{"alternation unreadable", "a|b", "a", kUnreadable},
        PatternCase{"count unreadable", "a{2}", "aa", kUnreadable},
        PatternCase{"open group unreadable", "(ab", "ab", kUnreadable},
        PatternCase{"open set unreadable", "[ab", "ab", kUnreadable},
        PatternCase{"dollar inside unreadable", "a$b", "a", kUnreadable},
        PatternCase{"group that can match nothing, repeated", "^(a*)*b$", "aaab", kFound},
        PatternCase{"group that can match nothing, repeated, no end", "^(a?)+b$", "aaaa", kNotFound},
        PatternCase{"empty group repeated", "^()*a$", "a", kFound},
        // A value of the installer's choosing can be as long as a
        // command line takes: the answer is the pattern's, not the
        // stack's.
        PatternCase{"long identifier", kIdentifier, kMiB + ".b", kFound},
        PatternCase{"long identifier ending in a dot", kIdentifier, kMiB + ".", kNotFound},
        PatternCase{"long identifier of one part", kIdentifier, kMiB, kNotFound},
        PatternCase{"long identifier of many parts", kIdentifier, "a" + repeat(".a", kHalfMiB), kFound},
        PatternCase{"long identifier of many parts, one empty", kIdentifier,
                    "a" + repeat(".a", kHalfMiB) + "..a", kNotFound},
        PatternCase{"long version", kVersion, std::string(kMiBSize, '7') + ".0", kFound},
        PatternCase{"long category", kCategory, "public.app-category.a" + repeat("-a", kHalfMiB), kFound},
        PatternCase{"long category trailing dash", kCategory,
                    "public.app-category.a" + repeat("-a", kHalfMiB) + "-", kNotFound},
        PatternCase{"long file name", kFileName, kMiB, kNotFound},
        PatternCase{"long file name, its last byte refused", kFileName, kMiB + ";", kFound},
        PatternCase{"long star backtracks", "^a*ab$", kMiB + "b", kFound},
        PatternCase{"long star, no end", "^a*ab$", kMiB + "c", kNotFound},
        PatternCase{"long run of a group that can match nothing", "^(a?)+b$", kMiB, kNotFound}),
    [](const testing::TestParamInfo<PatternCase>& info) { return row_name(info.param.what); });

TEST(ValueRulesTest, EmbeddedRulesAreAllReadable) {
    // A rule line the tool cannot read would refuse every value of its key.
    for (const char* key :
         {"NAME", "IDENTIFIER", "VERSION", "BUNDLE_VERSION", "COPYRIGHT", "CATEGORY", "ICON"}) {
        std::string refused;
        // Each key gets a value that its rules accept, so a reason can only come from a rule gone
        // wrong. Category and identifier have a fixed shape; "1" will do for the others. The key
        // is made a std::string because == on two char pointers would compare addresses.
        const std::string value = std::string(key) == "CATEGORY"     ? "public.app-category.games"
                                  : std::string(key) == "IDENTIFIER" ? "org.example.a"
                                                                     : "1";
        EXPECT_EQ(refusal_reason(kValueRules, {{key, value}}, refused), "") << key;
    }
}

TEST(ValueRulesTest, UnreadableRuleRefusesItsKeyAndSaysSo) {
    std::string refused;
    // The value passes the first rule, so the refusal comes from the second, and the message
    // quotes that line whole.
    EXPECT_EQ(refusal_reason("NAME required : is required\nNAME nonsense\n", {{"NAME", "A"}}, refused),
              "has a rule that cannot be read: NAME nonsense");
    EXPECT_EQ(refused, "NAME");
    // This line has the full form, but "sometimes" is no known kind of rule. It refuses the value
    // with the line's own reason instead of being skipped.
    EXPECT_EQ(refusal_reason("NAME sometimes x : never\n", {{"NAME", "A"}}, refused), "never");
}

TEST(ValueRulesTest, FirstFailingRuleOfFirstRefusedValue) {
    std::string refused;
    const std::string rules = "A required : is required\nA match ^x$ : must be x\nB match ^y$ : must be y\n";
    // A passes both of its rules, so the first refusal is B's, and refused names that key.
    EXPECT_EQ(refusal_reason(rules, {{"A", "x"}, {"B", "z"}}, refused), "must be y");
    EXPECT_EQ(refused, "B");
    // An empty A breaks both of its rules and B is wrong too, yet only the first reason comes
    // back.
    EXPECT_EQ(refusal_reason(rules, {{"A", ""}, {"B", "z"}}, refused), "is required");
    EXPECT_EQ(refused, "A");
    EXPECT_EQ(refusal_reason(rules, {{"A", "x"}, {"B", "y"}}, refused), "");
    // refused still held "A" from the call before, so a call that accepts everything must clear
    // it.
    EXPECT_EQ(refused, "");
}

TEST(PlistExtraTest, MarkersBecomeReferencesAndALineFeedEndsThePairs) {
    std::string problem;
    // The dollar and at signs mark places to fill in the template, so they become numeric
    // references, 36 and 64 being their character codes. An XML reader turns them back into the
    // same characters.
    EXPECT_EQ(plist_extra("<key>K</key><string>$HOME @NAME@</string>", kInfoPlistTemplate, problem),
              "<key>K</key><string>&#36;HOME &#64;NAME&#64;</string>\n");
    EXPECT_EQ(problem, "");
    // Blank input is no mistake: the result and the problem are both empty. A refusal also returns
    // an empty result, so a caller has to look at the problem to tell the two apart.
    EXPECT_EQ(plist_extra(" \n\t", kInfoPlistTemplate, problem), "");
    EXPECT_EQ(problem, "");
}

TEST(PlistExtraTest, EveryKeyOfTheTemplateIsOwned) {
    // Optional keys (icon, copyright, category) too: the template's lines
    // are read whatever the bundle leaves out.
    for (const char* key : {"CFBundleExecutable", "CFBundleIconFile", "NSHumanReadableCopyright",
                            "LSApplicationCategoryType", "LSArchitecturePriority"}) {
        std::string problem;
        // The value is an arbitrary <true/>, since the refusal depends on the key's name alone.
        EXPECT_EQ(plist_extra("<key>"s + key + "</key><true/>", kInfoPlistTemplate, problem), "");
        EXPECT_EQ(problem, "it sets "s + key + ", which the bundle's own values set");
    }
}

struct ExtraCase {
    const char* what;
    std::string file;
    std::string problem;  // "" when accepted
};

void PrintTo(const ExtraCase& c, std::ostream* os) { *os << c.what; }

class PlistExtraReferenceTest : public testing::TestWithParam<ExtraCase> {};

// What an XML reader refuses although each byte of it is allowed: a
// reference to a character XML has no place for, and "]]>" in text.
TEST_P(PlistExtraReferenceTest, OnlyWhatAnXmlReaderTakes) {
    std::string problem;
    const std::string extra = plist_extra(GetParam().file, kInfoPlistTemplate, problem);
    EXPECT_EQ(problem, GetParam().problem);
    // An accepted file comes back unchanged except for the line feed at its end, a refused one as
    // nothing. Accepted rows must therefore hold no dollar or at sign, which would be rewritten.
    EXPECT_EQ(extra, GetParam().problem.empty() ? GetParam().file + "\n" : "");
}

// Each refused reference is quoted after this just as it was written, in decimal or hexadecimal.
const std::string kDisallowed = "a reference to a character that XML does not allow in ";

// The limits are tried from both sides: D7FF and E000 enclose the surrogates, and 1114112 is
// 10FFFF plus one. The longest number is ten times 2 to the 64th, plus 10; arithmetic that wrapped
// at 64 bits would see 10, a line feed, and accept it. "]]&gt;" passes because its closing bracket
// is escaped, and "]>" because it has only one square bracket.
INSTANTIATE_TEST_SUITE_P(
    Rows, PlistExtraReferenceTest,
    testing::Values(
        ExtraCase{"tab line feed and the last code point", "<key>K</key><string>&#9;&#xA;&#x10FFFF;</string>",
                  ""},
        ExtraCase{"the edges below and above the surrogates", "<key>K</key><string>&#xD7FF;&#xE000;</string>",
                  ""},
        ExtraCase{"brackets without the closing", "<key>K</key><string>]]&gt;]></string>", ""},
        ExtraCase{"NUL", "<key>K</key><string>&#0;</string>", kDisallowed + "\"&#0;\""},
        ExtraCase{"control character", "<key>K</key><string>&#x1;</string>", kDisallowed + "\"&#x1;\""},
        ExtraCase{"surrogate", "<key>K</key><string>&#xD800;</string>", kDisallowed + "\"&#xD800;\""},
        ExtraCase{"not a character", "<key>K</key><string>&#xFFFE;</string>", kDisallowed + "\"&#xFFFE;\""},
        ExtraCase{"above the last code point", "<key>K</key><string>&#1114112;</string>",
                  kDisallowed + "\"&#1114112;\""},
        ExtraCase{"past any integer", "<key>K</key><string>&#184467440737095516170;</string>",
                  kDisallowed + "\"&#184467440737095516170;\""},
        ExtraCase{"CDATA end in a value", "<key>K</key><string>a]]>b</string>", "\"]]>\" in \"a]]>b\""},
        ExtraCase{"CDATA end in a key", "<key>K]]></key><true/>", "\"]]>\" in \"K]]>\""}),
    [](const testing::TestParamInfo<ExtraCase>& info) { return row_name(info.param.what); });

}  // namespace
