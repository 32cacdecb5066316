// The packet ciphers' interfaces, as the data packet uses them: seal and
// open in place, with the header bytes as associated data and the header
// packet number in the nonce.
#ifndef ZP_NYT_CRYPTO_PACKET_CIPHER_H
#define ZP_NYT_CRYPTO_PACKET_CIPHER_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zorva::nyt {

class DataReader;

// AEAD tags of the handshake (u32, first character in the lowest byte).
inline constexpr uint32_t kTagAESG = 0x47534541;  // "AESG": AES-128-GCM, 12-byte tag
inline constexpr uint32_t kTagTAES = 0x53454154;  // "TAES": AES-128-CBC, no integrity

class Encrypter {
 public:
  virtual ~Encrypter() = default;
  virtual bool SetKey(std::string_view key) = 0;
  virtual bool SetNoncePrefix(std::string_view prefix) = 0;
  virtual bool SetIV(std::string_view iv) = 0;
  virtual bool SetHeaderProtectionKey(std::string_view key) = 0;
  virtual size_t GetKeySize() const = 0;
  virtual size_t GetIVSize() const = 0;
  // Writes the sealed form of `plaintext` to `output` (which may be the
  // plaintext's own bytes); false when it needs more than `max_output`.
  virtual bool EncryptPacket(uint64_t packet_number, std::string_view associated_data,
                             std::string_view plaintext, uint8_t* output, size_t* output_length,
                             size_t max_output) = 0;
  virtual std::string GenerateHeaderProtectionMask(std::string_view sample) = 0;
  virtual size_t GetNoncePrefixSize() const = 0;
  virtual size_t GetMaxPlaintextSize(size_t ciphertext_size) const = 0;
  virtual size_t GetCiphertextSize(size_t plaintext_size) const = 0;
  virtual std::string GetKey() const = 0;
  virtual std::string GetNoncePrefix() const = 0;
};

class Decrypter {
 public:
  virtual ~Decrypter() = default;
  virtual bool SetKey(std::string_view key) = 0;
  virtual bool SetNoncePrefix(std::string_view prefix) = 0;
  virtual bool SetIV(std::string_view iv) = 0;
  virtual bool SetHeaderProtectionKey(std::string_view key) = 0;
  virtual size_t GetKeySize() const = 0;
  virtual size_t GetIVSize() const = 0;
  virtual bool SetPreliminaryKey(std::string_view key) = 0;
  virtual bool SetDiversificationNonce(std::string_view nonce) = 0;
  // Opens `ciphertext` into `output` (which may be the ciphertext's own
  // bytes); false on a bad tag or when the plaintext exceeds `max_output`.
  virtual bool DecryptPacket(uint64_t packet_number, std::string_view associated_data,
                             std::string_view ciphertext, uint8_t* output, size_t* output_length,
                             size_t max_output) = 0;
  // Reads a 16-byte sample from `reader`; empty when the cipher has none.
  virtual std::string GenerateHeaderProtectionMask(DataReader* reader) {
    (void)reader;
    return {};
  }
  virtual std::string GetKey() const = 0;
  virtual std::string GetNoncePrefix() const = 0;
};

// The encrypter and decrypter that protect a connection's data packets;
// either may be absent.
struct CrypterPair {
  std::unique_ptr<Encrypter> encrypter;
  std::unique_ptr<Decrypter> decrypter;
};

// A new, unkeyed cipher for the AEAD tag ("AESG" or "TAES"); none, with
// "Unsupported algorithm: " and the tag number logged at level 4, for any
// other tag.
std::unique_ptr<Encrypter> CreateEncrypter(uint32_t aead);
std::unique_ptr<Decrypter> CreateDecrypter(uint32_t aead);

}  // namespace zorva::nyt

#endif  // ZP_NYT_CRYPTO_PACKET_CIPHER_H
