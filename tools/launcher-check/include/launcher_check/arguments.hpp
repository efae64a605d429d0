#pragma once

#include <string>
#include <vector>

namespace launcher_check {

// Which machine's launch to foresee: by default the one the bundle
// executable is for (a Mach-O is for a Mac), or the one an option names.
enum class MachineChoice {
    kByExecutable,
    kMac,   // --machine mac
    kHost,  // --machine host
};

struct Request {
    bool json = false;
    bool verbose = false;  // the text report with the launcher's walk and the notes
    MachineChoice machine = MachineChoice::kByExecutable;
    bool help = false;
    bool version = false;      // --version: the name and version, nothing else
    bool as_launcher = false;  // `subject` is taken exactly as the launcher's argv[0]
    std::string subject;
};

struct ParsedArguments {
    Request request;
    std::string error;  // empty when the arguments are usable
};

// The arguments after the program name:
//   [--json] [--verbose] [--machine mac|host] BUNDLE.app | LAUNCHER_PATH
//   [--json] [--verbose] [--machine mac|host] --as-launcher PATH
//   --help
//   --version
// "--" ends the options, so that a path may begin with "-". --help (or -h)
// anywhere as an option wins over every mistake; --version stands alone,
// anything else with it but --help is a mistake.
ParsedArguments parse_arguments(const std::vector<std::string>& args);

// The usage, with every exit status of kCheckStatusTable.
std::string usage_text();

}  // namespace launcher_check
