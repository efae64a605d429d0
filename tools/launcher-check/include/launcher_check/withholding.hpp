#pragma once

#include <sys/types.h>

#include <vector>

#include "launcher_check/findings.hpp"
#include "launcher_check/launcher_target_read.hpp"

namespace launcher_check {

// Root's view of what the owner's child found. Root's check runs as the
// nearest owner and shows what that user may read. The content of
// "launcher-target" is withheld where another user shares the way to it
// (what one of them may read, the other may not), and where the owners root
// saw (`seen`) are not the owners once the file has been read: a name
// renamed or replaced in between, and then it cannot be told whose file was
// read. Nothing is withheld when nothing was read, or without `seen` (a
// check that does not run for root).
void withhold_content_from_owners(Findings& f, const ContentMark& mark, const std::vector<uid_t>* seen);

}  // namespace launcher_check
