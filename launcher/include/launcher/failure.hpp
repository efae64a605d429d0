#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string>

namespace launcher {

// Code addresses captured where a failure is raised: the failure address
// (inside the raising routine) followed by return addresses of its callers,
// innermost first.
struct Trace {
    static constexpr std::size_t kMaxCallers = 16;
    std::uintptr_t frames[1 + kMaxCallers] = {};
    std::size_t count = 0;
};

// The one failure type of the launcher. `name` is always a literal, so that
// raising one when memory has run out needs no allocation for it.
struct Failure {
    const char* name;
    std::string message;
    Trace trace;
};

// The failure for memory that has run out, as the crash report names it.
inline constexpr const char* kOutOfMemoryName = "EOutOfMemory";
inline constexpr const char* kOutOfMemoryMessage = "Out of memory";

// Raise a failure, capturing the addresses of the raising routine and its
// callers. Never inlined: the walk skips exactly this frame and the capture.
[[noreturn]] void raise_failure(const char* name, std::string message);

// What the new-handler raises when memory has run out. A new-handler may only
// throw std::bad_alloc or a class derived from it, so this carries the trace
// of the allocation that failed, and the top turns it into its Failure.
struct OutOfMemory : std::bad_alloc {
    Trace trace;
};

// The new-handler: raises OutOfMemory at the allocation that failed.
[[noreturn]] void raise_out_of_memory();

// The "EOutOfMemory" failure for memory that ran out where `trace` was taken.
Failure out_of_memory_failure(const Trace& trace);

// The same for a std::bad_alloc that did not come through the new-handler;
// its trace starts where this is called.
Failure out_of_memory_here();

}  // namespace launcher
