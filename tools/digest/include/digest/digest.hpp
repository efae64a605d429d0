#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace digest {

// The hashes that code signatures and sealed resources name: a code
// directory's hashType 1 (SHA-1), 2 (SHA-256), 3 (SHA-256 cut to 20 bytes)
// and 4 (SHA-384).
enum class Kind { kSha1, kSha256, kSha384 };

// The digest's length in bytes: 20, 32 or 48.
std::size_t size_of(Kind kind);

// A running hash from the platform's own library (CommonCrypto on macOS,
// OpenSSL's libcrypto elsewhere). Bytes are taken in any number of updates;
// finish gives the digest's raw bytes and starts the hash anew, so that one
// hasher serves every page of a file without a context made for each.
class Hasher {
public:
    explicit Hasher(Kind kind);
    ~Hasher();
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(const unsigned char* data, std::size_t size);
    std::string finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of `data` in one call.
std::string hash(Kind kind, std::string_view data);

}  // namespace digest
