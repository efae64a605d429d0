#include "launcher_bundle/bundle_arguments.hpp"

#include <cstddef>
#include <iterator>
#include <utility>
#include <variant>

#include "launcher_bundle/bundle_status.hpp"

#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

// One row per command: what it takes besides its options, and its usage
// between the synopsis and the options.
struct CommandRow {
    Command command;
    const char* name;
    unsigned bit;          // StatusCommands: the options and statuses that are its own
    const char* operands;  // in the synopsis
    std::size_t operand_count;
    const char* takes;        // the start of the mistake when the count is wrong
    std::size_t help_column;  // where an option's description starts in the usage
    const char* about;
};

const CommandRow kCommands[] = {
    {Command::kCreate, "create", kForCreate, "APP", 1, "create takes one APP", 21,
     "Lays out the bundle APP (NAME.app) around the launcher, the same files that\n"
     "add_launcher_bundle makes: Contents/Info.plist, Contents/PkgInfo,\n"
     "Contents/MacOS/NAME, Contents/Resources/launcher-target holding DIR and one LF,\n"
     "and the icon, sealed ad hoc as the Mac's own signing tool seals an application:\n"
     "the launcher's linker signature replaced by one that binds Info.plist and\n"
     "Contents/_CodeSignature/CodeResources, which seals the resources. The bundle\n"
     "is assembled beside APP and renamed into place.\n"},
    {Command::kRetarget, "retarget", kForRetarget, "APP DIR", 2, "retarget takes APP and DIR", 0,
     "Points the bundle APP at the program directory DIR: replaces\n"
     "Contents/Resources/launcher-target with DIR and one LF, atomically, so that a\n"
     "launch sees the old or the new directory and nothing in between; on every\n"
     "failure the old launcher-target is left as it was. A bundle sealed ad hoc is\n"
     "sealed anew: a new Contents is assembled beside the old one and exchanged with\n"
     "it, so that a launch sees the old sealed bundle or the new one; a bundle signed\n"
     "with a certificate is not signed again (its seal then fails, see docs/signing.md).\n"},
    {Command::kSeal, "seal", kForSeal, "APP", 1, "seal takes one APP", 0,
     "Seals the existing bundle APP ad hoc as create does, whatever laid it out:\n"
     "signs Contents/MacOS/CFBundleExecutable anew and writes\n"
     "Contents/_CodeSignature/CodeResources, through a new Contents exchanged with\n"
     "the old one. A bundle signed with a certificate is refused, saying what its\n"
     "signature holds, unless --replace-signature is given.\n"},
    {Command::kCheck, "check", kForCheck, "APP", 1, "check takes one APP", 22,
     "Says what the launcher would do when started from the bundle APP, and why,\n"
     "as launcher-check does, and warns about who else could change it.\n"},
};

// What an option sets in the request: a flag its bool, a value its string;
// a value that a command cannot do without has no "not given" of its own.
using Field = std::variant<bool BundleRequest::*, std::optional<std::string> BundleRequest::*,
                           std::string BundleRequest::*>;

// One row per option and the commands it means the same for. The parser,
// the synopses and the option lines of the usage are all read from here, so
// an option cannot be accepted without being documented, or the other way.
struct OptionRow {
    const char* name;
    unsigned commands;  // StatusCommands: the commands that take it
    const char* value;  // the value's name in the usage, or nullptr: a flag, which takes none
    bool required;      // the command refuses to run without it
    Field sets;
    const char* about;  // its description in the usage; each further line is indented to match
};

constexpr OptionRow kOptions[] = {
    {"--program-dir", kForCreate, "DIR", true, &BundleRequest::program_dir,
     "the absolute directory that holds (or will hold) korvane"},
    {"--identifier", kForCreate, "ID", false, &BundleRequest::identifier,
     "reverse-DNS bundle identifier (default com.example.NAME)"},
    {"--version", kForCreate, "V", false, &BundleRequest::version,
     "x, x.y or x.y.z (default 1.0.0): CFBundleShortVersionString"},
    {"--bundle-version", kForCreate, "B", false, &BundleRequest::bundle_version,
     "x, x.y or x.y.z, the build number: CFBundleVersion\n(default: the version)"},
    {"--copyright", kForCreate, "TEXT", false, &BundleRequest::copyright, "NSHumanReadableCopyright"},
    {"--category", kForCreate, "TYPE", false, &BundleRequest::category,
     "LSApplicationCategoryType: public.app-category.KIND"},
    {"--info-plist-extra", kForCreate, "FILE", false, &BundleRequest::info_plist_extra,
     "<key>/value pairs added to the Info.plist dictionary"},
    {"--icon", kForCreate, "FILE.icns", false, &BundleRequest::icon, "copied into Contents/Resources"},
    {"--launcher", kForCreate, "EXE", false, &BundleRequest::launcher,
     "the launcher to copy (default: the one installed beside\nlauncher-bundle)"},
    {"--force", kForCreate, nullptr, false, &BundleRequest::force, "replace an existing APP"},
    {"--force", kForRetarget, nullptr, false, &BundleRequest::force,
     "write DIR even when it holds no executable korvane"},
    {"--no-seal", kForCreate, nullptr, false, &BundleRequest::no_seal,
     "leave the bundle unsealed: the launcher keeps its linker signature and\n"
     "there is no _CodeSignature, for a bundle signed elsewhere anyway (on a Mac\n"
     "such a bundle fails strict verification, and a downloaded copy is refused\n"
     "as damaged); by default it is sealed ad hoc, which a Mac offers to open\n"
     "through Open Anyway"},
    {"--replace-signature", kForSeal, nullptr, false, &BundleRequest::replace_signature,
     "replace a signature made with a certificate: its identity, notarisation\n"
     "and entitlements are lost"},
    {"--json", kForCheck, nullptr, false, &BundleRequest::json, "one JSON object, see launcher-check(1)"},
    {"--verbose", kForCheck, nullptr, false, &BundleRequest::verbose,
     "adds the launcher's steps one by one, and the notes"},
    {"--machine", kForCheck, "mac|host", false, &BundleRequest::machine,
     "the machine to answer for (default: a Mac when the bundle\n"
     "executable is a Mach-O, else this machine)"},
};

// A flag sets a bool and nothing else does: a row that says otherwise does not build.
constexpr bool flags_set_bools() {
    for (const OptionRow& row : kOptions)
        if ((row.value == nullptr) != std::holds_alternative<bool BundleRequest::*>(row.sets)) return false;
    return true;
}
static_assert(flags_set_bools(), "an option without a value must set a bool, one with a value a string");

// A synopsis wraps before it would pass this column.
constexpr std::size_t kSynopsisWidth = 90;

const CommandRow* command_row(Command command) {
    for (const CommandRow& row : kCommands)
        if (row.command == command) return &row;
    return nullptr;
}

Command command_named(const std::string& name) {
    for (const CommandRow& row : kCommands)
        if (name == row.name) return row.command;
    return Command::kNone;
}

const OptionRow* option_row(const std::string& name, unsigned command_bit) {
    for (const OptionRow& row : kOptions)
        if (name == row.name && (row.commands & command_bit) != 0) return &row;
    return nullptr;
}

// "launcher-bundle create|retarget APP ... --force" for an option that came
// before the command it belongs to; "..." stands for what else those commands take.
std::string where_it_goes(const OptionRow& option) {
    std::string commands;
    bool more = false;
    for (const CommandRow& command : kCommands) {
        if (option_row(option.name, command.bit) == nullptr) continue;
        commands += (commands.empty() ? "" : "|") + std::string(command.name);
        more = more || command.operand_count > 1;
        for (const OptionRow& other : kOptions)
            more = more || ((other.commands & command.bit) != 0 && std::string(other.name) != option.name);
    }
    return "launcher-bundle " + commands + " APP" + (more ? " ..." : "") + " " + option.name +
           (option.value != nullptr ? " VALUE" : "");
}

// The command's synopsis without "usage: ", wrapped under its first operand.
std::string synopsis(const CommandRow& command) {
    const std::string head = std::string("launcher-bundle ") + command.name + " ";
    const std::size_t indent = std::string("usage: ").size() + head.size();
    std::string text = head + command.operands;
    std::size_t column = indent + std::string(command.operands).size();
    for (const OptionRow& option : kOptions) {
        if ((option.commands & command.bit) == 0) continue;
        std::string word = option.name;
        if (option.value != nullptr) word += std::string(" ") + option.value;
        if (!option.required) word = "[" + word + "]";
        if (column + 1 + word.size() > kSynopsisWidth) {
            text += "\n" + std::string(indent, ' ') + word;
            column = indent + word.size();
        } else {
            text += " " + word;
            column += 1 + word.size();
        }
    }
    return text + "\n";
}

// "  --name VALUE  what it does", the description at the command's column (or
// two spaces on when the name reaches it), its further lines under it.
std::string option_lines(const CommandRow& command) {
    std::string text;
    for (const OptionRow& option : kOptions) {
        if ((option.commands & command.bit) == 0) continue;
        std::string line = std::string("  ") + option.name;
        if (option.value != nullptr) line += std::string(" ") + option.value;
        const std::size_t column = line.size() < command.help_column ? command.help_column : line.size() + 2;
        line.resize(column, ' ');
        for (const char* c = option.about; *c != '\0'; ++c) {
            line += *c;
            if (*c == '\n') line.append(column, ' ');
        }
        text += line + "\n";
    }
    return text;
}

// A word that is read as an option: a dash and more ("-" alone is a path).
bool is_option_word(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// "none", or the count and each operand quoted: `2: "A.app" "B.app"`.
std::string described(const std::vector<std::string>& operands) {
    if (operands.empty()) return "none";
    std::string text = std::to_string(operands.size()) + ":";
    for (const std::string& operand : operands) text += " " + text::quote_bytes(operand);
    return text;
}

}  // namespace

std::string usage_of(Command command) {
    if (const CommandRow* row = command_row(command))
        return "usage: " + synopsis(*row) + row->about + option_lines(*row) + exit_status_text(row->bit);
    std::string text;
    for (const CommandRow& row : kCommands) text += (text.empty() ? "usage: " : "       ") + synopsis(row);
    return text +
           "       launcher-bundle [COMMAND] --help\n"
           "       launcher-bundle --version\n"
           "Makes, retargets, seals and checks application bundles around the launcher.\n"
           "--help wins wherever it stands as an option; --version stands alone.\n" +
           exit_status_text(kForEvery) + "See launcher-bundle(1).\n";
}

std::string help_command(Command command) {
    const CommandRow* row = command_row(command);
    return row != nullptr ? std::string("launcher-bundle ") + row->name + " --help"
                          : "launcher-bundle --help";
}

ParsedRequest parse_request(const std::vector<std::string>& args) {
    ParsedRequest parsed;
    BundleRequest& r = parsed.request;
    // The first mistake is the one reported, but the words after it are still
    // read: --help anywhere as an option wins over every mistake.
    auto fail = [&](std::string error) {
        if (parsed.error.empty()) parsed.error = std::move(error);
    };
    if (args.empty()) {
        parsed.error = "no command given";
        return parsed;
    }
    std::size_t first = 1;
    if (args[0] == "help") {
        r.help = true;
        if (args.size() > 1) r.command = command_named(args[1]);
        return parsed;
    }
    if (args[0] == "--version") {
        r.version_info = true;
    } else if (is_option_word(args[0])) {
        first = 0;  // read below as an option that came before any command
    } else {
        r.command = command_named(args[0]);
        if (r.command == Command::kNone) fail("unknown command " + args[0]);
    }
    const CommandRow* command = command_row(r.command);
    std::vector<std::string> operands;
    bool options_ended = false;
    bool given[std::size(kOptions)] = {};
    for (std::size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_ended || !is_option_word(arg) || arg == "--") {
            if (r.version_info) fail("--version takes nothing after it");
            if (arg == "--" && !options_ended) {
                options_ended = true;
            } else {
                operands.push_back(arg);
            }
            continue;
        }
        const std::size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        if ((name == "--help" || name == "-h") && equals == std::string::npos) {
            r.help = true;
            continue;
        }
        if (r.version_info) {
            fail("--version takes nothing after it");
            continue;
        }
        if (command == nullptr) {
            const OptionRow* known = option_row(name, kForEvery);
            fail(known != nullptr ? name + " comes after a command: " + where_it_goes(*known)
                                  : "unknown option " + name);
            continue;
        }
        const OptionRow* option = option_row(name, command->bit);
        if (option == nullptr || (option->value == nullptr && equals != std::string::npos)) {
            fail("unknown option " + name);
            continue;
        }
        given[option - kOptions] = true;
        if (option->value == nullptr) {
            r.*std::get<bool BundleRequest::*>(option->sets) = true;
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            fail(name + " needs a value");
            continue;
        }
        if (auto* text = std::get_if<std::string BundleRequest::*>(&option->sets)) {
            r.** text = std::move(value);
        } else {
            r.*std::get<std::optional<std::string> BundleRequest::*>(option->sets) = std::move(value);
        }
    }
    if (r.help) {
        parsed.error.clear();
        r.version_info = false;
        return parsed;
    }
    if (!parsed.error.empty() || r.version_info) return parsed;
    // Only "--" and operands: no word was read as a command.
    if (command == nullptr) {
        parsed.error = "no command given";
        return parsed;
    }
    if (operands.size() != command->operand_count) {
        parsed.error = command->takes + (", given " + described(operands));
        return parsed;
    }
    for (const OptionRow& option : kOptions) {
        if (option.required && (option.commands & command->bit) != 0 && !given[&option - kOptions]) {
            parsed.error = command->name + (" needs " + (option.name + (" " + std::string(option.value))));
            return parsed;
        }
    }
    if (r.machine && *r.machine != "mac" && *r.machine != "host") {
        parsed.error = "--machine takes mac or host";
        return parsed;
    }
    r.app = operands[0];
    if (r.command == Command::kRetarget) r.program_dir = operands[1];
    return parsed;
}

}  // namespace launcher_bundle
