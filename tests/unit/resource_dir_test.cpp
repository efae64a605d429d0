/*
 * Checks how launcher::resource_dir_from turns a launcher's path, a home directory and a working
 * directory into the Resources directory, comparing the result as text. A table of cases passes
 * home and working directory as plain strings and covers the path rules. A separate test passes
 * them as callables that count their calls, to show that each is asked for only when the path
 * depends on it.
 */
#include "resource_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Case {
    const char* launcher_path;
    const char* home;
    const char* cwd;
    const char* expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in Case's namespace.
// Without it a failing parameter would be printed as the raw bytes of four pointers.
void PrintTo(const Case& c, std::ostream* os) { *os << c.launcher_path; }

class ResourceDirTest : public testing::TestWithParam<Case> {};

// The rule behind the rows: drop the last component, go up one directory, add "Resources/". So
// "/usr/local/bin/x" gives "/usr/local/bin", then "/usr/local", then "/usr/local/Resources/".
TEST_P(ResourceDirTest, FollowsTheTextRules) {
    const Case& c = GetParam();
    EXPECT_EQ(launcher::resource_dir_from(c.launcher_path, c.home, c.cwd), c.expected)
        << "launcher path: " << c.launcher_path << ", HOME: " << c.home << ", cwd: " << c.cwd;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ResourceDirTest,
    testing::Values(
        Case{"/Applications/A.app/Contents/MacOS/x", "", "/elsewhere", "/Applications/A.app/Contents/Resources/"},
        Case{"A.app/Contents/MacOS/x", "", "/Users/u", "/Users/u/A.app/Contents/Resources/"},
        Case{"x", "", "/Users/u/A.app/Contents/MacOS", "/Users/u/A.app/Contents/Resources/"},
        Case{"./x", "", "/", "/Resources/"},
        Case{"A.app/Contents/MacOS/x", "", "", "/A.app/Contents/Resources/"},
        Case{"", "", "/u/A.app/Contents/MacOS", "/u/A.app/Contents/Resources/"},
        Case{"", "", "", "/Resources/"},
        Case{"~/A.app/Contents/MacOS/x", "/Users/u", "/c", "/Users/u/A.app/Contents/Resources/"},
        Case{"~/A.app/Contents/MacOS/x", "/Users/u/", "/c", "/Users/u/A.app/Contents/Resources/"},
        Case{"~/A.app/Contents/MacOS/x", "", "/c", "/A.app/Contents/Resources/"},
        Case{"~/A.app/Contents/MacOS/x", "h", "/c", "/c/h/A.app/Contents/Resources/"},
        Case{"~/A.app/Contents/MacOS/x", "/", "/c", "/A.app/Contents/Resources/"},
        Case{"~\\A.app\\Contents\\MacOS\\x", "/Users/u", "/c", "/Users/u/A.app/Contents/Resources/"},
        Case{"~x/A.app/Contents/MacOS/y", "/Users/u", "/c", "/c/~x/A.app/Contents/Resources/"},
        Case{"/x/~/A.app/Contents/MacOS/y", "/Users/u", "/c", "/x/~/A.app/Contents/Resources/"},
        Case{"/tmp/a\\b/A.app/Contents/MacOS/x", "", "/c", "/tmp/a/b/A.app/Contents/Resources/"},
        Case{"/A.app/Contents/MacOS/la\\un", "", "/c", "/A.app/Contents/MacOS/Resources/"},
        Case{"/Applications//A.app/Contents///MacOS/x", "", "/c", "/Applications/A.app/Contents/Resources/"},
        Case{"//Apps/A.app/Contents/MacOS/x", "", "/c", "//Apps/A.app/Contents/Resources/"},
        Case{"///Apps/A.app/Contents/MacOS/x", "", "/c", "//Apps/A.app/Contents/Resources/"},
        Case{"//Apps/x", "", "/c", "//Resources/"},
        Case{"//../x", "", "/c", "/Resources/"},
        Case{"/A.app/Contents/MacOS/./x", "", "/c", "/A.app/Contents/Resources/"},
        Case{"/A.app/Contents/MacOS/././x", "", "/c", "/A.app/Contents/Resources/"},
        Case{"/A.app/Contents/MacOS/../MacOS/x", "", "/c", "/A.app/Contents/Resources/"},
        Case{"/a/../../b/x", "", "/c", "/Resources/"},
        Case{"../x", "", "/u/v/w", "/u/Resources/"},
        Case{"./../x", "", "/", "/Resources/"},
        Case{"/usr/local/bin/x", "", "/c", "/usr/local/Resources/"},
        Case{"/x", "", "/c", "/Resources/"},
        Case{"/A.app/Contents/MacOS/", "", "/c", "/A.app/Contents/Resources/"},
        Case{"/...app/Contents/..x/y", "", "/c", "/...app/Contents/Resources/"}));

TEST(ResourceDir, ReadsHomeAndCwdOnlyWhenThePathNeedsThem) {
    int home_reads = 0;
    int cwd_reads = 0;
    // Both callables count by reference, and the counts run on through the three calls below
    // without a reset.
    auto home = [&] { ++home_reads; return std::string("/h"); };
    auto cwd = [&] { ++cwd_reads; return std::string("/c"); };

    EXPECT_EQ(launcher::resource_dir_from("/A.app/Contents/MacOS/x", home, cwd), "/A.app/Contents/Resources/");
    EXPECT_EQ(home_reads, 0);
    EXPECT_EQ(cwd_reads, 0);

    // The home is absolute, so the expanded path needs no working directory and cwd_reads stays 0.
    EXPECT_EQ(launcher::resource_dir_from("~/A.app/Contents/MacOS/x", home, cwd), "/h/A.app/Contents/Resources/");
    EXPECT_EQ(home_reads, 1);
    EXPECT_EQ(cwd_reads, 0);

    // home_reads still being 1 shows that a relative path without "~" did not ask for home again.
    EXPECT_EQ(launcher::resource_dir_from("A.app/Contents/MacOS/x", home, cwd), "/c/A.app/Contents/Resources/");
    EXPECT_EQ(home_reads, 1);
    EXPECT_EQ(cwd_reads, 1);
}

}  // namespace
