// XTS over inputs longer than one pass of the data cipher, and re-keying.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "commons/crypto/symmetric.h"

namespace zorva::commons {
namespace xtslong {
namespace {

using XtsBytes = std::vector<uint8_t>;

// The standard fixes the output sequence of mt19937, so a seed gives the same bytes on each run
// and a failure can be repeated. Only the low 8 bits of each 32-bit output are kept.
XtsBytes xtsRandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  XtsBytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

std::shared_ptr<SymmetricKey> keyOf(const XtsBytes& bytes) {
  auto key = std::make_shared<SymmetricKey>();
  EXPECT_TRUE(key->set(bytes.data(), bytes.size()));
  return key;
}

// Reference ciphertext to compare against: id 7 selects AES-128-XTS, any other id AES-256-XTS. The
// whole input goes into a single update because XTS handles the stolen tail within one call, so
// the length must fit in an int.
XtsBytes opensslXts(int id, const XtsBytes& key, const XtsBytes& tweak, const XtsBytes& plain) {
  XtsBytes out(plain.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx, id == 7 ? EVP_aes_128_xts() : EVP_aes_256_xts(), nullptr,
                         key.data(), tweak.data()) == 1 &&
      EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  return out;
}

// The data cipher takes at most 65536 blocks per call: lengths on and just
// past that boundary, with and without a stolen tail (whose held-back block
// lands right after the boundary when decrypting).
TEST(XtsLongInput, MatchesOpenSslAcrossTheDataPassBoundary) {
  // 65536 blocks of 16 bytes are 1048576 bytes. The lengths below leave no tail for kPass and
  // kPass + 16, an 8-byte tail for kPass + 24 and a 5-byte tail for 2 * kPass + 53, since 53 is 3
  // * 16 + 5.
  constexpr size_t kPass = 65536 * 16;
  for (int id : {7, 15}) {
    const XtsBytes key = xtsRandomBytes(cipherKeyLength(id), 71 + id);
    const XtsBytes tweak = xtsRandomBytes(16, 73);
    auto cipher = createCipher(id, keyOf(key));
    ASSERT_NE(cipher, nullptr);
    for (size_t len : {kPass, kPass + 16, kPass + 24, 2 * kPass + 53}) {
      SCOPED_TRACE("id " + std::to_string(id) + " length " + std::to_string(len));
      const XtsBytes plain = xtsRandomBytes(len, static_cast<uint32_t>(len));
      XtsBytes ours(len);
      ASSERT_EQ(len, cipher->encrypt(plain.data(), len, tweak.data(), 16, nullptr, 0, ours.data(),
                                     len, nullptr, 0));
      EXPECT_TRUE(ours == opensslXts(id, key, tweak, plain));
      // Decrypts in place, with the same buffer as input and output, so a pass must not overwrite
      // ciphertext it still has to read.
      ASSERT_EQ(len, cipher->decrypt(ours.data(), len, tweak.data(), 16, nullptr, 0, ours.data(),
                                     len, nullptr, 0));
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing over a megabyte of bytes.
      EXPECT_TRUE(ours == plain);
    }
  }
}

TEST(XtsLongInput, RekeyingTakesTheNewKeyAndAFailedRekeyLeavesNone) {
  const XtsBytes first = xtsRandomBytes(32, 81), second = xtsRandomBytes(32, 82);
  const XtsBytes tweak = xtsRandomBytes(16, 83), plain = xtsRandomBytes(64, 84);
  auto cipher = createCipher(7, keyOf(first));
  ASSERT_NE(cipher, nullptr);
  XtsBytes out(64);
  ASSERT_EQ(64u, cipher->encrypt(plain.data(), 64, tweak.data(), 16, nullptr, 0, out.data(), 64,
                                 nullptr, 0));
  EXPECT_EQ(opensslXts(7, first, tweak, plain), out);

  ASSERT_TRUE(cipher->setKey(keyOf(second)));
  ASSERT_EQ(64u, cipher->encrypt(plain.data(), 64, tweak.data(), 16, nullptr, 0, out.data(), 64,
                                 nullptr, 0));
  EXPECT_EQ(opensslXts(7, second, tweak, plain), out);

  // 64 bytes is the AES-256-XTS length, while cipher 7 takes 32. Both directions must then return
  // 0 instead of carrying on with the second key.
  EXPECT_FALSE(cipher->setKey(keyOf(xtsRandomBytes(64, 85))));
  EXPECT_EQ(0u, cipher->encrypt(plain.data(), 64, tweak.data(), 16, nullptr, 0, out.data(), 64,
                                nullptr, 0));
  EXPECT_EQ(0u, cipher->decrypt(plain.data(), 64, tweak.data(), 16, nullptr, 0, out.data(), 64,
                                nullptr, 0));
}

}  // namespace
}  // namespace xtslong
}  // namespace zorva::commons
