#pragma once

#include <string_view>

namespace launcher_check {

// Where the inspection says which step it is at, before the step starts: in
// root's check, the owner's child sends each step to root, so that root can
// say what the check was doing when it did not finish in time. Nowhere by
// default.
using StepSink = void (*)(std::string_view step);
void set_step_sink(StepSink sink);
void report_step(std::string_view step);

}  // namespace launcher_check
