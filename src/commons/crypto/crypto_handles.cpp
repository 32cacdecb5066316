/*
 * Wraps the C++ key, cipher, digest and key-agreement objects in plain handles that callers
 * create, use and free. Each handle holds a shared_ptr, so freeing it drops one reference and the
 * object lives on while another holder remains. Creation gives null on failure, and the other
 * calls turn a null handle into false, 0 or null before they reach the object. Text and raw points
 * leave through copyWithNul, whose count may include a closing NUL, whereas the matching length
 * calls leave it out.
 */
#include "commons/crypto/crypto_handles.h"

#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "commons/crypto/asymmetric.h"
#include "commons/crypto/digest.h"
#include "commons/crypto/symmetric.h"

namespace zorva::commons {

struct SymKeyHandle {
  std::shared_ptr<SymmetricKey> key;
};
struct SymCryptoHandle {
  std::shared_ptr<SymmetricCrypto> cipher;
};
struct DigestHandle {
  std::shared_ptr<MessageDigest> digest;
};
struct AsymKeyHandle {
  std::shared_ptr<AsymmetricKey> key;
  int kind = 0;
};
struct KeyAgreementHandle {
  // Set just while key_agreement_compute runs; a non-null value makes that call refuse to start.
  std::shared_ptr<EcdhAgreement> agreement;
  int kind = 0;
};

namespace {

// Copies `bytes` and one NUL when it fits, at most `capacity` bytes.
size_t copyWithNul(const std::string& bytes, void* out, size_t capacity) {
  // For 124 bytes, a capacity of 200 returns 125 with the NUL, 124 returns 124 without it, and 100
  // returns the first 100 bytes. A result of size + 1 is thus the sign of a complete, terminated
  // copy.
  if (bytes.empty() || out == nullptr || capacity == 0) return 0;
  const size_t withNul = bytes.size() + 1;
  const size_t n = withNul < capacity ? withNul : capacity;
  const size_t fromBytes = n < bytes.size() ? n : bytes.size();
  std::memcpy(out, bytes.data(), fromBytes);
  if (n > bytes.size()) static_cast<char*>(out)[bytes.size()] = '\0';
  return n;
}

// Turns a null key, the sign of a failed creation or generation, into a null handle, so the
// factories' results can be passed in unchecked. If the handle cannot be allocated, the key is
// released with the parameter.
AsymKeyHandle* wrapKey(std::shared_ptr<AsymmetricKey> key, int kind) {
  if (!key) return nullptr;
  auto* handle = new (std::nothrow) AsymKeyHandle;
  if (handle == nullptr) return nullptr;
  handle->key = std::move(key);
  handle->kind = kind;
  return handle;
}

}  // namespace

// ---- symmetric keys ----

SymKeyHandle* sym_key_create() {
  auto* handle = new (std::nothrow) SymKeyHandle;
  if (handle == nullptr) return nullptr;
  try {
    handle->key = std::make_shared<SymmetricKey>();
  } catch (const std::bad_alloc&) {
    // The handle exists already when the key allocation fails, so it has to be deleted here.
    delete handle;
    return nullptr;
  }
  return handle;
}

void sym_key_free(SymKeyHandle* handle) { delete handle; }

bool sym_key_set(SymKeyHandle* handle, const uint8_t* data, uint64_t length) {
  if (handle == nullptr || !handle->key || data == nullptr || length == 0) return false;
  return handle->key->set(data, length);
}

// Passes on the pointer that the key object gives, with no copy made here; asking again after
// sym_key_set avoids relying on an earlier pointer.
const uint8_t* sym_key_data(const SymKeyHandle* handle) {
  if (handle == nullptr || !handle->key) return nullptr;
  return handle->key->data();
}

uint64_t sym_key_length(const SymKeyHandle* handle) {
  if (handle == nullptr || !handle->key) return 0;
  return handle->key->length();
}

// ---- symmetric ciphers ----

SymCryptoHandle* sym_crypto_create(int cipherId, const SymKeyHandle* key) {
  // A null key handle is not refused here: createCipher receives an empty pointer, and its result
  // decides.
  std::shared_ptr<SymmetricCrypto> cipher =
      createCipher(cipherId, key != nullptr ? key->key : nullptr);
  if (!cipher) return nullptr;
  auto* handle = new (std::nothrow) SymCryptoHandle;
  if (handle == nullptr) return nullptr;
  handle->cipher = std::move(cipher);
  return handle;
}

void sym_crypto_free(SymCryptoHandle* handle) { delete handle; }

// Just the handle is checked here; buffers and lengths go to the cipher as given. The tag is an
// output in this call and an input in sym_crypto_decrypt.
uint64_t sym_crypto_encrypt(SymCryptoHandle* handle, const uint8_t* in, uint64_t inLen,
                            const uint8_t* iv, uint64_t ivLen, const uint8_t* aad, uint64_t aadLen,
                            uint8_t* out, uint64_t outCap, uint8_t* tag, uint64_t tagLen) {
  if (handle == nullptr || !handle->cipher) return 0;
  return handle->cipher->encrypt(in, inLen, iv, ivLen, aad, aadLen, out, outCap, tag, tagLen);
}

uint64_t sym_crypto_decrypt(SymCryptoHandle* handle, const uint8_t* in, uint64_t inLen,
                            const uint8_t* iv, uint64_t ivLen, const uint8_t* aad, uint64_t aadLen,
                            uint8_t* out, uint64_t outCap, const uint8_t* tag, uint64_t tagLen) {
  if (handle == nullptr || !handle->cipher) return 0;
  return handle->cipher->decrypt(in, inLen, iv, ivLen, aad, aadLen, out, outCap, tag, tagLen);
}

// ---- digests ----

namespace {
DigestHandle* wrapDigest(std::shared_ptr<MessageDigest> digest) {
  if (!digest) return nullptr;
  auto* handle = new (std::nothrow) DigestHandle;
  if (handle == nullptr) return nullptr;
  handle->digest = std::move(digest);
  return handle;
}
}  // namespace

DigestHandle* digest_create(int digestId) {
  return wrapDigest(createDigest(digestId, false, nullptr, 0));
}

DigestHandle* hmac_create(int digestId, const uint8_t* key, size_t keyLen) {
  // An empty key needs a non-null pointer with keyLen 0; a null pointer is refused whatever the
  // length.
  if (key == nullptr) return nullptr;
  return wrapDigest(createDigest(digestId, true, key, keyLen));
}

void digest_free(DigestHandle* handle) { delete handle; }

// Null data is refused even with length 0. True means that the data was handed to the digest.
bool digest_update(DigestHandle* handle, const uint8_t* data, size_t length) {
  if (handle == nullptr || !handle->digest || data == nullptr) return false;
  handle->digest->update(data, length);
  return true;
}

// There is no capacity argument, so the caller must size `out` beforehand with digest_size.
bool digest_final(DigestHandle* handle, uint8_t* out) {
  if (handle == nullptr || !handle->digest || out == nullptr) return false;
  handle->digest->final(out);
  return true;
}

size_t digest_size(const DigestHandle* handle) {
  if (handle == nullptr || !handle->digest) return 0;
  return handle->digest->size();
}

// ---- asymmetric keys ----

AsymKeyHandle* asym_key_generate_rsa(uint64_t bits) {
  return wrapKey(createAsymmetricKey(kKeyKindRsa, bits), kKeyKindRsa);
}
// The size picks the curve: 384 gives P-384, 521 gives P-521, and 256 or an unlisted size such as
// 0 gives P-256. The size of an RSA key is used as given, and 0 fails.
AsymKeyHandle* asym_key_generate_ec(uint64_t bits) {
  return wrapKey(createAsymmetricKey(kKeyKindEc, bits), kKeyKindEc);
}
// Builds the same key class as asym_key_generate_ec; the difference is the kind stored in the
// handle.
AsymKeyHandle* asym_key_generate_ec2(uint64_t bits) {
  return wrapKey(createAsymmetricKey(kKeyKindEc2, bits), kKeyKindEc2);
}
// The three create calls return a handle without a key: its public length is 0 and an agreement
// with it yields 0 until asym_key_set_public succeeds.
AsymKeyHandle* asym_key_create_rsa() {
  return wrapKey(createEmptyAsymmetricKey(kKeyKindRsa), kKeyKindRsa);
}
AsymKeyHandle* asym_key_create_ec() {
  return wrapKey(createEmptyAsymmetricKey(kKeyKindEc), kKeyKindEc);
}
AsymKeyHandle* asym_key_create_ec2() {
  return wrapKey(createEmptyAsymmetricKey(kKeyKindEc2), kKeyKindEc2);
}

void asym_key_free(AsymKeyHandle* handle) { delete handle; }

// `length` must leave out a closing NUL, because the base64 decoder refuses that byte. The count
// from asym_key_get_public includes it when it fitted, so it cannot be passed on as it is. A
// failed call also drops the key held before.
bool asym_key_set_public(AsymKeyHandle* handle, const uint8_t* data, size_t length) {
  if (handle == nullptr || !handle->key || data == nullptr || length == 0) return false;
  return handle->key->setPublicKey(std::string_view(reinterpret_cast<const char*>(data), length));
}

// Counts the text without the NUL, so a buffer for asym_key_get_public needs one byte more. The
// text is encoded anew on each call.
size_t asym_key_public_length(const AsymKeyHandle* handle) {
  if (handle == nullptr || !handle->key) return 0;
  return handle->key->publicKeyText().size();
}

size_t asym_key_get_public(const AsymKeyHandle* handle, char* out, size_t capacity) {
  if (handle == nullptr || !handle->key) return 0;
  return copyWithNul(handle->key->publicKeyText(), out, capacity);
}

// ---- key agreement ----

KeyAgreementHandle* key_agreement_create() {
  auto* handle = new (std::nothrow) KeyAgreementHandle;
  if (handle == nullptr) return nullptr;
  // The one kind that key_agreement_compute accepts.
  handle->kind = 1;
  return handle;
}

void key_agreement_free(KeyAgreementHandle* handle) { delete handle; }

size_t key_agreement_compute(KeyAgreementHandle* handle, const AsymKeyHandle* mine,
                             const AsymKeyHandle* peer, uint8_t* out, size_t outLen) {
  if (handle == nullptr || handle->kind != 1 || handle->agreement) return 0;
  if (mine == nullptr || !mine->key || peer == nullptr || !peer->key) return 0;
  if (out == nullptr || outLen == 0) return 0;
  try {
    // The agreement shares both keys, so they stay alive during the computation independently of
    // the two key handles.
    handle->agreement = std::make_shared<EcdhAgreement>(mine->key, peer->key);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  const size_t n = handle->agreement->compute(out, outLen);
  // Releases both keys and makes the handle usable again; without it the next call would stop at
  // the check on `agreement`.
  handle->agreement.reset();
  return n;
}

// ---- raw points ----

size_t ec_public_raw_length(const char* text, size_t textLen) {
  if (text == nullptr || textLen == 0) return 0;
  return ecPublicKeyToRaw(std::string_view(text, textLen)).size();
}

// With room to spare a P-256 point returns 66: 65 bytes and the NUL. Pass 65, the value of
// ec_public_raw_length, to the calls that take a raw point; with 66 the import fails.
size_t ec_public_raw_get(const char* text, size_t textLen, uint8_t* out, size_t capacity) {
  if (text == nullptr || textLen == 0) return 0;
  return copyWithNul(ecPublicKeyToRaw(std::string_view(text, textLen)), out, capacity);
}

size_t ec_public_text_length(const uint8_t* raw, size_t rawLen) {
  if (raw == nullptr || rawLen == 0) return 0;
  return ecPublicKeyFromRaw(std::string_view(reinterpret_cast<const char*>(raw), rawLen)).size();
}

// Both text calls run the whole conversion, so asking for the length first does the work twice. A
// point that cannot be imported gives 0 in either.
size_t ec_public_text_get(const uint8_t* raw, size_t rawLen, char* out, size_t capacity) {
  if (raw == nullptr || rawLen == 0) return 0;
  return copyWithNul(
      ecPublicKeyFromRaw(std::string_view(reinterpret_cast<const char*>(raw), rawLen)), out,
      capacity);
}

int crypto_random_bytes(uint8_t* buffer, size_t length) {
  // A request for no bytes returns 0 without reaching the generator; otherwise the generator's own
  // result is returned unchanged.
  if (buffer == nullptr || length == 0) return 0;
  return cryptoRandomBytes(buffer, length);
}

}  // namespace zorva::commons
