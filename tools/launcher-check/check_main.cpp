// launcher-check: says what the launcher would do when started from a bundle,
// and why, using the launcher's own rules.

#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "launcher_check/arguments.hpp"
#include "launcher_check/check_failure.hpp"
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

// `text` on standard output, or a failure naming `what` (a full disk, a
// closed pipe).
void write_out(const char* what, const std::string& text) {
    const int error = write_to_standard_output(text);
    if (error != 0) raise_output_failure(what, error);
}

int run(const std::vector<std::string>& args) {
    const ParsedArguments parsed = parse_arguments(args);
    if (!parsed.error.empty()) refuse_usage(parsed.error);
    if (parsed.request.version && !parsed.request.help) {
        write_out("version", "launcher-check " LAUNCHER_VERSION "\n");
        return kCheckHandOver;
    }
    if (parsed.request.help) {
        write_out("usage", usage_text() + "This build foresees the launcher built with the dialog runner \"" +
                               LAUNCHER_DIALOG_RUNNER + "\".\n");
        return kCheckHandOver;
    }
    return inspect_and_render(subject_choice(parsed.request), LAUNCHER_DIALOG_RUNNER, parsed.request.json,
                              nullptr, parsed.request.verbose);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    } catch (const CheckFailure& failure) {
        // One line for one mistake; the usage is a command away.
        std::fprintf(stderr, "launcher-check: %s\n%s", failure.message.c_str(),
                     failure.with_usage ? "Try 'launcher-check --help' for more information.\n" : "");
        return failure.status;
    } catch (const std::bad_alloc&) {
        // Nothing of the findings has been written: they are written at once, at the end.
        std::fputs("launcher-check: out of memory\n", stderr);
        return kCheckOutputFailed;
    }
}
