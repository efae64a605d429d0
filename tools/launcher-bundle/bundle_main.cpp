// launcher-bundle: makes, retargets and checks application bundles around
// the launcher, with the launcher's own rules and launcher-check's inspection.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "launcher_bundle/bundle_arguments.hpp"
#include "launcher_bundle/bundle_status.hpp"
#include "launcher_bundle/check.hpp"
#include "launcher_bundle/create.hpp"
#include "launcher_bundle/retarget.hpp"
#include "launcher_bundle/seal.hpp"
#include "launcher_bundle/self_path.hpp"
#include "launcher_bundle/tool_failure.hpp"

#ifndef LAUNCHER_VERSION
#error "LAUNCHER_VERSION must be the project's version"
#endif

namespace {

using namespace launcher_bundle;

int run(const BundleRequest& request, const std::string& argv0, std::vector<std::string>& warnings) {
    switch (request.command) {
    case Command::kCreate:
        create_bundle(request, installed_launcher(own_path(argv0, std::getenv("PATH"))), warnings);
        return kOk;
    case Command::kRetarget: retarget_bundle(request, warnings); return kOk;
    case Command::kSeal: seal_bundle_command(request, warnings); return kOk;
    case Command::kCheck: return check_bundle(request);
    case Command::kNone: break;
    }
    return kUsage;
}

void print_warnings(const std::vector<std::string>& warnings) {
    for (const std::string& warning : warnings)
        std::fprintf(stderr, "launcher-bundle: warning: %s\n", warning.c_str());
}

// The usage or the version on standard output: 0 once written, else 74 with why.
int show(const ParsedRequest& parsed) {
    const std::string text =
        parsed.request.help ? usage_of(parsed.request.command) : "launcher-bundle " LAUNCHER_VERSION "\n";
    std::fputs(text.c_str(), stdout);
    if (std::fflush(stdout) == 0) return kOk;
    const int error = errno;
    std::fprintf(stderr, "launcher-bundle: cannot write the %s: %s\n",
                 parsed.request.help ? "usage" : "version", std::strerror(error));
    return kIoFailure;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> warnings;
    try {
        const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
        const ParsedRequest parsed = parse_request(args);
        if (!parsed.error.empty()) {
            // One line for one mistake; the usage is a command away.
            std::fprintf(stderr, "launcher-bundle: %s\nTry '%s' for more information.\n",
                         parsed.error.c_str(), help_command(parsed.request.command).c_str());
            return kUsage;
        }
        if (parsed.request.version_info || parsed.request.help) return show(parsed);
        // Past a file-size limit a write then fails with EFBIG, which is reported
        // and cleaned up after, instead of the signal ending the tool midway.
        std::signal(SIGXFSZ, SIG_IGN);
        const int status = run(parsed.request, argc > 0 ? argv[0] : "", warnings);
        print_warnings(warnings);
        return status;
    } catch (const ToolFailure& failure) {
        print_warnings(warnings);
        std::fprintf(stderr, "launcher-bundle: %s\n", failure.message.c_str());
        return failure.status;
    } catch (const std::bad_alloc&) {
        std::fputs("launcher-bundle: out of memory\n", stderr);
        return kIoFailure;
    }
}
