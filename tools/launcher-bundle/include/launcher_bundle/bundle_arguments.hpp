#pragma once

#include <optional>
#include <string>
#include <vector>

namespace launcher_bundle {

enum class Command { kNone, kCreate, kRetarget, kSeal, kCheck };

struct BundleRequest {
    Command command = Command::kNone;
    bool help = false;
    bool version_info = false;  // launcher-bundle --version: the tool's own version
    bool force = false;
    bool json = false;
    bool verbose = false;            // check --verbose
    bool no_seal = false;            // create --no-seal
    bool replace_signature = false;  // seal --replace-signature
    std::string app;
    std::string program_dir;  // create: --program-dir; retarget: its second operand
    std::optional<std::string> identifier;
    std::optional<std::string> version;
    std::optional<std::string> bundle_version;
    std::optional<std::string> copyright;
    std::optional<std::string> category;
    std::optional<std::string> info_plist_extra;
    std::optional<std::string> icon;
    std::optional<std::string> launcher;
    std::optional<std::string> machine;  // check --machine: "mac" or "host"
};

struct ParsedRequest {
    BundleRequest request;
    std::string error;  // empty when the arguments are usable
};

// The arguments after the program name:
//   create APP --program-dir DIR [--identifier ID] [--version V]
//          [--bundle-version B] [--copyright TEXT] [--category TYPE]
//          [--info-plist-extra FILE] [--icon FILE.icns] [--launcher EXE] [--force] [--no-seal]
//   retarget APP DIR [--force]
//   seal APP [--replace-signature]
//   check APP [--json] [--verbose] [--machine mac|host]
//   [COMMAND] --help, help [COMMAND]
//   --version        (before any command; after create, --version V is the bundle's)
// Options may come before, between or after the operands, as "--name VALUE"
// or "--name=VALUE"; "--" ends the options, so that a path may begin with "-"
// (before any command it leaves no word to be one: "no command given").
// --help (or -h) anywhere as an option wins over every mistake, an unknown
// command included; --version stands alone, anything else with it but
// --help is a mistake. A word that begins with "-" is never taken for a
// command: before a command it is an option that comes too early, or an
// unknown one.
ParsedRequest parse_request(const std::vector<std::string>& args);

// The usage text of `command`, or of the whole tool for kNone, with the exit
// statuses of kStatusTable that it can end with.
std::string usage_of(Command command);

// The command line that shows the usage of `command`: "launcher-bundle create --help".
std::string help_command(Command command);

}  // namespace launcher_bundle
