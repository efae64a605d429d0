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

// The architectures named in the Mach-O header of the launcher whose bytes
// are `launcher`; none where it is no Mach-O file (a launcher built for a
// Linux host), whose bundle then starts only on such a host.
std::vector<std::string> launcher_architectures(std::string_view launcher);

// What `launcher-bundle create` and `check` say of a bundle whose executable,
// named `what`, has the Mach-O architectures `architectures`: "" for a Mach-O
// file, else that the bundle starts only on the host it was made for.
std::string host_only_warning(const std::string& what, const std::vector<std::string>& architectures);

}  // namespace launcher_bundle
