// The hashes through OpenSSL's libcrypto, as Linux distributions ship it.
#include <openssl/evp.h>

#include <new>

#include "digest/digest.hpp"

namespace digest {

// Runs each hash on one libcrypto context that the Hasher owns from constructor to destructor.
// update adds to it, and finish reads the digest out and restarts it, so the same context serves
// one message after another.
struct Hasher::State {
    EVP_MD_CTX* context = nullptr;
};

namespace {

const EVP_MD* algorithm(Kind kind) {
    switch (kind) {
    case Kind::kSha1: return EVP_sha1();
    case Kind::kSha256: return EVP_sha256();
    case Kind::kSha384: return EVP_sha384();
    }
    return EVP_sha256();
}

}  // namespace

Hasher::Hasher(Kind kind) : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    // libcrypto fails here only when it cannot allocate its context.
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, algorithm(kind), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context is freed here; freeing
        // null does nothing.
        EVP_MD_CTX_free(state_->context);
        throw std::bad_alloc();
    }
}

Hasher::~Hasher() { EVP_MD_CTX_free(state_->context); }

void Hasher::update(const unsigned char* data, std::size_t size) {
    EVP_DigestUpdate(state_->context, data, size);
}

std::string Hasher::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(state_->context, out, &size);
    // A null type keeps the algorithm chosen in the constructor.
    EVP_DigestInit_ex(state_->context, nullptr, nullptr);
    return std::string(reinterpret_cast<const char*>(out), size);
}

}  // namespace digest
