#pragma once

#include <cstddef>
#include <string>

#include "launcher_check/mac/surroundings.hpp"

namespace launcher_check {

// The bounds of one listing: a bundle that goes deeper or holds more names
// is listed up to them, and the listing says it stopped.
constexpr std::size_t kMostListingDepth = 32;
constexpr std::size_t kMostListedNames = 20000;

// Lists the bundle `surroundings.bundle` for stray files through
// descriptors: each directory opened with openat from its parent's
// descriptor, O_NOFOLLOW and O_DIRECTORY, so that no symbolic link is
// followed and no name is looked up twice; other file systems mounted inside
// it are not entered. Fills stray_files and listing_stopped, and asks the
// host layer for the quarantine attribute on the bundle's own descriptor.
// The bundle's own directory is the one opened for root's check, when
// that is the bundle: nothing of its path is looked up again, no link
// followed. Otherwise the path is opened, its own name a link or not (an
// alias folder of links), as the user who runs the check sees it.
void look_at_bundle(Surroundings& surroundings);

// The bundle `path` as opened on `fd` for root's check (see owner_check.hpp):
// look_at_bundle lists it from there. For the process's whole life.
void set_opened_bundle(int fd, std::string path);

}  // namespace launcher_check
