#include "crdt/sha256.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace zorva::crdt {

namespace {

// The implementation is looked up once: an implicit lookup on every
// initialisation costs more than hashing a small change.
const EVP_MD* sha256Algorithm() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

}  // namespace

Sha256Context::Sha256Context() : ctx_(EVP_MD_CTX_new()), initial_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || initial_ == nullptr || sha256Algorithm() == nullptr ||
      EVP_DigestInit_ex2(initial_, sha256Algorithm(), nullptr) != 1) {
    std::abort();
  }
}

Sha256Context::~Sha256Context() {
  EVP_MD_CTX_free(ctx_);
  EVP_MD_CTX_free(initial_);
}

void Sha256Context::begin() {
  if (EVP_MD_CTX_copy_ex(ctx_, initial_) != 1) std::abort();
}

void Sha256Context::update(const uint8_t* data, size_t length) {
  bytes_ += length;
  if (length != 0) EVP_DigestUpdate(ctx_, data, length);
}

Digest256 Sha256Context::finish() {
  Digest256 out{};
  unsigned int written = 0;
  ++digests_;
  EVP_DigestFinal_ex(ctx_, out.data(), &written);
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
