#include "launcher/failure.hpp"

#include <unwind.h>

#include <utility>

namespace launcher {
namespace {

struct Walk {
    Trace* trace;
    int frames_to_skip;
};

_Unwind_Reason_Code record_frame(_Unwind_Context* context, void* arg) {
    auto* walk = static_cast<Walk*>(arg);
    const std::uintptr_t ip = _Unwind_GetIP(context);
    if (ip == 0) return _URC_END_OF_STACK;
    if (walk->frames_to_skip > 0) {
        --walk->frames_to_skip;
        return _URC_NO_REASON;
    }
    Trace& trace = *walk->trace;
    trace.frames[trace.count++] = ip;
    constexpr std::size_t capacity = sizeof trace.frames / sizeof trace.frames[0];
    return trace.count == capacity ? _URC_END_OF_STACK : _URC_NO_REASON;
}

// The unwinder walks frames from .eh_frame data, so this works without frame
// pointers and allocates nothing, which matters when memory has run out.
// `own_frames` counts the frames between the raising routine and the walk.
__attribute__((noinline)) Trace capture_trace(int own_frames) {
    Trace trace;
    Walk walk{&trace, own_frames + 1};  // +1: this function itself
    _Unwind_Backtrace(record_frame, &walk);
    return trace;
}

}  // namespace

__attribute__((noinline)) void raise_failure(const char* name, std::string message) {
    throw Failure{name, std::move(message), capture_trace(1)};
}

__attribute__((noinline)) void raise_out_of_memory() {
    OutOfMemory failure;
    failure.trace = capture_trace(1);
    throw failure;
}

Failure out_of_memory_failure(const Trace& trace) {
    // Both texts fit the string's inline buffer, so no allocation happens here.
    return Failure{kOutOfMemoryName, kOutOfMemoryMessage, trace};
}

__attribute__((noinline)) Failure out_of_memory_here() { return out_of_memory_failure(capture_trace(1)); }

}  // namespace launcher
