#pragma once

// The CMS blob's check, in one layer per platform: libcrypto where the build
// has it, a layer that says it cannot where it has not.
#include <string>
#include <string_view>
#include <vector>

#include "macho/facts.hpp"

namespace macho::detail {

// A code directory as the CMS names it: its hash type and its full CDHash.
struct DirectoryHash {
    unsigned hash_type = 0;
    std::string cdhash;
};

// Checks the CMS SignedData `der` (the wrapper's payload) against the
// signature's code directories: its signed message digest over `primary`
// (the bytes of the slot-0 directory), Apple's hash-agility attributes
// (1.2.840.113635.100.9.1, a plist of each directory's CDHash cut to 20
// bytes; 1.2.840.113635.100.9.2, each one's digest with its algorithm)
// naming every one of `directories` and nothing else, the signature over the
// signed attributes with the leaf certificate's key; and reads the leaf's
// facts and whether a secure timestamp is there. The chain to Apple's root is
// not judged: the root is not in the file.
Cms check_cms(std::string_view der, std::string_view primary, const std::vector<DirectoryHash>& directories);

}  // namespace macho::detail
