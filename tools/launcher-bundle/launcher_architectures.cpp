#include "launcher_bundle/launcher_architectures.hpp"

#include <cstdint>

#include "macho/read.hpp"

namespace launcher_bundle {

namespace {

// LSArchitecturePriority's names, by CPU type alone: an arm64e slice runs
// as arm64 does.
const char* priority_name(std::uint32_t cpu_type) {
    switch (cpu_type) {
    case macho::kCpuArm64: return "arm64";
    case macho::kCpuX86_64: return "x86_64";
    default: return nullptr;
    }
}

}  // namespace

LauncherArchitectures launcher_architectures(std::string_view launcher) {
    LauncherArchitectures found;
    macho::MemorySource source(launcher);
    const macho::Facts facts = macho::read_macho(source, false);
    if (facts.kind == macho::Kind::kNotMachO) return found;
    if (!facts.problems.empty()) {
        found.damage = facts.problems.front();
        return found;
    }
    for (const macho::Slice& slice : facts.slices) {
        if (found.damage.empty() && !slice.problems.empty())
            found.damage =
                (facts.kind == macho::Kind::kThin ? "" : slice.cpu + " slice: ") + slice.problems.front();
        // A thin header that could not be read (big-endian, cut) names no
        // CPU a Mac would run, whatever its bytes say.
        if (facts.kind == macho::Kind::kThin && slice.file_type == 0 && !slice.problems.empty()) continue;
        if (const char* name = priority_name(slice.cpu_type)) found.names.emplace_back(name);
    }
    return found;
}

std::string damaged_launcher_warning(const std::string& what, const LauncherArchitectures& architectures) {
    if (architectures.damage.empty()) return "";
    return "the launcher " + what + " is a damaged Mach-O file (" + architectures.damage +
           "): a Mac refuses to start it" +
           (architectures.names.empty() ? ", and the bundle's Info.plist names no architecture" : "") +
           "; copy it again from the release archive (libexec/korvane-launcher/launcher).";
}

}  // namespace launcher_bundle
