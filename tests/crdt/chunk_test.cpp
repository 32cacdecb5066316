/*
 * Checks the chunk framing that readChunkHeader and writeChunkHeader share: four magic bytes, a
 * four-byte checksum, a type byte, a LEB length, then the body. Tests either spell the bytes out
 * or take a valid chunk from frameChunk, damage or extend it, and look at what the reader returns.
 * LogRecorder captures the log lines, which separates refusals that log nothing (input too short
 * for what it claims) from those that log an error (magic or checksum mismatch). The last test
 * covers the logging macro itself.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstring>
#include <string>
#include <vector>

#include "crdt/crdt_log.h"
#include "crdt/header.h"
#include "crdt_test_support.h"

namespace zorva::crdt {
namespace {

using crdt_test::frameChunk;
using crdt_test::hex;
using crdt_test::LogRecorder;
using crdt_test::toHex;

TEST(CrdtChunk, EmptyBodyChunkIsTenBytes) {
  uint8_t digest[32];
  // The hash covers the type byte and the length bytes as well as the body, so even an empty chunk
  // hashes two bytes.
  const uint8_t hashed[] = {0x01, 0x00};
  SHA256(hashed, 2, digest);
  Bytes chunk = hex("85 6F 4A 83");
  chunk.insert(chunk.end(), digest, digest + 4);
  chunk.push_back(0x01);
  chunk.push_back(0x00);
  ASSERT_EQ(chunk.size(), 10u);

  std::optional<ChunkHeader> h = readChunkHeader(chunk.data(), chunk.size());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->chunkType, 1);
  EXPECT_EQ(h->bodyLength, 0u);
  EXPECT_EQ(h->headerLength, 10u);
  EXPECT_EQ(0, std::memcmp(h->hash.data(), digest, 32));
  // The stored checksum is the first four digest bytes read as a little-endian number.
  EXPECT_EQ(h->checksum, static_cast<uint32_t>(digest[0]) | digest[1] << 8 | digest[2] << 16 |
                             static_cast<uint32_t>(digest[3]) << 24);

  Bytes written;
  writeChunkHeader(ChunkHeader{0, 1, 0, 10, {}}, written);
  EXPECT_EQ(toHex(written), "85 6F 4A 83 00 00 00 00 01 00");
}

TEST(CrdtChunk, BodyLength128TakesTwoLebBytes) {
  Bytes written;
  ChunkHeader header;
  header.chunkType = 1;
  header.bodyLength = 128;
  writeChunkHeader(header, written);
  // 128 does not fit in seven bits: the low seven are 0 with the continuation bit set (80), and
  // the remaining 1 follows (01).
  EXPECT_EQ(toHex(written), "85 6F 4A 83 00 00 00 00 01 80 01");

  Bytes chunk = frameChunk(Bytes(128, 0x5A));
  std::optional<ChunkHeader> h = readChunkHeader(chunk.data(), chunk.size());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->headerLength, 11u);
  EXPECT_EQ(h->bodyLength, 128u);
}

TEST(CrdtChunk, TrailingBytesAreNeitherCheckedNorHashed) {
  Bytes chunk = frameChunk(hex("01 02 03"));
  std::optional<ChunkHeader> exact = readChunkHeader(chunk.data(), chunk.size());
  ASSERT_TRUE(exact.has_value());
  chunk.push_back(0xEE);
  chunk.push_back(0xFF);
  std::optional<ChunkHeader> longer = readChunkHeader(chunk.data(), chunk.size());
  ASSERT_TRUE(longer.has_value());
  EXPECT_EQ(longer->hash, exact->hash);
}

TEST(CrdtChunk, OtherChunkTypesAreRead) {
  Bytes chunk = frameChunk(hex("AA"), 7);
  std::optional<ChunkHeader> h = readChunkHeader(chunk.data(), chunk.size());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->chunkType, 7);
}

struct RefusalCase {
  const char* name;
  Bytes bytes;
  std::vector<std::string> logs;
};

TEST(CrdtChunk, RefusedHeaders) {
  Bytes valid = frameChunk(hex("01 02 03"));
  Bytes longClaim = valid;
  // Index 9 is the length byte, after 4 magic, 4 checksum and 1 type. The empty log list shows
  // that the length is tested before the checksum.
  longClaim[9] = 4;  // one byte more than present
  Bytes nine(valid.begin(), valid.begin() + 9);
  Bytes badLeb = hex("85 6F 4A 83 00 00 00 00 01 80 80");
  // The length decodes to 2^64 - 1. Added to the 19 header bytes it would wrap to 18, so a bounds
  // check by plain addition would accept it.
  Bytes hugeLen = hex("85 6F 4A 83 00 00 00 00 01 FF FF FF FF FF FF FF FF FF 01");
  const RefusalCase cases[] = {
      {"empty", {}, {}},
      {"eight bytes", Bytes(valid.begin(), valid.begin() + 8), {}},
      {"nine bytes", nine, {}},
      {"body one byte short", longClaim, {}},
      {"unterminated length", badLeb, {}},
      {"length past the end", hugeLen, {}},
      {"magic", hex("85 6F 4A 84 00 00 00 00 01 00"), {"magic number does not match"}},
  };
  for (const auto& c : cases) {
    LogRecorder logs;
    EXPECT_FALSE(readChunkHeader(c.bytes.data(), c.bytes.size()).has_value()) << c.name;
    EXPECT_EQ(logs.texts(), c.logs) << c.name;
  }
  EXPECT_FALSE(readChunkHeader(nullptr, 20).has_value());
}

TEST(CrdtChunk, EveryFlippedBitIsCaught) {
  const Bytes valid = frameChunk(hex("10 20 30 40"));
  for (size_t byte = 0; byte < valid.size(); ++byte) {
    // Flipping 4 to 5 runs past the end and logs nothing, while 4 to 0 still fits and reaches the
    // checksum, so no single expected message holds.
    if (byte == 9) continue;  // the length byte changes the framing instead
    for (int bit = 0; bit < 8; ++bit) {
      Bytes flipped = valid;
      flipped[byte] ^= static_cast<uint8_t>(1 << bit);
      LogRecorder logs;
      ASSERT_FALSE(readChunkHeader(flipped.data(), flipped.size()).has_value())
          << byte << ":" << bit;
      const char* expected = byte < 4 ? "magic number does not match" : "checksum does not match";
      ASSERT_EQ(logs.texts(), std::vector<std::string>{expected}) << byte << ":" << bit;
      EXPECT_EQ(logs.levels, std::vector<int>{kCrdtError});
      EXPECT_EQ(logs.lines[0], std::string("[CRDT]") + expected);
    }
  }
}

TEST(CrdtChunk, EveryStrictPrefixIsRefused) {
  // 200 body bytes need a two-byte length, so one of the prefixes ends in the middle of it.
  const Bytes valid = frameChunk(Bytes(200, 0x33));
  for (size_t n = 0; n < valid.size(); ++n) {
    ASSERT_FALSE(readChunkHeader(valid.data(), n).has_value()) << n;
  }
  EXPECT_TRUE(readChunkHeader(valid.data(), valid.size()).has_value());
}

TEST(CrdtChunk, LogLineIsBuiltOnlyForEnabledLevels) {
  LogRecorder logs;
  int built = 0;
  auto text = [&]() {
    ++built;
    return "x";
  };
  CRDT_LOG(kCrdtDebug) << text();
  // Holds whether or not debug is enabled: the operand runs once or not at all.
  EXPECT_EQ(crdtLogEnabled(kCrdtDebug), built == 1);
  CRDT_LOG(kCrdtWarning) << "n=" << 42 << " u=" << uint64_t{7} << " i=" << int64_t{-3};
  ASSERT_FALSE(logs.lines.empty());
  // Uses the last line because an enabled debug level would have logged one before it.
  EXPECT_EQ(logs.lines.back(), "[CRDT]n=42 u=7 i=-3");
  EXPECT_EQ(logs.levels.back(), kCrdtWarning);
}

}  // namespace
}  // namespace zorva::crdt
