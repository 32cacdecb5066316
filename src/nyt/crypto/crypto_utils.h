// Hashes, HKDF and the derivation of a connection's packet ciphers from the
// premaster secret, and the handshake nonces.
//
// HKDF here is HMAC-SHA-224 with 28-byte blocks, and its extract step keys
// the HMAC with the secret over the salt (the reverse of the RFC's extract,
// where the salt keys it). Peers derive this way, so a standard HKDF gives
// other keys.
//
// Everything here keeps its state in the caller's objects; any thread.
#ifndef ZP_NYT_CRYPTO_CRYPTO_UTILS_H
#define ZP_NYT_CRYPTO_CRYPTO_UTILS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "nyt/crypto/packet_cipher.h"

namespace zorva::nyt {

class RandomSource;
class SharedKey;

inline constexpr size_t kSha224Size = 28;
inline constexpr size_t kSha256Size = 32;
inline constexpr size_t kHkdfMaxLength = 255 * kSha224Size;  // 7140
inline constexpr size_t kNonceSize = 32;

std::string Sha224(std::string_view data);
std::string Sha256(std::string_view data);
std::string HmacSha224(std::string_view key, std::string_view data);

// HKDF-Expand(Extract) over HMAC-SHA-224 as above into `out`; false (and
// nothing written) for a length above 7140.
bool HkdfSha224(std::string_view secret, std::string_view salt, std::string_view info, uint8_t* out,
                size_t length);

// Key material cut from one HKDF output, in this byte order: client key,
// server key, client IV, server IV, subkey secret, client header-protection
// key, server header-protection key (the two header-protection keys are
// as long as the client and server keys). The views point into the object.
class Hkdf {
 public:
  // A refused length logs "HKDF fail" (level 2) and leaves every view empty.
  Hkdf(std::string_view secret, std::string_view salt, std::string_view info, size_t client_key_length,
       size_t server_key_length, size_t client_iv_length, size_t server_iv_length, size_t subkey_length);
  Hkdf(const Hkdf&) = delete;
  Hkdf& operator=(const Hkdf&) = delete;
  ~Hkdf();

  std::string_view client_write_key() const { return client_write_key_; }
  std::string_view client_write_iv() const { return client_write_iv_; }
  std::string_view server_write_key() const { return server_write_key_; }
  std::string_view server_write_iv() const { return server_write_iv_; }
  std::string_view subkey_secret() const { return subkey_secret_; }
  std::string_view client_hp_key() const { return client_hp_key_; }
  std::string_view server_hp_key() const { return server_hp_key_; }

 private:
  std::string output_;
  std::string_view client_write_key_;
  std::string_view client_write_iv_;
  std::string_view server_write_key_;
  std::string_view server_write_iv_;
  std::string_view subkey_secret_;
  std::string_view client_hp_key_;
  std::string_view server_hp_key_;
};

// 32 bytes: (now_us / 1e6) as u32 big-endian, then the orbit when it is
// exactly 8 bytes, then random bytes.
std::string GenerateNonce(int64_t now_us, RandomSource* random, std::string_view orbit = {});

struct DiversifiedKey {
  std::string key;
  std::string prefix;
};
// The server write key and IV of HKDF(preliminary key || prefix, salt =
// nonce, info = "QUIC key diversification").
DiversifiedKey DiversifyPreliminaryKey(std::string_view preliminary_key, std::string_view nonce_prefix,
                                       std::string_view diversification_nonce, size_t key_length,
                                       size_t prefix_length);

enum class Perspective : uint8_t { kClient = 0, kServer = 1 };

struct DeriveKeysParams {
  std::string_view hkdf_input;
  Perspective perspective = Perspective::kClient;
  // 0 none, 1 pending (clients only), 2 immediate (servers only).
  int32_t diversification = 0;
  std::string_view diversification_nonce;
  CrypterPair* crypters = nullptr;
  std::string* subkey_secret = nullptr;  // optional output
};

// Replaces the pair's ciphers with new ones for `aead` and keys them for the
// perspective from HKDF(shared key, salt = client nonce || server nonce).
// False when the tag has no cipher, a key is refused or the diversification
// mode does not suit the perspective (logged at level 4).
bool DeriveKeys(const SharedKey& shared_key, uint32_t aead, std::string_view client_nonce,
                std::string_view server_nonce, const DeriveKeysParams& params);

}  // namespace zorva::nyt

#endif  // ZP_NYT_CRYPTO_CRYPTO_UTILS_H
