// leftover_pid against run_name and name_suffix: every name the maker gives
// for a pid a process can have is taken back with that pid, and every name
// taken is one the maker gives (so a stray file is never taken for a
// leftover of ours). The base, the kind and the entry each sit in a buffer
// of exactly their size, so that AddressSanitizer sees a read past any.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "launcher_bundle/leftover_names.hpp"

namespace {

using launcher_bundle::kSuffixAlphabet;
using launcher_bundle::kSuffixLength;
using launcher_bundle::leftover_pid;
using launcher_bundle::name_suffix;
using launcher_bundle::run_name;

constexpr long kMaxPid = 2147483647;  // pid_t is 32 bits

// The bytes of `text` alone in a heap block of their size.
class Exact {
public:
    explicit Exact(const std::string& text) : size_(text.size()), bytes_(new char[text.size()]) {
        std::memcpy(bytes_.get(), text.data(), size_);
    }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::size_t size_;
    std::unique_ptr<char[]> bytes_;
};

// The seed name_suffix turns into `suffix`: its letters as base-36 digits,
// the first the lowest.
unsigned long long seed_of(std::string_view suffix) {
    unsigned long long seed = 0;
    for (std::size_t i = suffix.size(); i-- > 0;)
        seed = seed * kSuffixAlphabet.size() + kSuffixAlphabet.find(suffix[i]);
    return seed;
}

// The entry to try: the made name as it is, cut short, with one byte
// changed, with bytes after it, or bytes of the fuzzer's own.
std::string entry_from(FuzzedDataProvider& provider, const std::string& made) {
    switch (provider.ConsumeIntegralInRange<int>(0, 4)) {
    case 0: return made;
    case 1: return made.substr(0, provider.ConsumeIntegralInRange<std::size_t>(0, made.size()));
    case 2: {
        std::string changed = made;
        if (!changed.empty()) {
            changed[provider.ConsumeIntegralInRange<std::size_t>(0, changed.size() - 1)] =
                provider.ConsumeIntegral<char>();
        }
        return changed;
    }
    case 3: return made + provider.ConsumeRemainingBytesAsString();
    default: return provider.ConsumeRemainingBytesAsString();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider provider(data, size);
    const Exact base(provider.ConsumeRandomLengthString(64));
    const Exact kind(provider.ConsumeRandomLengthString(16));
    const long pid = provider.ConsumeBool() ? provider.ConsumeIntegralInRange<long>(1, kMaxPid)
                                            : provider.ConsumeIntegral<long>();
    const std::string suffix = name_suffix(provider.ConsumeIntegral<unsigned long long>());

    FUZZ_REQUIRE(suffix.size() == kSuffixLength);
    FUZZ_REQUIRE(suffix.find_first_not_of(kSuffixAlphabet) == std::string::npos);
    const std::string made = run_name(base.view(), kind.view(), pid, suffix);
    const std::optional<long> taken = leftover_pid(Exact(made).view(), base.view(), kind.view());
    if (pid >= 1 && pid <= kMaxPid) {
        FUZZ_REQUIRE(taken == pid);
    } else {
        FUZZ_REQUIRE(!taken);
    }

    const Exact entry(entry_from(provider, made));
    if (const std::optional<long> found = leftover_pid(entry.view(), base.view(), kind.view())) {
        FUZZ_REQUIRE(*found >= 1 && *found <= kMaxPid);
        FUZZ_REQUIRE(entry.view().size() >= kSuffixLength);
        const std::string_view tail = entry.view().substr(entry.view().size() - kSuffixLength);
        FUZZ_REQUIRE(tail.find_first_not_of(kSuffixAlphabet) == std::string_view::npos);
        FUZZ_REQUIRE(name_suffix(seed_of(tail)) == tail);
        FUZZ_REQUIRE(run_name(base.view(), kind.view(), *found, tail) == entry.view());
    }
    return 0;
}
