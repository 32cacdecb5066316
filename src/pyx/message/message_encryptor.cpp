/*
 * Encrypts message payloads with AES-GCM on the send road and decrypts them on the receive road.
 * PyxMessageEncryptor holds the key material: initialize derives key and IV from the configured
 * text and salt, and until it has succeeded encrypt and decrypt return -1. Unless its mode is
 * none, PyxEncryptionFilter runs payloads through the encryptor into one reused buffer, then
 * replaces the payload and relies on the overhead byte to find the plaintext length again. It
 * treats a result of 0 or below as failure, with an error code when sending and a discard when
 * receiving.
 */
#include "pyx/message/message_encryptor.h"

#include <openssl/crypto.h>

#include <array>
#include <cstring>

#include "base/log/log.h"
#include "commons/crypto/digest.h"
#include "commons/crypto/symmetric.h"
#include "pyx/message/pyx_message.h"
#include "zorva/pyx_config.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {

namespace {

constexpr char kEncryptorTag[] = "[pyx-encryptor]";
constexpr char kMsgTag[] = "[pyx-msg-mgr]";
constexpr int kDigestSha256 = 3;
constexpr int kCipherAes128Gcm = 3;
constexpr int kCipherAes256Gcm = 11;
constexpr size_t kSaltLength = sizeof(PyxEncryptionConfig::encryptionSalt);
// Overhead of an encrypted payload: the tag plus up to 15 padding bytes.
constexpr size_t kMinOverhead = kPyxEncryptionTagLength;
// This is 31, reached one byte past a block: 17 bytes pad to 32 and gain the 16-byte tag, 48 in
// all.
constexpr size_t kMaxOverhead = kPyxEncryptionTagLength + kPyxEncryptionBlock - 1;

// Integer division does the rounding: 0 stays 0, 16 stays 16, and 17 gives (17 + 15) / 16 * 16 =
// 32.
size_t roundUpToBlock(size_t n) {
  return (n + kPyxEncryptionBlock - 1) / kPyxEncryptionBlock * kPyxEncryptionBlock;
}

}  // namespace

PyxMessageEncryptor::PyxMessageEncryptor() = default;

PyxMessageEncryptor::~PyxMessageEncryptor() {
  cipher_.reset();
  key_.reset();
  // OPENSSL_cleanse is used because a plain memset on memory about to be freed may be optimised
  // away.
  if (!iv_.empty()) OPENSSL_cleanse(iv_.data(), iv_.size());
  if (!salt_.empty()) OPENSSL_cleanse(salt_.data(), salt_.size());
  if (!keyText_.empty()) OPENSSL_cleanse(keyText_.data(), keyText_.size());
}

bool PyxMessageEncryptor::initialize(const PyxEncryptionConfig& config) {
  if (config.encryptionMode == kPyxEncryptionNone) return true;
  if (config.encryptionKey == nullptr) {
    base::log(base::kLogError, "%s, initialize error: encryption key is null", kEncryptorTag);
    return false;
  }
  if (initialized_) return true;
  keyText_ = config.encryptionKey;
  // The salt is raw bytes, not text, so the full array is taken and a zero byte does not end it.
  salt_.assign(config.encryptionSalt, config.encryptionSalt + kSaltLength);
  cipherId_ = config.encryptionMode == kPyxEncryptionAes128Gcm   ? kCipherAes128Gcm
              : config.encryptionMode == kPyxEncryptionAes256Gcm ? kCipherAes256Gcm
                                                                 : commons::kCipherNone;
  if (cipherId_ == commons::kCipherNone) return false;

  const uint32_t keyLength = commons::cipherKeyLength(cipherId_);
  const uint32_t ivLength = commons::cipherIvLength(cipherId_);
  std::array<uint8_t, 64> derived{};
  // The length test comes first, so derivation cannot write past the array; AES-256 needs 32 + 12
  // = 44 of its 64 bytes.
  if (keyLength + ivLength > derived.size() ||
      !commons::deriveKeyPbkdf2(kDigestSha256, reinterpret_cast<const uint8_t*>(keyText_.data()),
                                keyText_.size(), salt_.data(), salt_.size(),
                                kPyxEncryptionIterations, derived.data(), keyLength + ivLength)) {
    base::log(base::kLogError, "%s, initialize error: key derivation failed", kEncryptorTag);
    return false;
  }
  // Clears this stack copy of key and IV on each return below, whether it reports success or
  // failure.
  struct Wipe {
    std::array<uint8_t, 64>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{derived};

  auto key = std::make_shared<commons::SymmetricKey>();
  key->set(derived.data(), keyLength);
  if (!key->isSet()) {
    base::log(base::kLogError, "%s, initialize error: invalid symmetric key", kEncryptorTag);
    return false;
  }
  // The IV is the stretch of derived bytes right after the key, at offset 16 for AES-128 and 32
  // for AES-256. Peers must split at the same place to read each other's messages.
  iv_.assign(derived.begin() + keyLength, derived.begin() + keyLength + ivLength);
  if (iv_.size() != ivLength || ivLength == 0) {
    base::log(base::kLogError, "%s, initialize error: invalid iv", kEncryptorTag);
    return false;
  }
  auto cipher = commons::createCipher(cipherId_, key);
  if (!cipher) {
    base::log(base::kLogError, "%s, initialize error: create symmetric crypto failed",
              kEncryptorTag);
    return false;
  }
  // Key and cipher are stored only once every step has succeeded, so a true initialized_ means
  // cipher_ is set. After a failure the flag stays false and initialize can be called again.
  key_ = std::move(key);
  cipher_ = std::move(cipher);
  initialized_ = true;
  base::log(base::kLogWarning,
            "%s message encryption mode %d reuses one IV for every message of its key: "
            "payloads are obscured on the wire, not protected (two messages leak the XOR of "
            "their texts, tags can be forged)",
            kEncryptorTag, static_cast<int>(config.encryptionMode));
  return true;
}

int32_t PyxMessageEncryptor::encrypt(std::span<const uint8_t> plaintext,
                                     std::span<uint8_t> output) {
  if (!initialized_ || plaintext.empty()) return -1;
  const size_t padded = roundUpToBlock(plaintext.size());
  // The upper limit keeps ciphertext plus tag within the int32_t result. A 20-byte plaintext pads
  // to 32 and needs 48 bytes of output.
  if (output.size() < padded + kPyxEncryptionTagLength || padded > INT32_MAX / 2) return 0;
  // Pad in the output and encrypt there in place: no copy of the message.
  std::memmove(output.data(), plaintext.data(), plaintext.size());
  // Zeroing follows the move, so a plaintext that overlaps the output is copied before anything
  // overwrites it. It cannot be skipped: a reused buffer still holds bytes of an earlier message.
  std::memset(output.data() + plaintext.size(), 0, padded - plaintext.size());
  uint8_t* tag = output.data() + padded;
  const uint64_t written = cipher_->encrypt(output.data(), padded, iv_.data(), iv_.size(), nullptr,
                                            0, output.data(), padded, tag, kPyxEncryptionTagLength);
  if (written != padded) return 0;
  return static_cast<int32_t>(padded + kPyxEncryptionTagLength);
}

int32_t PyxMessageEncryptor::decrypt(std::span<const uint8_t> input, std::span<uint8_t> output) {
  if (!initialized_ || input.empty()) return -1;
  // Shorter than a tag gives 0 here, never a wrapped length.
  const size_t cipherLength =
      input.size() > kPyxEncryptionTagLength ? input.size() - kPyxEncryptionTagLength : 0;
  // Holds the input to lengths encrypt can produce: 48 bytes leave 32 and pass, while 40 leave 24,
  // which rounds up to 32 and is refused.
  const size_t roundUpLength = roundUpToBlock(cipherLength);
  if (cipherLength == 0 || cipherLength != roundUpLength || cipherLength > INT32_MAX / 2) {
    base::log(base::kLogError,
              "%s, decrypt error: payload len[%zu] cipherMsgLength[%zu] roundUpLength[%u]",
              kEncryptorTag, input.size(), cipherLength, static_cast<unsigned>(roundUpLength));
    return -1;
  }
  if (output.size() < cipherLength) return 0;
  const uint8_t* tag = input.data() + cipherLength;
  const uint64_t written =
      cipher_->decrypt(input.data(), cipherLength, iv_.data(), iv_.size(), nullptr, 0,
                       output.data(), output.size(), tag, kPyxEncryptionTagLength);
  if (written != cipherLength) return 0;
  // The zero padding is still included, because only the caller has the overhead needed to cut it
  // off.
  return static_cast<int32_t>(cipherLength);
}

// ---- PyxEncryptionFilter ---------------------------------------------------------

PyxEncryptionFilter::PyxEncryptionFilter(int32_t encryptionMode, PyxMessageEncryptor& encryptor)
    : encryptionMode_(encryptionMode), encryptor_(encryptor), buffer_(kBufferSize) {}

int32_t PyxEncryptionFilter::onSend(PyxMessage& message) {
  if (encryptionMode_ == kPyxEncryptionNone) return 0;
  // Set before the outcome is known: after a failure the payload is unchanged but the message
  // stays marked, so the error has to stop the send.
  message.encrypted = 1;
  const auto* plain = reinterpret_cast<const uint8_t*>(message.payload.data());
  // An empty payload gives -1, and one above 33776 bytes gives 0 because padding and tag no longer
  // fit buffer_; both end in the error below.
  const int32_t n = encryptor_.encrypt({plain, message.payload.size()}, buffer_);
  if (n <= 0) {
    base::log(base::kLogError, "%s encrypt message failed...", kMsgTag);
    return kPyxErrEncryptMessageFailed;
  }
  // Must come before the assign, which changes payload.size(). For a 20-byte payload this is 48 -
  // 20 = 28.
  message.overhead = static_cast<uint8_t>(static_cast<size_t>(n) - message.payload.size());
  message.payload.assign(reinterpret_cast<const char*>(buffer_.data()), static_cast<size_t>(n));
  return 0;
}

int32_t PyxEncryptionFilter::onReceive(PyxMessage& message) {
  if (encryptionMode_ == kPyxEncryptionNone) {
    if (message.encrypted != 0) {
      base::log(base::kLogError,
                "%s in PYX_ENCRYPTION_MODE_NONE but received encrypted message, discard", kMsgTag);
      return 1;
    }
    return 0;
  }
  // The encrypted mark is not consulted in this mode: a payload whose tag does not verify is
  // discarded either way.
  const auto* cipherText = reinterpret_cast<const uint8_t*>(message.payload.data());
  const int32_t n = encryptor_.decrypt({cipherText, message.payload.size()}, buffer_);
  // The overhead comes from the peer: only the tag plus at most a block of
  // padding keeps the plaintext inside what was decrypted.
  if (n <= 0 || message.overhead < kMinOverhead || message.overhead > kMaxOverhead) {
    base::log(base::kLogError, "%s decrypt message failed... , discard", kMsgTag);
    return 1;
  }
  // Counting from the encrypted size drops tag and padding in one step: 48 - 28 leaves 20 of the
  // 32 decrypted bytes. The payload is at least 32 bytes here and the overhead at most 31, so the
  // result cannot wrap.
  const size_t plainLength = message.payload.size() - message.overhead;
  message.payload.assign(reinterpret_cast<const char*>(buffer_.data()), plainLength);
  return 0;
}

}  // namespace zorva::pyx
