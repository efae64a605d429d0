// FirstLineReader fed the input in blocks of arbitrary sizes from 1 to 256,
// the way short reads can cut a file. The block sizes come from the input
// too, so libFuzzer explores where the blocks end as well as what they hold.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "launcher/first_line.hpp"

namespace {

constexpr std::size_t kMaxBlock = 256;

// How many blocks a reader may ask for: up to and including the one that
// holds the first line end, plus one more when that end is a CR that is the
// last byte of its block; with no line end, every block and the empty one
// that says the file has ended.
std::size_t blocks_needed(std::string_view content, const std::vector<std::size_t>& sizes) {
    const std::size_t end = content.find_first_of("\n\r");
    std::size_t at = 0;
    for (std::size_t count = 1;; ++count) {
        // A block is cut short where the file ends, as a read would be.
        const std::size_t block_end = std::min(at + sizes[(count - 1) % sizes.size()], content.size());
        if (end == std::string_view::npos) {
            if (at >= content.size()) return count;
        } else if (end < block_end) {
            const bool cr_ends_block = content[end] == '\r' && end + 1 == block_end;
            return cr_ends_block ? count + 1 : count;
        }
        at = block_end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    std::vector<std::size_t> sizes(provider.ConsumeIntegralInRange<std::size_t>(1, 8));
    for (std::size_t& s : sizes) s = provider.ConsumeIntegralInRange<std::size_t>(1, kMaxBlock);
    const std::string content = provider.ConsumeRemainingBytesAsString();

    launcher::FirstLineReader reader;
    std::size_t at = 0;
    std::size_t blocks = 0;
    while (reader.wants_more()) {
        FUZZ_REQUIRE(blocks < content.size() + 2);  // a reader that never stops
        const std::string_view block = std::string_view(content).substr(at, sizes[blocks % sizes.size()]);
        reader.feed(block);
        at += block.size();
        ++blocks;
    }

    const std::string whole_line = content.substr(0, content.find_first_of("\n\r"));
    FUZZ_REQUIRE(reader.line() == whole_line);
    FUZZ_REQUIRE(blocks == blocks_needed(content, sizes));
    FUZZ_REQUIRE(launcher::trim_control_bytes(reader.line()) == launcher::launcher_target_value(content));
    return 0;
}
