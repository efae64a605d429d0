/*
 * Reads the first bytes of a launcher to list the Mac architectures it holds, without parsing the
 * rest. Universal files are read big-endian and thin 64-bit ones little-endian, and an empty list
 * is what makes host_only_warning speak.
 */
#include "launcher_bundle/macho_header.hpp"

#include <cstdint>

namespace launcher_bundle {

namespace {

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    // The cast stops a byte such as 0xCA from being sign-extended, which would set all the higher
    // bits.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint32_t little_endian_32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 4; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

const char* cpu_name(std::uint32_t cpu_type) {
    switch (cpu_type) {
    case 0x0100000C: return "arm64";
    case 0x01000007: return "x86_64";
    default: return nullptr;
    }
}

}  // namespace

std::vector<std::string> macho_architectures(std::string_view head) {
    constexpr std::uint32_t kFat = 0xCAFEBABE;
    constexpr std::uint32_t kFat64 = 0xCAFEBABF;
    constexpr std::uint32_t kThin64 = 0xFEEDFACF;
    std::vector<std::string> found;
    if (head.size() < 8) return found;
    const std::uint32_t magic = big_endian_32(head, 0);
    if (magic == kFat || magic == kFat64) {
        const std::size_t entry_size = magic == kFat ? 20 : 32;
        const std::uint32_t count = big_endian_32(head, 4);
        // The count comes from the file, so the loop also ends at the last entry that fits in
        // `head`. Two 20-byte entries need 8 + 40 = 48 bytes; with 47, only the first is read.
        for (std::uint32_t i = 0; i < count && 8 + (i + 1) * entry_size <= head.size(); ++i) {
            // The CPU type is the first field of an entry. Other CPUs are skipped, and two slices
            // of the same type give the name twice.
            if (const char* name = cpu_name(big_endian_32(head, 8 + i * entry_size)))
                found.emplace_back(name);
        }
    } else if (little_endian_32(head, 0) == kThin64) {
        if (const char* name = cpu_name(little_endian_32(head, 4))) found.emplace_back(name);
    }
    return found;
}

std::vector<std::string> launcher_architectures(std::string_view launcher) {
    // substr shortens the count for a launcher smaller than kMachOHeadSize, so short input is
    // fine.
    return macho_architectures(launcher.substr(0, kMachOHeadSize));
}

std::string host_only_warning(const std::string& what, const std::vector<std::string>& architectures) {
    if (!architectures.empty()) return "";
    return what +
           " is not a Mach-O executable (arm64, x86_64): "
           "the bundle starts only on a machine like the one its launcher was built for, never on a Mac; "
           "use the kit's universal launcher "
           "(libexec/korvane-launcher/launcher of a release archive) for bundles that go to Macs.";
}

}  // namespace launcher_bundle
