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

void encode_hand_over(Writer& w, const HandOver& h) {
    w.text(h.working_directory);
    w.text(h.path);
    w.text(h.arguments[0]);
    w.text(h.arguments[1]);
}

bool decode_hand_over(Reader& r, HandOver& h) {
    return r.text(h.working_directory) && r.text(h.path) && r.text(h.arguments[0]) && r.text(h.arguments[1]);
}

void encode_content(Writer& w, const Content& c) {
    w.number(c.bytes_read);
    w.number(c.blocks_read);
    w.flag(c.first_line.has_value());
    if (c.first_line) {
        const FirstLine& l = *c.first_line;
        w.text(l.line);
        w.number(l.line_size);
        w.text(l.line_end);
        w.text(l.line_end_name);
        w.text(l.value);
        w.number(l.value_size);
        w.text(l.target_path);
    }
    w.flag(c.hand_over.has_value());
    if (c.hand_over) encode_hand_over(w, *c.hand_over);
}

bool decode_content(Reader& r, Content& c) {
    bool has_line = false;
    bool has_hand_over = false;
    if (!r.size(c.bytes_read) || !r.size(c.blocks_read) || !r.flag(has_line)) return false;
    if (has_line) {
        FirstLine l;
        if (!r.text(l.line) || !r.size(l.line_size) || !r.text(l.line_end) || !r.text(l.line_end_name) ||
            !r.text(l.value) || !r.size(l.value_size) || !r.text(l.target_path)) {
            return false;
        }
        c.first_line = std::move(l);
    }
    if (!r.flag(has_hand_over)) return false;
    if (has_hand_over) {
        HandOver h;
        if (!decode_hand_over(r, h)) return false;
        c.hand_over = std::move(h);
    }
    return true;
}

// More findings than any bundle gives: a count above it is malformed.
constexpr std::size_t kMostMacFindings = 1024;

void encode_mac(Writer& w, const Findings& f) {
    w.flag(f.host.checked);
    w.text(f.host.cpu);
    w.flag(f.host.rosetta);
    for (const int part : f.host.macos) w.number(static_cast<std::uint64_t>(part));
    w.number(f.mac_findings.size());
    for (const MacFinding& m : f.mac_findings) {
        w.text(m.id);
        w.number(static_cast<std::uint64_t>(m.severity));
        w.text(m.subject);
        w.text(m.text);
        w.text(m.fix);
    }
}

bool decode_mac(Reader& r, Findings& f) {
    if (!r.flag(f.host.checked) || !r.text(f.host.cpu) || !r.flag(f.host.rosetta)) return false;
    for (int& part : f.host.macos) {
        std::uint64_t n = 0;
        if (!r.number(n) || n > 1000) return false;
        part = static_cast<int>(n);
    }
    std::size_t count = 0;
    // Each finding: four lengths and a severity.
    if (!r.count(count, 40) || count > kMostMacFindings) return false;
    f.mac_findings.resize(count);
    for (MacFinding& m : f.mac_findings) {
        std::uint64_t severity = 0;
        if (!r.text(m.id) || !r.number(severity) || severity > static_cast<std::uint64_t>(Severity::kNote) ||
            !r.text(m.subject) || !r.text(m.text) || !r.text(m.fix)) {
            return false;
        }
        m.severity = static_cast<Severity>(severity);
    }
    return true;
}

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
    w.flag(f.content.has_value());
    if (f.content) encode_content(w, *f.content);
    w.number(f.checks.size());
    for (const Check& c : f.checks) {
        w.text(c.what);
        w.flag(c.passed);
        w.text(c.detail);
    }
    w.texts(f.warnings);
    const Outcome& o = f.outcome;
    w.number(static_cast<std::uint64_t>(o.verdict));
    w.text(o.failed_step);
    w.text(o.reason);
    w.text(o.fix);
    w.text(o.report_line);
    w.texts(f.notes);
    w.text(f.withheld);
    w.flag(f.estimated);
    w.flag(f.machine == Machine::kMac);
    w.text(f.machine_reason);
    encode_mac(w, f);
    return w.take();
}

bool decode_findings(std::string_view bytes, Findings& out) {
    Reader r(bytes);
    Findings f;
    bool has_runner = false;
    bool runner = false;
    bool has_content = false;
    std::size_t checks = 0;
    std::uint64_t verdict = 0;
    if (!r.text(f.launcher_path) || !r.text(f.launcher_path_note) || !r.text(f.resources_dir) ||
        !r.texts(f.resources_notes) || !r.text(f.start_directory) || !r.text(f.dialog_runner) ||
        !r.text(f.dialog_directory) || !r.flag(has_runner) || (has_runner && !r.flag(runner)) ||
        !r.text(f.launcher_target) || !r.flag(f.launcher_target_passes) ||
        !r.text(f.launcher_target_detail) || !r.flag(has_content)) {
        return false;
    }
    if (has_runner) f.dialog_runner_executable = runner;
    if (has_content && !decode_content(r, f.content.emplace())) return false;
    if (!r.count(checks, 17)) return false;
    f.checks.resize(checks);
    for (Check& c : f.checks) {
        if (!r.text(c.what) || !r.flag(c.passed) || !r.text(c.detail)) return false;
    }
    Outcome& o = f.outcome;
    if (!r.texts(f.warnings) || !r.number(verdict) || verdict > static_cast<std::uint64_t>(Verdict::kWait) ||
        !r.text(o.failed_step) || !r.text(o.reason) || !r.text(o.fix) || !r.text(o.report_line)) {
        return false;
    }
    o.verdict = static_cast<Verdict>(verdict);
    bool mac = false;
    if (!r.texts(f.notes) || !r.text(f.withheld) || !r.flag(f.estimated) || !r.flag(mac) ||
        !r.text(f.machine_reason) || !decode_mac(r, f) || !r.done()) {
        return false;
    }
    f.machine = mac ? Machine::kMac : Machine::kHost;
    out = std::move(f);
    return true;
}

}  // namespace launcher_check
