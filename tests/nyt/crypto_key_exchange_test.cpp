/*
 * Checks the P256, MECC and TIDH key exchanges for agreement between two parties, for equality
 * with OpenSSL's own curve arithmetic, and for refusal of bad keys and peer values. The KxTest
 * helpers rebuild each result from the same scalar through OpenSSL, converting between its number
 * format and the wire order of the method. The later tests cover the long-lived private key source
 * and its timed renewal, driven by a simulated clock and recorded by KxTestObserver.
 */
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <string>
#include <vector>

#include "fakes/sim_platform.h"
#include "nyt/crypto/key_exchange.h"
#include "nyt/crypto/random_source.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// Both parties of each method agree, with the wire sizes of the method.
TEST(NytCrypto, KeyExchangeBothPartiesAgree) {
  // Public and secret sizes in bytes, as they go on the wire and into key derivation.
  struct Case {
    uint32_t tag;
    size_t public_size;
    size_t secret_size;
  };
  SeededRandomSource random(7);
  // P256 sends 65 bytes, a leading 0x04 and two 32-byte coordinates; MECC leaves the 0x04 out.
  // TIDH uses two 24-byte coordinates, and its secret is a whole point, where the other two yield
  // 32 bytes.
  for (const Case& c : {Case{kTagP256, 65, 32}, Case{kTagMECC, 64, 32}, Case{kTagTIDH, 48, 48}}) {
    auto a = CreateKeyExchange(c.tag, &random);
    auto b = CreateKeyExchange(c.tag, &random);
    ASSERT_TRUE(a && b) << c.tag;
    EXPECT_EQ(c.tag, a->type());
    EXPECT_EQ(c.public_size, a->public_value().size());
    SharedKey ab, ba;
    ASSERT_TRUE(a->CalculateSharedKeySync(b->public_value(), &ab));
    ASSERT_TRUE(b->CalculateSharedKeySync(a->public_value(), &ba));
    EXPECT_EQ(c.secret_size, ab.Size());
    EXPECT_EQ(ab.bytes(), ba.bytes());
    EXPECT_NE(a->public_value(), b->public_value());
  }
}

// Builds an OpenSSL key from a 32-byte scalar, highest byte first, and its matching 65-byte public
// point. The caller has to free the result, which stays null if OpenSSL rejects the input.
EVP_PKEY* KxTestP256FromScalar(const std::string& scalar, const std::string& point65) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  BIGNUM* d = BN_bin2bn(reinterpret_cast<const unsigned char*>(scalar.data()), 32, nullptr);
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  // The builder refers to the number without copying it, so it must stay alive until the
  // parameters have been built. It is freed at the very end.
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, d);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point65.data(), point65.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(d);
  return key;
}

std::string KxTestPoint65(EVP_PKEY* key) {
  // Room for an uncompressed P-256 point: 0x04, X and Y. If the query fails, the length remains 0
  // and the caller gets an empty string.
  unsigned char buf[65];
  size_t len = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, buf, sizeof(buf), &len);
  return std::string(reinterpret_cast<char*>(buf), len);
}

// "MECC" on a raw scalar equals OpenSSL's P-256 ECDH on the same scalar.
TEST(NytCrypto, KeyExchangeMeccMatchesOpensslEcdh) {
  SeededRandomSource random(11);
  std::string scalar(32, '\0');
  random.RandBytes(scalar.data(), 32);
  scalar[0] = 0x11;  // below the group order
  auto mecc = CreateMicroEccKeyExchange(scalar);
  ASSERT_TRUE(mecc);
  EVP_PKEY* peer = EVP_EC_gen("P-256");
  const std::string peer_point = KxTestPoint65(peer);
  ASSERT_EQ(65u, peer_point.size());
  SharedKey ours;
  // MECC expects the bare coordinates, so the leading 0x04 of OpenSSL's point is cut off here and
  // put back when its own public value is handed to OpenSSL.
  ASSERT_TRUE(mecc->CalculateSharedKeySync(std::string_view(peer_point).substr(1), &ours));

  EVP_PKEY* mine = KxTestP256FromScalar(scalar, "\x04" + std::string(mecc->public_value()));
  ASSERT_NE(nullptr, mine);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(mine, nullptr);
  // Goes in as the capacity of the buffer and comes back as the number of bytes written.
  size_t len = 64;
  unsigned char secret[64];
  ASSERT_EQ(1, EVP_PKEY_derive_init(ctx));
  ASSERT_EQ(1, EVP_PKEY_derive_set_peer(ctx, peer));
  ASSERT_EQ(1, EVP_PKEY_derive(ctx, secret, &len));
  // OpenSSL returns the plain X coordinate of the shared point. Equality means that MECC does not
  // hash its result either.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(secret), len), ours.bytes());
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(mine);
  EVP_PKEY_free(peer);
}

// Writes a number as 24 bytes, lowest byte first, filled up with zeros. A 163-bit coordinate takes
// 21 bytes, so the last three are zero.
std::string KxTestLe(const BIGNUM* bn) {
  std::string out(24, '\0');
  BN_bn2lebinpad(bn, reinterpret_cast<unsigned char*>(out.data()), 24);
  return out;
}

// x G and x P on sect163r2 with OpenSSL's own arithmetic, in the wire order.
std::string KxTestB163Mul(const std::string& scalar_le, const std::string* peer) {
  // Multiplies the generator by the scalar when the peer is null, which gives a public value.
  // Otherwise it multiplies the peer's point, 48 bytes with X before Y, which gives a shared
  // secret. The result uses that same 48-byte layout.
  EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_sect163r2);
  BN_CTX* ctx = BN_CTX_new();
  BIGNUM* d = BN_lebin2bn(reinterpret_cast<const unsigned char*>(scalar_le.data()), 24, nullptr);
  EC_POINT* r = EC_POINT_new(group);
  if (peer == nullptr) {
    // The third argument scales the generator, while the last point and number form a separate
    // product. The two branches fill one of these and leave the other null.
    EC_POINT_mul(group, r, d, nullptr, nullptr, ctx);
  } else {
    BIGNUM* x = BN_lebin2bn(reinterpret_cast<const unsigned char*>(peer->data()), 24, nullptr);
    BIGNUM* y = BN_lebin2bn(reinterpret_cast<const unsigned char*>(peer->data()) + 24, 24, nullptr);
    EC_POINT* p = EC_POINT_new(group);
    EC_POINT_set_affine_coordinates(group, p, x, y, ctx);
    EC_POINT_mul(group, r, nullptr, p, d, ctx);
    EC_POINT_free(p);
    BN_free(x);
    BN_free(y);
  }
  BIGNUM* x = BN_new();
  BIGNUM* y = BN_new();
  EC_POINT_get_affine_coordinates(group, r, x, y, ctx);
  std::string out = KxTestLe(x) + KxTestLe(y);
  BN_free(x);
  BN_free(y);
  BN_free(d);
  EC_POINT_free(r);
  BN_CTX_free(ctx);
  EC_GROUP_free(group);
  return out;
}

TEST(NytCrypto, KeyExchangeTidhMatchesSect163r2) {
  SeededRandomSource random(5);
  std::string a(24, '\0'), b(24, '\0');
  random.RandBytes(a.data(), 24);
  random.RandBytes(b.data(), 24);
  a[23] = static_cast<char>(0xFF);  // bits 162..191 set: cleared before use
  auto ka = CreateB163KeyExchange(a);
  auto kb = CreateB163KeyExchange(b);
  ASSERT_TRUE(ka && kb);
  // At most bits 0 to 161 remain: bytes 0 to 19 unchanged and the low two bits of byte 20. The
  // comparisons with OpenSSL have to use this cleared scalar, since the raw one gives a different
  // number.
  const std::string cleared = B163ClearedPrivateKey(a);
  ASSERT_EQ(24u, cleared.size());
  EXPECT_EQ(0, static_cast<uint8_t>(cleared[23]));
  EXPECT_EQ(0, static_cast<uint8_t>(cleared[22]));
  EXPECT_EQ(0, static_cast<uint8_t>(cleared[21]));
  EXPECT_EQ(0, static_cast<uint8_t>(cleared[20]) & 0xFC);
  EXPECT_EQ(a.substr(0, 20), cleared.substr(0, 20));
  // The key exchange was created from the uncleared bytes, so a match shows that it clears them
  // itself.
  EXPECT_EQ(KxTestB163Mul(cleared, nullptr), ka->public_value());
  const std::string pb(kb->public_value());
  SharedKey shared;
  ASSERT_TRUE(ka->CalculateSharedKeySync(pb, &shared));
  EXPECT_EQ(KxTestB163Mul(cleared, &pb), shared.bytes());
}

TEST(NytCrypto, KeyExchangeTidhRefusesSmallScalars) {
  std::string key(24, '\0');
  // Byte 9 holds bits 72 to 79 in this low-byte-first order. Setting bit 80 in byte 10 then
  // crosses the limit: 80 significant bits are refused, 81 accepted.
  key[9] = static_cast<char>(0xFF);  // highest bit 79: 80 significant bits
  EXPECT_FALSE(CreateB163KeyExchange(key));
  key[10] = 0x01;  // 81 bits
  EXPECT_TRUE(CreateB163KeyExchange(key));
  // This key still has 81 significant bits, so its length of 23 bytes is the sole reason for the
  // refusal.
  EXPECT_FALSE(CreateB163KeyExchange(key.substr(0, 23)));
}

// Peer values of the wrong length, zero or off the curve are refused and
// leave the output as it was.
TEST(NytCrypto, KeyExchangeRefusesBadPeerValues) {
  SeededRandomSource random(3);
  for (uint32_t tag : {kTagP256, kTagMECC, kTagTIDH}) {
    auto kx = CreateKeyExchange(tag, &random);
    auto peer = CreateKeyExchange(tag, &random);
    ASSERT_TRUE(kx && peer);
    const std::string good(peer->public_value());
    std::string off_curve = good;
    // For the two P-256 methods this alters a low byte of Y while X stays the same. For TIDH it is
    // byte 22 of Y and sets bit 176, which lies above the 163-bit field.
    off_curve[off_curve.size() - 2] ^= 0x01;
    const std::vector<std::string> bad = {good.substr(0, good.size() - 1), good + "x",
                                          std::string(good.size(), '\0'), off_curve, std::string()};
    for (size_t i = 0; i < bad.size(); ++i) {
      // Filled in advance, so that a refusal which cleared or partly wrote the output would be
      // noticed.
      SharedKey out(std::string("kept"));
      EXPECT_FALSE(kx->CalculateSharedKeySync(bad[i], &out)) << tag << " case " << i;
      EXPECT_EQ("kept", out.bytes());
    }
  }
  SharedKey out;
  auto tidh = CreateKeyExchange(kTagTIDH, &random);
  // One byte below and one above the 48 that TIDH expects, with nonzero content, so the length
  // check is what counts.
  EXPECT_FALSE(tidh->CalculateSharedKeySync(std::string(47, '\1'), &out));
  EXPECT_FALSE(tidh->CalculateSharedKeySync(std::string(49, '\1'), &out));
}

TEST(NytCrypto, KeyExchangeRefusalsAreLogged) {
  testing::NytLogCapture log;
  SeededRandomSource random(1);
  // A cipher tag is no key exchange method. The log message spells it as letters, starting from
  // the lowest byte, 0x41 for "A".
  EXPECT_FALSE(CreateKeyExchange(0x47534541 /* "AESG" */, &random));
  EXPECT_TRUE(log.Contains(4, "[NYT]Unknown key exchange method: AESG"));
  EXPECT_FALSE(CreatePrivateKey(0x47534541, &random));
  EXPECT_FALSE(CreateMicroEccKeyExchange(std::string(31, '\1')));
  EXPECT_FALSE(CreateMicroEccKeyExchange(std::string(33, '\1')));
  EXPECT_TRUE(log.Contains(1, "[NYT]size not match"));
  EXPECT_FALSE(CreateMicroEccKeyExchange(std::string(32, '\xFF')));  // above the group order
  EXPECT_TRUE(log.Contains(1, "[NYT]uECC_compute_public_key fail"));
  // Such a key can be constructed from raw bytes, but no exchange can be made from it under this
  // tag. The failure shows up only when CreateKeyExchange is called.
  ContentPrivateKey p256(kTagP256, std::string(32, '\1'));
  EXPECT_FALSE(p256.CreateKeyExchange());
  EXPECT_TRUE(log.Contains(4, "[NYT]Pure content private key isn't available under system cryptoP256"));
  ContentPrivateKey unknown(0x12345678, std::string(32, '\1'));
  EXPECT_FALSE(unknown.CreateKeyExchange());
}

TEST(NytCrypto, KeyExchangePrivateKeySourceOrder) {
  SeededRandomSource random(9);
  PrivateKeySourceRef source = CreateKeyExchangePrivateKeySource(&random);
  // The test fixes the order of the entries as well as their number, so code that adds or moves a
  // method has to change it too.
  ASSERT_EQ(3u, source->keys.size());
  EXPECT_EQ(kTagTIDH, source->keys[0].first);
  EXPECT_EQ(kTagMECC, source->keys[1].first);
  EXPECT_EQ(kTagP256, source->keys[2].first);
  for (const auto& [tag, key] : source->keys) {
    ASSERT_TRUE(key && !key->IsEmpty()) << tag;
    auto a = key->CreateKeyExchange();
    auto b = key->CreateKeyExchange();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->public_value(), b->public_value());  // one long-lived key
  }
}

// Records the callbacks in the order they arrive, together with the latest values, so a test can
// compare them with what the source returns.
class KxTestObserver : public KeySourceObserver {
 public:
  void OnPrivateKeySourceChanged(const PrivateKeySourceRef& source) override {
    events.push_back("keys");
    last_source = source;
  }
  void OnNonceChanged(std::string_view nonce) override {
    events.push_back("nonce");
    last_nonce = std::string(nonce);
  }
  std::vector<std::string> events;
  PrivateKeySourceRef last_source;
  std::string last_nonce;
};

TEST(NytCrypto, RefreshingKeySourceOnTheVirtualClock) {
  sim::SimPlatform platform;
  KxTestObserver observer;
  // Ten minutes in microseconds, the unit of the simulated clock.
  constexpr int64_t kInterval = 600LL * 1000 * 1000;
  // Gets pointers to the platform and the observer. Being declared after them, it is destroyed
  // before them.
  RefreshingKeySource source(&platform, kInterval, &observer);
  const PrivateKeySourceRef first = source.GetPrivateKeySource();
  const std::string first_nonce = source.GetNonce();
  EXPECT_EQ(32u, first_nonce.size());
  // The first keys and nonce are available through the getters without any notification; the
  // observer hears of later changes.
  EXPECT_TRUE(observer.events.empty());
  // Stops one microsecond before the interval ends, so the next step of 1 pins the exact moment of
  // the refresh.
  platform.RunFor(kInterval - 1);
  EXPECT_TRUE(observer.events.empty());
  platform.RunFor(1);
  // Keys are announced before the nonce. Afterwards the getters return the very values the
  // observer was given.
  EXPECT_EQ((std::vector<std::string>{"keys", "nonce"}), observer.events);
  EXPECT_NE(first, source.GetPrivateKeySource());
  EXPECT_EQ(observer.last_source, source.GetPrivateKeySource());
  EXPECT_EQ(observer.last_nonce, source.GetNonce());
  EXPECT_NE(first_nonce, source.GetNonce());
  platform.RunFor(kInterval);
  // A second interval adds another pair of events, so the refresh repeats and is not a single
  // shot.
  EXPECT_EQ(4u, observer.events.size());
}

TEST(NytCrypto, RefreshingKeySourceNeverRefreshesWithoutInterval) {
  // Zero and infinity both switch the refresh off. In particular, zero must not mean an immediate
  // or endless renewal; 48 simulated hours pass without an event.
  for (int64_t interval : {int64_t{0}, kTimeInfinite}) {
    sim::SimPlatform platform;
    KxTestObserver observer;
    RefreshingKeySource source(&platform, interval, &observer);
    platform.RunFor(48LL * 3600 * 1000 * 1000);
    EXPECT_TRUE(observer.events.empty()) << interval;
  }
}

}  // namespace
}  // namespace zorva::nyt
