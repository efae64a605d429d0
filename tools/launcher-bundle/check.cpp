#include "launcher_bundle/check.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "launcher/open_file.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/exposure.hpp"
#include "launcher_bundle/given_paths.hpp"
#include "launcher_bundle/macho_header.hpp"
#include "launcher_bundle/tool_failure.hpp"
#include "launcher_check/check_failure.hpp"
#include "launcher_check/check_status.hpp"
#include "launcher_check/inspect_and_render.hpp"
#include "launcher_check/progress.hpp"
#include "launcher_check/subject.hpp"
#include "text/path_text.hpp"
#include "text/quote.hpp"

#ifndef LAUNCHER_DIALOG_RUNNER
#error "LAUNCHER_DIALOG_RUNNER must name the dialog runner's path, the launcher's own"
#endif

namespace launcher_bundle {

using text::without_final_slashes;

namespace {

// The first bytes of the bundle's executable when it is a regular file of
// its own (no link followed, no FIFO waited on); "" otherwise, which the
// checker's findings already describe.
std::string executable_head(const std::string& path) {
    const launcher::OpenFile file(
        launcher::open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info {};
    if (file.fd() < 0 || ::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) return "";
    std::string head(kMachOHeadSize, '\0');
    std::size_t filled = 0;
    while (filled < head.size()) {
        const ssize_t got = launcher::read_retrying(file.fd(), &head[filled], head.size() - filled);
        if (got <= 0) break;
        filled += static_cast<std::size_t>(got);
    }
    head.resize(filled);
    return head;
}

}  // namespace

int check_bundle(const BundleRequest& request) {
    const std::string app = without_final_slashes(request.app);
    launcher_check::SubjectChoice choice;
    choice.path = app;
    choice.look_for_resources = true;
    choice.choose = [&app](const launcher_check::GivenPath& given, launcher_check::Subject& subject,
                           std::string& refusal) {
        const int refused = bundle_refusal(app, given, refusal);
        if (refused != 0) return refused;
        subject.launcher_path = launcher_check::bundle_launcher_path(app);
        subject.note = launcher_check::bundle_note(subject.launcher_path);
        return 0;
    };
    const std::string launcher_path = launcher_check::bundle_launcher_path(app);
    // The runner of the launcher built with this tool: a bundle made with
    // another launcher (--launcher EXE) may have been built with another one.
    const auto add = [&](launcher_check::Findings& findings) {
        launcher_check::report_step("looking at the directories above the program directory");
        for (std::string& warning :
             exposure_warnings(app, findings.first_line() ? findings.first_line()->value : std::string())) {
            findings.warnings.push_back(std::move(warning));
        }
        const std::string head = executable_head(launcher_path);
        if (!head.empty()) {
            std::string host_only =
                host_only_warning(text::quote_bytes(launcher_path), macho_architectures(head));
            if (!host_only.empty()) findings.warnings.push_back(std::move(host_only));
        }
    };
    try {
        return launcher_check::inspect_and_render(choice, LAUNCHER_DIALOG_RUNNER, request.json, add);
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
