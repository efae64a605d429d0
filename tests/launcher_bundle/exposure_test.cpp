/*
 * Checks the warnings about files and directories that someone other than root or the user could
 * change. The table tests the wording of a single warning from a mode, an owner and the user's
 * uid, without touching the disk. The other tests build a small tree under /tmp, ask for all
 * warnings on a bundle and a program directory, and remove the tree before they judge the answer.
 * The text pieces kWho and kAdmin keep the expected sentences alike.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher_bundle/exposure.hpp"
#include "row_name.hpp"

namespace {

using launcher_bundle::exposure_warning;
using launcher_bundle::exposure_warnings;

// The uid in me is that of the user who runs the tool; an empty warning means that none is due.
struct ExposureCase {
    const char* what;
    mode_t mode;
    uid_t owner;
    uid_t me;
    std::string warning;
};

void PrintTo(const ExposureCase& c, std::ostream* os) { *os << c.what; }

class ExposureWarningTest : public testing::TestWithParam<ExposureCase> {};

TEST_P(ExposureWarningTest, NamesWhoCouldChangeIt) {
    const ExposureCase& c = GetParam();
    // The first argument arrives already quoted and opens the sentence as it stands.
    EXPECT_EQ(exposure_warning("\"/opt/p\"", c.mode, c.owner, c.me), c.warning);
}

const std::string kWho = ", who could change what the application runs";
// The advice for a root-owned directory its group may write, as macOS ships
// /Applications.
const std::string kAdmin =
    "where that is admin, as macOS gives /Applications (root:admin, 0775), it is the system's own setting, the "
    "group being the machine's administrators, and nothing need be done; otherwise chmod g-w";
// Holds the finding without its advice, so that each row can add its own ending.
const std::string kStranger = "\"/opt/p\" is owned by uid 1001, neither root nor you" + kWho;

// The write bits decide: 0775 has the group's (020), 0757 everyone's (002), and 0644 neither. The
// long advice on the admin group goes only with root's ownership; with owner 1001 the same bit
// gives a plain "chmod g-w". When root runs the tool, uid 1001 is still a stranger. If both the
// mode and the owner are at fault, the mode comes first, in the findings and in the advice.
INSTANTIATE_TEST_SUITE_P(
    Rows, ExposureWarningTest,
    testing::Values(ExposureCase{"root's and closed", 0755, 0, 1000, ""},
                    ExposureCase{"my own and closed", 0755, 1000, 1000, ""},
                    ExposureCase{"readable by everyone is harmless", 0644, 0, 1000, ""},
                    ExposureCase{"group writable", 0775, 0, 1000,
                                 "\"/opt/p\" is writable by its group" + kWho + ": " + kAdmin + "."},
                    ExposureCase{"writable by everyone", 0757, 0, 1000,
                                 "\"/opt/p\" is writable by everyone" + kWho + ": chmod o-w."},
                    ExposureCase{"group and everyone", 0777, 0, 1000,
                                 "\"/opt/p\" is writable by its group and everyone" + kWho +
                                     ": chmod o-w, and as for its group: " + kAdmin + "."},
                    ExposureCase{"someone else's", 0755, 1001, 1000, kStranger + ": chown it to root."},
                    ExposureCase{"a user's when root runs the tool", 0755, 1001, 0,
                                 kStranger + ": chown it to root."},
                    ExposureCase{"someone else's and group writable", 0775, 1001, 1000,
                                 "\"/opt/p\" is writable by its group" + kWho +
                                     ", and is owned by uid 1001, neither root nor you" + kWho +
                                     ": chmod g-w, and chown it to root."},
                    ExposureCase{"someone else's and writable by everyone", 0757, 1001, 1000,
                                 "\"/opt/p\" is writable by everyone" + kWho +
                                     ", and is owned by uid 1001, neither root nor you" + kWho +
                                     ": chmod o-w, and chown it to root."}),
    [](const testing::TestParamInfo<ExposureCase>& info) { return row_name(info.param.what); });

// A group-writable directory above the program directory, reached through a
// link in the program directory's path and again by the real path the link
// leads to: one directory, one warning, named as the link's path names it.
TEST(ExposureWarnings, OnceForADirectoryReachedByTwoNames) {
    // An array, since mkdtemp writes the chosen name over the six X's.
    char made[] = "/tmp/exposure-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    char real_root[PATH_MAX];
    // /tmp may itself be a link, as on macOS, and the expected texts need the path with its links
    // resolved.
    ASSERT_NE(::realpath(made, real_root), nullptr);
    const std::string root = real_root;
    const std::string shared = root + "/shared";
    ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
    // The umask takes bits away from mkdir's mode, for example 0775 becomes 0755 under 022; chmod
    // sets them exactly.
    ASSERT_EQ(::chmod(shared.c_str(), 0775), 0);
    ASSERT_EQ(::mkdir((shared + "/prog").c_str(), 0755), 0);
    // The relative target is resolved from the directory that holds the link, so it leads to
    // root's "shared".
    ASSERT_EQ(::symlink("shared", (root + "/link").c_str()), 0);

    const std::vector<std::string> warnings = exposure_warnings(root + "/Absent.app", root + "/link/prog");
    // Removing the tree before the expectations means that a failed one leaves nothing behind; rm
    // removes the link itself and does not follow it.
    const std::string command = "rm -rf '" + root + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    // Directories further up depend on the machine, so only warnings on the shared directory are
    // counted, under either name. The closing quote after "/link" keeps "/link/prog" out of the
    // count.
    std::vector<std::string> about_shared;
    for (const std::string& w : warnings) {
        if (w.find(root + "/shared") != std::string::npos || w.find(root + "/link\"") != std::string::npos) {
            about_shared.push_back(w);
        }
    }
    ASSERT_EQ(about_shared.size(), 1u) << testing::PrintToString(warnings);
    // With position 0, rfind is a test for the beginning of the text; the advice after it is left
    // open.
    EXPECT_EQ(about_shared[0].rfind(
                  "\"" + root + "/link\", above the program directory, is writable by its group", 0),
              0u)
        << about_shared[0];
}

// The sticky bit keeps others from renaming what they do not own, which is
// all a directory above the program directory could be misused for; in the
// program directory itself, or the bundle, anyone who may write may also put
// a korvane or a launcher-target of their own there.
TEST(ExposureWarnings, TheStickyBitExcusesOnlyTheDirectoriesAboveTheProgramDirectory) {
    char made[] = "/tmp/exposure-XXXXXX";
    ASSERT_NE(::mkdtemp(made), nullptr);
    char real_root[PATH_MAX];
    ASSERT_NE(::realpath(made, real_root), nullptr);
    const std::string root = real_root;
    const std::string above = root + "/shared";
    const std::string program_dir = above + "/prog";
    const std::string app = root + "/Tool.app";
    // Parents stand before their children, because mkdir makes one level at a time.
    for (const std::string& dir : {above, program_dir, app, app + "/Contents", app + "/Contents/Resources"})
        ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0) << dir;
    // All three get the same mode, the sticky bit and write access for everyone but not for the
    // group, so that only their place can explain a different answer.
    for (const std::string& dir : {above, program_dir, app + "/Contents/Resources"})
        ASSERT_EQ(::chmod(dir.c_str(), 01757), 0) << dir;

    const std::vector<std::string> warnings = exposure_warnings(app, program_dir);
    const std::string command = "rm -rf '" + root + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string everyone = " is writable by everyone" + kWho + ": chmod o-w.";
    // The whole list is compared: the bundle's directory comes first, then the program directory,
    // and neither "shared" nor the directories above it, such as a sticky /tmp, may add a warning.
    EXPECT_EQ(warnings, (std::vector<std::string>{"\"" + app + "/Contents/Resources\"" + everyone,
                                                  "\"" + program_dir + "\"" + everyone}));
}

}  // namespace
