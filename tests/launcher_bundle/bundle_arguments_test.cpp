#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "launcher_bundle/bundle_arguments.hpp"
#include "row_name.hpp"

namespace {

using namespace launcher_bundle;

// What parse_request made of the arguments, in one line: the error, or the
// command and each field set.
std::string described(const ParsedRequest& parsed) {
    if (!parsed.error.empty()) return "error: " + parsed.error;
    const BundleRequest& r = parsed.request;
    const char* commands[] = {"none", "create", "retarget", "seal", "check"};
    std::string text = commands[static_cast<int>(r.command)];
    auto add = [&](const char* name, const std::optional<std::string>& value) {
        if (value) text += std::string(" ") + name + "=" + *value;
    };
    if (r.help) text += " help";
    if (r.version_info) text += " version-info";
    if (r.force) text += " force";
    if (r.json) text += " json";
    if (r.verbose) text += " verbose";
    if (r.no_seal) text += " no-seal";
    if (r.replace_signature) text += " replace-signature";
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
    add("machine", r.machine);
    return text;
}

// One command line and the line that described must give for it.
struct ArgumentsCase {
    const char* what;
    // The words after the program's own name, which is not among them.
    std::vector<std::string> args;
    std::string request;
};

// googletest finds this by the argument's type, so it must stay in the same namespace as the
// struct. Without it a failing row would be printed as raw bytes instead of by its title.
void PrintTo(const ArgumentsCase& c, std::ostream* os) { *os << c.what; }

class ParseRequestTest : public testing::TestWithParam<ArgumentsCase> {};

// One comparison covers the error, the command and every field that described prints, so a field
// set by mistake fails the row as well.
TEST_P(ParseRequestTest, ReadsTheCommandLine) {
    EXPECT_EQ(described(parse_request(GetParam().args)), GetParam().request);
}

using Args = std::vector<std::string>;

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
        ArgumentsCase{"check for a machine, verbose", Args{"check", "A.app", "--machine=mac", "--verbose"},
                      "check verbose app=A.app machine=mac"},
        ArgumentsCase{"check for this host", Args{"check", "--machine", "host", "A.app"},
                      "check app=A.app machine=host"},
        ArgumentsCase{"a machine that is neither", Args{"check", "A.app", "--machine", "linux"},
                      "error: --machine takes mac or host"},
        ArgumentsCase{"machine is check's", Args{"retarget", "A.app", "/p", "--machine", "mac"},
                      "error: unknown option --machine"},
        ArgumentsCase{"check of nothing", Args{"check"}, "error: check takes one APP, given none"},
        ArgumentsCase{"seal", Args{"seal", "--replace-signature", "A.app"},
                      "seal replace-signature app=A.app"},
        ArgumentsCase{"seal's flag is not create's",
                      Args{"create", "A.app", "--program-dir", "/p", "--replace-signature"},
                      "error: unknown option --replace-signature"},
        ArgumentsCase{"create's flag is not seal's", Args{"seal", "A.app", "--no-seal"},
                      "error: unknown option --no-seal"},
        ArgumentsCase{"create unsealed", Args{"create", "A.app", "--no-seal", "--program-dir", "/p"},
                      "create no-seal app=A.app dir=/p"},
        ArgumentsCase{"check may not force", Args{"check", "A.app", "--force"},
                      "error: unknown option --force"},
        // The option table's own faults: a row read for the wrong command, a
        // value-taking row last on the line, a row given twice.
        ArgumentsCase{"create's value is not check's", Args{"check", "A.app", "--launcher", "/l"},
                      "error: unknown option --launcher"},
        ArgumentsCase{"create's value is not retarget's", Args{"retarget", "A.app", "/p", "--icon=a.icns"},
                      "error: unknown option --icon"},
        ArgumentsCase{"after retarget --version is no one's",
                      Args{"retarget", "A.app", "/p", "--version", "2"}, "error: unknown option --version"},
        ArgumentsCase{"retarget's flag takes no value", Args{"retarget", "A.app", "/p", "--force=yes"},
                      "error: unknown option --force"},
        ArgumentsCase{"the last option of the table needs its value",
                      Args{"create", "A.app", "--program-dir", "/p", "--launcher"},
                      "error: --launcher needs a value"},
        ArgumentsCase{"a value is taken even when it reads like an option",
                      Args{"create", "A.app", "--program-dir", "/p", "--icon", "--force"},
                      "create app=A.app dir=/p icon=--force"},
        ArgumentsCase{"a value given twice: the last one counts",
                      Args{"create", "A.app", "--program-dir", "/a", "--identifier", "org.a.a",
                           "--program-dir=/b", "--identifier", "org.a.b"},
                      "create app=A.app dir=/b identifier=org.a.b"},
        ArgumentsCase{"a flag given twice", Args{"retarget", "--force", "A.app", "/p", "--force"},
                      "retarget force app=A.app dir=/p"},
        ArgumentsCase{
            "a value option before any command says where it goes", Args{"--launcher", "/l"},
            "error: --launcher comes after a command: launcher-bundle create APP ... --launcher VALUE"},
        ArgumentsCase{"check's flag before any command", Args{"--json", "A.app"},
                      "error: --json comes after a command: launcher-bundle check APP ... --json"},
        // "--" first ends the options before any word could be a command.
        ArgumentsCase{"double dash before any command", Args{"--", "check", "A.app"},
                      "error: no command given"},
        ArgumentsCase{"double dash alone", Args{"--"}, "error: no command given"},
        ArgumentsCase{"help after the options ended is an operand", Args{"--", "--help"},
                      "error: no command given"}),
    [](const testing::TestParamInfo<ArgumentsCase>& info) { return row_name(info.param.what); });

const char* const kCreateSynopsis =
    "launcher-bundle create APP --program-dir DIR [--identifier ID] [--version V]\n"
    "                              [--bundle-version B] [--copyright TEXT] [--category TYPE]\n"
    "                              [--info-plist-extra FILE] [--icon FILE.icns]\n"
    "                              [--launcher EXE] [--force] [--no-seal]\n";

TEST(Usage, CreatesSynopsisIsTheSameInBothHelps) {
    // rfind with position 0 can match only at the start, so the result is 0 when the help begins
    // with this text and npos otherwise. The whole help is printed on a failure, since the two
    // numbers would tell nothing.
    EXPECT_EQ(usage_of(Command::kCreate).rfind(std::string("usage: ") + kCreateSynopsis, 0), 0u)
        << usage_of(Command::kCreate);
    EXPECT_EQ(usage_of(Command::kNone).rfind(std::string("usage: ") + kCreateSynopsis, 0), 0u)
        << usage_of(Command::kNone);
}

// An option a usage names, with its value's name ("" for a flag).
using Named = std::vector<std::pair<std::string, std::string>>;

// The options of the synopsis at the top of `usage`: "[--name VALUE]", or
// without brackets for one the command needs.
Named synopsis_options(const std::string& usage) {
    // Holds only the top of the usage, so that options mentioned in the descriptions further down
    // are not picked up.
    std::string synopsis;
    std::istringstream lines(usage);
    // The synopsis runs as long as lines begin with "usage: " or a space, and the first other line
    // ends it. A blank line does so too: line[0] of an empty string is the terminating NUL, which
    // is valid to read.
    for (std::string line; std::getline(lines, line) && (line.rfind("usage: ", 0) == 0 || line[0] == ' ');)
        synopsis += line + "\n";
    Named named;
    // The first group is the name, the second the value's name, which may not begin with a dash or
    // a bracket. "--program-dir DIR [--identifier ID]" gives DIR and ID, while "[--force]" has no
    // second group, because a bracket and not a space follows the name.
    const std::regex option(R"(\[?(--[a-z-]+)(?: ([^-\[\] \n][^\] \n]*))?)");
    // The matches point into synopsis, which must not change during the loop. A group that took no
    // part converts to an empty string, the mark of a flag.
    for (std::sregex_iterator i(synopsis.begin(), synopsis.end(), option), end; i != end; ++i)
        named.emplace_back((*i)[1], (*i)[2]);
    return named;
}

// The options the usage describes below the synopsis: "  --name VALUE  what".
Named described_options(const std::string& usage) {
    Named named;
    std::istringstream lines(usage);
    for (std::string line; std::getline(lines, line);) {
        // Exactly two spaces and then the dashes: a description that wraps onto a deeper indented
        // line is not taken for an option.
        if (line.rfind("  --", 0) != 0) continue;
        std::istringstream words(line.substr(2));
        std::string name, value;
        std::getline(words, name, ' ');
        // Splitting at single spaces is what tells a flag from an option with a value. In "--force
        // what" the second read stops at once between the two spaces and gives "". A flag
        // described after one space only would have the first word of its description taken as a
        // value.
        std::getline(words, value, ' ');
        named.emplace_back(name, value);
    }
    return named;
}

// What each command's usage names is what the parser takes for that command,
// with or without a value as the usage says, and no other command takes it.
TEST(Usage, EachCommandNamesTheOptionsItTakes) {
    const std::pair<Command, Args> shortest[] = {
        {Command::kCreate, {"create", "A.app", "--program-dir", "/p"}},
        {Command::kRetarget, {"retarget", "A.app", "/p"}},
        {Command::kCheck, {"check", "A.app"}}};
    for (const auto& [command, line] : shortest) {
        const std::string usage = usage_of(command);
        const Named named = synopsis_options(usage);
        EXPECT_EQ(named, described_options(usage)) << usage;
        ASSERT_FALSE(named.empty()) << usage;
        for (const auto& [name, value] : named) {
            for (const auto& [other, other_line] : shortest) {
                Args args = other_line;
                args.push_back(name);
                // A value of choices ("mac|host") takes its first.
                if (!value.empty())
                    args.push_back(value.find('|') == std::string::npos ? "X"
                                                                        : value.substr(0, value.find('|')));
                const Named of_other = synopsis_options(usage_of(other));
                const bool listed =
                    std::find(of_other.begin(), of_other.end(), std::pair(name, value)) != of_other.end();
                EXPECT_EQ(parse_request(args).error, listed ? "" : "unknown option " + name)
                    << name << " after " << other_line[0];
            }
            Args last = line;
            last.push_back(value.empty() ? name + "=X" : name);
            EXPECT_EQ(parse_request(last).error,
                      value.empty() ? "unknown option " + name : name + " needs a value");
        }
    }
}

}  // namespace
