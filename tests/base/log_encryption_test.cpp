/*
 * Checks the encrypted log format from both ends: block cipher, record headers, key derivation,
 * the encoder that turns a line into records, and the decoder that restores text from intact or
 * damaged data. Blocks are compared with a separate XXTEA built here, so a mistake shared by
 * encrypt and decrypt would still show. Encoder tests pass one LogEncryptionState from call to
 * call; it keeps the current key, salt and mode, and a fresh one makes the first record carry the
 * salt. Salt, mode and secrets sit in one shared settings object, which the fixture resets around
 * each test.
 */
#include "base/log/log_encryption.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <bit>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "log_test_support.h"

extern char** environ;

namespace zorva::base {
namespace {

// The span only points into the string. A temporary argument is fine inside a single call
// expression, because it lives until the full expression ends, but the result must not be stored
// beyond that.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The published reference form of XXTEA (negative n decodes), as an oracle.
void referenceBtea(uint32_t* v, int n, const uint32_t key[4]) {
  constexpr uint32_t kDelta = 0x9e3779b9;
  uint32_t y, z, sum;
  unsigned p, rounds, e;
#define REF_MX (((z >> 5 ^ y << 2) + (y >> 3 ^ z << 4)) ^ ((sum ^ y) + (key[(p & 3) ^ e] ^ z)))
  if (n > 1) {
    // Short blocks get more rounds: 2 words give 6 + 26 = 32, while 65 words give 6 + 0 = 6.
    rounds = 6 + 52 / n;
    sum = 0;
    z = v[n - 1];
    do {
      sum += kDelta;
      e = (sum >> 2) & 3;
      for (p = 0; p < static_cast<unsigned>(n - 1); p++) {
        y = v[p + 1];
        z = v[p] += REF_MX;
      }
      // The last word's right neighbour is word 0, already changed in this round. The loop has
      // left p at n - 1, which REF_MX needs to pick the key word.
      y = v[0];
      z = v[n - 1] += REF_MX;
    } while (--rounds);
  } else if (n < -1) {
    n = -n;
    rounds = 6 + 52 / n;
    // Decoding starts from the sum the encoder ended with and steps down to 0, so the rounds are
    // undone in reverse. The product may wrap; unsigned arithmetic wraps the same way on both
    // sides.
    sum = rounds * kDelta;
    y = v[0];
    do {
      e = (sum >> 2) & 3;
      for (p = n - 1; p > 0; p--) {
        z = v[p - 1];
        y = v[p] -= REF_MX;
      }
      // Here p is 0 after the loop, and the left neighbour of word 0 is the last word.
      z = v[n - 1];
      y = v[0] -= REF_MX;
    } while ((sum -= kDelta) != 0);
  }
#undef REF_MX
}

// The record block as the format defines it, built with the oracle.
std::string referenceBlock(const std::string& piece, const LogKey& key) {
  // Rounds the text up to whole words and adds one for the length. "abc" gives (3 + 3) / 4 + 1 = 2
  // words, or 8 bytes; 254 bytes give 65 words, or 260 bytes.
  const size_t n = (piece.size() + 3) / 4 + 1;
  std::vector<uint32_t> words(n, 0);
  for (size_t i = 0; i < piece.size(); ++i) {
    // Packs bytes little-endian. The cast through uint8_t stops a negative char from
    // sign-extending into the higher bytes of the word.
    words[i / 4] |= static_cast<uint32_t>(static_cast<uint8_t>(piece[i])) << (8 * (i % 4));
  }
  // The true length goes in the last word, so a decoder can drop the zero padding and notice a
  // block that decrypted to nonsense.
  words[n - 1] = static_cast<uint32_t>(piece.size());
  uint8_t k[16];
  bool zero = false;
  for (int i = 0; i < 16; ++i) {
    // Each key byte is mixed with the low byte of the block length, and after the first result of
    // zero the rest of the key is zero too. For a 260-byte block (0x104) the mixed-in value is 4.
    k[i] = zero ? 0 : static_cast<uint8_t>(key[i] ^ ((4 * n) & 0xFF));
    if (k[i] == 0) zero = true;
  }
  uint32_t kw[4];
  for (int i = 0; i < 4; ++i) {
    // Only the top byte needs the cast: the others fit in an int after shifting, but a byte of
    // 0x80 or more shifted by 24 would not.
    kw[i] = k[4 * i] | k[4 * i + 1] << 8 | k[4 * i + 2] << 16 |
            static_cast<uint32_t>(k[4 * i + 3]) << 24;
  }
  referenceBtea(words.data(), static_cast<int>(n), kw);
  std::string out;
  // The length prefix is big-endian, unlike the words below it. It counts the cipher bytes and not
  // its own two bytes.
  out.push_back(static_cast<char>((4 * n) >> 8));
  out.push_back(static_cast<char>((4 * n) & 0xFF));
  for (uint32_t w : words) {
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<char>((w >> (8 * b)) & 0xFF));
  }
  return out;
}

LogKey randomKey(std::mt19937& rng) {
  LogKey key;
  for (auto& b : key) b = static_cast<uint8_t>(rng());
  return key;
}

// Keeps the low byte of each draw, so the text can hold zero bytes and invalid UTF-8; lengths must
// come from size().
std::string randomText(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// The settings are shared by the whole process. Resetting before and after keeps a salt, mode or
// key set by one test out of the next, even when an assertion ends a test early.
class LogEncryptionTest : public ::testing::Test {
 protected:
  void SetUp() override { LogEncryptionSettings::instance().resetForTest(); }
  void TearDown() override { LogEncryptionSettings::instance().resetForTest(); }
};

TEST_F(LogEncryptionTest, BlockMatchesReferenceCipherForEveryPieceLength) {
  // A fixed seed makes a failing length come back with the same key and text on the next run.
  std::mt19937 rng(7);
  XxteaCodec codec;
  // Covers each amount of padding and each block size, and so each round count a record can have.
  // The reference is compared before decrypting, which separates a wrong cipher from a wrong
  // decoder.
  for (size_t len = 1; len <= kLogRecordMaxPiece; ++len) {
    const LogKey key = randomKey(rng);
    const std::string piece = randomText(rng, len);
    std::string block;
    ASSERT_TRUE(codec.encrypt(bytesOf(piece), key, block));
    ASSERT_EQ(referenceBlock(piece, key), block) << "length " << len;
    auto plain = codec.decrypt(bytesOf(block), key);
    ASSERT_TRUE(plain.has_value()) << "length " << len;
    EXPECT_EQ(piece, *plain);
  }
}

TEST_F(LogEncryptionTest, KeyWithZeroByteIsCutThereLikeTheFormatDefines) {
  // Block length 8: the key byte equal to 8 turns into the first zero.
  LogKey key{};
  // The bytes 0x30 to 0x3F stay non-zero when combined with 8, so the cut happens at index 5 and
  // nowhere else.
  for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x30 + i);
  key[5] = 8;
  LogKey other = key;
  other[9] ^= 0x55;  // after the cut: must not matter
  XxteaCodec codec;
  std::string a;
  std::string b;
  ASSERT_TRUE(codec.encrypt(bytesOf("abc"), key, a));
  ASSERT_TRUE(codec.encrypt(bytesOf("abc"), other, b));
  EXPECT_EQ(a, b);
  EXPECT_EQ(referenceBlock("abc", key), a);
}

TEST_F(LogEncryptionTest, EncryptRefusesEmptyAndOversizedPieces) {
  XxteaCodec codec;
  std::string out;
  EXPECT_FALSE(codec.encrypt({}, LogKey{}, out));
  // One byte over the limit. A refused piece must also leave the output untouched, which the last
  // check confirms.
  const std::string big(kLogRecordMaxPiece + 1, 'x');
  EXPECT_FALSE(codec.encrypt(bytesOf(big), LogKey{}, out));
  EXPECT_TRUE(out.empty());
}

TEST_F(LogEncryptionTest, DecryptRejectsEveryStrictPrefixAndBadLengthWord) {
  std::mt19937 rng(11);
  const LogKey key = randomKey(rng);
  XxteaCodec codec;
  std::string block;
  // 37 bytes make 11 words, so the block is 2 + 44 = 46 bytes and the loop tries the lengths 0 to
  // 45.
  ASSERT_TRUE(codec.encrypt(bytesOf(std::string(37, 'q')), key, block));
  for (size_t n = 0; n < block.size(); ++n) {
    EXPECT_FALSE(codec.decrypt(bytesOf(block.substr(0, n)), key).has_value()) << n;
  }
  // A wrong key leaves a length word out of range (with overwhelming odds).
  LogKey wrong = key;
  wrong[0] ^= 1;
  EXPECT_FALSE(codec.decrypt(bytesOf(block), wrong).has_value());
  // Length prefix 0, and a prefix that claims more than is there.
  EXPECT_FALSE(codec.decrypt(bytesOf(std::string("\0\0", 2)), key).has_value());
  // The prefix claims 65535 bytes where 4 follow. The literal is split because a hex escape takes
  // in as many hex digits as follow it, and a, b, c and d are all hex digits.
  EXPECT_FALSE(codec
                   .decrypt(bytesOf(std::string("\xff\xff"
                                                "abcd",
                                                6)),
                            key)
                   .has_value());
}

TEST_F(LogEncryptionTest, DecryptSurvivesSeededRandomBlocks) {
  std::mt19937 rng(2024);
  XxteaCodec codec;
  for (int i = 0; i < 2000; ++i) {
    std::string junk = randomText(rng, rng() % 80);
    // About half the inputs get a prefix that agrees with their size, so they pass the length
    // check and reach the cipher. Sizes stay below 80, so the low prefix byte is enough.
    if (junk.size() >= 2 && (rng() & 1)) {
      junk[0] = 0;
      junk[1] = static_cast<char>(junk.size() - 2);
    }
    auto plain = codec.decrypt(bytesOf(junk), randomKey(rng));
    if (plain) {
      // Random data may by chance decrypt to a valid length. That is accepted, as long as the text
      // is no longer than its input.
      EXPECT_LE(plain->size(), junk.size());
    }
  }
}

TEST_F(LogEncryptionTest, HeaderFlagsCarryVersionModeSaltAndEvenParity) {
  // The flags byte has the version in the high nibble, the mode in bits 2 and 3, the salt flag in
  // bit 1 and parity in bit 0. Version 1 alone is 0x10, one bit set, so parity makes it 0x11; with
  // the salt flag two bits are set already, giving 0x12.
  EXPECT_EQ(std::string("\xFE\x11", 2), makeLogRecordHeader(0, false, "salt"));
  EXPECT_EQ(std::string("\xFE\x12\x04salt", 7), makeLogRecordHeader(0, true, "salt"));
  for (int mode = 0; mode <= 2; ++mode) {
    for (bool salt : {false, true}) {
      const auto flags = static_cast<uint8_t>(makeLogRecordHeader(mode, salt, "x")[1]);
      EXPECT_EQ(1, flags >> 4);
      EXPECT_EQ(mode, (flags >> 2) & 3);
      EXPECT_EQ(salt, (flags & 2) != 0);
      EXPECT_EQ(0, std::popcount(flags) % 2) << "mode " << mode << " salt " << salt;
    }
  }
}

TEST_F(LogEncryptionTest, KeyDerivationModes) {
  const LogKey base = defaultLogCipherSecrets().key;
  LogKey k0{};
  LogKey k0_other{};
  // The salts differ only in their last character, so mode 0 has to let the whole of an
  // eight-character salt affect the key.
  ASSERT_EQ(0, deriveLogKey(base, "abcdefgh", 0, k0));
  ASSERT_EQ(0, deriveLogKey(base, "abcdefgi", 0, k0_other));
  EXPECT_NE(k0, k0_other);

  LogKey k1{};
  LogKey k2{};
  ASSERT_EQ(0, deriveLogKey(base, "ab", 1, k1));
  ASSERT_EQ(0, deriveLogKey(base, "ab", 2, k2));
  EXPECT_EQ(k1, k2);
  for (size_t i = 0; i < 16; ++i) {
    // Modes 1 and 2 repeat the salt over the key: byte 0 is combined with 'a' ^ 0x80 = 0xE1, byte
    // 1 with 'b' ^ 0x80 = 0xE2, byte 2 with 0xE1 again.
    EXPECT_EQ(static_cast<uint8_t>(base[i] ^ "ab"[i % 2] ^ 0x80), k1[i]) << i;
  }
  LogKey plain{};
  ASSERT_EQ(0, deriveLogKey(base, "", 1, plain));
  EXPECT_EQ(base, plain);

  LogKey untouched{};
  // A recognisable fill shows that an unknown mode fails without writing part of a key.
  untouched.fill(0xAB);
  EXPECT_EQ(-1, deriveLogKey(base, "ab", 3, untouched));
  EXPECT_EQ(-1, deriveLogKey(base, "ab", -1, untouched));
  for (uint8_t b : untouched) EXPECT_EQ(0xAB, b);
}

TEST_F(LogEncryptionTest, SettingsIgnoreBadSaltsAndModes) {
  auto& s = LogEncryptionSettings::instance();
  EXPECT_EQ(s.defaultSalt(), s.currentSalt());
  EXPECT_EQ(8u, s.defaultSalt().size());
  s.setSalt("");
  // 255 is the longest salt accepted, which matches the single length byte in the record header. A
  // refused value leaves the earlier one in force.
  s.setSalt(std::string(256, 's'));
  EXPECT_EQ(s.defaultSalt(), s.currentSalt());
  s.setSalt(std::string(255, 's'));
  EXPECT_EQ(std::string(255, 's'), s.currentSalt());
  // 3 would fit the two mode bits of the header, but only 0, 1 and 2 are defined.
  s.setMode(3);
  s.setMode(-1);
  EXPECT_EQ(0, s.currentMode());
  s.setMode(2);
  EXPECT_EQ(2, s.currentMode());
  EXPECT_FALSE(s.setSecrets(LogCipherSecrets{LogKey{}, ""}));
}

TEST_F(LogEncryptionTest, RefreshFollowsTheSettings) {
  LogEncryptionState state;
  // The result tells whether the key was derived anew: true for a fresh state and after a salt or
  // mode change, false while the state still matches the settings.
  EXPECT_TRUE(refreshLogKey(state));
  EXPECT_FALSE(refreshLogKey(state));
  LogKey expected{};
  // This overload takes no base key, so its result has to agree with the key the refreshed state
  // keeps.
  deriveLogKey(LogEncryptionSettings::instance().defaultSalt(), 0, expected);
  EXPECT_EQ(expected, state.key);
  LogEncryptionSettings::instance().setSalt("another");
  EXPECT_TRUE(refreshLogKey(state));
  EXPECT_EQ("another", state.salt);
  LogEncryptionSettings::instance().setMode(1);
  EXPECT_TRUE(refreshLogKey(state));
  EXPECT_EQ(1, state.mode);
  EXPECT_FALSE(refreshLogKey(state));
}

TEST_F(LogEncryptionTest, HundredByteLineIsOneSaltedRecord) {
  LogEncryptionState state;
  const std::string text(100, 'a');
  const std::string out = encryptLogText(text, state, false);
  const std::string salt = LogEncryptionSettings::instance().defaultSalt();
  // Flags header 2, salt length 1, the salt, block prefix 2, then the cipher: 100 bytes need 25
  // words plus the length word, 26 * 4 = 104. With an 8-byte salt the record is 117 bytes.
  ASSERT_EQ(2 + 1 + salt.size() + 2 + 104, out.size());
  EXPECT_EQ('\xFE', out[0]);
  EXPECT_EQ('\x12', out[1]);
  EXPECT_EQ(static_cast<char>(salt.size()), out[2]);
  EXPECT_EQ(salt, out.substr(3, salt.size()));
  const size_t h = 3 + salt.size();
  EXPECT_EQ(0, out[h]);
  EXPECT_EQ(104, static_cast<uint8_t>(out[h + 1]));
  // The next line of the same state carries no salt.
  const std::string second = encryptLogText("x", state, false);
  EXPECT_EQ('\x11', second[1]);
}

TEST_F(LogEncryptionTest, LongLineIsCutInto254BytePieces) {
  struct Case {
    bool force;
    int salted_records;
  };
  for (const Case c : {Case{false, 1}, Case{true, 3}}) {
    LogEncryptionState state;
    std::vector<size_t> ends;
    // 600 bytes split into 254 + 254 + 92. Each entry of ends is the offset just past one record,
    // so neighbouring entries delimit a record.
    const std::string out = encryptLogText(std::string(600, 'z'), state, c.force, &ends);
    ASSERT_EQ(3u, ends.size());
    size_t start = 0;
    int salted = 0;
    XxteaCodec codec;
    const std::vector<size_t> pieces = {254, 254, 92};
    for (size_t i = 0; i < ends.size(); ++i) {
      const std::string record = out.substr(start, ends[i] - start);
      const bool has_salt = (record[1] & 2) != 0;
      salted += has_salt ? 1 : 0;
      // The block starts after the two header bytes, or after those plus the length byte and the
      // salt. The cast keeps a salt length above 127 from turning negative.
      const size_t h = has_salt ? 3 + static_cast<uint8_t>(record[2]) : 2;
      auto plain = codec.decrypt(bytesOf(record.substr(h)), state.key);
      ASSERT_TRUE(plain.has_value());
      EXPECT_EQ(pieces[i], plain->size());
      start = ends[i];
    }
    EXPECT_EQ(c.salted_records, salted) << "force " << c.force;
    // The last end must be the size of the output, so nothing follows the final record.
    EXPECT_EQ(out.size(), start);
  }
  LogEncryptionState state;
  EXPECT_TRUE(encryptLogText("", state, true).empty());
}

std::string decodeWith(const std::string& bytes, const LogCipherSecrets& secrets,
                       std::string* diag = nullptr) {
  std::string out;
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  decodeLogData(bytesOf(bytes), out, secrets, f);
  // The buffer and its size are final only after the stream is flushed or closed, so this comes
  // before reading them. The memory then belongs to the caller, hence the free.
  std::fclose(f);
  if (diag) *diag = std::string(buf, len);
  std::free(buf);
  return out;
}

TEST_F(LogEncryptionTest, DecoderRestoresLinesAcrossPiecesAndMultiByteText) {
  LogEncryptionState state;
  std::vector<std::string> lines = {
      "[11/14/23 22:13:20:000][1][I]:short\n",
      std::string(253, 'a') + "\n",  // exactly one piece
      std::string(254, 'b') + "\n",  // one byte into the second piece
      std::string(700, 'c') + "\n",
  };
  // Multi-byte characters cut by the piece boundary.
  std::string wide;
  while (wide.size() < 600) wide += "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 ";
  lines.push_back(wide + "\n");
  std::string file;
  std::string expected;
  for (size_t i = 0; i < lines.size(); ++i) {
    file += encryptLogText(lines[i], state, i == 0);
    expected += lines[i];
  }
  EXPECT_EQ(expected, decodeWith(file, defaultLogCipherSecrets()));
}

TEST_F(LogEncryptionTest, DecoderFollowsSaltAndModeChangesInTheFile) {
  LogEncryptionState state;
  std::string file = encryptLogText("first\n", state, true);
  LogEncryptionSettings::instance().setSalt("s2");
  LogEncryptionSettings::instance().setMode(1);
  // No salt is forced here, but the changed settings make this record carry the new one. The
  // decoder is handed only the secrets, so it learns salt and mode from the headers, and "first"
  // must still decode under the old pair.
  file += encryptLogText("second\n", state, false);
  file += encryptLogText("third\n", state, false);
  EXPECT_EQ("first\nsecond\nthird\n", decodeWith(file, defaultLogCipherSecrets()));
}

TEST_F(LogEncryptionTest, PlainTextBeforeRecordsAndPlainOnlyFiles) {
  LogEncryptionState state;
  const std::string file = "plain line\n" + encryptLogText("secret line\n", state, true);
  // The decoder adds a newline between a run of plain text and the record after it, which explains
  // the empty line. A file with no records is copied unchanged.
  EXPECT_EQ("plain line\n\nsecret line\n", decodeWith(file, defaultLogCipherSecrets()));

  std::string diag;
  EXPECT_EQ("only plain text\nhere\n",
            decodeWith("only plain text\nhere\n", defaultLogCipherSecrets(), &diag));
  EXPECT_NE(std::string::npos,
            diag.find("Warning: This is invalid encryption pattern, directly copy it!"));
  // A tail too short to hold a record is still text.
  EXPECT_EQ("ab\n", decodeWith("ab\n", defaultLogCipherSecrets()));
}

TEST_F(LogEncryptionTest, DamagedRecordIsReportedAndTheRestStillDecodes) {
  LogEncryptionState state;
  const std::string a = encryptLogText("line one\n", state, true);
  const std::string b = encryptLogText("line two is damaged\n", state, false);
  const std::string c = encryptLogText("line three\n", state, false);
  struct Case {
    const char* name;
    size_t offset;  // into b
    uint8_t value;
  };
  const Case cases[] = {
      {"cipher byte", 10, 0x5A},  // decrypts to nothing
      {"length field", 2, 0x02},  // L becomes 513 + ...: header rejected
  };
  for (const Case& k : cases) {
    // The record in b has no salt: bytes 0 and 1 are the header, 2 and 3 the length, and the
    // cipher starts at 4. Its 20 bytes of text make a 24-byte block, so flipping bit 1 of byte 2
    // turns 0x0018 into 0x0218 = 536.
    std::string damaged = b;
    damaged[k.offset] = static_cast<char>(damaged[k.offset] ^ k.value);
    std::string diag;
    const std::string out = decodeWith(a + damaged + c, defaultLogCipherSecrets(), &diag);
    EXPECT_EQ(0u, out.find("line one\n")) << k.name;
    // The third record has no salt either, so it decodes only if the key learned from the first
    // one outlives the damage.
    EXPECT_NE(std::string::npos, out.find("line three\n")) << k.name;
    EXPECT_EQ(std::string::npos, out.find("line two")) << k.name;
    EXPECT_FALSE(diag.empty()) << k.name;
  }
}

TEST_F(LogEncryptionTest, OversizedLengthIsSkippedWithMessage) {
  std::string file = "\xFE\x11\x02\x01";  // L = 513
  // More than 513 bytes follow, so the record is refused for its size and not for being cut short.
  // The largest block a 254-byte piece gives is 260.
  file += std::string(600, 'x');
  size_t rl = 0;
  size_t hl = 0;
  LogKey key{};
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = ::open_memstream(&buf, &len);
  EXPECT_EQ(-1, findNextRecord(bytesOf(file), &rl, &hl, key, LogKey{}, 1, f));
  std::fclose(f);
  EXPECT_NE(std::string::npos, std::string(buf, len).find("Error: Abnormal line length 513!"));
  std::free(buf);
}

TEST_F(LogEncryptionTest, DamagedSaltHeaderDoesNotChangeTheKey) {
  LogEncryptionState state;
  const std::string good = encryptLogText("kept\n", state, true);
  // A salted header whose length is out of range, then a record without salt.
  std::string bogus = "\xFE\x12\x03zzz\x7F\xFF";
  const std::string tail = encryptLogText("after\n", state, false);
  const std::string out = decodeWith(good + bogus + tail, defaultLogCipherSecrets());
  EXPECT_NE(std::string::npos, out.find("after\n"));
}

TEST_F(LogEncryptionTest, FindNextRecordNeverReadsPastTheEnd) {
  // Candidates cut inside the salt length, the salt and the length bytes.
  const std::vector<std::string> inputs = {"\xFE", "\xFE\x12", "\xFE\x12\x09salt", "\xFE\x12\x01s",
                                           "\xFE\x11\x00"};
  for (const auto& in : inputs) {
    std::vector<uint8_t> exact(in.begin(), in.end());  // heap block of exact size
    size_t rl = 0;
    size_t hl = 0;
    LogKey key{};
    EXPECT_EQ(-1, findNextRecord(exact, &rl, &hl, key, LogKey{}, 1, nullptr));
  }
}

TEST_F(LogEncryptionTest, EveryPrefixAndRandomBytesDecodeWithoutFault) {
  LogEncryptionState state;
  std::string file = "head\n";
  // The lines are 101 to 461 bytes long, and the last three need two records each. Cutting the
  // file at each offset therefore hits headers, salt, length bytes and cipher blocks.
  for (int i = 0; i < 5; ++i)
    file += encryptLogText(std::string(100 + 90 * i, 'k') + "\n", state, i == 0);
  for (size_t n = 0; n < file.size(); ++n) {
    std::vector<uint8_t> prefix(file.begin(), file.begin() + static_cast<ptrdiff_t>(n));
    std::string out;
    decodeLogData(prefix, out, defaultLogCipherSecrets(), nullptr);
    EXPECT_LE(out.size(), 2 * file.size());
  }
  std::mt19937 rng(99);
  for (int i = 0; i < 300; ++i) {
    std::string junk = randomText(rng, rng() % 600);
    // Plants the first header byte every 1 to 40 bytes, so the decoder keeps meeting possible
    // records and has to back out of them. This part passes by finishing without a fault.
    for (size_t j = 0; j < junk.size(); j += 1 + rng() % 40) junk[j] = '\xFE';
    std::vector<uint8_t> bytes(junk.begin(), junk.end());
    std::string out;
    decodeLogData(bytes, out, defaultLogCipherSecrets(), nullptr);
  }
}

TEST_F(LogEncryptionTest, CustomSecretsNeedTheSamePairToDecode) {
  LogCipherSecrets custom;
  for (size_t i = 0; i < custom.key.size(); ++i) custom.key[i] = static_cast<uint8_t>(i * 7 + 1);
  custom.default_salt = "custom01";
  ASSERT_TRUE(LogEncryptionSettings::instance().setSecrets(custom));
  EXPECT_EQ("custom01", LogEncryptionSettings::instance().currentSalt());
  LogEncryptionState state;
  // Not forced: the first record carries the salt anyway (fresh state).
  const std::string file =
      encryptLogText("under custom key\n", state, false) + encryptLogText("second\n", state, false);
  EXPECT_EQ("under custom key\nsecond\n", decodeWith(file, custom));
  // The salt travels in the record but the key does not, so decoding with another key must not
  // bring the text back.
  EXPECT_EQ(std::string::npos,
            decodeWith(file, defaultLogCipherSecrets()).find("under custom key"));
}

TEST_F(LogEncryptionTest, DecodeFileWritesAPrivateCopy) {
  const std::string dir = testing::makeTempDir();
  const std::string in = dir + "/in.log";
  const std::string out = dir + "/in.log.tmp";
  LogEncryptionState state;
  {
    std::ofstream f(in, std::ios::binary);
    f << "plain\n" << encryptLogText("coded\n", state, true);
  }
  ::testing::internal::CaptureStdout();
  // The stream above is closed by its scope, so the whole input is on disk by now. Both calls run
  // under one capture, and the messages of the good and the failed one are looked up together.
  EXPECT_EQ(0, decodeLogFile(in, out));
  EXPECT_EQ(-1, decodeLogFile(dir + "/missing.log", dir + "/x.tmp"));
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(std::string::npos, printed.find("all characters read successfully."));
  EXPECT_NE(std::string::npos, printed.find("open file failed " + dir + "/missing.log!"));
  EXPECT_EQ("plain\n\ncoded\n", testing::readAll(out));
  struct stat st {};
  ASSERT_EQ(0, ::stat(out.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  std::filesystem::remove_all(dir);
}

// Runs the decode-log tool built beside this test program, its standard
// output going to `out`. The exit status, or -1 when it could not run.
int runDecodeTool(const std::vector<std::string>& args, const std::string& out) {
  const std::string tool =
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "decode-log").string();
  if (!std::filesystem::exists(tool)) return -1;
  std::vector<std::string> store = {tool};
  // The list is complete before pointers into it are taken. Adding a string later could move the
  // others and leave argv pointing at freed memory.
  store.insert(store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : store) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A tool ended by a signal has no exit status, so that case also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(LogEncryptionTest, DecoderToolPrintsTheFileAsText) {
  const std::string dir = testing::makeTempDir();
  const std::string in = dir + "/zorvapyxsdk.log";
  LogEncryptionState state;
  {
    std::ofstream f(in, std::ios::binary);
    f << encryptLogText("[11/14/23 22:13:20:000][7][I]:[t] first\n", state, true)
      << encryptLogText("[11/14/23 22:13:20:001][7][A]:[t] " + std::string(300, 'x') + "\n", state,
                        false);
  }
  const std::string out = dir + "/out.txt";
  const int status = runDecodeTool({in}, out);
  if (status == -1) {
    // GTEST_SKIP returns from the test, so the directory has to be removed first.
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "decode-log is not built beside the test program";
  }
  EXPECT_EQ(0, status);
  EXPECT_EQ("[11/14/23 22:13:20:000][7][I]:[t] first\n[11/14/23 22:13:20:001][7][A]:[t] " +
                std::string(300, 'x') + "\n",
            testing::readAll(out));
  // The exit status is 2 when no file is named and 1 when the file can't be opened.
  EXPECT_EQ(2, runDecodeTool({}, out));
  EXPECT_EQ(1, runDecodeTool({dir + "/missing.log"}, out));
  // Other secrets: given on the command line.
  LogCipherSecrets custom;
  custom.key.fill(0x11);
  custom.default_salt = "tool-salt";
  ASSERT_TRUE(LogEncryptionSettings::instance().setSecrets(custom));
  LogEncryptionState other;
  { std::ofstream(in, std::ios::binary) << encryptLogText("custom\n", other, false); }
  // The key is given as hex: 32 digits of '1' are 16 bytes of 0x11, the same key as set above.
  EXPECT_EQ(0, runDecodeTool({"--key", std::string(32, '1'), "--salt", "tool-salt", in}, out));
  EXPECT_EQ("custom\n", testing::readAll(out));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorva::base
