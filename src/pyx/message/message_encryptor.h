// End-to-end encryption of message payloads between clients that share the
// same key text and salt; the service only relays ciphertext.
//
// Wire form of an encrypted payload (what peers speak; do not change):
//
//   | bytes          | content                                           |
//   |----------------|---------------------------------------------------|
//   | 16 * ceil(n/16)| AES-GCM ciphertext of the plaintext zero-padded to |
//   |                | a multiple of 16                                  |
//   | 16             | the GCM tag                                       |
//
// The key and the 12-byte IV are derived once, with PBKDF2-HMAC-SHA256 over
// the key text and the 32-byte salt (1000 iterations), and the IV is used for
// every message of the encryptor; no additional authenticated data. The
// message record's overhead field (padding + tag, 16 to 31) tells the
// receiver how many bytes to drop.
//
// Reusing one GCM IV for every message is weak: two captured messages give
// the XOR of their plain texts, and the repeated GHASH key lets tags be
// forged. The format is what peers speak, so it stays; initialize logs a
// warning so that nobody takes it for authenticated encryption.
//
// Thread: the main queue (message filters, stream-channel topics); no lock.
#ifndef ZP_PYX_MESSAGE_MESSAGE_ENCRYPTOR_H
#define ZP_PYX_MESSAGE_MESSAGE_ENCRYPTOR_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pyx/message/message_filter.h"

namespace zorva::commons {
class SymmetricCrypto;
class SymmetricKey;
}  // namespace zorva::commons

namespace zorva::pyx {

struct PyxEncryptionConfig;

inline constexpr size_t kPyxEncryptionTagLength = 16;
inline constexpr size_t kPyxEncryptionBlock = 16;
inline constexpr uint32_t kPyxEncryptionIterations = 1000;

class PyxMessageEncryptor {
 public:
  PyxMessageEncryptor();
  // Releases the cipher and the key; the key text is wiped.
  ~PyxMessageEncryptor();
  PyxMessageEncryptor(const PyxMessageEncryptor&) = delete;
  PyxMessageEncryptor& operator=(const PyxMessageEncryptor&) = delete;

  // True when encryption is off (mode 0) or the encryptor is ready; false on
  // a null key, an unsupported mode (silently) or a derivation failure
  // (logged without the key or salt). A second call after success derives
  // nothing again.
  bool initialize(const PyxEncryptionConfig& config);
  bool isInitialized() const { return initialized_; }

  // Writes the ciphertext and the tag: returns their length,
  // 16 * ceil(n / 16) + 16; -1 when not initialised or the plaintext is
  // empty; 0 when the cipher fails or `output` is too small.
  int32_t encrypt(std::span<const uint8_t> plaintext, std::span<uint8_t> output);
  // Verifies the tag and writes the still zero-padded plaintext: returns its
  // length (input length - 16); -1 when not initialised, on empty input or
  // on a length that is not 16 plus a positive multiple of 16 (logged); 0
  // when the tag does not verify or `output` is too small.
  int32_t decrypt(std::span<const uint8_t> input, std::span<uint8_t> output);

 private:
  bool initialized_ = false;
  std::string keyText_;
  std::vector<uint8_t> salt_;
  std::vector<uint8_t> iv_;
  std::shared_ptr<commons::SymmetricKey> key_;
  std::shared_ptr<commons::SymmetricCrypto> cipher_;
  int32_t cipherId_ = 16;
};

// The message filter that encrypts payloads on the send road (priority 4) and
// decrypts them on the receive road (priority 5). Made at every session start.
class PyxEncryptionFilter : public PyxMessageFilter {
 public:
  // Largest payload the filter encrypts: its buffer minus the largest
  // overhead.
  static constexpr size_t kBufferSize = 33792;

  // `encryptionMode` is the context's configured mode; `encryptor` (owned by
  // the context) must outlive the filter.
  PyxEncryptionFilter(int32_t encryptionMode, PyxMessageEncryptor& encryptor);

  // ---- PyxMessageFilter ----
  // Mode 0: nothing. Else encrypts the payload and records the overhead;
  // -11023 when that fails.
  int32_t onSend(PyxMessage& message) override;
  // 0 with the plaintext in the payload; 1 (drop) when decryption fails, the
  // overhead is out of range, or an encrypted message arrives in mode 0.
  int32_t onReceive(PyxMessage& message) override;

 private:
  // Fixed after construction.
  const int32_t encryptionMode_;
  PyxMessageEncryptor& encryptor_;
  // Output of every call; reused.
  std::vector<uint8_t> buffer_;
};

}  // namespace zorva::pyx

#endif  // ZP_PYX_MESSAGE_MESSAGE_ENCRYPTOR_H
