// Numbered symmetric ciphers over OpenSSL, the shared key holder they take,
// and the process's cryptographic random source.
//
// Nothing here logs: every failure is a return value (0, false or empty).
// Objects are used by one thread at a time; shared owners may be released on
// any thread.
#ifndef ZP_COMMONS_CRYPTO_SYMMETRIC_H
#define ZP_COMMONS_CRYPTO_SYMMETRIC_H

#include <cstddef>
#include <cstdint>
#include <memory>

struct evp_cipher_st;
struct evp_cipher_ctx_st;

namespace zorva::commons {

// Cipher ids. Ids 4, 6, 13, 14, 17 and 18 have lengths but no cipher object;
// callers use kCipherNone to mean "no cipher".
//
// | id | cipher          | key | iv | padding  |
// |----|-----------------|-----|----|----------|
// |  0 | AES-128-ECB     | 16  |  0 | none     |
// |  1 | AES-128-CBC     | 16  | 16 | PKCS#7   |
// |  2 | AES-128-ECB     | 16  |  0 | PKCS#7   |
// |  3 | AES-128-GCM     | 16  | 12 | tag      |
// |  5 | AES-128-CTR     | 16  | 16 | none     |
// |  7 | AES-128-XTS     | 32  | 16 | stealing |
// |  8 | AES-256-ECB     | 32  |  0 | none     |
// |  9 | AES-256-CBC     | 32  | 16 | PKCS#7   |
// | 10 | AES-256-ECB     | 32  |  0 | PKCS#7   |
// | 11 | AES-256-GCM     | 32  | 12 | tag      |
// | 12 | AES-256-CTR     | 32  | 16 | none     |
// | 15 | AES-256-XTS     | 64  | 16 | stealing |
inline constexpr int kCipherNone = 16;

// Key and IV lengths in bytes of a cipher id; 0 for an id without lengths.
uint32_t cipherKeyLength(int cipherId);
uint32_t cipherIvLength(int cipherId);

// Fills `length` bytes from OpenSSL's RAND_bytes. 1 on success, 0 on failure
// (also for a null buffer with a non-zero length). Thread-safe.
int cryptoRandomBytes(uint8_t* buffer, size_t length);
// Always true: the library is linked in.
bool isCryptoAvailable();

// Key bytes shared between a cipher and its creator. Always held through a
// std::shared_ptr; the bytes are overwritten with random bytes when the last
// owner lets go.
class SymmetricKey {
 public:
  static constexpr size_t kCapacity = 64;

  SymmetricKey() = default;
  ~SymmetricKey();
  SymmetricKey(const SymmetricKey&) = delete;
  SymmetricKey& operator=(const SymmetricKey&) = delete;

  // Copies `length` bytes. Refused (false, key unchanged) unless length is at
  // most 64 and a multiple of 8, and data is non-null for a non-zero length.
  // A length of 0 is accepted and leaves the key unset.
  bool set(const uint8_t* data, uint64_t length);
  bool isSet() const { return length_ != 0; }
  const uint8_t* data() const { return bytes_; }
  uint64_t length() const { return length_; }

 private:
  uint8_t bytes_[kCapacity] = {};
  uint64_t length_ = 0;
};

// A symmetric cipher. encrypt and decrypt take (in, in length, iv, iv length,
// aad, aad length, out, out capacity, tag, tag length) and return the bytes
// written to out, 0 on any failure (out then holds unspecified bytes).
// Encrypt writes tag_len tag bytes to `tag` (GCM only); decrypt checks them.
class SymmetricCrypto {
 public:
  virtual ~SymmetricCrypto() = default;
  // False (and the cipher keeps no usable key) unless `key` is set and of the
  // cipher's key length.
  virtual bool setKey(const std::shared_ptr<SymmetricKey>& key) = 0;
  virtual uint64_t encrypt(const uint8_t* in, uint64_t inLen, const uint8_t* iv, uint64_t ivLen,
                           const uint8_t* aad, uint64_t aadLen, uint8_t* out, uint64_t outCap,
                           uint8_t* tag, uint64_t tagLen) = 0;
  virtual uint64_t decrypt(const uint8_t* in, uint64_t inLen, const uint8_t* iv, uint64_t ivLen,
                           const uint8_t* aad, uint64_t aadLen, uint8_t* out, uint64_t outCap,
                           const uint8_t* tag, uint64_t tagLen) = 0;
};

// ECB, CBC, CTR and GCM through OpenSSL's EVP interface. Keeps its own copy of
// the key and one keyed context per direction, made with its padding choice on
// first use, so a packet costs no key schedule. ECB, CBC and CTR re-initialise
// with only the IV on every call; GCM never re-initialises: a packet hands its
// nonce (and, opening, the expected tag) over in one parameter call, and a
// seal reads its tag in another.
class EvpSymmetricCrypto : public SymmetricCrypto {
 public:
  // `cipherId` must be one of the EVP rows of the table above.
  explicit EvpSymmetricCrypto(int cipherId);
  ~EvpSymmetricCrypto() override;
  EvpSymmetricCrypto(const EvpSymmetricCrypto&) = delete;
  EvpSymmetricCrypto& operator=(const EvpSymmetricCrypto&) = delete;

  bool setKey(const std::shared_ptr<SymmetricKey>& key) override;
  // Output capacity needed: in length rounded up to the next whole block
  // (a full block more when aligned) with padding, else in length.
  uint64_t encrypt(const uint8_t* in, uint64_t inLen, const uint8_t* iv, uint64_t ivLen,
                   const uint8_t* aad, uint64_t aadLen, uint8_t* out, uint64_t outCap, uint8_t* tag,
                   uint64_t tagLen) override;
  // Output capacity needed: in length. GCM needs the tag (1 to 16 bytes).
  uint64_t decrypt(const uint8_t* in, uint64_t inLen, const uint8_t* iv, uint64_t ivLen,
                   const uint8_t* aad, uint64_t aadLen, uint8_t* out, uint64_t outCap,
                   const uint8_t* tag, uint64_t tagLen) override;

 private:
  uint64_t run(bool encrypting, const uint8_t* in, uint64_t inLen, const uint8_t* iv,
               uint64_t ivLen, const uint8_t* aad, uint64_t aadLen, uint8_t* out, uint64_t outCap,
               uint8_t* tag, uint64_t tagLen);
  evp_cipher_ctx_st* context(bool encrypting);
  void dropContexts();

  // Fixed after construction.
  const evp_cipher_st* cipher_ = nullptr;
  uint32_t keyLength_ = 0;
  uint32_t ivLength_ = 0;
  bool padding_ = false;
  bool aead_ = false;
  bool blockMode_ = false;  // ECB or CBC: whole blocks, padding applies
  // Changed by setKey.
  uint8_t key_[SymmetricKey::kCapacity] = {};
  uint64_t keySet_ = 0;
  evp_cipher_ctx_st* encCtx_ = nullptr;
  evp_cipher_ctx_st* decCtx_ = nullptr;
};

// XTS-AES (IEEE Std 1619) with ciphertext stealing, built on two ECB ciphers.
// The tweak is 16 bytes; input is at least 16 bytes; out holds in length
// bytes. aad and tag are ignored. The ECB contexts are keyed once per key, and
// each call runs the data cipher over whole runs of blocks (the tweaks are
// applied around it), so a packet costs one tweak block and one data pass.
class XtsSymmetricCrypto : public SymmetricCrypto {
 public:
  // keyLength: 32 (AES-128-XTS) or 64 (AES-256-XTS).
  explicit XtsSymmetricCrypto(uint32_t keyLength) : keyLength_(keyLength) {}
  ~XtsSymmetricCrypto() override;
  XtsSymmetricCrypto(const XtsSymmetricCrypto&) = delete;
  XtsSymmetricCrypto& operator=(const XtsSymmetricCrypto&) = delete;

  bool setKey(const std::shared_ptr<SymmetricKey>& key) override;
  uint64_t encrypt(const uint8_t* in, uint64_t inLen, const uint8_t* iv, uint64_t ivLen,
                   const uint8_t* aad, uint64_t aadLen, uint8_t* out, uint64_t outCap, uint8_t* tag,
                   uint64_t tagLen) override;
  uint64_t decrypt(const uint8_t* in, uint64_t inLen, const uint8_t* iv, uint64_t ivLen,
                   const uint8_t* aad, uint64_t aadLen, uint8_t* out, uint64_t outCap,
                   const uint8_t* tag, uint64_t tagLen) override;

 private:
  uint64_t run(bool encrypting, const uint8_t* in, uint64_t n, const uint8_t* tweak,
               uint64_t tweakLen, uint8_t* out, uint64_t outCap);
  void dropContexts();

  uint32_t keyLength_;
  // All null until setKey succeeds.
  evp_cipher_ctx_st* tweakCtx_ = nullptr;  // encrypts under the second key half
  evp_cipher_ctx_st* dataEnc_ = nullptr;   // first key half, encrypting
  evp_cipher_ctx_st* dataDec_ = nullptr;   // first key half, decrypting
};

// The cipher object of an id: XTS for 7 and 15, EVP for the other table rows,
// empty for any other id. With a key, setKey must succeed or the result is
// empty; without one the cipher is returned unkeyed (every operation 0).
std::shared_ptr<SymmetricCrypto> createCipher(int cipherId,
                                              const std::shared_ptr<SymmetricKey>& key);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CRYPTO_SYMMETRIC_H
