// read_macho over arbitrary bytes. Every read it asks for is answered from
// the input alone (a sanitizer stops any access past what was handed back),
// it reads no more than a few times the file in all, whatever counts and
// offsets the bytes claim, and the facts it gives hold together: slices
// within the file unless a problem says otherwise, a page verdict only over
// a code directory whose limit lies within its slice.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "macho/read.hpp"

namespace {

// MemorySource's answers, counted.
class CountingSource final : public macho::Source {
public:
    explicit CountingSource(std::string_view bytes) : inner_(bytes), size_(bytes.size()) {}
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, std::size_t count, std::string& into, std::string& why) override {
        ++reads;
        const bool ok = inner_.read_at(offset, count, into, why);
        FUZZ_REQUIRE(into.size() <= count);
        FUZZ_REQUIRE(into.empty() || offset + into.size() <= size_);
        bytes += into.size();
        return ok;
    }
    std::uint64_t reads = 0, bytes = 0;

private:
    macho::MemorySource inner_;
    std::uint64_t size_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    CountingSource source(input);
    const macho::Facts facts = macho::read_macho(source);
    FUZZ_REQUIRE(facts.file_size == size);
    // The header, each slice's header, load commands, signature and code:
    // never more than these, however many slices the bytes claim.
    FUZZ_REQUIRE(source.bytes <= 8 + 32 * 32 + 4 * std::uint64_t{size} * (facts.slices.size() + 1));
    FUZZ_REQUIRE(source.reads <= 16 + facts.slices.size() * (8 + size / macho::kVerifyBlock));
    if (facts.kind == macho::Kind::kNotMachO) FUZZ_REQUIRE(facts.slices.empty());
    if (facts.kind == macho::Kind::kThin) FUZZ_REQUIRE(facts.slices.size() == 1);
    for (const macho::Slice& s : facts.slices) {
        FUZZ_REQUIRE(!s.cpu.empty() || !s.problems.empty());
        const bool inside = s.offset <= size && s.size <= size - s.offset;
        if (!inside) FUZZ_REQUIRE(!s.problems.empty());
        const macho::Signature& g = s.signature;
        if (g.has_code_directory) FUZZ_REQUIRE(g.present && inside);
        if (g.pages != macho::PageCheck::kNotChecked) {
            FUZZ_REQUIRE(g.has_code_directory);
            FUZZ_REQUIRE(g.directory.code_limit <= s.size);
        }
        if (g.pages == macho::PageCheck::kMismatch) FUZZ_REQUIRE(g.first_bad_page < g.directory.code_slots);
        if (!g.directory.info_plist_hash.empty())
            FUZZ_REQUIRE(g.directory.info_plist_hash.size() == g.directory.hash_size);
    }
    return 0;
}
