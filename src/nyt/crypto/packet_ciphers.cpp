// "AESG" and "TAES" packet ciphers over the crypto layer's AES.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <cstring>

#include "commons/crypto/symmetric.h"
#include "nyt/base/data_reader.h"
#include "nyt/base/logging.h"
#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/packet_cipher.h"

namespace zorva::nyt {
namespace {

namespace cc = ::zorva::commons;

constexpr size_t kCipherKeySize = 16;
constexpr size_t kGcmTagSize = 12;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmPrefixSize = 8;
constexpr size_t kCbcBlock = 16;
constexpr int kCipherIdGcm = 3;
constexpr int kCipherIdEcb = 0;
constexpr int kCipherIdCbc = 1;

// Key bytes handed to a cipher of the layer, which keeps its own copy. The
// carrier key object is reused per thread: a key object wipes itself with
// fresh random bytes when released, which would cost more than deriving the
// keys of a connection.
bool CipherLoadKey(cc::EvpSymmetricCrypto& cipher, std::string_view bytes) {
  thread_local const std::shared_ptr<cc::SymmetricKey> carrier = std::make_shared<cc::SymmetricKey>();
  if (!carrier->set(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())) return false;
  const bool ok = cipher.setKey(carrier);
  static const uint8_t kZeros[cc::SymmetricKey::kCapacity] = {};
  carrier->set(kZeros, bytes.size());
  return ok;
}

// A key as the layer's key object accepts it (at most 64 bytes, a multiple
// of 8) and the cipher made on it, which is usable only with 16 of them.
// `lazy` makes the cipher at first use.
class CipherKeyed {
 public:
  CipherKeyed(int cipher_id, bool lazy) : cipher_id_(cipher_id), lazy_(lazy) {}
  ~CipherKeyed() { OPENSSL_cleanse(bytes_, sizeof(bytes_)); }
  CipherKeyed(const CipherKeyed&) = delete;
  CipherKeyed& operator=(const CipherKeyed&) = delete;

  bool Set(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > sizeof(bytes_) || bytes.size() % 8 != 0) return false;
    std::memcpy(bytes_, bytes.data(), bytes.size());
    length_ = bytes.size();
    cipher_.reset();
    if (!lazy_) Make();
    return true;
  }
  cc::EvpSymmetricCrypto* cipher() {
    if (!cipher_ && length_ != 0) Make();
    return cipher_.get();
  }
  std::string Bytes() const { return std::string(reinterpret_cast<const char*>(bytes_), length_); }

 private:
  void Make() {
    cipher_ = std::make_unique<cc::EvpSymmetricCrypto>(cipher_id_);
    CipherLoadKey(*cipher_, std::string_view(reinterpret_cast<const char*>(bytes_), length_));
  }

  int cipher_id_;
  bool lazy_;
  uint8_t bytes_[cc::SymmetricKey::kCapacity] = {};
  size_t length_ = 0;
  std::unique_ptr<cc::EvpSymmetricCrypto> cipher_;
};

// AES-128-GCM run through a copy of the crypto library's built-in cipher
// method, whose own functions a keyed context calls directly: the same
// vector-instruction AES and GHASH code the default provider runs, with the
// nonce, data and tag passed as they are. Through the provider interface
// every packet paid for parameter lookups by name (about eight to read the
// tag of a sealed packet, five to set the one an opened packet must match)
// and the generic layer's checks on every call, a noticeable share of a
// small packet's cost. The copy is made once per process; unusable when
// the library cannot make it, and the generic cipher is used then. Its
// calls are marked deprecated by the crypto library; they stay available
// and are the one way to its built-in code.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
class GcmMethod {
 public:
  using Init = int (*)(EVP_CIPHER_CTX*, const unsigned char*, const unsigned char*, int);
  // Custom-cipher convention: bytes processed, 0 for a good final step,
  // -1 on failure (a tag mismatch at the final step of an open).
  using Cipher = int (*)(EVP_CIPHER_CTX*, unsigned char*, const unsigned char*, size_t);
  using Control = int (*)(EVP_CIPHER_CTX*, int, int, void*);

  GcmMethod() : method_(EVP_CIPHER_meth_dup(EVP_aes_128_gcm())) {
    if (method_ == nullptr) return;
    init_ = EVP_CIPHER_meth_get_init(method_);
    cipher_ = EVP_CIPHER_meth_get_do_cipher(method_);
    control_ = EVP_CIPHER_meth_get_ctrl(method_);
    // Only a method that takes the whole packet in one call and handles the
    // tag itself is driven directly.
    const unsigned long needed = EVP_CIPH_FLAG_CUSTOM_CIPHER | EVP_CIPH_FLAG_AEAD_CIPHER;
    if (init_ == nullptr || cipher_ == nullptr || control_ == nullptr ||
        (EVP_CIPHER_get_flags(method_) & needed) != needed) {
      EVP_CIPHER_meth_free(method_);
      method_ = nullptr;
    }
  }
  GcmMethod(const GcmMethod&) = delete;
  GcmMethod& operator=(const GcmMethod&) = delete;
  bool usable() const { return method_ != nullptr; }
  const EVP_CIPHER* method() const { return method_; }
  Init init() const { return init_; }
  Cipher cipher() const { return cipher_; }
  Control control() const { return control_; }

 private:
  EVP_CIPHER* method_;
  Init init_ = nullptr;
  Cipher cipher_ = nullptr;
  Control control_ = nullptr;
};
#pragma GCC diagnostic pop

// Kept for the life of the process: a context freed by an object destroyed
// at exit still reads its method, so the copy is never freed.
const GcmMethod& GcmBuiltIn() {
  static const GcmMethod* const method = new GcmMethod();
  return *method;
}

// One keyed AES-128-GCM context for one direction. Unusable (ready() false)
// without a 16-byte key or when the built-in method is not available.
class GcmContext {
 public:
  explicit GcmContext(bool sealing) : sealing_(sealing) {}
  ~GcmContext() { Drop(); }
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;

  bool SetKey(std::string_view key) {
    Drop();
    const GcmMethod& m = GcmBuiltIn();
    if (!m.usable() || key.size() != kCipherKeySize) return false;
    init_ = m.init();
    cipher_ = m.cipher();
    control_ = m.control();
    ctx_ = EVP_CIPHER_CTX_new();
    if (ctx_ == nullptr) return false;
    // The generic call sets the context up (method state, direction, key
    // schedule); the packets then go to the method's functions.
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (EVP_CipherInit_ex(ctx_, m.method(), nullptr, k, nullptr, sealing_ ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_get_iv_length(ctx_) != static_cast<int>(kGcmNonceSize)) {
      Drop();
    }
    return ctx_ != nullptr;
  }
  bool ready() const { return ctx_ != nullptr; }

  // `in` may equal `out`.
  bool Seal(const uint8_t* nonce, std::string_view aad, const uint8_t* in, size_t length, uint8_t* out,
            size_t out_room, uint8_t* tag, size_t tag_length) {
    return Begin(nonce) && Run(aad, in, length, out, out_room) && Finish() &&
           control_(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(tag_length), tag) == 1;
  }
  // False when the tag does not match; `out` then holds unchecked bytes.
  // Nothing is opened without data.
  bool Open(const uint8_t* nonce, std::string_view aad, const uint8_t* in, size_t length, uint8_t* out,
            size_t out_room, const uint8_t* tag, size_t tag_length) {
    if (length == 0) return false;
    // The expected tag is only compared at the final step.
    return Begin(nonce) &&
           control_(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(tag_length), const_cast<uint8_t*>(tag)) == 1 &&
           Run(aad, in, length, out, out_room) && Finish();
  }

 private:
  // A nonce without a key keeps the key schedule and restarts the message.
  bool Begin(const uint8_t* nonce) {
    return ctx_ != nullptr && init_(ctx_, nullptr, nonce, sealing_ ? 1 : 0) == 1;
  }
  bool Run(std::string_view aad, const uint8_t* in, size_t length, uint8_t* out, size_t out_room) {
    if (out_room < length || length > static_cast<size_t>(INT_MAX) || aad.size() > static_cast<size_t>(INT_MAX)) {
      return false;
    }
    if (!aad.empty() && cipher_(ctx_, nullptr, reinterpret_cast<const unsigned char*>(aad.data()), aad.size()) !=
                            static_cast<int>(aad.size())) {
      return false;
    }
    if (length == 0) return true;
    return cipher_(ctx_, out, in, length) == static_cast<int>(length);
  }
  // Computes the tag of a sealed packet, checks it for an opened one.
  bool Finish() { return cipher_(ctx_, nullptr, nullptr, 0) == 0; }
  void Drop() {
    // Freeing the context cleanses its key schedule.
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }

  bool sealing_;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  // The method's functions, taken with the key.
  GcmMethod::Init init_ = nullptr;
  GcmMethod::Cipher cipher_ = nullptr;
  GcmMethod::Control control_ = nullptr;
};

// The 12-byte nonce: IV bytes 0-3, then the packet number little-endian.
// IV bytes 4-7 never reach it.
void GcmNonce(const uint8_t* iv, uint64_t packet_number, uint8_t* nonce) {
  std::memcpy(nonce, iv, 4);
  for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<uint8_t>(packet_number >> (8 * i));
}

std::string GcmMask(CipherKeyed& hp, const uint8_t* sample) {
  cc::EvpSymmetricCrypto* cipher = hp.cipher();
  if (cipher == nullptr) return {};
  std::string mask(16, '\0');
  if (cipher->encrypt(sample, 16, nullptr, 0, nullptr, 0, reinterpret_cast<uint8_t*>(mask.data()), 16,
                         nullptr, 0) != 16) {
    return {};
  }
  return mask;
}

// Copies exactly `size` bytes to the start of the IV buffer.
bool GcmCopyIv(uint8_t* iv, std::string_view bytes, size_t size) {
  if (bytes.size() != size) return false;
  std::memcpy(iv, bytes.data(), size);
  return true;
}

class GcmEncrypter : public Encrypter {
 public:
  bool SetKey(std::string_view key) override {
    if (!key_.Set(key)) return false;
    gcm_.SetKey(key);
    return true;
  }
  bool SetNoncePrefix(std::string_view prefix) override { return GcmCopyIv(iv_, prefix, kGcmPrefixSize); }
  bool SetIV(std::string_view iv) override { return GcmCopyIv(iv_, iv, kGcmNonceSize); }
  bool SetHeaderProtectionKey(std::string_view key) override { return hp_.Set(key); }
  size_t GetKeySize() const override { return kCipherKeySize; }
  size_t GetIVSize() const override { return kGcmNonceSize; }
  bool EncryptPacket(uint64_t packet_number, std::string_view associated_data, std::string_view plaintext,
                     uint8_t* output, size_t* output_length, size_t max_output) override {
    const size_t needed = plaintext.size() + kGcmTagSize;
    if (max_output < needed) return false;
    uint8_t nonce[kGcmNonceSize];
    GcmNonce(iv_, packet_number, nonce);
    if (gcm_.ready()) {
      if (!gcm_.Seal(nonce, associated_data, reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
                     output, max_output - kGcmTagSize, output + plaintext.size(), kGcmTagSize)) {
        return false;
      }
      *output_length = needed;
      return true;
    }
    if (key_.cipher() == nullptr) return false;
    const uint64_t n = key_.cipher()->encrypt(
        reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(), nonce, sizeof(nonce),
        reinterpret_cast<const uint8_t*>(associated_data.data()), associated_data.size(), output, max_output,
        output + plaintext.size(), kGcmTagSize);
    if (n != plaintext.size()) return false;
    *output_length = needed;
    return true;
  }
  std::string GenerateHeaderProtectionMask(std::string_view sample) override {
    if (sample.size() != 16) return {};
    return GcmMask(hp_, reinterpret_cast<const uint8_t*>(sample.data()));
  }
  size_t GetNoncePrefixSize() const override { return kGcmPrefixSize; }
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override {
    return ciphertext_size >= kGcmTagSize ? ciphertext_size - kGcmTagSize : 0;
  }
  size_t GetCiphertextSize(size_t plaintext_size) const override { return plaintext_size + kGcmTagSize; }
  std::string GetKey() const override { return key_.Bytes(); }
  std::string GetNoncePrefix() const override { return std::string(reinterpret_cast<const char*>(iv_), kGcmPrefixSize); }

 private:
  // The generic cipher is made only when the built-in method is not available.
  CipherKeyed key_{kCipherIdGcm, true};
  GcmContext gcm_{true};
  CipherKeyed hp_{kCipherIdEcb, true};
  uint8_t iv_[16] = {};
};

class GcmDecrypter : public Decrypter {
 public:
  bool SetKey(std::string_view key) override {
    if (!key_.Set(key)) return false;
    gcm_.SetKey(key);
    return true;
  }
  bool SetNoncePrefix(std::string_view prefix) override { return GcmCopyIv(iv_, prefix, kGcmPrefixSize); }
  bool SetIV(std::string_view iv) override { return GcmCopyIv(iv_, iv, kGcmNonceSize); }
  bool SetHeaderProtectionKey(std::string_view key) override { return hp_.Set(key); }
  size_t GetKeySize() const override { return kCipherKeySize; }
  size_t GetIVSize() const override { return kGcmNonceSize; }
  bool SetPreliminaryKey(std::string_view key) override {
    SetKey(key);
    preliminary_ = true;
    return true;
  }
  bool SetDiversificationNonce(std::string_view nonce) override;
  bool DecryptPacket(uint64_t packet_number, std::string_view associated_data, std::string_view ciphertext,
                     uint8_t* output, size_t* output_length, size_t max_output) override {
    if (ciphertext.size() < kGcmTagSize || preliminary_) return false;
    const size_t plain = ciphertext.size() - kGcmTagSize;
    if (max_output < plain) return false;
    uint8_t nonce[kGcmNonceSize];
    GcmNonce(iv_, packet_number, nonce);
    const auto* in = reinterpret_cast<const uint8_t*>(ciphertext.data());
    if (gcm_.ready()) {
      if (!gcm_.Open(nonce, associated_data, in, plain, output, max_output, in + plain, kGcmTagSize)) return false;
      *output_length = plain;
      return true;
    }
    if (key_.cipher() == nullptr) return false;
    const uint64_t n = key_.cipher()->decrypt(in, plain, nonce, sizeof(nonce),
                                            reinterpret_cast<const uint8_t*>(associated_data.data()),
                                            associated_data.size(), output, max_output, in + plain, kGcmTagSize);
    if (n != plain || plain == 0) return false;
    *output_length = plain;
    return true;
  }
  std::string GenerateHeaderProtectionMask(DataReader* reader) override {
    uint8_t sample[16];
    if (reader == nullptr || !reader->ReadBytes(sample, sizeof(sample))) return {};
    return GcmMask(hp_, sample);
  }
  std::string GetKey() const override { return key_.Bytes(); }
  std::string GetNoncePrefix() const override { return std::string(reinterpret_cast<const char*>(iv_), kGcmPrefixSize); }

 private:
  CipherKeyed key_{kCipherIdGcm, true};
  GcmContext gcm_{false};
  CipherKeyed hp_{kCipherIdEcb, true};
  uint8_t iv_[16] = {};
  bool preliminary_ = false;
};

bool GcmDecrypter::SetDiversificationNonce(std::string_view nonce) {
  if (!preliminary_) return true;
  const DiversifiedKey d = DiversifyPreliminaryKey(GetKey(), GetNoncePrefix(), nonce, kCipherKeySize, kGcmPrefixSize);
  if (!SetKey(d.key) || !SetNoncePrefix(d.prefix)) return false;
  preliminary_ = false;
  return true;
}

// AES-128-CBC with PKCS#7 padding; each packet's associated data (at most
// 16 bytes, zero-padded) is its IV. Nothing authenticates the packet.
class CbcState {
 public:
  bool SetKey(std::string_view key) {
    if (key.size() != kCipherKeySize) return false;
    cipher_ = std::make_unique<cc::EvpSymmetricCrypto>(kCipherIdCbc);
    if (!CipherLoadKey(*cipher_, key)) {
      cipher_.reset();
      return false;
    }
    std::memcpy(key_, key.data(), kCipherKeySize);
    return true;
  }
  bool SetIV(std::string_view iv) {
    if (iv.size() > kCbcBlock || !cipher_) return false;
    std::memset(iv_, 0, sizeof(iv_));
    if (!iv.empty()) std::memcpy(iv_, iv.data(), iv.size());
    return true;
  }
  bool Encrypt(std::string_view ad, std::string_view plaintext, uint8_t* output, size_t* output_length,
               size_t max_output) {
    if (plaintext.empty()) return false;
    const size_t padded = (plaintext.size() / kCbcBlock + 1) * kCbcBlock;
    if (padded > max_output || !SetIV(ad)) return false;
    const uint64_t n = cipher_->encrypt(reinterpret_cast<const uint8_t*>(plaintext.data()), plaintext.size(),
                                        iv_, kCbcBlock, nullptr, 0, output, max_output, nullptr, 0);
    if (n != padded) return false;
    *output_length = padded;
    return true;
  }
  // The layer checks the padding: a count of 0, above 16 or above the
  // ciphertext is refused, so the output is never longer than the input.
  bool Decrypt(std::string_view ad, std::string_view ciphertext, uint8_t* output, size_t* output_length,
               size_t max_output) {
    if (ciphertext.size() < kCbcBlock || ciphertext.size() % kCbcBlock != 0 || max_output < ciphertext.size()) {
      return false;
    }
    if (!SetIV(ad)) return false;
    const uint64_t n = cipher_->decrypt(reinterpret_cast<const uint8_t*>(ciphertext.data()), ciphertext.size(),
                                        iv_, kCbcBlock, nullptr, 0, output, max_output, nullptr, 0);
    if (n == 0 || n >= ciphertext.size()) return false;
    *output_length = n;
    return true;
  }
  std::string Key() const {
    return cipher_ ? std::string(reinterpret_cast<const char*>(key_), kCipherKeySize) : std::string();
  }
  std::string Iv() const { return std::string(reinterpret_cast<const char*>(iv_), kCbcBlock); }
  ~CbcState() { OPENSSL_cleanse(key_, sizeof(key_)); }

 private:
  std::unique_ptr<cc::EvpSymmetricCrypto> cipher_;
  uint8_t key_[kCipherKeySize] = {};
  uint8_t iv_[kCbcBlock] = {};
};

class CbcEncrypter : public Encrypter {
 public:
  bool SetKey(std::string_view key) override { return state_.SetKey(key); }
  bool SetNoncePrefix(std::string_view) override { return true; }
  bool SetIV(std::string_view iv) override { return state_.SetIV(iv); }
  bool SetHeaderProtectionKey(std::string_view) override { return true; }
  size_t GetKeySize() const override { return kCipherKeySize; }
  size_t GetIVSize() const override { return kCbcBlock; }
  bool EncryptPacket(uint64_t, std::string_view associated_data, std::string_view plaintext, uint8_t* output,
                     size_t* output_length, size_t max_output) override {
    return state_.Encrypt(associated_data, plaintext, output, output_length, max_output);
  }
  std::string GenerateHeaderProtectionMask(std::string_view sample) override { return std::string(sample); }
  size_t GetNoncePrefixSize() const override { return 0; }
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const override {
    return ciphertext_size < kCbcBlock ? 0 : ciphertext_size - 1;
  }
  size_t GetCiphertextSize(size_t plaintext_size) const override {
    if (plaintext_size == 0) return 0;
    return (plaintext_size / kCbcBlock + 1) * kCbcBlock;
  }
  std::string GetKey() const override { return state_.Key(); }
  std::string GetNoncePrefix() const override { return state_.Iv(); }

 private:
  CbcState state_;
};

class CbcDecrypter : public Decrypter {
 public:
  bool SetKey(std::string_view key) override { return state_.SetKey(key); }
  bool SetNoncePrefix(std::string_view) override { return true; }
  bool SetIV(std::string_view iv) override { return state_.SetIV(iv); }
  bool SetHeaderProtectionKey(std::string_view) override { return true; }
  size_t GetKeySize() const override { return kCipherKeySize; }
  size_t GetIVSize() const override { return kCbcBlock; }
  bool SetPreliminaryKey(std::string_view) override { return true; }
  bool SetDiversificationNonce(std::string_view) override { return true; }
  bool DecryptPacket(uint64_t, std::string_view associated_data, std::string_view ciphertext, uint8_t* output,
                     size_t* output_length, size_t max_output) override {
    return state_.Decrypt(associated_data, ciphertext, output, output_length, max_output);
  }
  std::string GetKey() const override { return state_.Key(); }
  std::string GetNoncePrefix() const override { return state_.Iv(); }

 private:
  CbcState state_;
};

void CipherWarnUnprotected() {
  NYT_LOG_LIMITED(2) << "TAES chosen: packets carry no integrity protection";
}

}  // namespace

std::unique_ptr<Encrypter> CreateEncrypter(uint32_t aead) {
  if (aead == kTagAESG) return std::make_unique<GcmEncrypter>();
  if (aead == kTagTAES) {
    CipherWarnUnprotected();
    return std::make_unique<CbcEncrypter>();
  }
  NYT_LOG(4) << "Unsupported algorithm: " << aead;
  return nullptr;
}

std::unique_ptr<Decrypter> CreateDecrypter(uint32_t aead) {
  if (aead == kTagAESG) return std::make_unique<GcmDecrypter>();
  if (aead == kTagTAES) return std::make_unique<CbcDecrypter>();
  NYT_LOG(4) << "Unsupported algorithm: " << aead;
  return nullptr;
}

}  // namespace zorva::nyt
