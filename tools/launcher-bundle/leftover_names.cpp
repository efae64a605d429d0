/*
 * Builds and recognises hidden names of the form ".BASE.KIND.PID.SUFFIX", which carry the process
 * id of the run that made them. leftover_pid must accept what run_name writes for a positive pid
 * and a suffix from name_suffix, so a change to the format has to be made in both.
 */
#include "launcher_bundle/leftover_names.hpp"

#include "text/affixes.hpp"

namespace launcher_bundle {
namespace {

using text::starts_with;

// The longest decimal pid taken: pid_t is 32 bits on both systems.
constexpr std::size_t kMaxPidDigits = 10;
constexpr long kMaxPid = 2147483647;

}  // namespace

std::string run_name(std::string_view base, std::string_view kind, long pid, std::string_view suffix) {
    std::string name = ".";
    name += base;
    name += '.';
    name += kind;
    name += '.';
    name += std::to_string(pid);
    name += '.';
    name += suffix;
    return name;
}

std::optional<long> leftover_pid(std::string_view entry, std::string_view base, std::string_view kind) {
    std::string prefix = ".";
    prefix += base;
    prefix += '.';
    prefix += kind;
    prefix += '.';
    if (!starts_with(entry, prefix)) return std::nullopt;
    std::string_view rest = entry.substr(prefix.size());
    const std::size_t dot = rest.find('.');
    // A leading zero is refused because std::to_string writes none for a positive pid. This also
    // rules out pid 0.
    if (dot == std::string_view::npos || dot == 0 || dot > kMaxPidDigits || rest[0] == '0')
        return std::nullopt;
    long pid = 0;
    for (char c : rest.substr(0, dot)) {
        if (c < '0' || c > '9') return std::nullopt;
        pid = pid * 10 + (c - '0');
    }
    // Ten digits can still be too large: 9999999999 passes the length test and is stopped here.
    if (pid > kMaxPid) return std::nullopt;
    const std::string_view suffix = rest.substr(dot + 1);
    if (suffix.size() != kSuffixLength) return std::nullopt;
    for (char c : suffix) {
        if (kSuffixAlphabet.find(c) == std::string_view::npos) return std::nullopt;
    }
    return pid;
}

// Writes the seed in base kSuffixAlphabet.size(), lowest digit first. A small seed is padded with
// the alphabet's first character, and whatever exceeds kSuffixLength digits is dropped.
std::string name_suffix(unsigned long long seed) {
    std::string suffix;
    for (std::size_t i = 0; i < kSuffixLength; ++i) {
        suffix += kSuffixAlphabet[seed % kSuffixAlphabet.size()];
        seed /= kSuffixAlphabet.size();
    }
    return suffix;
}

}  // namespace launcher_bundle
