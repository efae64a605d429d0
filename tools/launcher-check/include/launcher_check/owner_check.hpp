#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "launcher_check/child_process.hpp"
#include "launcher_check/findings.hpp"
#include "launcher_check/findings_wire.hpp"
#include "launcher_check/subject.hpp"

namespace launcher_check {

struct OwnerCheck {
    bool finished = false;
    Findings findings;       // when finished
    std::string failure;     // when not: why, for a person
    std::string refused;     // when the choice refused what the look found: its refusal
    int refused_status = 0;  // and the status it refused with
};

// Whose view root's check shows, judged once from what its first child
// found and never from anything a later child says.
enum class Viewer {
    kOwner,   // the one user besides root who owns the way: what that user would see
    kRoot,    // root alone owns all of it: no one else can change what it leads to
    kNobody,  // anything else: an identity that owns nothing, so what any user may see
};
struct ViewerChoice {
    Viewer viewer = Viewer::kNobody;
    uid_t uid = 0;    // kOwner
    std::string why;  // in words, for the report
};

// The rule: a way not looked at whole (a name vanished or could not be
// looked at, the bundle's own name is a link) or owned by more than one user
// besides root is nobody's; one user besides root is that user's; root
// alone is root's.
ViewerChoice choose_viewer(const Look& look);

// The name of the identity that owns nothing, asked of the user database;
// the check refuses to run as anyone when it has none.
inline constexpr const char* kNobodyName = "nobody";

// Root's check, in children and never in root's own process, which opens,
// stats and reads nothing of the bundle's. A first child, still root but
// holding nothing of root's (working directory "/", no descriptor but its
// socket), looks at the path given (see SubjectChoice; a relative one from
// the directory the check was started in), and, for the subject chosen from
// that, opens the bundle's directory (its own name no link) and looks at the
// way to "launcher-target" through descriptors: the directories above the
// bundle, and the names inside it on the way. It sends root the owners it
// met and that descriptor. Root chooses from what that child found as its
// own process would have (the same refusal), chooses the viewer
// (choose_viewer), and only then has a second child, set up the same way,
// take on that viewer's whole identity (its groups from the user database,
// its group, its user) and, holding the bundle's descriptor, do the whole
// inspection, `add` included: its findings are what the viewer would see,
// and a note says whose view they are. Both children are heard through
// child_process.hpp, within one deadline for both.
OwnerCheck inspect_as_owner(const SubjectChoice& choice, std::string_view dialog_runner,
                            const std::function<void(Findings&)>& add);

}  // namespace launcher_check
