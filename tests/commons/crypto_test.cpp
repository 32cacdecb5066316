/*
 * Checks the ciphers, digests, key derivation, asymmetric keys and key agreement of the commons
 * crypto code, first through the C++ objects and then through the plain handle functions. Ciphers
 * and digests are chosen by numeric id, and the tests pin down which ids exist and what lengths
 * they take. Correct output is proved against published answers and by running the same input
 * through OpenSSL. Inputs without a published answer come mostly from seeded generators, so a
 * failure repeats with the same bytes. Refused calls are expected to report 0, false, null or an
 * empty string, and several tests then make a good call on the same object to show that the
 * failure left no trace.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "commons/crypto/asymmetric.h"
#include "commons/crypto/crypto_handles.h"
#include "commons/crypto/digest.h"
#include "commons/crypto/symmetric.h"

namespace zorva::commons {
namespace {

using CryptoBytes = std::vector<uint8_t>;

// Reads two digits at a time, so "2b7e" becomes the bytes 0x2b and 0x7e. The bound i + 1 < size
// also covers empty text without unsigned underflow, and it drops an odd last digit. Text that
// does not start a pair with a hex digit makes std::stoi throw.
CryptoBytes hex(const std::string& text) {
  CryptoBytes out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The high nibble comes first: 0xA5 gives index 10, 'a', then index 5, '5'. The output is lower
// case, so expected strings in the tables must be lower case too when they are compared with it
// directly.
std::string toHex(const uint8_t* data, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}
std::string toHex(const CryptoBytes& b) { return toHex(b.data(), b.size()); }

// The standard fixes the output sequence of std::mt19937, so a seed gives the same bytes with
// every standard library. The cast keeps the low 8 bits of each 32-bit draw. Tests give key, IV
// and data different seeds so that a mix-up between them changes the result.
CryptoBytes seededBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  CryptoBytes out(n);
  for (auto& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Uses EXPECT because ASSERT needs a function returning void. A refused length is therefore
// recorded as a failure, but the caller still gets a non-null key object that holds no bytes.
std::shared_ptr<SymmetricKey> makeKey(const CryptoBytes& bytes) {
  auto key = std::make_shared<SymmetricKey>();
  EXPECT_TRUE(key->set(bytes.data(), bytes.size()));
  return key;
}

// May return null after recording the failure, so a caller that wants to stop cleanly has to
// assert on the result before using it.
std::shared_ptr<SymmetricCrypto> makeCipher(int id, const CryptoBytes& key) {
  auto cipher = createCipher(id, makeKey(key));
  EXPECT_NE(cipher, nullptr) << "cipher " << id;
  return cipher;
}

// ---- lengths and factory ----

TEST(CipherTableTest, LengthsPerId) {
  struct Row {
    int id;
    uint32_t key;
    uint32_t iv;
  };
  // An id can have lengths without being usable as a cipher: 4, 6, 13, 14, 17 and 18 have a key
  // length here, yet createCipher refuses them in the next test. Ids outside the table, such as 19
  // and -1, report 0 for both lengths. Id 15 needs 64 bytes because AES-256-XTS takes two 32-byte
  // keys.
  const Row rows[] = {
      {0, 16, 0},  {1, 16, 16},  {2, 16, 0},  {3, 16, 12}, {4, 16, 0},   {5, 16, 16},  {6, 16, 0},
      {7, 32, 16}, {8, 32, 0},   {9, 32, 16}, {10, 32, 0}, {11, 32, 12}, {12, 32, 16}, {13, 32, 0},
      {14, 32, 0}, {15, 64, 16}, {16, 0, 0},  {17, 8, 0},  {18, 8, 8},   {19, 0, 0},   {-1, 0, 0}};
  for (const auto& r : rows) {
    EXPECT_EQ(cipherKeyLength(r.id), r.key) << "id " << r.id;
    EXPECT_EQ(cipherIvLength(r.id), r.iv) << "id " << r.id;
  }
}

// A null key is allowed for a real cipher id and yields an unkeyed object. The refused ids are
// tried with a 16-byte key as well: ids 4 and 6 have a key length of 16, so their refusal must
// come from the id and not from the key.
TEST(CipherTableTest, OnlyCipherRowsMakeObjects) {
  for (int id : {0, 1, 2, 3, 5, 7, 8, 9, 10, 11, 12, 15}) {
    EXPECT_NE(createCipher(id, nullptr), nullptr) << "id " << id;
  }
  auto key16 = makeKey(CryptoBytes(16, 1));
  for (int id : {4, 6, 13, 14, 16, 17, 18, 19, -3}) {
    EXPECT_EQ(createCipher(id, nullptr), nullptr) << "id " << id;
    EXPECT_EQ(createCipher(id, key16), nullptr) << "id " << id;
  }
}

TEST(SymmetricKeyTest, LengthRules) {
  SymmetricKey key;
  const CryptoBytes bytes(65, 7);
  // One byte over the 64-byte maximum, a length in range that is not a permitted key size, and a
  // null pointer with a non-zero length are each refused, and the key stays unset.
  EXPECT_FALSE(key.set(bytes.data(), 65));
  EXPECT_FALSE(key.set(bytes.data(), 12));
  EXPECT_FALSE(key.set(nullptr, 16));
  EXPECT_FALSE(key.isSet());
  EXPECT_TRUE(key.set(bytes.data(), 24));
  EXPECT_EQ(key.length(), 24u);
  EXPECT_TRUE(key.set(bytes.data(), 64));
  EXPECT_TRUE(key.set(bytes.data(), 0));  // accepted, leaves the key unset
  EXPECT_FALSE(key.isSet());

  // 24 bytes is a valid key but not for AES-128-GCM.
  auto key24 = makeKey(CryptoBytes(24, 3));
  EXPECT_EQ(createCipher(3, key24), nullptr);
  // An unset key object is not the same as no key object. Passing null creates a cipher that can
  // be keyed later, while passing a key that holds nothing is refused outright.
  auto unset = std::make_shared<SymmetricKey>();
  EXPECT_EQ(createCipher(3, unset), nullptr);
}

TEST(SymmetricKeyTest, BytesAreOverwrittenOnRelease) {
  // The key is built by placement new inside a local byte array, so the array outlives the object
  // and its bytes can be inspected after the destructor has run. The alignas is needed because a
  // plain byte array has no suitable alignment of its own.
  alignas(SymmetricKey) unsigned char storage[sizeof(SymmetricKey)];
  auto* key = new (storage) SymmetricKey;
  const CryptoBytes secret(64, 0xA5);
  ASSERT_TRUE(key->set(secret.data(), secret.size()));
  // The position of the key bytes must be taken while the object is alive, since data() cannot be
  // called after the destructor.
  const ptrdiff_t offset = key->data() - storage;
  key->~SymmetricKey();
  int same = 0;
  for (size_t i = 0; i < 64; ++i) same += storage[offset + i] == 0xA5;
  // If the 64 bytes are replaced by random ones, about 64 / 256 = 0.25 matches are expected, so 8
  // is far out of reach by chance, while untouched bytes would give 64.
  EXPECT_LT(same, 8);  // random bytes: about one in 256 matches
}

// ---- known answers ----

struct Vector {
  const char* name;
  int id;
  const char* key;
  const char* iv;
  const char* plain;
  const char* aad;
  const char* cipher;  // expected ciphertext (its first block for padded ids)
  const char* tag;
};

// NIST SP 800-38A (ECB, CBC, CTR) and the published GCM test cases.
const Vector kVectors[] = {
    {"ecb128", 0, "2b7e151628aed2a6abf7158809cf4f3c", "", "6bc1bee22e409f96e93d7e117393172a", "",
     "3ad77bb40d7a3660a89ecaf32466ef97", ""},
    {"ecb128pad", 2, "2b7e151628aed2a6abf7158809cf4f3c", "", "6bc1bee22e409f96e93d7e117393172a", "",
     "3ad77bb40d7a3660a89ecaf32466ef97", ""},
    {"cbc128", 1, "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
     "6bc1bee22e409f96e93d7e117393172a", "", "7649abac8119b246cee98e9b12e9197d", ""},
    {"ctr128", 5, "2b7e151628aed2a6abf7158809cf4f3c", "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff",
     "6bc1bee22e409f96e93d7e117393172a", "", "874d6191b620e3261bef6864990db6ce", ""},
    {"ecb256", 8, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "",
     "6bc1bee22e409f96e93d7e117393172a", "", "f3eed1bdb5d2a03c064b5a7e3db181f8", ""},
    {"ecb256pad", 10, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4", "",
     "6bc1bee22e409f96e93d7e117393172a", "", "f3eed1bdb5d2a03c064b5a7e3db181f8", ""},
    {"cbc256", 9, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172a", "",
     "f58c4c04d6e5f1ba779eabfb5f7bfbd6", ""},
    {"ctr256", 12, "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
     "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff", "6bc1bee22e409f96e93d7e117393172a", "",
     "601ec313775789a5b7a7f504bbf3d228", ""},
    {"gcm128-tc2", 3, "00000000000000000000000000000000", "000000000000000000000000",
     "00000000000000000000000000000000", "", "0388dace60b6a392f328c2b971b2fe78",
     "ab6e47d42cec13bdf53a67b21257bddf"},
    {"gcm128-tc4", 3, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e244"
     "9a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
     "ac84aa051ba30b396a0aac973d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
    {"gcm256-tc16", 11, "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
     "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e244"
     "9a6b525b16aedf5aa0de657ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
     "56828838c5f61e6393ba7a0abcc9f662",
     "76fc6ece0f4e1768cddf8853bb2d551b"},
};

TEST(CipherVectorTest, KnownAnswersAndRoundTrip) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const CryptoBytes key = hex(v.key), iv = hex(v.iv), plain = hex(v.plain), aad = hex(v.aad);
    const CryptoBytes expected = hex(v.cipher), expectedTag = hex(v.tag);
    auto cipher = makeCipher(v.id, key);
    ASSERT_NE(cipher, nullptr);
    // These four ids add block padding. A 16-byte plaintext then grows by a whole block, so
    // encrypt must return 32 for them and 16 for the other ids with the same input.
    const bool padded = v.id == 1 || v.id == 2 || v.id == 9 || v.id == 10;
    CryptoBytes out(plain.size() + 16);
    CryptoBytes tag(expectedTag.size());
    const uint64_t n =
        cipher->encrypt(plain.data(), plain.size(), iv.empty() ? nullptr : iv.data(), iv.size(),
                        aad.empty() ? nullptr : aad.data(), aad.size(), out.data(), out.size(),
                        tag.empty() ? nullptr : tag.data(), tag.size());
    // Fatal on purpose: n sizes the next buffer and is the ciphertext length given to decrypt.
    ASSERT_EQ(n, padded ? plain.size() + 16 : plain.size());
    // Compares as many bytes as the table lists. For padded ids that is the first 16 of 32,
    // because the padding block has no published value; the decryption below covers that block.
    EXPECT_EQ(toHex(out.data(), expected.size()), toHex(expected));
    EXPECT_EQ(toHex(tag), toHex(expectedTag));

    // Sized to the ciphertext, which for padded ids is one block longer than the plaintext. The
    // buffer is cut to the returned length before the comparison.
    CryptoBytes back(n);
    const uint64_t m = cipher->decrypt(out.data(), n, iv.empty() ? nullptr : iv.data(), iv.size(),
                                       aad.empty() ? nullptr : aad.data(), aad.size(), back.data(),
                                       back.size(), tag.empty() ? nullptr : tag.data(), tag.size());
    ASSERT_EQ(m, plain.size());
    back.resize(m);
    EXPECT_EQ(back, plain);
  }
}

// Every EVP row against OpenSSL's own cipher, for lengths around block edges.
TEST(CipherVectorTest, MatchesOpenSslForEveryEvpRow) {
  // Holds a pointer to the OpenSSL function that returns the cipher, so the table can be built
  // without calling it. ECB appears twice per key size, once with and once without padding.
  struct Row {
    int id;
    const EVP_CIPHER* (*cipher)();
    bool padding;
  };
  const Row rows[] = {{0, EVP_aes_128_ecb, false}, {1, EVP_aes_128_cbc, true},
                      {2, EVP_aes_128_ecb, true},  {5, EVP_aes_128_ctr, false},
                      {8, EVP_aes_256_ecb, false}, {9, EVP_aes_256_cbc, true},
                      {10, EVP_aes_256_ecb, true}, {12, EVP_aes_256_ctr, false}};
  for (const auto& r : rows) {
    // Key and IV use separate seed ranges, for example 101 and 201 for id 1. For ECB the IV length
    // is 0, so iv is empty and is passed as null.
    const CryptoBytes key = seededBytes(cipherKeyLength(r.id), 100 + r.id);
    const CryptoBytes iv = seededBytes(cipherIvLength(r.id), 200 + r.id);
    auto cipher = makeCipher(r.id, key);
    for (size_t len : {1, 15, 16, 17, 31, 32, 33, 100, 1200}) {
      // Unpadded ECB, ids 0 and 8, can handle whole blocks only, so of these lengths just 16, 32
      // and 1200 reach it. Ids 5 and 12 are CTR, which works as a stream and takes every length.
      if (!r.padding && r.id != 5 && r.id != 12 && len % 16 != 0) continue;
      SCOPED_TRACE("id " + std::to_string(r.id) + " len " + std::to_string(len));
      const CryptoBytes plain = seededBytes(len, static_cast<uint32_t>(len));
      // One extra block leaves room for padding, which adds between 1 and 16 bytes.
      CryptoBytes ours(len + 16);
      const uint64_t n =
          cipher->encrypt(plain.data(), len, iv.empty() ? nullptr : iv.data(), iv.size(), nullptr,
                          0, ours.data(), ours.size(), nullptr, 0);
      ASSERT_GT(n, 0u);
      ours.resize(n);

      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      CryptoBytes theirs(len + 16);
      int a = 0, b = 0;
      ASSERT_EQ(EVP_EncryptInit_ex(ctx, r.cipher(), nullptr, key.data(),
                                   iv.empty() ? nullptr : iv.data()),
                1);
      // OpenSSL pads block modes by default, so unpadded ECB has to switch this off after the init
      // call and before the final one. The setting does not matter for CTR.
      EVP_CIPHER_CTX_set_padding(ctx, r.padding ? 1 : 0);
      ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &a, plain.data(), static_cast<int>(len)), 1);
      // Final writes after the bytes that update produced. For 17 bytes with padding, update gives
      // a = 16, final gives b = 16, and the result is 32 bytes long.
      ASSERT_EQ(EVP_EncryptFinal_ex(ctx, theirs.data() + a, &b), 1);
      EVP_CIPHER_CTX_free(ctx);
      theirs.resize(static_cast<size_t>(a + b));
      EXPECT_EQ(ours, theirs);

      // Repeated calls on the same object give the same result (no state
      // carried between packets).
      CryptoBytes again(len + 16);
      ASSERT_EQ(cipher->encrypt(plain.data(), len, iv.empty() ? nullptr : iv.data(), iv.size(),
                                nullptr, 0, again.data(), again.size(), nullptr, 0),
                n);
      again.resize(n);
      EXPECT_EQ(again, ours);

      // Decrypting with the same object that has just encrypted twice also shows that the two
      // directions do not disturb each other.
      CryptoBytes back(n);
      ASSERT_EQ(cipher->decrypt(ours.data(), n, iv.empty() ? nullptr : iv.data(), iv.size(),
                                nullptr, 0, back.data(), back.size(), nullptr, 0),
                len);
      back.resize(len);
      EXPECT_EQ(back, plain);
    }
  }
}

// Encrypts the same 40 bytes three times with CBC, which pads them to 48. The second call without
// an IV matters most: if the object carried the last ciphertext block forward as its chaining
// value, the first null-IV call could match and the second would differ.
TEST(CipherVectorTest, NullIvMeansZeroIvOnEveryCall) {
  const CryptoBytes key = seededBytes(16, 1);
  auto cipher = makeCipher(1, key);
  const CryptoBytes plain = seededBytes(40, 2);
  const CryptoBytes zeroIv(16, 0);
  CryptoBytes withZero(64), withNull(64), withNullAgain(64);
  const uint64_t n = cipher->encrypt(plain.data(), plain.size(), zeroIv.data(), 16, nullptr, 0,
                                     withZero.data(), withZero.size(), nullptr, 0);
  ASSERT_EQ(n, 48u);
  EXPECT_EQ(cipher->encrypt(plain.data(), plain.size(), nullptr, 0, nullptr, 0, withNull.data(),
                            withNull.size(), nullptr, 0),
            n);
  EXPECT_EQ(cipher->encrypt(plain.data(), plain.size(), nullptr, 0, nullptr, 0,
                            withNullAgain.data(), withNullAgain.size(), nullptr, 0),
            n);
  EXPECT_EQ(withZero, withNull);
  EXPECT_EQ(withZero, withNullAgain);
}

// ---- failures ----

class GcmTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    id_ = GetParam();
    key_ = seededBytes(cipherKeyLength(id_), 11);
    cipher_ = makeCipher(id_, key_);
    ASSERT_EQ(
        cipher_->encrypt(plain_.data(), plain_.size(), iv_.data(), iv_.size(), aad_.data(),
                         aad_.size(), sealed_.data(), sealed_.size(), tag_.data(), tag_.size()),
        plain_.size());
  }
  // Returns just the length reported by decrypt and drops the plaintext, so 0 means the packet was
  // refused. The output buffer has the size of the sealed data, which rules out lack of room as
  // the cause. A null cipher selects the fixture's own.
  uint64_t open(const CryptoBytes& sealed, const CryptoBytes& tag, const CryptoBytes& aad,
                const CryptoBytes& iv, SymmetricCrypto* cipher = nullptr) {
    CryptoBytes out(sealed.size());
    return (cipher ? cipher : cipher_.get())
        ->decrypt(sealed.data(), sealed.size(), iv.data(), iv.size(), aad.data(), aad.size(),
                  out.data(), out.size(), tag.data(), tag.size());
  }

  int id_ = 0;
  CryptoBytes key_;
  std::shared_ptr<SymmetricCrypto> cipher_;
  // Initialised when the fixture object is constructed, before SetUp runs, so SetUp can seal
  // plain_ at once. The seeds differ from each other and from the key's seed 11.
  const CryptoBytes plain_ = seededBytes(1200, 12);
  const CryptoBytes iv_ = seededBytes(12, 13);
  const CryptoBytes aad_ = seededBytes(20, 14);
  // Exactly as long as the plaintext, since GCM adds no padding and the tag is kept apart.
  CryptoBytes sealed_ = CryptoBytes(1200);
  CryptoBytes tag_ = CryptoBytes(16);
};

TEST_P(GcmTest, OpensOnlyWhatWasSealed) {
  EXPECT_EQ(open(sealed_, tag_, aad_, iv_), plain_.size());

  // Each case below changes one input and restores the rest by working on a copy. A single flipped
  // bit in the tag, data, additional data or nonce has to be enough for refusal, as does one
  // missing byte of ciphertext.
  CryptoBytes badTag = tag_;
  badTag[0] ^= 1;
  EXPECT_EQ(open(sealed_, badTag, aad_, iv_), 0u);
  CryptoBytes badData = sealed_;
  badData[700] ^= 0x80;
  EXPECT_EQ(open(badData, tag_, aad_, iv_), 0u);
  CryptoBytes badAad = aad_;
  badAad[19] ^= 1;
  EXPECT_EQ(open(sealed_, tag_, badAad, iv_), 0u);
  CryptoBytes badIv = iv_;
  badIv[0] ^= 1;
  EXPECT_EQ(open(sealed_, tag_, aad_, badIv), 0u);
  const CryptoBytes truncated(sealed_.begin(), sealed_.end() - 1);
  EXPECT_EQ(open(truncated, tag_, aad_, iv_), 0u);
  // A shortened tag is checked over its own length.
  CryptoBytes shortTag(tag_.begin(), tag_.begin() + 8);
  EXPECT_EQ(open(sealed_, shortTag, aad_, iv_), plain_.size());
  shortTag[7] ^= 1;
  EXPECT_EQ(open(sealed_, shortTag, aad_, iv_), 0u);

  // Another key of the same length is accepted when the cipher is made and is found out only when
  // the tag is checked.
  CryptoBytes otherKey = key_;
  otherKey[0] ^= 1;
  auto wrong = makeCipher(id_, otherKey);
  EXPECT_EQ(open(sealed_, tag_, aad_, iv_, wrong.get()), 0u);
  // A good packet still opens after the failures.
  EXPECT_EQ(open(sealed_, tag_, aad_, iv_), plain_.size());
}

TEST_P(GcmTest, RefusesBadArguments) {
  CryptoBytes out(1200);
  CryptoBytes tag(16);
  // GCM as a standard permits other nonce lengths, but this interface takes 12 bytes, so 8 must be
  // refused even though OpenSSL could be set up for it.
  const CryptoBytes iv8(8, 1);
  EXPECT_EQ(cipher_->encrypt(plain_.data(), 1200, iv8.data(), 8, nullptr, 0, out.data(), 1200,
                             tag.data(), 16),
            0u);
  // No IV at all, a tag over 16 bytes, no tag buffer, no tag when opening.
  EXPECT_EQ(cipher_->encrypt(plain_.data(), 1200, nullptr, 0, nullptr, 0, out.data(), 1200,
                             tag.data(), 16),
            0u);
  CryptoBytes tag17(17);
  EXPECT_EQ(cipher_->encrypt(plain_.data(), 1200, iv_.data(), 12, nullptr, 0, out.data(), 1200,
                             tag17.data(), 17),
            0u);
  EXPECT_EQ(cipher_->encrypt(plain_.data(), 1200, iv_.data(), 12, nullptr, 0, out.data(), 1200,
                             nullptr, 16),
            0u);
  // Opening without a tag must fail, because otherwise plaintext would be handed out with no check
  // that it is genuine.
  EXPECT_EQ(cipher_->decrypt(sealed_.data(), 1200, iv_.data(), 12, aad_.data(), aad_.size(),
                             out.data(), 1200, nullptr, 0),
            0u);
  // An output one byte short is refused rather than overrun.
  auto small = std::make_unique<uint8_t[]>(1199);
  EXPECT_EQ(cipher_->encrypt(plain_.data(), 1200, iv_.data(), 12, nullptr, 0, small.get(), 1199,
                             tag.data(), 16),
            0u);
  EXPECT_EQ(cipher_->decrypt(sealed_.data(), 1200, iv_.data(), 12, aad_.data(), aad_.size(),
                             small.get(), 1199, tag_.data(), 16),
            0u);
  // Empty input or output.
  EXPECT_EQ(cipher_->encrypt(plain_.data(), 0, iv_.data(), 12, nullptr, 0, out.data(), 1200,
                             tag.data(), 16),
            0u);
  // A null input with a non-zero length and a null output with a non-zero capacity are refused
  // before they are followed.
  EXPECT_EQ(
      cipher_->encrypt(nullptr, 10, iv_.data(), 12, nullptr, 0, out.data(), 1200, tag.data(), 16),
      0u);
  EXPECT_EQ(cipher_->encrypt(plain_.data(), 10, iv_.data(), 12, nullptr, 0, nullptr, 1200,
                             tag.data(), 16),
            0u);
}

// One keyed object seals and opens a run of packets, as a transport does:
// every seal equals a fresh OpenSSL context's output for that packet, and an
// open that fails (wrong tag, data or nonce) leaves the next one unharmed.
TEST_P(GcmTest, PacketRunOnOneObjectMatchesFreshContexts) {
  const EVP_CIPHER* evp = id_ == 3 ? EVP_aes_128_gcm() : EVP_aes_256_gcm();
  for (uint32_t i = 0; i < 24; ++i) {
    SCOPED_TRACE("packet " + std::to_string(i));
    // Gives uneven lengths within 1 to 1400 that are mostly not whole blocks: packet 0 has 1 byte,
    // packet 1 has 98, packet 14 has 1359, and packet 15 wraps round to 1 + 1455 % 1400 = 56. A
    // long packet followed by a short one would expose leftovers.
    const size_t len = 1 + (i * 97) % 1400;
    // Every third packet has a full 16-byte tag and the others have 12, so the tag length must be
    // applied per call and not remembered from the call before.
    const size_t tagLen = (i % 3 == 0) ? 16 : 12;
    const CryptoBytes plain = seededBytes(len, 300 + i);
    // Every fourth packet has no additional data; the others have 5 + i bytes, for example 6 for
    // packet 1. Data left from the previous packet would change the tag of an empty one.
    const CryptoBytes aad = seededBytes(i % 4 == 0 ? 0 : 5 + i, 400 + i);
    CryptoBytes nonce = iv_;
    // Replacing the last nonce byte with the packet number gives each of the 24 packets its own
    // nonce under the one key, as GCM requires.
    nonce[11] = static_cast<uint8_t>(i);

    CryptoBytes ours(len), ourTag(tagLen);
    ASSERT_EQ(cipher_->encrypt(plain.data(), len, nonce.data(), 12,
                               aad.empty() ? nullptr : aad.data(), aad.size(), ours.data(), len,
                               ourTag.data(), tagLen),
              len);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    CryptoBytes theirs(len), theirTag(tagLen);
    int a = 0, b = 0, ignored = 0;
    // No call sets the nonce length, because OpenSSL's GCM default is already 12 bytes.
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, evp, nullptr, key_.data(), nonce.data()), 1);
    if (!aad.empty()) {
      // A null output pointer tells OpenSSL that these bytes are additional data. They have to go
      // in before any plaintext.
      ASSERT_EQ(EVP_EncryptUpdate(ctx, nullptr, &ignored, aad.data(), static_cast<int>(aad.size())),
                1);
    }
    ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &a, plain.data(), static_cast<int>(len)), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, theirs.data() + a, &b), 1);
    // The tag exists only after the final call, so it is fetched here. Asking for 12 bytes returns
    // the first 12 of the full tag.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagLen),
                                  theirTag.data()),
              1);
    EVP_CIPHER_CTX_free(ctx);
    EXPECT_EQ(toHex(ours), toHex(theirs));
    EXPECT_EQ(toHex(ourTag), toHex(theirTag));

    CryptoBytes back(len);
    auto openWith = [&](const CryptoBytes& sealed, const CryptoBytes& tag, const CryptoBytes& iv) {
      return cipher_->decrypt(sealed.data(), len, iv.data(), 12,
                              aad.empty() ? nullptr : aad.data(), aad.size(), back.data(), len,
                              tag.data(), tag.size());
    };
    // Odd packets go through three refused opens before the good one, while even packets go
    // straight to it. The run therefore mixes seal then open with seal, failures, then open on a
    // single object.
    if (i % 2 == 1) {
      CryptoBytes badTag = ourTag;
      badTag[tagLen - 1] ^= 1;
      EXPECT_EQ(openWith(ours, badTag, nonce), 0u);
      CryptoBytes badData = ours;
      badData[len / 2] ^= 4;
      EXPECT_EQ(openWith(badData, ourTag, nonce), 0u);
      CryptoBytes badNonce = nonce;
      badNonce[4] ^= 1;
      EXPECT_EQ(openWith(ours, ourTag, badNonce), 0u);
    }
    ASSERT_EQ(openWith(ours, ourTag, nonce), len);
    EXPECT_EQ(back, plain);
  }
}

// Runs each GcmTest case for id 3 with its 16-byte key and for id 11 with its 32-byte key.
INSTANTIATE_TEST_SUITE_P(Ids, GcmTest, ::testing::Values(3, 11));

TEST(CipherFailureTest, PaddingAndBlockRules) {
  const CryptoBytes key = seededBytes(16, 21);
  auto cbc = makeCipher(1, key);
  const CryptoBytes iv = seededBytes(16, 22);
  const CryptoBytes plain16 = seededBytes(16, 23);
  CryptoBytes out(64);
  // A whole padding block follows aligned input.
  EXPECT_EQ(cbc->encrypt(plain16.data(), 16, iv.data(), 16, nullptr, 0, out.data(), 32, nullptr, 0),
            32u);
  // Not enough room for the padding block.
  auto exact = std::make_unique<uint8_t[]>(16);
  EXPECT_EQ(
      cbc->encrypt(plain16.data(), 16, iv.data(), 16, nullptr, 0, exact.get(), 16, nullptr, 0), 0u);
  // Ciphertext that is not whole blocks, and a tag for a mode without one.
  CryptoBytes back(64);
  // Passing 31 of the 32 ciphertext bytes breaks the whole-block rule for CBC.
  EXPECT_EQ(cbc->decrypt(out.data(), 31, iv.data(), 16, nullptr, 0, back.data(), 64, nullptr, 0),
            0u);
  CryptoBytes tag(16);
  // CBC cannot produce a tag. Refusing the request keeps a caller from taking an unfilled tag
  // buffer for a real one.
  EXPECT_EQ(
      cbc->encrypt(plain16.data(), 16, iv.data(), 16, nullptr, 0, out.data(), 64, tag.data(), 16),
      0u);
  // The wrong key fails the padding check (for this key, deterministically).
  CryptoBytes sealed(32);
  ASSERT_EQ(
      cbc->encrypt(plain16.data(), 16, iv.data(), 16, nullptr, 0, sealed.data(), 32, nullptr, 0),
      32u);
  auto wrong = makeCipher(1, seededBytes(16, 99));
  // Checks only that the original length does not come back. A wrong key yields a random-looking
  // last block, and if that happened to end in 0x01 it would pass as one byte of padding and give
  // 31 bytes, so a result of 0 is not certain for every key.
  EXPECT_NE(
      wrong->decrypt(sealed.data(), 32, iv.data(), 16, nullptr, 0, back.data(), 64, nullptr, 0),
      16u);
  // An IV for ECB, an IV of the wrong size for CBC.
  auto ecb = makeCipher(0, key);
  const CryptoBytes plain20 = seededBytes(20, 24);
  // ECB has no use for an IV, and one that is supplied is refused instead of being silently
  // ignored.
  EXPECT_EQ(ecb->encrypt(plain16.data(), 16, iv.data(), 16, nullptr, 0, out.data(), 64, nullptr, 0),
            0u);
  // The buffer really holds 16 bytes; it is the stated length of 8 that is wrong, and the stated
  // length decides.
  EXPECT_EQ(cbc->encrypt(plain16.data(), 16, iv.data(), 8, nullptr, 0, out.data(), 64, nullptr, 0),
            0u);
  // ECB without padding takes whole blocks only.
  EXPECT_EQ(ecb->encrypt(plain20.data(), 20, nullptr, 0, nullptr, 0, out.data(), 64, nullptr, 0),
            0u);
}

// A call that fails part-way (bad padding, a partial block) must leave
// nothing behind for the next call on the same object.
TEST(CipherFailureTest, FailedCallsLeaveNoStateBehind) {
  const CryptoBytes key = seededBytes(16, 31);
  const CryptoBytes iv = seededBytes(16, 32);
  const CryptoBytes plain = seededBytes(40, 33);
  auto cbc = makeCipher(1, key);
  // The 40 bytes of plaintext take 8 bytes of padding, which makes three blocks.
  CryptoBytes sealed(48);
  ASSERT_EQ(cbc->encrypt(plain.data(), 40, iv.data(), 16, nullptr, 0, sealed.data(), 48, nullptr,
                         0),
            48u);
  CryptoBytes back(48);
  // The last block decrypted under another IV has no valid padding here.
  CryptoBytes broken = sealed;
  // Changes byte 31, the last byte of the second block. In CBC that flips the same bits in the
  // last plaintext byte of the third block, so the padding value 0x08 becomes 0x08 ^ 0x55 = 0x5d,
  // or 93. This is more than a block and can never be valid padding, so the failure does not
  // depend on chance.
  broken[47 - 16] ^= 0x55;
  EXPECT_EQ(cbc->decrypt(broken.data(), 48, iv.data(), 16, nullptr, 0, back.data(), 48, nullptr, 0),
            0u);
  // Twenty bytes are one block and 4 bytes over. If the 4 bytes stayed buffered in the cipher,
  // they would shift the good decryption that follows.
  EXPECT_EQ(cbc->decrypt(sealed.data(), 20, iv.data(), 16, nullptr, 0, back.data(), 48, nullptr, 0),
            0u);
  ASSERT_EQ(cbc->decrypt(sealed.data(), 48, iv.data(), 16, nullptr, 0, back.data(), 48, nullptr, 0),
            40u);
  back.resize(40);
  EXPECT_EQ(back, plain);

  // ECB without padding: a partial block is refused, and the next whole block
  // is still the plain block cipher.
  auto ecb = makeCipher(0, hex("2b7e151628aed2a6abf7158809cf4f3c"));
  const CryptoBytes block = hex("6bc1bee22e409f96e93d7e117393172a");
  CryptoBytes out(32);
  // The same idea for encryption: 4 bytes kept from this call would be put in front of the next
  // block and change its result.
  EXPECT_EQ(ecb->encrypt(plain.data(), 20, nullptr, 0, nullptr, 0, out.data(), 32, nullptr, 0), 0u);
  ASSERT_EQ(ecb->encrypt(block.data(), 16, nullptr, 0, nullptr, 0, out.data(), 16, nullptr, 0),
            16u);
  // This is the answer listed for "ecb128" in kVectors, so it proves the block was encrypted from
  // a clean start.
  EXPECT_EQ(toHex(out.data(), 16), "3ad77bb40d7a3660a89ecaf32466ef97");
  // Decrypts into the second half of the buffer so that the ciphertext in the first half is not
  // overwritten.
  ASSERT_EQ(ecb->decrypt(out.data(), 16, nullptr, 0, nullptr, 0, out.data() + 16, 16, nullptr, 0),
            16u);
  EXPECT_EQ(toHex(out.data() + 16, 16), toHex(block));
}

// Covers keying after creation. Without a key encrypt returns 0; a 32-byte key is refused because
// id 3 needs 16; and that refusal does not stop a later key of the right length from being
// accepted.
TEST(CipherFailureTest, UnkeyedCipherDoesNothingUntilKeyed) {
  auto cipher = createCipher(3, nullptr);
  ASSERT_NE(cipher, nullptr);
  const CryptoBytes plain(32, 1), iv(12, 2);
  CryptoBytes out(32), tag(16);
  EXPECT_EQ(
      cipher->encrypt(plain.data(), 32, iv.data(), 12, nullptr, 0, out.data(), 32, tag.data(), 16),
      0u);
  EXPECT_FALSE(cipher->setKey(makeKey(CryptoBytes(32, 1))));
  EXPECT_TRUE(cipher->setKey(makeKey(CryptoBytes(16, 1))));
  EXPECT_EQ(
      cipher->encrypt(plain.data(), 32, iv.data(), 12, nullptr, 0, out.data(), 32, tag.data(), 16),
      32u);
}

// ---- XTS ----

struct XtsVector {
  const char* name;
  int id;
  const char* key;
  const char* tweak;
  const char* plain;
  const char* cipher;
};

// IEEE Std 1619-2007 vectors 1, 4 (first two blocks), 10 (first two blocks)
// and 15 (ciphertext stealing).
const XtsVector kXtsVectors[] = {
    {"v1", 7, "0000000000000000000000000000000000000000000000000000000000000000",
     "00000000000000000000000000000000",
     "0000000000000000000000000000000000000000000000000000000000000000",
     "917cf69ebd68b2ec9b9fe9a3eadda692cd43d2f59598ed858c02c2652fbf922e"},
    {"v4", 7, "2718281828459045235360287471352631415926535897932384626433832795",
     "00000000000000000000000000000000",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "27a7479befa1d476489f308cd4cfa6e2a96e4bbe3208ff25287dd3819616e89c"},
    {"v10", 15,
     "27182818284590452353602874713526624977572470936999595749669676273141592653589793238462643383"
     "279502884197169399375105820974944592",
     "ff000000000000000000000000000000",
     "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "1c3b3a102f770386e4836c99e370cf9bea00803f5e482357a4ae12d414a3e63b"},
    {"v15", 7, "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f0bfbebdbcbbbab9b8b7b6b5b4b3b2b1b0",
     "9a785634120000000000000000000000", "000102030405060708090a0b0c0d0e0f10",
     "6c1625db4671522d3d7599601de7ca09ed"},
};

TEST(XtsTest, KnownAnswers) {
  for (const auto& v : kXtsVectors) {
    SCOPED_TRACE(v.name);
    const CryptoBytes key = hex(v.key), tweak = hex(v.tweak), plain = hex(v.plain);
    auto cipher = makeCipher(v.id, key);
    // XTS output is as long as its input, even for the 17 bytes of "v15", so no room for padding
    // is added.
    CryptoBytes out(plain.size());
    ASSERT_EQ(cipher->encrypt(plain.data(), plain.size(), tweak.data(), 16, nullptr, 0, out.data(),
                              out.size(), nullptr, 0),
              plain.size());
    EXPECT_EQ(toHex(out), v.cipher);
    CryptoBytes back(plain.size());
    ASSERT_EQ(cipher->decrypt(out.data(), out.size(), tweak.data(), 16, nullptr, 0, back.data(),
                              back.size(), nullptr, 0),
              plain.size());
    EXPECT_EQ(back, plain);
  }
}

// OpenSSL's XTS also steals ciphertext; both must agree on every length.
TEST(XtsTest, MatchesOpenSslOnEveryLength) {
  for (int id : {7, 15}) {
    const CryptoBytes key = seededBytes(cipherKeyLength(id), 31 + id);
    const CryptoBytes tweak = seededBytes(16, 41);
    auto cipher = makeCipher(id, key);
    const EVP_CIPHER* evp = id == 7 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    for (size_t len = 16; len <= 80; ++len) {
      SCOPED_TRACE("id " + std::to_string(id) + " len " + std::to_string(len));
      const CryptoBytes plain = seededBytes(len, static_cast<uint32_t>(len));
      CryptoBytes ours(len);
      ASSERT_EQ(cipher->encrypt(plain.data(), len, tweak.data(), 16, nullptr, 0, ours.data(), len,
                                nullptr, 0),
                len);
      EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
      CryptoBytes theirs(len);
      int n = 0;
      ASSERT_EQ(EVP_EncryptInit_ex(ctx, evp, nullptr, key.data(), tweak.data()), 1);
      // OpenSSL handles an XTS data unit within one update call, including the stolen tail, so
      // there is no final call to collect more bytes.
      ASSERT_EQ(EVP_EncryptUpdate(ctx, theirs.data(), &n, plain.data(), static_cast<int>(len)), 1);
      EVP_CIPHER_CTX_free(ctx);
      EXPECT_EQ(ours, theirs);

      CryptoBytes back(len);
      ASSERT_EQ(cipher->decrypt(ours.data(), len, tweak.data(), 16, nullptr, 0, back.data(), len,
                                nullptr, 0),
                len);
      EXPECT_EQ(back, plain);
    }
  }
}

TEST(XtsTest, EdgeCases) {
  const CryptoBytes key = seededBytes(32, 51);
  const CryptoBytes tweak = seededBytes(16, 52);
  auto cipher = makeCipher(7, key);
  // Forty data bytes followed by eight zeros. The first 40 bytes serve as a message with a partial
  // block, and all 48 as the same message padded with zeros.
  const CryptoBytes padded = [] {
    CryptoBytes p = seededBytes(40, 53);
    p.resize(48, 0);
    return p;
  }();
  CryptoBytes out40(40), out48(48), out(64);
  ASSERT_EQ(cipher->encrypt(padded.data(), 40, tweak.data(), 16, nullptr, 0, out40.data(), 40,
                            nullptr, 0),
            40u);
  ASSERT_EQ(cipher->encrypt(padded.data(), 48, tweak.data(), 16, nullptr, 0, out48.data(), 48,
                            nullptr, 0),
            48u);
  // Guards against padding the tail with zeros and cutting the result to 40 bytes. With real
  // stealing the second block is built differently, so the two outputs must differ within their
  // first 40 bytes although their first blocks agree.
  EXPECT_NE(CryptoBytes(out48.begin(), out48.begin() + 40), out40);

  // Stealing borrows from a full block before the tail, so fewer than 16 bytes cannot be
  // encrypted.
  EXPECT_EQ(
      cipher->encrypt(padded.data(), 15, tweak.data(), 16, nullptr, 0, out.data(), 64, nullptr, 0),
      0u);
  // The next two calls give a tweak of the wrong length and a missing tweak whose length claims
  // 16. Both are refused, unlike CBC, where a null IV of length 0 stands for zeros.
  EXPECT_EQ(
      cipher->encrypt(padded.data(), 32, tweak.data(), 12, nullptr, 0, out.data(), 64, nullptr, 0),
      0u);
  EXPECT_EQ(cipher->encrypt(padded.data(), 32, nullptr, 16, nullptr, 0, out.data(), 64, nullptr, 0),
            0u);
  auto small = std::make_unique<uint8_t[]>(39);
  EXPECT_EQ(
      cipher->encrypt(padded.data(), 40, tweak.data(), 16, nullptr, 0, small.get(), 39, nullptr, 0),
      0u);

  // In place, with a stolen tail.
  CryptoBytes buf(padded.begin(), padded.begin() + 40);
  ASSERT_EQ(
      cipher->encrypt(buf.data(), 40, tweak.data(), 16, nullptr, 0, buf.data(), 40, nullptr, 0),
      40u);
  EXPECT_EQ(buf, out40);
  ASSERT_EQ(
      cipher->decrypt(buf.data(), 40, tweak.data(), 16, nullptr, 0, buf.data(), 40, nullptr, 0),
      40u);
  EXPECT_EQ(buf, CryptoBytes(padded.begin(), padded.begin() + 40));

  // A wrong key length leaves the cipher unkeyed.
  auto xts = createCipher(7, nullptr);
  EXPECT_FALSE(xts->setKey(makeKey(CryptoBytes(16, 1))));
  EXPECT_EQ(
      xts->encrypt(padded.data(), 32, tweak.data(), 16, nullptr, 0, out.data(), 64, nullptr, 0),
      0u);
  // Thirty-two bytes are a full key for id 7 but only half of one for id 15, so creation fails.
  EXPECT_EQ(createCipher(15, makeKey(CryptoBytes(32, 1))), nullptr);
}

// ---- digests ----

TEST(DigestTest, KnownAnswers) {
  // Sizes are in bytes. The block size is what HMAC pads its key to, and it is 64 for ids 1 to 4
  // and 128 for ids 5 and 6.
  struct Row {
    int id;
    size_t size;
    size_t block;
    const char* abc;   // digest of "abc"
    const char* hmac;  // HMAC keyed "Jefe" over "what do ya want for nothing?"
  };
  const Row rows[] = {
      {1, 16, 64, "900150983cd24fb0d6963f7d28e17f72", "750c783e6ab0b503eaa86e310a5db738"},
      {2, 20, 64, "a9993e364706816aba3e25717850c26c9cd0d89d",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {3, 32, 64, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {4, 28, 64, "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7",
       "a30e01098bc6dbbf45690f3a7e9e6d0f8bbea2a39e6148008fd05e44"},
      {5, 48, 128,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c"
       "8"
       "25a7",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab"
       "2"
       "1649"},
      {6, 64, 128,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3f"
       "e"
       "ebbd454d4423643ce80e2a9ac94fa54ca49f",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f"
       "0"
       "e6fdcaeab1a34d4a6b4b636e070a38bce737"},
  };
  const std::string abc = "abc";
  const std::string key = "Jefe";
  const std::string msg = "what do ya want for nothing?";
  for (const auto& r : rows) {
    SCOPED_TRACE(r.id);
    auto md = createDigest(r.id, false, nullptr, 0);
    ASSERT_NE(md, nullptr);
    EXPECT_EQ(md->size(), r.size);
    EXPECT_EQ(md->blockSize(), r.block);
    CryptoBytes out(r.size);
    // Feeds "a" and then "bc", so the digest has to gather input over several updates. The
    // one-piece run after init must give the same value.
    md->update(reinterpret_cast<const uint8_t*>(abc.data()), 1);  // in pieces
    md->update(reinterpret_cast<const uint8_t*>(abc.data()) + 1, 2);
    md->final(out.data());
    EXPECT_EQ(toHex(out), r.abc);
    // Reusable after init.
    ASSERT_TRUE(md->init());
    md->update(reinterpret_cast<const uint8_t*>(abc.data()), 3);
    md->final(out.data());
    EXPECT_EQ(toHex(out), r.abc);

    auto mac = createDigest(r.id, true, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    ASSERT_NE(mac, nullptr);
    mac->update(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    mac->final(out.data());
    EXPECT_EQ(toHex(out), r.hmac);
    // Here init takes no key, so the object has to keep the HMAC key itself. The repeated result
    // shows that it does.
    ASSERT_TRUE(mac->init());
    mac->update(reinterpret_cast<const uint8_t*>(msg.data()), msg.size());
    mac->final(out.data());
    EXPECT_EQ(toHex(out), r.hmac);
  }
}

TEST(DigestTest, UnknownIdsAndMissingKey) {
  // The valid ids are 1 to 6, so 0 and 7 sit just outside both ends.
  for (int id : {0, 7, -1}) EXPECT_EQ(createDigest(id, false, nullptr, 0), nullptr);
  // For HMAC a null key pointer means there is no key, and creation fails. A valid pointer with
  // length 0, tried below, counts as a key of no bytes.
  EXPECT_EQ(createDigest(3, true, nullptr, 0), nullptr);
  const uint8_t k = 0;
  EXPECT_NE(createDigest(3, true, &k, 0), nullptr);  // an empty key is a key
  // final without a live computation writes nothing.
  auto md = createDigest(3, false, nullptr, 0);
  CryptoBytes out(32, 0xEE);
  // The first final completes the computation started at creation. The second has nothing to
  // complete, so its buffer must keep the 0xEE filling.
  md->final(out.data());
  CryptoBytes again(32, 0xEE);
  md->final(again.data());
  EXPECT_EQ(again, CryptoBytes(32, 0xEE));
}

TEST(KdfTest, Pbkdf2KnownAnswers) {
  struct Row {
    int digest;
    const char* password;
    const char* salt;
    uint32_t iterations;
    const char* expected;
  };
  // RFC 6070 (HMAC-SHA-1) and RFC 7914 section 11 (HMAC-SHA-256).
  const Row rows[] = {
      {2, "password", "salt", 1, "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6"},
      {2, "password", "salt", 4096, "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633"},
      {3, "passwd", "salt", 1,
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc49ca9cccf179b645991664b39d7"
       "7ef317c71b845b1e30bd509112041d3a19783"},
  };
  for (const auto& r : rows) {
    // The length of the expected value sets how much is derived. The SHA-256 row asks for 64
    // bytes, twice the digest size, so it also tests the joining of two PBKDF2 output blocks.
    CryptoBytes out(hex(r.expected).size());
    ASSERT_TRUE(deriveKeyPbkdf2(r.digest, reinterpret_cast<const uint8_t*>(r.password),
                                std::strlen(r.password), reinterpret_cast<const uint8_t*>(r.salt),
                                std::strlen(r.salt), r.iterations, out.data(), out.size()));
    EXPECT_EQ(toHex(out), r.expected);
  }
  CryptoBytes out(16);
  const uint8_t pw[] = {1, 2, 3};
  // Refusals for an unknown digest id, zero iterations and a missing output buffer.
  EXPECT_FALSE(deriveKeyPbkdf2(9, pw, 3, pw, 3, 1000, out.data(), out.size()));
  EXPECT_FALSE(deriveKeyPbkdf2(3, pw, 3, pw, 3, 0, out.data(), out.size()));
  EXPECT_FALSE(deriveKeyPbkdf2(3, pw, 3, pw, 3, 1000, nullptr, 16));
}

TEST(KdfTest, KeyAndIvMatchOpenSsl) {
  struct Row {
    int cipher;
    const EVP_CIPHER* (*evp)();
    int digest;
    const EVP_MD* (*md)();
    bool salt;
    int count;
  };
  // The rows vary how far the digest must be stretched. Id 9 with MD5 needs 32 + 16 = 48 bytes
  // from 16-byte digests, so three rounds, while id 11 with SHA-512 needs 32 + 12 = 44 and is
  // served by one.
  const Row rows[] = {
      {9, EVP_aes_256_cbc, 1, EVP_md5, false, 1},     {1, EVP_aes_128_cbc, 3, EVP_sha256, true, 3},
      {3, EVP_aes_128_gcm, 2, EVP_sha1, true, 1},     {15, EVP_aes_256_xts, 1, EVP_md5, true, 2},
      {11, EVP_aes_256_gcm, 6, EVP_sha512, false, 5},
  };
  const std::string data = "a passphrase of some length";
  const uint8_t salt[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.cipher);
    // The buffers are large enough for any row and start as zeros. They are compared whole, so
    // bytes written past a cipher's own lengths would show, such as the last 4 IV bytes for id 3,
    // whose IV has 12.
    CryptoBytes key(64, 0), iv(16, 0), theirKey(64, 0), theirIv(16, 0);
    ASSERT_TRUE(deriveKeyAndIv(r.cipher, r.digest, reinterpret_cast<const uint8_t*>(data.data()),
                               data.size(), r.salt ? salt : nullptr, r.count, key.data(),
                               iv.data()));
    ASSERT_GT(
        EVP_BytesToKey(r.evp(), r.md(), r.salt ? salt : nullptr,
                       reinterpret_cast<const uint8_t*>(data.data()), static_cast<int>(data.size()),
                       r.count, theirKey.data(), theirIv.data()),
        0);
    EXPECT_EQ(key, theirKey);
    EXPECT_EQ(iv, theirIv);
    // A null output skips its bytes without shifting the other.
    CryptoBytes ivOnly(16, 0);
    // For id 9 the IV is bytes 32 to 47 of the derived stream. The key's bytes must still be
    // generated and skipped, or the IV would receive the start of the key.
    ASSERT_TRUE(deriveKeyAndIv(r.cipher, r.digest, reinterpret_cast<const uint8_t*>(data.data()),
                               data.size(), r.salt ? salt : nullptr, r.count, nullptr,
                               ivOnly.data()));
    EXPECT_EQ(ivOnly, theirIv);
  }
  CryptoBytes key(64);
  // Digest id 7 does not exist, and the second call has no input data. Both must return false.
  EXPECT_FALSE(deriveKeyAndIv(9, 7, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                              nullptr, 1, key.data(), nullptr));
  EXPECT_FALSE(deriveKeyAndIv(9, 1, nullptr, 0, nullptr, 1, key.data(), nullptr));
}

// ---- asymmetric keys ----

TEST(AsymmetricKeyTest, CurveFollowsKeySize) {
  struct Row {
    uint64_t bits;
    size_t rawSize;
  };
  // Sizes other than 384, 512 and 521 fall back to the 256-bit curve, as 200 and 1000 show, and
  // 512 selects the 521-bit one. The raw size is a marker byte plus two coordinates: 1 + 2 * 32 =
  // 65, 1 + 2 * 48 = 97 and 1 + 2 * 66 = 133.
  const Row rows[] = {{256, 65}, {200, 65}, {384, 97}, {521, 133}, {512, 133}, {1000, 65}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.bits);
    auto key = createAsymmetricKey(kKeyKindEc, r.bits);
    ASSERT_NE(key, nullptr);
    // A generated key reports the size that was asked for, even 200 or 1000, whereas a key read
    // from text reports that of its curve, as checked further down.
    EXPECT_EQ(key->bits(), r.bits);
    EXPECT_NE(key->privateKey(), nullptr);
    const std::string text = key->publicKeyText();
    ASSERT_FALSE(text.empty());
    const std::string raw = ecPublicKeyToRaw(text);
    ASSERT_EQ(raw.size(), r.rawSize);
    // The byte 0x04 marks an uncompressed point, with both coordinates written out.
    EXPECT_EQ(raw[0], '\x04');
    // Converting to the raw point and back must give identical text, so either form can stand for
    // the key.
    EXPECT_EQ(ecPublicKeyFromRaw(raw), text);

    // Adopted through the text form: public only, bits from the curve.
    auto peer = createEmptyAsymmetricKey(kKeyKindEc2);
    ASSERT_TRUE(peer->setPublicKey(text));
    EXPECT_EQ(peer->privateKey(), nullptr);
    EXPECT_NE(peer->publicKey(), nullptr);
    EXPECT_EQ(peer->bits(), r.rawSize == 65 ? 256u : (r.rawSize == 97 ? 384u : 521u));
    EXPECT_EQ(peer->publicKeyText(), text);
  }
  EXPECT_EQ(createAsymmetricKey(3, 256), nullptr);
  EXPECT_EQ(createAsymmetricKey(-1, 256), nullptr);
}

TEST(AsymmetricKeyTest, RsaTextRoundTripAndFamilyChecks) {
  auto rsa = createAsymmetricKey(kKeyKindRsa, 1024);
  ASSERT_NE(rsa, nullptr);
  const std::string text = rsa->publicKeyText();
  ASSERT_FALSE(text.empty());
  auto copy = createEmptyAsymmetricKey(kKeyKindRsa);
  ASSERT_TRUE(copy->setPublicKey(text));
  EXPECT_EQ(copy->bits(), 1024u);
  EXPECT_EQ(copy->publicKeyText(), text);
  EXPECT_EQ(ecPublicKeyToRaw(text), "");  // not an EC key

  auto ec = createAsymmetricKey(kKeyKindEc, 256);
  // The copy already holds an RSA key when it is offered EC text. The failed call must drop the
  // old key too, or a caller could go on using it as if it were the new one.
  EXPECT_FALSE(copy->setPublicKey(ec->publicKeyText()));
  EXPECT_EQ(copy->publicKey(), nullptr);  // a failed set leaves no key
  auto ecCopy = createEmptyAsymmetricKey(kKeyKindEc);
  // The reverse mix-up, then empty text, text that is not base64, and a key cut off after 40
  // characters.
  EXPECT_FALSE(ecCopy->setPublicKey(text));
  EXPECT_FALSE(ecCopy->setPublicKey(""));
  EXPECT_FALSE(ecCopy->setPublicKey("not base64 at all!"));
  EXPECT_FALSE(ecCopy->setPublicKey(ec->publicKeyText().substr(0, 40)));
  EXPECT_EQ(createAsymmetricKey(kKeyKindRsa, 0), nullptr);
}

TEST(AsymmetricKeyTest, RawPointsRejectBadInput) {
  // Starts with the right marker, but 20 bytes is not the size of a point on any of the curves
  // used here.
  EXPECT_EQ(ecPublicKeyFromRaw(std::string(20, '\x04')), "");
  EXPECT_EQ(ecPublicKeyFromRaw(""), "");
  // Has the right size and marker for the 256-bit curve, so the refusal must come from checking
  // that the coordinates satisfy the curve equation.
  std::string notOnCurve(65, '\x01');
  notOnCurve[0] = '\x04';
  EXPECT_EQ(ecPublicKeyFromRaw(notOnCurve), "");
  EXPECT_EQ(ecPublicKeyToRaw(""), "");
  // Valid base64, but it decodes to three zero bytes, which are not an encoded key.
  EXPECT_EQ(ecPublicKeyToRaw("AAAA"), "");
}

TEST(AsymmetricKeyTest, DecodersRejectPrefixesAndNoise) {
  auto key = createAsymmetricKey(kKeyKindEc, 256);
  const std::string text = key->publicKeyText();
  const std::string raw = ecPublicKeyToRaw(text);
  ASSERT_EQ(raw.size(), 65u);
  auto sink = createEmptyAsymmetricKey(kKeyKindEc);
  // Tries each non-empty proper prefix, so a decoder that reads past a cut-off point or accepts a
  // partial key would be noticed at the exact length shown in the message.
  for (size_t n = 1; n < text.size(); ++n) {
    EXPECT_FALSE(sink->setPublicKey(text.substr(0, n))) << n;
    EXPECT_EQ(ecPublicKeyToRaw(text.substr(0, n)), "") << n;
  }
  for (size_t n = 1; n < raw.size(); ++n) EXPECT_EQ(ecPublicKeyFromRaw(raw.substr(0, n)), "") << n;

  // The fixed seed gives the same 300 inputs on every run, so a failure can be reproduced.
  std::mt19937 rng(20240601);
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";
  for (int i = 0; i < 300; ++i) {
    std::string noise(rng() % 200, '\0');
    // The alphabet has 65 characters, the 64 of base64 and the '=' sign, so the noise often gets
    // past a simple character check. Its length varies from 0 to 199.
    for (auto& c : noise) c = alphabet[rng() % 65];
    EXPECT_FALSE(sink->setPublicKey(noise));
    EXPECT_EQ(ecPublicKeyToRaw(noise), "");
    // Cycles through 65, 97 and 129 bytes. The first two are real point sizes, and random
    // coordinates have practically no chance of lying on the curve; 129 fits none of the curves,
    // as the largest one needs 133.
    std::string point(65 + (i % 3) * 32, '\0');
    for (auto& c : point) c = static_cast<char>(rng());
    point[0] = '\x04';
    EXPECT_EQ(ecPublicKeyFromRaw(point), "");
  }
}

TEST(EcdhTest, BothSidesAgreeAndMatchOpenSsl) {
  auto alice = createAsymmetricKey(kKeyKindEc, 256);
  auto bob = createAsymmetricKey(kKeyKindEc, 256);
  ASSERT_TRUE(alice && bob);
  // Bob as Alice sees him: public only, from the raw point.
  auto bobPublic = createEmptyAsymmetricKey(kKeyKindEc);
  // Sends the key from text to raw point and back before loading it, so both conversions are part
  // of the agreement being tested.
  ASSERT_TRUE(bobPublic->setPublicKey(ecPublicKeyFromRaw(ecPublicKeyToRaw(bob->publicKeyText()))));

  CryptoBytes a(32), b(32);
  // The first argument supplies the private key and the second the peer's public key. Here the
  // peer object has no private half, while the call from Bob's side passes a full key pair; both
  // must give the same secret.
  ASSERT_EQ(EcdhAgreement(alice, bobPublic).compute(a.data(), a.size()), 32u);
  ASSERT_EQ(EcdhAgreement(bob, alice).compute(b.data(), b.size()), 32u);
  EXPECT_EQ(a, b);

  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(alice->privateKey(), nullptr);
  // Tells OpenSSL the capacity and receives the length written, which is 32 for the 256-bit curve.
  size_t len = 32;
  CryptoBytes theirs(32);
  ASSERT_EQ(EVP_PKEY_derive_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_derive_set_peer(ctx, bob->publicKey()), 1);
  ASSERT_EQ(EVP_PKEY_derive(ctx, theirs.data(), &len), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(a, theirs);

  // A short buffer receives the leading bytes of the secret, and a longer one gets just the 32
  // bytes that exist. The return value is the number written, so a caller must not assume that the
  // buffer was filled.
  CryptoBytes shortOut(16), longOut(64, 0);
  EXPECT_EQ(EcdhAgreement(alice, bob).compute(shortOut.data(), 16), 16u);
  EXPECT_EQ(shortOut, CryptoBytes(a.begin(), a.begin() + 16));
  EXPECT_EQ(EcdhAgreement(alice, bob).compute(longOut.data(), 64), 32u);

  // No private key, different curves, nothing to write to.
  EXPECT_EQ(EcdhAgreement(bobPublic, alice).compute(a.data(), 32), 0u);
  auto p384 = createAsymmetricKey(kKeyKindEc, 384);
  EXPECT_EQ(EcdhAgreement(alice, p384).compute(a.data(), 32), 0u);
  EXPECT_EQ(EcdhAgreement(alice, bob).compute(nullptr, 32), 0u);
  EXPECT_EQ(EcdhAgreement(alice, nullptr).compute(a.data(), 32), 0u);
}

// ---- handle interface ----

TEST(CryptoHandleTest, NullHandlesAndMissingBuffersGiveZero) {
  uint8_t buf[64] = {};
  char text[64] = {};
  EXPECT_FALSE(sym_key_set(nullptr, buf, 16));
  EXPECT_EQ(sym_key_data(nullptr), nullptr);
  EXPECT_EQ(sym_key_length(nullptr), 0u);
  EXPECT_EQ(sym_crypto_encrypt(nullptr, buf, 16, nullptr, 0, nullptr, 0, buf, 64, nullptr, 0), 0u);
  EXPECT_EQ(sym_crypto_decrypt(nullptr, buf, 16, nullptr, 0, nullptr, 0, buf, 64, nullptr, 0), 0u);
  EXPECT_FALSE(digest_update(nullptr, buf, 1));
  EXPECT_FALSE(digest_final(nullptr, buf));
  EXPECT_EQ(digest_size(nullptr), 0u);
  EXPECT_EQ(hmac_create(3, nullptr, 0), nullptr);
  EXPECT_EQ(digest_create(42), nullptr);
  EXPECT_FALSE(asym_key_set_public(nullptr, buf, 4));
  EXPECT_EQ(asym_key_public_length(nullptr), 0u);
  EXPECT_EQ(asym_key_get_public(nullptr, text, sizeof(text)), 0u);
  EXPECT_EQ(key_agreement_compute(nullptr, nullptr, nullptr, buf, 32), 0u);
  EXPECT_EQ(ec_public_raw_length(nullptr, 10), 0u);
  EXPECT_EQ(ec_public_raw_get("x", 0, buf, 64), 0u);
  EXPECT_EQ(ec_public_text_length(nullptr, 65), 0u);
  EXPECT_EQ(ec_public_text_get(buf, 0, text, 64), 0u);
  EXPECT_EQ(crypto_random_bytes(nullptr, 16), 0);
  EXPECT_EQ(sym_crypto_create(4, nullptr), nullptr);
  EXPECT_EQ(asym_key_generate_rsa(0), nullptr);
  sym_key_free(nullptr);
  sym_crypto_free(nullptr);
  digest_free(nullptr);
  asym_key_free(nullptr);
  key_agreement_free(nullptr);

  SymKeyHandle* key = sym_key_create();
  EXPECT_FALSE(sym_key_set(key, nullptr, 16));
  // Stricter than SymmetricKey::set, which accepts length 0 and leaves the key unset; through a
  // handle the same call reports false.
  EXPECT_FALSE(sym_key_set(key, buf, 0));
  EXPECT_FALSE(sym_key_set(key, buf, 12));
  EXPECT_EQ(sym_crypto_create(3, key), nullptr);  // key not set
  sym_key_free(key);

  // A handle with no key loaded is valid but has no public text, so both the length and the copy
  // report 0.
  AsymKeyHandle* empty = asym_key_create_ec();
  EXPECT_EQ(asym_key_public_length(empty), 0u);
  EXPECT_EQ(asym_key_get_public(empty, text, sizeof(text)), 0u);
  EXPECT_FALSE(asym_key_set_public(empty, buf, 0));
  asym_key_free(empty);
}

TEST(CryptoHandleTest, SealAndOpenThroughHandles) {
  const CryptoBytes keyBytes = seededBytes(16, 61);
  SymKeyHandle* key = sym_key_create();
  ASSERT_TRUE(sym_key_set(key, keyBytes.data(), keyBytes.size()));
  EXPECT_EQ(sym_key_length(key), 16u);
  // The returned pointer refers to bytes reached through the handle, so they are copied for the
  // comparison before the handle is freed.
  EXPECT_EQ(CryptoBytes(sym_key_data(key), sym_key_data(key) + 16), keyBytes);
  SymCryptoHandle* gcm = sym_crypto_create(3, key);
  sym_key_free(key);  // the cipher keeps its own owner
  ASSERT_NE(gcm, nullptr);
  const CryptoBytes plain = seededBytes(100, 62), iv = seededBytes(12, 63);
  CryptoBytes sealed(100), tag(16), back(100);
  ASSERT_EQ(sym_crypto_encrypt(gcm, plain.data(), 100, iv.data(), 12, nullptr, 0, sealed.data(),
                               100, tag.data(), 16),
            100u);
  ASSERT_EQ(sym_crypto_decrypt(gcm, sealed.data(), 100, iv.data(), 12, nullptr, 0, back.data(), 100,
                               tag.data(), 16),
            100u);
  EXPECT_EQ(back, plain);
  // Flips one bit in the last tag byte to show that refusal also comes through the handle layer as
  // 0.
  tag[15] ^= 1;
  EXPECT_EQ(sym_crypto_decrypt(gcm, sealed.data(), 100, iv.data(), 12, nullptr, 0, back.data(), 100,
                               tag.data(), 16),
            0u);
  sym_crypto_free(gcm);

  // The key length is 4, so the terminating NUL of the literal is not part of the key. The
  // expected value is the HMAC listed for id 3 in the digest table.
  DigestHandle* md = hmac_create(3, reinterpret_cast<const uint8_t*>("Jefe"), 4);
  ASSERT_NE(md, nullptr);
  EXPECT_EQ(digest_size(md), 32u);
  const std::string msg = "what do ya want for nothing?";
  ASSERT_TRUE(digest_update(md, reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  CryptoBytes mac(32);
  ASSERT_TRUE(digest_final(md, mac.data()));
  EXPECT_EQ(toHex(mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  digest_free(md);

  CryptoBytes r1(32), r2(32);
  EXPECT_EQ(crypto_random_bytes(r1.data(), 32), 1);
  EXPECT_EQ(crypto_random_bytes(r2.data(), 32), 1);
  // Two equal draws of 32 random bytes are practically impossible, so equality would mean that the
  // buffers were not filled with fresh data.
  EXPECT_NE(r1, r2);
}

TEST(CryptoHandleTest, PublicKeyCopiesNeverOverrun) {
  AsymKeyHandle* key = asym_key_generate_ec(256);
  ASSERT_NE(key, nullptr);
  // This length leaves out the terminating NUL, so a caller who wants a C string must allocate one
  // byte more.
  const size_t len = asym_key_public_length(key);
  ASSERT_GT(len, 0u);

  auto exact = std::make_unique<char[]>(len);
  EXPECT_EQ(asym_key_get_public(key, exact.get(), len), len);  // no room for the NUL
  auto withNul = std::make_unique<char[]>(len + 1);
  // The return value counts the bytes written, including the NUL when there is room for it: len +
  // 1 here, len for the exact buffer and 5 for the tiny one. Only a result above len means that
  // the text is terminated.
  EXPECT_EQ(asym_key_get_public(key, withNul.get(), len + 1), len + 1);
  EXPECT_EQ(withNul[len], '\0');
  EXPECT_EQ(std::string(exact.get(), len), std::string(withNul.get()));
  auto tiny = std::make_unique<char[]>(5);
  EXPECT_EQ(asym_key_get_public(key, tiny.get(), 5), 5u);

  // Built from the terminated copy, because the exact-size buffer has no NUL to stop at.
  const std::string text(withNul.get());
  const size_t rawLen = ec_public_raw_length(text.data(), text.size());
  ASSERT_EQ(rawLen, 65u);
  auto raw = std::make_unique<uint8_t[]>(65);
  EXPECT_EQ(ec_public_raw_get(text.data(), text.size(), raw.get(), 65), 65u);
  EXPECT_EQ(ec_public_text_length(raw.get(), 65), len);
  auto back = std::make_unique<char[]>(len + 1);
  // Follows the same counting as the key's own text: the length call leaves out the NUL and the
  // copy includes it.
  EXPECT_EQ(ec_public_text_get(raw.get(), 65, back.get(), len + 1), len + 1);
  EXPECT_EQ(std::string(back.get()), text);

  // The same key read back into an empty handle.
  AsymKeyHandle* copy = asym_key_create_ec2();
  ASSERT_TRUE(asym_key_set_public(copy, reinterpret_cast<const uint8_t*>(text.data()), len));
  EXPECT_EQ(asym_key_public_length(copy), len);

  // ECDH through handles; the agreement handle is reusable.
  AsymKeyHandle* other = asym_key_generate_ec(256);
  KeyAgreementHandle* agreement = key_agreement_create();
  CryptoBytes s1(32), s2(32);
  // Takes the private side first and the public side second. The copy was loaded from text and has
  // only a public half, so it can serve as the peer here but fails as the first key below.
  EXPECT_EQ(key_agreement_compute(agreement, other, copy, s1.data(), 32), 32u);
  EXPECT_EQ(key_agreement_compute(agreement, key, other, s2.data(), 32), 32u);
  EXPECT_EQ(s1, s2);
  EXPECT_EQ(key_agreement_compute(agreement, copy, other, s2.data(), 32), 0u);  // no private key
  key_agreement_free(agreement);
  asym_key_free(other);
  asym_key_free(copy);
  asym_key_free(key);
}

}  // namespace
}  // namespace zorva::commons
