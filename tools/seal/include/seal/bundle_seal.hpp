#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "seal/code_resources_write.hpp"

namespace seal {

// A bundle sealed ad hoc: its main executable signed anew and the
// CodeResources that its signature's slot -3 hashes.
struct SealedBundle {
    std::string executable;
    std::string code_resources;
    std::string problem;  // "" when sealed; else why the bundle cannot be
};

// Seals a bundle as Apple's signer does ad hoc: `resources` are the files
// and links below Contents (the main executable at `main_executable`,
// "MacOS/NAME", and anything under _CodeSignature/ are passed over), sealed
// into CodeResources; then each slice of `executable` is signed with
// `identifier` (the bundle's CFBundleIdentifier) and binds `info_plist`'s
// bytes and the new CodeResources. Pure and reproducible.
SealedBundle seal_bundle(std::string_view info_plist, const std::string& identifier,
                         const std::string& main_executable, std::string_view executable,
                         const std::vector<ResourceEntry>& resources);

}  // namespace seal
