// The bitrate allocator, its peer track limits, and the receive time
// calculator. Observers record what they are told; the allocation strategy
// is a table installed from outside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <vector>
#include <atomic>
#include <mutex>

#include "webrtc/call/bitrate_allocator.h"
#include "webrtc/call/receive_time_calculator.h"

namespace {

// Keeps a copy of each update it is handed, so a test can check the newest target as well as how
// often it was told. Nothing here locks: a test that drives the allocator from another thread has
// to join that thread before it reads updates.
class BaRecordingObserver final : public webrtc::BitrateAllocatorObserver {
 public:
  // The update is stored before the hook runs, so an update that arrives from inside the hook
  // lands after it, and last() then gives the nested one.
  uint32_t OnBitrateUpdated(const webrtc::BitrateAllocationUpdate& update) override {
    updates.push_back(update);
    // One shot: taken out before it runs, since it may remove this observer.
    if (on_update) {
      const std::function<void()> once = std::move(on_update);
      // A moved-from std::function has an unspecified value, so it is emptied explicitly.
      // Otherwise an update nested inside once() could find the hook still set and run it again.
      on_update = nullptr;
      once();
    }
    return protection_bps;
  }
  // 0xDEAD stands for "never told", which 0 could not do, because 0 is a real target that a paused
  // or rateless stream receives.
  uint32_t last() const { return updates.empty() ? 0xDEADu : updates.back().target_bitrate_bps; }
  std::vector<webrtc::BitrateAllocationUpdate> updates;
  uint32_t protection_bps = 0;
  std::function<void()> on_update;
};

class BaLimitRecorder final : public webrtc::BitrateAllocatorLimitObserver {
 public:
  struct Limits {
    // Compares all four fields, so one EXPECT_EQ checks a whole notice. Braced values in the tests
    // follow the declaration order: min, padding, total, feedback.
    bool operator==(const Limits&) const = default;
    uint32_t min = 0, padding = 0, total = 0;
    bool feedback = false;
  };
  void OnAllocationLimitsChanged(uint32_t min, uint32_t padding, uint32_t total, bool feedback) override {
    calls.push_back({min, padding, total, feedback});
  }
  std::vector<Limits> calls;
};

class BaRateRecorder final : public webrtc::TrackRateObserver {
 public:
  void OnTrackRates(const webrtc::TrackRateReport& report) override { reports.push_back(report); }
  std::vector<webrtc::TrackRateReport> reports;
};

// Splits a rate over the tracks it is given by fixed weights, each capped
// at its observer's max; records every call.
class BaTableStrategy final : public webrtc::BitrateAllocationStrategy {
 public:
  // One recorded request: the rate to split, the track ids in ascending order, and the hard_caps
  // argument as passed.
  struct Call {
    uint32_t target;
    std::vector<uint8_t> tracks;
    uint8_t hard_caps;
  };
  // A track without an entry in weights counts as 1.0, so an empty map means equal shares. The
  // calls vector is not owned and has to outlive the strategy; null turns recording off.
  explicit BaTableStrategy(std::map<uint8_t, double> weights, std::vector<Call>* calls = nullptr)
      : weights_(std::move(weights)), calls_(calls) {}
  webrtc::TrackRates AllocateBitrates(uint32_t target, const webrtc::TrackConfigs& tracks, uint8_t hard_caps) override {
    double sum = 0;
    // The weights are summed over the tracks present in this call, not over the whole table, so
    // the shares of the present tracks add up to the target before capping.
    for (const auto& [t, c] : tracks) sum += weights_.count(t) ? weights_.at(t) : 1.0;
    webrtc::TrackRates out;
    std::vector<uint8_t> seen;
    for (const auto& [t, c] : tracks) {
      const double w = weights_.count(t) ? weights_.at(t) : 1.0;
      // What a cap cuts off is not handed to the other tracks. With equal weights, 1000000 over
      // tracks with maxima of 2000000 and 64000 gives 500000 and 64000, and the remaining 436000
      // stays unassigned.
      out[t] = std::min<uint32_t>(static_cast<uint32_t>(target * w / sum), c->max_bitrate_bps);
      seen.push_back(t);
    }
    // Sorted so that a recorded call compares the same whatever order the track map iterates in.
    std::sort(seen.begin(), seen.end());
    if (calls_) calls_->push_back({target, seen, hard_caps});
    return out;
  }

 private:
  std::map<uint8_t, double> weights_;
  std::vector<Call>* calls_;
};

// Builds an estimate whose target and bandwidth are equal. A test that wants them to differ
// changes one field afterwards, as the peer limit test does with target_rate.
webrtc::TargetTransferRate baRate(int64_t bps, float loss = 0, int64_t rtt_ms = 50) {
  webrtc::TargetTransferRate r;
  r.target_rate = webrtc::DataRate::BitsPerSec(bps);
  r.network_estimate.bandwidth = webrtc::DataRate::BitsPerSec(bps);
  r.network_estimate.loss_rate_ratio = loss;
  r.network_estimate.round_trip_time = webrtc::TimeDelta::Millis(rtt_ms);
  r.network_estimate.bwe_period = webrtc::TimeDelta::Millis(3000);
  return r;
}

// With enforce true a stream gets its minimum even when the target is lower; with false it is
// paused at 0 instead. The track id is wider than a byte so that tests can pass ids which clash in
// their low byte.
webrtc::MediaStreamAllocationConfig baConfig(uint32_t min, uint32_t max, int32_t track, double priority = 1.0,
                                             bool enforce = true) {
  webrtc::MediaStreamAllocationConfig c;
  c.min_bitrate_bps = min;
  c.max_bitrate_bps = max;
  c.track_id = track;
  c.bitrate_priority = priority;
  c.enforce_min_bitrate = enforce;
  return c;
}

class BaTest : public ::testing::Test {
 protected:
  // The recorders are declared before the allocator, which is given their addresses, so they are
  // constructed before it and destroyed after it.
  BaLimitRecorder limits_;
  BaRateRecorder rates_;
  webrtc::BitrateAllocator allocator_{&limits_, &rates_};
};

using BitrateAllocator = BaTest;

TEST_F(BitrateAllocator, OneObserverFollowsTheTargetUpToTwiceItsMax) {
  BaRecordingObserver o;
  allocator_.AddObserver(&o, baConfig(10000, 100000, 1));
  ASSERT_EQ(o.updates.size(), 1u);  // told at once that no rate exists yet
  EXPECT_EQ(o.last(), 0u);
  struct Step {
    int64_t target;
    uint32_t expected;
    int32_t pause_events;  // a pause for a target of 0 is none; a resume by a real rate is one
  };
  // The steps run on one allocator, so pause_events is a running total. 250000 stops at 2 x
  // 100000, and 5000 is lifted to the enforced minimum of 10000.
  for (const Step& s : std::vector<Step>{{50000, 50000, 0}, {250000, 200000, 0}, {0, 0, 0}, {5000, 10000, 1}}) {
    SCOPED_TRACE(s.target);
    // The loss ratio of 0.1 is expected back as 25 on a scale of 255: 0.1 x 255 is 25.5, and the
    // fraction is dropped.
    allocator_.OnNetworkChanged(baRate(s.target, 0.1f, 80));
    EXPECT_EQ(o.last(), s.expected);
    EXPECT_EQ(allocator_.num_pause_events_for_test(), s.pause_events);
  }
  // Loss, round trip and period travel with the rate.
  EXPECT_EQ(o.updates.back().fraction_loss, 25);
  EXPECT_EQ(o.updates.back().rtt_ms, 80);
  EXPECT_EQ(o.updates.back().bwe_period_ms, 3000);
}

TEST_F(BitrateAllocator, PausedObserverResumesOnlyAboveItsHysteresis) {
  BaRecordingObserver o;
  // The minimum is not enforced here, which is what lets the allocator answer a low rate with 0
  // rather than with 30000.
  allocator_.AddObserver(&o, baConfig(30000, 100000, 1, 1.0, false));
  allocator_.OnNetworkChanged(baRate(100000));
  EXPECT_EQ(o.last(), 100000u);
  allocator_.OnNetworkChanged(baRate(20000));  // below min: paused by a real rate
  EXPECT_EQ(o.last(), 0u);
  EXPECT_EQ(allocator_.num_pause_events_for_test(), 1);
  // Above the minimum of 30000 but short of the 50000 needed to resume, so the stream stays paused
  // instead of flapping around its minimum.
  allocator_.OnNetworkChanged(baRate(45000));
  EXPECT_EQ(o.last(), 0u);
  allocator_.OnNetworkChanged(baRate(50000));  // 30000 + max(3000, 20000)
  EXPECT_EQ(o.last(), 50000u);
  // The resume counts as an event of its own, next to the earlier pause.
  EXPECT_EQ(allocator_.num_pause_events_for_test(), 2);
}

TEST_F(BitrateAllocator, SharesByPriorityAndCapacity) {
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, double>> max_and_priority;  // min 0 each
    int64_t target;
    std::vector<uint32_t> expected;
  };
  // In the third case the priority 1 stream fills up at 100000 and the priority 0 stream still
  // gets 0, so 50000 of the 150000 goes unused. In the fourth the huge priority fills its stream
  // first and the other 100000 moves on. A NaN priority behaves like 0, and an infinite one fills
  // its stream.
  const std::vector<Case> cases = {
      {"1:1, the small one full", {{100000, 1}, {300000, 1}}, 200000, {100000, 100000}},
      {"2:1 below both maxima", {{300000, 2}, {300000, 1}}, 300000, {200000, 100000}},
      {"priority 0 takes only what is left", {{100000, 0}, {100000, 1}}, 150000, {0, 100000}},
      {"priority 1e300 beside 1", {{100000, 1e300}, {300000, 1}}, 200000, {100000, 100000}},
      {"all priority 0", {{100000, 0}, {100000, 0}}, 150000, {0, 0}},
      {"NaN and infinite priority", {{100000, std::nan("")}, {100000, INFINITY}}, 150000, {0, 100000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BaLimitRecorder limits;
    // A new allocator for each case, so no stream or paused state carries over. It also runs
    // without a rate observer, which may be null.
    webrtc::BitrateAllocator allocator(&limits, nullptr);
    // Sized once and never grown, because the allocator is handed pointers to the elements and a
    // reallocation would leave them dangling.
    std::vector<BaRecordingObserver> observers(c.max_and_priority.size());
    for (size_t i = 0; i < observers.size(); ++i)
      allocator.AddObserver(&observers[i], baConfig(0, c.max_and_priority[i].first, static_cast<int32_t>(i + 1),
                                                    c.max_and_priority[i].second));
    allocator.OnNetworkChanged(baRate(c.target));
    for (size_t i = 0; i < observers.size(); ++i) EXPECT_EQ(observers[i].last(), c.expected[i]) << i;
  }
}

TEST_F(BitrateAllocator, RefusesATrackIdTakenInItsLowByte) {
  BaRecordingObserver a, b, c;
  allocator_.AddObserver(&a, baConfig(10000, 100000, 2));
  allocator_.AddObserver(&b, baConfig(10000, 100000, 2));
  // 0x102 has the low byte 0x02, the same as track 2. The strategy interface keys tracks by
  // uint8_t, so the two could not be told apart there.
  allocator_.AddObserver(&c, baConfig(10000, 100000, 0x102));
  EXPECT_TRUE(b.updates.empty());
  EXPECT_TRUE(c.updates.empty());
  // With a strategy, a clashing id would have made its answer one entry
  // short of the observers and stopped the process.
  allocator_.SetBitrateAllocationStrategy(std::make_unique<BaTableStrategy>(std::map<uint8_t, double>{}));
  allocator_.OnNetworkChanged(baRate(80000));
  EXPECT_EQ(a.last(), 80000u);
  EXPECT_TRUE(c.updates.empty());
  ASSERT_FALSE(limits_.calls.empty());
  // The refused streams add nothing to the totals: 100000 is the maximum of the first stream
  // alone.
  EXPECT_EQ(limits_.calls.back().total, 100000u);
}

TEST(BitrateAllocatorTrial, MultiplierTakesOnlyOneOrTwo) {
  struct Case {
    const char* trial;
    uint8_t multiplier;
    uint32_t at_250k;
  };
  // A value counts when the whole string is 1 or 2; trailing characters, a sign or another number
  // leave the multiplier at 2. At 250000 the stream then stops at 2 x 100000, and with "1" at
  // 100000.
  for (const Case& c : std::vector<Case>{{"", 2, 200000}, {"3", 2, 200000}, {"1", 1, 100000}, {"2", 2, 200000},
                                          {"1x", 2, 200000}, {"-1", 2, 200000}}) {
    SCOPED_TRACE(c.trial);
    auto allocator = webrtc::BitrateAllocator::CreateWithMultiplierTrialForTest(nullptr, nullptr, c.trial);
    EXPECT_EQ(allocator->transmission_max_bitrate_multiplier_for_test(), c.multiplier);
    BaRecordingObserver o;
    allocator->AddObserver(&o, baConfig(10000, 100000, 1));
    allocator->OnNetworkChanged(baRate(250000));
    EXPECT_EQ(o.last(), c.at_250k);
  }
}

TEST_F(BitrateAllocator, HighLowRatioCutsTheLowTrack) {
  BaRecordingObserver high, low;
  allocator_.AddObserver(&high, baConfig(0, 1000000, 2));
  allocator_.AddObserver(&low, baConfig(0, 1000000, 3));
  allocator_.SetBitrateAllocationStrategy(
      std::make_unique<BaTableStrategy>(std::map<uint8_t, double>{{2, 3.0}, {3, 2.0}}));
  // Weights 3 and 2 split 500000 into 300000 and 200000, both well below the maxima, so the later
  // cut can come from the ratio alone.
  allocator_.OnNetworkChanged(baRate(500000));
  EXPECT_EQ(high.last(), 300000u);
  EXPECT_EQ(low.last(), 200000u);
  allocator_.SetHighLowVideoRatio(true, 0.5);  // a ratio of 1 or less is not taken
  allocator_.OnNetworkChanged(baRate(500000));
  EXPECT_EQ(high.last(), 300000u);
  // 150000 is half of the high track's 300000, so a ratio of 2 is in force after the 0.5 was
  // refused. The 50000 taken from the low track is not added to the high one.
  EXPECT_EQ(low.last(), 150000u);
  // The strategy's share of the main track goes to the rate observer.
  ASSERT_FALSE(rates_.reports.empty());
  EXPECT_EQ(rates_.reports.back().main_track_bps, 300000u);
  EXPECT_EQ(rates_.reports.back().estimate_bps, 500000u);
}

TEST_F(BitrateAllocator, LimitsFollowRegistrationAndAllocation) {
  BaRecordingObserver a, b;
  webrtc::MediaStreamAllocationConfig ca = baConfig(20000, 64000, 1);
  ca.pad_up_bitrate_bps = 5000;
  ca.has_packet_feedback = true;
  // This stream's minimum is not enforced, so its 30000 is missing from the total minimum of
  // 20000, while its maximum does count: 64000 + 200000 = 264000.
  webrtc::MediaStreamAllocationConfig cb = baConfig(30000, 200000, 2, 1.0, false);
  cb.counts_in_limits = true;
  allocator_.AddObserver(&a, ca);
  allocator_.AddObserver(&b, cb);
  EXPECT_EQ(limits_.calls.back(), (BaLimitRecorder::Limits{20000, 5000, 264000, false}));
  allocator_.OnNetworkChanged(baRate(100000));
  // The feedback flag turns true only now: the stream with packet feedback was registered before,
  // but had no rate allocated until this call.
  EXPECT_EQ(limits_.calls.back(), (BaLimitRecorder::Limits{20000, 5000, 264000, true}));
  const size_t calls = limits_.calls.size();
  allocator_.OnNetworkChanged(baRate(110000));
  EXPECT_EQ(limits_.calls.size(), calls);  // unchanged totals are not repeated
  allocator_.RemoveObserver(&a);
  // Removal is reported at once, without waiting for the next rate. The padding and the feedback
  // flag belonged to the removed stream and go with it.
  EXPECT_EQ(limits_.calls.back(), (BaLimitRecorder::Limits{0, 0, 200000, false}));
  EXPECT_EQ(allocator_.GetStartBitrate(&b), static_cast<int32_t>(b.last()));
  // A stream that is not registered is offered an even share of the last rate, counting itself:
  // 110000 over b and the asker is 55000.
  EXPECT_EQ(allocator_.GetStartBitrate(&a), 110000 / 2);
}

TEST_F(BitrateAllocator, ObserversMayLeaveOrJoinInsideTheirUpdate) {
  BaRecordingObserver a, b, c, d;
  allocator_.AddObserver(&a, baConfig(10000, 100000, 1));
  allocator_.AddObserver(&b, baConfig(10000, 100000, 2));
  allocator_.AddObserver(&c, baConfig(10000, 100000, 3));
  // Removes the running observer and one whose turn is still to come, so the allocator may neither
  // use a stale entry nor go on to notify b.
  a.on_update = [&] {
    allocator_.RemoveObserver(&a);
    allocator_.RemoveObserver(&b);
  };
  const size_t b_updates = b.updates.size();  // the notice at registration
  allocator_.OnNetworkChanged(baRate(90000));
  EXPECT_EQ(a.last(), 30000u);
  EXPECT_EQ(b.updates.size(), b_updates);
  // The shares were fixed before anyone was told: 90000 / 3 is 30000, and c keeps that figure
  // although two streams left in the meantime.
  EXPECT_EQ(c.last(), 30000u);

  c.on_update = [&] {
    allocator_.AddObserver(&d, baConfig(10000, 100000, 4));
  };
  // Alone by now, c is first told 60000. Its hook then adds d, and the nested allocation tells
  // both 60000 / 2.
  allocator_.OnNetworkChanged(baRate(60000));
  EXPECT_EQ(d.last(), 30000u);
  EXPECT_EQ(c.last(), 30000u);  // told again by the join's own allocation
}

TEST_F(BitrateAllocator, BadRatesNeverReachAnObserverAsNegativeOrHuge) {
  BaRecordingObserver a, b;
  allocator_.AddObserver(&a, baConfig(50000, 10000, 1));  // min above max
  // The largest 32-bit maximum overflows if it is doubled in 32 bits, and the extreme priority
  // must not starve the enforced minimum of the other stream.
  allocator_.AddObserver(&b, baConfig(0, 0xFFFFFFFFu, 2, 1e300));
  struct Step {
    int64_t bps;
    uint32_t a;  // the enforced minimum wins over its own lower maximum
  };
  // Negative rates count as 0. 1 << 40 does not fit in 32 bits and is expected to saturate at
  // 4294967295, which leaves 4294917295 for b after a took 50000.
  for (const Step& s : std::vector<Step>{{-5, 0}, {0, 0}, {1, 50000}, {int64_t{1} << 40, 50000}}) {
    SCOPED_TRACE(s.bps);
    // A NaN loss and infinite times have no sensible integer value, so the observer should see 0
    // for each of them.
    webrtc::TargetTransferRate r = baRate(s.bps, NAN, 0);
    r.network_estimate.round_trip_time = webrtc::TimeDelta::PlusInfinity();
    r.network_estimate.bwe_period = webrtc::TimeDelta::MinusInfinity();
    allocator_.OnNetworkChanged(r);
    EXPECT_EQ(a.last(), s.a);
    EXPECT_EQ(a.updates.back().fraction_loss, 0);
    EXPECT_EQ(a.updates.back().rtt_ms, 0);
    EXPECT_EQ(a.updates.back().bwe_period_ms, 0);
  }
  // The rest of a saturated target goes to the other stream, not beyond it.
  EXPECT_EQ(b.last(), 0xFFFFFFFFu - 50000u);
}

// ---- PeerTrackLimits --------------------------------------------------------

webrtc::PeerFeedback ptlPeer(int64_t kbps, std::vector<uint8_t> tracks, uint8_t loss = 0, uint8_t max_loss = 0,
                             int32_t rtt = 0) {
  webrtc::PeerFeedback f;
  f.allocated_kbps = kbps;
  // Key and value are the same number, so these tests hold whichever of the two is used for the
  // lookup.
  for (uint8_t t : tracks) f.sub_stream_types[t] = t;
  f.loss_255 = loss;
  f.max_loss_255 = max_loss;
  f.rtt_ms = rtt;
  return f;
}

class PtlTest : public ::testing::Test {
 protected:
  PtlTest() {
    main_.max_bitrate_bps = 2000000;
    main_.track_id = 2;
    audio_.max_bitrate_bps = 64000;
    audio_.track_id = 1;
    // The map holds pointers to the member configs, so main_ and audio_ have to live as long as
    // tracks_ is used.
    tracks_ = {{2, &main_}, {1, &audio_}};
    limits_.SetStrategy(&strategy_);
  }
  webrtc::ObserverConfig main_, audio_;
  webrtc::TrackConfigs tracks_;
  std::vector<BaTableStrategy::Call> calls_;
  // Empty weights give equal shares. The strategy is declared before limits_, which receives a
  // plain pointer to it in the constructor, so it is destroyed after limits_.
  BaTableStrategy strategy_{{}, &calls_};
  webrtc::PeerTrackLimits limits_;
  webrtc::NetworkParams params_;
};

using PeerTrackLimits = PtlTest;

TEST_F(PeerTrackLimits, TheMostGenerousPeerSetsTheCapAndTheLeastTheMinTarget) {
  webrtc::PeerFeedbackMap table;
  table[7] = ptlPeer(300, {2}, 10, 1, 40);
  // Peer 8 has the higher rate and also the higher loss and round trip. The expected 20 and 90
  // therefore fit both the peer that sets the cap and the worst value of all peers.
  table[8] = ptlPeer(500, {2}, 20, 1, 90);
  limits_.Update(table, tracks_, params_);
  const auto& l = limits_.Limits().at(2);
  EXPECT_EQ(l.cap_bps, 500000u);
  EXPECT_EQ(l.loss_255, 20);
  EXPECT_EQ(l.rtt_ms, 90);
  EXPECT_EQ(l.loss_grade, 1u);
  EXPECT_EQ(params_.min_target_kbps, 300u);
  EXPECT_EQ(params_.peer_summary.at(7).bitrate_kbps, 300u);
  EXPECT_EQ(params_.peer_summary.at(8).bitrate_kbps, 500u);
  ASSERT_TRUE(params_.peer_stats);
  // Not a mean, whatever the field is called: the mean of 40 and 90 would be 65.
  EXPECT_EQ(params_.peer_stats->avg_rtt_ms, 90);
}

TEST_F(PeerTrackLimits, LossGradeAndUnknownTracksAndAnUnchangedTable) {
  struct Case {
    const char* name;
    webrtc::PeerFeedbackMap table;
    std::optional<uint32_t> grade;  // none: no limit for track 2
  };
  // The grade drops as the maximum loss rises: 0 gives 5, 1 gives 1, 10 gives 0. Track 9 is absent
  // from tracks_, so that peer produces no limit at all.
  const std::vector<Case> cases = {
      {"max loss 1 is grade 1", {{1, ptlPeer(400, {2}, 0, 1)}}, 1u},
      {"max loss 10 is grade 0", {{1, ptlPeer(400, {2}, 0, 10)}}, 0u},
      {"no loss keeps grade 5", {{1, ptlPeer(400, {2}, 0, 0)}}, 5u},
      {"a track nobody registered", {{1, ptlPeer(400, {9})}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new instance per case, since an instance remembers the limits of its last table.
    webrtc::PeerTrackLimits limits;
    limits.SetStrategy(&strategy_);
    webrtc::NetworkParams params;
    calls_.clear();
    limits.Update(c.table, tracks_, params);
    if (c.grade) {
      EXPECT_EQ(limits.Limits().at(2).loss_grade, *c.grade);
    } else {
      EXPECT_TRUE(limits.Limits().empty());
      EXPECT_TRUE(calls_.empty());
      // With no usable peer the smallest target stays at the largest 32-bit value, which sets no
      // bound, and the strategy is not asked.
      EXPECT_EQ(params.min_target_kbps, 0xFFFFFFFFu);
    }
  }
  // The same table again changes nothing, even in the params given.
  webrtc::PeerFeedbackMap table{{1, ptlPeer(400, {2, 1})}};
  limits_.Update(table, tracks_, params_);
  const size_t strategy_calls = calls_.size();
  // Empty params show that the second call wrote nothing: had the table been processed again,
  // peer_summary would have an entry for peer 1.
  webrtc::NetworkParams fresh;
  limits_.Update(table, tracks_, fresh);
  EXPECT_EQ(calls_.size(), strategy_calls);
  EXPECT_TRUE(fresh.peer_summary.empty());
  EXPECT_EQ(limits_.Limits().size(), 2u);
}

TEST_F(BitrateAllocator, PeerLimitsCapTheStrategyShare) {
  BaRecordingObserver main;
  allocator_.AddObserver(&main, baConfig(0, 2000000, 2));
  allocator_.SetBitrateAllocationStrategy(std::make_unique<BaTableStrategy>(std::map<uint8_t, double>{}));
  webrtc::TargetTransferRate r = baRate(1000000);
  // The peer's 400 kbps is below the strategy's 1000000, so it becomes the cap. Loss 30 and round
  // trip 200 then replace the estimate's own 0 and 50 in the update.
  r.peer_feedback[5] = ptlPeer(400, {2}, 30, 0, 200);
  allocator_.OnNetworkChanged(r);
  EXPECT_EQ(main.last(), 400000u);
  EXPECT_EQ(main.updates.back().fraction_loss, 30);
  EXPECT_EQ(main.updates.back().rtt_ms, 200);
  ASSERT_TRUE(main.updates.back().network_params.peer_stats);
  EXPECT_EQ(main.updates.back().network_params.peer_stats->last_output_bps, 400000);
  // As hard caps the limit lifts the share instead.
  r.network_params.min_target_limited = true;
  // Only the target drops. The peer table is the same as in the first round, so the cap of 400000
  // has to carry over for the share of 200000 to be lifted to it.
  r.target_rate = webrtc::DataRate::BitsPerSec(200000);
  allocator_.OnNetworkChanged(r);
  EXPECT_EQ(main.last(), 400000u);  // lifted to the peer's cap above the target's share
}

// ---- ReceiveTimeCalculator ----------------------------------------------------

// The congestion controller brings rates on the thread of the feedback
// (the network receive thread) while streams join and leave on the main
// queue.
TEST(BitrateAllocatorThreads, RatesFromAnotherThreadMeetJoinsAndLeaves) {
  BaLimitRecorder limits;
  webrtc::BitrateAllocator allocator(&limits, nullptr);
  BaRecordingObserver anchor;
  allocator.AddObserver(&anchor, baConfig(10000, 200000, 1));
  std::atomic<bool> done{false};
  std::thread rates([&] {
    // Runs at least 3000 rounds and goes on until the joins are finished, so rates keep arriving
    // during all of them. The rate cycles from 100000 to 499000.
    for (int i = 0; i < 3000 || !done.load(); ++i) allocator.OnNetworkChanged(baRate(100000 + 1000 * (i % 400)));
  });
  std::vector<BaRecordingObserver> guests(4);
  for (int round = 0; round < 500; ++round) {
    // Ids 2 to 5 stay clear of the anchor's 1, as a taken id would be refused. Guests are told
    // from both threads and have no lock, so the test also relies on the allocator to serialise
    // those calls.
    for (size_t g = 0; g < guests.size(); ++g)
      allocator.AddObserver(&guests[g], baConfig(5000, 100000 + 1000 * static_cast<uint32_t>(round % 7),
                                                 static_cast<int32_t>(2 + g)));
    for (BaRecordingObserver& g : guests) allocator.RemoveObserver(&g);
  }
  done = true;
  // The anchor's updates may be touched only after the join, because until then the rate thread
  // can still append to them.
  rates.join();
  anchor.updates.clear();
  allocator.OnNetworkChanged(baRate(150000));
  ASSERT_EQ(anchor.updates.size(), 1u);
  EXPECT_EQ(anchor.last(), 150000u);
  ASSERT_FALSE(limits.calls.empty());
  EXPECT_EQ(limits.calls.back(), (BaLimitRecorder::Limits{10000, 0, 200000, false}));
}

// The limit observer leads back into the congestion controller, whose rate
// path holds its own lock when it calls the allocator: told under the
// allocator's lock, the two threads would wait on each other for ever.
TEST(BitrateAllocatorThreads, LimitsAreToldAfterTheLockSoALockedRatePathCannotDeadlock) {
  // Recursive, as the controller's is: its own thread comes back into it.
  std::recursive_mutex controller_lock;
  struct LockingLimits final : webrtc::BitrateAllocatorLimitObserver {
    explicit LockingLimits(std::recursive_mutex& lock) : lock_(lock) {}
    void OnAllocationLimitsChanged(uint32_t min, uint32_t, uint32_t total, bool) override {
      // Takes the lock that the rate thread holds while it calls the allocator. When the notice
      // comes from that thread itself, the recursive mutex lets it in again.
      const std::lock_guard<std::recursive_mutex> guard(lock_);
      last_min = min;
      last_total = total;
    }
    std::recursive_mutex& lock_;
    uint32_t last_min = 0;
    uint32_t last_total = 0;
  } limits(controller_lock);
  webrtc::BitrateAllocator allocator(&limits, nullptr);
  BaRecordingObserver stream;
  std::thread rates([&] {
    for (int i = 0; i < 2000; ++i) {
      const std::lock_guard<std::recursive_mutex> guard(controller_lock);
      allocator.OnNetworkChanged(baRate(100000 + 1000 * (i % 50)));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    allocator.AddObserver(&stream, baConfig(20000, 60000 + 1000 * static_cast<uint32_t>(i % 50), 1));
    allocator.RemoveObserver(&stream);
  }
  // Made while rates may still be running, so a notice with older totals that arrived late would
  // overwrite these and fail the checks below.
  allocator.AddObserver(&stream, baConfig(20000, 90000, 1));
  // Has to come before the guard below: joining with controller_lock held would wait for a thread
  // that needs the same lock to finish its rounds.
  rates.join();
  // The newest totals are the ones told last.
  const std::lock_guard<std::recursive_mutex> guard(controller_lock);
  EXPECT_EQ(limits.last_min, 20000u);
  EXPECT_EQ(limits.last_total, 90000u);
}

TEST(ReceiveTimeCalculator, TrialValueDecidesWhetherOneExists) {
  struct Case {
    const char* value;
    bool exists;
  };
  // Both bounds have to be present. "Enabled" alone or with a single number yields no calculator,
  // the same as a disabled trial.
  for (const Case& c : std::vector<Case>{{"", false},
                                          {"Disabled", false},
                                          {"Enabled", false},
                                          {"Enabled,-100", false},
                                          {"Enabled,-100,350", true}}) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(webrtc::ReceiveTimeCalculator::CreateFromTrialValueForTest(c.value) != nullptr, c.exists);
  }
  // No trial is configured here.
  EXPECT_EQ(webrtc::ReceiveTimeCalculator::CreateFromFieldTrial(), nullptr);
}

TEST(ReceiveTimeCalculator, KeepsTheOffsetUntilThePacketClockJumps) {
  struct Case {
    const char* name;
    int64_t packet_step_us;  // of the second packet; the safe clock steps 20 ms
    bool reanchored;
  };
  // The two bounds are measured from different points. Backwards counts from the previous packet,
  // so -100000 is still accepted; ahead counts from the step of the safe clock, so the limit is
  // 20000 + 350000 = 370000.
  for (const Case& c : std::vector<Case>{{"steady", 20000, false},
                                          {"back by 100 ms", -100000, false},
                                          {"back by more than 100 ms", -100001, true},
                                          {"ahead by 350 ms", 370000, false},
                                          {"ahead by more than 350 ms", 370001, true}}) {
    SCOPED_TRACE(c.name);
    auto calc = webrtc::ReceiveTimeCalculator::CreateFromTrialValueForTest("Enabled,-100,350");
    ASSERT_NE(calc, nullptr);
    EXPECT_EQ(calc->ReconcileReceiveTimes(5000000, 9000000), 9000000);  // the first returns the safe time
    const int64_t got = calc->ReconcileReceiveTimes(5000000 + c.packet_step_us, 9020000);
    // The first call fixes an offset of 4000000. While it holds, the result follows the packet
    // clock, for example 4900000 + 4000000 = 8900000 for the step back of 100 ms; after a jump it
    // is the safe time again.
    EXPECT_EQ(got, c.reanchored ? 9020000 : 9000000 + c.packet_step_us);
  }
}

}  // namespace
