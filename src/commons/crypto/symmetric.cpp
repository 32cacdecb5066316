#include "commons/crypto/symmetric.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <bit>
#include <climits>
#include <cstring>
#include <new>

namespace zorva::commons {
namespace {

struct CipherLengths {
  int id;
  uint32_t keyBits;
  uint32_t ivBits;
};

constexpr CipherLengths kCipherLengths[] = {
    {0, 128, 0},    {1, 128, 128}, {2, 128, 0},  {3, 128, 96},   {4, 128, 0},  {5, 128, 128},
    {6, 128, 0},    {7, 256, 128}, {8, 256, 0},  {9, 256, 128},  {10, 256, 0}, {11, 256, 96},
    {12, 256, 128}, {13, 256, 0},  {14, 256, 0}, {15, 512, 128}, {17, 64, 0},  {18, 64, 64},
};

const CipherLengths* findLengths(int id) {
  for (const auto& row : kCipherLengths) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

enum class Mode { kEcb, kCbc, kCtr, kGcm };

struct EvpRow {
  int id;
  const EVP_CIPHER* (*cipher)();
  bool padding;
  Mode mode;
};

constexpr EvpRow kEvpRows[] = {
    {0, EVP_aes_128_ecb, false, Mode::kEcb},  {1, EVP_aes_128_cbc, true, Mode::kCbc},
    {2, EVP_aes_128_ecb, true, Mode::kEcb},   {3, EVP_aes_128_gcm, false, Mode::kGcm},
    {5, EVP_aes_128_ctr, false, Mode::kCtr},  {8, EVP_aes_256_ecb, false, Mode::kEcb},
    {9, EVP_aes_256_cbc, true, Mode::kCbc},   {10, EVP_aes_256_ecb, true, Mode::kEcb},
    {11, EVP_aes_256_gcm, false, Mode::kGcm}, {12, EVP_aes_256_ctr, false, Mode::kCtr},
};

const EvpRow* findEvpRow(int id) {
  for (const auto& row : kEvpRows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

constexpr uint64_t kBlock = 16;
constexpr uint64_t kMaxGcmTag = 16;
// EVP takes int lengths; keep one block of room for padding.
constexpr uint64_t kMaxInput = static_cast<uint64_t>(INT_MAX) - 2 * kBlock;

}  // namespace

uint32_t cipherKeyLength(int cipherId) {
  const CipherLengths* row = findLengths(cipherId);
  return row ? row->keyBits / 8 : 0;
}

uint32_t cipherIvLength(int cipherId) {
  const CipherLengths* row = findLengths(cipherId);
  return row ? row->ivBits / 8 : 0;
}

int cryptoRandomBytes(uint8_t* buffer, size_t length) {
  if (length == 0) return 1;
  if (buffer == nullptr || length > static_cast<size_t>(INT_MAX)) return 0;
  return RAND_bytes(buffer, static_cast<int>(length)) == 1 ? 1 : 0;
}

bool isCryptoAvailable() { return true; }

// ---- SymmetricKey ----

SymmetricKey::~SymmetricKey() {
  if (cryptoRandomBytes(bytes_, sizeof(bytes_)) != 1) OPENSSL_cleanse(bytes_, sizeof(bytes_));
}

bool SymmetricKey::set(const uint8_t* data, uint64_t length) {
  if (length > kCapacity || length % 8 != 0) return false;
  if (length != 0 && data == nullptr) return false;
  if (length != 0) std::memcpy(bytes_, data, length);
  length_ = length;
  return true;
}

// ---- EvpSymmetricCrypto ----

EvpSymmetricCrypto::EvpSymmetricCrypto(int cipherId) {
  const EvpRow* row = findEvpRow(cipherId);
  if (row == nullptr) return;
  cipher_ = row->cipher();
  keyLength_ = cipherKeyLength(cipherId);
  ivLength_ = cipher_ ? static_cast<uint32_t>(EVP_CIPHER_get_iv_length(cipher_)) : 0;
  padding_ = row->padding;
  aead_ = row->mode == Mode::kGcm;
  blockMode_ = row->mode == Mode::kEcb || row->mode == Mode::kCbc;
}

EvpSymmetricCrypto::~EvpSymmetricCrypto() {
  dropContexts();
  OPENSSL_cleanse(key_, sizeof(key_));
}

void EvpSymmetricCrypto::dropContexts() {
  EVP_CIPHER_CTX_free(encCtx_);
  EVP_CIPHER_CTX_free(decCtx_);
  encCtx_ = nullptr;
  decCtx_ = nullptr;
}

bool EvpSymmetricCrypto::setKey(const std::shared_ptr<SymmetricKey>& key) {
  if (!key || !key->isSet() || cipher_ == nullptr || key->length() != keyLength_) return false;
  dropContexts();
  std::memcpy(key_, key->data(), key->length());
  keySet_ = key->length();
  return true;
}

evp_cipher_ctx_st* EvpSymmetricCrypto::context(bool encrypting) {
  EVP_CIPHER_CTX*& slot = encrypting ? encCtx_ : decCtx_;
  if (slot != nullptr) return slot;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  // The padding choice is made once: later IV-only re-initialisations keep
  // it, so packets pay no parameter round trip for it.
  if (EVP_CipherInit_ex(ctx, cipher_, nullptr, key_, nullptr, encrypting ? 1 : 0) != 1 ||
      (blockMode_ && EVP_CIPHER_CTX_set_padding(ctx, padding_ ? 1 : 0) != 1)) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  slot = ctx;
  return slot;
}

uint64_t EvpSymmetricCrypto::encrypt(const uint8_t* in, uint64_t inLen, const uint8_t* iv,
                                     uint64_t ivLen, const uint8_t* aad, uint64_t aadLen,
                                     uint8_t* out, uint64_t outCap, uint8_t* tag, uint64_t tagLen) {
  return run(true, in, inLen, iv, ivLen, aad, aadLen, out, outCap, tag, tagLen);
}

uint64_t EvpSymmetricCrypto::decrypt(const uint8_t* in, uint64_t inLen, const uint8_t* iv,
                                     uint64_t ivLen, const uint8_t* aad, uint64_t aadLen,
                                     uint8_t* out, uint64_t outCap, const uint8_t* tag,
                                     uint64_t tagLen) {
  // EVP only reads the expected tag; the cast lets both directions share one body.
  return run(false, in, inLen, iv, ivLen, aad, aadLen, out, outCap, const_cast<uint8_t*>(tag),
             tagLen);
}

uint64_t EvpSymmetricCrypto::run(bool encrypting, const uint8_t* in, uint64_t inLen,
                                 const uint8_t* iv, uint64_t ivLen, const uint8_t* aad,
                                 uint64_t aadLen, uint8_t* out, uint64_t outCap, uint8_t* tag,
                                 uint64_t tagLen) {
  if (keySet_ == 0 || in == nullptr || inLen == 0 || out == nullptr || outCap == 0) return 0;
  if (inLen > kMaxInput || aadLen > kMaxInput) return 0;
  // Never write past the caller's buffer.
  const uint64_t needed = (encrypting && padding_) ? (inLen / kBlock + 1) * kBlock : inLen;
  if (outCap < needed) return 0;
  if (tagLen != 0 && (!aead_ || tag == nullptr || tagLen > kMaxGcmTag)) return 0;
  // Without its tag a GCM decryption would hand out unauthenticated plaintext.
  if (aead_ && !encrypting && tagLen == 0) return 0;
  if (iv != nullptr && ivLen != 0 && ivLen != ivLength_) return 0;
  if (aead_ && iv == nullptr) return 0;

  EVP_CIPHER_CTX* ctx = context(encrypting);
  if (ctx == nullptr) return 0;
  if (aead_) {
    // A GCM packet only needs its nonce (and, opening, the expected tag) on a
    // context keyed once. Both go in one parameter call: the whole-IV form of
    // the fixed-IV parameter (length -1) buffers the nonce and restarts the
    // message exactly as a re-initialisation would, without the
    // re-initialisation's provider round trips (on OpenSSL 3.0 each one asks
    // the provider for the IV length). The tag is only compared at the final
    // step, so it can be handed over before the data.
    OSSL_PARAM setParams[3] = {OSSL_PARAM_END, OSSL_PARAM_END, OSSL_PARAM_END};
    size_t k = 0;
    if (!encrypting) {
      setParams[k++] = OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag,
                                                         static_cast<size_t>(tagLen));
    }
    setParams[k++] = OSSL_PARAM_construct_octet_string(
        OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, const_cast<uint8_t*>(iv), static_cast<size_t>(-1));
    if (EVP_CIPHER_CTX_set_params(ctx, setParams) != 1) return 0;
  } else {
    // A fresh context starts from a zero IV; a re-used one would keep the last
    // chaining value, so spell the zero IV out.
    static const uint8_t kZeroIv[kBlock] = {};
    const uint8_t* useIv = iv != nullptr ? iv : (ivLength_ != 0 ? kZeroIv : nullptr);
    if (EVP_CipherInit_ex(ctx, nullptr, nullptr, nullptr, useIv, encrypting ? 1 : 0) != 1) {
      return 0;
    }
  }

  int n = 0;
  if (aad != nullptr && aadLen != 0) {
    if (EVP_CipherUpdate(ctx, nullptr, &n, aad, static_cast<int>(aadLen)) != 1) return 0;
  }
  int count1 = 0;
  if (EVP_CipherUpdate(ctx, out, &count1, in, static_cast<int>(inLen)) != 1) return 0;
  int count2 = 0;
  if (EVP_CipherFinal_ex(ctx, out + count1, &count2) != 1) return 0;
  if (encrypting && tagLen != 0) {
    // Read directly as a parameter: the control interface builds the same
    // request and dispatches it again.
    OSSL_PARAM tagParams[2] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag,
                                          static_cast<size_t>(tagLen)),
        OSSL_PARAM_END};
    if (EVP_CIPHER_CTX_get_params(ctx, tagParams) != 1) return 0;
  }
  return static_cast<uint64_t>(count1) + static_cast<uint64_t>(count2);
}

// ---- XtsSymmetricCrypto ----

namespace {

// The tweak as a little-endian 128-bit number: lo holds bytes 0..7.
struct XtsTweak {
  uint64_t lo;
  uint64_t hi;
};

// Whole-word moves: byte-wise assembly costs more than the cipher itself.
inline uint64_t xtsLoad64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof(v));
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

inline void xtsStore64(uint8_t* p, uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, sizeof(v));
}

// T = T * x in GF(2^128).
inline void xtsDouble(XtsTweak& t) {
  const uint64_t carry = t.hi >> 63;
  t.hi = (t.hi << 1) | (t.lo >> 63);
  t.lo = (t.lo << 1) ^ (carry * 0x87);
}

// out = in ^ t for one block; in and out may alias.
inline void xtsMask(const uint8_t* in, const XtsTweak& t, uint8_t* out) {
  const uint64_t lo = xtsLoad64(in) ^ t.lo;
  const uint64_t hi = xtsLoad64(in + 8) ^ t.hi;
  xtsStore64(out, lo);
  xtsStore64(out + 8, hi);
}

// Runs a keyed, unpadded ECB context over whole blocks; in and out may alias.
bool xtsEcb(EVP_CIPHER_CTX* ctx, const uint8_t* in, uint64_t len, uint8_t* out) {
  int n = 0;
  return EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) == 1 &&
         static_cast<uint64_t>(n) == len;
}

// out = cipher(in ^ t) ^ t for one block. in and out may alias.
bool xtsOneBlock(EVP_CIPHER_CTX* ctx, const uint8_t* in, const XtsTweak& t, uint8_t* out) {
  uint8_t x[kBlock];
  xtsMask(in, t, x);
  if (!xtsEcb(ctx, x, kBlock, x)) return false;
  xtsMask(x, t, out);
  return true;
}

// Blocks handed to the data cipher in one call; keeps each call's length
// within EVP's int.
constexpr uint64_t kXtsRunBlocks = uint64_t{1} << 16;

EVP_CIPHER_CTX* xtsEcbContext(const EVP_CIPHER* cipher, const uint8_t* key, bool encrypting) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex(ctx, cipher, nullptr, key, nullptr, encrypting ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx, 0) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

}  // namespace

XtsSymmetricCrypto::~XtsSymmetricCrypto() { dropContexts(); }

void XtsSymmetricCrypto::dropContexts() {
  // Freeing a context cleanses its key schedule.
  EVP_CIPHER_CTX_free(tweakCtx_);
  EVP_CIPHER_CTX_free(dataEnc_);
  EVP_CIPHER_CTX_free(dataDec_);
  tweakCtx_ = nullptr;
  dataEnc_ = nullptr;
  dataDec_ = nullptr;
}

bool XtsSymmetricCrypto::setKey(const std::shared_ptr<SymmetricKey>& key) {
  dropContexts();
  if (!key || key->length() != keyLength_ || (keyLength_ != 32 && keyLength_ != 64)) return false;
  const EVP_CIPHER* ecb = keyLength_ == 32 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  const uint8_t* dataKey = key->data();
  const uint8_t* tweakKey = key->data() + keyLength_ / 2;
  tweakCtx_ = xtsEcbContext(ecb, tweakKey, true);
  dataEnc_ = xtsEcbContext(ecb, dataKey, true);
  dataDec_ = xtsEcbContext(ecb, dataKey, false);
  if (tweakCtx_ == nullptr || dataEnc_ == nullptr || dataDec_ == nullptr) {
    dropContexts();
    return false;
  }
  return true;
}

uint64_t XtsSymmetricCrypto::encrypt(const uint8_t* in, uint64_t inLen, const uint8_t* iv,
                                     uint64_t ivLen, const uint8_t*, uint64_t, uint8_t* out,
                                     uint64_t outCap, uint8_t*, uint64_t) {
  return run(true, in, inLen, iv, ivLen, out, outCap);
}

uint64_t XtsSymmetricCrypto::decrypt(const uint8_t* in, uint64_t inLen, const uint8_t* iv,
                                     uint64_t ivLen, const uint8_t*, uint64_t, uint8_t* out,
                                     uint64_t outCap, const uint8_t*, uint64_t) {
  return run(false, in, inLen, iv, ivLen, out, outCap);
}

uint64_t XtsSymmetricCrypto::run(bool encrypting, const uint8_t* in, uint64_t n,
                                 const uint8_t* tweak, uint64_t tweakLen, uint8_t* out,
                                 uint64_t outCap) {
  if (tweakCtx_ == nullptr || tweak == nullptr || tweakLen != kBlock) return 0;
  if (in == nullptr || out == nullptr || n < kBlock || outCap < n) return 0;
  EVP_CIPHER_CTX* data = encrypting ? dataEnc_ : dataDec_;

  uint8_t first[kBlock];
  if (!xtsEcb(tweakCtx_, tweak, kBlock, first)) return 0;
  XtsTweak t{xtsLoad64(first), xtsLoad64(first + 8)};

  const uint64_t r = n % kBlock;
  // Decrypting with a partial tail holds the last full block back: it was
  // encrypted under the following tweak.
  uint64_t blocks = n / kBlock - ((!encrypting && r != 0) ? 1 : 0);
  uint64_t p = 0;
  while (blocks != 0) {
    const uint64_t stretch = blocks < kXtsRunBlocks ? blocks : kXtsRunBlocks;
    const uint64_t bytes = stretch * kBlock;
    // Mask, run the cipher over the whole stretch in place, then unmask with
    // the same tweak sequence recomputed from its start.
    const XtsTweak start = t;
    for (uint64_t i = 0; i < bytes; i += kBlock) {
      xtsMask(in + p + i, t, out + p + i);
      xtsDouble(t);
    }
    if (!xtsEcb(data, out + p, bytes, out + p)) return 0;
    XtsTweak u = start;
    for (uint64_t i = 0; i < bytes; i += kBlock) {
      xtsMask(out + p + i, u, out + p + i);
      xtsDouble(u);
    }
    p += bytes;
    blocks -= stretch;
  }
  if (r == 0) return n;

  if (encrypting) {
    // Ciphertext stealing: the tail borrows the end of the previous block.
    uint8_t c[kBlock];
    std::memcpy(c, out + p - kBlock, kBlock);
    uint8_t tail[kBlock];
    std::memcpy(tail, in + p, r);  // read before out + p is written (in may alias out)
    std::memcpy(out + p, c, r);
    std::memcpy(c, tail, r);
    if (!xtsOneBlock(data, c, t, out + p - kBlock)) return 0;
    return n;
  }

  XtsTweak t2 = t;
  xtsDouble(t2);
  uint8_t pp[kBlock];
  if (!xtsOneBlock(data, in + p, t2, pp)) return 0;
  uint8_t tail[kBlock];
  std::memcpy(tail, in + p + kBlock, r);  // read before out is written (in may alias out)
  std::memcpy(out + p + kBlock, pp, r);
  std::memcpy(pp, tail, r);
  if (!xtsOneBlock(data, pp, t, out + p)) return 0;
  return n;
}

// ---- factory ----

std::shared_ptr<SymmetricCrypto> createCipher(int cipherId,
                                              const std::shared_ptr<SymmetricKey>& key) {
  std::shared_ptr<SymmetricCrypto> cipher;
  try {
    if (cipherId == 7 || cipherId == 15) {
      cipher = std::make_shared<XtsSymmetricCrypto>(cipherKeyLength(cipherId));
    } else if (findEvpRow(cipherId) != nullptr) {
      cipher = std::make_shared<EvpSymmetricCrypto>(cipherId);
    } else {
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  if (key && !cipher->setKey(key)) return nullptr;
  return cipher;
}

}  // namespace zorva::commons
