/*
 * Checks the rules that turn launcher-bundle's command line into a bundle's fields, or that end
 * the run with a status and a message. Most refusals go through refusal_of, which turns the
 * outcome of a check into one string, so accepted and refused inputs are compared in the same way.
 * Tables of rows cover bundle names, refused values and path lengths, while plain tests cover
 * defaults, the extra Info.plist text and the choice of launcher. The tests work on strings alone:
 * they make no bundle and share no changing state.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstddef>
#include <functional>
#include <string>

#include "launcher_bundle/bundle_arguments.hpp"
#include "launcher_bundle/create_checks.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "row_name.hpp"

namespace {

using namespace launcher_bundle;

// The status and message a check ends the run with; "0 " when it passes.
std::string refusal_of(const std::function<void()>& check) {
    // Only a ToolFailure counts as a refusal; another exception passes through and GoogleTest
    // fails the test. The blank in "0 " keeps a pass in the same "STATUS MESSAGE" shape as a
    // refusal.
    try {
        check();
    } catch (const ToolFailure& failure) {
        return std::to_string(failure.status) + " " + failure.message;
    }
    return "0 ";
}

struct NameCase {
    const char* what;
    std::string app;
    std::string name;     // NAME, when APP is accepted
    std::string refusal;  // refusal_of's text
};

// GoogleTest finds this overload through the argument's namespace and prints the row's words in a
// failure, not the raw bytes of the struct.
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.what; }

class BundleNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(BundleNameTest, IsTheLastNameWithoutApp) {
    const NameCase& c = GetParam();
    // Stays empty when bundle_name throws, since the assignment is then not reached. "/x/.app"
    // also gives an empty name, but passes, so both comparisons are needed to tell the two
    // outcomes apart.
    std::string name;
    EXPECT_EQ(refusal_of([&] { name = bundle_name(c.app); }), c.refusal);
    EXPECT_EQ(name, c.name);
}

// The last path component decides: "/x/Korvane.app/y" is refused because "y" lacks the extension,
// and the message quotes the whole APP. The extension is compared with case, and "app" covers a
// name shorter than the four bytes of ".app". Rows must differ in their letters and digits, as
// row_name turns the rest into "_" and GoogleTest wants unique names.
INSTANTIATE_TEST_SUITE_P(
    Rows, BundleNameTest,
    testing::Values(
        NameCase{"plain", "Korvane.app", "Korvane", "0 "},
        NameCase{"in a directory", "/Applications/Tom's Korvane.app", "Tom's Korvane", "0 "},
        // Left to the NAME rule, which says "is required".
        NameCase{"nothing before the extension", "/x/.app", "", "0 "},
        NameCase{"directory named like a bundle", "/x/Korvane.app/y", "",
                 "64 APP must be named NAME.app: \"/x/Korvane.app/y\""},
        NameCase{"no extension", "Korvane", "", "64 APP must be named NAME.app: \"Korvane\""},
        NameCase{"extension cut short", "Korvane.ap", "", "64 APP must be named NAME.app: \"Korvane.ap\""},
        NameCase{"shorter than the extension", "app", "", "64 APP must be named NAME.app: \"app\""},
        NameCase{"extension in capitals", "Korvane.APP", "",
                 "64 APP must be named NAME.app: \"Korvane.APP\""}),
    [](const testing::TestParamInfo<NameCase>& info) { return row_name(info.param.what); });

TEST(CheckedFieldsTest, DefaultsAsAddLauncherBundleGivesThem) {
    BundleRequest request;
    const BundleFields fields = checked_fields(request, "Tom's Korvane");
    EXPECT_EQ(fields.name, "Tom's Korvane");
    // The apostrophe and the blank each become "-", since an identifier may hold only letters,
    // digits, "-" and the separating dots.
    EXPECT_EQ(fields.identifier, "com.example.Tom-s-Korvane");
    EXPECT_EQ(fields.version, "1.0.0");
    EXPECT_EQ(fields.bundle_version, "1.0.0");
    EXPECT_EQ(fields.copyright, "");
    EXPECT_EQ(fields.category, "");
    EXPECT_EQ(fields.icon_file, "");
    EXPECT_EQ(fields.extra, "");
}

TEST(CheckedFieldsTest, GivenValuesAndTheIconsFileName) {
    BundleRequest request;
    request.identifier = "org.korvane.app";
    request.version = "2.1";
    request.copyright = "© Korvane";
    request.category = "public.app-category.developer-tools";
    request.icon = "/art/v2/korvane icon.icns";
    const BundleFields fields = checked_fields(request, "Korvane");
    EXPECT_EQ(fields.identifier, "org.korvane.app");
    EXPECT_EQ(fields.version, "2.1");
    EXPECT_EQ(fields.bundle_version, "2.1") << "the bundle version follows the version";
    EXPECT_EQ(fields.copyright, "© Korvane");
    EXPECT_EQ(fields.category, "public.app-category.developer-tools");
    EXPECT_EQ(fields.icon_file, "korvane icon.icns");
}

struct ValueCase {
    const char* what;
    std::string name;
    // Changes a default request, so that the refusal comes from what the row sets, or from its
    // name.
    std::function<void(BundleRequest&)> given;
    std::string refusal;
};

void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.what; }

class RefusedValueTest : public testing::TestWithParam<ValueCase> {};

// The value's name on the command line, the rule's reason and the bytes.
TEST_P(RefusedValueTest, NamesTheOptionAndTheValue) {
    const ValueCase& c = GetParam();
    BundleRequest request;
    c.given(request);
    EXPECT_EQ(refusal_of([&] { checked_fields(request, c.name); }), c.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RefusedValueTest,
    testing::Values(
        ValueCase{"empty name", "", [](BundleRequest&) {}, "64 NAME (APP without .app) is required: \"\""},
        ValueCase{
            "name with a semicolon", "a;b", [](BundleRequest&) {},
            "64 NAME (APP without .app) must be a file name without / \\ ; # < > \" $ (the launcher reads a "
            "backslash as a separator; CMake's lists and build rules cannot hold the others): \"a;b\""},
        ValueCase{
            "name before identifier", "a;b", [](BundleRequest& r) { r.identifier = "x"; },
            "64 NAME (APP without .app) must be a file name without / \\ ; # < > \" $ (the launcher reads a "
            "backslash as a separator; CMake's lists and build rules cannot hold the others): \"a;b\""},
        ValueCase{
            "identifier of one part", "K", [](BundleRequest& r) { r.identifier = "korvane"; },
            "64 IDENTIFIER (--identifier) must be reverse-DNS (letters, digits, \"-\", separated by \".\"): "
            "\"korvane\""},
        ValueCase{"version refused before the bundle version it gives", "K",
                  [](BundleRequest& r) { r.version = "1.x"; },
                  "64 VERSION (--version) must be x, x.y or x.y.z: \"1.x\""},
        ValueCase{"bundle version of four parts", "K", [](BundleRequest& r) { r.bundle_version = "1.2.3.4"; },
                  "64 BUNDLE_VERSION (--bundle-version) must be x, x.y or x.y.z: \"1.2.3.4\""},
        ValueCase{"copyright given empty", "K", [](BundleRequest& r) { r.copyright = ""; },
                  "64 COPYRIGHT (--copyright) is required when given: \"\""},
        ValueCase{"copyright with a control byte", "K",
                  [](BundleRequest& r) {
                      // The literal is split because a hex escape takes in every hex digit that
                      // follows, and "b" is one.
                      r.copyright =
                          "a\x1b"
                          "b";
                  },
                  "64 COPYRIGHT (--copyright) must not hold control characters: \"a\\x1Bb\""},
        ValueCase{"category of another kind", "K", [](BundleRequest& r) { r.category = "games"; },
                  "64 CATEGORY (--category) must be public.app-category.KIND, for example "
                  "public.app-category.developer-tools: \"games\""},
        ValueCase{
            "icon named launcher-target", "K", [](BundleRequest& r) { r.icon = "/art/launcher-target"; },
            "64 ICON (the --icon file's name) must not be called launcher-target: \"launcher-target\""}),
    [](const testing::TestParamInfo<ValueCase>& info) { return row_name(info.param.what); });

TEST(CheckedExtraTest, PairsOfAFileUpToTheLimit) {
    // The first argument is the path that messages quote, the second the file's text. A last line
    // without a newline gets one.
    EXPECT_EQ(checked_extra("/x/extra", "<key>K</key><true/>"), "<key>K</key><true/>\n");
    // Blanks alone are no pairs, however many, up to the limit.
    EXPECT_EQ(checked_extra("/x/extra", std::string(kMaxExtraSize, ' ')), "");
}

TEST(CheckedExtraTest, RefusedPastTheLimitAndForTheBundlesOwnKeys) {
    // One byte past the limit is refused even when all of it is blanks, which would otherwise give
    // an empty result: the size is checked before the content is reduced.
    EXPECT_EQ(refusal_of([] { checked_extra("/x/extra", std::string(kMaxExtraSize + 1, ' ')); }),
              "65 INFO_PLIST_EXTRA (--info-plist-extra) \"/x/extra\" is refused: it is larger than 64 KiB.");
    EXPECT_EQ(
        refusal_of([] { checked_extra("/x/extra", "<key>CFBundleExecutable</key><string>x</string>"); }),
        "65 INFO_PLIST_EXTRA (--info-plist-extra) \"/x/extra\" is refused: it sets CFBundleExecutable, "
        "which the bundle's own values set.");
}

TEST(ChosenLauncherTest, TheOptionOverTheInstalledOne) {
    BundleRequest request;
    EXPECT_EQ(chosen_launcher(request, "/usr/local/bin/launcher"), "/usr/local/bin/launcher");
    // From here on the option wins, whether or not an installed launcher is known.
    request.launcher = "/build/launcher";
    EXPECT_EQ(chosen_launcher(request, "/usr/local/bin/launcher"), "/build/launcher");
    EXPECT_EQ(chosen_launcher(request, ""), "/build/launcher");
}

// With neither the option nor an installed launcher there is nothing to fall back on, and the
// message tells the user which option to give.
TEST(ChosenLauncherTest, RefusedWhenNoneIsKnown) {
    EXPECT_EQ(
        refusal_of([] { chosen_launcher(BundleRequest{}, ""); }),
        "66 cannot find the launcher installed with launcher-bundle (libexec/korvane-launcher/launcher of its kit): give --launcher EXE.");
}

// The working directory matters only to rows whose APP is relative; the absolute rows leave it
// empty.
struct AppLengthCase {
    const char* what;
    std::string app;
    std::string name;
    std::string working_directory;
    std::string refusal;  // refusal_of's text
};

void PrintTo(const AppLengthCase& c, std::ostream* os) { *os << c.what; }

class AppLengthTest : public testing::TestWithParam<AppLengthCase> {};

TEST_P(AppLengthTest, RefusedWhenAnInnerPathLeavesNoRoomForTheNul) {
    const AppLengthCase& c = GetParam();
    EXPECT_EQ(refusal_of([&] { check_app_length(c.app, c.name, c.working_directory); }), c.refusal);
}

// With 35 bytes, this is the longest path inside a bundle whose NAME is short. The executable's,
// "/Contents/MacOS/" and NAME, takes 16 bytes more than NAME and overtakes it once NAME has more
// than 19.
const std::string kTarget = "/Contents/Resources/launcher-target";

// APP of `size` bytes, absolute, ending in /NAME.app.
std::string app_of(std::size_t size, const std::string& name) {
    // A size of 10 with "K" gives "/ddd/K.app": one slash, three fillers and the six bytes of the
    // end. The size must be at least one more than the end, as the subtraction is unsigned.
    const std::string end = "/" + name + ".app";
    return "/" + std::string(size - 1 - end.size(), 'd') + end;
}

// The length of the inner path is given without its NUL, while PATH_MAX counts it, so the longest
// usable path has PATH_MAX - 1 bytes.
std::string too_long(const std::string& app, std::size_t inner) {
    return "73 cannot create \"" + app + "\": the files inside it would have paths of up to " +
           std::to_string(inner) + " bytes, longer than the " + std::to_string(PATH_MAX - 1) +
           " bytes a path may have, and the launcher could never open them; make it in a shorter path.";
}

// Long enough for the executable to be the longest path: 16 + 40 = 56 bytes after APP, against 35
// for launcher-target.
const std::string kLongName(40, 'N');

// Each limit is met to the byte. In the relative rows the 7 stands for the working directory's
// first slash, the slash that joins it to APP and the five bytes of "K.app": 1 + (PATH_MAX - 35 -
// 7) + 1 + 5 + 35 is PATH_MAX, which is refused. One "w" fewer leaves room for the NUL and passes.
INSTANTIATE_TEST_SUITE_P(
    Rows, AppLengthTest,
    testing::Values(AppLengthCase{"launcher-target one byte short of the limit",
                                  app_of(PATH_MAX - 1 - kTarget.size(), "K"), "K", "", "0 "},
                    AppLengthCase{"launcher-target at the limit", app_of(PATH_MAX - kTarget.size(), "K"), "K",
                                  "", too_long(app_of(PATH_MAX - kTarget.size(), "K"), PATH_MAX)},
                    AppLengthCase{"the executable longer than launcher-target, at the limit",
                                  app_of(PATH_MAX - 16 - kLongName.size(), kLongName), kLongName, "",
                                  too_long(app_of(PATH_MAX - 16 - kLongName.size(), kLongName), PATH_MAX)},
                    AppLengthCase{"relative, the working directory and its slash counted", "K.app", "K",
                                  "/" + std::string(PATH_MAX - kTarget.size() - 7, 'w'),
                                  too_long("K.app", PATH_MAX)},
                    AppLengthCase{"relative, one byte short", "K.app", "K",
                                  "/" + std::string(PATH_MAX - kTarget.size() - 8, 'w'), "0 "}),
    [](const testing::TestParamInfo<AppLengthCase>& info) { return row_name(info.param.what); });

}  // namespace
