#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launcher_bundle/info_plist.hpp"
#include "launcher_bundle/value_rules.hpp"
#include "row_name.hpp"

namespace {

using namespace launcher_bundle;

struct TextCase {
    const char* what;
    std::string in;
    std::string out;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.what; }

class XmlEscapeTest : public testing::TestWithParam<TextCase> {};

TEST_P(XmlEscapeTest, LeavesNoMarkupAndNoMarker) { EXPECT_EQ(xml_escape(GetParam().in), GetParam().out); }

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

struct PlistCase {
    const char* what;
    BundleFields fields;
    std::string plist;
};

void PrintTo(const PlistCase& c, std::ostream* os) { *os << c.what; }

class RenderInfoPlistTest : public testing::TestWithParam<PlistCase> {};

TEST_P(RenderInfoPlistTest, LineByLine) {
    EXPECT_EQ(render_info_plist(kTemplate, GetParam().fields), GetParam().plist);
}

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
    BundleFields fields = every_optional_value();
    fields.architectures = {"arm64", "x86_64"};
    const std::string plist = render_info_plist(kInfoPlistTemplate, fields);
    EXPECT_EQ(plist.find('@'), std::string::npos) << plist;
    EXPECT_NE(plist.find("\t<key>CFBundleExecutable</key>\n\t<string>Korvane</string>\n"), std::string::npos);
    EXPECT_NE(plist.find("\t\t<string>arm64</string>\n\t\t<string>x86_64</string>\n"), std::string::npos);
    EXPECT_NE(plist.find("<key>K</key><true/>\n</dict>\n</plist>\n"), std::string::npos);
}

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

const std::string kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
    "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n";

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
