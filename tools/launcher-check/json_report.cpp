#include "launcher_check/json_report.hpp"

#include <optional>
#include <vector>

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
    return "";
}

std::string optional_string(const std::optional<std::string>& text) {
    return text ? json_string(*text) : "null";
}

std::string optional_hex(const std::optional<std::string>& text) {
    return text ? json_string(hex_bytes(*text)) : "null";
}

std::string nonempty_or_null(const std::string& text) { return text.empty() ? "null" : json_string(text); }

std::string string_array(const std::vector<std::string>& items) {
    std::string out = "[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) out += ',';
        out += json_string(items[i]);
    }
    return out + "]";
}

class Object {
public:
    void add(const char* key, const std::string& json_value) {
        text_ += text_.empty() ? "{" : ",";
        text_ += json_string(key) + ":" + json_value;
    }
    std::string close() const { return text_.empty() ? "{}" : text_ + "}"; }

private:
    std::string text_;
};

}  // namespace

std::string format_json(const Findings& f) {
    Object o;
    o.add("verdict", json_string(verdict_name(f.verdict)));
    o.add("exit_status", std::to_string(status_for(f.verdict)));
    o.add("launcher_status", f.verdict == Verdict::kDialog   ? "1"
                             : f.verdict == Verdict::kReport ? "217"
                                                             : "null");
    o.add("launcher_path", json_string(f.launcher_path));
    o.add("launcher_path_hex", json_string(hex_bytes(f.launcher_path)));
    o.add("resources_dir", json_string(f.resources_dir));
    o.add("resources_dir_hex", json_string(hex_bytes(f.resources_dir)));
    o.add("launcher_target", json_string(f.launcher_target));
    o.add("launcher_target_hex", json_string(hex_bytes(f.launcher_target)));
    o.add("launcher_target_passes_existence_test", f.launcher_target_passes ? "true" : "false");
    o.add("first_line_withheld", nonempty_or_null(f.withheld));
    o.add("first_line", optional_string(f.first_line));
    o.add("first_line_hex", optional_hex(f.first_line));
    o.add("first_line_length", f.first_line ? std::to_string(f.first_line_size) : "null");
    o.add("line_end", optional_string(f.line_end_name));
    o.add("bytes_read", std::to_string(f.bytes_read));
    o.add("blocks_read", std::to_string(f.blocks_read));
    o.add("value", optional_string(f.value));
    o.add("value_hex", optional_hex(f.value));
    o.add("value_length", f.value ? std::to_string(f.value_size) : "null");
    o.add("target_path", optional_string(f.target_path));
    o.add("target_path_hex", optional_hex(f.target_path));
    o.add("failed_step", nonempty_or_null(f.failed_step));
    o.add("reason", nonempty_or_null(f.reason));
    o.add("fix", nonempty_or_null(f.fix));
    o.add("report_line", nonempty_or_null(f.report_line));
    o.add("dialog_runner", json_string(f.dialog_runner));
    o.add("dialog_runner_hex", json_string(hex_bytes(f.dialog_runner)));
    o.add("dialog_runner_executable", !f.dialog_runner_executable   ? "null"
                                      : *f.dialog_runner_executable ? "true"
                                                                    : "false");
    if (f.hand_over) {
        Object h;
        h.add("working_directory", json_string(f.hand_over->working_directory));
        h.add("working_directory_hex", json_string(hex_bytes(f.hand_over->working_directory)));
        h.add("path", json_string(f.hand_over->path));
        h.add("path_hex", json_string(hex_bytes(f.hand_over->path)));
        h.add("arguments", string_array({f.hand_over->arguments[0], f.hand_over->arguments[1]}));
        h.add("arguments_hex",
              string_array({hex_bytes(f.hand_over->arguments[0]), hex_bytes(f.hand_over->arguments[1])}));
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
    return o.close() + "\n";
}

}  // namespace launcher_check
