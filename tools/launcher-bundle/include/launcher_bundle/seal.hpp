#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher_bundle/bundle_arguments.hpp"
#include "launcher_bundle/contents_tree.hpp"
#include "launcher_bundle/info_plist.hpp"
#include "macho/signed_slice.hpp"
#include "seal/code_resources_write.hpp"

namespace launcher_bundle {

// The main executable and the CodeResources of a new bundle of `fields`:
// sealed ad hoc over the files create writes (the launcher-target holding
// `target`, the icon), or, with `unsealed`, the launcher as it is and no
// CodeResources. A launcher that is no Mach-O file (one for this host), or
// whose slices hold no __TEXT, is left as it is; one that cannot be signed
// too, with a warning that says why.
struct NewBundleSeal {
    std::string executable;
    std::string code_resources;  // "" for an unsealed bundle
};
NewBundleSeal seal_new_bundle(bool unsealed, const BundleFields& fields, const std::string& launcher,
                              const std::optional<std::string>& icon, const std::string& target,
                              std::vector<std::string>& warnings);

// Writes Contents/_CodeSignature/CodeResources of `seal` into the new bundle's
// open Contents `contents_fd`, synced; nothing for an unsealed bundle.
void write_code_resources_at(int contents_fd, const std::string& contents_label, const NewBundleSeal& seal);

// A bundle's Contents as read through the descriptor of APP, with what its
// Info.plist says about its executable and how that is signed.
struct BundleContents {
    std::vector<TreeNode> nodes;
    std::string info_plist, identifier, executable_path;  // executable_path: "MacOS/NAME"
    bool sealed = false;                                  // it has _CodeSignature/CodeResources
    std::vector<macho::CertificateSlice> certificate;     // the slices a certificate signed
};

// Reads APP's Contents below the open bundle `app_fd`; refuses (66) a
// Contents, Info.plist or executable that is missing or not what a bundle
// holds.
BundleContents read_contents(int app_fd, const std::string& app);

// Seals `contents` ad hoc and puts them in place of APP's Contents: a new
// Contents is written beside the old one inside APP, synced, and exchanged
// with it in one step (or, where the file system cannot, with two renames),
// then the old one is removed; termination signals wait meanwhile, and a
// killed run's new Contents is removed by the next run. A reader of APP sees
// the old sealed bundle or the new one, never a mix of the two.
void put_sealed_contents(int app_fd, const std::string& app, BundleContents& contents);

// The seal command: APP sealed ad hoc where it is. Refuses (65) a bundle a
// certificate signed unless request.replace_signature, naming what goes.
void seal_bundle_command(const BundleRequest& request, std::vector<std::string>& warnings);

// What replacing the certificate's signature of `contents` loses, for messages.
std::string certificate_loss(const BundleContents& contents);

}  // namespace launcher_bundle
