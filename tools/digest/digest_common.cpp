/*
 * Gives digest lengths and one-call hashing, which feeds a Hasher a single update and then
 * finishes it.
 */
#include "digest/digest.hpp"

namespace digest {

std::size_t size_of(Kind kind) {
    switch (kind) {
    case Kind::kSha1: return 20;
    case Kind::kSha256: return 32;
    case Kind::kSha384: return 48;
    }
    // Reached only by a value outside the enumerators.
    return 32;
}

std::string hash(Kind kind, std::string_view data) {
    Hasher hasher(kind);
    hasher.update(reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return hasher.finish();
}

}  // namespace digest
