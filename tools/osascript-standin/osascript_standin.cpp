// A stand-in for the AppleScript runner on systems that have none. It knows
// exactly one command, the one the launcher sends:
//   osascript -e 'display dialog "<message>" buttons {...} default button "..." with icon ...'
// and shows that dialog as text on standard error, then exits 0 as if the
// user had pressed the default button. Anything else is a usage error.

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr int kExitUsage = 2;  // neither success nor the launcher's "could not run" 127

// Reads an AppleScript string literal at `pos` (which must hold the opening
// quotation mark) into `out`; returns the position after the closing one, or
// npos when there is no complete literal.
std::size_t read_string_literal(std::string_view text, std::size_t pos, std::string& out) {
    if (pos >= text.size() || text[pos] != '"') return std::string_view::npos;
    for (std::size_t i = pos + 1; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            out += text[++i];
        } else if (text[i] == '"') {
            return i + 1;
        } else {
            out += text[i];
        }
    }
    return std::string_view::npos;
}

struct Dialog {
    std::string message;
    std::vector<std::string> buttons;
    std::string default_button;
    std::string icon;
};

bool parse_display_dialog(std::string_view script, Dialog& dialog) {
    constexpr std::string_view kCommand = "display dialog ";
    if (script.substr(0, kCommand.size()) != kCommand) return false;
    std::size_t pos = read_string_literal(script, kCommand.size(), dialog.message);
    if (pos == std::string_view::npos) return false;

    constexpr std::string_view kButtons = " buttons {";
    if (script.substr(pos, kButtons.size()) == kButtons) {
        pos += kButtons.size();
        while (pos < script.size() && script[pos] == '"') {
            std::string button;
            pos = read_string_literal(script, pos, button);
            if (pos == std::string_view::npos) return false;
            dialog.buttons.push_back(button);
            if (pos < script.size() && script[pos] == ',') ++pos;
            while (pos < script.size() && script[pos] == ' ') ++pos;
        }
        if (pos >= script.size() || script[pos] != '}') return false;
        ++pos;
    }
    constexpr std::string_view kDefault = " default button ";
    if (script.substr(pos, kDefault.size()) == kDefault) {
        pos = read_string_literal(script, pos + kDefault.size(), dialog.default_button);
        if (pos == std::string_view::npos) return false;
    }
    constexpr std::string_view kIcon = " with icon ";
    if (script.substr(pos, kIcon.size()) == kIcon) {
        dialog.icon = std::string(script.substr(pos + kIcon.size()));
        pos = script.size();
    }
    return pos == script.size();
}

void show(const Dialog& dialog) {
    const char* mark = dialog.icon == "caution" ? "(!)" : dialog.icon == "stop" ? "(x)" : "(i)";
    std::fprintf(stderr, "\n  %s %s\n\n     ", mark, dialog.message.c_str());
    const std::vector<std::string> buttons =
        dialog.buttons.empty() ? std::vector<std::string>{"Cancel", "OK"} : dialog.buttons;
    for (const std::string& button : buttons) {
        const bool is_default = button == dialog.default_button;
        std::fprintf(stderr, is_default ? " [[ %s ]]" : " [ %s ]", button.c_str());
    }
    std::fprintf(stderr, "\n\n");
}

}  // namespace

int main(int argc, char** argv) {
    Dialog dialog;
    if (argc != 3 || std::string_view(argv[1]) != "-e" || !parse_display_dialog(argv[2], dialog)) {
        std::fprintf(stderr,
                     "usage: %s -e 'display dialog \"message\" [buttons {\"OK\"}] "
                     "[default button \"OK\"] [with icon caution]'\n"
                     "This stand-in shows the launcher's failure dialog on a system "
                     "without an AppleScript runner.\n",
                     argc > 0 ? argv[0] : "osascript");
        return kExitUsage;
    }
    show(dialog);
    return 0;
}
