#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "launcher_check/findings.hpp"
#include "launcher_check/subject.hpp"

namespace launcher_check {

// How long root's check may take, all of it: past it the check's children
// are killed and left behind, whatever they are waiting for.
constexpr int kCheckDeadlineSeconds = 5;

struct OwnerCheck {
    bool finished = false;
    Findings findings;       // when finished
    std::string failure;     // when not: why, for a person
    std::string refused;     // when the choice refused what the look found: its refusal
    int refused_status = 0;  // and the status it refused with
};

// Root's check, in children and never in root's own process, which opens,
// stats and reads nothing of the bundle's. A first child, still root but
// holding nothing of root's (working directory "/", no descriptor but its
// answer pipe), looks at the path given (see SubjectChoice; a relative one
// from the directory the check was started in), and, for the subject chosen
// from that, looks up who owns "launcher-target" and the directories above
// it. Root chooses from what that child found as its own process would have
// (the same refusal), and only then has a second child, set up the same
// way, take on the whole identity of the nearest of those owners (its
// groups from the user database, its group, its user; root when nobody else
// owns any of it) and do the whole inspection, `add` included, as that user
// would: its findings are what that user would see. Root hears both through
// pipes, takes their bytes as untrusted (bounded, strictly parsed) and waits
// no longer than the deadline, for both together.
OwnerCheck inspect_as_owner(const SubjectChoice& choice, std::string_view dialog_runner,
                            const std::function<void(Findings&)>& add);

}  // namespace launcher_check
