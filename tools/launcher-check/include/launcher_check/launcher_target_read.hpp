#pragma once

#include <cstddef>

#include "launcher_check/bounded_line.hpp"
#include "launcher_check/findings.hpp"

namespace launcher_check {

// How far the findings go before the content of "launcher-target" shows in
// them: what comes after is made of the content, and goes with it.
struct ContentMark {
    std::size_t checks = 0;
    std::size_t warnings = 0;
    std::size_t notes = 0;
};

// What the reads of "launcher-target" gave.
struct TargetRead {
    BoundedLineReader reader;
    std::size_t bytes = 0;      // what the launcher would have read
    std::size_t blocks = 0;     // in how many of its reads
    std::size_t data_read = 0;  // what the reads gave, holes passed over aside
    bool over_budget = false;   // the reading stopped at its budget before the line ended
};

// Reads the first line of `f.launcher_target` the way the launcher does:
// blocks of 256, no further than the block that ends the line (one more
// after a CR at a block's end), and never waits. A named pipe is not opened;
// a device, a socket or a pseudo file system's file is opened but not read;
// a regular file is read within a budget of bytes and time, its holes
// counted instead of read. Once the file is open, `f.content` is there and
// `mark` says where the findings made of it begin. False, with the outcome
// in `f`, when the launcher would end through its report, or wait.
bool read_launcher_target(Findings& f, TargetRead& out, ContentMark& mark);

}  // namespace launcher_check
