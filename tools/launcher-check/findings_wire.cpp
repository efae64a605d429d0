#include "launcher_check/findings_wire.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>

#include "text/quote.hpp"

namespace launcher_check {

namespace wire {

std::string record(char kind, std::string_view payload) {
    std::string out(1, kind);
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (8 * i)) & 0xFF);
    out += payload;
    return out;
}

bool is_plain_prose(std::string_view text) {
    // Quoting adds its two quotes and escapes '"' and '\' as a person reads
    // them; any other change is a byte it had to write by number.
    const std::size_t escaped = static_cast<std::size_t>(std::count(text.begin(), text.end(), '"') +
                                                         std::count(text.begin(), text.end(), '\\'));
    return text::quote_bytes(text).size() == text.size() + 2 + escaped;
}

}  // namespace wire

namespace {

std::uint64_t number_at(std::string_view in, std::size_t at) {
    std::uint64_t n = 0;
    for (int i = 0; i < 8; ++i)
        n |= static_cast<std::uint64_t>(static_cast<unsigned char>(in[at + i])) << (8 * i);
    return n;
}

class Writer {
public:
    // Always eight bytes, lowest first, whatever the machine's own byte order: 258 becomes 02 01
    // and six zero bytes.
    void number(std::uint64_t n) {
        for (int i = 0; i < 8; ++i) out_ += static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    void flag(bool b) { out_ += b ? '\1' : '\0'; }
    // The length goes first, so the bytes may hold NUL or anything else without escaping; an empty
    // string still takes eight bytes.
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
    // Keeps only a view: the bytes must outlive the Reader.
    explicit Reader(std::string_view in) : in_(in) {}

    bool number(std::uint64_t& n) {
        if (in_.size() - at_ < 8) return false;
        n = number_at(in_, at_);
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
    // Bytes: a path, the line, the value. Every report quotes them.
    bool text(std::string& s) {
        std::uint64_t length = 0;
        if (!number(length) || length > in_.size() - at_ || length > wire::kMostFieldBytes) return false;
        s.assign(in_.substr(at_, static_cast<std::size_t>(length)));
        at_ += static_cast<std::size_t>(length);
        return true;
    }
    // Prose: shown as it is, so it must be plain.
    bool prose(std::string& s) { return text(s) && wire::is_plain_prose(s); }
    // A count can claim no more items than there are bytes left, each item
    // taking at least `least` bytes, nor more than `most`: a forged count
    // cannot make the reader reserve without limit.
    bool count(std::size_t& n, std::size_t least, std::size_t most = wire::kMostListItems) {
        std::uint64_t wide = 0;
        if (!number(wide) || wide > (in_.size() - at_) / least || wide > most) return false;
        n = static_cast<std::size_t>(wide);
        return true;
    }
    bool proses(std::vector<std::string>& list) {
        std::size_t n = 0;
        if (!count(n, 8)) return false;
        list.assign(n, std::string());
        for (std::string& s : list) {
            if (!prose(s)) return false;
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
    // && reads from left to right and stops at the first failure, which keeps the order of
    // encode_hand_over.
    return r.text(h.working_directory) && r.text(h.path) && r.text(h.arguments[0]) && r.text(h.arguments[1]);
}

void encode_content(Writer& w, const Content& c) {
    w.number(c.bytes_read);
    w.number(c.blocks_read);
    // An optional part is a flag, followed by its fields only when the flag is 1.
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
            !r.text(l.value) || !r.size(l.value_size) || !r.text(l.target_path) ||
            l.line.size() > l.line_size || l.value.size() > l.value_size ||
            !wire::is_plain_prose(l.line_end_name)) {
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

void encode_mac(Writer& w, const Findings& f) {
    w.flag(f.host.checked);
    w.text(f.host.cpu);
    w.flag(f.host.rosetta);
    // A negative part would become a huge number here, which decode_mac refuses.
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
    if (!r.flag(f.host.checked) || !r.prose(f.host.cpu) || !r.flag(f.host.rosetta)) return false;
    for (int& part : f.host.macos) {
        std::uint64_t n = 0;
        if (!r.number(n) || n > 1000) return false;
        part = static_cast<int>(n);
    }
    std::size_t count = 0;
    // Each finding: four lengths and a severity.
    if (!r.count(count, 40, wire::kMostMacFindings)) return false;
    f.mac_findings.resize(count);
    for (MacFinding& m : f.mac_findings) {
        std::uint64_t severity = 0;
        if (!r.prose(m.id) || !r.number(severity) || severity > static_cast<std::uint64_t>(Severity::kNote) ||
            !r.text(m.subject) || !r.prose(m.text) || !r.prose(m.fix)) {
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
    if (!r.text(f.launcher_path) || !r.prose(f.launcher_path_note) || !r.text(f.resources_dir) ||
        !r.proses(f.resources_notes) || !r.text(f.start_directory) || !r.text(f.dialog_runner) ||
        !r.text(f.dialog_directory) || !r.flag(has_runner) || (has_runner && !r.flag(runner)) ||
        !r.text(f.launcher_target) || !r.flag(f.launcher_target_passes) ||
        !r.prose(f.launcher_target_detail) || !r.flag(has_content)) {
        return false;
    }
    if (has_runner) f.dialog_runner_executable = runner;
    if (has_content && !decode_content(r, f.content.emplace())) return false;
    if (!r.count(checks, 17)) return false;
    f.checks.resize(checks);
    for (Check& c : f.checks) {
        if (!r.prose(c.what) || !r.flag(c.passed) || !r.prose(c.detail)) return false;
    }
    Outcome& o = f.outcome;
    if (!r.proses(f.warnings) || !r.number(verdict) || verdict > static_cast<std::uint64_t>(Verdict::kWait) ||
        !r.prose(o.failed_step) || !r.prose(o.reason) || !r.prose(o.fix) || !r.prose(o.report_line)) {
        return false;
    }
    o.verdict = static_cast<Verdict>(verdict);
    bool mac = false;
    if (!r.proses(f.notes) || !r.prose(f.withheld) || !r.flag(f.estimated) || !r.flag(mac) ||
        !r.prose(f.machine_reason) || !decode_mac(r, f) || !r.done()) {
        return false;
    }
    f.machine = mac ? Machine::kMac : Machine::kHost;
    // A hand-over shown is the verdict; a hand-over verdict shows one unless
    // the content is withheld.
    const bool hand_over_verdict = o.verdict == Verdict::kHandOver;
    if (f.hand_over() != nullptr ? !hand_over_verdict : hand_over_verdict && f.withheld.empty()) return false;
    out = std::move(f);
    return true;
}

namespace wire {

bool take_records(std::string& buffer, Heard& heard) {
    constexpr std::size_t kHeaderBytes = 9;
    std::size_t at = 0;
    while (buffer.size() - at >= kHeaderBytes) {
        const char kind = buffer[at];
        const std::uint64_t length = number_at(buffer, at + 1);
        if ((kind != kStep && kind != kAnswer && kind != kOutOfMemory) || length > kMostAnswerBytes ||
            (kind == kOutOfMemory && length != 0) || (kind == kStep && length > kMostStepBytes) ||
            heard.answered) {
            return false;
        }
        if (buffer.size() - at - kHeaderBytes < length) break;
        std::string payload = buffer.substr(at + kHeaderBytes, static_cast<std::size_t>(length));
        if (kind == kStep) {
            if (!is_plain_prose(payload)) return false;
            heard.step = std::move(payload);
        } else {
            heard.answered = true;
            heard.out_of_memory = kind == kOutOfMemory;
            heard.answer = std::move(payload);
        }
        at += kHeaderBytes + static_cast<std::size_t>(length);
    }
    buffer.erase(0, at);
    return true;
}

}  // namespace wire

namespace {

// errno values are small positive numbers on both systems.
constexpr std::uint64_t kMostErrno = 4095;

}  // namespace

std::string encode_look(const Look& look) {
    Writer w;
    w.number(static_cast<std::uint64_t>(look.given.error));
    w.flag(look.given.directory);
    w.flag(look.given.resources);
    w.flag(look.whole);
    w.number(look.owners.size());
    for (const uid_t uid : look.owners) w.number(uid);
    return w.take();
}

bool decode_look(std::string_view bytes, Look& out) {
    Reader r(bytes);
    Look look;
    std::uint64_t error = 0;
    std::size_t count = 0;
    if (!r.number(error) || error > kMostErrno || !r.flag(look.given.directory) ||
        !r.flag(look.given.resources) || !r.flag(look.whole) || !r.count(count, 8)) {
        return false;
    }
    // Nothing is found inside what is not there, or is not a directory.
    if ((look.given.resources && !look.given.directory) || (error != 0 && look.given.directory)) return false;
    look.given.error = static_cast<int>(error);
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t uid = 0;
        if (!r.number(uid) || uid > static_cast<uid_t>(-1)) return false;
        look.owners.push_back(static_cast<uid_t>(uid));
    }
    if (!r.done() || std::adjacent_find(look.owners.begin(), look.owners.end(),
                                        std::greater_equal<uid_t>()) != look.owners.end()) {
        return false;
    }
    out = std::move(look);
    return true;
}

}  // namespace launcher_check
