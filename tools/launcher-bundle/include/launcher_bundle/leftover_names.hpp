#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace launcher_bundle {

// The names launcher-bundle gives what it keeps on disk only for the length
// of a run: ".BASE.KIND.PID.SUFFIX", with the run's process id, so that a
// later run can tell a leftover of a killed run (its process is gone) from
// the work of one still running. BASE is the file name the run works on
// ("Korvane.app", "launcher-target"), KIND says what it is ("new", "old",
// "tmp").
std::string run_name(std::string_view base, std::string_view kind, long pid, std::string_view suffix);

// The process id in `entry` when it is a name that run_name gives for `base`
// and `kind`: a decimal pid above 0 without leading zeros, then a suffix of
// kSuffixLength bytes from kSuffixAlphabet. Anything else, another base, a
// longer suffix or a name with more after it, is nobody's leftover.
std::optional<long> leftover_pid(std::string_view entry, std::string_view base, std::string_view kind);

constexpr std::size_t kSuffixLength = 6;
constexpr std::string_view kSuffixAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";

// A suffix for run_name from `seed`, kSuffixLength bytes of kSuffixAlphabet.
std::string name_suffix(unsigned long long seed);

}  // namespace launcher_bundle
