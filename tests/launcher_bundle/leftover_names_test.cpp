// Which names a later run of launcher-bundle takes for a killed run's
// leftovers: only the exact shape it gives them, for the same base and kind.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "launcher_bundle/leftover_names.hpp"

namespace {

using launcher_bundle::leftover_pid;
using launcher_bundle::name_suffix;
using launcher_bundle::run_name;

// The label becomes the test's name as it stands, without row_name, so it may hold only letters,
// digits and underscores and must be unique.
struct Row {
    const char* label;
    const char* entry;
    std::optional<long> pid;
};

class LeftoverPid : public testing::TestWithParam<Row> {};

// Base and kind are the same for all rows, so an entry alone decides whether it is taken.
TEST_P(LeftoverPid, TakesOnlyTheShapeItGives) {
    EXPECT_EQ(leftover_pid(GetParam().entry, "Tool.app", "new"), GetParam().pid);
}

// Accepted is a dot, the base, the kind, a pid and six lower-case letters or digits, with nothing
// after them. The pid must fit a signed 32-bit number, so 2147483647 passes and 2147483648 does
// not. Zero, a sign or a leading zero is refused, so that one pid has one spelling. The base holds
// a dot itself, hence the row where more text follows it before the kind.
INSTANTIATE_TEST_SUITE_P(
    Rows, LeftoverPid,
    testing::Values(Row{"ours", ".Tool.app.new.1234.a1b2c3", 1234L},
                    Row{"largest_pid", ".Tool.app.new.2147483647.aaaaaa", 2147483647L},
                    Row{"pid_past_32_bits", ".Tool.app.new.2147483648.aaaaaa", std::nullopt},
                    Row{"eleven_digits", ".Tool.app.new.12345678901.aaaaaa", std::nullopt},
                    Row{"other_kind", ".Tool.app.old.1234.a1b2c3", std::nullopt},
                    Row{"other_base", ".Tool2.app.new.1234.a1b2c3", std::nullopt},
                    Row{"base_as_prefix", ".Tool.app.x.new.1234.a1b2c3", std::nullopt},
                    Row{"no_leading_dot", "Tool.app.new.1234.a1b2c3", std::nullopt},
                    Row{"the_bundle_itself", "Tool.app", std::nullopt},
                    Row{"no_pid", ".Tool.app.new..a1b2c3", std::nullopt},
                    Row{"pid_zero", ".Tool.app.new.0.a1b2c3", std::nullopt},
                    Row{"leading_zero", ".Tool.app.new.01234.a1b2c3", std::nullopt},
                    Row{"sign", ".Tool.app.new.-1.a1b2c3", std::nullopt},
                    Row{"short_suffix", ".Tool.app.new.1234.a1b2c", std::nullopt},
                    Row{"long_suffix", ".Tool.app.new.1234.a1b2c3d", std::nullopt},
                    Row{"upper_case_suffix", ".Tool.app.new.1234.A1B2C3", std::nullopt},
                    Row{"more_after", ".Tool.app.new.1234.a1b2c3.x", std::nullopt},
                    Row{"old_style_random_only", ".Tool.app.new.Xy12Zq", std::nullopt}),
    [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.label); });

// Ties the writer of names to their reader: if one changes shape alone, leftovers would no longer
// be recognized. The blank in the base must survive as well.
TEST(RunName, IsReadBackAsItsOwnPid) {
    // Seeds from zero to the largest value, since a small one must still give a full six
    // characters: the reader refuses a shorter suffix. 35 and 36 lie on either side of the step
    // past 36 letters and digits.
    for (unsigned long long seed : {0ULL, 1ULL, 35ULL, 36ULL, ~0ULL}) {
        const std::string name = run_name("Kor vane.app", "old", 99, name_suffix(seed));
        EXPECT_EQ(leftover_pid(name, "Kor vane.app", "old"), 99L) << name;
    }
}

}  // namespace
