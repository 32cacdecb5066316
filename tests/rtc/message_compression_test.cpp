// The data-channel message codec: size-classed deflate streams whose output
// any zlib inflater reads, and a bounded inflater that hands out views.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "commons/compression.h"
#include "rtc/data_channel/message_compression.h"

namespace zorva::rtc::data_channel {
namespace {

const uint8_t* mcBytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

std::string mcText(size_t length, uint32_t seed) {
  static const char* const kWords[] = {"stream ", "channel ", "topic ", "message ", "sync ", "ordered "};
  std::mt19937 gen(seed);
  std::string out;
  while (out.size() < length) out += kWords[gen() % 6];
  out.resize(length);
  return out;
}

std::string mcRandom(size_t length, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(length, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

std::string mcString(const nyt::BufferSlice& s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.length());
}

// At and across every class boundary, text and random bytes: what the
// deflater writes is read back by zlib's own one-shot inflate (what a
// receiver with default parameters runs) and by the kept inflater, and
// it is no longer than zlib's default parameters make it.
TEST(MessageCompression, EveryClassRoundTripsThroughAnyInflater) {
  struct Case {
    size_t length;
    size_t sizeClass;
  };
  const Case cases[] = {{1, 0},    {255, 0},  {256, 0},  {257, 1},  {512, 1},   {513, 2},     {1024, 2},
                        {1025, 3}, {2048, 3}, {2049, 4}, {4096, 4}, {8192, 5},  {8193, 6},    {16383, 6},
                        {65536, 6}};
  MessageDeflater deflater;
  commons::ZlibInflater inflater;
  for (const Case& c : cases) {
    EXPECT_EQ(c.sizeClass, MessageDeflater::classOf(c.length)) << c.length;
    for (const bool text : {true, false}) {
      SCOPED_TRACE(::testing::Message() << c.length << (text ? " text" : " random"));
      const std::string input = text ? mcText(c.length, static_cast<uint32_t>(c.length))
                                     : mcRandom(c.length, static_cast<uint32_t>(c.length));
      nyt::BufferSlice packed;
      ASSERT_EQ(0, deflater.compress(mcBytes(input), input.size(), packed));
      std::string viaZlib;
      ASSERT_EQ(0, commons::uncompressBuffer(mcString(packed), viaZlib));
      EXPECT_EQ(input, viaZlib);
      std::string_view viaInflater;
      ASSERT_EQ(0, inflater.uncompress(packed.data(), packed.length(), viaInflater));
      EXPECT_EQ(input, viaInflater);
      std::string reference;
      ASSERT_EQ(0, commons::compressBuffer(input, reference));
      EXPECT_LE(packed.length(), reference.size() + reference.size() / 100 + 4);
    }
  }
  // One stream per class, each set up once.
  EXPECT_EQ(MessageDeflater::kClasses, deflater.streamsForTest());
}

// The parameters fit each class: the symbol buffer holds the longest
// message of the class and the window reaches back over all of it.
TEST(MessageCompression, ClassParametersCoverTheirLongestMessage) {
  for (size_t c = 0; c + 1 < MessageDeflater::kClasses; ++c) {
    SCOPED_TRACE(c);
    const size_t longest = size_t{256} << c;
    EXPECT_EQ(c, MessageDeflater::classOf(longest));
    EXPECT_EQ(c + 1, MessageDeflater::classOf(longest + 1));
    EXPECT_GE(size_t{1} << (MessageDeflater::memLevelOf(c) + 6), longest);
    EXPECT_GE((size_t{1} << MessageDeflater::windowBitsOf(c)) - 262, longest);
    EXPECT_LE(MessageDeflater::windowBitsOf(c), 15);
  }
  EXPECT_EQ(8, MessageDeflater::memLevelOf(MessageDeflater::kClasses - 1));
  EXPECT_EQ(15, MessageDeflater::windowBitsOf(MessageDeflater::kClasses - 1));
}

// A payload still held (by a packet not yet written, say) keeps its bytes
// while later messages are compressed; once let go, its room is reused.
TEST(MessageCompression, HeldOutputKeepsItsBytesAndReleasedRoomIsReused) {
  MessageDeflater deflater;
  commons::ZlibInflater inflater;
  const std::string first = mcText(700, 1);
  nyt::BufferSlice held;
  ASSERT_EQ(0, deflater.compress(mcBytes(first), first.size(), held));
  const std::string heldBytes = mcString(held);
  for (uint32_t i = 0; i < 5; ++i) {
    const std::string other = mcRandom(300 + i * 500, i);
    nyt::BufferSlice later;
    ASSERT_EQ(0, deflater.compress(mcBytes(other), other.size(), later));
    EXPECT_NE(held.block(), later.block());
  }
  EXPECT_EQ(heldBytes, mcString(held));
  std::string_view out;
  ASSERT_EQ(0, inflater.uncompress(held.data(), held.length(), out));
  EXPECT_EQ(first, out);

  held = nyt::BufferSlice();
  nyt::BufferSlice a;
  ASSERT_EQ(0, deflater.compress(mcBytes(first), first.size(), a));
  const nyt::BufferBlock* room = a.block();
  a = nyt::BufferSlice();
  nyt::BufferSlice b;
  ASSERT_EQ(0, deflater.compress(mcBytes(first), first.size(), b));
  EXPECT_EQ(room, b.block());
}

TEST(MessageCompression, BadInputIsRefusedAndTheNextMessageStillInflates) {
  MessageDeflater deflater;
  commons::ZlibInflater inflater;
  nyt::BufferSlice packed;
  EXPECT_EQ(-1, deflater.compress(nullptr, 10, packed));
  EXPECT_EQ(-1, deflater.compress(mcBytes("x"), 0, packed));
  EXPECT_TRUE(packed.empty());

  const std::string good = mcText(5000, 9);
  ASSERT_EQ(0, deflater.compress(mcBytes(good), good.size(), packed));
  const std::string stream = mcString(packed);
  std::string largest;
  ASSERT_EQ(0, commons::compressBuffer(std::string(commons::kMaxUncompressedSize, 'q'), largest));
  std::string tooLarge;
  ASSERT_EQ(0, commons::compressBuffer(std::string(commons::kMaxUncompressedSize + 1, 'q'), tooLarge));
  std::string corrupt = stream;
  corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x5A);
  struct Case {
    const char* name;
    std::string bytes;
    int result;
    size_t length;
  };
  const Case cases[] = {
      {"not zlib", "plain text, not a zlib stream", -1, 0},
      {"corrupt", corrupt, -1, 0},
      {"inflates beyond 64 KiB", tooLarge, -1, 0},
      {"inflates to exactly 64 KiB", largest, 0, commons::kMaxUncompressedSize},
      {"trailing bytes ignored", stream + "tail", 0, good.size()},
  };
  for (const Case& c : cases) {
    std::string_view out = "untouched";
    EXPECT_EQ(c.result, inflater.uncompress(mcBytes(c.bytes), c.bytes.size(), out)) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(c.length, out.size()) << c.name;
    } else {
      EXPECT_EQ("untouched", out) << c.name;
    }
    // Whatever came before, a good stream inflates.
    std::string_view after;
    ASSERT_EQ(0, inflater.uncompress(mcBytes(stream), stream.size(), after)) << c.name;
    EXPECT_EQ(good, after) << c.name;
  }
  // No strict prefix is taken for a whole message.
  for (size_t n = 0; n < stream.size(); ++n) {
    const std::vector<uint8_t> prefix(stream.begin(), stream.begin() + static_cast<long>(n));
    std::string_view out;
    EXPECT_EQ(-1, inflater.uncompress(prefix.data(), prefix.size(), out)) << n;
  }
}

}  // namespace
}  // namespace zorva::rtc::data_channel
