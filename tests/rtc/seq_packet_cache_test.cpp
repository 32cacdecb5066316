/*
 * Exercises packet storage keyed by sequence number at three levels: the bounded table alone, a
 * cache with one table per stream word, and an audio cache with a single table. Packets go in
 * through store and are read back through lookup or the test accessors. Since store returns 0 even
 * for packets it drops, the cases judge what was kept by reading back. Each case builds its own
 * table or cache, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "rtc/signaling/seq_packet_cache.h"
#include "rtc/signaling/vos_classic_messages.h"

namespace zorva::rtc {
namespace {

DataStreamPacket streamPacket(uint16_t word, uint32_t seq, std::string payload,
                              uint64_t ts = 77) {
  DataStreamPacket p;
  p.streamWord = word;
  p.seq = seq;
  p.sentTime = ts;
  p.payload = std::move(payload);
  return p;
}

TEST(SeqPacketCache, TableEvictsTheOldestFirstInsertionAndReplacesInPlace) {
  SeqTable<std::string> table;
  // Fills the table exactly to its capacity, so the next new key has to evict one.
  for (uint16_t s = 1; s <= 300; ++s) table.insert(s, std::to_string(s));
  ASSERT_EQ(table.size(), 300u);
  // Re-storing keeps the entry's age: 1 stays the oldest and nothing goes.
  table.insert(1, "again");
  EXPECT_EQ(table.size(), 300u);
  ASSERT_NE(table.find(1), nullptr);
  EXPECT_EQ(*table.find(1), "again");
  EXPECT_EQ(table.oldestForTest(), 1);
  // The 301st distinct sequence evicts the first.
  table.insert(301, "301");
  EXPECT_EQ(table.size(), 300u);
  EXPECT_EQ(table.find(1), nullptr);
  ASSERT_NE(table.find(2), nullptr);
  EXPECT_EQ(*table.find(301), "301");
  EXPECT_EQ(table.oldestForTest(), 2);
}

TEST(SeqPacketCache, StreamCacheKeepsOnlyOrderedStreams) {
  StreamSeqPacketCache cache;
  auto plain = streamPacket(0x0001, 5, "a");
  // Same sequence as the plain packet and only the top bit of the word differs, so that bit alone
  // decides which one is kept.
  auto ordered = streamPacket(0x8001, 5, "b");
  EXPECT_EQ(cache.store(plain), 0);
  EXPECT_EQ(cache.store(ordered), 0);
  DataStreamPacket out;
  EXPECT_FALSE(cache.lookup(0x0001, 5, out));
  ASSERT_TRUE(cache.lookup(0x8001, 5, out));
  EXPECT_EQ(out.payload, "b");
  EXPECT_EQ(out.streamWord, 0x8001);
  EXPECT_EQ(out.seq, 5u);
  EXPECT_EQ(out.sentTime, 77u);
}

TEST(SeqPacketCache, PayloadLimitIs1500BytesAndTheTableExistsEvenForAnOversizedFirst) {
  StreamSeqPacketCache cache;
  // One byte over the limit: the payload is dropped, yet the stream already counts as one, with an
  // empty table.
  auto big = streamPacket(0x8002, 1, std::string(1501, 'x'));
  EXPECT_EQ(cache.store(big), 0);
  EXPECT_EQ(cache.streamCountForTest(), 1u);
  EXPECT_EQ(cache.sizeForTest(0x8002), 0u);
  auto limit = streamPacket(0x8002, 2, std::string(1500, 'y'));
  cache.store(limit);
  DataStreamPacket out;
  EXPECT_FALSE(cache.lookup(0x8002, 1, out));
  ASSERT_TRUE(cache.lookup(0x8002, 2, out));
  EXPECT_EQ(out.payload.size(), 1500u);
}

TEST(SeqPacketCache, StreamsAreIndependentAndKeysAre16BitsWide) {
  StreamSeqPacketCache cache;
  for (uint32_t s = 0; s < 300; ++s) {
    auto a = streamPacket(0x8001, s, "a" + std::to_string(s));
    auto b = streamPacket(0x8003, s, "b" + std::to_string(s));
    cache.store(a);
    cache.store(b);
  }
  // The 301st sequence of 0x8001 pushes out its 0. A table shared by both streams would have lost
  // 0 of 0x8003 as well.
  auto more = streamPacket(0x8001, 300, "a300");
  cache.store(more);
  DataStreamPacket out;
  EXPECT_FALSE(cache.lookup(0x8001, 0, out));
  EXPECT_TRUE(cache.lookup(0x8003, 0, out));
  EXPECT_EQ(cache.sizeForTest(0x8003), 300u);

  // 0x10005 and 5 share the entry of 5.
  auto low = streamPacket(0x8004, 5, "low");
  auto high = streamPacket(0x8004, 0x10005, "high");
  cache.store(low);
  cache.store(high);
  EXPECT_EQ(cache.sizeForTest(0x8004), 1u);
  ASSERT_TRUE(cache.lookup(0x8004, 5, out));
  EXPECT_EQ(out.payload, "high");
  // Stored as 0x10005, read back as 5: the upper 16 bits do not survive the cache.
  EXPECT_EQ(out.seq, 5u);
}

TEST(SeqPacketCache, LookupMissLeavesTheRecordAlone) {
  StreamSeqPacketCache cache;
  auto p = streamPacket(0x8001, 9, "x");
  cache.store(p);
  // Every field differs from the stored packet, so a partial write on a miss would show. The
  // misses cover an absent sequence in a known stream, then an unknown stream.
  DataStreamPacket out = streamPacket(0x1234, 42, "keep", 5);
  EXPECT_FALSE(cache.lookup(0x8001, 10, out));
  EXPECT_FALSE(cache.lookup(0x8009, 9, out));
  EXPECT_EQ(out.streamWord, 0x1234);
  EXPECT_EQ(out.seq, 42u);
  EXPECT_EQ(out.payload, "keep");
  // The legacy receive entry consumes without storing.
  auto legacy = streamPacket(0x8001, 11, "z");
  EXPECT_EQ(cache.onLegacyDataStreamPacket(legacy), 1);
  EXPECT_FALSE(cache.lookup(0x8001, 11, out));
}

TEST(SeqPacketCache, AudioCacheSkipsType0AndOversizedPayloads) {
  SeqPacketCache cache;
  audio_packet_t p;
  p.seq = 3;
  p.payload = "pcm";
  p.type = 0;
  EXPECT_EQ(cache.store(p), 0);
  EXPECT_EQ(cache.tableForTest().size(), 0u);
  p.type = 1;
  p.ts = 900;
  cache.store(p);
  ASSERT_NE(cache.tableForTest().find(3), nullptr);
  EXPECT_EQ(cache.tableForTest().find(3)->ts, 900u);
  p.seq = 4;
  p.payload.assign(1501, 'q');
  cache.store(p);
  EXPECT_EQ(cache.tableForTest().find(4), nullptr);
  // Same sequence and type as the refused packet, one byte shorter, so length alone explains the
  // different outcome.
  p.payload.assign(1500, 'q');
  cache.store(p);
  EXPECT_NE(cache.tableForTest().find(4), nullptr);
}

}  // namespace
}  // namespace zorva::rtc
