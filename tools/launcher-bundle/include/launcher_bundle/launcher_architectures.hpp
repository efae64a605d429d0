#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace launcher_bundle {

// What the launcher's Mach-O headers say of it, as the one Mach-O reader
// (tools/macho) finds them.
struct LauncherArchitectures {
    // "arm64", "x86_64", in header order, a slice of another CPU left out;
    // none for a file that is no Mach-O (a launcher built for a Linux host)
    // or whose universal header is cut short: its list is not guessed.
    std::vector<std::string> names;
    // Why the launcher, a Mach-O file, could not be read whole ("the
    // universal header is cut short at byte 28"); "" when it could, or when
    // it is no Mach-O file.
    std::string damage;
};

// The architectures of the launcher whose bytes are `launcher`: its
// universal table or thin header alone, the slices' code not hashed. A
// slice damaged past its header still counts for the table's entry; the
// damage is said.
LauncherArchitectures launcher_architectures(std::string_view launcher);

// What `launcher-bundle create` says of a launcher of `architectures` at
// `what` (already quoted): "" unless it is a damaged Mach-O file, which a
// Mac refuses to start.
std::string damaged_launcher_warning(const std::string& what, const LauncherArchitectures& architectures);

}  // namespace launcher_bundle
