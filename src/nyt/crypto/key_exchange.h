// Key exchange of the crypto handshake: the three methods, long-lived
// private keys for servers, and the key sources that hold (and may
// refresh) them with the server nonce.
//
// | tag    | curve                 | public value                         | shared secret  |
// |--------|-----------------------|--------------------------------------|----------------|
// | "P256" | P-256 (crypto layer)  | 65: 0x04, X, Y big-endian            | 32: X          |
// | "MECC" | P-256, raw scalar     | 64: X, Y big-endian                  | 32: X          |
// | "TIDH" | B-163 (sect163r2)     | 48: X, Y, each 24 bytes little-endian| 48: X, Y       |
//
// "TIDH" private keys are 24 bytes little-endian (six 32-bit words, least
// significant first, each little-endian). "TIDH" gives about 80-bit
// security: it stays only for peers configured for it.
#ifndef ZP_NYT_CRYPTO_KEY_EXCHANGE_H
#define ZP_NYT_CRYPTO_KEY_EXCHANGE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zorva::commons {
class AsymmetricKey;
}

namespace zorva::nyt {

class Hkdf;
class Platform;
class RandomSource;
class RepeatingTimer;
class TransportClock;

inline constexpr uint32_t kTagP256 = 0x36353250;
inline constexpr uint32_t kTagMECC = 0x4343454D;
inline constexpr uint32_t kTagTIDH = 0x48444954;

// The premaster secret.
class SharedKey {
 public:
  SharedKey() = default;
  explicit SharedKey(std::string bytes) : bytes_(std::move(bytes)) {}
  virtual ~SharedKey();
  bool IsEmpty() const { return bytes_.empty(); }
  size_t Size() const { return bytes_.size(); }
  std::string ToString() const;
  const std::string& bytes() const { return bytes_; }
  void Assign(std::string bytes);
  // Key material by HKDF; kdf must be 0, else "Unsupported key derivation
  // function : " + kdf is logged (level 2) and the result is none.
  std::unique_ptr<Hkdf> DeriveKeys(int kdf, std::string_view salt, size_t key_bytes, std::string_view info,
                                   size_t iv_bytes, size_t subkey_bytes) const;

 private:
  std::string bytes_;
};

// One key pair able to compute shared keys. Immutable after construction:
// computations may run on other threads while the owner reads the public
// value.
class KeyExchange {
 public:
  class Callback {
   public:
    virtual ~Callback() = default;
    virtual void Run(bool ok) = 0;
  };
  virtual ~KeyExchange() = default;
  // Runs the sync computation, then `callback` (still the caller's).
  void CalculateSharedKeyAsync(std::string_view peer_public_value, SharedKey* out, Callback* callback) const;
  virtual uint32_t type() const = 0;
  // True and `out` replaced on success; false leaves `out` untouched.
  virtual bool CalculateSharedKeySync(std::string_view peer_public_value, SharedKey* out) const = 0;
  virtual std::string_view public_value() const = 0;
};

// A fresh key pair of the method; none (logged) for unknown tags.
std::unique_ptr<KeyExchange> CreateKeyExchange(uint32_t tag, RandomSource* random);
// Key exchanges from private bytes; none for a wrong length or an unusable
// scalar (see the .cpp for the logs).
std::unique_ptr<KeyExchange> CreateMicroEccKeyExchange(std::string_view private_key);
std::unique_ptr<KeyExchange> CreateB163KeyExchange(std::string_view private_key);
// The scalar as the "TIDH" key exchange keeps it (bits 162 and up cleared);
// empty when the bytes make no key exchange.
std::string B163ClearedPrivateKey(std::string_view private_key);

// Bytes overwritten with random bytes before they are freed.
class WipingBuffer {
 public:
  explicit WipingBuffer(std::string_view bytes) : bytes_(bytes) {}
  ~WipingBuffer();
  WipingBuffer(const WipingBuffer&) = delete;
  WipingBuffer& operator=(const WipingBuffer&) = delete;
  std::string_view view() const { return bytes_; }

 private:
  std::string bytes_;
};

// A long-lived private key of one method.
class KeyExchangePrivateKey {
 public:
  virtual ~KeyExchangePrivateKey() = default;
  virtual bool IsEmpty() const = 0;
  // A key exchange for this key, or none.
  virtual std::unique_ptr<KeyExchange> CreateKeyExchange() const = 0;
};

// Raw key bytes of "MECC" or "TIDH"; a "P256" content key refuses.
class ContentPrivateKey : public KeyExchangePrivateKey {
 public:
  ContentPrivateKey(uint32_t tag, std::string_view bytes) : tag_(tag), bytes_(bytes) {}
  bool IsEmpty() const override { return bytes_.view().empty(); }
  std::unique_ptr<KeyExchange> CreateKeyExchange() const override;
  std::string_view bytes() const { return bytes_.view(); }

 private:
  uint32_t tag_;
  WipingBuffer bytes_;
};

// A "P256" key pair of the crypto layer, shared by every key exchange made
// from it.
class SystemPrivateKey : public KeyExchangePrivateKey {
 public:
  explicit SystemPrivateKey(std::shared_ptr<commons::AsymmetricKey> key) : key_(std::move(key)) {}
  bool IsEmpty() const override { return !key_; }
  std::unique_ptr<KeyExchange> CreateKeyExchange() const override;

 private:
  std::shared_ptr<commons::AsymmetricKey> key_;
};

std::unique_ptr<KeyExchangePrivateKey> CreatePrivateKey(uint32_t tag, RandomSource* random);

// One private key per method, in the order "TIDH", "MECC", "P256" (an
// empty key stays in its place). Immutable and shared.
struct KeyExchangePrivateKeySource {
  std::vector<std::pair<uint32_t, std::unique_ptr<KeyExchangePrivateKey>>> keys;
};
using PrivateKeySourceRef = std::shared_ptr<const KeyExchangePrivateKeySource>;

PrivateKeySourceRef CreateKeyExchangePrivateKeySource(RandomSource* random);

class KeySourceObserver {
 public:
  virtual ~KeySourceObserver() = default;
  virtual void OnPrivateKeySourceChanged(const PrivateKeySourceRef& source) = 0;
  virtual void OnNonceChanged(std::string_view nonce) = 0;
};

class KeyExchangeSource {
 public:
  virtual ~KeyExchangeSource() = default;
  virtual PrivateKeySourceRef GetPrivateKeySource() const = 0;
  virtual std::string GetNonce() const = 0;
  // Not owned; may be null.
  virtual void SetObserver(KeySourceObserver* observer) = 0;
};

// Replaces every key and then the nonce each interval, telling the observer
// of the keys first. Owned and used on the library thread; the observer
// must outlive it or be reset.
class RefreshingKeySource : public KeyExchangeSource {
 public:
  // `interval_us` 0 or kTimeInfinite never refreshes.
  RefreshingKeySource(Platform* platform, int64_t interval_us, KeySourceObserver* observer);
  ~RefreshingKeySource() override;

  PrivateKeySourceRef GetPrivateKeySource() const override { return source_; }
  std::string GetNonce() const override { return nonce_; }
  void SetObserver(KeySourceObserver* observer) override { observer_ = observer; }

 private:
  void Refresh();

  KeySourceObserver* observer_;
  TransportClock* clock_;
  RandomSource* random_;
  std::unique_ptr<RepeatingTimer> timer_;
  PrivateKeySourceRef source_;
  std::string nonce_;
};

// Keys and nonce made once; never tells anyone anything.
class FixedKeySource : public KeyExchangeSource {
 public:
  FixedKeySource(PrivateKeySourceRef source, std::string nonce)
      : source_(std::move(source)), nonce_(std::move(nonce)) {}
  PrivateKeySourceRef GetPrivateKeySource() const override { return source_; }
  std::string GetNonce() const override { return nonce_; }
  void SetObserver(KeySourceObserver*) override {}

 private:
  PrivateKeySourceRef source_;
  std::string nonce_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CRYPTO_KEY_EXCHANGE_H
