#include "transport/obfuscator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "transport/log_capture.h"

namespace transport {
namespace {

using Bytes = std::vector<uint8_t>;
using testing::LogCapture;

constexpr uint32_t kKey = 0x1f2e3d4c;

// A seeded source, so that the random bytes of each side are known.
ObfuscatorRandom seeded(uint32_t seed) {
  auto rng = std::make_shared<std::mt19937>(seed);
  return [rng] { return static_cast<uint32_t>((*rng)()); };
}

ObfuscatorSettings baseSettings(uint32_t key = kKey) {
  ObfuscatorSettings s;
  s.key = key;
  return s;
}

ObfuscatorSettings deployedSettings(uint32_t key = kKey) {
  ObfuscatorSettings s = baseSettings(key);
  DefaultSettings(s);
  return s;
}

Bytes payload(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// Obfuscates a copy of `in` and returns the wire bytes.
Bytes obfuscate(IBufferObfuscator& o, const Bytes& in) {
  Bytes work = in;
  uint8_t* p = work.data();
  size_t n = work.size();
  o.Obfuscate(p, n);
  return Bytes(p, p + n);
}

// Restores a copy of `wire`; nullopt-like flag in `ok`.
Bytes restore(IBufferObfuscator& o, const Bytes& wire, bool& ok) {
  Bytes work = wire;
  uint8_t* p = work.data();
  size_t n = work.size();
  ok = o.Restore(p, n);
  EXPECT_GE(p, work.data());
  EXPECT_LE(p + n, work.data() + work.size());
  return ok ? Bytes(p, p + n) : Bytes();
}

// ---- settings and factory ----------------------------------------------------------------

TEST(ObfuscatorSettingsTest, BaseAndDeployedDefaults) {
  const ObfuscatorSettings base;
  EXPECT_EQ(base.type, 1u);
  EXPECT_EQ(base.key, 0xffffffffu);
  EXPECT_EQ(base.padCount, 256u);
  EXPECT_EQ(base.padLength, 8u);
  EXPECT_EQ(base.front.size(), 1u);
  EXPECT_EQ(base.frontRandomCount, 0);
  EXPECT_EQ(base.randomIndex, 1);
  EXPECT_EQ(base.maxPadding, 100);
  EXPECT_EQ(base.paddingCheckSize, 5);
  EXPECT_EQ(base.maxPaddedLength, 1300u);

  ObfuscatorSettings s;
  s.type = 0;
  s.padCount = 3;
  s.padLength = 1;
  s.key = 77;
  s.maxPadding = 9;
  DefaultSettings(s);
  EXPECT_EQ(s.type, 1u);
  EXPECT_EQ(s.padCount, 256u);
  EXPECT_EQ(s.padLength, 8u);
  EXPECT_EQ(s.front.size(), 3u);
  EXPECT_EQ(s.frontRandomCount, 8);
  EXPECT_EQ(s.key, 77u);
  EXPECT_EQ(s.maxPadding, 9);

  ObfuscatorSettings p;
  p.padCount = 1;
  p.padLength = 2;
  p.type = 0;
  DefaultPadSettings(p);
  EXPECT_EQ(p.padCount, 256u);
  EXPECT_EQ(p.padLength, 8u);
  EXPECT_EQ(p.type, 0u);
  EXPECT_EQ(p.front.size(), 1u);
}

TEST(ObfuscatorFactoryTest, MakesOnlyWhatTheSettingsAllow) {
  struct Case {
    const char* what;
    uint32_t type;
    uint32_t key;
    uint32_t padCount;
    uint32_t padLength;
    bool made;
  };
  const Case cases[] = {
      {"udh", 1, kKey, 256, 8, true},
      {"plain", 0, kKey, 256, 8, true},
      {"key with all bits set", 1, 0xffffffffu, 256, 8, false},
      {"plain without key", 0, 0xffffffffu, 256, 8, false},
      {"unknown type", 2, kKey, 256, 8, false},
      {"no pads", 1, kKey, 0, 8, false},
      {"empty pads", 0, kKey, 256, 0, false},
      {"too many pads", 1, kKey, kObfuscatorMaxPadCount + 1, 1, false},
      {"pads too long", 1, kKey, 1, kObfuscatorMaxPadLength + 1, false},
      {"table too large", 1, kKey, 4096, 2048, false},
      {"largest table", 1, kKey, 1024, 1024, true},
      {"key zero", 1, 0, 256, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ObfuscatorSettings s;
    s.type = c.type;
    s.key = c.key;
    s.padCount = c.padCount;
    s.padLength = c.padLength;
    const auto o = createBufferObfuscator(s, seeded(1));
    EXPECT_EQ(o != nullptr, c.made);
    if (o && c.type == 1) {
      EXPECT_NE(dynamic_cast<BufferObfuscatorUdh*>(o.get()), nullptr);
    }
    if (o && c.type == 0) {
      EXPECT_NE(dynamic_cast<BufferObfuscatorPlain*>(o.get()), nullptr);
    }
  }
}

TEST(ObfuscatorFactoryTest, TheSharedKeyNeverReachesTheLogInTheClear) {
  LogCapture logs;
  ObfuscatorSettings s = deployedSettings(3141592653u);
  const auto o = createBufferObfuscator(s, seeded(1));
  ASSERT_NE(o, nullptr);
  ASSERT_TRUE(logs.contains("[udh-obfus] BufferObfuscatorUdh init, shared key="));
  EXPECT_FALSE(logs.contains("3141592653"));
  EXPECT_TRUE(logs.contains("max_padding_len=100"));
  EXPECT_TRUE(logs.contains("udh_front size=3"));
  EXPECT_EQ(logs.levelOf("BufferObfuscatorUdh init"), 1);
}

// ---- pad table ----------------------------------------------------------------------------

TEST(ObfuscationPadTableTest, PadsFollowFromTheKeyAlone) {
  ObfuscatorSettings s = baseSettings();
  s.padLength = 10;  // a shorter last step of two bytes
  const ObfuscationPadTable a(s, true, seeded(1));
  const ObfuscationPadTable b(s, true, seeded(2));
  s.key = kKey + 1;
  const ObfuscationPadTable c(s, true, seeded(1));

  // The first pad is built from the generator's first outputs: its first
  // word is the first output whose low 16 bits are not zero.
  std::mt19937 ref(kKey);
  uint32_t first = ref();
  while ((first & 0xffff) == 0) first = ref();
  const uint32_t second = ref();
  const uint32_t third = ref();
  const Bytes expected = {
      static_cast<uint8_t>(first),        static_cast<uint8_t>(first >> 8),
      static_cast<uint8_t>(first >> 16),  static_cast<uint8_t>(first >> 24),
      static_cast<uint8_t>(second),       static_cast<uint8_t>(second >> 8),
      static_cast<uint8_t>(second >> 16), static_cast<uint8_t>(second >> 24),
      static_cast<uint8_t>(third),        static_cast<uint8_t>(third >> 8),
  };
  EXPECT_EQ(a.PadForTest(0), expected);
  for (size_t i = 0; i < 256; ++i) {
    EXPECT_EQ(a.PadForTest(i), b.PadForTest(i));
    EXPECT_EQ(a.PadForTest(i).size(), 10u);
  }
  EXPECT_NE(a.PadForTest(0), c.PadForTest(0));
}

TEST(ObfuscationPadTableTest, RandomBytesComeFromTheReseededPool) {
  ObfuscatorSettings s = baseSettings();
  ObfuscationPadTable a(s, true, seeded(5));
  ObfuscationPadTable b(s, true, seeded(5));
  ObfuscationPadTable c(s, true, seeded(6));
  Bytes fromA, fromB, fromC;
  for (int i = 0; i < 512; ++i) {
    fromA.push_back(a.RandomByte());
    fromB.push_back(b.RandomByte());
    fromC.push_back(c.RandomByte());
  }
  EXPECT_EQ(fromA, fromB);
  EXPECT_NE(fromA, fromC);
  // The cursor runs over 256 pool bytes.
  EXPECT_TRUE(std::equal(fromA.begin(), fromA.begin() + 256, fromA.begin() + 256));

  s.maxPadding = 0;
  ObfuscationPadTable none(s, true, seeded(5));
  ObfuscationPadTable noPool(baseSettings(), false, seeded(5));
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(none.RandomByte(), 0);
    EXPECT_EQ(noPool.RandomByte(), 0);
  }
}

// ---- plain ---------------------------------------------------------------------------------

TEST(BufferObfuscatorPlainTest, TwiceRestoresAndLengthsPickPads) {
  ObfuscatorSettings s = baseSettings();
  s.type = 0;
  const auto o = createBufferObfuscator(s, seeded(1));
  ASSERT_NE(o, nullptr);
  const Bytes in = payload(40, 1);
  const Bytes once = obfuscate(*o, in);
  ASSERT_EQ(once.size(), in.size());
  EXPECT_NE(once, in);
  EXPECT_EQ(obfuscate(*o, once), in);
  bool ok = false;
  EXPECT_EQ(restore(*o, once, ok), in);
  EXPECT_TRUE(ok);

  // Zero bytes show the pad itself; lengths 8 and 9 use different pads.
  const Bytes p8 = obfuscate(*o, Bytes(8, 0));
  const Bytes p9 = obfuscate(*o, Bytes(9, 0));
  EXPECT_NE(p8, Bytes(p9.begin(), p9.begin() + 8));
}

// ---- udh -----------------------------------------------------------------------------------

struct UdhCase {
  const char* what;
  std::vector<uint8_t> front;
  uint8_t frontRandomCount;
  uint8_t randomIndex;
  uint8_t maxPadding;
  uint32_t padLength;
};

const UdhCase kUdhCases[] = {
    {"deployed", {0x17, 0x03, 0x03}, 8, 1, 100, 8},
    {"base", {0x16}, 0, 1, 100, 8},
    {"no padding", {0x16}, 0, 1, 0, 8},
    {"no front", {}, 0, 1, 100, 8},
    {"no index", {0x16}, 3, 0, 100, 8},
    {"neither", {}, 0, 0, 100, 8},
    {"front longer than 8", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 2, 1, 255, 3},
    {"odd pads", {0x16}, 0, 1, 200, 5},
};

ObfuscatorSettings settingsOf(const UdhCase& c) {
  ObfuscatorSettings s = baseSettings();
  s.front = c.front;
  s.frontRandomCount = c.frontRandomCount;
  s.randomIndex = c.randomIndex;
  s.maxPadding = c.maxPadding;
  s.padLength = c.padLength;
  return s;
}

TEST(BufferObfuscatorUdhTest, RoundTripOfEveryLengthBetweenPeers) {
  for (const UdhCase& c : kUdhCases) {
    SCOPED_TRACE(c.what);
    // Two sides with the same key and different random sources.
    const auto sender = createBufferObfuscator(settingsOf(c), seeded(11));
    const auto receiver = createBufferObfuscator(settingsOf(c), seeded(12));
    ASSERT_NE(sender, nullptr);
    for (size_t len = 1; len <= 1400; ++len) {
      const Bytes in = payload(len, static_cast<uint32_t>(len));
      const Bytes wire = obfuscate(*sender, in);
      bool ok = false;
      const Bytes back = restore(*receiver, wire, ok);
      ASSERT_TRUE(ok) << len;
      ASSERT_EQ(back, in) << len;
    }
  }
}

TEST(BufferObfuscatorUdhTest, WireLayout) {
  ObfuscatorSettings s = deployedSettings();
  s.maxPadding = 0;  // no random bytes: front and index are zero
  const auto o = createBufferObfuscator(s, seeded(3));
  const Bytes in = payload(20, 4);
  const Bytes wire = obfuscate(*o, in);
  // 8 front bytes, index, padding length 0, data.
  ASSERT_EQ(wire.size(), 8u + 1 + 1 + 20);
  EXPECT_EQ(Bytes(wire.begin(), wire.begin() + 9), Bytes(9, 0));
  const Bytes same = obfuscate(*o, in);
  EXPECT_EQ(same, wire);

  // Base settings: the one-byte front padded with zeros, no random front.
  ObfuscatorSettings b = baseSettings();
  b.maxPadding = 0;
  const auto base = createBufferObfuscator(b, seeded(3));
  const Bytes w2 = obfuscate(*base, in);
  EXPECT_THAT(Bytes(w2.begin(), w2.begin() + 8), ::testing::ElementsAre(0x16, 0, 0, 0, 0, 0, 0, 0));

  // With random bytes the front and the index change between datagrams.
  const auto live = createBufferObfuscator(deployedSettings(), seeded(3));
  std::vector<Bytes> fronts;
  for (int i = 0; i < 4; ++i) {
    const Bytes w = obfuscate(*live, in);
    fronts.emplace_back(w.begin(), w.begin() + 9);
  }
  EXPECT_NE(fronts[0], fronts[1]);
  EXPECT_NE(fronts[1], fronts[2]);
}

TEST(BufferObfuscatorUdhTest, PaddingIsBoundedAndSkippedForLongDatagrams) {
  ObfuscatorSettings s = baseSettings();
  s.maxPadding = 10;
  s.maxPaddedLength = 50;
  const auto o = createBufferObfuscator(s, seeded(8));
  bool sawPadding = false;
  for (int i = 0; i < 300; ++i) {
    const size_t len = 1 + static_cast<size_t>(i % 60);
    const Bytes wire = obfuscate(*o, payload(len, i));
    const size_t padding = wire.size() - 8 - 2 - len;
    EXPECT_LE(padding, 10u);
    EXPECT_LE(padding, len);
    if (padding > 0) {
      EXPECT_NE(padding % 8, 0u);  // never a whole number of pads
    }
    if (len > 50) {
      EXPECT_EQ(padding, 0u);
    }
    sawPadding = sawPadding || padding > 0;
  }
  EXPECT_TRUE(sawPadding);
}

TEST(BufferObfuscatorUdhTest, ShortDatagramsAreRefusedWithTheirLogLine) {
  LogCapture logs;
  const auto o = createBufferObfuscator(deployedSettings(), seeded(1));
  bool ok = true;
  restore(*o, Bytes(5, 1), ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(logs.contains("DeObfuscate data length=5 <= conf_.udh_front.size()=8"));
  EXPECT_EQ(logs.levelOf("DeObfuscate data length="), 2);
  restore(*o, Bytes(8, 1), ok);
  EXPECT_FALSE(ok);
  restore(*o, Bytes(10, 1), ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(logs.contains("DeObfuscate data len = 2 < 3"));
  EXPECT_EQ(logs.levelOf("< 3"), 3);

  // Null or empty input: nothing to do, reported as done.
  uint8_t* none = nullptr;
  size_t zero = 0;
  EXPECT_TRUE(o->Restore(none, zero));
  o->Obfuscate(none, zero);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(logs.contains("Obfuscate data is nullptr, length=0"));
  EXPECT_TRUE(logs.contains("DeObfuscate data is nullptr, length=0"));
}

TEST(BufferObfuscatorUdhTest, EveryStrictPrefixIsRefusedOrAPrefixOfTheData) {
  // The format has no length field: a cut inside the data is only caught by
  // the framing above it. What must hold: nothing past the cut is invented,
  // and cuts into the header or the checked padding are refused.
  for (const UdhCase& c : kUdhCases) {
    SCOPED_TRACE(c.what);
    const auto sender = createBufferObfuscator(settingsOf(c), seeded(21));
    const auto receiver = createBufferObfuscator(settingsOf(c), seeded(22));
    for (size_t len : {1u, 2u, 7u, 30u, 200u}) {
      const Bytes in = payload(len, static_cast<uint32_t>(len) + 3);
      const Bytes wire = obfuscate(*sender, in);
      const size_t header = (c.front.empty() ? 0 : 8) + (c.randomIndex ? 2 : 0);
      const size_t padding = wire.size() - header - len;
      for (size_t cut = 0; cut < wire.size(); ++cut) {
        const Bytes prefix(wire.begin(), wire.begin() + cut);
        bool ok = false;
        const Bytes back = restore(*receiver, prefix, ok);
        if (cut == 0) continue;  // empty input is nothing to restore
        if (cut < header + 2 * padding) {
          EXPECT_FALSE(ok && c.randomIndex) << "cut " << cut;
        }
        if (ok) {
          ASSERT_LE(back.size(), in.size()) << "cut " << cut;
        }
        // With the index the pad does not depend on the length, so what
        // survives is the data's own prefix; without it a cut picks another
        // pad and only the bounds hold.
        if (ok && c.randomIndex) {
          EXPECT_TRUE(std::equal(back.begin(), back.end(), in.begin())) << "cut " << cut;
        }
      }
    }
  }
}

TEST(BufferObfuscatorUdhTest, TamperedPaddingIsRefused) {
  ObfuscatorSettings s = baseSettings();
  s.maxPadding = 255;
  const auto sender = createBufferObfuscator(s, seeded(31));
  const auto receiver = createBufferObfuscator(s, seeded(32));
  LogCapture logs;
  int tested = 0;
  for (int i = 0; i < 200 && tested < 40; ++i) {
    const Bytes in = payload(100, i);
    const Bytes wire = obfuscate(*sender, in);
    const size_t padding = wire.size() - 10 - in.size();
    if (padding == 0) continue;
    ++tested;
    const size_t checked = std::min<size_t>(padding, 5);
    for (size_t k = 0; k < checked; ++k) {
      Bytes bad = wire;
      bad[10 + k] ^= 0x01;
      bool ok = true;
      restore(*receiver, bad, ok);
      EXPECT_FALSE(ok);
    }
    // A padding length beyond what the datagram holds.
    Bytes bad = wire;
    bad[9] ^= 0x80;
    bool ok = true;
    const Bytes back = restore(*receiver, bad, ok);
    if (ok) {
      EXPECT_LE(back.size(), in.size());
    }
  }
  EXPECT_GT(tested, 10);
  EXPECT_TRUE(logs.contains("DeObfuscate padding check failed"));
}

TEST(BufferObfuscatorUdhTest, AWrongKeyDoesNotRestore) {
  const auto sender = createBufferObfuscator(deployedSettings(kKey), seeded(41));
  const auto other = createBufferObfuscator(deployedSettings(kKey ^ 1), seeded(42));
  int accepted = 0;
  for (int i = 0; i < 100; ++i) {
    const Bytes in = payload(64, i);
    bool ok = false;
    const Bytes back = restore(*other, obfuscate(*sender, in), ok);
    EXPECT_NE(back, in);
    accepted += ok ? 1 : 0;
  }
  // A wrong pad passes only when the scrambled padding length happens to be
  // 0 or its check happens to match.
  EXPECT_LT(accepted, 10);
}

TEST(BufferObfuscatorUdhTest, RandomDatagramsStayInsideTheirBuffer) {
  std::mt19937 rng(777);
  for (const UdhCase& c : kUdhCases) {
    SCOPED_TRACE(c.what);
    const auto o = createBufferObfuscator(settingsOf(c), seeded(51));
    for (int i = 0; i < 500; ++i) {
      const Bytes junk = payload(rng() % 80, static_cast<uint32_t>(rng()));
      bool ok = false;
      const Bytes back = restore(*o, junk, ok);  // bounds checked inside
      if (ok) {
        EXPECT_LE(back.size(), junk.size());
      }
    }
  }
}

}  // namespace
}  // namespace transport
