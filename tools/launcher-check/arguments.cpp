/*
 * Turns the command line into a ParsedArguments: a Request, and an error text that stays empty
 * when the words make sense. A mistake is returned in that text, not thrown; run() in
 * check_main.cpp tests it before it looks at version, help or the subject. The exit statuses in
 * the usage text come from kCheckStatusTable, so a new row there shows up in --help without a
 * change here.
 */
#include "launcher_check/arguments.hpp"

#include "launcher_check/check_status.hpp"

namespace launcher_check {

std::string usage_text() {
    std::string text =
        "usage: launcher-check [--json] [--verbose] [--machine mac|host] BUNDLE.app\n"
        "       launcher-check [OPTIONS] BUNDLE.app/Contents/MacOS/LAUNCHER\n"
        "       launcher-check [OPTIONS] --as-launcher PATH\n"
        "       launcher-check --help\n"
        "       launcher-check --version\n"
        "Says what the launcher would do when started from this bundle, and why:\n"
        "the verdict, why, and what to do first; --verbose adds the launcher's steps\n"
        "one by one, and the notes.\n"
        "It answers for the machine the bundle is for: a Mac when the bundle\n"
        "executable is a Mach-O (there /usr/bin/osascript, which shows the failure\n"
        "dialog, is part of every macOS), else this machine. --machine mac or\n"
        "--machine host chooses.\n"
        "--as-launcher PATH takes PATH exactly as the launcher's argv[0], with this\n"
        "process's HOME and current directory. --help wins wherever it stands as an\n"
        "option; --version stands alone.\n"
        "Exit status:\n";
    for (const CheckStatusMeaning& row : kCheckStatusTable) {
        const std::string number = std::to_string(row.status);
        // Pads the number to four columns, so that the meanings line up: 0 gets three spaces after
        // it, 64 gets two. A number of more than four digits would make the unsigned subtraction
        // wrap.
        text += "  " + number + std::string(4 - number.size(), ' ') + row.meaning + "\n";
    }
    return text + "See launcher-check(1).\n";
}

ParsedArguments parse_arguments(const std::vector<std::string>& args) {
    ParsedArguments parsed;
    Request& r = parsed.request;
    bool have_subject = false;
    bool options_ended = false;
    bool other_than_version = false;  // anything but --version and --help
    // The first mistake is the one reported, but the words after it are
    // still read: --help anywhere as an option wins over every mistake.
    auto fail = [&](std::string error) {
        if (parsed.error.empty()) parsed.error = std::move(error);
    };
    // A plain word and the path of --as-launcher both come through here, so giving one of each is
    // a mistake too. The first subject is kept.
    auto take_subject = [&](const std::string& subject) {
        if (have_subject) {
            fail("more than one bundle or launcher path given");
            return;
        }
        r.subject = subject;
        have_subject = true;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // An empty word is a subject, not an option; have_subject tells it from no subject at all.
        // A lone "-" ends up as an unknown option.
        if (options_ended || arg.empty() || arg[0] != '-') {
            other_than_version = true;
            take_subject(arg);
        } else if (arg == "--help" || arg == "-h") {
            r.help = true;
        } else if (arg == "--version") {
            r.version = true;
        } else if (arg == "--") {
            other_than_version = true;
            options_ended = true;
        } else if (arg == "--json") {
            other_than_version = true;
            r.json = true;
        } else if (arg == "--verbose") {
            other_than_version = true;
            r.verbose = true;
        } else if (arg == "--machine") {
            other_than_version = true;
            // The next word is consumed whatever it is, so in "--machine --help" the second word
            // is a bad machine name and not a call for help.
            const std::string machine = i + 1 < args.size() ? args[++i] : "";
            if (machine == "mac") {
                r.machine = MachineChoice::kMac;
            } else if (machine == "host") {
                r.machine = MachineChoice::kHost;
            } else {
                fail("--machine takes mac or host");
            }
        } else if (arg == "--as-launcher") {
            other_than_version = true;
            if (i + 1 == args.size()) {
                fail("--as-launcher needs a path");
            } else {
                r.as_launcher = true;
                take_subject(args[++i]);
            }
        } else {
            other_than_version = true;
            fail("unknown option " + arg);
        }
    }
    if (r.help) {
        parsed.error.clear();
    } else if (r.version && other_than_version) {
        // Replaces any earlier mistake: "--version --bogus" is told as this one, not as an unknown
        // option.
        parsed.error = "--version takes nothing else";
    } else if (parsed.error.empty() && !have_subject && !r.version) {
        parsed.error = "no bundle or launcher path given";
    }
    return parsed;
}

}  // namespace launcher_check
