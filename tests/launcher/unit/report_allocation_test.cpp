// The crash report must be writable while memory is still short, so writing
// it may not allocate. This binary counts every allocation made through
// operator new while a check is running.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "launcher/report.hpp"

namespace {
// Switched on only around the call being checked, because the test framework and the expectations
// allocate too.
bool counting = false;
int allocations = 0;
}  // namespace

// Replaces the global operator new for the whole binary, so allocations inside the launcher's code
// and the standard library are counted as well.
void* operator new(std::size_t size) {
    if (counting) ++allocations;
    // malloc(0) may return null, which would look like a failure here, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory here comes from malloc, so both forms of delete must give it back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(ReportWriting, AllocatesNothing) {
    launcher::Failure failure{"EOSError", "Failed to execute \"/usr/bin/osascript\", error code: 127", {}};
    for (auto& frame : failure.trace.frames) frame = 0x7FFF12345678;
    // The longest trace the report prints: the failure address and the full number of callers.
    failure.trace.count = 1 + launcher::Trace::kMaxCallers;

    char buffer[4096];
    struct Sink {
        char* at;
        char* end;
    } sink{buffer, buffer + sizeof buffer};
    counting = true;
    launcher::emit_report(
        failure,
        [](void* context, std::string_view piece) {
            auto* s = static_cast<Sink*>(context);
            for (char c : piece) {
                // Bytes past the end are dropped, not written; a report cut short that way would
                // fail the comparison with format_report below.
                if (s->at < s->end) *s->at++ = c;
            }
        },
        &sink);
    counting = false;

    EXPECT_EQ(allocations, 0);
    EXPECT_EQ(std::string(buffer, sink.at), launcher::format_report(failure));
}

TEST(ReportWriting, OutOfMemoryFailureAllocatesNothing) {
    launcher::Trace trace;
    trace.frames[0] = 0x1234;
    trace.count = 1;
    counting = true;
    // Building the failure has to work without the heap too, as it happens when memory has just
    // run out.
    const launcher::Failure failure = launcher::out_of_memory_failure(trace);
    counting = false;
    EXPECT_EQ(allocations, 0);
    EXPECT_STREQ(failure.name, "EOutOfMemory");
    EXPECT_EQ(failure.message, "Out of memory");
}

}  // namespace
