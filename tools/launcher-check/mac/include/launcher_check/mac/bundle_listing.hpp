#pragma once

#include <sys/stat.h>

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
// look_at_bundle lists it from there, and the opens below return descriptors
// of what is in it. For the process's whole life.
void set_opened_bundle(int fd, std::string path);

// What the opens below return for a path that is not in the opened bundle
// (or when there is none): the caller looks it up by its path, as the user
// who runs the check sees it.
constexpr int kNotInOpenedBundle = -2;

// `path`, when it lies inside the bundle opened for root's check, opened
// with `flags` from the bundle's descriptor: each name below the bundle
// looked up in its directory's descriptor and no link followed (ELOOP or
// ENOTDIR), so that nothing of the bundle's path is looked up again. -1 with
// errno on failure; kNotInOpenedBundle as said.
int open_in_opened_bundle(const std::string& path, int flags);

// The same for an lstat of `path`: 0, -1 with errno, or kNotInOpenedBundle.
int lstat_in_opened_bundle(const std::string& path, struct stat& info);

}  // namespace launcher_check
