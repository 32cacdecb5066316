// The feedback loss tracker (loss and recoverable-loss rates from
// transport-wide feedback) and the activity interval.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <optional>
#include <random>
#include <vector>

#include "webrtc/audio/activity_interval.h"
#include "webrtc/audio/feedback_loss_tracker.h"
#include "xpal/xpal_clock.h"

namespace {

// One feedback entry: received at `arrival_ms`, or lost with -1.
webrtc::PacketFeedback lossTrackerEntry(uint16_t seq, int64_t arrival_ms) {
  webrtc::PacketFeedback f;
  f.sequence_number = seq;
  f.arrival_time_ms = arrival_ms;
  return f;
}

constexpr int64_t kLossTrackerLost = -1;

}  // namespace

// The constructor takes the window in ms, the least acknowledged packets and the least pairs, the
// order LossTrackerModel repeats. With 49 acknowledged there is no rate, although the extra packet
// makes 50 tracked; 50 with 10 lost gives 0.2, and 60 without a loss gives 0, which is a rate and
// not an absent one.
TEST(FeedbackLossTracker, LossRateNeedsTheMinimumAcknowledged) {
  struct Case {
    int acked;
    int lost;  // the first `lost` of every five are lost, spread evenly
  };
  for (const Case c : {Case{50, 10}, Case{49, 10}, Case{60, 0}}) {
    webrtc::FeedbackLossTracker tracker(15000, 50, 40);
    std::vector<webrtc::PacketFeedback> feedback;
    int lost = 0;
    for (int i = 0; i < c.acked; ++i) {
      tracker.OnPacketAdded(static_cast<uint16_t>(1000 + i), 20 * i);
      const bool is_lost = i % 5 == 0 && lost < c.lost;
      if (is_lost) ++lost;
      feedback.push_back(lossTrackerEntry(static_cast<uint16_t>(1000 + i), is_lost ? kLossTrackerLost : 20 * i + 30));
    }
    // One more packet without feedback counts nowhere.
    tracker.OnPacketAdded(static_cast<uint16_t>(1000 + c.acked), 20 * c.acked);
    tracker.OnPacketFeedbackVector(feedback);
    const std::optional<float> rate = tracker.LossRate();
    if (c.acked < 50) {
      EXPECT_FALSE(rate.has_value()) << c.acked;
    } else {
      ASSERT_TRUE(rate.has_value()) << c.acked;
      EXPECT_FLOAT_EQ(*rate, static_cast<float>(lost) / static_cast<float>(c.acked));
    }
  }
}

TEST(FeedbackLossTracker, RecoverablePairIsLostThenReceived) {
  struct Case {
    int64_t first, second;
    float expected;
  };
  for (const Case c : {Case{kLossTrackerLost, 40, 1.0f}, Case{40, kLossTrackerLost, 0.0f},
                       Case{40, 60, 0.0f}, Case{kLossTrackerLost, kLossTrackerLost, 0.0f}}) {
    webrtc::FeedbackLossTracker tracker(15000, 1, 1);
    tracker.OnPacketAdded(1, 0);
    tracker.OnPacketAdded(2, 20);
    // Adding alone makes no pair: both neighbours need a status first, so even a minimum of one
    // pair is not met.
    EXPECT_FALSE(tracker.RecoverableLossRate().has_value());
    const std::vector<webrtc::PacketFeedback> feedback = {lossTrackerEntry(1, c.first),
                                                          lossTrackerEntry(2, c.second)};
    tracker.OnPacketFeedbackVector(feedback);
    ASSERT_TRUE(tracker.RecoverableLossRate().has_value());
    EXPECT_FLOAT_EQ(*tracker.RecoverableLossRate(), c.expected);
  }
}

TEST(FeedbackLossTracker, ReceivedAfterLostCountsAndTheReverseIsIgnored) {
  webrtc::FeedbackLossTracker tracker(15000, 1, 1);
  for (uint16_t seq = 1; seq <= 3; ++seq) tracker.OnPacketAdded(seq, 20 * seq);
  const std::vector<webrtc::PacketFeedback> first = {
      lossTrackerEntry(1, 100), lossTrackerEntry(2, kLossTrackerLost), lossTrackerEntry(3, 140)};
  tracker.OnPacketFeedbackVector(first);
  // Lost 1 of 3; pairs (1,2) and (2,3), the second recoverable.
  EXPECT_FLOAT_EQ(*tracker.LossRate(), 1.0f / 3.0f);
  EXPECT_FLOAT_EQ(*tracker.RecoverableLossRate(), 1.0f / 2.0f);

  // Packet 2 sits in both pairs, so its change from lost to received must be taken back out of the
  // loss count and of the recoverable count: 1/3 becomes 0/3 and 1/2 becomes 0/2, with the
  // divisors unchanged.
  const std::vector<webrtc::PacketFeedback> late = {lossTrackerEntry(2, 160)};
  tracker.OnPacketFeedbackVector(late);
  EXPECT_FLOAT_EQ(*tracker.LossRate(), 0.0f);
  EXPECT_FLOAT_EQ(*tracker.RecoverableLossRate(), 0.0f);

  // Lost after received, and repeats, change nothing.
  const std::vector<webrtc::PacketFeedback> repeat = {
      lossTrackerEntry(2, kLossTrackerLost), lossTrackerEntry(3, kLossTrackerLost),
      lossTrackerEntry(1, 100), lossTrackerEntry(9, kLossTrackerLost)};
  tracker.OnPacketFeedbackVector(repeat);
  EXPECT_FLOAT_EQ(*tracker.LossRate(), 0.0f);
  EXPECT_FLOAT_EQ(*tracker.RecoverableLossRate(), 0.0f);
  EXPECT_EQ(tracker.TrackedCountForTest(), 3u);
}

TEST(FeedbackLossTracker, AnOlderOrRepeatedNumberStartsAfresh) {
  struct Case {
    uint16_t second;
  };
  // With 200 as the last number, 100 is 100 behind it and 200 is 0 behind it; both distances lie
  // in the half of the number space that counts as not newer.
  for (const Case c : {Case{100}, Case{200}}) {
    webrtc::FeedbackLossTracker tracker(15000, 1, 1);
    tracker.OnPacketAdded(200, 0);
    const std::vector<webrtc::PacketFeedback> feedback = {lossTrackerEntry(200, kLossTrackerLost)};
    tracker.OnPacketFeedbackVector(feedback);
    ASSERT_TRUE(tracker.LossRate().has_value());
    tracker.OnPacketAdded(c.second, 20);
    EXPECT_EQ(tracker.TrackedCountForTest(), 1u) << c.second;
    EXPECT_FALSE(tracker.LossRate().has_value()) << c.second;
  }
}

TEST(FeedbackLossTracker, WindowDropsThePacketsTooFarBehind) {
  struct Case {
    int64_t newer_send_ms;
    size_t tracked_after;
  };
  // The oldest (lost, sent at 0) goes once a packet sent more than 15000 ms
  // later is acknowledged.
  for (const Case c : {Case{15000, 2}, Case{15001, 1}}) {
    webrtc::FeedbackLossTracker tracker(15000, 1, 1);
    tracker.OnPacketAdded(1, 0);
    tracker.OnPacketAdded(2, c.newer_send_ms);
    const std::vector<webrtc::PacketFeedback> feedback = {lossTrackerEntry(1, kLossTrackerLost),
                                                          lossTrackerEntry(2, c.newer_send_ms + 50)};
    tracker.OnPacketFeedbackVector(feedback);
    EXPECT_EQ(tracker.TrackedCountForTest(), c.tracked_after) << c.newer_send_ms;
    // With both packets left 1 of 2 is lost; with the oldest gone only the received one remains, 0
    // of 1. A distance of exactly 15000 ms still keeps the packet.
    const float expected_loss = c.tracked_after == 2 ? 0.5f : 0.0f;
    EXPECT_FLOAT_EQ(*tracker.LossRate(), expected_loss) << c.newer_send_ms;
    // The recoverable pair left with the oldest.
    EXPECT_EQ(tracker.RecoverableLossRate().has_value(), c.tracked_after == 2);
  }
}

TEST(FeedbackLossTracker, SequenceOrderHoldsAcrossTheWrap) {
  webrtc::FeedbackLossTracker tracker(15000, 1, 1);
  // The numbers run 65530 to 65535 and then 0 to 5. Compared as plain integers, 0 would look older
  // than 65535 and restart the history, leaving 6 packets instead of 12.
  for (int i = 0; i < 12; ++i) tracker.OnPacketAdded(static_cast<uint16_t>(65530 + i), 20 * i);
  EXPECT_EQ(tracker.TrackedCountForTest(), 12u);
  // 65535 lost and 0 received form one recoverable pair across the wrap.
  const std::vector<webrtc::PacketFeedback> feedback = {lossTrackerEntry(65535, kLossTrackerLost),
                                                        lossTrackerEntry(0, 300)};
  tracker.OnPacketFeedbackVector(feedback);
  EXPECT_FLOAT_EQ(*tracker.RecoverableLossRate(), 1.0f);
  // Half the number space ahead of the oldest pushes it out.
  webrtc::FeedbackLossTracker far(15000, 1, 1);
  far.OnPacketAdded(0, 0);
  // 0x7fff ahead of the oldest is still the positive side of a signed 16-bit difference; 0x8000
  // ahead is the negative side, so packet 0 leaves as the third comes in. The count is 2 both
  // times, but of different packets.
  far.OnPacketAdded(0x7fff, 20);
  EXPECT_EQ(far.TrackedCountForTest(), 2u);
  far.OnPacketAdded(0x8000, 40);
  EXPECT_EQ(far.TrackedCountForTest(), 2u);
}

TEST(FeedbackLossTracker, GapsAndGrowthKeepLookupsExact) {
  // Every third number skipped, more packets than the first ring holds.
  webrtc::FeedbackLossTracker tracker(1000000, 1, 1);
  std::vector<webrtc::PacketFeedback> feedback;
  int lost = 0;
  int acked = 0;
  // Of every three numbers two are added, 600 in all, and the cast wraps to 0 at i = 536. Send
  // times stay below 900 ms, far inside the window, so nothing may be dropped.
  for (int i = 0; i < 900; ++i) {
    if (i % 3 == 2) continue;
    tracker.OnPacketAdded(static_cast<uint16_t>(65000 + i), i);
    const bool is_lost = i % 7 == 0;
    lost += is_lost ? 1 : 0;
    ++acked;
    feedback.push_back(lossTrackerEntry(static_cast<uint16_t>(65000 + i), is_lost ? kLossTrackerLost : i + 10));
    // Skipped numbers in the feedback are unknown and ignored.
    feedback.push_back(lossTrackerEntry(static_cast<uint16_t>(65000 + i + 2 - (i % 3)), kLossTrackerLost));
  }
  // Each skipped number appears twice in the feedback, as i + 2 for the first and i + 1 for the
  // second packet of its group of three. These entries all say lost, and none may add to the 86
  // losses among 600 packets.
  tracker.OnPacketFeedbackVector(feedback);
  EXPECT_EQ(tracker.TrackedCountForTest(), static_cast<size_t>(acked));
  EXPECT_FLOAT_EQ(*tracker.LossRate(), static_cast<float>(lost) / static_cast<float>(acked));
}

// The tracker as its rules read, one feedback entry at a time: packets in
// the order they were added, the window applied after every status that
// changes, and the counters recounted from the packets left.
class LossTrackerModel {
 public:
  LossTrackerModel(int64_t window_ms, size_t min_packets, size_t min_pairs)
      : window_ms_(window_ms), min_packets_(min_packets), min_pairs_(min_pairs) {}

  void add(uint16_t seq, int64_t send_ms) {
    // Distances are taken in uint16_t so that they wrap: with 10 as the last number, 11 gives
    // 0xFFFF and is newer, while 10 gives 0 and 9 gives 1, and both empty the list. Without the
    // cast the subtraction runs in int, 10 - 11 is -1, and the next number in order would clear
    // the history.
    if (!packets_.empty() && static_cast<uint16_t>(packets_.back().seq - seq) <= 0x8000) packets_.clear();
    // The front may be at most 0x7FFF behind the new number; a distance of 0x8000 turns negative
    // as int16_t and the packet goes. The list therefore spans less than half the number space,
    // and a number occurs in it at most once.
    while (!packets_.empty() && static_cast<int16_t>(static_cast<uint16_t>(seq - packets_.front().seq)) < 0) {
      packets_.erase(packets_.begin());
    }
    packets_.push_back({seq, send_ms, 0});
  }
  void feedback(const std::vector<webrtc::PacketFeedback>& entries) {
    for (const webrtc::PacketFeedback& f : entries) {
      auto it = std::find_if(packets_.begin(), packets_.end(), [&](const Packet& p) { return p.seq == f.sequence_number; });
      if (it == packets_.end()) continue;
      const int status = f.arrival_time_ms < 0 ? 2 : 1;
      // Three changes are let through: none to received, none to lost, and lost to received. Any
      // other entry is skipped here, so it does not run the window either.
      if (it->status != 0 && !(it->status == 2 && status == 1)) continue;
      it->status = status;
      // The send time is copied first because erasing from the front shifts the vector and
      // invalidates the iterator. With a window of 0 or more the loop stops at the latest at the
      // packet just changed, whose distance to itself is 0, so that packet survives its own
      // update.
      const int64_t send_ms = it->send_ms;
      while (!packets_.empty() && send_ms - packets_.front().send_ms > window_ms_) packets_.erase(packets_.begin());
    }
  }
  size_t tracked() const { return packets_.size(); }
  std::optional<float> lossRate() const {
    int64_t lost = 0;
    int64_t acked = 0;
    for (const Packet& p : packets_) {
      acked += p.status != 0 ? 1 : 0;
      lost += p.status == 2 ? 1 : 0;
    }
    if (acked == 0 || static_cast<size_t>(acked) < min_packets_) return std::nullopt;
    return static_cast<float>(lost) / static_cast<float>(acked);
  }
  std::optional<float> recoverableRate() const {
    int64_t pairs = 0;
    int64_t recoverable = 0;
    // A pair is two neighbours in the list, not two consecutive numbers: if 5 was skipped, 4 and 6
    // form one. Statuses 2, 1, 0, 2, 1 give two pairs, both recoverable, since the unacknowledged
    // packet breaks the two pairs it belongs to.
    for (size_t i = 1; i < packets_.size(); ++i) {
      if (packets_[i - 1].status == 0 || packets_[i].status == 0) continue;
      ++pairs;
      recoverable += packets_[i - 1].status == 2 && packets_[i].status == 1 ? 1 : 0;
    }
    if (pairs == 0 || static_cast<size_t>(pairs) < min_pairs_) return std::nullopt;
    return static_cast<float>(recoverable) / static_cast<float>(pairs);
  }

 private:
  struct Packet {
    uint16_t seq;
    int64_t send_ms;
    int status;  // 0 unacknowledged, 1 received, 2 lost
  };
  const int64_t window_ms_;
  const size_t min_packets_;
  const size_t min_pairs_;
  std::vector<Packet> packets_;
};

// Feedback vectors as a transport delivers them at their worst: shuffled,
// repeated, naming numbers never sent or long gone, a lost packet later
// reported received, send times that step back, numbers across the wrap,
// and a short window that drops packets while a vector is read.
TEST(FeedbackLossTracker, EveryVectorLeavesWhatEntryByEntryRulesLeave) {
  for (const uint32_t seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto chance = [&random](double p) { return std::bernoulli_distribution(p)(random); };
    constexpr int64_t kWindowMs = 400;
    webrtc::FeedbackLossTracker tracker(kWindowMs, 5, 4);
    LossTrackerModel model(kWindowMs, 5, 4);
    uint16_t seq = static_cast<uint16_t>(65000 + seed * 100);
    int64_t send_ms = 0;
    std::vector<uint16_t> sent;
    for (int round = 0; round < 300; ++round) {
      const int adds = std::uniform_int_distribution<int>(0, 12)(random);
      for (int i = 0; i < adds; ++i) {
        seq = static_cast<uint16_t>(seq + (chance(0.2) ? 2 : 1));
        send_ms += chance(0.1) ? -15 : 20;
        tracker.OnPacketAdded(seq, send_ms);
        model.add(seq, send_ms);
        sent.push_back(seq);
      }
      if (chance(0.01)) {
        // An older number: both start afresh.
        const uint16_t older = static_cast<uint16_t>(seq - 3);
        tracker.OnPacketAdded(older, send_ms);
        model.add(older, send_ms);
      }
      std::vector<webrtc::PacketFeedback> feedback;
      // Feedback reaches 40 packets back, while the 400 ms window spans about 24 at an average of
      // 16.5 ms a packet, so part of the entries can name packets already dropped.
      const size_t recent = std::min<size_t>(sent.size(), 40);
      for (size_t i = sent.size() - recent; i < sent.size(); ++i) {
        if (chance(0.3)) continue;
        feedback.push_back(lossTrackerEntry(sent[i], chance(0.3) ? kLossTrackerLost : send_ms));
        if (chance(0.15)) feedback.push_back(lossTrackerEntry(sent[i], chance(0.5) ? kLossTrackerLost : send_ms + 5));
      }
      // Seven ahead of the newest number has not been added yet. A run uses at most 7200 numbers
      // (300 rounds, 12 packets, steps of up to 2), so 30000 behind was never sent.
      if (chance(0.3)) feedback.push_back(lossTrackerEntry(static_cast<uint16_t>(seq + 7), send_ms));
      if (chance(0.3)) feedback.push_back(lossTrackerEntry(static_cast<uint16_t>(seq - 30000), kLossTrackerLost));
      if (chance(0.5)) std::shuffle(feedback.begin(), feedback.end(), random);
      tracker.OnPacketFeedbackVector(feedback);
      model.feedback(feedback);
      ASSERT_EQ(tracker.TrackedCountForTest(), model.tracked()) << "round " << round;
      // Two empty optionals compare equal, so this also checks when a rate must be absent; present
      // values must match exactly, without tolerance.
      ASSERT_EQ(tracker.LossRate(), model.lossRate()) << "round " << round;
      ASSERT_EQ(tracker.RecoverableLossRate(), model.recoverableRate()) << "round " << round;
    }
  }
}

TEST(ActivityInterval, ExtendsToTheEarliestAndLatest) {
  webrtc::ActivityInterval a;
  EXPECT_FALSE(a.is_set());
  a.Extend(500);
  EXPECT_EQ(a.first_ms(), 500);
  EXPECT_EQ(a.last_ms(), 500);
  a.Extend(300);
  a.Extend(900);
  a.Extend(600);
  EXPECT_EQ(a.first_ms(), 300);
  EXPECT_EQ(a.last_ms(), 900);

  webrtc::ActivityInterval unset;
  webrtc::ActivityInterval b;
  b.Extend(unset);
  EXPECT_FALSE(b.is_set());
  b.Extend(1000);
  // The interval a covers 300 to 900: its start is earlier than 1000 and is taken, its end is
  // earlier too and is not.
  b.Extend(a);
  EXPECT_EQ(b.first_ms(), 300);
  EXPECT_EQ(b.last_ms(), 1000);
}

TEST(ActivityInterval, ExtendNowReadsTheVirtualClock) {
  // The clock calls take no handle, so the state they set does not end with this test's objects
  // and has to be switched off explicitly. The check is an EXPECT, not an ASSERT, so that a
  // failure still reaches the disabling call.
  xpal_vclock_enable(40000, 1700000000000);
  webrtc::ActivityInterval a;
  a.Extend();
  xpal_vclock_advance(250);
  a.Extend();
  EXPECT_EQ(a.last_ms() - a.first_ms(), 250);
  xpal_vclock_disable();
}
