// The packet ciphers against OpenSSL: SM4 with its per-word byte order, the
// AES key and IV derivations, and the padding rules peers rely on.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "rtc/signaling/packet_cipher.h"

namespace zorva::rtc {
namespace {

// Reads two digits at a time; an odd last digit is dropped, so "abc" gives the single byte 0xab. A
// pair that starts with a non-hex character makes std::stoi throw.
std::vector<uint8_t> pcHex(const char* text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; text[i] && text[i + 1]; i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(text + i, 2), nullptr, 16)));
  }
  return out;
}

// Reverses the bytes of every 4-byte group: the peers' word order.
std::vector<uint8_t> pcSwapWords(std::vector<uint8_t> v) {
  // Applying this twice gives the input back, so the same function converts in both directions. A
  // tail of fewer than four bytes stays as it is.
  for (size_t i = 0; i + 4 <= v.size(); i += 4) {
    std::swap(v[i], v[i + 3]);
    std::swap(v[i + 1], v[i + 2]);
  }
  return v;
}

// Plain SM4-ECB as the reference. The input must be whole 16-byte blocks, because padding is off
// and the final call fails on a partial one.
std::vector<uint8_t> pcOpensslSm4(const std::vector<uint8_t>& key, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EXPECT_EQ(1, EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr));
  // Padding is on by default and would add a 16-byte block to the output even for whole-block
  // input.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(1, EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())));
  EXPECT_EQ(1, EVP_EncryptFinal_ex(ctx, out.data() + n, &m));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST(Sm4Cipher, StandardVectorWithWordsReversed) {
  const auto key = pcHex("0123456789abcdeffedcba9876543210");
  const auto expected = pcHex("681edf34d206965e86b3e94f536e4246");
  Sm4Cipher sm4;
  // The cipher reads each 4-byte word in the opposite byte order, so key, plaintext and expected
  // output are all swapped to compare with the published vector.
  const auto ourKey = pcSwapWords(key);
  ASSERT_EQ(0, sm4.setKey(ourKey.data(), Sm4Cipher::kModeEcb, false));
  const auto in = pcSwapWords(key);  // the standard's plaintext equals its key
  uint8_t out[16];
  sm4.encryptBlock(in.data(), out);
  EXPECT_EQ(pcSwapWords(expected), std::vector<uint8_t>(out, out + 16));
  uint8_t back[16];
  sm4.decryptBlock(out, back);
  EXPECT_EQ(in, std::vector<uint8_t>(back, back + 16));
}

TEST(Sm4Cipher, MatchesOpensslWrappedInTheWordOrder) {
  std::vector<uint8_t> key(16), data(64);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37 + 5);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 11 + 3);
  Sm4Cipher sm4;
  ASSERT_EQ(0, sm4.setKey(key.data(), Sm4Cipher::kModeEcb, false));
  std::vector<uint8_t> ours(data.size());
  ASSERT_EQ(64, sm4.encryptEcb(data.data(), 64, ours.data()));
  // The cipher must equal standard SM4 with the words of key and data swapped going in and the
  // words of the result swapped coming out. The varied bytes make a missing or doubled swap
  // visible.
  EXPECT_EQ(pcSwapWords(pcOpensslSm4(pcSwapWords(key), pcSwapWords(data))), ours);
}

TEST(Sm4Cipher, PaddingRules) {
  Sm4Cipher sm4;
  std::array<uint8_t, 16> key{};
  ASSERT_EQ(0, sm4.setKey(key.data(), Sm4Cipher::kModeEcb, true));
  std::vector<uint8_t> in(32, 0x42), out(48), back(48);
  // Input that already fills its blocks still gets a whole block of padding, so 32 bytes become
  // 48. Decryption returns the length without it.
  ASSERT_EQ(48, sm4.encryptEcb(in.data(), 32, out.data()));
  ASSERT_EQ(32, sm4.decryptEcb(out.data(), 48, back.data()));
  EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin()));
  ASSERT_EQ(21, sm4.encryptEcb(in.data(), 5, out.data()) + 5);  // 5 bytes pad to 16

  // A block whose decrypted last byte is 0x11 or 0 is refused.
  Sm4Cipher raw;
  // The same key with padding off: it encrypts a block exactly as given, which lets the test
  // choose the last byte the padded cipher will decrypt. Valid padding counts run from 1 to 16, so
  // 0x11 and 0 lie just outside, and the refusal returns 0.
  ASSERT_EQ(0, raw.setKey(key.data(), Sm4Cipher::kModeEcb, false));
  for (uint8_t last : {uint8_t{0x11}, uint8_t{0}}) {
    std::array<uint8_t, 16> block{};
    block.fill(last);
    std::array<uint8_t, 16> enc{}, dec{};
    raw.encryptBlock(block.data(), enc.data());
    EXPECT_EQ(0, sm4.decryptEcb(enc.data(), 16, dec.data())) << int(last);
  }
  // The codes differ by cause: a length that is not whole blocks, an empty input, a null key and a
  // cipher without a key give -2, while bad padding above gives 0.
  EXPECT_EQ(-2, sm4.decryptEcb(out.data(), 15, back.data()));
  EXPECT_EQ(-2, sm4.encryptEcb(in.data(), 0, out.data()));
  EXPECT_EQ(-2, sm4.setKey(nullptr, Sm4Cipher::kModeEcb, true));
  Sm4Cipher unkeyed;
  EXPECT_EQ(-2, unkeyed.encryptEcb(in.data(), 16, out.data()));
}

TEST(Sm4Cipher, WithoutPaddingTheTailStaysClear) {
  Sm4Cipher sm4;
  std::array<uint8_t, 16> key{1};
  ASSERT_EQ(0, sm4.setKey(key.data(), Sm4Cipher::kModeEcb, false));
  std::vector<uint8_t> in(20, 0x7A), out(20), back(20);
  ASSERT_EQ(20, sm4.encryptEcb(in.data(), 20, out.data()));
  // Of the 20 bytes one full block is encrypted; the remaining 4 are copied through, so the length
  // does not change.
  EXPECT_TRUE(std::equal(in.begin() + 16, in.end(), out.begin() + 16));
  EXPECT_NE(0, std::memcmp(in.data(), out.data(), 16));
  ASSERT_EQ(20, sm4.decryptEcb(out.data(), 20, back.data()));
  EXPECT_EQ(in, back);
}

TEST(PacketCipher, Sm4KeyTextHashSpreadsOverNibbles) {
  uint8_t key[16];
  Sm4PacketCipher::keyBytes("", key);
  EXPECT_EQ(std::vector<uint8_t>(16, 0), std::vector<uint8_t>(key, key + 16));
  // "a" hashes to 97 = 0x61: the first byte's nibbles, then zeros.
  Sm4PacketCipher::keyBytes("a", key);
  EXPECT_EQ(6, key[0]);
  EXPECT_EQ(1, key[1]);
  EXPECT_EQ(std::vector<uint8_t>(14, 0), std::vector<uint8_t>(key + 2, key + 16));
  // Signed characters: 0xFF counts as -1.
  Sm4PacketCipher::keyBytes("\xff", key);
  EXPECT_EQ(0x0F, key[0]);
  // This byte tells the two readings apart. A hash of -1 has every bit set and puts 0x0F in the
  // last byte too; read as 255 it would fill the first two bytes and leave this one 0.
  EXPECT_EQ(0x0F, key[15]);
  EXPECT_TRUE(Sm4PacketCipher("any").ready());
  EXPECT_FALSE(Sm4PacketCipher("any", 2).ready());
}

// OpenSSL's own derivation with one round, used as the reference. It reads just the first 8 bytes
// of the salt, and a null salt leaves the salt out. For ECB the IV length is 0, so iv comes back
// empty.
std::vector<uint8_t> pcEvpBytesToKey(const EVP_CIPHER* cipher, const EVP_MD* md,
                                     const std::string& text, const uint8_t* salt,
                                     std::vector<uint8_t>* iv) {
  std::vector<uint8_t> key(static_cast<size_t>(EVP_CIPHER_key_length(cipher)));
  iv->assign(static_cast<size_t>(EVP_CIPHER_iv_length(cipher)), 0);
  EVP_BytesToKey(cipher, md, salt, reinterpret_cast<const uint8_t*>(text.data()),
                 static_cast<int>(text.size()), 1, key.data(), iv->data());
  return key;
}

// Encrypts with OpenSSL directly. A non-null tag selects the GCM steps; with null the default
// padding applies, so 32 bytes of ECB input give 48.
std::vector<uint8_t> pcEvpEncrypt(const EVP_CIPHER* cipher, const std::vector<uint8_t>& key,
                                  const std::vector<uint8_t>& iv, const std::vector<uint8_t>& in,
                                  const std::vector<uint8_t>& aad, std::vector<uint8_t>* tag) {
  std::vector<uint8_t> out(in.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0, m = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
  // The IV length has to be set after the cipher is chosen and before the IV is given, hence the
  // two init calls.
  if (tag) EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr);
  EVP_EncryptInit_ex(ctx, nullptr, nullptr, key.data(), iv.empty() ? nullptr : iv.data());
  // A null output marks these bytes as additional data, which must go in before the payload. The
  // count written to n is overwritten by the next update.
  if (!aad.empty()) EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &m);
  if (tag) {
    tag->resize(16);
    // The tag exists once the final call has run, so it is read after it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, tag->data());
  }
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + m));
  return out;
}

TEST(PacketCipher, UnsaltedDerivationMatchesBytesToKey) {
  const std::string text = "app-idchannelsecret";
  std::vector<uint8_t> salt(32);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(i + 1);
  const std::vector<uint8_t> plain(32, 0x33);
  for (bool withSalt : {false, true}) {
    SCOPED_TRACE(withSalt);
    const std::vector<uint8_t> callSalt = withSalt ? salt : std::vector<uint8_t>();
    // ECB derives with MD5.
    std::vector<uint8_t> iv;
    // One MD5 digest is 16 bytes, exactly the AES-128 key.
    auto key = pcEvpBytesToKey(EVP_aes_128_ecb(), EVP_md5(), text,
                               withSalt ? salt.data() : nullptr, &iv);
    AesPacketCipher ecb(text, callSalt, false, 2);
    ASSERT_TRUE(ecb.ready());
    std::vector<uint8_t> out(64);
    const int n = ecb.encrypt(plain.data(), plain.size(), out.data(), out.size(), nullptr);
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(pcEvpEncrypt(EVP_aes_128_ecb(), key, {}, plain, {}, nullptr), out);
    // GCM derives with SHA-1, and the nonce material is the additional data.
    key = pcEvpBytesToKey(EVP_aes_128_gcm(), EVP_sha1(), text, withSalt ? salt.data() : nullptr,
                          &iv);
    // SHA-1 gives 20 bytes a time: the first digest fills the 16-byte key and 4 bytes of the IV,
    // the second gives the other 8.
    iv.resize(12);
    AesPacketCipher gcm(text, callSalt, false, 3);
    ASSERT_TRUE(gcm.ready());
    EXPECT_EQ(iv, gcm.iv());
    uint8_t nonce[6] = {1, 2, 3, 4, 5, 6};
    uint8_t tag[16] = {};
    PacketCipherExtra extra{nonce, 6, tag, 16};
    std::vector<uint8_t> g(64);
    const int gn = gcm.encrypt(plain.data(), plain.size(), g.data(), g.size(), &extra);
    g.resize(static_cast<size_t>(gn));
    std::vector<uint8_t> evpTag;
    EXPECT_EQ(pcEvpEncrypt(EVP_aes_128_gcm(), key, iv, plain, {nonce, nonce + 6}, &evpTag), g);
    EXPECT_EQ(evpTag, std::vector<uint8_t>(tag, tag + 16));
  }
}

TEST(PacketCipher, SaltedDerivationIsPbkdf2) {
  const std::string text = "key text";
  std::vector<uint8_t> salt(32, 0x5C);
  uint8_t derived[44];
  ASSERT_EQ(1, PKCS5_PBKDF2_HMAC(text.data(), static_cast<int>(text.size()), salt.data(),
                                 static_cast<int>(salt.size()), 1000, EVP_sha256(), 44, derived));
  AesPacketCipher c(text, salt, true, 11);
  ASSERT_TRUE(c.ready());
  EXPECT_EQ(1000u, c.rounds());
  // The 44 bytes split into a 32-byte key and a 12-byte IV, so the IV starts at offset 32.
  EXPECT_EQ(std::vector<uint8_t>(derived + 32, derived + 44), c.iv());
}

TEST(PacketCipher, EveryModeRoundTripsAndUnknownCodesAreNeverReady) {
  const std::vector<uint8_t> salt(32, 9);
  for (int code : {2, 3, 7, 11, 15}) {
    SCOPED_TRACE(code);
    AesPacketCipher c("text", salt, false, code);
    ASSERT_TRUE(c.ready());
    std::vector<uint8_t> plain(48);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i);
    uint8_t nonce[2] = {7, 8};
    uint8_t tag[16] = {};
    // The same nonce and tag buffers serve both directions: encrypt fills the tag in GCM, and
    // decrypt checks the packet against it.
    PacketCipherExtra extra{nonce, 2, tag, 16};
    // Larger than the 48-byte input because ECB padding makes it 64.
    std::vector<uint8_t> enc(80), dec(80);
    const int n = c.encrypt(plain.data(), plain.size(), enc.data(), enc.size(), &extra);
    ASSERT_GT(n, 0);
    const int d = c.decrypt(enc.data(), static_cast<size_t>(n), dec.data(), dec.size(), &extra);
    ASSERT_GT(d, 0);
    dec.resize(static_cast<size_t>(d));
    // ECB with padding adds a block the decryption takes off again.
    EXPECT_EQ(plain, dec);
    EXPECT_EQ(-1, c.encrypt(plain.data(), 0, enc.data(), enc.size(), &extra));
    // Room for 4 bytes is too little for the result, which must be reported as -1 and not written
    // past the end.
    EXPECT_EQ(-1, c.decrypt(enc.data(), static_cast<size_t>(n), dec.data(), 4, &extra));
  }
  AesPacketCipher unknown("text", salt, false, -1);
  EXPECT_FALSE(unknown.ready());
  uint8_t b[16] = {};
  EXPECT_EQ(-1, unknown.encrypt(b, 16, b, 16, nullptr));
}

}  // namespace
}  // namespace zorva::rtc
