#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "macho/facts.hpp"

namespace macho {

// Where the reader takes its bytes: a file through its descriptor, or bytes
// already in memory. A read past the end gives fewer bytes, never an error;
// a failed read gives false and says why.
class Source {
public:
    virtual ~Source() = default;
    virtual std::uint64_t size() const = 0;
    // Puts the bytes at [offset, offset + count) that exist into `into`.
    virtual bool read_at(std::uint64_t offset, std::size_t count, std::string& into, std::string& why) = 0;
};

class MemorySource final : public Source {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read_at(std::uint64_t offset, std::size_t count, std::string& into, std::string& why) override;

private:
    std::string_view bytes_;
};

// An open regular file; the descriptor stays the caller's.
class DescriptorSource final : public Source {
public:
    DescriptorSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, std::size_t count, std::string& into, std::string& why) override;

private:
    int fd_;
    std::uint64_t size_;
};

// The monotonic clock in milliseconds (clock_gettime, as on every system
// the tools run on).
long long monotonic_ms();

// How much one check may hash, over every file it reads: a code directory
// can claim any code limit (a 1 TiB one in a sparse file of 8 KiB), so no
// directory may decide how long a check takes. Shared by the reads of one
// check; past either bound the pages not yet hashed are not checked.
struct Budget {
    static constexpr std::uint64_t kDefaultBudgetBytes = std::uint64_t{2} << 30;
    static constexpr long long kDefaultBudgetSeconds = 30;

    std::uint64_t most_bytes = kDefaultBudgetBytes;
    long long deadline_ms = monotonic_ms() + kDefaultBudgetSeconds * 1000;
    std::uint64_t bytes_hashed = 0;
    bool spent = false;  // set once a read stopped at it
};

// Every fact of the file that `source` holds. Headers, load commands and
// each signature are read once each; with `verify_pages` each slice's code,
// up to its code limit, is read once more in large blocks and hashed page by
// page. Nothing the file says is trusted as a length or an offset before it
// is checked against what holds it: a hostile or cut file gives problems in
// the facts, never a read outside the file or a count the reader loops on.
// Every code directory is verified, its special slots against their blobs,
// and the CMS blob against the directories where this build can (see
// CmsState::kNotChecked).
Facts read_macho(Source& source, bool verify_pages = true);
Facts read_macho(Source& source, Budget& budget);

// The bytes of one read block while verifying pages (a multiple of every page
// size a signature names).
constexpr std::size_t kVerifyBlock = 4u << 20;

}  // namespace macho
