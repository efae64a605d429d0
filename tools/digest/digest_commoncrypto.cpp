// The hashes through CommonCrypto, part of libSystem on every macOS.
#include <CommonCrypto/CommonDigest.h>

#include "digest/digest.hpp"

namespace digest {

// Feeds bytes to whichever CommonCrypto hash the Hasher was made for. The constructor records the
// kind and initialises that context; update and finish switch on the same kind, so they touch only
// the union member that was set up. finish ends by initialising again, which leaves the hasher
// ready for the next message.
struct Hasher::State {
    Kind kind;
    union {
        CC_SHA1_CTX sha1;
        CC_SHA256_CTX sha256;
        CC_SHA512_CTX sha384;  // SHA-384 runs on SHA-512's context
    };
};

Hasher::Hasher(Kind kind) : state_(std::make_unique<State>()) {
    state_->kind = kind;
    switch (kind) {
    case Kind::kSha1: CC_SHA1_Init(&state_->sha1); break;
    case Kind::kSha256: CC_SHA256_Init(&state_->sha256); break;
    case Kind::kSha384: CC_SHA384_Init(&state_->sha384); break;
    }
}

Hasher::~Hasher() = default;

void Hasher::update(const unsigned char* data, std::size_t size) {
    // CC_LONG is 32 bits: a large block goes in pieces.
    while (size > 0) {
        // The cap is 1 GiB: a block of 2.5 GiB goes as 1, 1 and 0.5, and the digest does not
        // depend on the cuts.
        const CC_LONG piece = size > 0x40000000u ? 0x40000000u : static_cast<CC_LONG>(size);
        switch (state_->kind) {
        case Kind::kSha1: CC_SHA1_Update(&state_->sha1, data, piece); break;
        case Kind::kSha256: CC_SHA256_Update(&state_->sha256, data, piece); break;
        case Kind::kSha384: CC_SHA384_Update(&state_->sha384, data, piece); break;
        }
        data += piece;
        size -= piece;
    }
}

std::string Hasher::finish() {
    // Sized for the longest digest, 48 bytes; size_of cuts the result to 20 or 32 for the others.
    unsigned char out[CC_SHA384_DIGEST_LENGTH];
    switch (state_->kind) {
    case Kind::kSha1: CC_SHA1_Final(out, &state_->sha1); break;
    case Kind::kSha256: CC_SHA256_Final(out, &state_->sha256); break;
    case Kind::kSha384: CC_SHA384_Final(out, &state_->sha384); break;
    }
    switch (state_->kind) {
    case Kind::kSha1: CC_SHA1_Init(&state_->sha1); break;
    case Kind::kSha256: CC_SHA256_Init(&state_->sha256); break;
    case Kind::kSha384: CC_SHA384_Init(&state_->sha384); break;
    }
    return std::string(reinterpret_cast<const char*>(out), size_of(state_->kind));
}

}  // namespace digest
