#pragma once

namespace launcher {

// What the failure dialog tells the user. A macro, so that the dialog script
// below is one string literal, kept among the image's C strings.
#define LAUNCHER_DIALOG_MESSAGE \
    "KORVANE konnte nicht gestartet werden, weil das Programmverzeichnis nicht gefunden wurde."

inline constexpr const char* kDialogMessage = LAUNCHER_DIALOG_MESSAGE;

// The script the dialog runner is given: the message in a modal dialog with
// a caution icon and one button, "OK".
inline constexpr const char* kDialogScript =
    "display dialog \"" LAUNCHER_DIALOG_MESSAGE "\" buttons {\"OK\"} default button \"OK\" with icon caution";

}  // namespace launcher
