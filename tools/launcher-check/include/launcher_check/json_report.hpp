#pragma once

#include <string>

#include "launcher_check/findings.hpp"

namespace launcher_check {

// The findings as one JSON object on one line, ended by a line feed. Keys:
//   verdict            "hand-over" | "dialog" | "report" | "wait"
//   exit_status        the checker's exit status for that verdict
//   launcher_status    1 (dialog), 217 (report), null otherwise
//   launcher_path, resources_dir, launcher_target     strings
//   launcher_path_hex, resources_dir_hex, launcher_target_hex   their bytes in hex
//   launcher_target_passes_existence_test             boolean
//   first_line, first_line_hex, line_end, value, value_hex, target_path,
//   target_path_hex    strings, or null where the launcher never gets there
//   bytes_read, blocks_read   how much of "launcher-target" was read (blocks of 256)
//   failed_step, reason, fix, report_line             strings, or null
//   dialog_runner, dialog_runner_hex   the dialog runner the launcher was built with
//   dialog_runner_executable  whether it exists and may be executed; null where
//                      the launcher would not get to the dialog
//   hand_over          {"working_directory", "path", "arguments": [2 strings], and
//                      "working_directory_hex", "path_hex", "arguments_hex"} or null
//   checks             [{"check", "passed", "detail"}], in the launcher's order
//   warnings, notes    arrays of strings
//   estimated          true where the reading stopped at its budget before the line ended
// Byte strings are escaped as json_string() says, where the bytes 0xA0 and
// the text "\xA0" read alike; beside each path and each text read from the
// file, a *_hex key holds its exact bytes (hex_bytes), so that a script
// needs no rule of ours to get them back.
std::string format_json(const Findings& findings);

}  // namespace launcher_check
