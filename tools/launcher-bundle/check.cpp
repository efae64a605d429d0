#include "launcher_bundle/check.hpp"

#include <string>

#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/exposure.hpp"
#include "launcher_bundle/given_paths.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_check/check_failure.hpp"
#include "launcher_check/check_status.hpp"
#include "launcher_check/inspect_and_render.hpp"
#include "launcher_check/progress.hpp"
#include "launcher_check/subject.hpp"
#include "text/path_text.hpp"

#ifndef LAUNCHER_DIALOG_RUNNER
#error "LAUNCHER_DIALOG_RUNNER must name the dialog runner's path, the launcher's own"
#endif

namespace launcher_bundle {

using text::without_final_slashes;

int check_bundle(const BundleRequest& request) {
    const std::string app = without_final_slashes(request.app);
    launcher_check::SubjectChoice choice;
    choice.path = app;
    choice.look_for_resources = true;
    const launcher_check::MachineChoice machine =
        !request.machine            ? launcher_check::MachineChoice::kByExecutable
        : *request.machine == "mac" ? launcher_check::MachineChoice::kMac
                                    : launcher_check::MachineChoice::kHost;
    choice.choose = [&app, machine](const launcher_check::GivenPath& given, launcher_check::Subject& subject,
                                    std::string& refusal) {
        const int refused = bundle_refusal(app, given, refusal);
        if (refused != 0) return refused;
        subject.machine = machine;
        subject.launcher_path = launcher_check::bundle_launcher_path(app);
        subject.note = launcher_check::bundle_note(subject.launcher_path);
        return 0;
    };
    // The runner of the launcher built with this tool: a bundle made with
    // another launcher (--launcher EXE) may have been built with another one.
    const auto add = [&](launcher_check::Findings& findings) {
        launcher_check::report_step("looking at the directories above the program directory");
        for (std::string& warning :
             exposure_warnings(app, findings.first_line() ? findings.first_line()->value : std::string())) {
            findings.warnings.push_back(std::move(warning));
        }
        // A bundle executable that is no Mach-O (a launcher built for this
        // host) is told once, by the shared executable-not-macho finding.
    };
    try {
        return launcher_check::inspect_and_render(choice, LAUNCHER_DIALOG_RUNNER, request.json, add,
                                                  request.verbose);
    } catch (const launcher_check::CheckFailure& failure) {
        // The bundle refused (its status), root's check unfinished (its
        // status) or the findings not written (an I/O failure of this tool's,
        // the same status): reported as ours.
        static_assert(static_cast<int>(launcher_check::kCheckOutputFailed) == static_cast<int>(kIoFailure),
                      "one status for a failed write");
        throw ToolFailure{failure.status, failure.message, failure.error};
    }
}

}  // namespace launcher_bundle
