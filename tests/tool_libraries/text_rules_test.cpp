// The small text rules the tools share: a name's affixes, the bundle suffix,
// the one UTF-8 sequence rule, the bytes the launcher trims and the control
// bytes that quoting writes by number.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "launcher/first_line.hpp"
#include "text/affixes.hpp"
#include "text/control_byte.hpp"
#include "text/path_text.hpp"
#include "text/utf8.hpp"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(Affixes, ByTheEdges) {
    const struct {
        std::string_view text, affix;
        bool starts, ends;
    } cases[] = {
        {"", "", true, true},
        {"abc", "", true, true},
        {"", "a", false, false},
        {"abc", "abc", true, true},
        {"ab", "abc", false, false},  // longer than the text
        {"abc", "ab", true, false},
        {"abc", "bc", false, true},
        {"a\0b"sv, "a\0"sv, true, false},  // NUL is a byte like any other
        {"xAPP", "app", false, false},     // byte for byte, no case folding
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::starts_with(c.text, c.affix), c.starts) << c.text << " / " << c.affix;
        EXPECT_EQ(text::ends_with(c.text, c.affix), c.ends) << c.text << " / " << c.affix;
    }
}

TEST(BundleStem, TakesOnlyTheSuffixItself) {
    const struct {
        std::string_view name;
        std::optional<std::string> stem;
    } cases[] = {
        {"Korvane.app", "Korvane"},     {".app", ""},  // the value rules refuse the empty NAME later
        {"a.app.app", "a.app"},         {"Korvane.APP", std::nullopt},
        {"Korvane.app/", std::nullopt},  // a path's slashes are the caller's to drop
        {"app", std::nullopt},          {"", std::nullopt},
        {"Korvane.ap", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(text::bundle_stem(c.name), c.stem) << c.name;
}

TEST(Utf8SequenceLength, AtTheEdgesOfEachLead) {
    const struct {
        const char* what;
        std::string bytes;
        std::size_t at;
        std::size_t length;
    } cases[] = {
        {"ASCII", "a", 0, 1},
        {"NUL", "\0"s, 0, 1},
        {"lone continuation", "\x80", 0, 0},
        {"C0 overlong lead", "\xc0\x80", 0, 0},
        {"C1 overlong lead", "\xc1\xbf", 0, 0},
        {"smallest two-byte", "\xc2\x80", 0, 2},
        {"two-byte cut off", "\xc2", 0, 0},
        {"second byte no continuation", "\xc2\x41", 0, 0},
        {"E0 below A0: overlong", "\xe0\x9f\xbf", 0, 0},
        {"E0 at A0", "\xe0\xa0\x80", 0, 3},
        {"ED at 9F: last before surrogates", "\xed\x9f\xbf", 0, 3},
        {"ED at A0: surrogate", "\xed\xa0\x80", 0, 0},
        {"three-byte cut off", "\xe1\x80", 0, 0},
        {"F0 below 90: overlong", "\xf0\x8f\xbf\xbf", 0, 0},
        {"F0 at 90", "\xf0\x90\x80\x80", 0, 4},
        {"F4 at 8F: U+10FFFF", "\xf4\x8f\xbf\xbf", 0, 4},
        {"F4 at 90: past U+10FFFF", "\xf4\x90\x80\x80", 0, 0},
        {"F5 lead", "\xf5\x80\x80\x80", 0, 0},
        {"four-byte third not continuation", "\xf1\x80\x41\x80", 0, 0},
        {"at an offset", "a\xc3\xa9", 1, 2},
        {"cut off at an offset", "a\xe2\x82", 1, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(text::utf8_sequence_length(c.bytes, c.at), c.length) << c.what;
}

// is_utf8 is the sequence rule applied from the start: a malformed sequence
// anywhere, the last one cut off included, fails the whole.
TEST(IsUtf8, EverySequenceFromTheStart) {
    const struct {
        const char* what;
        std::string bytes;
        bool well_formed;
    } cases[] = {
        {"empty", "", true},
        {"mixed lengths", "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true},
        {"malformed in the middle", "a\xc3\xa9\xff\xe2\x82\xac", false},
        {"last sequence cut off", "a\xc3\xa9\xe2\x82", false},
        {"continuation after a whole sequence", "\xc3\xa9\xa9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(text::is_utf8(c.bytes), c.well_formed) << c.what;
}

TEST(TrimmedByte, UpToTheBlankAndNoFurther) {
    const struct {
        unsigned char byte;
        bool trimmed;
    } cases[] = {
        {0x00, true}, {0x09, true},  {0x0A, true},  {0x1A, true},  {0x1F, true},
        {0x20, true}, {0x21, false}, {0x7F, false}, {0x80, false}, {0xFF, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(launcher::is_trimmed_byte(static_cast<char>(c.byte)), c.trimmed) << int{c.byte};
        // The launcher's own trimming follows the same rule, at both ends.
        const std::string line = std::string(1, static_cast<char>(c.byte)) + "/p" + static_cast<char>(c.byte);
        EXPECT_EQ(launcher::trim_control_bytes(line), c.trimmed ? "/p" : line) << int{c.byte};
    }
}

TEST(ControlByte, C0AndDeleteOnly) {
    const struct {
        unsigned char byte;
        bool control;
    } cases[] = {
        {0x00, true}, {0x09, true},  {0x1F, true},  {0x20, false}, {0x7E, false},
        {0x7F, true}, {0x80, false}, {0x9F, false}, {0xFF, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(text::is_control_byte(static_cast<char>(c.byte)), c.control) << int{c.byte};
}

}  // namespace
