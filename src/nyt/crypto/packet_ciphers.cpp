// "AESG" and "TAES" packet ciphers over the crypto layer's AES.
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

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

// The AES-128-GCM implementation of the provider the library would pick,
// called through the provider's own dispatch table. A packet needs only its
// nonce, data and tag on a context keyed once; through the generic cipher
// calls, setting the nonce alone costs a round of parameter lookups by name
// (the IV length is asked for on every initialisation), which here is a
// plain call. Only the tag still travels as a parameter.
struct GcmDispatch {
  OSSL_FUNC_cipher_newctx_fn* newctx = nullptr;
  OSSL_FUNC_cipher_freectx_fn* freectx = nullptr;
  OSSL_FUNC_cipher_encrypt_init_fn* einit = nullptr;
  OSSL_FUNC_cipher_decrypt_init_fn* dinit = nullptr;
  OSSL_FUNC_cipher_update_fn* update = nullptr;
  OSSL_FUNC_cipher_final_fn* final = nullptr;
  OSSL_FUNC_cipher_get_ctx_params_fn* get_params = nullptr;
  OSSL_FUNC_cipher_set_ctx_params_fn* set_params = nullptr;
  void* provctx = nullptr;

  bool usable() const {
    return newctx && freectx && einit && dinit && update && final && get_params && set_params && provctx;
  }
};

bool GcmNamesInclude(const char* names, std::string_view name) {
  std::string_view rest(names);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    const std::string_view one = rest.substr(0, colon);
    if (one.size() == name.size() && OPENSSL_strncasecmp(one.data(), name.data(), name.size()) == 0) return true;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return false;
}

// The table, found once per process; unusable (and the generic path taken)
// when the provider does not list the algorithm with every call needed.
// The fetched cipher is held while the table is in use: it keeps the
// provider loaded. It is made after the library's own start-up, so it is
// let go before the library's exit handler runs.
class GcmTable {
 public:
  GcmTable() {
    fetched_ = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    const OSSL_PROVIDER* provider = fetched_ != nullptr ? EVP_CIPHER_get0_provider(fetched_) : nullptr;
    if (provider == nullptr) return;
    int no_store = 0;
    const OSSL_ALGORITHM* algorithms = OSSL_PROVIDER_query_operation(provider, OSSL_OP_CIPHER, &no_store);
    GcmDispatch d;
    for (const OSSL_ALGORITHM* a = algorithms; a != nullptr && a->algorithm_names != nullptr; ++a) {
      if (!GcmNamesInclude(a->algorithm_names, "AES-128-GCM")) continue;
      for (const OSSL_DISPATCH* f = a->implementation; f != nullptr && f->function_id != 0; ++f) {
        switch (f->function_id) {
          case OSSL_FUNC_CIPHER_NEWCTX: d.newctx = OSSL_FUNC_cipher_newctx(f); break;
          case OSSL_FUNC_CIPHER_FREECTX: d.freectx = OSSL_FUNC_cipher_freectx(f); break;
          case OSSL_FUNC_CIPHER_ENCRYPT_INIT: d.einit = OSSL_FUNC_cipher_encrypt_init(f); break;
          case OSSL_FUNC_CIPHER_DECRYPT_INIT: d.dinit = OSSL_FUNC_cipher_decrypt_init(f); break;
          case OSSL_FUNC_CIPHER_UPDATE: d.update = OSSL_FUNC_cipher_update(f); break;
          case OSSL_FUNC_CIPHER_FINAL: d.final = OSSL_FUNC_cipher_final(f); break;
          case OSSL_FUNC_CIPHER_GET_CTX_PARAMS: d.get_params = OSSL_FUNC_cipher_get_ctx_params(f); break;
          case OSSL_FUNC_CIPHER_SET_CTX_PARAMS: d.set_params = OSSL_FUNC_cipher_set_ctx_params(f); break;
          default: break;
        }
      }
      break;
    }
    if (algorithms != nullptr) OSSL_PROVIDER_unquery_operation(provider, OSSL_OP_CIPHER, algorithms);
    d.provctx = OSSL_PROVIDER_get0_provider_ctx(provider);
    if (d.usable()) dispatch_ = d;
  }
  ~GcmTable() { EVP_CIPHER_free(fetched_); }
  GcmTable(const GcmTable&) = delete;
  GcmTable& operator=(const GcmTable&) = delete;
  const GcmDispatch& dispatch() const { return dispatch_; }

 private:
  EVP_CIPHER* fetched_ = nullptr;
  GcmDispatch dispatch_;
};

const GcmDispatch& GcmFunctions() {
  static const GcmTable table;
  return table.dispatch();
}

// One keyed AES-128-GCM context for one direction. Unusable (ready() false)
// without a 16-byte key or when the provider table is unusable.
class GcmContext {
 public:
  explicit GcmContext(bool sealing) : sealing_(sealing) {}
  ~GcmContext() { Drop(); }
  GcmContext(const GcmContext&) = delete;
  GcmContext& operator=(const GcmContext&) = delete;

  bool SetKey(std::string_view key) {
    Drop();
    const GcmDispatch& d = GcmFunctions();
    if (!d.usable() || key.size() != kCipherKeySize) return false;
    ctx_ = d.newctx(d.provctx);
    if (ctx_ == nullptr) return false;
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if ((sealing_ ? d.einit : d.dinit)(ctx_, k, key.size(), nullptr, 0, nullptr) != 1) Drop();
    return ctx_ != nullptr;
  }
  bool ready() const { return ctx_ != nullptr; }

  // `in` may equal `out`.
  bool Seal(const uint8_t* nonce, std::string_view aad, const uint8_t* in, size_t length, uint8_t* out,
            size_t out_room, uint8_t* tag, size_t tag_length) {
    OSSL_PARAM params[2] = {Tag(tag, tag_length), OSSL_PARAM_END};
    return Begin(nonce) && Run(aad, in, length, out, out_room) && Finish(out, length, out_room) &&
           GcmFunctions().get_params(ctx_, params) == 1;
  }
  // False when the tag does not match; `out` then holds unchecked bytes.
  // Nothing is opened without data.
  bool Open(const uint8_t* nonce, std::string_view aad, const uint8_t* in, size_t length, uint8_t* out,
            size_t out_room, const uint8_t* tag, size_t tag_length) {
    if (length == 0) return false;
    OSSL_PARAM params[2] = {Tag(const_cast<uint8_t*>(tag), tag_length), OSSL_PARAM_END};
    // The expected tag is only compared at the final step.
    return Begin(nonce) && GcmFunctions().set_params(ctx_, params) == 1 && Run(aad, in, length, out, out_room) &&
           Finish(out, length, out_room);
  }

 private:
  static OSSL_PARAM Tag(uint8_t* tag, size_t length) {
    return OSSL_PARAM{OSSL_CIPHER_PARAM_AEAD_TAG, OSSL_PARAM_OCTET_STRING, tag, length, OSSL_PARAM_UNMODIFIED};
  }
  // A nonce without a key keeps the key schedule and restarts the message.
  bool Begin(const uint8_t* nonce) {
    if (ctx_ == nullptr) return false;
    const GcmDispatch& d = GcmFunctions();
    return (sealing_ ? d.einit : d.dinit)(ctx_, nullptr, 0, nonce, kGcmNonceSize, nullptr) == 1;
  }
  bool Run(std::string_view aad, const uint8_t* in, size_t length, uint8_t* out, size_t out_room) {
    if (out_room < length) return false;
    const GcmDispatch& d = GcmFunctions();
    size_t n = 0;
    if (!aad.empty() && d.update(ctx_, nullptr, &n, aad.size(), reinterpret_cast<const unsigned char*>(aad.data()),
                                 aad.size()) != 1) {
      return false;
    }
    if (length == 0) return true;
    return d.update(ctx_, out, &n, out_room, in, length) == 1 && n == length;
  }
  bool Finish(uint8_t* out, size_t length, size_t out_room) {
    size_t n = 0;
    return GcmFunctions().final(ctx_, out + length, &n, out_room - length) == 1 && n == 0;
  }
  void Drop() {
    // Freeing the context cleanses its key schedule.
    if (ctx_ != nullptr) GcmFunctions().freectx(ctx_);
    ctx_ = nullptr;
  }

  bool sealing_;
  void* ctx_ = nullptr;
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
  // The generic cipher is made only when the provider table is unusable.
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
