#include "crdt/sha256.h"

// The plain digest functions: a change is hashed when it is made and again
// when it is received, and the provider interface costs an allocation and a
// dispatch per digest, more than hashing a small change. Both run the same
// block code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstdlib>

namespace zorva::crdt {

Sha256Context::Sha256Context() : state_(new SHA256_CTX) {
  if (SHA256_Init(state_) != 1) std::abort();
}

Sha256Context::~Sha256Context() { delete state_; }

void Sha256Context::begin() {
  if (SHA256_Init(state_) != 1) std::abort();
}

void Sha256Context::update(const uint8_t* data, size_t length) {
  bytes_ += length;
  if (length != 0) SHA256_Update(state_, data, length);
}

Digest256 Sha256Context::finish() {
  Digest256 out{};
  ++digests_;
  SHA256_Final(out.data(), state_);
  return out;
}

Digest256 Sha256Context::digest(const uint8_t* data, size_t length) {
  begin();
  update(data, length);
  return finish();
}

Sha256Context& threadSha256Context() {
  thread_local Sha256Context context;
  return context;
}

Digest256 sha256(const uint8_t* data, size_t length) {
  return threadSha256Context().digest(data, length);
}

}  // namespace zorva::crdt
