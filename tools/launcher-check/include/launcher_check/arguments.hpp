#pragma once

#include <string>
#include <vector>

namespace launcher_check {

struct Request {
    bool json = false;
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
//   [--json] BUNDLE.app | LAUNCHER_PATH
//   [--json] --as-launcher PATH
//   --help
//   --version
// "--" ends the options, so that a path may begin with "-". --help (or -h)
// anywhere as an option wins over every mistake; --version stands alone,
// anything else with it but --help is a mistake.
ParsedArguments parse_arguments(const std::vector<std::string>& args);

// The usage, with every exit status of kCheckStatusTable.
std::string usage_text();

}  // namespace launcher_check
