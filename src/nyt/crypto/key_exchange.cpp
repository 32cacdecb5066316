/*
 * Implements three Diffie-Hellman exchanges over OpenSSL curve arithmetic, two on P-256 and one on
 * sect163r2, along with the private keys and key sources that produce them. An exchange is made
 * either fresh from a tag or from a stored private key. Each agreement decodes the peer's value,
 * checks it, multiplies it by the private scalar and leaves the bytes in a SharedKey, which later
 * feeds Hkdf. The exchanges share only the read-only curve groups; contexts, points and temporary
 * numbers belong to one call. RefreshingKeySource replaces a whole set of private keys, and a
 * nonce, on a timer.
 */
#include "nyt/crypto/key_exchange.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <cstring>

#include "base/hex.h"
#include "commons/crypto/asymmetric.h"
#include "commons/crypto/symmetric.h"
#include "nyt/base/logging.h"
#include "nyt/crypto/crypto_utils.h"
#include "nyt/crypto/random_source.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/protocol/crypto_handshake_message.h"

namespace zorva::nyt {
namespace {

namespace cc = ::zorva::commons;

constexpr size_t kMeccPrivateSize = 32;
constexpr size_t kMeccPublicSize = 64;
constexpr size_t kB163PrivateSize = 24;
// X then Y, 24 bytes each. A 163-bit field element needs 21 bytes, so the top three bytes of a
// valid coordinate are zero.
constexpr size_t kB163PublicSize = 48;
// The order of sect163r2 lies just above 2^162, so a scalar cut to 162 bits is always below it.
constexpr int kB163KeptBits = 162;
constexpr int kB163MinBits = 81;
constexpr int kB163FieldBits = 163;
// Bounds the search, so a random source that keeps giving unusable bytes ends in a failure and not
// in an endless loop.
constexpr int kMeccKeygenTries = 64;

// The curve groups are built once and then only read, from any thread.
const EC_GROUP* KxGroup(int nid) {
  // Built on first use under the language's static initialisation lock and never freed, so callers
  // may keep the plain pointer. An id other than sect163r2 gives P-256.
  static const EC_GROUP* p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  static const EC_GROUP* b163 = EC_GROUP_new_by_curve_name(NID_sect163r2);
  return nid == NID_sect163r2 ? b163 : p256;
}

// Frees its number with a wipe, since these hold private scalars and shared coordinates. The
// pointer is null when allocation fails, so test it before use. Do not copy the holder: both
// copies would free the same number.
struct KxBn {
  BIGNUM* bn = BN_new();
  ~KxBn() { BN_clear_free(bn); }
};
struct KxCtx {
  BN_CTX* ctx = BN_CTX_new();
  ~KxCtx() { BN_CTX_free(ctx); }
};
struct KxPoint {
  explicit KxPoint(const EC_GROUP* group) : point(EC_POINT_new(group)) {}
  ~KxPoint() { EC_POINT_clear_free(point); }
  EC_POINT* point;
};

// X and Y of a finite point, each `width` bytes, big- or little-endian.
bool KxCoordinates(const EC_GROUP* group, const EC_POINT* point, size_t width, bool little_endian,
                   BN_CTX* ctx, std::string* out) {
  // The point at infinity has no affine coordinates. Refusing it here also makes an agreement fail
  // when the multiplication ends there.
  if (EC_POINT_is_at_infinity(group, point) == 1) return false;
  KxBn x, y;
  if (x.bn == nullptr || y.bn == nullptr ||
      EC_POINT_get_affine_coordinates(group, point, x.bn, y.bn, ctx) != 1) {
    return false;
  }
  std::string bytes(2 * width, '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  // The padded conversions return the width only when the number fits, and they keep leading zeros
  // so the length never varies. X = 5 becomes 31 zero bytes and 05 in 32-byte big-endian form, or
  // 05 and 23 zero bytes in 24-byte little-endian form.
  const int w = static_cast<int>(width);
  const bool ok = little_endian ? (BN_bn2lebinpad(x.bn, p, w) == w && BN_bn2lebinpad(y.bn, p + width, w) == w)
                                : (BN_bn2binpad(x.bn, p, w) == w && BN_bn2binpad(y.bn, p + width, w) == w);
  if (!ok) return false;
  *out = std::move(bytes);
  return true;
}

// The P-256 shared secret (X of d times the peer's point) from an encoded
// peer point; decoding and the on-curve check refuse foreign points, and on
// a curve of cofactor 1 nothing more is needed.
bool KxP256Agree(const BIGNUM* d, const unsigned char* encoded, size_t length, BN_CTX* ctx, SharedKey* out) {
  const EC_GROUP* group = KxGroup(NID_X9_62_prime256v1);
  KxPoint peer_point(group), shared(group);
  // The decoder also accepts the one-byte encoding of infinity, so that case needs its own test.
  // The chain stops at the first failure, and the multiplication sees only a point that passed
  // every check before it.
  if (peer_point.point == nullptr || shared.point == nullptr ||
      EC_POINT_oct2point(group, peer_point.point, encoded, length, ctx) != 1 ||
      EC_POINT_is_at_infinity(group, peer_point.point) == 1 ||
      EC_POINT_is_on_curve(group, peer_point.point, ctx) != 1 ||
      EC_POINT_mul(group, shared.point, nullptr, peer_point.point, d, ctx) != 1) {
    return false;
  }
  std::string xy;
  if (!KxCoordinates(group, shared.point, 32, false, ctx, &xy)) return false;
  // The secret is X alone. The buffer with both coordinates is wiped once X has been copied out.
  out->Assign(xy.substr(0, 32));
  OPENSSL_cleanse(xy.data(), xy.size());
  return true;
}

// "MECC": P-256 with the private scalar as 32 raw big-endian bytes.
class MicroEccKeyExchange : public KeyExchange {
 public:
  MicroEccKeyExchange(std::string_view private_key, std::string public_key)
      : private_key_(private_key), public_key_(std::move(public_key)) {}
  uint32_t type() const override { return kTagMECC; }
  std::string_view public_value() const override { return public_key_; }
  bool CalculateSharedKeySync(std::string_view peer, SharedKey* out) const override {
    // The peer value is bare X and Y with no format byte, so exactly 64 bytes are accepted.
    if (peer.size() != kMeccPublicSize || out == nullptr) return false;
    unsigned char encoded[1 + kMeccPublicSize];
    // Marks an uncompressed point, giving the 65-byte form that the shared P-256 routine decodes.
    encoded[0] = 0x04;
    std::memcpy(encoded + 1, peer.data(), peer.size());
    KxCtx ctx;
    KxBn d;
    if (ctx.ctx == nullptr || d.bn == nullptr) return false;
    const std::string_view priv = private_key_.view();
    // The scalar's range is not tested again here; CreateMicroEccKeyExchange has already refused 0
    // and values from the group order upwards.
    return BN_bin2bn(reinterpret_cast<const unsigned char*>(priv.data()), static_cast<int>(priv.size()), d.bn) !=
               nullptr &&
           KxP256Agree(d.bn, encoded, sizeof(encoded), ctx.ctx, out);
  }

 private:
  WipingBuffer private_key_;
  std::string public_key_;
};

// "TIDH": sect163r2 with 24-byte little-endian scalars and coordinates.
class B163KeyExchange : public KeyExchange {
 public:
  B163KeyExchange(std::string_view private_key, std::string public_key)
      : private_key_(private_key), public_key_(std::move(public_key)) {}
  uint32_t type() const override { return kTagTIDH; }
  std::string_view public_value() const override { return public_key_; }
  bool CalculateSharedKeySync(std::string_view peer, SharedKey* out) const override {
    if (peer.size() != kB163PublicSize || out == nullptr) return false;
    const EC_GROUP* group = KxGroup(NID_sect163r2);
    KxCtx ctx;
    KxBn x, y, d;
    KxPoint peer_point(group), shared(group);
    if (ctx.ctx == nullptr || x.bn == nullptr || y.bn == nullptr || d.bn == nullptr || peer_point.point == nullptr ||
        shared.point == nullptr) {
      return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(peer.data());
    // The first 24 bytes are X and the next 24 are Y, both least significant byte first.
    if (BN_lebin2bn(p, kB163PrivateSize, x.bn) == nullptr ||
        BN_lebin2bn(p + kB163PrivateSize, kB163PrivateSize, y.bn) == nullptr) {
      return false;
    }
    // (0, 0) and coordinates outside the field are no points.
    if ((BN_is_zero(x.bn) && BN_is_zero(y.bn)) || BN_num_bits(x.bn) > kB163FieldBits ||
        BN_num_bits(y.bn) > kB163FieldBits) {
      return false;
    }
    if (EC_POINT_set_affine_coordinates(group, peer_point.point, x.bn, y.bn, ctx.ctx) != 1 ||
        EC_POINT_is_on_curve(group, peer_point.point, ctx.ctx) != 1) {
      return false;
    }
    const std::string_view priv = private_key_.view();
    if (BN_lebin2bn(reinterpret_cast<const unsigned char*>(priv.data()), static_cast<int>(priv.size()), d.bn) ==
            nullptr ||
        EC_POINT_mul(group, shared.point, nullptr, peer_point.point, d.bn, ctx.ctx) != 1) {
      return false;
    }
    std::string xy;
    if (!KxCoordinates(group, shared.point, kB163PrivateSize, true, ctx.ctx, &xy)) return false;
    // Here the secret is both coordinates, 48 bytes, where the P-256 exchanges keep only X. Moving
    // the string leaves no second copy to wipe.
    out->Assign(std::move(xy));
    return true;
  }

 private:
  WipingBuffer private_key_;
  std::string public_key_;
};

// The 65-byte uncompressed point of an EC key of the layer; empty on failure.
std::string KxEncodedPoint(EVP_PKEY* key) {
  if (key == nullptr) return {};
  unsigned char point[133];
  size_t length = 0;
  // The buffer has room for an uncompressed P-521 point (1 + 2 * 66 bytes), so a key on another
  // curve is turned down by the length test: only 65 bytes starting with 0x04 is an uncompressed
  // P-256 point.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point, sizeof(point), &length) != 1 ||
      length != 65 || point[0] != 0x04) {
    return {};
  }
  return std::string(reinterpret_cast<char*>(point), length);
}

// The private scalar of an EC key of the layer; null when it holds none.
// Marked constant-time as the layer's own ECDH marks it.
std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> KxPrivateScalar(EVP_PKEY* key) {
  BIGNUM* d = nullptr;
  // With a null d the call allocates the number, and ownership then passes to the returned
  // pointer, whose deleter wipes it.
  if (key != nullptr && EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1 && d != nullptr) {
    BN_set_flags(d, BN_FLG_CONSTTIME);
  } else {
    BN_clear_free(d);
    d = nullptr;
  }
  return {d, BN_clear_free};
}

// "P256" on the crypto layer's key pair. Points move as raw bytes straight
// into and out of the layer's key objects: its text form would cost more
// than the exchange itself. The agreement itself runs on the shared curve
// group: going through the layer's key objects built a group by name, a
// context and a fetched exchange for every handshake, and its peer check
// multiplies by the order, which says nothing more on a curve of
// cofactor 1 than the on-curve check does. The secret is the same X.
class SystemKeyExchange : public KeyExchange {
 public:
  // A unique_ptr with a function-pointer deleter has no default constructor, so scalar_ is set up
  // empty first. With a null key, or one lacking either half, the object still exists but refuses
  // every agreement.
  explicit SystemKeyExchange(const std::shared_ptr<cc::AsymmetricKey>& key) : scalar_(nullptr, BN_clear_free) {
    if (key) {
      public_value_ = KxEncodedPoint(key->publicKey());
      scalar_ = KxPrivateScalar(key->privateKey());
    }
  }
  SystemKeyExchange(std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> scalar, std::string public_value)
      : scalar_(std::move(scalar)), public_value_(std::move(public_value)) {}
  uint32_t type() const override { return kTagP256; }
  std::string_view public_value() const override { return public_value_; }
  bool CalculateSharedKeySync(std::string_view peer, SharedKey* out) const override {
    // The length of the peer value is left to the decoder, so a 33-byte compressed point works as
    // well as the 65-byte form. This differs from "MECC", which takes only its bare 64 bytes.
    if (public_value_.empty() || !scalar_ || out == nullptr || peer.empty()) return false;
    KxCtx ctx;
    return ctx.ctx != nullptr && KxP256Agree(scalar_.get(), reinterpret_cast<const unsigned char*>(peer.data()),
                                             peer.size(), ctx.ctx, out);
  }

 private:
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> scalar_;
  std::string public_value_;
};

// A fresh "P256" pair drawn as the layer's own generation draws it (a
// private scalar uniform in [1, n - 1] from the process generator), on the
// shared group: the layer built the curve group by name for every key.
std::unique_ptr<KeyExchange> KxSystemGenerate() {
  const EC_GROUP* group = KxGroup(NID_X9_62_prime256v1);
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> d(BN_secure_new(), BN_clear_free);
  KxCtx ctx;
  KxPoint pub(group);
  if (!d || ctx.ctx == nullptr || pub.point == nullptr) return nullptr;
  BN_set_flags(d.get(), BN_FLG_CONSTTIME);
  // The draw covers 0 to n - 1, and a zero scalar would put the public point at infinity, so zero
  // is drawn again.
  do {
    if (BN_priv_rand_range(d.get(), EC_GROUP_get0_order(group)) != 1) return nullptr;
  } while (BN_is_zero(d.get()));
  std::string xy;
  if (EC_POINT_mul(group, pub.point, d.get(), nullptr, nullptr, ctx.ctx) != 1 ||
      !KxCoordinates(group, pub.point, 32, false, ctx.ctx, &xy)) {
    return nullptr;
  }
  // The format byte brings the public value to 65 bytes, the same form KxEncodedPoint returns for
  // a stored key.
  return std::make_unique<SystemKeyExchange>(std::move(d), '\x04' + xy);
}

std::string KxTagText(uint32_t tag) { return CryptoHandshakeMessage::TagToString(tag); }

void KxLogUnknown(uint32_t tag) { NYT_LOG(4) << "Unknown key exchange method: " << KxTagText(tag); }

// micro-ecc's key generation: random 32-byte candidates until one lies in
// [1, n - 1]; empty when none did.
std::string KxMeccGenerate(RandomSource* random) {
  const EC_GROUP* group = KxGroup(NID_X9_62_prime256v1);
  const BIGNUM* order = EC_GROUP_get0_order(group);
  std::string candidate(kMeccPrivateSize, '\0');
  KxBn d;
  if (random == nullptr || d.bn == nullptr) return {};
  // The order of P-256 is so close to 2^256 that a random candidate misses the range about once in
  // 2^32, so the first try nearly always succeeds.
  for (int i = 0; i < kMeccKeygenTries; ++i) {
    random->RandBytes(candidate.data(), candidate.size());
    if (BN_bin2bn(reinterpret_cast<const unsigned char*>(candidate.data()), kMeccPrivateSize, d.bn) != nullptr &&
        !BN_is_zero(d.bn) && BN_cmp(d.bn, order) < 0) {
      return candidate;
    }
  }
  OPENSSL_cleanse(candidate.data(), candidate.size());
  return {};
}

}  // namespace

SharedKey::~SharedKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

void SharedKey::Assign(std::string bytes) {
  // The old secret must be wiped before the assignment, which may release its memory.
  OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_ = std::move(bytes);
}

std::string SharedKey::ToString() const { return ::zorva::base::toHexString(bytes_); }

std::unique_ptr<Hkdf> SharedKey::DeriveKeys(int kdf, std::string_view salt, size_t key_bytes, std::string_view info,
                                            size_t iv_bytes, size_t subkey_bytes) const {
  if (kdf != 0) {
    NYT_LOG(2) << "Unsupported key derivation function : " << kdf;
    return nullptr;
  }
  // Client and server get equal key and IV lengths. A null result means only an unsupported
  // function number: when the HKDF itself fails, the object is returned with empty views.
  return std::make_unique<Hkdf>(bytes_, salt, info, key_bytes, key_bytes, iv_bytes, iv_bytes, subkey_bytes);
}

void KeyExchange::CalculateSharedKeyAsync(std::string_view peer_public_value, SharedKey* out,
                                          Callback* callback) const {
  // This base version does the work at once, so the callback runs before the function returns and
  // the caller must be ready for that. Without a callback the outcome is not reported.
  const bool ok = CalculateSharedKeySync(peer_public_value, out);
  if (callback != nullptr) callback->Run(ok);
}

std::unique_ptr<KeyExchange> CreateMicroEccKeyExchange(std::string_view private_key) {
  if (private_key.size() != kMeccPrivateSize) {
    NYT_LOG(1) << "size not match";
    return nullptr;
  }
  const EC_GROUP* group = KxGroup(NID_X9_62_prime256v1);
  KxCtx ctx;
  KxBn d;
  KxPoint pub(group);
  std::string public_key;
  // The public value is always computed from the scalar, so the two cannot disagree. A scalar must
  // lie in [1, n - 1]; larger ones are refused here, not reduced.
  const bool ok =
      ctx.ctx != nullptr && d.bn != nullptr && pub.point != nullptr &&
      BN_bin2bn(reinterpret_cast<const unsigned char*>(private_key.data()), kMeccPrivateSize, d.bn) != nullptr &&
      !BN_is_zero(d.bn) && BN_cmp(d.bn, EC_GROUP_get0_order(group)) < 0 &&
      EC_POINT_mul(group, pub.point, d.bn, nullptr, nullptr, ctx.ctx) == 1 &&
      KxCoordinates(group, pub.point, 32, false, ctx.ctx, &public_key);
  if (!ok) {
    NYT_LOG(1) << "uECC_compute_public_key fail";
    return nullptr;
  }
  return std::make_unique<MicroEccKeyExchange>(private_key, std::move(public_key));
}

std::string B163ClearedPrivateKey(std::string_view private_key) {
  if (private_key.size() != kB163PrivateSize) return {};
  KxBn d;
  if (d.bn == nullptr ||
      BN_lebin2bn(reinterpret_cast<const unsigned char*>(private_key.data()), kB163PrivateSize, d.bn) == nullptr) {
    return {};
  }
  // Fewer than 81 significant bits means a value below 2^80. An all-zero key has a bit count of 0
  // and is refused here too.
  if (BN_num_bits(d.bn) < kB163MinBits) return {};
  // Keeps bits 0 to 161. Byte 20 holds bits 160 to 167, so 0xFF there becomes 0x03, and bytes 21
  // to 23 become zero.
  BN_mask_bits(d.bn, kB163KeptBits);
  std::string cleared(kB163PrivateSize, '\0');
  if (BN_bn2lebinpad(d.bn, reinterpret_cast<unsigned char*>(cleared.data()), kB163PrivateSize) !=
      static_cast<int>(kB163PrivateSize)) {
    return {};
  }
  return cleared;
}

std::unique_ptr<KeyExchange> CreateB163KeyExchange(std::string_view private_key) {
  // The masked scalar is used both for the public value and for the exchange object, so the two
  // halves match whatever the upper input bits were.
  std::string cleared = B163ClearedPrivateKey(private_key);
  if (cleared.empty()) return nullptr;
  const EC_GROUP* group = KxGroup(NID_sect163r2);
  KxCtx ctx;
  KxBn d;
  KxPoint pub(group);
  std::string public_key;
  const bool ok = ctx.ctx != nullptr && d.bn != nullptr && pub.point != nullptr &&
                  BN_lebin2bn(reinterpret_cast<const unsigned char*>(cleared.data()), kB163PrivateSize, d.bn) !=
                      nullptr &&
                  EC_POINT_mul(group, pub.point, d.bn, nullptr, nullptr, ctx.ctx) == 1 &&
                  KxCoordinates(group, pub.point, kB163PrivateSize, true, ctx.ctx, &public_key);
  std::unique_ptr<KeyExchange> result;
  if (ok) result = std::make_unique<B163KeyExchange>(cleared, std::move(public_key));
  // Comes after the exchange has been built from these bytes, and is reached on failure as well.
  OPENSSL_cleanse(cleared.data(), cleared.size());
  return result;
}

std::unique_ptr<KeyExchange> CreateKeyExchange(uint32_t tag, RandomSource* random) {
  switch (tag) {
    case kTagP256:
      // Draws from the process generator, so the caller's random source is not used and may be
      // null for this tag.
      return KxSystemGenerate();
    case kTagMECC: {
      std::string priv = KxMeccGenerate(random);
      std::unique_ptr<KeyExchange> kx = priv.empty() ? nullptr : CreateMicroEccKeyExchange(priv);
      OPENSSL_cleanse(priv.data(), priv.size());
      return kx;
    }
    case kTagTIDH: {
      NYT_LOG_LIMITED(2) << "TIDH chosen: its curve gives about 80-bit security";
      if (random == nullptr) return nullptr;
      std::string priv(kB163PrivateSize, '\0');
      random->RandBytes(priv.data(), priv.size());
      // One draw is enough: the surplus bits are masked off, where "MECC" has to draw again when a
      // candidate is out of range.
      std::unique_ptr<KeyExchange> kx = CreateB163KeyExchange(priv);
      OPENSSL_cleanse(priv.data(), priv.size());
      return kx;
    }
    default:
      KxLogUnknown(tag);
      return nullptr;
  }
}

// Overwrites the contents with random bytes, not zeros; an empty buffer is skipped.
WipingBuffer::~WipingBuffer() {
  // The process generator is thread-safe: a worker may drop the last
  // reference to a key while the library thread draws from its own source.
  if (!bytes_.empty()) {
    ::zorva::commons::cryptoRandomBytes(reinterpret_cast<uint8_t*>(bytes_.data()), bytes_.size());
  }
}

// Each call recomputes the public value from the stored scalar, which costs a point
// multiplication, and returns null when the bytes are refused.
std::unique_ptr<KeyExchange> ContentPrivateKey::CreateKeyExchange() const {
  switch (tag_) {
    case kTagMECC:
      return CreateMicroEccKeyExchange(bytes_.view());
    case kTagTIDH:
      return CreateB163KeyExchange(bytes_.view());
    case kTagP256:
      NYT_LOG(4) << "Pure content private key isn't available under " "system crypto" << KxTagText(tag_);
      return nullptr;
    default:
      KxLogUnknown(tag_);
      return nullptr;
  }
}

std::unique_ptr<KeyExchange> SystemPrivateKey::CreateKeyExchange() const {
  // Never null, even when the layer gave no key; the exchange then has an empty public value and
  // its agreements return false.
  return std::make_unique<SystemKeyExchange>(key_);
}

std::unique_ptr<KeyExchangePrivateKey> CreatePrivateKey(uint32_t tag, RandomSource* random) {
  switch (tag) {
    case kTagP256:
      return std::make_unique<SystemPrivateKey>(cc::createAsymmetricKey(cc::kKeyKindEc, 256));
    case kTagMECC: {
      std::string priv = KxMeccGenerate(random);
      // When generation failed, priv is empty and so the key object holds no bytes. Callers must
      // therefore test for emptiness as well as for null, which is returned only for an unknown
      // tag.
      auto key = std::make_unique<ContentPrivateKey>(kTagMECC, priv);
      OPENSSL_cleanse(priv.data(), priv.size());
      return key;
    }
    case kTagTIDH: {
      std::string priv(kB163PrivateSize, '\0');
      if (random != nullptr) random->RandBytes(priv.data(), priv.size());
      // Without a random source priv is still all zeros, so an empty string is passed on to keep
      // those zeros from passing as a key.
      auto key = std::make_unique<ContentPrivateKey>(kTagTIDH, random != nullptr ? priv : std::string());
      OPENSSL_cleanse(priv.data(), priv.size());
      return key;
    }
    default:
      KxLogUnknown(tag);
      return nullptr;
  }
}

PrivateKeySourceRef CreateKeyExchangePrivateKeySource(RandomSource* random) {
  auto source = std::make_shared<KeyExchangePrivateKeySource>();
  for (uint32_t tag : {kTagTIDH, kTagMECC, kTagP256}) {
    std::unique_ptr<KeyExchangePrivateKey> key = CreatePrivateKey(tag, random);
    if (!key || key->IsEmpty()) {
      NYT_LOG(1) << "store " << KxTagText(tag) << " private key fail";
    }
    // The entry is added even after a failure, so the source has one for each tag and a reader
    // must check the key it finds.
    source->keys.emplace_back(tag, std::move(key));
  }
  return source;
}

RefreshingKeySource::RefreshingKeySource(Platform* platform, int64_t interval_us, KeySourceObserver* observer)
    : observer_(observer),
      clock_(platform->GetClock()),
      random_(platform->GetRandom()),
      timer_(platform->CreateTimer()) {
  // An interval of 0 or kTimeInfinite means the first keys are kept for good. The platform must
  // not be null, as the initialisers above already use it, but it may return no timer.
  if (interval_us != 0 && interval_us != kTimeInfinite && timer_) {
    // The timer takes milliseconds: 60000000 microseconds become 60000.
    timer_->Start(static_cast<uint32_t>(interval_us / 1000), [this] { Refresh(); });
  }
  // The first source and nonce are set without telling the observer, which hears only of later
  // changes.
  source_ = CreateKeyExchangePrivateKeySource(random_);
  nonce_ = GenerateNonce(clock_->Now(), random_);
}

RefreshingKeySource::~RefreshingKeySource() {
  // The timer's callback holds a plain pointer to this object, so it has to be stopped before the
  // members go.
  if (timer_) timer_->Stop();
}

void RefreshingKeySource::Refresh() {
  source_ = CreateKeyExchangePrivateKeySource(random_);
  // The observer learns of the new keys while nonce_ still has its old value; the new nonce is
  // drawn and announced afterwards.
  if (observer_ != nullptr) observer_->OnPrivateKeySourceChanged(source_);
  nonce_ = GenerateNonce(clock_->Now(), random_);
  if (observer_ != nullptr) observer_->OnNonceChanged(nonce_);
}

}  // namespace zorva::nyt
