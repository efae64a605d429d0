// resource_dir_from over arbitrary launcher paths, HOME values and working
// directories. The input is "<launcher path>\0<HOME>\0<cwd>": none of the
// three can hold a NUL when the launcher gets it from the system, so NUL is
// a separator that loses nothing; a missing part is empty (unset).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "launcher/resource_dir.hpp"

namespace {

constexpr std::string_view kTail = "/Resources/";

std::string_view next_part(std::string_view& input) {
    const std::size_t end = input.find('\0');
    const std::string_view part = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
    return part;
}

bool has_dot_component(std::string_view dir) {
    std::size_t at = 0;
    while (at <= dir.size()) {
        std::size_t end = dir.find('/', at);
        if (end == std::string_view::npos) end = dir.size();
        const std::string_view component = dir.substr(at, end - at);
        if (component == "." || component == "..") return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::string_view launcher_path = next_part(input);
    const std::string_view home = next_part(input);
    const std::string_view cwd = next_part(input);

    const std::string dir = launcher::resource_dir_from(launcher_path, home, cwd);

    FUZZ_REQUIRE(!dir.empty() && dir.front() == '/');
    FUZZ_REQUIRE(dir.size() >= kTail.size() &&
                 dir.compare(dir.size() - kTail.size(), kTail.size(), kTail) == 0);
    FUZZ_REQUIRE(!has_dot_component(dir));
    FUZZ_REQUIRE(dir.find("//", 1) == std::string::npos);

    // A launcher in the Contents/MacOS of the bundle that this directory
    // belongs to finds this same directory again. Backslashes that came in
    // through HOME or the working directory stay in the result, but would be
    // rewritten in a launcher path, so such results cannot go round.
    if (dir.find('\\') == std::string::npos) {
        const std::string contents = dir.substr(0, dir.size() - (kTail.size() - 1));
        FUZZ_REQUIRE(launcher::resource_dir_from(contents + "MacOS/x", "", "") == dir);
    }
    return 0;
}
