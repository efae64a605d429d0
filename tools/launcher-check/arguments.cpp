#include "launcher_check/arguments.hpp"

namespace launcher_check {

const char* const kUsage =
    "usage: launcher-check [--json] BUNDLE.app\n"
    "       launcher-check [--json] BUNDLE.app/Contents/MacOS/LAUNCHER\n"
    "       launcher-check [--json] --as-launcher PATH\n"
    "       launcher-check --version\n"
    "Says what the launcher would do when started from this bundle, and why.\n"
    "--as-launcher PATH takes PATH exactly as the launcher's argv[0], with this\n"
    "process's HOME and current directory. Exit status: 0 hand-over, 1 failure\n"
    "dialog, 2 crash report, 3 the launcher would wait on a pipe or device, 64 bad usage,\n"
    "74 no findings (output failed or memory ran out).\n";

ParsedArguments parse_arguments(const std::vector<std::string>& args) {
    ParsedArguments parsed;
    Request& r = parsed.request;
    bool have_subject = false;
    bool options_ended = false;
    auto take_subject = [&](const std::string& subject) {
        if (have_subject) {
            parsed.error = "more than one bundle or launcher path given";
            return;
        }
        r.subject = subject;
        have_subject = true;
    };
    for (std::size_t i = 0; i < args.size() && parsed.error.empty(); ++i) {
        const std::string& arg = args[i];
        if (options_ended || arg.empty() || arg[0] != '-') {
            take_subject(arg);
        } else if (arg == "--") {
            options_ended = true;
        } else if (arg == "--json") {
            r.json = true;
        } else if (arg == "--help" || arg == "-h") {
            r.help = true;
        } else if (arg == "--version") {
            r.version = true;
        } else if (arg == "--as-launcher") {
            if (i + 1 == args.size()) {
                parsed.error = "--as-launcher needs a path";
            } else {
                r.as_launcher = true;
                take_subject(args[++i]);
            }
        } else {
            parsed.error = "unknown option " + arg;
        }
    }
    if (parsed.error.empty() && !have_subject && !r.help && !r.version) {
        parsed.error = "no bundle or launcher path given";
    }
    return parsed;
}

}  // namespace launcher_check
