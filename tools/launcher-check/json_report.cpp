#include "launcher_check/json_report.hpp"

#include <vector>

#include "launcher/exit_status.hpp"
#include "launcher_check/check_status.hpp"
#include "text/quote.hpp"

namespace launcher_check {
namespace {

using text::hex_bytes;
using text::json_string;

const char* verdict_name(Verdict verdict) {
    switch (verdict) {
    case Verdict::kHandOver: return "hand-over";
    case Verdict::kDialog: return "dialog";
    case Verdict::kReport: return "report";
    case Verdict::kWait: return "wait";
    }
    // The switch has no default label, so a compiler can warn when a verdict is added without a
    // name; this return is for a value outside the enumerators.
    return "";
}

// For texts where empty means that there is nothing to say. Fields passed straight to json_string
// keep "" instead.
std::string nonempty_or_null(const std::string& text) { return text.empty() ? "null" : json_string(text); }

// The comma goes before each item but the first, so an empty vector gives "[]".
std::string string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string(items[i]);
    }
    return out + "]";
}

// Collects the members of one JSON object as text. Keys are quoted here, but values are inserted
// as they come, so the caller must pass finished JSON: a bare string without json_string would
// break the output.
class Object {
public:
    void add(const char* key, const std::string& json_value) {
        // Empty text marks the first member: adding "a" with 1 and then "b" with null gives
        // {"a":1,"b":null, still open until close().
        text_ += text_.empty() ? "{" : ",";
        text_ += json_string(key) + ":" + json_value;
    }
    // The brace is added to the returned copy only, so the object itself stays open.
    std::string close() const { return text_.empty() ? "{}" : text_ + "}"; }

private:
    std::string text_;
};

}  // namespace

std::string format_json(const Findings& f) {
    const FirstLine* line = f.first_line();
    const HandOver* hand_over = f.hand_over();
    const Outcome& outcome = f.outcome;
    Object o;
    o.add("verdict", json_string(verdict_name(outcome.verdict)));
    o.add("exit_status", std::to_string(status_for(f)));
    o.add("machine", json_string(f.machine == Machine::kMac ? "mac" : "host"));
    o.add("machine_reason", json_string(f.machine_reason));
    o.add("launcher_status", outcome.verdict == Verdict::kDialog ? std::to_string(launcher::kExitDialogShown)
                             : outcome.verdict == Verdict::kReport
                                 ? std::to_string(launcher::kExitUncaughtFailure)
                                 : "null");
    o.add("launcher_path", json_string(f.launcher_path));
    o.add("launcher_path_hex", json_string(hex_bytes(f.launcher_path)));
    o.add("resources_dir", json_string(f.resources_dir));
    o.add("resources_dir_hex", json_string(hex_bytes(f.resources_dir)));
    o.add("launcher_target", json_string(f.launcher_target));
    o.add("launcher_target_hex", json_string(hex_bytes(f.launcher_target)));
    o.add("launcher_target_passes_existence_test", f.launcher_target_passes ? "true" : "false");
    o.add("first_line_withheld", nonempty_or_null(f.withheld));
    o.add("first_line", line ? json_string(line->line) : "null");
    o.add("first_line_hex", line ? json_string(hex_bytes(line->line)) : "null");
    o.add("first_line_length", line ? std::to_string(line->line_size) : "null");
    o.add("line_end", line ? json_string(line->line_end_name) : "null");
    o.add("bytes_read", std::to_string(f.content ? f.content->bytes_read : 0));
    o.add("blocks_read", std::to_string(f.content ? f.content->blocks_read : 0));
    o.add("value", line ? json_string(line->value) : "null");
    o.add("value_hex", line ? json_string(hex_bytes(line->value)) : "null");
    o.add("value_length", line ? std::to_string(line->value_size) : "null");
    o.add("target_path", line ? json_string(line->target_path) : "null");
    o.add("target_path_hex", line ? json_string(hex_bytes(line->target_path)) : "null");
    o.add("failed_step", nonempty_or_null(outcome.failed_step));
    o.add("reason", nonempty_or_null(outcome.reason));
    o.add("fix", nonempty_or_null(outcome.fix));
    o.add("report_line", nonempty_or_null(outcome.report_line));
    o.add("dialog_runner", json_string(f.dialog_runner));
    o.add("dialog_runner_hex", json_string(hex_bytes(f.dialog_runner)));
    o.add("dialog_runner_executable", !f.dialog_runner_executable   ? "null"
                                      : *f.dialog_runner_executable ? "true"
                                                                    : "false");
    if (hand_over) {
        Object h;
        h.add("working_directory", json_string(hand_over->working_directory));
        h.add("working_directory_hex", json_string(hex_bytes(hand_over->working_directory)));
        h.add("path", json_string(hand_over->path));
        h.add("path_hex", json_string(hex_bytes(hand_over->path)));
        h.add("arguments", string_array({hand_over->arguments[0], hand_over->arguments[1]}));
        h.add("arguments_hex",
              string_array({hex_bytes(hand_over->arguments[0]), hex_bytes(hand_over->arguments[1])}));
        o.add("hand_over", h.close());
    } else {
        o.add("hand_over", "null");
    }
    std::string checks = "[";
    for (std::size_t i = 0; i < f.checks.size(); ++i) {
        Object c;
        c.add("check", json_string(f.checks[i].what));
        c.add("passed", f.checks[i].passed ? "true" : "false");
        c.add("detail", json_string(f.checks[i].detail));
        if (i > 0) checks += ',';
        checks += c.close();
    }
    o.add("checks", checks + "]");
    o.add("warnings", string_array(f.warnings));
    o.add("notes", string_array(f.notes));
    o.add("estimated", f.estimated ? "true" : "false");
    std::string mac = "[";
    for (std::size_t i = 0; i < f.mac_findings.size(); ++i) {
        const MacFinding& m = f.mac_findings[i];
        Object item;
        item.add("id", json_string(m.id));
        item.add("severity", json_string(severity_name(m.severity)));
        item.add("subject", json_string(m.subject));
        item.add("subject_hex", json_string(hex_bytes(m.subject)));
        item.add("text", json_string(m.text));
        item.add("fix", json_string(m.fix));
        if (i > 0) mac += ',';
        mac += item.close();
    }
    o.add("mac_findings", mac + "]");
    Object host;
    host.add("checked", f.host.checked ? "true" : "false");
    host.add("cpu", f.host.checked ? json_string(f.host.cpu) : "null");
    host.add("rosetta", !f.host.checked ? "null" : f.host.rosetta ? "true" : "false");
    host.add("macos", f.host.checked ? json_string(std::to_string(f.host.macos[0]) + "." +
                                                   std::to_string(f.host.macos[1]) + "." +
                                                   std::to_string(f.host.macos[2]))
                                     : "null");
    o.add("host", host.close());
    return o.close() + "\n";
}

}  // namespace launcher_check
