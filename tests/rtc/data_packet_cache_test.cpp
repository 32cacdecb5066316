#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/media_transport/data_packet_cache.h"

namespace zorva::rtc {
namespace {

constexpr uint16_t kDpcOrdered = 0xC001;    // reliable and ordered
constexpr uint16_t kDpcUnordered = 0x0002;  // neither

struct DpcRecorder : DataPacketCacheSink {
  void deliverStreamMessage(const DataStreamPacket& packet) override {
    delivered.push_back(packet.seq);
    payloads.push_back(packet.payload);
  }
  void reportStreamError(const StreamErrorRecord& record) override { errors.push_back(record); }
  std::vector<uint32_t> delivered;
  std::vector<std::string> payloads;
  std::vector<StreamErrorRecord> errors;
};

DataStreamPacket dpcPacket(uint32_t seq, uint64_t receiveTs, std::string payload = "x",
                           uint16_t word = kDpcOrdered) {
  DataStreamPacket p;
  p.uid = 9;
  p.seq = seq;
  p.sentTime = 1000 + seq;
  p.receiveTs = receiveTs;
  p.streamWord = word;
  p.payload = payload.empty() ? std::string() : payload + std::to_string(seq);
  p.length = static_cast<uint16_t>(p.payload.size());
  return p;
}

}  // namespace
}  // namespace zorva::rtc

// The suite carries the class's name, so it lives outside the class's
// namespace.
namespace dpc_suite {
namespace {

using zorva::rtc::DataStreamPacket;
using zorva::rtc::DpcRecorder;
using zorva::rtc::MediaPacket;
using zorva::rtc::StreamErrorRecord;
using zorva::rtc::dpcPacket;
using zorva::rtc::kDpcOrdered;
using zorva::rtc::kDpcUnordered;
using Cache = zorva::rtc::DataPacketCache;

class DataPacketCache : public ::testing::Test {
 protected:
  DpcRecorder sink;
  Cache cache{sink, 9, kDpcOrdered};
};

TEST_F(DataPacketCache, FirstPacketIsLeftToTheCallerAndTheNextIsDelivered) {
  EXPECT_EQ(cache.send(dpcPacket(5, 100)), 0);
  EXPECT_TRUE(sink.delivered.empty());
  EXPECT_EQ(cache.lastSeq(), 5u);
  EXPECT_EQ(cache.send(dpcPacket(6, 110)), 1);
  EXPECT_EQ(sink.delivered, (std::vector<uint32_t>{6}));
  EXPECT_EQ(sink.payloads[0], "x6");
}

TEST_F(DataPacketCache, HeldPacketsFollowTheMissingOneAndItLeavesTheSchedule) {
  ASSERT_EQ(cache.send(dpcPacket(1, 100)), 0);
  EXPECT_EQ(cache.send(dpcPacket(3, 110)), 1);
  EXPECT_EQ(cache.send(dpcPacket(4, 120)), 1);
  EXPECT_TRUE(sink.delivered.empty());
  EXPECT_EQ(cache.cachedCount(), 2u);
  ASSERT_TRUE(cache.isScheduled(2));
  EXPECT_EQ(cache.dueTimeForTest(2), 110u);  // due at once
  EXPECT_EQ(cache.scheduledCount(), 1u);
  EXPECT_EQ(cache.send(dpcPacket(2, 130)), 1);
  EXPECT_EQ(sink.delivered, (std::vector<uint32_t>{2, 3, 4}));
  EXPECT_FALSE(cache.isScheduled(2));
  EXPECT_EQ(cache.cachedCount(), 0u);
  EXPECT_EQ(cache.lastSeq(), 4u);
}

TEST_F(DataPacketCache, UnorderedRepeatIsDroppedUntilASweepPassesIt) {
  Cache unordered(sink, 9, kDpcUnordered);
  EXPECT_EQ(unordered.send(dpcPacket(7, 1000, "x", kDpcUnordered)), 0);
  EXPECT_EQ(unordered.send(dpcPacket(7, 5000, "x", kDpcUnordered)), 1);
  // Remembered until 11000: a sweep at 10999 keeps it, at 11000 erases it.
  unordered.houseKeeping(10999, true);
  EXPECT_EQ(unordered.send(dpcPacket(7, 10999, "x", kDpcUnordered)), 1);
  unordered.houseKeeping(11000, false);
  EXPECT_EQ(unordered.seenCount(), 0u);
  EXPECT_EQ(unordered.send(dpcPacket(7, 11001, "x", kDpcUnordered)), 0);
  EXPECT_TRUE(sink.delivered.empty());
}

TEST_F(DataPacketCache, OldAndTooFarPacketsChangeNothing) {
  ASSERT_EQ(cache.send(dpcPacket(100, 10)), 0);
  struct Case {
    uint32_t seq;
    const char* why;
  } cases[] = {{100, "repeat"}, {99, "old"}, {1, "old"}, {1101, "beyond 1000"}, {0xFFFFFFFF, "far"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(cache.send(dpcPacket(c.seq, 20)), 1);
    EXPECT_EQ(cache.lastSeq(), 100u);
    EXPECT_EQ(cache.cachedCount(), 0u);
    EXPECT_EQ(cache.scheduledCount(), 0u);
  }
  // 1000 ahead is still taken (held behind the gap; too wide to request).
  EXPECT_EQ(cache.send(dpcPacket(1100, 30)), 1);
  EXPECT_EQ(cache.cachedCount(), 1u);
  EXPECT_EQ(cache.scheduledCount(), 0u);
}

TEST_F(DataPacketCache, GapsUpTo200AreScheduledAndWiderOnesAreNot) {
  struct Case {
    uint32_t next;
    size_t scheduled;
  } cases[] = {{202, 200}, {203, 0}, {3, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.next);
    Cache fresh(sink, 9, kDpcOrdered);
    ASSERT_EQ(fresh.send(dpcPacket(1, 10)), 0);
    EXPECT_EQ(fresh.send(dpcPacket(c.next, 20)), 1);
    EXPECT_EQ(fresh.scheduledCount(), c.scheduled);
    EXPECT_EQ(fresh.highestSeq(), c.next);
    EXPECT_FALSE(fresh.isScheduled(c.next));
  }
}

TEST_F(DataPacketCache, ResentPacketFillsButNeverSchedules) {
  ASSERT_EQ(cache.send(dpcPacket(1, 10)), 0);
  MediaPacket resent = dpcPacket(5, 0);
  EXPECT_EQ(cache.sendPacket(resent), 1);
  EXPECT_EQ(cache.scheduledCount(), 0u);
  EXPECT_EQ(cache.cachedCount(), 1u);
  // Fresh 3 schedules 2 (highest was still 1); resent 2 fills it and 3
  // follows, 4 is still missing.
  EXPECT_EQ(cache.send(dpcPacket(3, 20)), 1);
  EXPECT_EQ(cache.scheduledCount(), 1u);
  MediaPacket two = dpcPacket(2, 30);
  EXPECT_EQ(cache.sendPacket(two), 1);
  EXPECT_EQ(sink.delivered, (std::vector<uint32_t>{2, 3}));
  EXPECT_EQ(cache.scheduledCount(), 0u);
  MediaPacket four = dpcPacket(4, 40);
  EXPECT_EQ(cache.sendPacket(four), 1);
  EXPECT_EQ(sink.delivered, (std::vector<uint32_t>{2, 3, 4, 5}));
}

TEST_F(DataPacketCache, StateMessageAheadSchedulesUpToItsNumber) {
  ASSERT_EQ(cache.send(dpcPacket(10, 100)), 0);
  cache.onStreamState(9, 200);  // behind: ignored
  EXPECT_EQ(cache.scheduledCount(), 0u);
  cache.onStreamState(13, 300);
  EXPECT_EQ(cache.scheduledCount(), 3u);
  for (uint32_t s = 11; s <= 13; ++s) EXPECT_EQ(cache.dueTimeForTest(s), 300u) << s;
  // Equal to the last handed on: only the idle timer moves.
  Cache quiet(sink, 9, kDpcOrdered);
  ASSERT_EQ(quiet.send(dpcPacket(1, 100)), 0);
  quiet.onStreamState(1, 4000);
  EXPECT_FALSE(quiet.checkExpiry(9000));
  EXPECT_TRUE(quiet.checkExpiry(9001));
  EXPECT_EQ(sink.errors.back(), (StreamErrorRecord{9, kDpcOrdered, 117, 0, 0}));
}

TEST_F(DataPacketCache, StateMessagesOnAnUnorderedStreamRequestNothing) {
  Cache loose(sink, 9, kDpcUnordered);
  ASSERT_EQ(loose.send(dpcPacket(3, 100, "x", kDpcUnordered)), 0);
  loose.onStreamState(5, 200);
  loose.onStreamState(40, 300);
  ASSERT_EQ(loose.send(dpcPacket(20, 310, "x", kDpcUnordered)), 0);
  EXPECT_EQ(loose.scheduledCount(), 0u);
  std::vector<uint32_t> out;
  EXPECT_EQ(loose.collectNaks(400, 100, out), 0u);
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(loose.checkExpiry(400));
}

TEST_F(DataPacketCache, CollectTakesTenDueAndReschedulesOnlyThose) {
  ASSERT_EQ(cache.send(dpcPacket(1, 100)), 0);
  ASSERT_EQ(cache.send(dpcPacket(27, 100)), 1);  // 2..26 missing
  ASSERT_EQ(cache.scheduledCount(), 25u);
  std::vector<uint32_t> out;
  EXPECT_EQ(cache.collectNaks(100, 300, out), 10u);
  EXPECT_EQ(out, (std::vector<uint32_t>{2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  for (uint32_t s = 2; s <= 11; ++s) EXPECT_EQ(cache.dueTimeForTest(s), 400u) << s;
  for (uint32_t s = 12; s <= 26; ++s) EXPECT_EQ(cache.dueTimeForTest(s), 100u) << s;
  out.clear();
  EXPECT_EQ(cache.collectNaks(101, 300, out), 10u);
  EXPECT_EQ(out.front(), 12u);
  out.clear();
  EXPECT_EQ(cache.collectNaks(102, 300, out), 5u);
  out.clear();
  EXPECT_EQ(cache.collectNaks(399, 300, out), 0u);  // deadline minus one
  EXPECT_EQ(cache.collectNaks(400, 300, out), 10u);
  EXPECT_EQ(out.front(), 2u);
}

TEST_F(DataPacketCache, GivenUpRunsAreReportedOnceEachWithTheirFollowers) {
  ASSERT_EQ(cache.send(dpcPacket(1, 1000)), 0);
  // 2 and 3 missing, 4 5 held, 6 missing, 7 held, 9.. 10 missing later.
  ASSERT_EQ(cache.send(dpcPacket(4, 1000)), 1);
  ASSERT_EQ(cache.send(dpcPacket(5, 1000)), 1);
  ASSERT_EQ(cache.send(dpcPacket(7, 1000)), 1);
  ASSERT_EQ(cache.send(dpcPacket(9, 3000)), 1);
  ASSERT_EQ(cache.scheduledCount(), 4u);
  EXPECT_FALSE(cache.checkExpiry(5999));  // 1000 + 5000 > 5999
  EXPECT_TRUE(sink.errors.empty());
  EXPECT_TRUE(cache.checkExpiry(6000));
  ASSERT_EQ(sink.errors.size(), 2u);
  EXPECT_EQ(sink.errors[0], (StreamErrorRecord{9, kDpcOrdered, 117, 2, 2}));
  EXPECT_EQ(sink.errors[1], (StreamErrorRecord{9, kDpcOrdered, 117, 1, 1}));
  // Each run's followers are handed on; 9 stays behind its own gap (8).
  EXPECT_EQ(sink.delivered, (std::vector<uint32_t>{4, 5, 7}));
  EXPECT_EQ(cache.scheduledCount(), 1u);
}

TEST_F(DataPacketCache, IdleStreamIsReportedAfterFiveSeconds) {
  ASSERT_EQ(cache.send(dpcPacket(1, 1000)), 0);
  ASSERT_EQ(cache.send(dpcPacket(2, 2000)), 1);
  EXPECT_FALSE(cache.checkExpiry(7000));
  EXPECT_TRUE(cache.checkExpiry(7001));
  ASSERT_EQ(sink.errors.size(), 1u);
  EXPECT_EQ(sink.errors[0], (StreamErrorRecord{9, kDpcOrdered, 117, 0, 0}));
  // Nothing taken yet: never idle.
  Cache empty(sink, 9, kDpcOrdered);
  EXPECT_FALSE(empty.checkExpiry(1000000));
}

TEST_F(DataPacketCache, EmptyResentPacketFlushesEverythingHeld) {
  ASSERT_EQ(cache.send(dpcPacket(1, 10)), 0);
  ASSERT_EQ(cache.send(dpcPacket(3, 20)), 1);
  ASSERT_EQ(cache.send(dpcPacket(6, 30)), 1);  // 2, 4, 5 scheduled
  MediaPacket end = dpcPacket(8, 40, "");
  EXPECT_EQ(cache.sendPacket(end), 1);
  ASSERT_EQ(sink.errors.size(), 1u);
  EXPECT_EQ(sink.errors[0], (StreamErrorRecord{9, kDpcOrdered, 117, 3, 2}));
  EXPECT_EQ(sink.delivered, (std::vector<uint32_t>{3, 6}));
  EXPECT_EQ(cache.cachedCount(), 0u);
  EXPECT_EQ(cache.scheduledCount(), 3u);  // the schedule stays
  // The next packet taken starts the stream again.
  EXPECT_EQ(cache.send(dpcPacket(20, 50)), 0);
}

TEST_F(DataPacketCache, OrderedSeenEntriesGoAtTheNextSweepAndOldStaysOld) {
  ASSERT_EQ(cache.send(dpcPacket(1, 10)), 0);
  ASSERT_EQ(cache.send(dpcPacket(2, 20)), 1);
  cache.houseKeeping(20, true);
  EXPECT_EQ(cache.seenCount(), 0u);
  EXPECT_EQ(cache.send(dpcPacket(2, 30)), 1);
  EXPECT_EQ(sink.delivered.size(), 1u);
}

// Bad input: a stream of far-apart, repeating and wrapping numbers, and a
// state message far ahead, keep the cache bounded.
TEST_F(DataPacketCache, HostileNumbersStayBounded) {
  uint64_t now = 1;
  for (uint32_t i = 0; i < 20000; ++i) {
    const uint32_t seq = (i % 3 == 0) ? i * 0x80000000u : (i % 3 == 1 ? 7u : 0xFFFFFFF0u + i % 32);
    cache.send(dpcPacket(seq, now));
    cache.onStreamState(seq + 0x7FFFFFFFu, now);
    std::vector<uint32_t> out;
    cache.collectNaks(now, 0, out);
    EXPECT_LE(out.size(), 10u);
    if (i % 50 == 0) {
      cache.checkExpiry(now);
      cache.houseKeeping(now, true);
    }
    now += 1;
  }
  EXPECT_LE(cache.scheduledCount(), 201u);
  EXPECT_LE(cache.cachedCount(), 1001u);
  EXPECT_LE(cache.seenCount(), 20000u);
}

// Held packets reuse the buffers of those delivered before them: every
// payload must come out exactly as it went in, whatever size it had, and
// none of it may leak into the next one.
TEST_F(DataPacketCache, HeldPayloadsComeOutIntactAcrossReusedBuffers) {
  ASSERT_EQ(cache.send(dpcPacket(1, 1)), 0);
  const std::vector<std::string> sizes = {std::string(300, 'L'), "s", std::string(40, 'm'), ""};
  uint32_t seq = 1;
  uint64_t now = 2;
  std::vector<std::string> expected;
  for (int round = 0; round < 3; ++round) {
    // The next number is missing: everything after it is held.
    const uint32_t gap = ++seq;
    for (size_t k = 0; k < sizes.size(); ++k) {
      // The empty text stands for a one-byte payload (empty ends a stream).
      DataStreamPacket p = dpcPacket(++seq, now++, sizes[k].empty() ? "e" : sizes[k]);
      p.payload += static_cast<char>('a' + round);
      EXPECT_EQ(cache.send(p), 1);
    }
    EXPECT_EQ(cache.cachedCount(), sizes.size());
    DataStreamPacket fill = dpcPacket(gap, now++, "gap");
    expected.push_back(fill.payload);
    for (size_t k = 0; k < sizes.size(); ++k) {
      expected.push_back((sizes[k].empty() ? "e" : sizes[k]) +
                         std::to_string(gap + 1 + k) + static_cast<char>('a' + round));
    }
    EXPECT_EQ(cache.sendPacket(fill), 1);
    EXPECT_EQ(cache.cachedCount(), 0u);
  }
  EXPECT_EQ(sink.payloads, expected);
}

// A discarded cache taken up again for another stream starts as a new one:
// nothing held, scheduled or seen survives, and the new word's ordering
// applies.
TEST_F(DataPacketCache, ARestartedCacheStartsAsANewOneForItsNewStream) {
  ASSERT_EQ(cache.send(dpcPacket(1, 1)), 0);
  ASSERT_EQ(cache.send(dpcPacket(4, 2)), 1);  // 2 and 3 missing, 4 held
  ASSERT_EQ(cache.cachedCount(), 1u);
  ASSERT_EQ(cache.scheduledCount(), 2u);
  cache.restart(kDpcUnordered);
  EXPECT_EQ(cache.streamWord(), kDpcUnordered);
  EXPECT_FALSE(cache.ordered());
  EXPECT_EQ(cache.cachedCount(), 0u);
  EXPECT_EQ(cache.scheduledCount(), 0u);
  EXPECT_EQ(cache.seenCount(), 0u);
  EXPECT_EQ(cache.lastSeq(), 0u);
  // Numbers seen before are new again; the unordered stream passes them on.
  EXPECT_EQ(cache.send(dpcPacket(4, 3, "x", kDpcUnordered)), 0);
  EXPECT_EQ(cache.send(dpcPacket(1, 3, "x", kDpcUnordered)), 0);
  EXPECT_EQ(cache.send(dpcPacket(1, 3, "x", kDpcUnordered)), 1);
  EXPECT_TRUE(sink.delivered.empty());  // the held 4 was dropped, not delivered
  std::vector<uint32_t> naks;
  EXPECT_EQ(cache.collectNaks(10000, 100, naks), 0u);
  EXPECT_FALSE(cache.checkExpiry(100000));
  EXPECT_TRUE(sink.errors.empty());
}

// Held packets arriving backwards, while the ones before them have already
// left the front and the held set outgrows its room, still come out in
// order, each with its own payload.
TEST_F(DataPacketCache, BackwardArrivalsBehindAMovedFrontComeOutInOrder) {
  ASSERT_EQ(cache.send(dpcPacket(1, 1)), 0);
  uint64_t now = 2;
  for (uint32_t s = 3; s <= 10; ++s) ASSERT_EQ(cache.send(dpcPacket(s, now++)), 1);
  ASSERT_EQ(cache.send(dpcPacket(2, now++)), 1);  // 2..10 leave the front
  ASSERT_EQ(cache.cachedCount(), 0u);
  for (uint32_t s = 60; s >= 12; --s) ASSERT_EQ(cache.send(dpcPacket(s, now++)), 1);
  EXPECT_EQ(cache.cachedCount(), 49u);
  ASSERT_EQ(cache.send(dpcPacket(11, now++)), 1);
  EXPECT_EQ(cache.cachedCount(), 0u);
  std::vector<uint32_t> expected;
  std::vector<std::string> payloads;
  for (uint32_t s = 2; s <= 60; ++s) {
    expected.push_back(s);
    payloads.push_back("x" + std::to_string(s));
  }
  EXPECT_EQ(sink.delivered, expected);
  EXPECT_EQ(sink.payloads, payloads);
}

}  // namespace
}  // namespace dpc_suite
