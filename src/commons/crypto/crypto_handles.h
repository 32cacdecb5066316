// The flat handle interface of the cipher layer: opaque heap handles, plain
// pointers and lengths. Every function returns 0, false or null for a null
// handle, a handle without object, or a missing buffer, and never logs.
// A handle holds one shared owner of its object until its free function runs;
// free functions accept null. Handles are used by one thread at a time.
#ifndef ZP_COMMONS_CRYPTO_CRYPTO_HANDLES_H
#define ZP_COMMONS_CRYPTO_CRYPTO_HANDLES_H

#include <cstddef>
#include <cstdint>

namespace zorva::commons {

struct SymKeyHandle;
struct SymCryptoHandle;
struct DigestHandle;
struct AsymKeyHandle;
struct KeyAgreementHandle;

// Symmetric keys.
SymKeyHandle* sym_key_create();
void sym_key_free(SymKeyHandle* handle);
// SymmetricKey::set; false for null data or a zero length.
bool sym_key_set(SymKeyHandle* handle, const uint8_t* data, uint64_t length);
// The key bytes (valid while the handle lives) and their count.
const uint8_t* sym_key_data(const SymKeyHandle* handle);
uint64_t sym_key_length(const SymKeyHandle* handle);

// Symmetric ciphers; `key` may be null for an unkeyed cipher.
SymCryptoHandle* sym_crypto_create(int cipherId, const SymKeyHandle* key);
void sym_crypto_free(SymCryptoHandle* handle);
// Forward to SymmetricCrypto::encrypt / decrypt; bytes written to out.
uint64_t sym_crypto_encrypt(SymCryptoHandle* handle, const uint8_t* in, uint64_t inLen,
                            const uint8_t* iv, uint64_t ivLen, const uint8_t* aad, uint64_t aadLen,
                            uint8_t* out, uint64_t outCap, uint8_t* tag, uint64_t tagLen);
uint64_t sym_crypto_decrypt(SymCryptoHandle* handle, const uint8_t* in, uint64_t inLen,
                            const uint8_t* iv, uint64_t ivLen, const uint8_t* aad, uint64_t aadLen,
                            uint8_t* out, uint64_t outCap, const uint8_t* tag, uint64_t tagLen);

// Digests and HMAC.
DigestHandle* digest_create(int digestId);
DigestHandle* hmac_create(int digestId, const uint8_t* key, size_t keyLen);
void digest_free(DigestHandle* handle);
bool digest_update(DigestHandle* handle, const uint8_t* data, size_t length);
// Writes digest_size bytes to out; the handle must be re-created for reuse.
bool digest_final(DigestHandle* handle, uint8_t* out);
size_t digest_size(const DigestHandle* handle);

// Asymmetric keys: generated (bits recorded) or empty, of kind RSA, EC, EC.
AsymKeyHandle* asym_key_generate_rsa(uint64_t bits);
AsymKeyHandle* asym_key_generate_ec(uint64_t bits);
AsymKeyHandle* asym_key_generate_ec2(uint64_t bits);
AsymKeyHandle* asym_key_create_rsa();
AsymKeyHandle* asym_key_create_ec();
AsymKeyHandle* asym_key_create_ec2();
void asym_key_free(AsymKeyHandle* handle);
// setPublicKey with the bytes as text.
bool asym_key_set_public(AsymKeyHandle* handle, const uint8_t* data, size_t length);
// Length of the public key's text form.
size_t asym_key_public_length(const AsymKeyHandle* handle);
// Copies the text form and its terminating NUL, at most `capacity` bytes;
// the bytes copied (0 when there is no text).
size_t asym_key_get_public(const AsymKeyHandle* handle, char* out, size_t capacity);

// ECDH: an agreement handle computes once per call from two key handles.
KeyAgreementHandle* key_agreement_create();
void key_agreement_free(KeyAgreementHandle* handle);
// Bytes of the shared secret written to out (at most outLen).
size_t key_agreement_compute(KeyAgreementHandle* handle, const AsymKeyHandle* mine,
                             const AsymKeyHandle* peer, uint8_t* out, size_t outLen);

// Raw EC points and text forms. *_length gives the size of the result; *_get
// copies it and one NUL when that fits, at most `capacity` bytes, returning the
// count copied.
size_t ec_public_raw_length(const char* text, size_t textLen);
size_t ec_public_raw_get(const char* text, size_t textLen, uint8_t* out, size_t capacity);
size_t ec_public_text_length(const uint8_t* raw, size_t rawLen);
size_t ec_public_text_get(const uint8_t* raw, size_t rawLen, char* out, size_t capacity);

// cryptoRandomBytes.
int crypto_random_bytes(uint8_t* buffer, size_t length);

}  // namespace zorva::commons

#endif  // ZP_COMMONS_CRYPTO_CRYPTO_HANDLES_H
