/*
 * Checks the text rules that lead from a launcher path to the resources directory. The table runs
 * the overload that takes HOME and the current directory as plain text, so the rows depend on
 * nothing in the real environment or on disk. The last test runs the overload that takes callables
 * and counts their calls, to show that each input is fetched only when the path needs it.
 */
#include "launcher/resource_dir.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the table. `name` becomes part of the test's name, so it is limited to letters,
// digits and underscores and must be unique. Several rows give a `cwd` that must not turn up in
// the result, which shows that an absolute path ignores it.
struct Case {
    const char* name;
    const char* launcher_path;
    const char* home;
    const char* cwd;
    const char* expected;
};

// Shows the inputs of a failing row in readable form; without it GoogleTest would print the raw
// bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) {
    *os << "launcher path \"" << c.launcher_path << "\", HOME \"" << c.home << "\", cwd \"" << c.cwd << '"';
}

class ResourceDirTest : public testing::TestWithParam<Case> {};

TEST_P(ResourceDirTest, FollowsTheTextRules) {
    const Case& c = GetParam();
    // The arguments are C strings, which convert to string_view but not to a callable, so this
    // picks the text overload.
    EXPECT_EQ(launcher::resource_dir_from(c.launcher_path, c.home, c.cwd), c.expected)
        << "launcher path: " << c.launcher_path << ", HOME: " << c.home << ", cwd: " << c.cwd;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ResourceDirTest,
    testing::Values(
        Case{"absolute", "/Applications/A.app/Contents/MacOS/x", "", "/elsewhere",
             "/Applications/A.app/Contents/Resources/"},
        Case{"relative_to_cwd", "A.app/Contents/MacOS/x", "", "/Users/u",
             "/Users/u/A.app/Contents/Resources/"},
        Case{"bare_name_in_MacOS", "x", "", "/Users/u/A.app/Contents/MacOS",
             "/Users/u/A.app/Contents/Resources/"},
        Case{"dot_slash_at_root", "./x", "", "/", "/Resources/"},
        Case{"relative_to_cwd_root", "A.app/Contents/MacOS/x", "", "/", "/A.app/Contents/Resources/"},
        Case{"relative_with_empty_cwd", "A.app/Contents/MacOS/x", "", "", "/A.app/Contents/Resources/"},
        Case{"empty_path", "", "", "/u/A.app/Contents/MacOS", "/u/A.app/Contents/Resources/"},
        Case{"empty_path_and_cwd", "", "", "", "/Resources/"},
        Case{"tilde_home", "~/A.app/Contents/MacOS/x", "/Users/u", "/c",
             "/Users/u/A.app/Contents/Resources/"},
        Case{"tilde_home_with_final_slash", "~/A.app/Contents/MacOS/x", "/Users/u/", "/c",
             "/Users/u/A.app/Contents/Resources/"},
        Case{"tilde_empty_home", "~/A.app/Contents/MacOS/x", "", "/c", "/A.app/Contents/Resources/"},
        Case{"tilde_relative_home", "~/A.app/Contents/MacOS/x", "h", "/c", "/c/h/A.app/Contents/Resources/"},
        Case{"tilde_home_is_root", "~/A.app/Contents/MacOS/x", "/", "/c", "/A.app/Contents/Resources/"},
        Case{"tilde_backslashes", "~\\A.app\\Contents\\MacOS\\x", "/Users/u", "/c",
             "/Users/u/A.app/Contents/Resources/"},
        Case{"tilde_without_slash_is_a_name", "~x/A.app/Contents/MacOS/y", "/Users/u", "/c",
             "/c/~x/A.app/Contents/Resources/"},
        Case{"tilde_inside_the_path", "/x/~/A.app/Contents/MacOS/y", "/Users/u", "/c",
             "/x/~/A.app/Contents/Resources/"},
        Case{"backslash_in_a_directory", "/tmp/a\\b/A.app/Contents/MacOS/x", "", "/c",
             "/tmp/a/b/A.app/Contents/Resources/"},
        Case{"backslash_in_the_name", "/A.app/Contents/MacOS/la\\un", "", "/c",
             "/A.app/Contents/MacOS/Resources/"},
        Case{"repeated_slashes", "/Applications//A.app/Contents///MacOS/x", "", "/c",
             "/Applications/A.app/Contents/Resources/"},
        Case{"two_leading_slashes_kept", "//Apps/A.app/Contents/MacOS/x", "", "/c",
             "//Apps/A.app/Contents/Resources/"},
        Case{"three_leading_slashes_become_two", "///Apps/A.app/Contents/MacOS/x", "", "/c",
             "//Apps/A.app/Contents/Resources/"},
        Case{"two_leading_slashes_short_path", "//Apps/x", "", "/c", "//Resources/"},
        Case{"two_leading_slashes_dot_dot", "//../x", "", "/c", "/Resources/"},
        Case{"dot_component", "/A.app/Contents/MacOS/./x", "", "/c", "/A.app/Contents/Resources/"},
        Case{"two_dot_components", "/A.app/Contents/MacOS/././x", "", "/c", "/A.app/Contents/Resources/"},
        Case{"dot_dot_component", "/A.app/Contents/MacOS/../MacOS/x", "", "/c", "/A.app/Contents/Resources/"},
        Case{"dot_dot_above_root", "/a/../../b/x", "", "/c", "/Resources/"},
        Case{"dot_dot_from_cwd", "../x", "", "/u/v/w", "/u/Resources/"},
        Case{"dot_slash_dot_dot_at_root", "./../x", "", "/", "/Resources/"},
        Case{"not_in_a_bundle", "/usr/local/bin/x", "", "/c", "/usr/local/Resources/"},
        Case{"file_at_root", "/x", "", "/c", "/Resources/"},
        Case{"path_ending_in_slash", "/A.app/Contents/MacOS/", "", "/c", "/A.app/Contents/Resources/"},
        Case{"dots_in_names", "/...app/Contents/..x/y", "", "/c", "/...app/Contents/Resources/"}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ResourceDir, ReadsHomeAndCwdOnlyWhenThePathNeedsThem) {
    // Both counters run on through the three calls below, so each expectation is a total so far,
    // not the count for one call.
    int home_reads = 0;
    int cwd_reads = 0;
    auto home = [&] {
        ++home_reads;
        return std::string("/h");
    };
    auto cwd = [&] {
        ++cwd_reads;
        return std::string("/c");
    };

    // An absolute path needs neither input.
    EXPECT_EQ(launcher::resource_dir_from("/A.app/Contents/MacOS/x", home, cwd),
              "/A.app/Contents/Resources/");
    EXPECT_EQ(home_reads, 0);
    EXPECT_EQ(cwd_reads, 0);

    // HOME is read once. Its value begins with "/", so the path is absolute after that step and
    // the current directory is not asked for.
    EXPECT_EQ(launcher::resource_dir_from("~/A.app/Contents/MacOS/x", home, cwd),
              "/h/A.app/Contents/Resources/");
    EXPECT_EQ(home_reads, 1);
    EXPECT_EQ(cwd_reads, 0);

    // A relative path without "~/" goes straight to the current directory, so the HOME count stays
    // at 1.
    EXPECT_EQ(launcher::resource_dir_from("A.app/Contents/MacOS/x", home, cwd),
              "/c/A.app/Contents/Resources/");
    EXPECT_EQ(home_reads, 1);
    EXPECT_EQ(cwd_reads, 1);
}

}  // namespace
