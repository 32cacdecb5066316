#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/service_log_capture.h"
#include "rtc/signaling/vos_cipher.h"

namespace zorva::rtc {
namespace {

TEST(VosCipher, ScramblesEveryByteWithTheKeyAndBack) {
  std::string plain;
  for (int i = 0; i < 256; ++i) plain += static_cast<char>(i);
  std::string scrambled = "old content";
  ASSERT_EQ(0, VosCipher::encrypt(plain.data(), static_cast<int>(plain.size()), scrambled));
  ASSERT_EQ(plain.size(), scrambled.size());
  for (size_t i = 0; i < plain.size(); ++i) {
    EXPECT_EQ(static_cast<uint8_t>(plain[i] ^ kVosCipherDefaultKey), static_cast<uint8_t>(scrambled[i]));
  }
  std::vector<uint8_t> back = {1, 2, 3};
  ASSERT_EQ(0, VosCipher::decrypt(scrambled, back));
  EXPECT_EQ(plain, std::string(back.begin(), back.end()));

  std::vector<uint8_t> fromText;
  ASSERT_EQ(0, VosCipher::encrypt(plain, fromText));
  EXPECT_EQ(scrambled, std::string(fromText.begin(), fromText.end()));
}

TEST(VosCipher, KeyIsASetting) {
  ASSERT_EQ(kVosCipherDefaultKey, vosCipherKey());
  setVosCipherKey(0x3c);
  std::vector<uint8_t> out;
  EXPECT_EQ(0, VosCipher::encrypt(std::string("\x00\xff", 2), out));
  EXPECT_EQ((std::vector<uint8_t>{0x3c, 0xc3}), out);
  setVosCipherKey(kVosCipherDefaultKey);
}

TEST(VosCipher, EmptyInputIsRefusedWithItsLogLine) {
  zorva::testing::ServiceLogCapture logs;
  std::string out = "kept";
  EXPECT_EQ(-2, VosCipher::encrypt(nullptr, 4, out));
  EXPECT_EQ(-2, VosCipher::encrypt("abc", 0, out));
  EXPECT_EQ(-2, VosCipher::encrypt("abc", -1, out));
  EXPECT_EQ("kept", out);
  std::vector<uint8_t> bytes = {9};
  EXPECT_EQ(-2, VosCipher::encrypt(std::string(), bytes));
  EXPECT_EQ(-2, VosCipher::decrypt(std::string(), bytes));
  EXPECT_EQ(std::vector<uint8_t>{9}, bytes);
  EXPECT_EQ(4, logs.count("[vos]encryption input argument is invalid"));
  EXPECT_EQ(1, logs.count("[vos]decryption input argument is invalid"));
}

}  // namespace
}  // namespace zorva::rtc
