/*
 * Covers an Info.plist from its values to its reading back: escaping, the default identifier,
 * filling the template, listing the launcher's architectures and finding the bundle identifier
 * again. A short template lets each row show its whole output, and the embedded one is then
 * checked for markers left over. Small helpers write Mach-O headers byte by byte, so
 * launcher_architectures can be given thin, universal and cut-short launchers without a real
 * binary. One identifier row reads what render_info_plist wrote, which ties writer and reader
 * together.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "launcher_bundle/info_plist.hpp"
#include "launcher_bundle/launcher_architectures.hpp"
#include "launcher_bundle/value_rules.hpp"
#include "row_name.hpp"

namespace {

using namespace launcher_bundle;

// Shared by the escaping and the identifier tables, both of which turn one string into another.
struct TextCase {
    const char* what;
    std::string in;
    std::string out;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }

class XmlEscapeTest : public testing::TestWithParam<TextCase> {};

TEST_P(XmlEscapeTest, LeavesNoMarkupAndNoMarker) { EXPECT_EQ(xml_escape(GetParam().in), GetParam().out); }

// "@" and "$" become character references, which an XML parser turns back, so a value cannot be
// taken for a template marker or a variable. Escaping twice is not harmless: "&amp;" becomes
// "&amp;amp;", so each value must go through exactly once. Control bytes pass unchanged, and
// refusing them is left to the checks on the values.
INSTANTIATE_TEST_SUITE_P(
    Rows, XmlEscapeTest,
    testing::Values(TextCase{"plain", "Korvane 1.0", "Korvane 1.0"},
                    TextCase{"markup", "<a href=\"x\">&'</a>",
                             "&lt;a href=&quot;x&quot;&gt;&amp;&apos;&lt;/a&gt;"},
                    TextCase{"marker and variable", "@NAME@ $HOME", "&#64;NAME&#64; &#36;HOME"},
                    TextCase{"an escape escaped again", "&amp;", "&amp;amp;"},
                    TextCase{"UTF-8 and controls as they are", "S\xC3\xB6hne\t\x01", "S\xC3\xB6hne\t\x01"}),
    [](const testing::TestParamInfo<TextCase>& info) { return row_name(info.param.what); });

class DefaultIdentifierTest : public testing::TestWithParam<TextCase> {};

TEST_P(DefaultIdentifierTest, AsAddLauncherBundleMakesIt) {
    EXPECT_EQ(default_identifier(GetParam().in), GetParam().out);
}

// The work is done byte by byte: the two bytes of "ö" give two dashes, as "S--hne" shows. A dot in
// the name becomes a dash too, so the name adds just one part to the identifier. An empty name
// leaves the bare prefix, which is no refusal here.
INSTANTIATE_TEST_SUITE_P(
    Rows, DefaultIdentifierTest,
    testing::Values(TextCase{"letters digits and dash kept", "Korvane-2", "com.example.Korvane-2"},
                    TextCase{"blank and apostrophe", "Tom's Korvane", "com.example.Tom-s-Korvane"},
                    TextCase{"each byte of UTF-8", "S\xC3\xB6hne", "com.example.S--hne"},
                    TextCase{"dot and underscore", "a.b_c", "com.example.a-b-c"},
                    TextCase{"empty", "", "com.example."}),
    [](const testing::TestParamInfo<TextCase>& info) { return row_name(info.param.what); });

// A template of every kind of line, so that each row shows the whole output.
constexpr std::string_view kTemplate =
    "<n>@NAME@</n>\n"
    "@IF_ICON@<i>@ICON_FILE@</i>\n"
    "@IF_COPYRIGHT@<c>@COPYRIGHT@</c>\n"
    "@IF_CATEGORY@<t>@CATEGORY@</t>\n"
    "<v>@VERSION@ @BUNDLE_VERSION@</v>\n"
    "@IF_ARCH@<as>\n"
    "@EACH_ARCH@<a>@ARCH@</a>\n"
    "@IF_ARCH@</as>\n"
    "@EXTRA@\n"
    "<id>@IDENTIFIER@</id>";

// One set of fields and the whole text the short template must give for it, newlines included.
struct PlistCase {
    const char* what;
    BundleFields fields;
    std::string plist;
};

void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.what; }

class RenderInfoPlistTest : public testing::TestWithParam<PlistCase> {};

// An @IF_ marker removes its line, newline and all, when its field is empty, and otherwise
// vanishes from the line. @EACH_ARCH@ repeats its line for each architecture. The @EXTRA@ line
// gives way to the extra text, which brings its own newline, so an empty one leaves no blank line.
TEST_P(RenderInfoPlistTest, LineByLine) {
    EXPECT_EQ(render_info_plist(kTemplate, GetParam().fields), GetParam().plist);
}

// The optional fields stay empty. The bundle version "210" differs from the version "2.1" on
// purpose: were the two markers swapped, equal values would hide it.
BundleFields fields_with(std::string name, std::vector<std::string> architectures) {
    BundleFields fields;
    fields.name = std::move(name);
    fields.identifier = "org.korvane.app";
    fields.version = "2.1";
    fields.bundle_version = "210";
    fields.architectures = std::move(architectures);
    return fields;
}

BundleFields every_optional_value() {
    BundleFields fields = fields_with("Korvane", {"arm64"});
    fields.icon_file = "korvane.icns";
    fields.copyright = "\xC2\xA9 Tom & Co";
    fields.category = "public.app-category.games";
    fields.extra = "<key>K</key><true/>\n";
    return fields;
}

// The list is put in order on output: {"x86_64", "arm64"} is written arm64 first. With no
// architectures, both lines around the list go as well, so no empty array is left. The name
// "@IDENTIFIER@" comes out escaped, not replaced by org.korvane.app, although that marker is
// filled further down.
INSTANTIATE_TEST_SUITE_P(
    Rows, RenderInfoPlistTest,
    testing::Values(
        PlistCase{"optional lines left out", fields_with("Korvane", {"arm64"}),
                  "<n>Korvane</n>\n<v>2.1 210</v>\n<as>\n<a>arm64</a>\n</as>\n<id>org.korvane.app</id>"},
        PlistCase{
            "every optional line", every_optional_value(),
            "<n>Korvane</n>\n<i>korvane.icns</i>\n<c>\xC2\xA9 Tom &amp; Co</c>\n<t>public.app-category.games</t>\n"
            "<v>2.1 210</v>\n<as>\n<a>arm64</a>\n</as>\n<key>K</key><true/>\n<id>org.korvane.app</id>"},
        PlistCase{
            "arm64 first whatever the header order", fields_with("K", {"x86_64", "arm64"}),
            "<n>K</n>\n<v>2.1 210</v>\n<as>\n<a>arm64</a>\n<a>x86_64</a>\n</as>\n<id>org.korvane.app</id>"},
        PlistCase{"no arm64 for a thin x86_64 launcher", fields_with("K", {"x86_64"}),
                  "<n>K</n>\n<v>2.1 210</v>\n<as>\n<a>x86_64</a>\n</as>\n<id>org.korvane.app</id>"},
        PlistCase{"no architecture key for a launcher of this host", fields_with("K", {}),
                  "<n>K</n>\n<v>2.1 210</v>\n<id>org.korvane.app</id>"},
        PlistCase{
            "a value that looks like a marker stays a value", fields_with("@IDENTIFIER@", {"arm64"}),
            "<n>&#64;IDENTIFIER&#64;</n>\n<v>2.1 210</v>\n<as>\n<a>arm64</a>\n</as>\n<id>org.korvane.app</id>"}),
    [](const testing::TestParamInfo<PlistCase>& info) { return row_name(info.param.what); });

// The embedded template: every marker is one render_info_plist knows.
TEST(EmbeddedInfoPlistTest, LeavesNoMarker) {
    // Every optional field is set so that every conditional line is kept; a line left out could
    // hide a marker nobody fills. None of these values holds an "@", so one in the output can come
    // only from the template.
    BundleFields fields = every_optional_value();
    fields.architectures = {"arm64", "x86_64"};
    const std::string plist = render_info_plist(kInfoPlistTemplate, fields);
    EXPECT_EQ(plist.find('@'), std::string::npos) << plist;
    // The executable has the bundle's own name. The tabs are part of the match, so a change to the
    // template's indentation must be made here too.
    EXPECT_NE(plist.find("\t<key>CFBundleExecutable</key>\n\t<string>Korvane</string>\n"), std::string::npos);
    EXPECT_NE(plist.find("\t\t<string>arm64</string>\n\t\t<string>x86_64</string>\n"), std::string::npos);
    // The extra pairs must land inside the top dictionary, right before it closes; after </dict>
    // they would belong to nothing.
    EXPECT_NE(plist.find("<key>K</key><true/>\n</dict>\n</plist>\n"), std::string::npos);
}

// Mach-O CPU types: the high byte 0x01 marks the 64-bit form of a family, and the low part is the
// family's number, so 0x0100000C is family 12.
constexpr std::uint32_t kArm64 = 0x0100000C;
constexpr std::uint32_t kX86_64 = 0x01000007;
// A CPU that the reader can name in its damage text but that never enters the list of
// architectures.
constexpr std::uint32_t kPpc64 = 0x01000012;

// Shifts give the same bytes on every host, which copying the integer's memory would not.
// 0xCAFEBABE becomes CA FE BA BE. The four chars in braces make a string of four bytes, zeros
// included.
std::string big_endian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The same value with its lowest byte first: 0xFEEDFACF becomes CF FA ED FE.
std::string little_endian(std::uint32_t value) {
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
            static_cast<char>(value >> 24)};
}

// A thin 64-bit header of no load command: magic and CPU type, as the
// machine writes them.
std::string thin(std::uint32_t cpu) {
    // 4 + 4 + 24 makes 32 bytes, the full size of a 64-bit Mach-O header. The zeros also make the
    // count of load commands 0, so nothing has to follow.
    return little_endian(0xFEEDFACF) + little_endian(cpu) + std::string(24, '\0');
}

// A universal header with `count` in it and an entry for each of `cpus`
// (20 bytes each, or 32 for the 64-bit form), every slice empty at offset 0.
std::string universal(std::vector<std::uint32_t> cpus, bool wide = false, std::uint32_t count = UINT32_MAX) {
    // Universal headers are big-endian whatever CPUs they list, unlike the thin headers inside
    // them.
    std::string head = big_endian(wide ? 0xCAFEBABF : 0xCAFEBABE);
    // UINT32_MAX stands for the true number of entries. A row may claim another: two CPUs with a
    // count of 3 give 8 + 2 * 20 = 48 bytes, and the third entry would start right at the end.
    head += big_endian(count == UINT32_MAX ? static_cast<std::uint32_t>(cpus.size()) : count);
    for (std::uint32_t cpu : cpus) head += big_endian(cpu) + std::string(wide ? 28 : 16, '\0');
    return head;
}

// A universal file whose entries lead to whole thin headers of `cpus`, each
// at its own page as lipo lays them out.
std::string universal_whole(std::vector<std::uint32_t> cpus) {
    std::string file = big_endian(0xCAFEBABE) + big_endian(static_cast<std::uint32_t>(cpus.size()));
    // The same 32 bytes for any CPU, so one measurement serves every entry.
    const std::uint32_t size = static_cast<std::uint32_t>(thin(0).size());
    // The five words of an entry are CPU type, subtype, offset, size and alignment, the last as a
    // power of two: 12 for 4096. Offsets run 4096, 8192 and so on, and must agree with where the
    // next loop puts the headers.
    for (std::size_t i = 0; i < cpus.size(); ++i)
        file += big_endian(cpus[i]) + big_endian(0) + big_endian(static_cast<std::uint32_t>(4096 * (i + 1))) +
                big_endian(size) + big_endian(12);
    for (std::uint32_t cpu : cpus) {
        // Rounds up to the next page. With two CPUs the table ends at 48, so the first header goes
        // to 4096; it ends at 4128, so the second goes to 8192. This matches the offsets above as
        // long as a header fits in one page.
        file.resize(((file.size() + 4095) / 4096) * 4096, '\0');
        file += thin(cpu);
    }
    return file;
}

using Names = std::vector<std::string>;

// One launcher's bytes with both answers, which do not exclude each other: a file can have
// readable architectures and still be damaged.
struct LauncherCase {
    const char* what;
    std::string launcher;
    Names architectures;
    std::string damage;  // the start of what is said, "" for nothing
};

void PrintTo(const LauncherCase& c, std::ostream* os) { *os << c.what; }

class LauncherArchitecturesTest : public testing::TestWithParam<LauncherCase> {};

// The architectures Info.plist lists come from the one Mach-O reader: the
// universal table in header order, or the thin header; a table cut short is
// no list to guess from, and is said to be damage.
TEST_P(LauncherArchitecturesTest, FromTheHeadersAlone) {
    const LauncherArchitectures found = launcher_architectures(GetParam().launcher);
    EXPECT_EQ(found.names, GetParam().architectures);
    EXPECT_EQ(found.damage.substr(0, GetParam().damage.size()), GetParam().damage) << found.damage;
    // Needed beside the prefix comparison, which an empty expectation passes whatever was found.
    // This line makes such a row demand that no damage is reported.
    EXPECT_EQ(found.damage.empty(), GetParam().damage.empty()) << found.damage;
    // The warning exists exactly when there is damage. Its start quotes the whole damage text, not
    // just the row's prefix, and the advice after the colon is left open.
    const std::string warning = damaged_launcher_warning("\"L\"", found);
    EXPECT_EQ(warning.empty(), found.damage.empty()) << warning;
    if (!warning.empty()) {
        EXPECT_EQ(warning.rfind("the launcher \"L\" is a damaged Mach-O file (" + found.damage + "): ", 0),
                  0u)
            << warning;
    }
}

// A whole table gives its names even when its slices are empty, and the damage then starts with
// the first bad slice, even one of a CPU not listed, such as ppc64. A table cut short gives no
// names at all: 8 + 20 + 19 = 47 bytes lack just the last byte of the second entry, and the first
// is dropped too. The ELF bytes carry a length of 8 because the literal ends in a zero byte that
// would otherwise be lost.
INSTANTIATE_TEST_SUITE_P(
    Rows, LauncherArchitecturesTest,
    testing::Values(
        LauncherCase{"thin arm64", thin(kArm64), Names{"arm64"}, ""},
        LauncherCase{"thin x86_64 whatever follows", thin(kX86_64) + std::string(100000, 'x'),
                     Names{"x86_64"}, ""},
        LauncherCase{"thin of another CPU", thin(kPpc64), Names{}, ""},
        LauncherCase{"thin header byte-swapped",
                     big_endian(0xFEEDFACF) + big_endian(kArm64) + std::string(24, '\0'), Names{},
                     "the slice is big-endian"},
        LauncherCase{"thin header cut short", thin(kArm64).substr(0, 20), Names{},
                     "the slice is shorter than a Mach-O header"},
        LauncherCase{"thin 32-bit", little_endian(0xFEEDFACE) + little_endian(7) + std::string(20, '\0'),
                     Names{}, ""},
        LauncherCase{"universal of whole slices", universal_whole({kArm64, kX86_64}),
                     Names{"arm64", "x86_64"}, ""},
        LauncherCase{"universal in header order", universal({kX86_64, kArm64}), Names{"x86_64", "arm64"},
                     "x86_64 slice: "},
        LauncherCase{"universal 64-bit entries", universal({kArm64, kX86_64}, true), Names{"arm64", "x86_64"},
                     "arm64 slice: "},
        LauncherCase{"universal slice of another CPU left out", universal({kPpc64, kArm64}), Names{"arm64"},
                     "ppc64 slice: "},
        LauncherCase{"universal of no slice", universal({}), Names{}, ""},
        LauncherCase{"universal count past the bytes read", universal({kArm64, kX86_64}, false, 3), Names{},
                     "the universal header is cut short at byte 48"},
        LauncherCase{"universal entry cut short", universal({kArm64, kX86_64}).substr(0, 8 + 20 + 19),
                     Names{}, "the universal header is cut short at byte 47"},
        LauncherCase{"shorter than a magic and a CPU", little_endian(0xFEEDFACF) + "\x0c", Names{},
                     "the slice is shorter than a Mach-O header"},
        // The launcher of a Linux host: none a Mac could start, whatever
        // this build was configured for, and no damage to speak of.
        LauncherCase{"ELF",
                     std::string("\x7f"
                                 "ELF\x02\x01\x01\0",
                                 8) +
                         std::string(56, '\0'),
                     Names{}, ""},
        LauncherCase{"script", "#!/bin/sh\nexit 0\n", Names{}, ""}, LauncherCase{"empty", "", Names{}, ""}),
    [](const testing::TestParamInfo<LauncherCase>& info) { return row_name(info.param.what); });

// One property list and the identifier to be read from it; nullopt means that none was found,
// which is kept apart from an empty string.
struct IdentifierCase {
    const char* what;
    std::string plist;
    std::optional<std::string> identifier;
};

void PrintTo(const IdentifierCase& c, std::ostream* os) { *os << c.what; }

class BundleIdentifierTest : public testing::TestWithParam<IdentifierCase> {};

TEST_P(BundleIdentifierTest, OnlyTheTopDictionarysKey) {
    EXPECT_EQ(bundle_identifier_of(GetParam().plist), GetParam().identifier);
}

// The declaration and the DOCTYPE are not elements, so the reader must pass over them. The plist
// element is left open for the rows to close.
const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";

// The key counts only as a direct child of the top dictionary, and only with a string right after
// it. When an array follows, neither the string inside it nor the later string of K is taken. An
// empty string counts as no identifier. A closing tag that matches nothing ends the search without
// a result, although a good pair comes after it.
INSTANTIATE_TEST_SUITE_P(
    Rows, BundleIdentifierTest,
    testing::Values(
        IdentifierCase{"as create writes it", render_info_plist(kInfoPlistTemplate, every_optional_value()),
                       "org.korvane.app"},
        IdentifierCase{
            "after other keys and values",
            kHead + "<dict>\n<key>A</key><array><string>x</string></array>\n<key>B</key><true/>\n"
                    "<key>CFBundleIdentifier</key>\n\t<string>com.example.A</string>\n</dict>\n</plist>\n",
            "com.example.A"},
        IdentifierCase{
            "a nested dictionary's key is another's",
            kHead + "<dict>\n<key>Types</key><dict><key>CFBundleIdentifier</key><string>com.x.Y</string>"
                    "</dict>\n<key>CFBundleIdentifier</key><string>com.x.Z</string></dict></plist>",
            "com.x.Z"},
        IdentifierCase{"only in a nested dictionary",
                       kHead + "<dict><key>T</key><dict><key>CFBundleIdentifier</key><string>com.x.Y</string>"
                               "</dict></dict></plist>",
                       std::nullopt},
        IdentifierCase{"the key's value is no string",
                       kHead + "<dict><key>CFBundleIdentifier</key><array><string>com.x.Y</string></array>"
                               "<key>K</key><string>com.x.Z</string></dict></plist>",
                       std::nullopt},
        IdentifierCase{"the key as a value is no key",
                       kHead + "<dict><key>K</key><string>CFBundleIdentifier</string><key>L</key>"
                               "<string>com.x.Y</string></dict></plist>",
                       std::nullopt},
        IdentifierCase{"a key in a comment is none",
                       kHead +
                           "<dict><!-- <key>CFBundleIdentifier</key> --><key>K</key><string>com.x.Y</string>"
                           "</dict></plist>",
                       std::nullopt},
        IdentifierCase{"an empty string",
                       kHead + "<dict><key>CFBundleIdentifier</key><string/></dict></plist>", std::nullopt},
        IdentifierCase{
            "an element closed that is not open",
            kHead + "<dict></array><key>CFBundleIdentifier</key><string>com.x.Y</string></dict></plist>",
            std::nullopt},
        IdentifierCase{"a tag left open", kHead + "<dict><key>CFBundleIdentifier</key><string", std::nullopt},
        IdentifierCase{"a binary property list", std::string("bplist00\xd1\x01\x02", 11), std::nullopt}),
    [](const testing::TestParamInfo<IdentifierCase>& info) { return row_name(info.param.what); });

}  // namespace
