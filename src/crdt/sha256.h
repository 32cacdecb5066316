// SHA-256 for change hashes, chunk checksums and tree hashes. A context is
// allocated once and reused for every computation made through it.
#ifndef ZP_CRDT_SHA256_H
#define ZP_CRDT_SHA256_H

#include <array>
#include <cstddef>
#include <cstdint>

struct SHA256state_st;

namespace zorva::crdt {

using Digest256 = std::array<uint8_t, 32>;

// One reusable context; used by one thread at a time.
class Sha256Context {
 public:
  Sha256Context();
  ~Sha256Context();
  Sha256Context(const Sha256Context&) = delete;
  Sha256Context& operator=(const Sha256Context&) = delete;

  // Starts a computation, dropping any unfinished one.
  void begin();
  void update(const uint8_t* data, size_t length);
  Digest256 finish();

  // begin, update over [data, data + length), finish.
  Digest256 digest(const uint8_t* data, size_t length);

  // Work done through this context, for measurements.
  uint64_t digestCount() const { return digests_; }
  uint64_t byteCount() const { return bytes_; }

 private:
  SHA256state_st* state_;
  uint64_t digests_ = 0;
  uint64_t bytes_ = 0;
};

// The digest of [data, data + length) through the calling thread's context.
Digest256 sha256(const uint8_t* data, size_t length);
// That context.
Sha256Context& threadSha256Context();

}  // namespace zorva::crdt

#endif  // ZP_CRDT_SHA256_H
