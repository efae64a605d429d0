#pragma once

#include <string>
#include <vector>

namespace seal {

// A file or symbolic link of a bundle, by its path below Contents.
struct ResourceEntry {
    std::string path;
    bool symlink = false;
    std::string content;  // the file's bytes, or the link's target
};

// A bundle's Contents/_CodeSignature/CodeResources, or why there is none.
struct ResourceSeal {
    std::string code_resources;
    std::string problem;  // "" when code_resources holds the seal
};

// The seal of `entries` as Apple's signer writes it for an application that
// runs on macOS 10.14 and later: an XML property list of files (SHA-1 of each
// file the old rules seal), files2 (SHA-256 hash2 of each file, without the
// SHA-1 that older systems wanted; a link's target as symlink),
// rules and rules2, keys in byte order, indented with tabs. The main
// executable `main_executable` ("MacOS/NAME"), _CodeSignature/ and a stapled
// ticket (CodeResources) are never sealed here: the signature covers them.
// Nested code (a file under MacOS/, Frameworks/, PlugIns/, ... or a Mach-O
// file at the top of Contents) gives a problem instead: it would carry a
// signature of its own, which this seal does not make. Pure: the same
// entries, in any order, give the same bytes.
ResourceSeal write_code_resources(const std::vector<ResourceEntry>& entries,
                                  const std::string& main_executable);

// The standard base64 of `bytes` with padding, as property lists write data.
std::string base64(const std::string& bytes);

}  // namespace seal
