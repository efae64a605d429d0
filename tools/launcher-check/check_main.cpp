// launcher-check: says what the launcher would do when started from a bundle,
// and why, using the launcher's own rules.

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "launcher_check/arguments.hpp"
#include "launcher_check/check_status.hpp"
#include "launcher_check/inspect_and_render.hpp"
#include "launcher_check/standard_output.hpp"
#include "launcher_check/subject.hpp"

#ifndef LAUNCHER_VERSION
#error "LAUNCHER_VERSION must be the project's version"
#endif
#ifndef LAUNCHER_DIALOG_RUNNER
#error "LAUNCHER_DIALOG_RUNNER must name the dialog runner's path, the launcher's own"
#endif

namespace {

using namespace launcher_check;

// `status` once the `what` is written; kCheckOutputFailed with a message
// naming it when the write failed with `error` (a full disk, a closed pipe).
int outcome(const char* what, int error, int status) {
    if (error == 0) return status;
    std::fprintf(stderr, "launcher-check: cannot write the %s: %s\n", what, std::strerror(error));
    return kCheckOutputFailed;
}

// `text` written to standard output, with the status as outcome gives it.
int written(const char* what, const std::string& text, int status) {
    return outcome(what, write_to_standard_output(text), status);
}

int run(const std::vector<std::string>& args) {
    const ParsedArguments parsed = parse_arguments(args);
    if (!parsed.error.empty()) {
        std::fprintf(stderr, "launcher-check: %s\n%s", parsed.error.c_str(), kUsage);
        return kCheckUsage;
    }
    if (parsed.request.version && !parsed.request.help) {
        return written("version", "launcher-check " LAUNCHER_VERSION "\n", 0);
    }
    if (parsed.request.help) {
        return written("usage",
                       std::string(kUsage) +
                           "This build foresees the launcher built with the dialog runner \"" +
                           LAUNCHER_DIALOG_RUNNER + "\".\n",
                       0);
    }
    const Rendered rendered =
        inspect_and_render(subject_choice(parsed.request), LAUNCHER_DIALOG_RUNNER, parsed.request.json);
    if (!rendered.refused.empty()) {
        std::fprintf(stderr, "launcher-check: %s\n%s", rendered.refused.c_str(), kUsage);
        return kCheckUsage;
    }
    if (!rendered.unfinished.empty()) {
        std::fprintf(stderr, "launcher-check: %s\n", rendered.unfinished.c_str());
        return rendered.status;
    }
    return outcome("findings", rendered.write_error, rendered.status);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const std::bad_alloc&) {
        // Nothing of the findings has been written: they are written at once, at the end.
        std::fputs("launcher-check: out of memory\n", stderr);
        return kCheckOutputFailed;
    }
}
