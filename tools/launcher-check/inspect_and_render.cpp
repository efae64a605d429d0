#include "launcher_check/inspect_and_render.hpp"

#include <unistd.h>

#include <string>
#include <utility>

#include "launcher_check/check_failure.hpp"
#include "launcher_check/check_status.hpp"
#include "launcher_check/inspection.hpp"
#include "launcher_check/json_report.hpp"
#include "launcher_check/owner_check.hpp"
#include "launcher_check/standard_output.hpp"
#include "launcher_check/text_report.hpp"

namespace launcher_check {

int inspect_and_render(const SubjectChoice& choice, std::string_view dialog_runner, bool json,
                       const std::function<void(Findings&)>& add, bool verbose) {
    Findings findings;
    if (::geteuid() == 0) {
        OwnerCheck checked = inspect_as_owner(choice, dialog_runner, add);
        if (!checked.refused.empty()) {
            throw CheckFailure{checked.refused_status, std::move(checked.refused), 0,
                               choice.refusal_with_usage && checked.refused_status == kCheckUsage};
        }
        if (!checked.finished) raise_unfinished(checked.failure);
        findings = std::move(checked.findings);
    } else {
        Subject subject;
        std::string refusal;
        const int refused = choice.choose(
            choice.look ? look_at(choice.path, choice.look_for_resources) : GivenPath{}, subject, refusal);
        if (refused != 0)
            throw CheckFailure{refused, std::move(refusal), 0,
                               choice.refusal_with_usage && refused == kCheckUsage};
        findings = inspect(subject, dialog_runner);
        if (add) add(findings);
    }
    const std::string text = json ? format_json(findings) : format_text(findings, verbose);
    const int error = write_to_standard_output(text);
    if (error != 0) raise_output_failure("findings", error);
    return status_for(findings);
}

}  // namespace launcher_check
