/*
 * Holds RSA and EC keys as OpenSSL EVP handles and converts them between that form, base64 DER
 * text and raw EC points. A peer's text goes through parsePublicKeyText into setPublicKey, whose
 * virtual adopt checks the family and takes a reference; generate makes a whole pair instead.
 * Either way one reference sits in owned_, while publicKey_ and privateKey_ are aliases that hold
 * no count of their own. EcdhAgreement joins one object's private handle with another's public
 * handle, so the first must come from generate and the second may come from either path.
 */
#include "commons/crypto/asymmetric.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <climits>
#include <cstring>
#include <new>
#include <vector>

namespace zorva::commons {
namespace {

// RSA moduli above this take minutes to generate; nothing here needs them.
constexpr uint64_t kMaxRsaBits = 16384;

// The division drops the remainder, so 521 / 8 = 65 picks P-521 and 384 / 8 = 48 picks P-384; 0,
// the size of an empty key, falls to P-256.
const char* curveForBits(uint64_t bits) {
  switch (bits / 8) {
    case 48:
      return "P-384";
    case 64:
    case 65:
    case 66:
      return "P-521";
    default:
      return "P-256";
  }
}

std::string base64Encode(const uint8_t* data, size_t length) {
  // The bound keeps the encoded length, four characters for three bytes, within the int that
  // EVP_EncodeBlock returns.
  if (length == 0 || length > static_cast<size_t>(INT_MAX / 4 * 3 - 3)) return {};
  // The extra byte takes the NUL that EVP_EncodeBlock appends, and the resize below drops it: 91
  // bytes give 4 * 31 = 124 characters in a buffer of 125.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(length));
  if (n <= 0) return {};
  out.resize(static_cast<size_t>(n));
  return out;
}

std::vector<uint8_t> base64Decode(std::string_view text) {
  if (text.empty() || text.size() > static_cast<size_t>(INT_MAX) - 8) return {};
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
  if (ctx == nullptr) return {};
  EVP_DecodeInit(ctx);
  int n1 = 0;
  int n2 = 0;
  const int rc =
      EVP_DecodeUpdate(ctx, out.data(), &n1, reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size()));
  // EVP_DecodeUpdate returns 0 after the closing padding and 1 when more could follow, so just a
  // negative value is an error. EVP_DecodeFinal then refuses text that stops inside a group of
  // four.
  const bool ok = rc >= 0 && EVP_DecodeFinal(ctx, out.data() + n1, &n2) == 1;
  EVP_ENCODE_CTX_free(ctx);
  if (!ok) return {};
  out.resize(static_cast<size_t>(n1 + n2));
  return out;
}

// Parses base64 text of a DER SubjectPublicKeyInfo; null on any failure.
EVP_PKEY* parsePublicKeyText(std::string_view text) {
  const std::vector<uint8_t> der = base64Decode(text);
  if (der.empty() || der.size() > static_cast<size_t>(LONG_MAX)) return nullptr;
  const unsigned char* p = der.data();
  // d2i_PUBKEY moves p past what it parsed, which is how the check below sees leftover bytes.
  EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  if (key != nullptr && p != der.data() + der.size()) {
    // Trailing bytes: not one key.
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

std::string publicKeyTextOf(EVP_PKEY* key) {
  if (key == nullptr) return {};
  unsigned char* der = nullptr;
  // With a null der, i2d_PUBKEY allocates the buffer itself, hence the OPENSSL_free. It writes the
  // public half alone, even for a generated pair.
  const int n = i2d_PUBKEY(key, &der);
  if (n <= 0) return {};
  std::string text = base64Encode(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  return text;
}

}  // namespace

// ---- AsymmetricKey ----

AsymmetricKey::~AsymmetricKey() { EVP_PKEY_free(owned_); }

// Frees through owned_ alone, since the other two handles point to the same key. bits_ survives,
// so generate can follow and still know the size.
void AsymmetricKey::reset() {
  EVP_PKEY_free(owned_);
  owned_ = nullptr;
  publicKey_ = nullptr;
  privateKey_ = nullptr;
}

evp_pkey_st* AsymmetricKey::toEvp() const {
  if (owned_ == nullptr || EVP_PKEY_up_ref(owned_) != 1) return nullptr;
  return owned_;
}

bool AsymmetricKey::setPublicKey(std::string_view text) {
  reset();
  if (text.empty()) return false;
  EVP_PKEY* key = parsePublicKeyText(text);
  if (key == nullptr) return false;
  // adopt adds its own reference, so the free after it drops the parser's one: the count goes from
  // 2 to 1 on success and from 1 to 0 on refusal.
  const bool ok = adopt(key);
  EVP_PKEY_free(key);
  return ok;
}

std::string AsymmetricKey::publicKeyText() const { return publicKeyTextOf(owned_); }

// ---- RsaKey ----

bool RsaKey::adopt(evp_pkey_st* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return false;
  // Taken before reset: if `key` is the one already held, reset could otherwise free its last
  // reference.
  if (EVP_PKEY_up_ref(key) != 1) return false;
  reset();
  owned_ = key;
  publicKey_ = key;
  bits_ = static_cast<uint64_t>(EVP_PKEY_get_bits(key));
  return true;
}

bool RsaKey::generate() {
  // An empty key has size 0 and fails here until setPublicKey has recorded one. The upper bound
  // also makes the cast below lossless.
  if (bits_ == 0 || bits_ > kMaxRsaBits) return false;
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits_));
  if (key == nullptr) return false;
  reset();
  owned_ = key;
  publicKey_ = key;
  privateKey_ = key;
  return true;
}

// ---- EcKey ----

bool EcKey::adopt(evp_pkey_st* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  const int orderBits = EVP_PKEY_get_bits(key);
  if (orderBits <= 0) return false;
  if (EVP_PKEY_up_ref(key) != 1) return false;
  reset();
  owned_ = key;
  publicKey_ = key;
  // A 256-bit order gives 32 bytes and is recorded as 256; a 521-bit order gives 66 bytes, and 521
  // is stored in place of 66 * 8 = 528.
  const uint64_t orderBytes = (static_cast<uint64_t>(orderBits) + 7) / 8;
  bits_ = (orderBytes >= 64 && orderBytes <= 66) ? 521 : orderBytes * 8;
  return true;
}

bool EcKey::generate() {
  EVP_PKEY* key = EVP_EC_gen(curveForBits(bits_));
  // The old key is still in place here, so a failed generation leaves the object unchanged.
  if (key == nullptr) return false;
  reset();
  owned_ = key;
  publicKey_ = key;
  privateKey_ = key;
  return true;
}

// ---- factories ----

std::shared_ptr<AsymmetricKey> createEmptyAsymmetricKey(int kind) {
  try {
    if (kind == kKeyKindRsa) return std::make_shared<RsaKey>(0);
    if (kind == kKeyKindEc || kind == kKeyKindEc2) return std::make_shared<EcKey>(0);
  } catch (const std::bad_alloc&) {
  }
  return nullptr;
}

std::shared_ptr<AsymmetricKey> createAsymmetricKey(int kind, uint64_t bits) {
  std::shared_ptr<AsymmetricKey> key;
  try {
    if (kind == kKeyKindRsa) {
      key = std::make_shared<RsaKey>(bits);
    } else if (kind == kKeyKindEc || kind == kKeyKindEc2) {
      key = std::make_shared<EcKey>(bits);
    } else {
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  key->reset();
  if (!key->generate()) return nullptr;
  return key;
}

// ---- EcdhAgreement ----

size_t EcdhAgreement::compute(uint8_t* out, size_t outLen) {
  if (!mine_ || !peer_ || out == nullptr || outLen == 0) return 0;
  EVP_PKEY* priv = mine_->privateKey();
  EVP_PKEY* pub = peer_->publicKey();
  if (priv == nullptr || pub == nullptr) return 0;
  if (EVP_PKEY_get_base_id(priv) != EVP_PKEY_EC || EVP_PKEY_get_base_id(pub) != EVP_PKEY_EC) {
    return 0;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
  if (ctx == nullptr) return 0;
  size_t written = 0;
  size_t secretLen = 0;
  // The derive call without a buffer reports the secret's size, 32 bytes for P-256. Keys on
  // different curves already fail at derive_set_peer.
  if (EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
      EVP_PKEY_derive(ctx, nullptr, &secretLen) == 1 && secretLen != 0) {
    std::vector<uint8_t> secret(secretLen);
    if (EVP_PKEY_derive(ctx, secret.data(), &secretLen) == 1) {
      written = secretLen < outLen ? secretLen : outLen;
      std::memcpy(out, secret.data(), written);
    }
    // Wipes the whole buffer, also after a failed derivation, before the vector gives its memory
    // back.
    OPENSSL_cleanse(secret.data(), secret.size());
  }
  EVP_PKEY_CTX_free(ctx);
  return written;
}

// ---- raw points ----

std::string ecPublicKeyToRaw(std::string_view text) {
  if (text.empty()) return {};
  EVP_PKEY* key = parsePublicKeyText(text);
  if (key == nullptr) return {};
  std::string raw;
  // The parsed key may carry a compressed point, so the format is set before the point is read;
  // P-256 then yields 65 bytes.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC &&
      EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     "uncompressed") == 1) {
    size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, nullptr, 0,
                                        &len) == 1 &&
        len != 0) {
      raw.resize(len);
      if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                          reinterpret_cast<unsigned char*>(raw.data()), raw.size(),
                                          &len) != 1) {
        raw.clear();
      } else {
        raw.resize(len);
      }
    }
  }
  EVP_PKEY_free(key);
  return raw;
}

std::string ecPublicKeyFromRaw(std::string_view raw) {
  if (raw.empty() || raw.size() > 1024) return {};
  // Takes off the 0x04 byte and halves the rest: 65 bytes give 256, 97 give 384 and 133 give 528,
  // hence P-521. A compressed P-256 point of 33 bytes gives 128 and is refused. Other odd lengths
  // may pass here and fail in the import.
  const uint64_t bits = (raw.size() * 4 - 4) / 8 * 8;
  if (bits < 256) return {};
  const char* curve = bits < 384 ? "P-256" : (bits < 512 ? "P-384" : "P-521");

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  if (ctx == nullptr) return {};
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(curve), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<char*>(raw.data()),
                                        raw.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  std::string text;
  if (EVP_PKEY_fromdata_init(ctx) == 1 &&
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    text = publicKeyTextOf(key);
  }
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(ctx);
  return text;
}

}  // namespace zorva::commons
