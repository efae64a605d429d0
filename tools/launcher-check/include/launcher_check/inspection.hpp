#pragma once

#include <string_view>

#include "launcher_check/findings.hpp"
#include "launcher_check/subject.hpp"

namespace launcher_check {

// Walks the launcher's steps for `subject` with the launcher's own rules and
// this process's HOME, current directory and user, stopping where the
// launcher would stop. `dialog_runner` is the runner the launcher was built
// with: where the launcher would show the failure dialog, a runner that
// cannot be executed turns the verdict into the crash report. Reads only "launcher-target" (its first line, the way
// the launcher reads it) and file metadata; writes nothing, runs nothing.
//
// A named pipe is not opened: the launcher's open would wait for a writer,
// and reading would take data meant for the launcher. Another non-regular
// file (a device) is opened with O_NONBLOCK and read no further than what it
// has ready, at most 64 KiB, so that the check never waits.
Findings inspect(const Subject& subject, std::string_view dialog_runner);

// The real working directory, however long (execve and relative names are
// resolved from it, unlike the launcher's own fixed-size view of it); "" when
// the system cannot give it.
std::string working_directory();

}  // namespace launcher_check
