#include "launcher_check/inspect_and_render.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "launcher_check/check_status.hpp"
#include "launcher_check/inspection.hpp"
#include "launcher_check/json_report.hpp"
#include "launcher_check/owner_check.hpp"
#include "launcher_check/standard_output.hpp"
#include "launcher_check/text_report.hpp"

namespace launcher_check {

Rendered inspect_and_render(const SubjectChoice& choice, std::string_view dialog_runner, bool json,
                            const std::function<void(Findings&)>& add) {
    Findings findings;
    if (::geteuid() == 0) {
        OwnerCheck checked = inspect_as_owner(choice, dialog_runner, add);
        if (!checked.refused.empty()) {
            Rendered refused;
            refused.refused = std::move(checked.refused);
            return refused;
        }
        if (!checked.finished) {
            Rendered unfinished;
            unfinished.status = kCheckUnfinished;
            unfinished.unfinished = checked.failure;
            return unfinished;
        }
        findings = std::move(checked.findings);
    } else {
        Subject subject;
        Rendered refused;
        if (!choice.choose(choice.look ? look_at(choice.path, choice.look_for_resources) : GivenPath{},
                           subject, refused.refused)) {
            return refused;
        }
        findings = inspect(subject, dialog_runner);
        if (add) add(findings);
    }
    const std::string text = json ? format_json(findings) : format_text(findings);
    Rendered rendered;
    rendered.status = status_for(findings.verdict);
    rendered.write_error = write_to_standard_output(text);
    return rendered;
}

}  // namespace launcher_check
