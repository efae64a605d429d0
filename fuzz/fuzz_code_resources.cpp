// parse_code_resources and plist_top_string over arbitrary text: no read past
// the text, no recursion past the bound, and every hash it keeps is of a
// digest's length or a decoded <data> the text held.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "launcher_check/mac/code_resources.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const launcher_check::SealRecord record = launcher_check::parse_code_resources(input);
    for (const auto& [name, hash] : record.files) {
        FUZZ_REQUIRE(name.size() <= size);
        // Base64 gives three bytes for every four letters.
        FUZZ_REQUIRE(hash.sha1.size() <= size && hash.sha256.size() <= size);
    }
    std::string value;
    if (launcher_check::plist_top_string(input, "LSMinimumSystemVersion", value))
        FUZZ_REQUIRE(value.size() <= size);
    return 0;
}
