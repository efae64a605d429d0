/*
 * Checks which program directories are refused because the launcher would not read them back as
 * written, or could not start the program in them. Each row gives a directory and the whole
 * message expected, empty for one that is accepted. An accepted directory also makes the round
 * trip through launcher_target_content, which writes it, and the launcher's own
 * launcher_target_value, which reads it.
 */
#include <gtest/gtest.h>
#include <limits.h>

#include <string>

#include "launcher/first_line.hpp"
#include "launcher_bundle/program_dir_rule.hpp"
#include "row_name.hpp"

namespace {

using namespace std::string_literals;
using launcher_bundle::launcher_target_content;
using launcher_bundle::program_dir_problem;

struct DirCase {
    const char* what;
    std::string dir;
    std::string problem;  // "" for a directory the launcher reads back as written
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << c.what; }

class ProgramDirTest : public testing::TestWithParam<DirCase> {};

// The rows compare whole messages, so a change of wording in the rule must be made here as well.
const std::string kEmpty = "it is empty, which leaves the bundle without a program directory";
const std::string kMark =
    "it begins with a UTF-8 byte-order mark, which the launcher keeps as part of the path";
const std::string kBreak = "it holds a line break: the launcher reads only the first line";
const std::string kNul = "it holds a NUL byte: the system reads a name only up to it";
const std::string kLeading = "it begins with a blank or control byte, which the launcher trims";
const std::string kTrailing = "it ends with a blank or control byte, which the launcher trims";
const std::string kBackslash =
    "it ends with a backslash, after which the launcher adds no \"/\": it would look for "
    "the file named like the directory plus \"korvane\", not for korvane inside it";
const std::string kRelative = "it is relative: the launcher would resolve it from wherever it is started";

// Each refusal names the first thing the launcher would read otherwise; a
// directory it keeps must also come back from launcher-target unchanged.
TEST_P(ProgramDirTest, AsTheLauncherWouldReadIt) {
    const DirCase& c = GetParam();
    EXPECT_EQ(program_dir_problem(c.dir), c.problem);
    if (c.problem.empty()) {
        // Ties the rule to the launcher's real reader: were the rule to accept a directory that
        // the reader trims or cuts, the two strings would differ here.
        EXPECT_EQ(launcher::launcher_target_value(launcher_target_content(c.dir)), c.dir);
    }
}

// Some rows break two rules and so fix their order: a final line feed is reported as a line break
// and a final NUL as a NUL, not as a trimmed ending. The NUL rows need the s suffix, since a
// string made from a plain literal would stop at the NUL. For the length, "/" and PATH_MAX - 10
// letters make PATH_MAX - 9 bytes; "/korvane" adds 8, which gives PATH_MAX - 1 and leaves one byte
// for the NUL. One letter more is refused.
INSTANTIATE_TEST_SUITE_P(
    Rows, ProgramDirTest,
    testing::Values(DirCase{"empty", "", kEmpty}, DirCase{"byte order mark", "\xEF\xBB\xBF/opt/p", kMark},
                    DirCase{"line feed inside", "/opt/p\nx", kBreak},
                    DirCase{"carriage return inside", "/opt/p\rx", kBreak},
                    DirCase{"line feed at the end", "/opt/p\n", kBreak},
                    // Only a unit can reach this one: no argv element holds a NUL.
                    DirCase{"NUL inside", "/opt/\0p"s, kNul},
                    DirCase{"NUL at the end before the trim rule", "/opt/p\0"s, kNul},
                    DirCase{"leading blank", " /opt/p", kLeading},
                    DirCase{"leading control byte", "\x01/opt/p", kLeading},
                    DirCase{"trailing tab", "/opt/p\t", kTrailing},
                    DirCase{"trailing blank", "/opt/p ", kTrailing},
                    DirCase{"trailing backslash", "/opt/p\\", kBackslash},
                    DirCase{"relative", "opt/p", kRelative}, DirCase{"tilde is relative", "~/p", kRelative},
                    DirCase{"dot is relative", ".", kRelative}, DirCase{"absolute", "/opt/korvane", ""},
                    DirCase{"root", "/", ""}, DirCase{"final slash kept", "/opt/p/", ""},
                    DirCase{"inner blank and tab kept", "/opt/my program\tdir", ""},
                    DirCase{"inner backslash kept", "/opt/a\\b", ""},
                    DirCase{"bytes above 0x7F kept", "/opt/S\xC3\xB6hne\xFF", ""},
                    DirCase{"DEL at the end kept", "/opt/p\x7F", ""},
                    // PATH_MAX counts the NUL: "/korvane" after it must leave room for one.
                    DirCase{"longest program path kept", "/" + std::string(PATH_MAX - 10, 'p'), ""},
                    DirCase{"one byte longer", "/" + std::string(PATH_MAX - 9, 'p'),
                            "it is too long: the program in it, " + std::to_string(PATH_MAX) +
                                " bytes with \"korvane\", is longer than the " +
                                std::to_string(PATH_MAX - 1) +
                                " bytes a path may have, so the launcher could never start it"}),
    [](const testing::TestParamInfo<DirCase>& info) { return row_name(info.param.what); });

TEST(LauncherTargetContentTest, TheDirectoryAndOneLineFeed) {
    EXPECT_EQ(launcher_target_content("/opt/p"), "/opt/p\n");
    // An empty directory is written like any other; refusing it is left to program_dir_problem, so
    // a caller has to ask that first.
    EXPECT_EQ(launcher_target_content(""), "\n");
}

}  // namespace
