/*
 * Checks the helpers that trim, split and join paths purely as strings. One table gives each path
 * with the three results expected of it, and a separate test covers joining.
 */
#include <gtest/gtest.h>

#include <string>

#include "row_name.hpp"
#include "text/path_text.hpp"

namespace {

struct PathCase {
    const char* what;
    std::string path;
    std::string trimmed;  // without_final_slashes
    std::string parent;   // parent_of
    std::string base;     // base_name
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.what; }

class PathTextTest : public testing::TestWithParam<PathCase> {};

// The helpers both tools take paths apart with: text only, nothing resolved.
TEST_P(PathTextTest, TakesThePathApartAsText) {
    const PathCase& c = GetParam();
    EXPECT_EQ(text::without_final_slashes(c.path), c.trimmed);
    EXPECT_EQ(text::parent_of(c.path), c.parent);
    EXPECT_EQ(text::base_name(c.path), c.base);
}

// The rows expect parent and base to be split at the last slash of the path as given, with final
// slashes not dropped first: "/x/A.app//" has the parent "/x/A.app/" and an empty base. A caller
// that wants "A.app" must trim before it splits. The root keeps its slash, and a path without a
// slash has the parent ".".
INSTANTIATE_TEST_SUITE_P(Rows, PathTextTest,
                         testing::Values(PathCase{"absolute", "/opt/p", "/opt/p", "/opt", "p"},
                                         PathCase{"just below the root", "/opt", "/opt", "/", "opt"},
                                         PathCase{"root", "/", "/", "/", ""},
                                         PathCase{"slashes alone keep one", "///", "/", "//", ""},
                                         PathCase{"final slashes", "/x/A.app//", "/x/A.app", "/x/A.app/", ""},
                                         PathCase{"one name", "A.app", "A.app", ".", "A.app"},
                                         PathCase{"relative", "a/b", "a/b", "a", "b"},
                                         PathCase{"dot dot stays a name", "/a/..", "/a/..", "/a", ".."},
                                         PathCase{"empty", "", "", ".", ""}),
                         [](const testing::TestParamInfo<PathCase>& info) {
                             return row_name(info.param.what);
                         });

TEST(JoinPathTest, OneSlashBetween) {
    EXPECT_EQ(text::join_path("/a", "b"), "/a/b");
    EXPECT_EQ(text::join_path("/a/", "b"), "/a/b");
    EXPECT_EQ(text::join_path("/", "b"), "/b");
    // No slash is added after an empty directory; "/b" would turn a relative name into an absolute
    // one.
    EXPECT_EQ(text::join_path("", "b"), "b");
    EXPECT_EQ(text::join_path("/a", "Contents/MacOS/A"), "/a/Contents/MacOS/A");
}

}  // namespace
