#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "launcher_check/findings.hpp"
#include "launcher_check/subject.hpp"

namespace launcher_check {

// Walks the launcher's steps for `subject` with the launcher's own rules and
// this process's HOME, current directory and user, stopping where the
// launcher would stop. `dialog_runner` is the runner the launcher was built
// with: where the launcher would show the failure dialog, a runner that
// cannot be executed turns the verdict into the crash report. Reads only
// "launcher-target" (its first line, the way the launcher reads it) and file
// metadata; writes nothing, runs nothing.
//
// A named pipe is not opened: the launcher's open would wait for a writer,
// and reading would take data meant for the launcher. Another file that is
// not a regular one (a device, a socket) or lies on a pseudo file system
// (procfs, sysfs, devfs) is opened with O_NONBLOCK but never read: reading it
// changes it (a terminal's typed-ahead input, the kernel log), so it is
// judged by what it is. A regular file is read within a budget of bytes and
// time that no layout of data and holes stretches.
//
// `owners_seen`, given when this runs for root as an owner of the bundle, is
// who root saw owning the way to "launcher-target" (see owners_of in
// probes.hpp): the content is then withheld when several users own it, or
// when the owners are not the same once the file has been read.
Findings inspect(const Subject& subject, std::string_view dialog_runner,
                 const std::vector<uid_t>* owners_seen = nullptr);

}  // namespace launcher_check
