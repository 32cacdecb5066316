// Digests and HMAC by numbered digest id, and the two key derivations.
//
// | id | digest  | size | block |
// |----|---------|------|-------|
// |  1 | MD5     |  16  |  64   |
// |  2 | SHA-1   |  20  |  64   |
// |  3 | SHA-256 |  32  |  64   |
// |  4 | SHA-224 |  28  |  64   |
// |  5 | SHA-384 |  48  | 128   |
// |  6 | SHA-512 |  64  | 128   |
//
// Nothing here logs; objects are used by one thread at a time.
#ifndef ZP_COMMONS_CRYPTO_DIGEST_H
#define ZP_COMMONS_CRYPTO_DIGEST_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

struct evp_md_st;
struct evp_md_ctx_st;
struct evp_mac_ctx_st;

namespace zorva::commons {

// One digest or HMAC computation: init, update..., final; init again to reuse.
class MessageDigest {
 public:
  // `digestId` must be in the table; with `hmac`, key holds keyLen bytes.
  MessageDigest(int digestId, bool hmac, const uint8_t* key, size_t keyLen);
  virtual ~MessageDigest();
  MessageDigest(const MessageDigest&) = delete;
  MessageDigest& operator=(const MessageDigest&) = delete;

  // Starts a new computation (dropping any live one). False on failure.
  virtual bool init();
  // Feeds bytes; nothing without a live computation.
  virtual void update(const uint8_t* data, size_t length);
  // Writes size() bytes to out and ends the computation; nothing without a
  // live computation or for a null out.
  virtual void final(uint8_t* out);
  virtual size_t size() const { return size_; }
  virtual size_t blockSize() const { return blockSize_; }

 private:
  void drop();

  // Fixed after construction.
  const evp_md_st* md_ = nullptr;
  bool hmac_ = false;
  size_t size_ = 0;
  size_t blockSize_ = 0;
  std::string key_;  // HMAC key bytes; wiped on destruction
  // The live computation: one of the two, or neither.
  evp_md_ctx_st* mdCtx_ = nullptr;
  evp_mac_ctx_st* macCtx_ = nullptr;
};

// Size of a digest id, 0 when unknown.
size_t digestSize(int digestId);

// A new, initialised digest (or HMAC with `hmac`). Empty for an unknown id,
// for `hmac` with a null key, or when initialisation fails.
std::shared_ptr<MessageDigest> createDigest(int digestId, bool hmac, const uint8_t* key,
                                            size_t keyLen);

// PBKDF2-HMAC (RFC 8018) over the digest id into out[0, outLen). False for an
// unknown id, a null out, zero iterations or when OpenSSL fails.
bool deriveKeyPbkdf2(int digestId, const uint8_t* password, size_t passwordLen, const uint8_t* salt,
                     size_t saltLen, uint32_t iterations, uint8_t* out, size_t outLen);

// The classic key-and-IV derivation (EVP_BytesToKey): key bytes of the cipher
// id into keyOut, then IV bytes into ivOut (a null output takes its bytes
// without writing them). salt, when non-null, is 8 bytes; a count below 1 acts
// as 1. False for key lengths over 64 or IV lengths over 16, null data, or an
// unknown digest id.
bool deriveKeyAndIv(int cipherId, int digestId, const uint8_t* data, size_t dataLen,
                    const uint8_t* salt, int count, uint8_t* keyOut, uint8_t* ivOut);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CRYPTO_DIGEST_H
