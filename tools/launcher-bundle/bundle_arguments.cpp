#include "launcher_bundle/bundle_arguments.hpp"

#include <utility>

#include "launcher_bundle/bundle_status.hpp"

#include "text/quote.hpp"

namespace launcher_bundle {
namespace {

const char* const kToolUsage =
    "usage: launcher-bundle create APP --program-dir DIR [--identifier ID] [--version V]\n"
    "                              [--bundle-version B] [--copyright TEXT] [--category TYPE]\n"
    "                              [--info-plist-extra FILE] [--icon FILE.icns]\n"
    "                              [--launcher EXE] [--force]\n"
    "       launcher-bundle retarget APP DIR [--force]\n"
    "       launcher-bundle check APP [--json]\n"
    "       launcher-bundle [COMMAND] --help\n"
    "       launcher-bundle --version\n"
    "Makes, retargets and checks application bundles around the launcher.\n"
    "--help wins wherever it stands as an option; --version stands alone.\n";

const char* const kCreateUsage =
    "usage: launcher-bundle create APP --program-dir DIR [--identifier ID] [--version V]\n"
    "                              [--bundle-version B] [--copyright TEXT] [--category TYPE]\n"
    "                              [--info-plist-extra FILE] [--icon FILE.icns]\n"
    "                              [--launcher EXE] [--force]\n"
    "Lays out the bundle APP (NAME.app) around the launcher, the same files that\n"
    "add_launcher_bundle makes: Contents/Info.plist, Contents/PkgInfo,\n"
    "Contents/MacOS/NAME, Contents/Resources/launcher-target holding DIR and one LF,\n"
    "and the icon. The bundle is assembled beside APP and renamed into place.\n"
    "  --program-dir DIR  the absolute directory that holds (or will hold) korvane\n"
    "  --identifier ID    reverse-DNS bundle identifier (default com.example.NAME)\n"
    "  --version V        x, x.y or x.y.z (default 1.0.0): CFBundleShortVersionString\n"
    "  --bundle-version B x, x.y or x.y.z, the build number: CFBundleVersion\n"
    "                     (default: the version)\n"
    "  --copyright TEXT   NSHumanReadableCopyright\n"
    "  --category TYPE    LSApplicationCategoryType: public.app-category.KIND\n"
    "  --info-plist-extra FILE  <key>/value pairs added to the Info.plist dictionary\n"
    "  --icon FILE.icns   copied into Contents/Resources\n"
    "  --launcher EXE     the launcher to copy (default: the one installed beside\n"
    "                     launcher-bundle)\n"
    "  --force            replace an existing APP\n";

const char* const kRetargetUsage =
    "usage: launcher-bundle retarget APP DIR [--force]\n"
    "Points the bundle APP at the program directory DIR: replaces\n"
    "Contents/Resources/launcher-target with DIR and one LF, atomically, so that a\n"
    "launch sees the old or the new directory and nothing in between; on every\n"
    "failure the old launcher-target is left as it was.\n"
    "  --force  write DIR even when it holds no executable korvane\n";

const char* const kCheckUsage =
    "usage: launcher-bundle check APP [--json]\n"
    "Says what the launcher would do when started from the bundle APP, and why,\n"
    "as launcher-check does, and warns about who else could change it.\n"
    "  --json  one JSON object, see launcher-check(1)\n";

Command command_named(const std::string& name) {
    if (name == "create") return Command::kCreate;
    if (name == "retarget") return Command::kRetarget;
    if (name == "check") return Command::kCheck;
    return Command::kNone;
}

bool takes_value(Command command, const std::string& option) {
    if (command == Command::kCreate) {
        return option == "--program-dir" || option == "--identifier" || option == "--version" ||
               option == "--bundle-version" || option == "--copyright" || option == "--category" ||
               option == "--info-plist-extra" || option == "--icon" || option == "--launcher";
    }
    return false;
}

bool is_flag(Command command, const std::string& option) {
    if (option == "--force") return command == Command::kCreate || command == Command::kRetarget;
    if (option == "--json") return command == Command::kCheck;
    return false;
}

// A word that is read as an option: a dash and more ("-" alone is a path).
bool is_option_word(const std::string& arg) { return arg.size() >= 2 && arg[0] == '-'; }

// "give create ..." for an option that came before the command it belongs to.
std::string commands_of(const std::string& option) {
    if (option == "--force") return "launcher-bundle create|retarget APP ... --force";
    if (option == "--json") return "launcher-bundle check APP --json";
    return "launcher-bundle create APP ... " + option + " VALUE";
}

// "none", or the count and each operand quoted: `2: "A.app" "B.app"`.
std::string described(const std::vector<std::string>& operands) {
    if (operands.empty()) return "none";
    std::string text = std::to_string(operands.size()) + ":";
    for (const std::string& operand : operands) text += " " + text::quote_bytes(operand);
    return text;
}

}  // namespace

std::string usage_of(Command command) {
    switch (command) {
    case Command::kCreate: return kCreateUsage + exit_status_text(kForCreate);
    case Command::kRetarget: return kRetargetUsage + exit_status_text(kForRetarget);
    case Command::kCheck: return kCheckUsage + exit_status_text(kForCheck);
    case Command::kNone: break;
    }
    return kToolUsage + exit_status_text(kForEvery) + "See launcher-bundle(1).\n";
}

std::string help_command(Command command) {
    switch (command) {
    case Command::kCreate: return "launcher-bundle create --help";
    case Command::kRetarget: return "launcher-bundle retarget --help";
    case Command::kCheck: return "launcher-bundle check --help";
    case Command::kNone: break;
    }
    return "launcher-bundle --help";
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
    std::vector<std::string> operands;
    bool options_ended = false;
    bool program_dir_given = false;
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
        const std::string option = arg.substr(0, equals);
        if ((option == "--help" || option == "-h") && equals == std::string::npos) {
            r.help = true;
            continue;
        }
        if (r.version_info) {
            fail("--version takes nothing after it");
            continue;
        }
        if (r.command == Command::kNone) {
            const bool known = is_flag(Command::kCreate, option) || is_flag(Command::kRetarget, option) ||
                               is_flag(Command::kCheck, option) || takes_value(Command::kCreate, option);
            fail(known ? option + " comes after a command: " + commands_of(option)
                       : "unknown option " + option);
            continue;
        }
        if (is_flag(r.command, option) && equals == std::string::npos) {
            if (option == "--force") r.force = true;
            if (option == "--json") r.json = true;
            continue;
        }
        if (!takes_value(r.command, option)) {
            fail("unknown option " + option);
            continue;
        }
        std::string value;
        if (equals != std::string::npos) {
            value = arg.substr(equals + 1);
        } else if (i + 1 < args.size()) {
            value = args[++i];
        } else {
            fail(option + " needs a value");
            continue;
        }
        if (option == "--program-dir") {
            r.program_dir = std::move(value);
            program_dir_given = true;
        } else if (option == "--identifier") {
            r.identifier = std::move(value);
        } else if (option == "--version") {
            r.version = std::move(value);
        } else if (option == "--bundle-version") {
            r.bundle_version = std::move(value);
        } else if (option == "--copyright") {
            r.copyright = std::move(value);
        } else if (option == "--category") {
            r.category = std::move(value);
        } else if (option == "--info-plist-extra") {
            r.info_plist_extra = std::move(value);
        } else if (option == "--icon") {
            r.icon = std::move(value);
        } else {
            r.launcher = std::move(value);
        }
    }
    if (r.help) {
        parsed.error.clear();
        r.version_info = false;
        return parsed;
    }
    if (!parsed.error.empty() || r.version_info) return parsed;

    const std::size_t wanted = r.command == Command::kRetarget ? 2 : 1;
    if (operands.size() != wanted) {
        parsed.error = std::string(r.command == Command::kRetarget ? "retarget takes APP and DIR"
                                   : r.command == Command::kCreate ? "create takes one APP"
                                                                   : "check takes one APP") +
                       ", given " + described(operands);
        return parsed;
    }
    if (r.command == Command::kCreate && !program_dir_given) {
        parsed.error = "create needs --program-dir DIR";
        return parsed;
    }
    r.app = operands[0];
    if (r.command == Command::kRetarget) r.program_dir = operands[1];
    return parsed;
}

}  // namespace launcher_bundle
