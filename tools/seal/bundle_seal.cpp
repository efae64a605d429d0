#include "seal/bundle_seal.hpp"

#include "macho/signed_slice.hpp"

namespace seal {

SealedBundle seal_bundle(std::string_view info_plist, const std::string& identifier,
                         const std::string& main_executable, std::string_view executable,
                         const std::vector<ResourceEntry>& resources) {
    ResourceSeal resource_seal = write_code_resources(resources, main_executable);
    if (!resource_seal.problem.empty()) return {"", "", resource_seal.problem};
    macho::SignedFile signed_file = macho::sign_adhoc(
        executable, macho::AdhocSignature{identifier, std::string(info_plist), resource_seal.code_resources});
    if (!signed_file.problem.empty())
        return {"", "", "Contents/" + main_executable + " cannot be signed: " + signed_file.problem};
    return {std::move(signed_file.bytes), std::move(resource_seal.code_resources), ""};
}

}  // namespace seal
