#include "launcher_bundle/check.hpp"

#include <cerrno>
#include <cstdio>

#include "launcher_bundle/exposure.hpp"
#include "launcher_bundle/given_paths.hpp"
#include "launcher_bundle/tool_failure.hpp"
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
    require_bundle(app);
    launcher_check::Subject subject;
    subject.launcher_path = launcher_check::bundle_launcher_path(app);
    subject.note = launcher_check::bundle_note(subject.launcher_path);
    // The runner of the launcher built with this tool: a bundle made with
    // another launcher (--launcher EXE) may have been built with another one.
    const launcher_check::Rendered rendered = launcher_check::inspect_and_render(
        subject, LAUNCHER_DIALOG_RUNNER, request.json, [&](launcher_check::Findings& findings) {
            launcher_check::report_step("looking at the directories above the program directory");
            for (std::string& warning : exposure_warnings(app, findings.value.value_or(""))) {
                findings.warnings.push_back(std::move(warning));
            }
        });
    if (!rendered.unfinished.empty()) refuse(rendered.status, rendered.unfinished);
    if (rendered.write_error != 0) raise_io_failure("cannot write the findings", rendered.write_error);
    return rendered.status;
}

}  // namespace launcher_bundle
