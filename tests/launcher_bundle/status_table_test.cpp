// launcher-bundle's exit statuses: the manual page, --help and the table
// they come from tell the same story.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "launcher_bundle/bundle_arguments.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "man_exit_status.hpp"

namespace {

using namespace launcher_bundle;

const std::pair<unsigned, const char*> kCommands[] = {
    {kForCreate, "create"}, {kForRetarget, "retarget"}, {kForCheck, "check"}};

std::set<int> table_statuses(unsigned commands) {
    std::set<int> statuses;
    for (const StatusMeaning& row : kStatusTable)
        if ((row.commands & commands) != 0) statuses.insert(row.status);
    return statuses;
}

// The statuses that a usage text lists: its lines "  N   meaning" after "Exit status:".
std::set<int> usage_statuses(const std::string& usage) {
    std::set<int> statuses;
    std::istringstream lines(usage.substr(usage.find("Exit status:\n")));
    std::string line;
    while (std::getline(lines, line)) {
        int status = 0;
        if (line.rfind("  ", 0) == 0 && std::istringstream(line) >> status) statuses.insert(status);
    }
    return statuses;
}

TEST(StatusTable, TheManualPageListsEveryStatusOfTheTableAndNoOther) {
    const std::map<int, std::string> page = man_page::exit_statuses(LAUNCHER_BUNDLE_MAN_PAGE);
    ASSERT_FALSE(page.empty()) << LAUNCHER_BUNDLE_MAN_PAGE;
    std::set<int> listed;
    for (const auto& [status, text] : page) listed.insert(status);
    EXPECT_EQ(listed, table_statuses(kForEvery));
    // A cause of only some commands is said with their names.
    for (const StatusMeaning& row : kStatusTable) {
        if (row.commands == kForEvery) continue;
        for (const auto& [bit, name] : kCommands) {
            if ((row.commands & bit) == 0) continue;
            EXPECT_NE(page.at(row.status).find(name), std::string::npos)
                << "status " << row.status << " (" << row.meaning << ") does not name " << name
                << " in the manual page: " << page.at(row.status);
        }
    }
}

TEST(StatusTable, EachHelpListsTheStatusesOfItsCommand) {
    EXPECT_EQ(usage_statuses(usage_of(Command::kNone)), table_statuses(kForEvery));
    EXPECT_EQ(usage_statuses(usage_of(Command::kCreate)), table_statuses(kForCreate));
    EXPECT_EQ(usage_statuses(usage_of(Command::kRetarget)), table_statuses(kForRetarget));
    EXPECT_EQ(usage_statuses(usage_of(Command::kCheck)), table_statuses(kForCheck));
    // The tool's own help names the command of each row that is not for all:
    // check's verdicts among them.
    EXPECT_NE(usage_of(Command::kNone).find("  1   check: it would show the failure dialog\n"),
              std::string::npos);
    EXPECT_NE(usage_of(Command::kNone).find("  77  this user may not search"), std::string::npos);
}

TEST(StatusTable, RowsAreInAscendingOrder) {
    int previous = 0;
    for (const StatusMeaning& row : kStatusTable) {
        EXPECT_GE(row.status, previous) << row.meaning;
        EXPECT_NE(row.commands & kForEvery, 0u) << row.meaning;
        previous = row.status;
    }
}

}  // namespace
