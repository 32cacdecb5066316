// Elliptic-curve and RSA key objects with their text form, raw EC points and
// ECDH.
//
// Text form of a public key: base64 (standard alphabet, '=' padding, no line
// breaks) of its DER SubjectPublicKeyInfo. Raw EC public key: the uncompressed
// point 0x04 || X || Y (65 bytes for P-256, 97 for P-384, 133 for P-521).
// Curves by key size in bytes (bits / 8): 48 P-384; 64, 65, 66 P-521; any
// other size P-256.
//
// Nothing here logs; objects are used by one thread at a time.
#ifndef ZP_COMMONS_CRYPTO_ASYMMETRIC_H
#define ZP_COMMONS_CRYPTO_ASYMMETRIC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_pkey_st;

namespace zorva::commons {

// Key kinds.
inline constexpr int kKeyKindRsa = 0;
inline constexpr int kKeyKindEc = 1;
inline constexpr int kKeyKindEc2 = 2;

// A public-key pair. The native handles are OpenSSL EVP keys owned by the
// object (borrowed by callers for as long as the object holds them).
class AsymmetricKey {
 public:
  explicit AsymmetricKey(uint64_t bits) : bits_(bits) {}
  virtual ~AsymmetricKey();
  AsymmetricKey(const AsymmetricKey&) = delete;
  AsymmetricKey& operator=(const AsymmetricKey&) = delete;

  // Null when the object holds no such key.
  virtual evp_pkey_st* publicKey() const { return publicKey_; }
  // Set only for a key generated here.
  virtual evp_pkey_st* privateKey() const { return privateKey_; }
  virtual uint64_t bits() const { return bits_; }
  // Replaces the key by the public key in text form. False (and no key) for
  // empty or undecodable text or a key of the other family.
  virtual bool setPublicKey(std::string_view text);
  // The text form of the held key; empty when there is none.
  virtual std::string publicKeyText() const;
  // Takes the public key out of `key` (the caller keeps its own reference)
  // and records its size. False when `key` is of the other family.
  virtual bool adopt(evp_pkey_st* key) = 0;
  // A new reference to the owned key for the caller to free; null when none.
  virtual evp_pkey_st* toEvp() const;
  // A new key of bits(); false on failure.
  virtual bool generate() = 0;
  // Frees the owned key and clears the handles.
  virtual void reset();

 protected:
  uint64_t bits_;
  evp_pkey_st* publicKey_ = nullptr;
  evp_pkey_st* privateKey_ = nullptr;
  evp_pkey_st* owned_ = nullptr;  // the one reference this object holds
};

class RsaKey : public AsymmetricKey {
 public:
  using AsymmetricKey::AsymmetricKey;
  bool adopt(evp_pkey_st* key) override;
  // Public exponent 65537, modulus of bits() bits.
  bool generate() override;
};

class EcKey : public AsymmetricKey {
 public:
  using AsymmetricKey::AsymmetricKey;
  bool adopt(evp_pkey_st* key) override;
  // Curve chosen by bits() / 8; bits() itself is kept as given.
  bool generate() override;
};

// A key of the kind (0 RSA, 1 and 2 EC) with `bits` recorded, generated.
// Empty for another kind or when generation fails.
std::shared_ptr<AsymmetricKey> createAsymmetricKey(int kind, uint64_t bits);
// An ungenerated key of the kind with bits 0, to be filled by setPublicKey.
std::shared_ptr<AsymmetricKey> createEmptyAsymmetricKey(int kind);

// ECDH of my private key with the peer's public key (same curve).
class EcdhAgreement {
 public:
  EcdhAgreement(std::shared_ptr<AsymmetricKey> mine, std::shared_ptr<AsymmetricKey> peer)
      : mine_(std::move(mine)), peer_(std::move(peer)) {}
  // Writes the X coordinate of the shared point, truncated to outLen bytes.
  // Returns the bytes written; 0 without my private key, the peer's public
  // key or an output, or when the derivation fails.
  size_t compute(uint8_t* out, size_t outLen);

 private:
  std::shared_ptr<AsymmetricKey> mine_;
  std::shared_ptr<AsymmetricKey> peer_;
};

// The raw uncompressed point of an EC public key in text form; empty on any
// failure.
std::string ecPublicKeyToRaw(std::string_view text);
// The text form of an EC public key given as a raw point; empty on any
// failure (sizes under 256 bits, a point not on the curve).
std::string ecPublicKeyFromRaw(std::string_view raw);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CRYPTO_ASYMMETRIC_H
