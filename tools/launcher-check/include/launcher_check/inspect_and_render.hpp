#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "launcher_check/findings.hpp"
#include "launcher_check/subject.hpp"

namespace launcher_check {

// Looks at the path given and chooses the subject (see SubjectChoice),
// inspects it (see inspect), renders the findings as JSON or as text and
// writes them to standard output at once. `add`, when given, adds to the
// findings before they are rendered (a caller's own warnings). Run as root,
// the look, the inspection and `add` happen in children, the inspection as
// the bundle's owner, under a deadline (see inspect_as_owner): root's own
// process looks at nothing of the path. `verbose` adds the launcher's walk
// and the notes to the text. Returns the check's exit status for the
// verdict, or a Mac's refusal (status_for); raises CheckFailure when the choice refuses the path (with its
// status), when root's check did not finish (nothing is then written), or
// when the findings could not be written.
int inspect_and_render(const SubjectChoice& choice, std::string_view dialog_runner, bool json,
                       const std::function<void(Findings&)>& add = nullptr, bool verbose = false);

}  // namespace launcher_check
