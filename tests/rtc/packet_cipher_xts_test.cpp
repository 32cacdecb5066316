// The XTS packet modes pinned byte for byte: peers decrypt exactly these
// bytes, so any change to the cipher's inner workings must leave them alone.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/signaling/packet_cipher.h"

namespace zorva::rtc {
namespace pcxts {
namespace {

std::vector<uint8_t> bytesOfHex(const std::string& text) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::vector<uint8_t> countingPlain(size_t n) {
  std::vector<uint8_t> p(n);
  for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(i * 7 + 3);
  return p;
}

struct XtsAnswer {
  int code;
  size_t length;  // 40 steals ciphertext; 208 is a 200-byte payload padded
  const char* cipher;
};

const XtsAnswer kXtsAnswers[] = {
    {7, 40,
     "d2232d83996fb0ec9ac676b335b7ab221bac322b6855a1c45d5366c2085f137f178dc95885264305"},
    {7, 208,
     "d2232d83996fb0ec9ac676b335b7ab22178dc95885264305d40d02aae6b3c23453c851bac410030e1a6646b02810d9"
     "c2bf767858079559a38919827c347b59da7410b1c38034ac623966ce97989bba7bc7595b2be0a4744662f0c8f0110c"
     "16acc8e2c8c9bb5d488fadad2b79e3aaa211c3da6c696526c7f51346a76292c6373989d7a3c0214310863d8d17d7a6"
     "a5df54bdc0b177c14109cc92f5442193ce71a69d911954cfca4c550bfc1ba51b719b00980858dbb0fd8c1f24dd1574"
     "aa4fca3d9fa8bd7660963b552199d59f3a462cca"},
    {15, 40,
     "5a05344325fdc130e19c38426e42207398ce78abc8247b53f53c1a9c6a1063f2abf1bbcbc2b30054"},
    {15, 208,
     "5a05344325fdc130e19c38426e422073abf1bbcbc2b30054c8800c84f66f55892cd9b441a28b391166f82d42850c8c"
     "4504df84b693fb7197cb9316628de49a040eafc12823f5c41509cb9a114c2aec68586f2e62abcab74167bfe5a672de"
     "637bc33dcfd303bb6cf93c1b05212e5aee055d679db1066c8665e111bf0a5fe2db79556284f1cbb6e82b7c8f5d338d"
     "009e5348d4d24a49a0227e1f1911cda339e41fa1a594f2d9fa4a77979e093e58d8f8cc97708bbbbc8bb793ff680d0f"
     "d5d2948a854da53d9f69dc5d0bf726bdfc4ba06a"},
};

// Each code keeps one cipher object across all its packets, twice over, so
// state left behind by one packet (a tweak, a chaining value) would show in
// the next one's bytes.
TEST(PacketCipherXts, KnownAnswersHoldPacketAfterPacketAndInPlace) {
  std::vector<uint8_t> salt(32);
  for (size_t i = 0; i < salt.size(); ++i) salt[i] = static_cast<uint8_t>(0xA0 + i);
  for (int code : {7, 15}) {
    AesPacketCipher cipher("app-idroomxts secret", salt, false, code);
    ASSERT_TRUE(cipher.ready());
    for (int pass = 0; pass < 2; ++pass) {
      for (const auto& a : kXtsAnswers) {
        if (a.code != code) continue;
        SCOPED_TRACE("code " + std::to_string(code) + " length " + std::to_string(a.length) +
                     " pass " + std::to_string(pass));
        const std::vector<uint8_t> plain = countingPlain(a.length);
        const std::vector<uint8_t> expected = bytesOfHex(a.cipher);
        ASSERT_EQ(expected.size(), a.length);

        std::vector<uint8_t> out(a.length);
        ASSERT_EQ(static_cast<int>(a.length),
                  cipher.encrypt(plain.data(), plain.size(), out.data(), out.size(), nullptr));
        EXPECT_EQ(expected, out);

        std::vector<uint8_t> buf = plain;
        ASSERT_EQ(static_cast<int>(a.length),
                  cipher.encrypt(buf.data(), buf.size(), buf.data(), buf.size(), nullptr));
        EXPECT_EQ(expected, buf);
        ASSERT_EQ(static_cast<int>(a.length),
                  cipher.decrypt(buf.data(), buf.size(), buf.data(), buf.size(), nullptr));
        EXPECT_EQ(plain, buf);
      }
    }
  }
}

}  // namespace
}  // namespace pcxts
}  // namespace zorva::rtc
