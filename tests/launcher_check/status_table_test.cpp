// launcher-check's exit statuses: the manual page and --help tell the
// table's story.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "launcher_check/arguments.hpp"
#include "launcher_check/check_status.hpp"
#include "man_exit_status.hpp"

namespace {

using namespace launcher_check;

TEST(CheckStatusTable, TheManualPageAndTheHelpListEveryStatusOfTheTable) {
    const std::map<int, std::string> page = man_page::exit_statuses(LAUNCHER_CHECK_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << LAUNCHER_CHECK_MAN_PAGE;
    std::set<int> listed;
    for (const auto& [status, text] : page) listed.insert(status);
    std::set<int> table;
    const std::string usage = usage_text();
    for (const CheckStatusMeaning& row : kCheckStatusTable) {
        table.insert(row.status);
        const std::string number = std::to_string(row.status);
        // A help row is two spaces, the number padded to four columns, then the meaning, so status
        // 2 is looked for as "  2   " and its text. The line breaks at both ends keep a longer
        // line from matching.
        EXPECT_NE(usage.find("\n  " + number + std::string(4 - number.size(), ' ') + row.meaning + "\n"),
                  std::string::npos)
            << usage;
    }
    // Comparing whole sets catches both a status the page lacks and one it lists beyond the table.
    EXPECT_EQ(listed, table);
}

}  // namespace
