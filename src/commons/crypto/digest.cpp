/*
 * Computes digests, HMACs and keys derived from passwords through OpenSSL, choosing the algorithm
 * from one table of numbered ids. createDigest checks the id, builds a MessageDigest and starts
 * it; callers then call update any number of times and final once. The object holds at most one
 * live OpenSSL context, and final releases it, so init must run before the object is used again.
 * deriveKeyAndIv drives this cycle itself, while deriveKeyPbkdf2 takes only the algorithm from the
 * table.
 */
#include "commons/crypto/digest.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <climits>
#include <cstring>
#include <new>

#include "commons/crypto/symmetric.h"

namespace zorva::commons {
namespace {

// Holds a function pointer rather than an EVP_MD pointer, so that the table can be constexpr; the
// OpenSSL getter runs when a row is used. The largest size, 64, is also the size of the block
// buffer in deriveKeyAndIv, so a larger digest needs a larger buffer there.
struct DigestRow {
  int id;
  const EVP_MD* (*md)();
  size_t size;
  size_t blockSize;
};

constexpr DigestRow kDigests[] = {
    {1, EVP_md5, 16, 64},    {2, EVP_sha1, 20, 64},    {3, EVP_sha256, 32, 64},
    {4, EVP_sha224, 28, 64}, {5, EVP_sha384, 48, 128}, {6, EVP_sha512, 64, 128},
};

const DigestRow* findDigest(int id) {
  for (const auto& row : kDigests) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// The HMAC implementation, fetched once per process (thread-safe static).
EVP_MAC* hmacAlgorithm() {
  // A null result is kept as well, and init then returns false for each HMAC.
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace

size_t digestSize(int digestId) {
  const DigestRow* row = findDigest(digestId);
  return row ? row->size : 0;
}

MessageDigest::MessageDigest(int digestId, bool hmac, const uint8_t* key, size_t keyLen)
    : hmac_(hmac) {
  const DigestRow* row = findDigest(digestId);
  // An unknown id leaves md_ null and the sizes 0; init then returns false.
  if (row == nullptr) return;
  md_ = row->md();
  size_ = row->size;
  blockSize_ = row->blockSize;
  // Copies the key, because every init needs it again and the caller's buffer may be gone by then.
  if (hmac_ && key != nullptr) key_.assign(reinterpret_cast<const char*>(key), keyLen);
}

MessageDigest::~MessageDigest() {
  drop();
  if (!key_.empty()) OPENSSL_cleanse(key_.data(), key_.size());
}

// Both free functions accept null, and the reset pointers make update and final do nothing until
// the next init.
void MessageDigest::drop() {
  EVP_MD_CTX_free(mdCtx_);
  EVP_MAC_CTX_free(macCtx_);
  mdCtx_ = nullptr;
  macCtx_ = nullptr;
}

bool MessageDigest::init() {
  // Dropping first means that a failed init leaves no live computation, not the previous one. The
  // new context is stored only once it is fully initialised.
  drop();
  if (md_ == nullptr) return false;
  if (hmac_) {
    EVP_MAC* mac = hmacAlgorithm();
    if (mac == nullptr) return false;
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    if (ctx == nullptr) return false;
    // The length 0 makes OpenSSL measure the digest name itself.
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(
                               OSSL_MAC_PARAM_DIGEST, const_cast<char*>(EVP_MD_get0_name(md_)), 0),
                           OSSL_PARAM_construct_end()};
    // A zero-length key still needs a valid pointer.
    static const unsigned char kEmpty = 0;
    const auto* keyBytes =
        key_.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key_.data());
    if (EVP_MAC_init(ctx, keyBytes, key_.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx);
      return false;
    }
    macCtx_ = ctx;
    return true;
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr) return false;
  if (EVP_DigestInit_ex(ctx, md_, nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    return false;
  }
  mdCtx_ = ctx;
  return true;
}

void MessageDigest::update(const uint8_t* data, size_t length) {
  if (data == nullptr || length == 0) return;
  if (macCtx_ != nullptr) {
    EVP_MAC_update(macCtx_, data, length);
  } else if (mdCtx_ != nullptr) {
    EVP_DigestUpdate(mdCtx_, data, length);
  }
}

void MessageDigest::final(uint8_t* out) {
  if (out == nullptr) return;
  if (macCtx_ != nullptr) {
    size_t written = 0;
    // out has no length of its own here: size_ is passed as its capacity, so the caller must
    // provide at least size() bytes.
    EVP_MAC_final(macCtx_, out, &written, size_);
  } else if (mdCtx_ != nullptr) {
    unsigned int written = 0;
    EVP_DigestFinal_ex(mdCtx_, out, &written);
  } else {
    return;
  }
  drop();
}

std::shared_ptr<MessageDigest> createDigest(int digestId, bool hmac, const uint8_t* key,
                                            size_t keyLen) {
  // Rejects bad arguments before allocating. The returned object is already started, so callers go
  // straight to update.
  if (findDigest(digestId) == nullptr) return nullptr;
  if (hmac && key == nullptr) return nullptr;
  std::shared_ptr<MessageDigest> digest;
  try {
    digest = std::make_shared<MessageDigest>(digestId, hmac, key, keyLen);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (!digest->init()) return nullptr;
  return digest;
}

bool deriveKeyPbkdf2(int digestId, const uint8_t* password, size_t passwordLen, const uint8_t* salt,
                     size_t saltLen, uint32_t iterations, uint8_t* out, size_t outLen) {
  const DigestRow* row = findDigest(digestId);
  if (row == nullptr || out == nullptr || outLen == 0 || iterations == 0) return false;
  if ((password == nullptr && passwordLen != 0) || (salt == nullptr && saltLen != 0)) return false;
  // OpenSSL takes these four values as int, so larger ones are refused before the casts below.
  if (passwordLen > INT_MAX || saltLen > INT_MAX || outLen > INT_MAX || iterations > INT_MAX) {
    return false;
  }
  static const unsigned char kEmpty = 0;
  // The substitutes for null pointers are reached only with length 0, as a null pointer with a
  // length was refused above.
  return PKCS5_PBKDF2_HMAC(password ? reinterpret_cast<const char*>(password) : "",
                           static_cast<int>(passwordLen), salt ? salt : &kEmpty,
                           static_cast<int>(saltLen), static_cast<int>(iterations), row->md(),
                           static_cast<int>(outLen), out) == 1;
}

bool deriveKeyAndIv(int cipherId, int digestId, const uint8_t* data, size_t dataLen,
                    const uint8_t* salt, int count, uint8_t* keyOut, uint8_t* ivOut) {
  // Both values count down as bytes are handed out, and the loop ends when both reach 0. With a
  // 32-byte key, a 16-byte IV and SHA-256, round one fills the key and round two gives the IV from
  // its first 16 bytes; with MD5 it takes three rounds.
  size_t nkey = cipherKeyLength(cipherId);
  size_t niv = cipherIvLength(cipherId);
  if (nkey > 64 || niv > 16 || data == nullptr) return false;
  const size_t size = digestSize(digestId);
  if (size == 0) return false;

  uint8_t d[64];
  bool first = true;
  while (nkey != 0 || niv != 0) {
    auto md = createDigest(digestId, false, nullptr, 0);
    if (!md) return false;
    // Each round after the first also hashes the previous block, which makes the blocks differ.
    if (!first) md->update(d, size);
    first = false;
    md->update(data, dataLen);
    if (salt != nullptr) md->update(salt, 8);
    md->final(d);
    // Rehashes the block count - 1 times; final ended the computation, so each pass needs its own
    // init.
    for (int i = 1; i < count; ++i) {
      if (!md->init()) return false;
      md->update(d, size);
      md->final(d);
    }
    size_t i = 0;
    for (; nkey != 0 && i < size; ++i, --nkey) {
      // The counters move even for a null output, so the IV bytes are the same whether or not the
      // key is wanted.
      if (keyOut != nullptr) *keyOut++ = d[i];
    }
    for (; niv != 0 && i < size; ++i, --niv) {
      if (ivOut != nullptr) *ivOut++ = d[i];
    }
  }
  OPENSSL_cleanse(d, sizeof(d));
  return true;
}

}  // namespace zorva::commons
