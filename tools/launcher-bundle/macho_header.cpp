#include "launcher_bundle/macho_header.hpp"

#include <cstdint>

namespace launcher_bundle {

std::vector<std::string> built_architectures() {
    std::vector<std::string> list;
    std::string_view rest = kBuiltArchitectures;
    while (!rest.empty()) {
        const std::size_t end = rest.find(',');
        const std::string_view arch = rest.substr(0, end);
        if (!arch.empty()) list.emplace_back(arch);
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return list;
}

namespace {

std::uint32_t big_endian_32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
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
        for (std::uint32_t i = 0; i < count && 8 + (i + 1) * entry_size <= head.size(); ++i) {
            if (const char* name = cpu_name(big_endian_32(head, 8 + i * entry_size)))
                found.emplace_back(name);
        }
    } else if (little_endian_32(head, 0) == kThin64) {
        if (const char* name = cpu_name(little_endian_32(head, 4))) found.emplace_back(name);
    }
    return found;
}

std::vector<std::string> launcher_architectures(std::string_view launcher) {
    std::vector<std::string> found = macho_architectures(launcher.substr(0, kMachOHeadSize));
    return found.empty() ? built_architectures() : found;
}

}  // namespace launcher_bundle
