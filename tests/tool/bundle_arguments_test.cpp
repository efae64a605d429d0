/*
 * Checks how parse_request reads launcher-bundle's command lines, with no bundle made or touched.
 * Each row holds the arguments and one line of text; described() turns the parsed result into such
 * a line, and the test compares the two. Because that line names the fields that were set, a row
 * also fails when an option sets something it should not. The rows depend on the exact wording of
 * the errors and on the order in which described() writes the fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_bundle/bundle_arguments.hpp"
#include "row_name.hpp"

namespace {

using namespace launcher_bundle;

// What parse_request made of the arguments, in one line: the error, or the
// command and each field set.
std::string described(const ParsedRequest& parsed) {
    // An error replaces the whole line, so a row that expects one says nothing about the request
    // parsed up to that point.
    if (!parsed.error.empty()) return "error: " + parsed.error;
    const BundleRequest& r = parsed.request;
    // Indexed by the numeric value of the command, so the names must stand in the order of the
    // enumerators. A command added to the enum needs its name here at the same position, or the
    // lookup reads the wrong name or runs past the end.
    const char* commands[] = {"none", "create", "retarget", "check"};
    std::string text = commands[static_cast<int>(r.command)];
    // Tells an option that was not given from one given an empty value: the first adds nothing,
    // the second adds its name and a bare equals sign.
    auto add = [&](const char* name, const std::optional<std::string>& value) {
        if (value) text += std::string(" ") + name + "=" + *value;
    };
    // Flags come first and in a fixed order, whatever the order of the arguments. That is why the
    // row ending in --force expects "create force app=A.app".
    if (r.help) text += " help";
    if (r.version_info) text += " version-info";
    if (r.force) text += " force";
    if (r.json) text += " json";
    // These two are plain strings, so an empty value looks like none at all. The row with
    // "--program-dir=" therefore expects just "create app=A.app", and its point is that no error
    // is given.
    if (!r.app.empty()) text += " app=" + r.app;
    if (!r.program_dir.empty()) text += " dir=" + r.program_dir;
    add("identifier", r.identifier);
    add("version", r.version);
    add("bundle-version", r.bundle_version);
    add("copyright", r.copyright);
    add("category", r.category);
    add("extra", r.info_plist_extra);
    add("icon", r.icon);
    add("launcher", r.launcher);
    return text;
}

// One command line without the program's name, and the line that described() should give for it.
struct ArgumentsCase {
    const char* what;
    std::vector<std::string> args;
    std::string request;
};

// Shows the row's description when a test fails, in place of the raw bytes of the struct.
void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.what; }

class ParseRequestTest : public testing::TestWithParam<ArgumentsCase> {};

// Comparing one string keeps a row short, and a failure prints the expected and the actual line in
// full.
TEST_P(ParseRequestTest, ReadsTheCommandLine) {
    EXPECT_EQ(described(parse_request(GetParam().args)), GetParam().request);
}

using Args = std::vector<std::string>;

// Several rows settle which rule wins. A request for help beats mistakes before or after it, so
// "create A.app --json --help" gives help although create has no --json. That doesn't hold where
// --help is itself a value or follows a double dash. Without help, the first mistake is the one
// reported: "check --force --bogus" names --force. Options may stand before or after the operands,
// and an equals sign splits at its first place, so "--program-dir=/a=b" gives "/a=b".
INSTANTIATE_TEST_SUITE_P(
    Rows, ParseRequestTest,
    testing::Values(
        ArgumentsCase{"nothing", Args{}, "error: no command given"},
        ArgumentsCase{"unknown command", Args{"make", "A.app"}, "error: unknown command make"},
        ArgumentsCase{
            "an option of a command is no command", Args{"--force", "A.app"},
            "error: --force comes after a command: launcher-bundle create|retarget APP ... --force"},
        ArgumentsCase{"an unknown option is no command", Args{"--bogus"}, "error: unknown option --bogus"},
        ArgumentsCase{"a lone dash is no option", Args{"-"}, "error: unknown command -"},
        ArgumentsCase{"help after an unknown command", Args{"make", "--help"}, "none help"},
        ArgumentsCase{"help after an unknown option", Args{"--bogus", "-h"}, "none help"},
        ArgumentsCase{"help with a stray word", Args{"--help", "extra"}, "none help"},
        ArgumentsCase{"help after version", Args{"--version", "--help"}, "none help"},
        ArgumentsCase{"version with an option", Args{"--version", "--json"},
                      "error: --version takes nothing after it"},
        ArgumentsCase{"help after a mistake of a command", Args{"create", "A.app", "--json", "--help"},
                      "create help"},
        ArgumentsCase{"help wins over a missing operand", Args{"retarget", "--help", "A.app"},
                      "retarget help"},
        ArgumentsCase{"a value that reads --help is a value", Args{"check", "--", "--help"},
                      "check app=--help"},
        ArgumentsCase{"an option's value that reads --help",
                      Args{"create", "A.app", "--program-dir", "--help"}, "create app=A.app dir=--help"},
        ArgumentsCase{"the first mistake is the one said", Args{"check", "--force", "--bogus"},
                      "error: unknown option --force"},
        ArgumentsCase{"tool version", Args{"--version"}, "none version-info"},
        ArgumentsCase{"tool version with more", Args{"--version", "x"},
                      "error: --version takes nothing after it"},
        ArgumentsCase{"tool help", Args{"-h"}, "none help"},
        ArgumentsCase{"help of a command", Args{"help", "retarget"}, "retarget help"},
        ArgumentsCase{"help after a command needs no operand", Args{"create", "--help"}, "create help"},
        ArgumentsCase{"create", Args{"create", "A.app", "--program-dir", "/opt/p"},
                      "create app=A.app dir=/opt/p"},
        ArgumentsCase{"options before the operand, with equals",
                      Args{"create", "--program-dir=/opt/p", "A.app"}, "create app=A.app dir=/opt/p"},
        ArgumentsCase{
            "every value of create",
            Args{"create",
                 "A.app",
                 "--program-dir",
                 "/p",
                 "--identifier",
                 "org.a.b",
                 "--version",
                 "2",
                 "--bundle-version=3",
                 "--copyright",
                 "(c)",
                 "--category",
                 "public.app-category.games",
                 "--info-plist-extra",
                 "x.plist",
                 "--icon",
                 "a.icns",
                 "--launcher",
                 "/l",
                 "--force"},
            "create force app=A.app dir=/p identifier=org.a.b version=2 bundle-version=3 copyright=(c) "
            "category=public.app-category.games extra=x.plist icon=a.icns launcher=/l"},
        ArgumentsCase{"a value may begin with a dash", Args{"create", "A.app", "--program-dir", "-p"},
                      "create app=A.app dir=-p"},
        ArgumentsCase{"equals gives an empty value", Args{"create", "A.app", "--program-dir="},
                      "create app=A.app"},
        ArgumentsCase{"equals inside the value kept", Args{"create", "A.app", "--program-dir=/a=b"},
                      "create app=A.app dir=/a=b"},
        ArgumentsCase{"double dash ends the options",
                      Args{"create", "--program-dir", "/p", "--", "--force.app"},
                      "create app=--force.app dir=/p"},
        ArgumentsCase{"a lone dash is an operand", Args{"check", "-"}, "check app=-"},
        ArgumentsCase{"create without program dir", Args{"create", "A.app"},
                      "error: create needs --program-dir DIR"},
        ArgumentsCase{"value missing at the end", Args{"create", "A.app", "--program-dir"},
                      "error: --program-dir needs a value"},
        ArgumentsCase{"two bundles to create", Args{"create", "A.app", "B.app", "--program-dir", "/p"},
                      "error: create takes one APP, given 2: \"A.app\" \"B.app\""},
        ArgumentsCase{"json is check's", Args{"create", "A.app", "--program-dir", "/p", "--json"},
                      "error: unknown option --json"},
        ArgumentsCase{"a flag takes no value", Args{"check", "A.app", "--json=yes"},
                      "error: unknown option --json"},
        ArgumentsCase{"retarget", Args{"retarget", "A.app", "/opt/p", "--force"},
                      "retarget force app=A.app dir=/opt/p"},
        ArgumentsCase{"retarget takes no program dir option",
                      Args{"retarget", "A.app", "--program-dir", "/p"},
                      "error: unknown option --program-dir"},
        ArgumentsCase{"retarget of one operand", Args{"retarget", "A.app"},
                      "error: retarget takes APP and DIR, given 1: \"A.app\""},
        ArgumentsCase{"check", Args{"check", "--json", "A.app"}, "check json app=A.app"},
        ArgumentsCase{"check of nothing", Args{"check"}, "error: check takes one APP, given none"},
        ArgumentsCase{"check may not force", Args{"check", "A.app", "--force"},
                      "error: unknown option --force"}),
    [](const testing::TestParamInfo<ArgumentsCase>& info) { return row_name(info.param.what); });

}  // namespace
