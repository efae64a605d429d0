/*
 * Builds the first bytes of Mach-O files by hand and checks which architecture names are read from
 * them, so no real executable is needed. The two byte-order helpers feed `thin` and `universal`,
 * whose strings become the heads in the table's rows. Each row goes through macho_architectures
 * and must give exactly the listed names. A separate test covers launcher_architectures on longer
 * contents and the warning made from such a list of names.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "launcher_bundle/macho_header.hpp"
#include "row_name.hpp"

namespace {

using launcher_bundle::launcher_architectures;
using launcher_bundle::macho_architectures;

constexpr std::uint32_t kArm64 = 0x0100000C;
constexpr std::uint32_t kX86_64 = 0x01000007;
constexpr std::uint32_t kPpc64 = 0x01000012;

// Shifts give the same bytes on a host of either byte order: 0xCAFEBABE becomes CA FE BA BE. The
// braced list makes a string of four chars, zero bytes included.
std::string big_endian(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16), static_cast<char>(value >> 8),
            static_cast<char>(value)};
}

// The reverse order, as arm64 and x86_64 store a thin header: 0x0100000C becomes 0C 00 00 01.
std::string little_endian(std::uint32_t value) {
    return {static_cast<char>(value), static_cast<char>(value >> 8), static_cast<char>(value >> 16),
            static_cast<char>(value >> 24)};
}

// A thin 64-bit header's start: magic and CPU type, as the machine writes them.
std::string thin(std::uint32_t cpu) {
    // Magic and CPU type take 8 bytes; the 24 zeros stand in the header's other fields and bring
    // it to the full 32.
    return little_endian(0xFEEDFACF) + little_endian(cpu) + std::string(24, '\0');
}

// A universal header with `count` in it and an entry for each of `cpus`
// (20 bytes each, or 32 for the 64-bit form); the slices themselves are not
// read.
std::string universal(std::vector<std::uint32_t> cpus, bool wide = false, std::uint32_t count = UINT32_MAX) {
    std::string head = big_endian(wide ? 0xCAFEBABF : 0xCAFEBABE);
    // UINT32_MAX means "count the entries given". Another value lets the header disagree with its
    // entries, such as 3 over two of them.
    head += big_endian(count == UINT32_MAX ? static_cast<std::uint32_t>(cpus.size()) : count);
    for (std::uint32_t cpu : cpus) head += big_endian(cpu) + std::string(wide ? 28 : 16, '\0');
    return head;
}

struct HeadCase {
    const char* what;
    std::string head;
    std::vector<std::string> architectures;
};

// GoogleTest finds this by the argument's type, so it must stay in HeadCase's namespace; a failure
// then shows the row's words instead of raw bytes.
void PrintTo(const HeadCase& c, std::ostream* os) { *os << c.what; }

class MachOHeaderTest : public testing::TestWithParam<HeadCase> {};

TEST_P(MachOHeaderTest, NamesTheSlicesInHeaderOrder) {
    EXPECT_EQ(macho_architectures(GetParam().head), GetParam().architectures);
}

using Names = std::vector<std::string>;

// The row cut short keeps 8 + 20 + 19 = 47 bytes: the header, the whole arm64 entry and all but
// one byte of the second, so only arm64 is named. "\x7f" stands in a literal of its own because
// the E of ELF is a hex digit and would be read as part of the escape.
INSTANTIATE_TEST_SUITE_P(
    Rows, MachOHeaderTest,
    testing::Values(
        HeadCase{"thin arm64", thin(kArm64), Names{"arm64"}},
        HeadCase{"thin x86_64", thin(kX86_64), Names{"x86_64"}},
        HeadCase{"thin of another CPU", thin(kPpc64), Names{}},
        HeadCase{"thin header byte-swapped", big_endian(0xFEEDFACF) + big_endian(kArm64), Names{}},
        HeadCase{"thin 32-bit", little_endian(0xFEEDFACE) + little_endian(7), Names{}},
        HeadCase{"universal in header order", universal({kX86_64, kArm64}), Names{"x86_64", "arm64"}},
        HeadCase{"universal 64-bit entries", universal({kArm64, kX86_64}, true), Names{"arm64", "x86_64"}},
        HeadCase{"universal slice of another CPU left out", universal({kPpc64, kArm64}), Names{"arm64"}},
        HeadCase{"universal of no slice", universal({}), Names{}},
        HeadCase{"universal count past the bytes read", universal({kArm64, kX86_64}, false, 3),
                 Names{"arm64", "x86_64"}},
        HeadCase{"universal entry cut short", universal({kArm64, kX86_64}).substr(0, 8 + 20 + 19),
                 Names{"arm64"}},
        HeadCase{"shorter than a magic and a CPU", little_endian(0xFEEDFACF) + "\x0c", Names{}},
        HeadCase{"ELF",
                 std::string("\x7f"
                             "ELF\x02\x01\x01\0",
                             8) +
                     std::string(56, '\0'),
                 Names{}},
        HeadCase{"empty", "", Names{}}),
    [](const testing::TestParamInfo<HeadCase>& info) { return row_name(info.param.what); });

TEST(LauncherArchitecturesTest, TheHeadersAloneNeverTheBuilds) {
    EXPECT_EQ(launcher_architectures(thin(kX86_64) + std::string(100000, 'x')), Names{"x86_64"});
    // A Linux launcher has no architecture a Mac could start, whatever this
    // build was configured for.
    EXPECT_EQ(launcher_architectures("\x7f"
                                     "ELF\x02\x01\x01" +
                                     std::string(100, '\0')),
              Names{});
    EXPECT_EQ(launcher_bundle::host_only_warning("X", Names{"x86_64"}), "");
    // A prefix test: rfind from position 0 can match only at the start, so the rest of the warning
    // may change freely.
    EXPECT_EQ(launcher_bundle::host_only_warning("X", Names{}).rfind("X is not a Mach-O executable", 0), 0u);
}

}  // namespace
