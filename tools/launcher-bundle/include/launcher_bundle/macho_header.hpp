#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace launcher_bundle {

// How much of an executable's start macho_architectures needs: a universal
// header with room for many slices.
constexpr std::size_t kMachOHeadSize = 4096;

// The architectures ("arm64", "x86_64", in header order) of the Mach-O
// executable whose first bytes are `head`, universal or thin; empty for
// anything else, and a slice of another CPU is left out.
std::vector<std::string> macho_architectures(std::string_view head);

// The architectures the launcher of this build was built for, as
// kBuiltArchitectures lists them: "arm64,x86_64".
extern const std::string_view kBuiltArchitectures;
std::vector<std::string> built_architectures();

// The architectures named in the Mach-O header of the launcher whose bytes
// are `launcher`; where it is no Mach-O file (a Linux build), those of this
// build's launcher.
std::vector<std::string> launcher_architectures(std::string_view launcher);

}  // namespace launcher_bundle
