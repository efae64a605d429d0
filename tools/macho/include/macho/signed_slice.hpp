#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace macho {

// What an ad-hoc signature of a bundle's main executable binds besides its
// code: the identifier and the bytes of the files its special slots hash.
// An empty Info.plist or CodeResources leaves that slot zero (an executable
// outside a bundle).
struct AdhocSignature {
    std::string identifier;
    std::string info_plist;      // slot -1
    std::string code_resources;  // slot -3
};

// A file signed anew, or why it cannot be.
struct SignedFile {
    std::string bytes;
    std::string problem;  // "" when bytes holds the signed file
};

// The empty requirement set and the empty CMS wrapper that Apple's signer
// writes into an ad-hoc signature.
std::string empty_requirement_set();
std::string empty_cms_wrapper();

// `file`, a thin 64-bit Mach-O or a universal file of them, with each
// slice's signature replaced by a new ad-hoc one as Apple's signer makes it
// for a main executable: a SuperBlob of a SHA-256 code directory (version
// 0x20400, 4 KiB pages, the exec segment as __TEXT, ad hoc, the linker's
// flag gone, special slots -1 to -3), the empty requirement set and the
// empty CMS wrapper. Each slice keeps its bytes up to where the old
// signature began (or, without one, up to the end of __LINKEDIT rounded to
// 16 bytes, with LC_CODE_SIGNATURE added where the load commands have
// room); LC_CODE_SIGNATURE's size, __LINKEDIT's file and memory sizes and a
// universal header's offsets and sizes are made to fit the new signature.
// Pure and reproducible: the same bytes in give the same bytes out.
SignedFile sign_adhoc(std::string_view file, const AdhocSignature& what);

// Each slice whose signature carries a CMS blob with a signature in it (a
// certificate's, not the empty wrapper of an ad-hoc one), by architecture
// name, with the CMS blob's length.
struct CertificateSlice {
    std::string cpu;
    std::uint32_t cms_length = 0;
};
std::vector<CertificateSlice> certificate_signed_slices(std::string_view file);

}  // namespace macho
