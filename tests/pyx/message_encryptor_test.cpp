/*
 * Checks the AES-GCM encryptor by itself and then the message filter built on it. The encryptor
 * pads plaintext with zeros to whole 16-byte blocks and appends a 16-byte tag; it returns the
 * length written, 0 when the tag or the buffer size fails, and -1 when the call itself is refused.
 * Its decrypt gives the padding back as well. The filter records padding plus tag in the message's
 * overhead, and the receiving side uses that number to restore the original length.
 */
#include "pyx/message/message_encryptor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "pyx/message/pyx_message.h"
#include "zorva/pyx_config.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

using Bytes = std::vector<uint8_t>;

// Reads two digits per byte, so "86c2" becomes 0x86 0xc2. A single digit left at the end is
// ignored.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Fills the whole salt with one byte value. A null key is passed on as it is, which the
// initialisation test needs.
PyxEncryptionConfig makeConfig(int32_t mode, const char* key, uint8_t saltFill) {
  PyxEncryptionConfig config;
  config.encryptionMode = mode;
  config.encryptionKey = key;
  std::memset(config.encryptionSalt, saltFill, sizeof config.encryptionSalt);
  return config;
}

// Encrypts with a fresh buffer sized for the result.
Bytes encrypt(PyxMessageEncryptor& e, const Bytes& plain) {
  // 32 spare bytes always suffice: at most 15 of padding and 16 of tag.
  Bytes out(plain.size() + 32);
  const int32_t n = e.encrypt(plain, out);
  EXPECT_GT(n, 0);
  // A failed call yields an empty result instead of turning a negative length into a huge size.
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A fixed input with its expected output. A change in key derivation, padding or tag placement
// breaks these, and with them the exchange with peers that keep the old format.
struct KnownAnswer {
  const char* label;
  int32_t mode;
  const char* key;
  Bytes salt;
  std::string plaintext;
  const char* hex;  // ciphertext of the zero-padded plaintext, then the tag
};

std::vector<KnownAnswer> knownAnswers() {
  // Bytes 0 to 31, all different, so a salt used in part or in another order changes the result.
  Bytes counting(32);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  return {
      {"AES-128-GCM, 5 bytes", kPyxEncryptionAes128Gcm, "zorva-test-key", counting, "hello",
       "86c2f5443a5fe1fa38985aeb3c280936dba86adfe333cfaa53ea3407c6ac39d5"},
      {"AES-256-GCM, 17 bytes, UTF-8 key", kPyxEncryptionAes256Gcm, "another key \xe2\x9c\x93",
       Bytes(32, 0xa5), "0123456789abcdefg",
       "90dabca2397525015f0399f2845fdcf772f6e5c75d2fb027f464034a6a5250d35a3bb93efa2769d2c02f90260c"
       "dc1155"},
      {"empty key text, 16 bytes", kPyxEncryptionAes128Gcm, "", Bytes(32, 0), std::string(16, 'x'),
       "dfa5d90168f4ca524ea44dccb7202b32888d08923813cdd1ea572a0c5e755639"},
  };
}

TEST(MessageEncryptorTest, KnownAnswersAndRoundTrip) {
  for (const KnownAnswer& k : knownAnswers()) {
    SCOPED_TRACE(k.label);
    PyxEncryptionConfig config = makeConfig(k.mode, k.key, 0);
    std::memcpy(config.encryptionSalt, k.salt.data(), 32);
    PyxMessageEncryptor e;
    ASSERT_TRUE(e.initialize(config));
    const Bytes cipher = encrypt(e, bytesOf(k.plaintext));
    EXPECT_EQ(fromHex(k.hex), cipher);

    Bytes plain(cipher.size());
    const int32_t n = e.decrypt(cipher, plain);
    // The length without the tag but with the padding: "hello" gives 32 bytes of ciphertext and 16
    // back.
    ASSERT_EQ(static_cast<int32_t>(cipher.size() - 16), n);
    plain.resize(static_cast<size_t>(n));
    Bytes expected = bytesOf(k.plaintext);
    expected.resize(plain.size(), 0);  // the padding stays
    EXPECT_EQ(expected, plain);
  }
}

TEST(MessageEncryptorTest, SameSettingsGiveTheSameCiphertextOtherKeysCannotRead) {
  const PyxEncryptionConfig config = makeConfig(kPyxEncryptionAes256Gcm, "shared", 7);
  PyxMessageEncryptor a;
  PyxMessageEncryptor b;
  ASSERT_TRUE(a.initialize(config));
  ASSERT_TRUE(b.initialize(config));
  const Bytes plain = bytesOf("same payload");
  const Bytes cipher = encrypt(a, plain);
  EXPECT_EQ(cipher, encrypt(b, plain));

  // Each configuration differs from the first in one setting: the case of a key letter, the salt,
  // the mode. The call is well formed, so the answer is 0 for a failed tag, not -1.
  for (const PyxEncryptionConfig& other : {makeConfig(kPyxEncryptionAes256Gcm, "Shared", 7),
                                           makeConfig(kPyxEncryptionAes256Gcm, "shared", 8),
                                           makeConfig(kPyxEncryptionAes128Gcm, "shared", 7)}) {
    PyxMessageEncryptor c;
    ASSERT_TRUE(c.initialize(other));
    Bytes out(cipher.size());
    EXPECT_EQ(0, c.decrypt(cipher, out));
  }
}

TEST(MessageEncryptorTest, InitializationRules) {
  PyxMessageEncryptor off;
  EXPECT_TRUE(off.initialize(makeConfig(kPyxEncryptionNone, nullptr, 0)));
  EXPECT_FALSE(off.isInitialized());
  Bytes out(64);
  EXPECT_EQ(-1, off.encrypt(bytesOf("x"), out));
  // 32 bytes is a valid length, one block and a tag, so the -1 comes from the missing
  // initialisation.
  EXPECT_EQ(-1, off.decrypt(Bytes(32), out));

  PyxMessageEncryptor e;
  // A null key is refused, whereas the empty key text among the known answers is accepted.
  EXPECT_FALSE(e.initialize(makeConfig(kPyxEncryptionAes128Gcm, nullptr, 0)));
  EXPECT_FALSE(e.initialize(makeConfig(3, "k", 0)));
  EXPECT_FALSE(e.initialize(makeConfig(-1, "k", 0)));
  // Refused settings leave the object as it was, so the valid call below can still initialise it.
  EXPECT_FALSE(e.isInitialized());
  ASSERT_TRUE(e.initialize(makeConfig(kPyxEncryptionAes128Gcm, "k", 0)));
  const Bytes first = encrypt(e, bytesOf("abc"));
  // A second initialisation derives nothing again.
  EXPECT_TRUE(e.initialize(makeConfig(kPyxEncryptionAes256Gcm, "other", 9)));
  // The second call returned true, yet its mode, key and salt have no effect.
  EXPECT_EQ(first, encrypt(e, bytesOf("abc")));
  // An empty plaintext is refused even when initialised and with room in the buffer.
  EXPECT_EQ(-1, e.encrypt({}, out));
}

TEST(MessageEncryptorTest, RefusesBadLengthsTamperingAndSmallBuffers) {
  PyxMessageEncryptor e;
  ASSERT_TRUE(e.initialize(makeConfig(kPyxEncryptionAes128Gcm, "k", 1)));
  const Bytes cipher = encrypt(e, bytesOf("seventeen bytes!!"));
  // 17 bytes are padded to 32, and the tag makes 48.
  ASSERT_EQ(48u, cipher.size());
  Bytes out(64);

  // A valid length is a multiple of 16 and at least 32. 16 is a tag with no ciphertext; 47 and 49
  // lie on either side of a valid length.
  for (size_t length : {0, 1, 15, 16, 17, 31, 40, 47, 49}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(-1, e.decrypt(Bytes(length, 0), out));
  }
  // Every strict prefix: a length error or a failed tag, never plaintext.
  for (size_t n = 0; n < cipher.size(); ++n) {
    // Of these prefixes just the one of 32 bytes has a valid length and gets as far as the tag
    // check, hence a bound that admits both 0 and -1.
    const Bytes prefix(cipher.begin(), cipher.begin() + static_cast<long>(n));
    EXPECT_LE(e.decrypt(prefix, out), 0) << n;
  }
  // One flipped bit at each position covers the ciphertext in bytes 0 to 31 and the tag in 32 to
  // 47.
  for (size_t i = 0; i < cipher.size(); ++i) {
    Bytes tampered = cipher;
    tampered[i] ^= 0x01;
    EXPECT_EQ(0, e.decrypt(tampered, out)) << i;
  }
  std::mt19937 rng(20240601);
  for (int round = 0; round < 200; ++round) {
    // Lengths from 32 to 80 in steps of 16, all valid. The longest would decrypt to 64 bytes,
    // which out can hold, so the tag alone causes the 0.
    Bytes noise(16 * (2 + rng() % 4));
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    EXPECT_EQ(0, e.decrypt(noise, out));
  }

  // One byte short for both calls: decrypting needs 48 - 16 = 32 and encrypting needs 16 + 16 =
  // 32. A short buffer gives 0, not -1.
  Bytes small(31);
  EXPECT_EQ(0, e.decrypt(cipher, small));
  EXPECT_EQ(0, e.encrypt(bytesOf("0123456789abcdef"), small));
  Bytes exact(32);
  EXPECT_EQ(32, e.encrypt(bytesOf("0123456789abcdef"), exact));
}

// Sender and receiver filters in a test use the same encryptor, so they agree on key and salt.
class EncryptionFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(encryptor_.initialize(makeConfig(kPyxEncryptionAes128Gcm, "room key", 3)));
  }
  static PyxMessage message(const std::string& payload) {
    PyxMessage m;
    m.payload = payload;
    return m;
  }
  PyxMessageEncryptor encryptor_;
};

TEST_F(EncryptionFilterTest, PayloadsTravelPaddedWithTheirOverhead) {
  PyxEncryptionFilter sender(kPyxEncryptionAes128Gcm, encryptor_);
  PyxEncryptionFilter receiver(kPyxEncryptionAes128Gcm, encryptor_);
  // wire is the length rounded up to 16 plus the tag, and overhead is wire minus length: 17 gives
  // 32 + 16 = 48 and 48 - 17 = 31. The overhead therefore stays between 16 and 31.
  struct Case {
    size_t length;
    size_t wire;
    uint8_t overhead;
  } cases[] = {{1, 32, 31}, {15, 32, 17}, {16, 32, 16}, {17, 48, 31}, {33776, 33792, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    std::string payload(c.length, '\0');
    // The pattern starts with a zero byte, so the payload of length 1 is itself just a zero.
    // Stripping trailing zeros would lose it; the overhead keeps it.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
    PyxMessage m = message(payload);
    ASSERT_EQ(0, sender.onSend(m));
    EXPECT_EQ(1, m.encrypted);
    EXPECT_EQ(c.wire, m.payload.size());
    EXPECT_EQ(c.overhead, m.overhead);
    EXPECT_NE(payload, m.payload.substr(0, payload.size()));
    ASSERT_EQ(0, receiver.onReceive(m));
    EXPECT_EQ(payload, m.payload);
  }
  // Beyond the filter's buffer the publish fails.
  PyxMessage big = message(std::string(33777, 'x'));
  // 33777 needs another block, 33792 + 16 = 33808 bytes, which is more than the largest case
  // above.
  EXPECT_EQ(kPyxErrEncryptMessageFailed, sender.onSend(big));
}

TEST_F(EncryptionFilterTest, ReceiveDropsWhatItCannotTrust) {
  PyxEncryptionFilter filter(kPyxEncryptionAes128Gcm, encryptor_);
  PyxMessage sent = message("hello");
  ASSERT_EQ(0, filter.onSend(sent));
  ASSERT_EQ(27, sent.overhead);  // 11 padding bytes and the tag

  // An overhead below the tag size would hand out bytes that were never
  // decrypted; one above tag + 15 is no padding this sender makes.
  for (uint8_t overhead : {0, 1, 15, 32, 255}) {
    PyxMessage m = sent;
    m.overhead = overhead;
    EXPECT_EQ(1, filter.onReceive(m)) << int(overhead);
  }
  PyxMessage tampered = sent;
  tampered.payload[3] ^= 0x40;
  EXPECT_EQ(1, filter.onReceive(tampered));
  PyxMessage truncated = sent;
  // Leaves only as many bytes as a tag takes, with no ciphertext block.
  truncated.payload.resize(16);
  EXPECT_EQ(1, filter.onReceive(truncated));

  // The flag is not what decides: an unflagged message is decrypted too.
  PyxMessage unflagged = sent;
  // The receiving filter goes by its own mode, so clearing the flag does not get a message past
  // decryption.
  unflagged.encrypted = 0;
  EXPECT_EQ(0, filter.onReceive(unflagged));
  EXPECT_EQ("hello", unflagged.payload);
}

TEST_F(EncryptionFilterTest, ModeNoneSendsClearAndDropsEncryptedMessages) {
  // The encryptor is ready for use, so it is the filter's mode that keeps the payload clear.
  PyxEncryptionFilter filter(kPyxEncryptionNone, encryptor_);
  PyxMessage m = message("plain");
  EXPECT_EQ(0, filter.onSend(m));
  EXPECT_EQ("plain", m.payload);
  EXPECT_EQ(0, m.encrypted);
  EXPECT_EQ(0, filter.onReceive(m));
  m.encrypted = 1;
  EXPECT_EQ(1, filter.onReceive(m));

  // Encryption configured but never initialised: the publish fails.
  PyxMessageEncryptor uninitialised;
  // A mode that asks for encryption must not fall back to clear text when the encryptor cannot
  // work.
  PyxEncryptionFilter broken(kPyxEncryptionAes256Gcm, uninitialised);
  PyxMessage n = message("x");
  EXPECT_EQ(kPyxErrEncryptMessageFailed, broken.onSend(n));
}

}  // namespace
}  // namespace zorva::pyx
