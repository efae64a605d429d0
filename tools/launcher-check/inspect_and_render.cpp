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

int inspect_and_render(const Subject& subject, std::string_view dialog_runner, bool json,
                       const std::function<void(Findings&)>& add) {
    Findings findings;
    if (::geteuid() == 0) {
        OwnerCheck checked = inspect_as_owner(subject, dialog_runner, add);
        if (!checked.finished) raise_unfinished(checked.failure);
        findings = std::move(checked.findings);
    } else {
        findings = inspect(subject, dialog_runner);
        if (add) add(findings);
    }
    const std::string text = json ? format_json(findings) : format_text(findings);
    const int error = write_to_standard_output(text);
    if (error != 0) raise_output_failure("findings", error);
    return status_for(findings.outcome.verdict);
}

}  // namespace launcher_check
