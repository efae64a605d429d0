// The platform's hashes against the published test vectors, whole and fed
// in pieces, so that a wrong algorithm or a lost update shows.
#include <gtest/gtest.h>

#include <string>

#include "digest/digest.hpp"

namespace {

// Each byte becomes two lowercase digits, high half first, to match the spelling of the expected
// digests: 0xa9 gives "a9".
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned: where char is signed, 0xa9 would be negative and c >> 4 would index before
    // the start of digits.
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

struct Vector {
    const char* name;
    digest::Kind kind;
    std::string input;
    const char* expected;
};

class DigestTest : public testing::TestWithParam<Vector> {};

TEST_P(DigestTest, WholeAndInPieces) {
    const Vector& v = GetParam();
    EXPECT_EQ(hex(digest::hash(v.kind, v.input)), v.expected);
    EXPECT_EQ(digest::hash(v.kind, v.input).size(), digest::size_of(v.kind));
    digest::Hasher pieces(v.kind);
    // Seven bytes a step cuts kLong's 56 bytes into eight updates. "abc" goes in one short piece,
    // and the empty input in none, so finish then runs on a hasher that was never updated.
    for (std::size_t at = 0; at < v.input.size(); at += 7) {
        const std::string piece = v.input.substr(at, 7);
        pieces.update(reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    }
    EXPECT_EQ(hex(pieces.finish()), v.expected);
}

// 56 bytes: SHA-256's padding adds at least nine more, which passes the 64-byte block and forces a
// second one.
const std::string kLong = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";

// The last argument names each test after its vector instead of its index, so names must be unique
// and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Vectors, DigestTest,
    testing::Values(Vector{"sha1_abc", digest::Kind::kSha1, "abc",
                           "a9993e364706816aba3e25717850c26c9cd0d89d"},
                    Vector{"sha1_empty", digest::Kind::kSha1, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                    Vector{"sha256_abc", digest::Kind::kSha256, "abc",
                           "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
                    Vector{"sha256_two_blocks", digest::Kind::kSha256, kLong,
                           "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
                    Vector{"sha384_abc", digest::Kind::kSha384, "abc",
                           "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
                           "8086072ba1e7cc2358baeca134c825a7"}),
    [](const testing::TestParamInfo<Vector>& info) { return std::string(info.param.name); });

}  // namespace
