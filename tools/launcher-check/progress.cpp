/*
 * Passes reported steps to one process-wide sink; until one is set, they are dropped.
 */
#include "launcher_check/progress.hpp"

namespace launcher_check {
namespace {

StepSink current_sink = nullptr;

}  // namespace

void set_step_sink(StepSink sink) { current_sink = sink; }

void report_step(std::string_view step) {
    if (current_sink != nullptr) current_sink(step);
}

}  // namespace launcher_check
