#include "launcher_check/findings_wire.hpp"

#include <cstdint>

namespace launcher_check {
namespace {

class Writer {
public:
    void number(std::uint64_t n) {
        for (int i = 0; i < 8; ++i) out_ += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    void flag(bool b) { out_ += b ? '\1' : '\0'; }
    void text(const std::string& s) {
        number(s.size());
        out_ += s;
    }
    void maybe(const std::optional<std::string>& s) {
        flag(s.has_value());
        if (s) text(*s);
    }
    void texts(const std::vector<std::string>& list) {
        number(list.size());
        for (const std::string& s : list) text(s);
    }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}

    bool number(std::uint64_t& n) {
        if (in_.size() - at_ < 8) return false;
        n = 0;
        for (int i = 0; i < 8; ++i) {
            n |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
        }
        at_ += 8;
        return true;
    }
    bool size(std::size_t& n) {
        std::uint64_t wide = 0;
        if (!number(wide) || wide > SIZE_MAX) return false;
        n = static_cast<std::size_t>(wide);
        return true;
    }
    bool flag(bool& b) {
        if (at_ >= in_.size()) return false;
        const char c = in_[at_++];
        if (c != '\0' && c != '\1') return false;
        b = c == '\1';
        return true;
    }
    bool text(std::string& s) {
        std::uint64_t length = 0;
        if (!number(length) || length > in_.size() - at_) return false;
        s.assign(in_.substr(at_, static_cast<std::size_t>(length)));
        at_ += static_cast<std::size_t>(length);
        return true;
    }
    bool maybe(std::optional<std::string>& s) {
        bool present = false;
        if (!flag(present)) return false;
        s.reset();
        if (!present) return true;
        s.emplace();
        return text(*s);
    }
    // A count can claim no more items than there are bytes left, each item
    // taking at least `least` bytes: a forged count cannot make the reader
    // reserve without limit.
    bool count(std::size_t& n, std::size_t least) {
        std::uint64_t wide = 0;
        if (!number(wide) || wide > (in_.size() - at_) / least) return false;
        n = static_cast<std::size_t>(wide);
        return true;
    }
    bool texts(std::vector<std::string>& list) {
        std::size_t n = 0;
        if (!count(n, 8)) return false;
        list.assign(n, std::string());
        for (std::string& s : list) {
            if (!text(s)) return false;
        }
        return true;
    }
    bool done() const { return at_ == in_.size(); }

private:
    std::string_view in_;
    std::size_t at_ = 0;
};

}  // namespace

std::string encode_findings(const Findings& f) {
    Writer w;
    w.text(f.launcher_path);
    w.text(f.launcher_path_note);
    w.text(f.resources_dir);
    w.texts(f.resources_notes);
    w.text(f.start_directory);
    w.text(f.dialog_runner);
    w.text(f.dialog_directory);
    w.flag(f.dialog_runner_executable.has_value());
    if (f.dialog_runner_executable) w.flag(*f.dialog_runner_executable);
    w.text(f.launcher_target);
    w.flag(f.launcher_target_passes);
    w.text(f.launcher_target_detail);
    w.maybe(f.first_line);
    w.number(f.first_line_size);
    w.maybe(f.line_end);
    w.maybe(f.line_end_name);
    w.number(f.bytes_read);
    w.number(f.blocks_read);
    w.maybe(f.value);
    w.number(f.value_size);
    w.maybe(f.target_path);
    w.number(f.checks.size());
    for (const Check& c : f.checks) {
        w.text(c.what);
        w.flag(c.passed);
        w.text(c.detail);
    }
    w.texts(f.warnings);
    w.number(static_cast<std::uint64_t>(f.verdict));
    w.text(f.failed_step);
    w.text(f.reason);
    w.text(f.fix);
    w.text(f.report_line);
    w.flag(f.hand_over.has_value());
    if (f.hand_over) {
        w.text(f.hand_over->working_directory);
        w.text(f.hand_over->path);
        w.text(f.hand_over->arguments[0]);
        w.text(f.hand_over->arguments[1]);
    }
    w.texts(f.notes);
    w.text(f.withheld);
    w.flag(f.estimated);
    return w.take();
}

bool decode_findings(std::string_view bytes, Findings& out) {
    Reader r(bytes);
    Findings f;
    bool has_runner = false;
    bool runner = false;
    std::size_t checks = 0;
    std::uint64_t verdict = 0;
    bool has_hand_over = false;
    if (!r.text(f.launcher_path) || !r.text(f.launcher_path_note) || !r.text(f.resources_dir) ||
        !r.texts(f.resources_notes) || !r.text(f.start_directory) || !r.text(f.dialog_runner) ||
        !r.text(f.dialog_directory) || !r.flag(has_runner) || (has_runner && !r.flag(runner)) ||
        !r.text(f.launcher_target) || !r.flag(f.launcher_target_passes) ||
        !r.text(f.launcher_target_detail) || !r.maybe(f.first_line) || !r.size(f.first_line_size) ||
        !r.maybe(f.line_end) || !r.maybe(f.line_end_name) || !r.size(f.bytes_read) ||
        !r.size(f.blocks_read) || !r.maybe(f.value) || !r.size(f.value_size) || !r.maybe(f.target_path) ||
        !r.count(checks, 17)) {
        return false;
    }
    if (has_runner) f.dialog_runner_executable = runner;
    f.checks.resize(checks);
    for (Check& c : f.checks) {
        if (!r.text(c.what) || !r.flag(c.passed) || !r.text(c.detail)) return false;
    }
    if (!r.texts(f.warnings) || !r.number(verdict) || verdict > static_cast<std::uint64_t>(Verdict::kWait) ||
        !r.text(f.failed_step) || !r.text(f.reason) || !r.text(f.fix) || !r.text(f.report_line) ||
        !r.flag(has_hand_over)) {
        return false;
    }
    f.verdict = static_cast<Verdict>(verdict);
    if (has_hand_over) {
        HandOver h;
        if (!r.text(h.working_directory) || !r.text(h.path) || !r.text(h.arguments[0]) ||
            !r.text(h.arguments[1])) {
            return false;
        }
        f.hand_over = std::move(h);
    }
    if (!r.texts(f.notes) || !r.text(f.withheld) || !r.flag(f.estimated) || !r.done()) return false;
    out = std::move(f);
    return true;
}

}  // namespace launcher_check
