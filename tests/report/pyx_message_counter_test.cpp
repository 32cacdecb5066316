// The messaging client's message statistics: categories, latency bins,
// results, sequences and forced reports, the stats counter list and its
// packed form.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "commons/proto/counter.pb-c.h"
#include "report/pyx/pyx_message_counter.h"
#include "report/report_envelope.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::report::pyx {
namespace harness_pyx_message_counter {

using Counter = ::zorva::report::pyx::PyxMessageCounter;

// Builds a counted message with only the parts a test cares about. By default both ticks are 1000,
// which is a round trip of 0 ms in resend round 0. The braces fill the struct by position, and
// since both ticks have the same type, swapping those members in the struct would still compile
// and only show up as wrong bins.
PyxCountedMessage msg(int32_t type, uint8_t flag = 0, uint64_t sendTick = 1000,
                      uint64_t ackTick = 1000, int32_t resendRound = 0) {
  return {type, flag, sendTick, ackTick, resendRound};
}

// The suite's fixture: a fresh counter on the virtual clock.
class PyxMessageCounter : public ::testing::Test {
 protected:
  // The second argument is the wall time in milliseconds that the sequence test expects back as
  // each record's lts. No test here advances the clock, so that value is exact.
  void SetUp() override { xpal_vclock_enable(10000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }

  // Runs one report pass with fixed ids and returns the records of that pass alone, since the
  // vector is new each time. It changes the counter: a pass clears what was dirty and restarts the
  // results, so two calls in a row differ.
  std::vector<PyxSdkMessageCountRecord> tick(bool force = false) {
    std::vector<PyxSdkMessageCountRecord> out;
    counter_.buildMessageCountRecords(7, "sid", "user", force, out);
    return out;
  }
  // The pointer is dereferenced unchecked, so the key must be a category that exists: 1 to 11 or
  // 1001.
  const PyxCategoryCounter& category(int32_t key) { return *counter_.category(key); }

  Counter counter_;
};

// Bins go by half the round trip, and a lower edge belongs to the higher bin. A round trip of 19
// ms halves to 9 and stays in bin 0, 20 ms halves to 10 and opens bin 1, and 14000 ms halves to
// 7000 and opens the last bin, 18.
TEST_F(PyxMessageCounter, AckLatencyFallsIntoTheBinOfItsHalf) {
  struct Case {
    uint64_t rtt;
    int bin;
  };
  for (const Case c : {Case{0, 0}, Case{19, 0}, Case{20, 1}, Case{49, 1}, Case{50, 2},
                       Case{1999, 13}, Case{2000, 14}, Case{13999, 17}, Case{14000, 18},
                       Case{~0ull, 18}}) {
    SCOPED_TRACE(c.rtt);
    EXPECT_EQ(latencyBin(c.rtt), c.bin);
  }
  // The four ordinary acks have round trips of 19, 20, 13999 and 14000 ms, so they land in bins 0,
  // 1, 17 and 18. Peer acks and no-recipient acks fill separate arrays of the same category.
  counter_.onPeerAck(msg(1, 0, 1000, 1019));
  counter_.onPeerAck(msg(1, 0, 1000, 1020));
  counter_.onNoRecipientAck(msg(1, 0, 1000, 14999));
  counter_.onNoRecipientAck(msg(1, 0, 1000, 15000));
  // An ack tick before the send tick wraps to the slowest bin.
  counter_.onPeerAck(msg(1, 0, 5000, 10));
  const PyxCategoryCounter& c = category(1);
  EXPECT_EQ(c.peerAckBins[0], 1);
  EXPECT_EQ(c.peerAckBins[1], 1);
  // This one is the wrapped ack; the 14000 ms ack went to the other array.
  EXPECT_EQ(c.peerAckBins[18], 1);
  EXPECT_EQ(c.noRecipientAckBins[17], 1);
  EXPECT_EQ(c.noRecipientAckBins[18], 1);
  // Acks alone are enough to make a category due for the next report, without any send or receive.
  EXPECT_TRUE(c.dirty);
}

TEST_F(PyxMessageCounter, RoundTripsCountInWholeSecondsUpToFive) {
  struct Case {
    uint64_t ack;
    int entry;
  };
  // With a send tick of 1000 the round trips are 999, 4999 and 60000 ms and one near the 64-bit
  // limit. Whole seconds pick the entry, and entry 5 takes everything from five seconds up.
  for (const Case c : {Case{1999, 0}, Case{5999, 4}, Case{61000, 5}, Case{~0ull, 5}}) {
    counter_.recordRtt(msg(0, 0, 1000, c.ack));
  }
  counter_.recordRtt(msg(4, 0, 1000, 2000));
  // Type 2 changes no category but its round trips count.
  counter_.recordRtt(msg(2, 0, 1000, 1000));
  const PyxDirectionStats& others = counter_.direction(1);
  // The two are the 999 ms trip of type 0 and the 0 ms trip of type 2.
  EXPECT_EQ(others.rttSeconds[0], 2);
  EXPECT_EQ(others.rttSeconds[4], 1);
  EXPECT_EQ(others.rttSeconds[5], 2);
  // Type 4 belongs to direction 0, and exactly 1000 ms already counts as one second.
  EXPECT_EQ(counter_.direction(0).rttSeconds[1], 1);
}

TEST_F(PyxMessageCounter, ResultIndexesMapByMessageType) {
  struct Case {
    int32_t type;
    int32_t index;
    int32_t category;
    int key;
  };
  // The same index can mean different keys: 3 goes to key 5 for type 1 but to key 3 for type 0.
  // Indexes without a mapping, such as 6, 9, negative ones and the int32 limits, fall to key 1 and
  // never reach past the results array.
  for (const Case c : {Case{1, 3, 1, 5}, Case{0, 3, 5, 3}, Case{4, 4, 2, 7}, Case{3, 4, 6, 4},
                       Case{0, 6, 5, 1}, Case{0, 9, 5, 1}, Case{1, -1, 1, 1},
                       Case{1, std::numeric_limits<int32_t>::min(), 1, 1},
                       Case{0, std::numeric_limits<int32_t>::max(), 5, 1}, Case{0, 0, 5, 0},
                       Case{0, 2, 5, 2}, Case{0, 7, 5, 7}}) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << c.index);
    // A counter per case keeps earlier results out, so the loop below can demand zero for each key
    // but the expected one.
    Counter counter;
    counter.recordResult(c.type, 0, c.index);
    const PyxCategoryCounter& cat = *counter.category(c.category);
    for (int key = 0; key < PyxCategoryCounter::kResultKeys; ++key) {
      EXPECT_EQ(cat.results[static_cast<size_t>(key)], key == c.key ? 1 : 0) << key;
    }
    EXPECT_TRUE(cat.dirty);
  }
}

TEST_F(PyxMessageCounter, CategoriesComeFromTypeAndFlag) {
  struct Case {
    int32_t type;
    uint8_t flag;
    int32_t category;  // 0: none
  };
  // The flag matters for types 0 and 3 only in this table: 0 gives 3 or 5, and 3 gives 4 or 6.
  // Type 1001 finds nothing even though 1001 is a category key, so types and keys must not be
  // mixed up.
  for (const Case c : {Case{0, 1, 3}, Case{0, 0, 5}, Case{1, 1, 1}, Case{2, 0, 0}, Case{3, 1, 4},
                       Case{3, 0, 6}, Case{4, 0, 2}, Case{101, 0, 7}, Case{102, 0, 9},
                       Case{103, 0, 10}, Case{104, 0, 8}, Case{5, 0, 0}, Case{-1, 0, 0},
                       Case{1001, 0, 0}}) {
    SCOPED_TRACE(::testing::Message() << c.type << "/" << int{c.flag});
    Counter counter;
    // The pointer leads into the counter itself, which is why the counts read through it further
    // down include messages counted after the lookup.
    const PyxCategoryCounter* found = counter.findCategory(c.type, c.flag);
    if (c.category == 0) {
      EXPECT_EQ(found, nullptr);
      counter.onMessageSent(msg(c.type, c.flag));
      counter.onMessageReceived(msg(c.type, c.flag));
      // Nothing counted, in no category and no direction.
      for (int key : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1001}) {
        EXPECT_FALSE(counter.category(key)->dirty) << key;
      }
      EXPECT_EQ(counter.direction(0).sent + counter.direction(1).sent, 0);
      EXPECT_EQ(counter.direction(0).received + counter.direction(1).received, 0);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->category, c.category);
    counter.onMessageSent(msg(c.type, c.flag));
    counter.onMessageReceived(msg(c.type, c.flag));
    EXPECT_EQ(found->sentCount, 1);
    EXPECT_EQ(found->receivedCount, 1);
    // Types 1 and 4 count in direction 0; the other types with a category, 101 to 104 included,
    // count in direction 1.
    const int d = (c.type == 1 || c.type == 4) ? 0 : 1;
    EXPECT_EQ(counter.direction(d).sent, 1);
    EXPECT_EQ(counter.direction(d).received, 1);
  }
}

TEST_F(PyxMessageCounter, ResendsCountTheirFirstThreeRoundsOnly) {
  // Round 1 comes twice, so the entries become 1, 2, 1. Rounds 3, 7 and -1 are dropped instead of
  // being added to the nearest entry.
  for (int32_t round : {0, 1, 1, 2, 3, 7, -1}) counter_.onResend(msg(1, 0, 0, 0, round));
  counter_.onResend(msg(2, 0, 0, 0, 0));
  EXPECT_EQ(counter_.direction(0).resendRounds[0], 1);
  EXPECT_EQ(counter_.direction(0).resendRounds[1], 2);
  EXPECT_EQ(counter_.direction(0).resendRounds[2], 1);
  EXPECT_EQ(counter_.direction(1).resendRounds[0], 1);
  // The argument is a message type, not a direction: 0 counts in direction 1 and 4 in direction 0.
  counter_.onAckSent(0);
  counter_.onAckSent(4);
  EXPECT_EQ(counter_.direction(1).acksSent, 1);
  EXPECT_EQ(counter_.direction(0).acksSent, 1);
}

TEST_F(PyxMessageCounter, DirtyCategoriesReportWithTheNextSequenceAndForceReportsTheRest) {
  counter_.onMessageSent(msg(1));
  counter_.onMessageSent(msg(1));
  counter_.recordResult(1, 0, 0);
  std::vector<PyxSdkMessageCountRecord> first = tick();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].messagecategory, 1);
  // A live category starts at sequence 1 and a report of a dirty one raises it first, so the first
  // report carries 2.
  EXPECT_EQ(first[0].reportsequence, 2);
  EXPECT_EQ(first[0].sentcount, 2);
  EXPECT_EQ(first[0].successcount, 1);
  EXPECT_EQ(first[0].eventId, 510);
  EXPECT_EQ(first[0].vid, 7);
  EXPECT_EQ(first[0].sid, "sid");
  EXPECT_EQ(first[0].userId, "user");
  EXPECT_EQ(first[0].lts, 1700000000000);

  // Nothing changed: nothing reported unless forced; then every category,
  // sequences unchanged, totals kept, results restarted.
  EXPECT_TRUE(tick().empty());
  const std::vector<PyxSdkMessageCountRecord> forced = tick(true);
  ASSERT_EQ(forced.size(), 12u);
  EXPECT_EQ(forced[0].messagecategory, 1);
  EXPECT_EQ(forced[0].reportsequence, 2);
  EXPECT_EQ(forced[0].sentcount, 2);
  // Results cover the time since the last report, while sentcount is a running total; adding up
  // sentcount over several reports would count messages twice.
  EXPECT_EQ(forced[0].successcount, 0);
  EXPECT_EQ(forced[11].messagecategory, 1001);
  EXPECT_EQ(forced[11].reportsequence, 1);
}

TEST_F(PyxMessageCounter, InitialRecordsAreTwelveZeroCategories) {
  // Counted first so that the zeros below prove the initial records are not read from the live
  // categories.
  counter_.onMessageSent(msg(1));
  std::vector<PyxSdkMessageCountRecord> out;
  counter_.buildInitialRecords(7, "sid", "user", out);
  ASSERT_EQ(out.size(), 12u);
  const int32_t keys[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 1001};
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].messagecategory, keys[i]);
    EXPECT_EQ(out[i].reportsequence, 0);
    EXPECT_EQ(out[i].sentcount, 0);
  }
  // The counter's own categories are untouched.
  EXPECT_EQ(category(1).sentCount, 1);
  // Still dirty, so the next ordinary pass will report the send.
  EXPECT_TRUE(category(1).dirty);
}

TEST_F(PyxMessageCounter, StatsListBeforeAndAfterARefresh) {
  PyxStatsCounterList list = counter_.buildStatsCounterList(55, "sid");
  // Before the first refresh each slot is listed with -1. The ids are not a gapless run: 38
  // counters span the 40 numbers from 5001 to 5040.
  ASSERT_EQ(list.counters.size(), 38u);
  for (const PyxStatsCounter& c : list.counters) {
    EXPECT_EQ(c.value, -1);
    EXPECT_EQ(c.lts, 55);
    EXPECT_EQ(c.tagErrorCode, -1);
  }
  EXPECT_EQ(list.counters.front().id, 5001);
  EXPECT_EQ(list.counters.back().id, 5040);

  counter_.refreshStatsSlots();
  list = counter_.buildStatsCounterList(56, "sid");
  // A refresh sets the first 25 slots, and those that come out as zero are left out of the list.
  // The other 13 keep their -1 and stay listed, with ids 5028 to 5040.
  ASSERT_EQ(list.counters.size(), 13u);
  for (size_t i = 0; i < list.counters.size(); ++i) {
    EXPECT_EQ(list.counters[i].id, 5028 + static_cast<int32_t>(i));
    EXPECT_EQ(list.counters[i].value, -1);
  }

  counter_.onMessageSent(msg(0));
  counter_.refreshStatsSlots();
  list = counter_.buildStatsCounterList(57, "sid");
  ASSERT_EQ(list.counters.size(), 14u);
  EXPECT_EQ(list.counters[0].id, 5001);
  EXPECT_EQ(list.counters[0].value, 1);
}

TEST_F(PyxMessageCounter, DirectionCountsPastInt32AreReportedClamped) {
  // A busy client passes 2^31 sends; the 64-bit count goes on and the
  // reported value stops at the int32 range.
  counter_.directionForTest(1).sent = std::numeric_limits<int32_t>::max();
  counter_.onMessageSent(msg(0));
  EXPECT_EQ(counter_.direction(1).sent, int64_t{std::numeric_limits<int32_t>::max()} + 1);
  counter_.directionForTest(0).received = int64_t{1} << 40;
  counter_.refreshStatsSlots();
  EXPECT_EQ(counter_.statsSlots()[0], std::numeric_limits<int32_t>::max());
  EXPECT_EQ(counter_.statsSlots()[24], std::numeric_limits<int32_t>::max());
  // Slot 25 is the first that a refresh does not fill, so it marks the end of the direction
  // counts.
  EXPECT_EQ(counter_.statsSlots()[25], -1);
}

TEST_F(PyxMessageCounter, ThreeCountersPackIntoOneCounterInListOrder) {
  PyxStatsCounterList list;
  list.sid = "sid-9";
  // Each entry is lts, id, value and tagErrorCode. The ids are deliberately unsorted and one value
  // is -1, so sorting or dropping unset values while packing would fail the loop below.
  list.counters = {{100, 5003, 7, -1}, {101, 5001, -1, -1}, {102, 5040, 9, -1}};
  const std::string body = packStatsCounters(list);
  const std::optional<ReportEnvelope> envelope = unpackEnvelope(body);
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->id, 1);
  Zorva__Pb__Counter__Counter* counter = zorva__pb__counter__counter__unpack(
      nullptr, envelope->msg.size(), reinterpret_cast<const uint8_t*>(envelope->msg.data()));
  ASSERT_NE(counter, nullptr);
  EXPECT_STREQ(counter->sid, "sid-9");
  EXPECT_EQ(counter->peer, 0);
  ASSERT_EQ(counter->n_items, 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(counter->items[i]->lts, list.counters[i].lts);
    EXPECT_EQ(counter->items[i]->id, list.counters[i].id);
    EXPECT_EQ(counter->items[i]->value, list.counters[i].value);
    // The -1 in the list is not carried over; it reads back as 0.
    EXPECT_EQ(counter->items[i]->tagerrorcode, 0);
    EXPECT_EQ(counter->items[i]->streamid, 0u);
  }
  zorva__pb__counter__counter__free_unpacked(counter, nullptr);

  // An empty list still packs a Counter with its session id.
  list.counters.clear();
  const std::optional<ReportEnvelope> empty = unpackEnvelope(packStatsCounters(list));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->id, 1);
}

TEST_F(PyxMessageCounter, AckTimeoutsCountInTheirCategory) {
  counter_.onAckTimeout(msg(3, 1));
  // Type 2 has no category, so this timeout adds no second record to the pass below.
  counter_.onAckTimeout(msg(2));
  EXPECT_EQ(category(4).ackTimeoutCount, 1);
  const std::vector<PyxSdkMessageCountRecord> out = tick();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].acktimeoutcount, 1);
}

}  // namespace harness_pyx_message_counter
}  // namespace zorva::report::pyx
