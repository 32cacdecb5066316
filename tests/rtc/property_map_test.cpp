// The options map of stream packets: the encoded-size rule and the switch
// between narrow and wide entry headers.
#include <gtest/gtest.h>

#include <string>

#include "rtc/media_transport/property_map.h"

namespace zorva::rtc {
namespace {

TEST(PropertyMap, TenNarrowEntriesAndAnEleventh) {
  PropertyMap m;
  for (uint8_t key = 0; key < 10; ++key) ASSERT_TRUE(m.set(key, std::string(15, 'a' + key)));
  EXPECT_FALSE(m.isWide());
  EXPECT_EQ(160u, m.encodedSize());
  EXPECT_EQ(150u, m.totalValueBytes());
  EXPECT_TRUE(m.set(10, std::string(15, 'k')));
  EXPECT_EQ(176u, m.encodedSize());
  EXPECT_FALSE(m.isWide());
  // The entries come out in key order for the block writer.
  uint8_t expected = 0;
  for (const auto& [key, value] : m) {
    EXPECT_EQ(expected++, key);
    EXPECT_EQ(15u, value.size());
  }
  EXPECT_EQ(11, expected);
}

TEST(PropertyMap, KeyAboveFifteenOrLongValueMakesEveryHeaderWide) {
  struct Case {
    const char* name;
    uint8_t key;
    size_t length;
    bool wide;
    uint64_t size;  // with the two narrow entries below
  };
  const Case cases[] = {
      {"key 20", 20, 1, true, 3 * 2 + 2 + 1},
      {"key 15", 15, 1, false, 3 + 2 + 1},
      {"16-byte value", 3, 16, true, 3 * 2 + 2 + 16},
      {"15-byte value", 3, 15, false, 3 + 2 + 15},
  };
  for (const Case& c : cases) {
    PropertyMap m;
    ASSERT_TRUE(m.set(0, "a"));
    ASSERT_TRUE(m.set(1, "b"));
    ASSERT_TRUE(m.set(c.key, std::string(c.length, 'x'))) << c.name;
    EXPECT_EQ(c.wide, m.isWide()) << c.name;
    EXPECT_EQ(c.size, m.encodedSize()) << c.name;
  }
}

TEST(PropertyMap, SizeLimitForLongValues) {
  PropertyMap m;
  EXPECT_FALSE(m.set(1, std::string(255, 'v')));  // 2 + 255 = 257
  EXPECT_TRUE(m.isEmpty());
  EXPECT_FALSE(m.set(1, std::string(254, 'v')));  // 2 + 254 = 256
  EXPECT_TRUE(m.set(1, std::string(253, 'v')));   // 2 + 253 = 255
  EXPECT_EQ(255u, m.encodedSize());
  // Full: one more entry of any size is refused and changes nothing.
  EXPECT_FALSE(m.set(2, ""));
  EXPECT_EQ(1u, m.size());
  EXPECT_EQ(255u, m.encodedSize());

  PropertyMap other;
  ASSERT_TRUE(other.set(0, "x"));
  EXPECT_FALSE(other.set(5, std::string(256, 'v')));
  EXPECT_FALSE(other.set(0, std::string(300, 'v')));
  std::string kept;
  ASSERT_TRUE(other.get(0, kept));
  EXPECT_EQ("x", kept);
}

TEST(PropertyMap, ShorterReplacementFreesItsBytesFirst) {
  PropertyMap m;
  ASSERT_TRUE(m.set(1, std::string(200, 'a')));
  ASSERT_TRUE(m.set(2, std::string(40, 'b')));  // 4 + 240 = 244
  EXPECT_FALSE(m.set(3, std::string(20, 'c')));  // 6 + 260
  // Replacing key 1 by 190 bytes: its 200 are freed before the test.
  EXPECT_TRUE(m.set(1, std::string(190, 'a')));
  EXPECT_EQ(4u + 230u, m.encodedSize());
  EXPECT_TRUE(m.set(3, std::string(15, 'c')));  // 6 + 245 = 251
  EXPECT_EQ(251u, m.encodedSize());
  // Replacing with a longer value that no longer fits leaves the old one.
  EXPECT_FALSE(m.set(3, std::string(20, 'c')));
  EXPECT_EQ(15u, m.get(3)->size());
}

TEST(PropertyMap, NarrowingTheOnlyWideEntryNarrowsTheMap) {
  PropertyMap m;
  ASSERT_TRUE(m.set(1, std::string(16, 'w')));
  for (uint8_t key = 2; key < 10; ++key) ASSERT_TRUE(m.set(key, std::string(15, 'n')));
  ASSERT_TRUE(m.isWide());
  EXPECT_EQ(9u * 2 + 16 + 8 * 15, m.encodedSize());  // 154
  // Narrowing key 1 makes the whole map narrow again.
  ASSERT_TRUE(m.set(1, std::string(15, 'n')));
  EXPECT_FALSE(m.isWide());
  EXPECT_EQ(9u + 9 * 15, m.encodedSize());

}

TEST(PropertyMap, GetAndClear) {
  PropertyMap m;
  std::string out = "untouched";
  EXPECT_FALSE(m.get(4, out));
  EXPECT_EQ("untouched", out);
  EXPECT_EQ(nullptr, m.get(4));
  ASSERT_TRUE(m.set(4, std::string("\x01\x00\x00\x00", 4)));
  ASSERT_TRUE(m.get(4, out));
  EXPECT_EQ(std::string("\x01\x00\x00\x00", 4), out);
  ASSERT_TRUE(m.set(30, "wide"));
  m.clear();
  EXPECT_TRUE(m.isEmpty());
  EXPECT_FALSE(m.isWide());
  EXPECT_EQ(0u, m.encodedSize());
  // After clearing, the full budget is available again.
  EXPECT_TRUE(m.set(1, std::string(253, 'v')));
}

TEST(PropertyMap, ManyEntriesCopiesAndMovesKeepKeyOrder) {
  // Up to four entries live inline; more move the map to the heap. Both
  // shapes must copy, move and clear alike.
  for (const size_t count : {size_t{1}, size_t{4}, size_t{5}, size_t{12}}) {
    PropertyMap m;
    // Keys inserted from the top down, so that every insert shifts.
    for (size_t i = count; i-- > 0;) {
      ASSERT_TRUE(m.set(static_cast<uint8_t>(i * 2), std::string(i % 3 + 1, static_cast<char>('a' + i)))) << count;
    }
    ASSERT_EQ(count, m.size());
    PropertyMap copy(m);
    EXPECT_TRUE(copy == m) << count;
    PropertyMap moved(std::move(copy));
    EXPECT_TRUE(moved == m) << count;
    EXPECT_TRUE(copy.isEmpty()) << count;
    EXPECT_EQ(0u, copy.encodedSize()) << count;
    // A smaller map assigned over a larger one, and back.
    PropertyMap small;
    ASSERT_TRUE(small.set(1, "z"));
    moved = small;
    EXPECT_TRUE(moved == small) << count;
    moved = m;
    size_t i = 0;
    for (const auto& [key, value] : moved) {
      EXPECT_EQ(i * 2, key) << count;
      EXPECT_EQ(std::string(i % 3 + 1, static_cast<char>('a' + i)), value) << count;
      ++i;
    }
    EXPECT_EQ(count, i);
    EXPECT_EQ(m.encodedSize(), moved.encodedSize()) << count;
    moved.clear();
    EXPECT_TRUE(moved.isEmpty());
    ASSERT_TRUE(moved.set(3, "again"));
    EXPECT_EQ(std::string("again"), *moved.get(3));
  }
}

}  // namespace
}  // namespace zorva::rtc
