#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "launcher_check/mac/mac_finding.hpp"

namespace launcher_check {

// What the bundle around the launcher is on disk, beyond the launcher's own
// rules: what the Mac's Gatekeeper, App Translocation and code signing see.
struct Surroundings {
    std::string bundle;  // the bundle directory, as the launcher path names it
    // Whether the quarantine attribute could be asked for on this system, and
    // its value when the bundle carries it.
    bool quarantine_checked = false;
    bool quarantined = false;
    std::string quarantine;
    // Names at the bundle's root other than "Contents", and AppleDouble
    // ("._") files anywhere in it, relative to the bundle, in listing order.
    std::vector<std::string> stray_files;
    // Mach-O files inside Contents with a slice that carries no code
    // signature, relative to the bundle, in byte order; the bundle
    // executable is judged by its own findings and is not among them.
    std::vector<std::string> unsigned_code;
    std::string executable_name;  // Contents/MacOS/<this> is passed over
    // Why the listing stopped before it saw the whole bundle; "" when it did not.
    std::string listing_stopped;
};

// The bundle directory of a resources directory that ends in
// "/Contents/Resources/" (a launcher in Name.app/Contents/MacOS), without
// the final slash; "" for any other, and for a bundle that would be "/".
std::string bundle_of_resources(std::string_view resources_dir);

// Whether `bundle` lies in an App Translocation mount: the system's
// per-user temporary folder ("/private/var/folders/.../" or its
// "/var/folders/" link) with a component "AppTranslocation" below it.
bool is_translocated(std::string_view bundle);

// Whether `name` is an AppleDouble file, the "._" companion a copy to a
// file system without extended attributes leaves beside each file.
bool is_apple_double(std::string_view name);

// The findings "quarantined", "translocated", "stray-bundle-file" and
// "macho-unsigned-in-bundle", in that order; one of the last two a file, up
// to kMostStrayFindings each, the last of which then says how many more there
// are.
constexpr std::size_t kMostStrayFindings = 32;
MacFindings surroundings_findings(const Surroundings& surroundings);

}  // namespace launcher_check
