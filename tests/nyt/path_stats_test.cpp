// The path statistics record, its rates, the watchdogs and the accumulator,
// and the value distribution with the delay models they rest on.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "nyt/base/data_reader.h"
#include "nyt/base/value_distribution.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/path_watchdogs.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/stats_accumulator.h"

namespace zorva::nyt {
namespace {

// The percentile the distribution reports, on a sorted copy.
int32_t pathOracle(std::vector<int32_t> v, double p) {
  // The rank is p * n - 1, cut to a whole number: for 300 samples and p = 0.95 that is element
  // 284. A single sample gives 0.95 - 1, below zero, hence the bound at 0. The samples must not be
  // empty, as there is no element 0 to return then.
  std::sort(v.begin(), v.end());
  const double index = std::max(p * static_cast<double>(v.size()) - 1.0, 0.0);
  return v[static_cast<size_t>(index)];
}

// ---- ValueDistribution --------------------------------------------------------------

TEST(NytPathStats, DistributionExactUpTo300ThenBucketed) {
  std::mt19937 gen(7);
  std::uniform_int_distribution<int32_t> pick(-50, 400);
  // Lower bound, upper bound, bucket width and expected count. With an expected count of 0 the
  // distribution starts on raw samples; the 400 in the next test starts it on buckets.
  ValueDistribution d(0, 100, 5, 0);
  std::vector<int32_t> samples;
  for (int i = 0; i < 300; ++i) {
    samples.push_back(pick(gen));
    d.Add(samples.back());
  }
  EXPECT_FALSE(d.bucketed());
  ValueDistribution::Summary s = d.GetSummary();
  EXPECT_EQ(s.count, 300u);
  EXPECT_EQ(s.min, *std::min_element(samples.begin(), samples.end()));
  EXPECT_EQ(s.max, *std::max_element(samples.begin(), samples.end()));
  EXPECT_EQ(s.p95, pathOracle(samples, 0.95));
  EXPECT_EQ(s.p90, pathOracle(samples, 0.9));
  EXPECT_EQ(s.p80, pathOracle(samples, 0.8));
  int64_t total = 0;
  for (int32_t v : samples) total += v;
  EXPECT_EQ(s.mean, total / 300);

  // The 301st sample makes the buckets and moves every kept sample.
  samples.push_back(42);
  d.Add(42);
  EXPECT_TRUE(d.bucketed());
  EXPECT_EQ(d.raw_size(), 0u);
  EXPECT_EQ(d.bucket_count(), 20u);
  // The bucket range is half open: 100 itself belongs to the upper tail, while 0 belongs to the
  // first bucket.
  const auto below = std::count_if(samples.begin(), samples.end(), [](int32_t v) { return v < 0; });
  const auto above = std::count_if(samples.begin(), samples.end(), [](int32_t v) { return v >= 100; });
  EXPECT_EQ(d.below_size(), static_cast<size_t>(below));
  EXPECT_EQ(d.above_size(), static_cast<size_t>(above));
  s = d.GetSummary();
  EXPECT_EQ(s.count, 301u);
  EXPECT_EQ(s.min, *std::min_element(samples.begin(), samples.end()));
  EXPECT_EQ(s.max, *std::max_element(samples.begin(), samples.end()));
}

TEST(NytPathStats, DistributionTailsExactAtTheirRanks) {
  ValueDistribution d(0, 100, 5, 400);  // buckets from the start
  ASSERT_TRUE(d.bucketed());
  std::vector<int32_t> below = {-3, -20, -7, -1, -5};
  std::vector<int32_t> above = {250, 100, 180, 999, 131, 100};
  for (int32_t v : below) d.Add(v);
  // 389 samples between 10 and 89 fill the buckets and bring the count to 5 + 389 + 6 = 400.
  for (int i = 0; i < 389; ++i) d.Add(10 + i % 80);
  for (int32_t v : above) d.Add(v);
  std::sort(below.begin(), below.end());
  std::sort(above.begin(), above.end());
  for (uint32_t i = 0; i < below.size(); ++i) EXPECT_EQ(d.ValueAtRank(i), below[i]) << i;
  // Ranks run upwards from 0: 0 to 4 are the lower tail, 5 to 393 the buckets, and 394 to 399 the
  // upper tail.
  const uint32_t first_above = d.count() - static_cast<uint32_t>(above.size());
  for (uint32_t i = 0; i < above.size(); ++i) EXPECT_EQ(d.ValueAtRank(first_above + i), above[i]) << i;
  // A rank inside the buckets gives its bucket's mean.
  const int32_t middle = d.ValueAtRank(200);
  EXPECT_GE(middle, 10);
  EXPECT_LT(middle, 90);
  EXPECT_EQ(d.ValueAtRank(d.count()), 0);

  // With the 80th percentile in the upper tail all three come from it.
  ValueDistribution high(0, 100, 5, 400);
  std::vector<int32_t> tail;
  for (int i = 0; i < 100; ++i) high.Add(50);
  for (int i = 0; i < 400; ++i) {
    tail.push_back(1000 + (i * 37) % 400);
    high.Add(tail.back());
  }
  std::vector<int32_t> all(100, 50);
  all.insert(all.end(), tail.begin(), tail.end());
  const ValueDistribution::Summary s = high.GetSummary();
  // Rank 0.8 * 500 - 1 = 399 lies past the 100 low samples, at element 299 of the sorted tail,
  // which is 1299.
  EXPECT_EQ(s.p80, pathOracle(all, 0.8));
  EXPECT_EQ(s.p90, pathOracle(all, 0.9));
  EXPECT_EQ(s.p95, pathOracle(all, 0.95));
}

TEST(NytPathStats, DistributionAgainstSortedOracle) {
  struct Case {
    uint32_t seed;
    int32_t lo, hi;
    uint32_t n;
  };
  // Each case has more than 300 samples, so the buckets are in use. The first stays inside the
  // range, the second runs past its upper end and the third below its lower one.
  for (const Case& c : {Case{1, 0, 99, 1000}, Case{2, 20, 140, 700}, Case{3, -30, 60, 2000}}) {
    std::mt19937 gen(c.seed);
    std::uniform_int_distribution<int32_t> pick(c.lo, c.hi);
    ValueDistribution d(0, 100, 5, 0);
    std::vector<int32_t> samples;
    for (uint32_t i = 0; i < c.n; ++i) {
      samples.push_back(pick(gen));
      d.Add(samples.back());
    }
    const ValueDistribution::Summary s = d.GetSummary();
    // A percentile inside the buckets is a bucket's mean, so it may be off by as much as the width
    // of 5.
    EXPECT_NEAR(s.p95, pathOracle(samples, 0.95), 5) << c.seed;
    EXPECT_NEAR(s.p90, pathOracle(samples, 0.9), 5) << c.seed;
    EXPECT_NEAR(s.p80, pathOracle(samples, 0.8), 5) << c.seed;
    EXPECT_EQ(s.min, *std::min_element(samples.begin(), samples.end()));
    EXPECT_EQ(s.max, *std::max_element(samples.begin(), samples.end()));
  }
}

TEST(NytPathStats, DistributionWidthZeroCountsAsOne) {
  // A width of zero or less cannot split the range. Taken as 1, it gives each value from 0 to 9
  // its own bucket, so the percentiles come out exact: rank 0.95 * 20 - 1 = 18 holds a 9.
  for (int32_t width : {0, -4}) {
    ValueDistribution d(0, 10, width, 500);
    EXPECT_EQ(d.bucket_count(), 10u);
    for (int i = 0; i < 20; ++i) d.Add(i % 10);
    const ValueDistribution::Summary s = d.GetSummary();
    EXPECT_EQ(s.max, 9);
    EXPECT_EQ(s.p95, 9);
    EXPECT_EQ(s.min, 0);
  }
  ValueDistribution empty(0, 100, 5, 0);
  const ValueDistribution::Summary s = empty.GetSummary();
  EXPECT_EQ(s.count, 0u);
  EXPECT_EQ(s.max, 0);
}

TEST(NytPathStats, DelayModels) {
  // One send arrives with probability 0.9, short of 0.95; two bring it to 1 - 0.1 * 0.1 = 0.99,
  // which is enough.
  EXPECT_EQ(RepeatsForConfidence(0.95, 0.1), 2);
  EXPECT_EQ(RepeatsForConfidence(0.95, 0), 1);
  EXPECT_EQ(RepeatsForConfidence(0.95, 0.9999999), 1001);
  EXPECT_LE(RepeatsForConfidence(0.95, 0.999), 1001);
  EXPECT_EQ(RepeatsForConfidence(0.95, 1.5), 1);  // no finite count: never a wild cast

  DelayModelStats st;
  // Without loss the delay is half the RTT. At loss 0.5 one whole RTT of 80000 is added, and 20 ms
  // of jitter lengthen that addition to 100000.
  EXPECT_EQ(PredictDelayByLossRatio(80000, st), 40000);
  st.loss_rate = 0.5f;
  EXPECT_EQ(PredictDelayByLossRatio(80000, st), 40000 + 80000);
  st.jitter_ms = 20;
  EXPECT_EQ(PredictDelayByLossRatio(80000, st), 40000 + 100000);
  st.loss_rate_figure = 0.0f;  // the link's own figure wins
  EXPECT_EQ(PredictDelayByLossRatio(80000, st), 40000);
  // If everything is lost no delay is long enough, and INT64_MAX stands for that; adding to such a
  // result would overflow.
  st.loss_rate_figure = 1.0f;
  EXPECT_EQ(PredictDelayByLossRatio(80000, st), INT64_MAX);

  DelayModelStats r;
  r.loss_rate = 0.1f;
  // Two repeats, as worked out above for a loss of 0.1, at the RTT of 50 ms each. A fixed interval
  // takes the RTT's place.
  EXPECT_EQ(PredictDelayByRepeats(50000, r, 0.95), 2 * 50 * 1000);
  r.fixed_interval_ms = 20;
  EXPECT_EQ(PredictDelayByRepeats(50000, r, 0.95), 2 * 20 * 1000);
  // The base of 30500 is cut to whole milliseconds, 30, and the first send costs no wait, so one
  // interval of 20 ms is added. In repeat mode 1 the base stands alone.
  EXPECT_EQ(PredictDelayFromBase(50000, r, 30500, 0.95), (30 + 20) * 1000);
  r.repeat_mode = 1;
  EXPECT_EQ(PredictDelayFromBase(50000, r, 30500, 0.95), 30 * 1000);
  r.loss_rate = 1.0f;
  EXPECT_EQ(PredictDelayByRepeats(50000, r, 0.95), INT64_MAX);
  EXPECT_EQ(PredictDelayFromBase(50000, r, 30500, 0.95), INT64_MAX);
}

// ---- the record ---------------------------------------------------------------------

TEST(NytPathStats, EmptyRecordIsSharedAndKeepsItsDefaults) {
  const PathStats& a = EmptyPathStats();
  const PathStats& b = EmptyPathStats();
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.path_id, 15);
  EXPECT_EQ(a.max_packet_size, 1000u);
  EXPECT_EQ(a.max_payload, 978u);
  EXPECT_EQ(a.cc_type, 2u);
  EXPECT_EQ(a.loss_class, 1);
  EXPECT_EQ(a.loss_class_2, 1);
  EXPECT_EQ(a.fec_off_figure, 5000000);
  EXPECT_EQ(a.link_span, -1);
  EXPECT_TRUE(a.stream_sent_counting);
  EXPECT_FALSE(a.peer_bandwidth.has_value());
  EXPECT_FALSE(a.link_loss_ratio.has_value());
}

TEST(NytPathStats, PredictedTransitTimeSmoothing) {
  PathStats s;
  RttStats rtt;
  s.queued_bytes = 125000;  // 1 s at 1 Mbit/s
  // The transit time is the queue at the estimated bandwidth, 125000 * 8 / 1000000 = 1 s. From a
  // held value of 0 it moves halfway up, to 500000.
  UpdatePredictedTransitTime(s, 20000, 1000000, 2000000, nullptr, false, rtt);
  EXPECT_EQ(s.bandwidth_estimate, 1000000);
  EXPECT_EQ(s.pacing_rate, 2000000);
  EXPECT_EQ(s.predicted_transit_time, 500000);  // rising: halfway
  // Within 10 ms and not 15 ms above: unchanged.
  s.queued_bytes = 64375;  // 515 ms
  UpdatePredictedTransitTime(s, 25000, 1000000, 2000000, nullptr, false, rtt);
  EXPECT_EQ(s.predicted_transit_time, 500000);
  s.queued_bytes = 64376;  // more than 15 ms above: taken at once
  // 64376 bytes take 515008 us, and the middle of 500000 and 515008 is 507504.
  UpdatePredictedTransitTime(s, 26000, 1000000, 2000000, nullptr, false, rtt);
  EXPECT_EQ(s.predicted_transit_time, 507504);
  s.predicted_transit_time = 500000;
  s.queued_bytes = 0;
  UpdatePredictedTransitTime(s, 40000, 1000000, 2000000, nullptr, false, rtt);
  EXPECT_EQ(s.predicted_transit_time, 490000);  // falling: 0.98
  // A bandwidth of 0 must not be divided by: the transit time counts as 0 and the held value falls
  // on, 490000 * 0.98 = 480200.
  UpdatePredictedTransitTime(s, 60000, 0, 0, nullptr, false, rtt);  // no estimate: transit 0
  EXPECT_EQ(s.predicted_transit_time, 480200);
}

// ---- rates ---------------------------------------------------------------------------

TEST(NytPathStats, RatesOfWrappedCountersAndPackets) {
  PathStats previous, current;
  // Counters are 32 bits wide and may wrap between updates. Subtracting them as unsigned still
  // gives the distance: 0x100 - 0xFFFFFF00 is 0x200, and 0x22 - 0xFFFFFFF0 is 0x32.
  previous.bytes_sent = 0xFFFFFF00u;
  current.bytes_sent = 0x100u;  // 512 bytes later, past the wrap
  previous.packets_sent = 0xFFFFFFF0u;
  current.packets_sent = 0x22u;  // 50 packets
  current.ack_bytes_received = 1000;
  current.control_bytes_sent[4] = 250;
  UpdateRates(current, previous, 500000);
  EXPECT_EQ(current.sent_bitrate, 512 * 8 * 2);
  EXPECT_EQ(current.sent_pps, 100u);
  EXPECT_EQ(current.ack_received_bitrate, 16000);
  EXPECT_EQ(current.control_sent_bitrate[4], 4000);

  struct Case {
    int64_t interval;
    int64_t bitrate;
    uint32_t pps;
  };
  // 512 bytes are 4096 bits: over 1000 us that is 4096000 bit/s, over 999 us 4100100. The packet
  // rate needs a whole millisecond and is 0 below it. An interval of zero or less gives 0 instead
  // of a division.
  for (const Case& c : {Case{1000, 4096000, 50000}, Case{999, 4100100, 0}, Case{0, 0, 0}, Case{-5, 0, 0}}) {
    PathStats cur = current;
    UpdateRates(cur, previous, c.interval);
    EXPECT_EQ(cur.sent_bitrate, c.bitrate) << c.interval;
    EXPECT_EQ(cur.sent_pps, c.pps) << c.interval;
  }
}

TEST(NytPathStats, SmoothedStreamRates) {
  PathStats previous, current;
  current.source_stream_bytes_sent = 12500;  // 200 kbit/s over 500 ms
  current.fec_stream_bytes_sent = 2500;
  UpdateRates(current, previous, 500000);
  EXPECT_EQ(current.source_stream_bitrate, 200000);
  // Smoothing keeps 0.7 of the old value and takes 0.3 of the new: 0.3 * 200000 = 60000, and on
  // the next, idle update 0.7 * 60000 = 42000.
  EXPECT_EQ(current.smoothed_source_stream_bitrate, 60000);
  EXPECT_EQ(current.smoothed_fec_stream_bitrate, 12000);
  previous = current;
  UpdateRates(current, previous, 500000);  // nothing new: rates 0, smoothing decays
  EXPECT_EQ(current.source_stream_bitrate, 0);
  EXPECT_EQ(current.smoothed_source_stream_bitrate, 42000);
  EXPECT_EQ(current.smoothed_retransmitted_stream_bitrate, 0);
}

TEST(NytPathStats, KeyedMapsRatedInPlaceAndEmptied) {
  PathStats previous, current;
  current.stream_sent[3].bytes = 1000;
  current.stream_sent[PathStats::kPaddingStream].bytes = 500;
  for (uint16_t id = 10; id < 16; ++id) current.stream_received[id].bytes = id;  // spills past 4 entries
  UpdateRates(current, previous, 500000);
  ASSERT_NE(current.stream_sent.find(3), nullptr);
  EXPECT_EQ(current.stream_sent.find(3)->second.rate, 16000);
  // The bytes of an entry are those since the last update, cleared once rated, so no previous
  // count is subtracted: 1000 * 8 * 2 = 16000 above.
  EXPECT_EQ(current.stream_sent.find(3)->second.bytes, 0u);
  EXPECT_EQ(current.stream_sent.find(PathStats::kPaddingStream)->second.rate, 8000);
  EXPECT_EQ(current.stream_received.size(), 6u);
  EXPECT_EQ(current.stream_received.find(15)->second.rate, 240);

  current.stream_sent[3].bytes = 250;
  // An entry without bytes since the last update is dropped, so stream ids that fall silent do not
  // pile up.
  UpdateRates(current, previous, 500000);
  EXPECT_EQ(current.stream_sent.size(), 1u);  // the idle padding entry went
  EXPECT_EQ(current.stream_sent.find(3)->second.rate, 4000);
  EXPECT_EQ(current.stream_received.size(), 0u);
  UpdateRates(current, previous, 500000);
  EXPECT_TRUE(current.stream_sent.empty());

  // The feedback carries the rates, not the byte counts.
  current.stream_sent[7].bytes = 125;
  UpdateRates(current, previous, 500000);
  const FeedbackSource source = FeedbackSourceOf(current);
  EXPECT_EQ(source.stream_rates.find(7)->second, 2000);
}

// ---- keep-alive and low power -------------------------------------------------------------

struct KeepAliveRecorder : KeepAliveChecker::Delegate {
  void OnRemoteTimeout() override { ++timeouts; }
  void SendPing(int64_t now, int64_t extension, int64_t elapsed) override {
    pings.push_back(now);
    last_extension = extension;
    last_elapsed = elapsed;
  }
  void ExitLowPowerMode(int64_t now, bool by_activity) override {
    exits.push_back(now);
    exit_by_activity = by_activity;
  }
  int timeouts = 0;
  std::vector<int64_t> pings;
  std::vector<int64_t> exits;
  int64_t last_extension = 0, last_elapsed = 0;
  bool exit_by_activity = false;
};

TEST(NytPathStats, PingAfterThreeSecondsWithoutSend) {
  KeepAliveRecorder r;
  KeepAliveChecker k(&r, 1000000);
  k.set_remote_timeout(0);
  k.OnPacketSent(2000000, false);
  k.Check(5000000, 3000000);
  EXPECT_TRUE(r.pings.empty());
  k.Check(5000001, 3000000);
  ASSERT_EQ(r.pings.size(), 1u);
  EXPECT_EQ(r.last_elapsed, 3000001);
  EXPECT_EQ(r.last_extension, 3000000);
  // The ping counts as sent.
  k.Check(8000001, 3000000);
  EXPECT_EQ(r.pings.size(), 1u);
  k.Check(8000002, 3000000);
  EXPECT_EQ(r.pings.size(), 2u);
  k.set_ping_interval(INT64_MAX);
  k.Check(20000000, 3000000);
  EXPECT_EQ(r.pings.size(), 2u);
}

TEST(NytPathStats, RemoteTimeoutPostponedByRecentActivity) {
  KeepAliveRecorder r;
  KeepAliveChecker k(&r, 0);
  k.set_ping_interval(0);
  k.OnPacketReceived(1000000);
  k.OnPacketSent(5000001, true);  // activity within the last 3 s of the deadline
  // 7 s and 1 us have passed since the last receipt, enough for a timeout. But the packet sent at
  // 5000001 is just 3 s old at this moment, so the deadline moves back by 3 s, from 1 + 7 to 11 s.
  k.Check(8000001, 3000000);
  EXPECT_EQ(r.timeouts, 0);
  k.Check(11000000, 3000000);
  EXPECT_EQ(r.timeouts, 0);
  k.Check(11000001, 3000000);
  EXPECT_EQ(r.timeouts, 1);
  // Without activity the plain 7 s hold.
  KeepAliveRecorder r2;
  KeepAliveChecker quiet(&r2, 0);
  quiet.set_ping_interval(0);
  quiet.OnPacketReceived(1000000);
  quiet.Check(8000000, 3000000);
  EXPECT_EQ(r2.timeouts, 0);
  quiet.Check(8000001, 3000000);
  EXPECT_EQ(r2.timeouts, 1);
  // Firing restarts the wait from the time of the check, so that the next check does not report
  // the same silence again.
  EXPECT_EQ(quiet.last_receive_time(), 8000001);
}

TEST(NytPathStats, LowPowerEntryOnceAndExitAtSixthActivity) {
  KeepAliveRecorder r;
  KeepAliveChecker k(&r, 0);
  // The window starts at 0: no activity before the first idle check.
  EXPECT_FALSE(k.CheckIdle(1000000));
  // The limit of 1 s is exclusive. The call returns true for the change into low power, not for
  // the state itself.
  EXPECT_TRUE(k.CheckIdle(1000001));
  EXPECT_TRUE(k.low_power());
  EXPECT_FALSE(k.CheckIdle(5000000));  // entered once
  // Five sends with the activity flag, a millisecond apart, are not enough to leave low power. The
  // one without the flag does not count, and the next with it is the sixth.
  for (int i = 0; i < 5; ++i) k.OnPacketSent(6000000 + i * 1000, true);
  EXPECT_TRUE(r.exits.empty());
  k.OnPacketSent(6000000 + 5 * 1000, false);  // not activity
  EXPECT_TRUE(r.exits.empty());
  k.OnPacketSent(6000000 + 6 * 1000, true);
  ASSERT_EQ(r.exits.size(), 1u);
  EXPECT_EQ(r.exits[0], 6006000);
  EXPECT_TRUE(r.exit_by_activity);
  EXPECT_FALSE(k.low_power());
  // Five packets in a window, then a pause: idle again 1 s after it ended.
  KeepAliveRecorder r2;
  KeepAliveChecker busy(&r2, 0);
  // Sends run from 2.0 to 2.5 s. The window of 1 s opened by the first ends at 3.0 s, and one more
  // second without activity makes 4.0 s.
  for (int i = 0; i < 6; ++i) busy.OnPacketSent(2000000 + i * 100000, true);
  EXPECT_FALSE(busy.CheckIdle(4000000));
  EXPECT_TRUE(busy.CheckIdle(4000001));
}

// ---- congestion feedback ------------------------------------------------------------------

struct FeedbackRig {
  // The scheduler keeps a pointer to stats and its callback holds this, so a rig must stay where
  // it was built; stats and sent are declared ahead of the scheduler that uses them.
  FeedbackRig() : scheduler(&stats, [this](int64_t now, CongestionFeedbackFrame f) { sent.push_back({now, f}); }, 0) {}
  PathStats stats;
  std::vector<std::pair<int64_t, CongestionFeedbackFrame>> sent;
  CongestionFeedbackScheduler scheduler;
};

TEST(NytPathStats, FirstFeedbackAfterMoreThan300ms) {
  FeedbackRig rig;
  rig.stats.link_loss_ratio = 0.257f;
  rig.stats.bandwidth_estimate = 3000000;
  rig.stats.sent_bitrate = 1200000;
  rig.stats.forward_delays.p95 = 17;
  rig.stats.queued_bytes = 5000;
  rig.stats.pacing_rate = 1000000;
  rig.stats.stream_sent[3].rate = 700000;
  rig.scheduler.OnTimer(300000);
  EXPECT_TRUE(rig.sent.empty());
  rig.scheduler.OnTimer(300001);
  ASSERT_EQ(rig.sent.size(), 1u);
  const CongestionFeedbackFrame& f = rig.sent[0].second;
  EXPECT_EQ(f.report_time_ms, 300u);
  // Units change on the way out: microseconds become milliseconds, bit/s become kbit/s, and the
  // loss ratio becomes a percentage. The fraction is cut, not rounded: 0.257 goes out as 25.
  EXPECT_EQ(f.loss_percent, 25);
  EXPECT_EQ(f.bandwidth_kbps, 3000);
  EXPECT_EQ(f.sent_rate_kbps, 1200);
  EXPECT_EQ(f.jitter_ms, 17);
  // The queue time is taken at the pacing rate, not at the bandwidth estimate: 5000 * 8 bits at
  // 1000000 bit/s are 40 ms.
  EXPECT_EQ(f.queue_time_ms, 40u);
  EXPECT_EQ(f.entries.find(3)->second, 700000);
  EXPECT_EQ(rig.scheduler.FrameSize(), 24u);
  rig.scheduler.OnTimer(600001);
  EXPECT_EQ(rig.sent.size(), 1u);
  rig.scheduler.OnTimer(600002);
  EXPECT_EQ(rig.sent.size(), 2u);
  // Without a loss ratio the loss is unknown on the wire.
  rig.stats.link_loss_ratio.reset();
  rig.scheduler.OnTimer(1000000);
  EXPECT_EQ(rig.sent.back().second.loss_percent, 255);
  // Switched off, no more.
  rig.scheduler.set_enabled(false);
  rig.scheduler.OnTimer(5000000);
  EXPECT_EQ(rig.sent.size(), 3u);
}

TEST(NytPathStats, PeerFeedbackTimesOut) {
  struct Case {
    int64_t interval;
    int64_t limit;
  };
  // The limit is twice the interval but at most 10 s: 2 * 200000 = 400000, while 6000000 would
  // give 12 s and is held at 10. An interval of 0 also gets 10 s, as twice 0 would time out at
  // once.
  for (const Case& c : {Case{200000, 400000}, Case{6000000, 10000000}, Case{0, 10000000}, Case{5000000, 10000000}}) {
    FeedbackRig rig;
    rig.scheduler.set_interval(c.interval);
    CongestionFeedbackFrame f;
    f.report_time_ms = 100;
    ASSERT_TRUE(rig.scheduler.OnFeedbackReceived(2000000, f));
    EXPECT_FALSE(rig.scheduler.IsPeerFeedbackTimedOut(2000000 + c.limit)) << c.interval;
    EXPECT_TRUE(rig.scheduler.IsPeerFeedbackTimedOut(2000000 + c.limit + 1)) << c.interval;
  }
}

TEST(NytPathStats, StaleFeedbackIgnoredAndLostFeedbackSentOnce) {
  FeedbackRig rig;
  CongestionFeedbackFrame f;
  f.report_time_ms = 500;
  EXPECT_TRUE(rig.scheduler.OnFeedbackReceived(1000000, f));
  f.report_time_ms = 400;  // reordered, older
  EXPECT_FALSE(rig.scheduler.OnFeedbackReceived(1100000, f));
  f.report_time_ms = 500;  // duplicate
  EXPECT_FALSE(rig.scheduler.OnFeedbackReceived(1100000, f));
  // Refused frames leave the receive time alone, so old copies arriving late cannot keep a silent
  // peer's figures alive.
  EXPECT_EQ(rig.scheduler.last_receive_time(), 1000000);

  rig.scheduler.OnTimer(400000);
  ASSERT_EQ(rig.sent.size(), 1u);
  // A copy, because the resend appends to sent and may move its elements.
  CongestionFeedbackFrame lost = rig.sent[0].second;
  rig.scheduler.OnFeedbackFrameLost(900000, lost);  // within 500 ms, newest
  ASSERT_EQ(rig.sent.size(), 2u);
  EXPECT_EQ(rig.sent[1].second.report_time_ms, 400u);
  // The limit of 500 ms counts from the regular send at 400000; the resend at 900000 did not renew
  // it.
  rig.scheduler.OnFeedbackFrameLost(900001, lost);  // the last send is too old now
  EXPECT_EQ(rig.sent.size(), 2u);
  // The clock steps back for this case. The last send is then recent enough at 850000, and the
  // lost frame fails for its age alone: it reports 400 and the newest one 800.
  rig.scheduler.OnTimer(800000);
  ASSERT_EQ(rig.sent.size(), 3u);
  rig.scheduler.OnFeedbackFrameLost(850000, lost);  // older than the newest sent
  EXPECT_EQ(rig.sent.size(), 3u);
}

TEST(NytPathStats, PeerFiguresAppliedAndClearedAfterTimeout) {
  FeedbackRig rig;
  CongestionFeedbackFrame f;
  f.report_time_ms = 10;
  f.loss_percent = 150;  // absurd, applied as sent
  f.bandwidth_kbps = 0;
  f.sent_rate_kbps = 0;
  f.jitter_ms = -1;  // 0xFFFF: unknown
  f.queue_time_ms = 77;
  f.entries[PathStats::kPaddingStream] = 64000;
  f.entries[2] = 1000;
  ASSERT_TRUE(rig.scheduler.OnFeedbackReceived(1000000, f));
  f.ApplyTo(rig.stats);
  EXPECT_FLOAT_EQ(*rig.stats.peer_loss_rate, 1.5f);
  EXPECT_EQ(*rig.stats.peer_bandwidth, 0);
  EXPECT_FALSE(rig.stats.peer_jitter.has_value());
  EXPECT_EQ(*rig.stats.peer_padding_rate, 64000);
  EXPECT_EQ(rig.stats.peer_stream_rates.size(), 2u);
  EXPECT_EQ(*rig.stats.peer_queue_ms, 77u);

  // A later frame replaces the entries; it never adds to them.
  CongestionFeedbackFrame g;
  g.report_time_ms = 20;
  g.entries[9] = 5000;
  g.jitter_ms = 12;
  ASSERT_TRUE(rig.scheduler.OnFeedbackReceived(1200000, g));
  g.ApplyTo(rig.stats);
  EXPECT_EQ(rig.stats.peer_stream_rates.size(), 1u);
  // Without a padding entry in the frame the padding rate is 0, not absent; it becomes absent when
  // the feedback times out.
  EXPECT_EQ(*rig.stats.peer_padding_rate, 0);
  EXPECT_EQ(*rig.stats.peer_jitter, 12u);

  PathStats previous;
  // The last accepted frame came at 1200000; 400000 later its figures still hold, and one
  // microsecond more clears them.
  UpdateRates(rig.stats, previous, 500000, 1600000, &rig.scheduler);
  EXPECT_TRUE(rig.stats.peer_bandwidth.has_value());
  UpdateRates(rig.stats, previous, 500000, 1600001, &rig.scheduler);
  EXPECT_FALSE(rig.stats.peer_bandwidth.has_value());
  EXPECT_FALSE(rig.stats.peer_send_rate.has_value());
  EXPECT_FALSE(rig.stats.peer_padding_rate.has_value());
  EXPECT_FALSE(rig.stats.peer_loss_rate.has_value());
  EXPECT_FALSE(rig.stats.peer_jitter.has_value());
  EXPECT_TRUE(rig.stats.peer_stream_rates.empty());
  EXPECT_EQ(*rig.stats.peer_queue_ms, 0u);  // the queue time stays
}

// ---- ack gaps and bandwidth limits ---------------------------------------------------------

TEST(NytPathStats, AckGapSuspectedThenConfirmed) {
  AckGapDetector d;
  int64_t t = 1000000;
  // The last of these acks falls at 1390000. With t moved on by 190000 below, the next comes 200
  // ms after it, 20 times the usual gap.
  for (int i = 0; i < 40; ++i, t += 10000) d.OnAck(t, 20000, 40000, 0);
  EXPECT_EQ(d.state(), AckGapDetector::kNone);
  EXPECT_NEAR(d.smoothed_gap(), 10000, 2);
  EXPECT_NEAR(d.average_acks(), 6.0f, 0.5f);
  // A 200 ms stall while the RTT stands 80 ms above its smoothed value.
  t += 190000;
  // A copy with the same history, so that the two calls differ in the RTT excess alone: 50000
  // against 80000.
  AckGapDetector calm = d;
  calm.OnAck(t, 20000, 40000, 50000);  // RTT excess too small: no stall
  EXPECT_EQ(calm.state(), AckGapDetector::kNone);
  d.OnAck(t, 20000, 40000, 80000);
  EXPECT_EQ(d.state(), AckGapDetector::kSuspected);
  // Then a burst of 30 acks in the next 50 ms.
  for (int i = 0; i < 30 && d.state() != AckGapDetector::kConfirmed; ++i) d.OnAck(t + 1000 + i * 1500, 20000, 40000, 0);
  EXPECT_EQ(d.state(), AckGapDetector::kConfirmed);
  // Quiet for more than 500 ms: cleared.
  d.OnAck(t + 700000, 0, 40000, 0);
  EXPECT_EQ(d.state(), AckGapDetector::kNone);
}

TEST(NytPathStats, BandwidthLimitStates) {
  RttStats rtt;
  rtt.UpdateRtt(40000, 0, 1000000);
  rtt.SetEstimatesForTest(100000, 1000, 100000);
  PathStats s;
  s.predicted_transit_time = 50000;
  s.loss_differentiation_figure = 20;
  BandwidthLimitDetector d;
  d.Update(2000000, 1000000, false, s, rtt);
  EXPECT_EQ(d.state(), BandwidthLimitDetector::kSuspected);
  // This update sees the same signs and renews the time of the suspicion, so the limits below
  // count from 3500000: confirmed after more than 1 s, cleared after more than 2 s.
  d.Update(3500000, 1000000, false, s, rtt);  // still holds: stays 1
  EXPECT_EQ(d.state(), BandwidthLimitDetector::kSuspected);
  d.Update(3500000, 1000000, true, s, rtt);  // slow start: no new suspicion, too fresh
  EXPECT_EQ(d.state(), BandwidthLimitDetector::kSuspected);
  d.Update(4500000, 1000000, true, s, rtt);
  EXPECT_EQ(d.state(), BandwidthLimitDetector::kSuspected);
  d.Update(4500001, 1000000, true, s, rtt);
  EXPECT_EQ(d.state(), BandwidthLimitDetector::kConfirmed);
  d.Update(5500000, 1000000, true, s, rtt);
  EXPECT_EQ(d.state(), BandwidthLimitDetector::kConfirmed);
  d.Update(5500001, 1000000, true, s, rtt);  // more than 2 s, no loss
  EXPECT_EQ(d.state(), BandwidthLimitDetector::kNone);

  // Lossy: held until 3 s and a short transit time.
  BandwidthLimitDetector lossy;
  s.link_loss_ratio = 0.1f;
  lossy.Update(2000000, 1000000, false, s, rtt);
  // A transit time this short raises no new suspicion, so the times count from 2000000. The next
  // update, at 2.5 s, is past the 2 s that clear a path without loss; this one is held until more
  // than 3 s have gone by.
  s.predicted_transit_time = 20000;
  lossy.Update(4500000, 1000000, false, s, rtt);
  EXPECT_EQ(lossy.state(), BandwidthLimitDetector::kConfirmed);
  lossy.Update(5000001, 1000000, false, s, rtt);
  EXPECT_EQ(lossy.state(), BandwidthLimitDetector::kNone);

  // The initial divergence of -1 and no forward delays count as calm.
  PathStats calm;
  calm.predicted_transit_time = 50000;
  calm.loss_differentiation_figure = -1;
  BandwidthLimitDetector quiet;
  quiet.Update(2000000, 1000000, false, calm, rtt);
  EXPECT_EQ(quiet.state(), BandwidthLimitDetector::kNone);
  calm.forward_delays.p95 = 51;  // a jittery forward path is not calm
  quiet.Update(2000000, 1000000, false, calm, rtt);
  EXPECT_EQ(quiet.state(), BandwidthLimitDetector::kSuspected);
  // An estimate at the bound with the RTT near its minimum is no limit.
  RttStats near;
  near.UpdateRtt(90000, 0, 1000000);
  near.SetEstimatesForTest(100000, 1000, 100000);
  BandwidthLimitDetector bounded;
  bounded.Update(2000000, 1000000, false, calm, near);
  EXPECT_EQ(bounded.state(), BandwidthLimitDetector::kNone);
}

TEST(NytPathStats, TransitTimeFeedsTheDetectorAndItsFlags) {
  RttStats rtt;
  rtt.UpdateRtt(40000, 0, 1000000);
  rtt.SetEstimatesForTest(100000, 1000, 100000);
  PathStats s;
  s.loss_differentiation_figure = 20;
  s.queued_bytes = 12500;  // 100 ms at 1 Mbit/s, 50 ms once smoothed
  BandwidthLimitDetector d;
  UpdatePredictedTransitTime(s, 2000000, 1000000, 0, &d, false, rtt);
  EXPECT_FALSE(s.bw_in_limit);  // no link figures yet
  s.link_figure_present = true;
  s.link_loss_ratio = 0.0f;
  // The queue still takes 100 ms, more than 15 ms above the held 50 ms, so the predicted time
  // rises to 75 ms. With the link figures filled in, the detector's state now reaches the flags.
  UpdatePredictedTransitTime(s, 2100000, 1000000, 0, &d, false, rtt);
  EXPECT_TRUE(s.bw_in_limit);
  EXPECT_TRUE(s.bandwidth_limit_suspected);
}

// ---- accumulator --------------------------------------------------------------------------

TEST(NytPathStats, AccumulatorSumsAndAverages) {
  StatsAccumulator acc;
  PathStats a, b;
  a.sent_bitrate = 100;
  b.sent_bitrate = -300;
  a.bytes_sent = 10;
  b.bytes_sent = 20;
  acc.Add(a);
  acc.Add(b);
  // 100 - 300 would be -200; the sum is held at 0.
  EXPECT_EQ(acc.figures().sent_bitrate, 0);
  EXPECT_EQ(acc.figures().bytes_sent, 30u);
  acc.Reset();

  const int64_t pacing[] = {1000, 2000, 3000, 4000};
  const uint32_t mtu[] = {1200, 1400, 1300, 1000};
  for (int i = 0; i < 4; ++i) {
    PathStats s;
    // One record of the four has these figures. The average divides by all four, so an absent
    // value counts as 0: 4000 / 4 = 1000 and 0.4 / 4 = 0.1.
    if (i == 2) s.peer_bandwidth = 4000;
    if (i == 2) s.link_loss_ratio = 0.4f;
    s.link_span = i == 0 ? -1 : 1000;
    s.max_packet_size = mtu[i];
    acc.Add(s);
    acc.AddPacingRate(pacing[i]);
    acc.AddBandwidthEstimate(-50);
    acc.UpdateMtuMax(mtu[i], 1450);
  }
  EXPECT_EQ(acc.count(), 4u);
  EXPECT_EQ(acc.mtu_current_max(), 1400u);
  EXPECT_EQ(acc.figures().link_span, 3000);  // the first negative value left it unset
  // Turns the sums into averages in place and sets the count to 0, so a second call has nothing to
  // divide. The packet size maxima are kept as they are.
  acc.Average();
  EXPECT_EQ(acc.count(), 0u);
  EXPECT_EQ(acc.pacing_rate(), 2500);
  EXPECT_EQ(acc.bandwidth_estimate(), 0);
  EXPECT_EQ(*acc.figures().peer_bandwidth, 1000);
  EXPECT_FLOAT_EQ(*acc.figures().link_loss_ratio, 0.1f);
  EXPECT_EQ(acc.mtu_current_max(), 1400u);
  EXPECT_EQ(acc.mtu_target_max(), 1450u);
  EXPECT_EQ(acc.figures().max_packet_size, 1400u);
  EXPECT_EQ(acc.figures().link_span, 750);
  acc.Average();  // nothing collected: nothing changes
  EXPECT_EQ(acc.pacing_rate(), 2500);
  acc.Reset();
  EXPECT_FALSE(acc.figures().peer_bandwidth.has_value());
  EXPECT_EQ(acc.figures().link_span, -1);
  EXPECT_EQ(acc.mtu_current_max(), 0u);
}

// Link delays near the ends of their range (a peer's mangled receive times
// once made them) sum without wrapping: the sum stops at the bound, and the
// average keeps the sign of what was added.
TEST(NytPathStats, AccumulatorSumsOfExtremeDelaysSaturate) {
  struct Case {
    int32_t delay;
    std::optional<int64_t> peer_bandwidth;
    int32_t sum;
  };
  // The bandwidths lie just past half the range, so two of them already leave it. Two delays of
  // 1900000000 leave 32 bits in the same way. The third case stays in range and must add up
  // exactly.
  const Case cases[] = {{-1900000000, INT64_MIN / 2 - 1, INT32_MIN},
                        {1900000000, INT64_MAX / 2 + 1, INT32_MAX},
                        {-1000, std::nullopt, -3000}};
  for (const Case& c : cases) {
    StatsAccumulator acc;
    for (int i = 0; i < 3; ++i) {
      PathStats s;
      s.forward_delays.base = c.delay;
      s.reverse_delays.mean = c.delay;
      s.forward_delays.p95 = 4000000000u;
      s.peer_bandwidth = c.peer_bandwidth;
      acc.Add(s);
    }
    EXPECT_EQ(*acc.figures().forward_delays.base, c.sum) << c.delay;
    EXPECT_EQ(*acc.figures().reverse_delays.mean, c.sum);
    EXPECT_EQ(*acc.figures().forward_delays.p95, UINT32_MAX);
    if (c.peer_bandwidth) {
      EXPECT_EQ(*acc.figures().peer_bandwidth, *c.peer_bandwidth > 0 ? INT64_MAX : INT64_MIN);
    }
    acc.Average();
    // A sum that stopped at its bound is divided by 3 like the others, so the average of large
    // negative delays stays negative.
    EXPECT_EQ(*acc.figures().forward_delays.base, c.sum / 3);
  }
}

// ---- untrusted feedback ---------------------------------------------------------------------

TEST(NytPathStats, HugeFeedbackFromThePeerStaysBounded) {
  // A frame's length field holds at most 2047 bytes: 10000 claimed entries
  // are refused, the most that fit are taken, and the next frame replaces
  // them rather than adding to them.
  auto frame = [](uint16_t claimed, uint16_t present) {
    // 20 fixed bytes and 4 for each entry present. 506 entries make 2044 bytes; one more would be
    // 2048, over the limit of 2047.
    const uint32_t length = 20 + 4u * present;
    std::vector<uint8_t> bytes(length, 0);
    // The first two bytes, low byte first, hold the length in the upper 11 bits and the value 4 in
    // the lower 5: for 2044 that is 0xFF84.
    bytes[0] = static_cast<uint8_t>(((length << 5) | 4) & 0xFF);
    bytes[1] = static_cast<uint8_t>(((length << 5) | 4) >> 8);
    bytes[3] = 200;  // loss 200 %
    bytes[12] = static_cast<uint8_t>(claimed & 0xFF);
    bytes[13] = static_cast<uint8_t>(claimed >> 8);
    bytes[14] = bytes[15] = 0xFF;  // jitter unknown
    for (uint16_t i = 0; i < present; ++i) {
      // Each entry is a stream id and a rate of 0xFFFF, both low byte first; the rate is in kbit/s
      // and reads back as 65535000 bit/s.
      bytes[20 + 4 * i] = static_cast<uint8_t>(i & 0xFF);
      bytes[21 + 4 * i] = static_cast<uint8_t>(i >> 8);
      bytes[22 + 4 * i] = 0xFF;
      bytes[23 + 4 * i] = 0xFF;
    }
    return bytes;
  };
  PathStats s;
  const std::vector<uint8_t> claimed = frame(10000, 506);
  DataReader r1(claimed.data(), claimed.size());
  CongestionFeedbackFrame refused;
  EXPECT_FALSE(refused.Parse(r1));
  const std::vector<uint8_t> full = frame(506, 506);
  DataReader r2(full.data(), full.size());
  CongestionFeedbackFrame parsed;
  ASSERT_TRUE(parsed.Parse(r2));
  parsed.ApplyTo(s);
  EXPECT_EQ(s.peer_stream_rates.size(), 506u);
  EXPECT_EQ(s.peer_stream_rates.find(505)->second, 65535000);
  EXPECT_FLOAT_EQ(*s.peer_loss_rate, 2.0f);
  EXPECT_FALSE(s.peer_jitter.has_value());
  const std::vector<uint8_t> one = frame(1, 1);
  DataReader r3(one.data(), one.size());
  CongestionFeedbackFrame small;
  ASSERT_TRUE(small.Parse(r3));
  small.ApplyTo(s);
  EXPECT_EQ(s.peer_stream_rates.size(), 1u);
  // Rates made from zero-rate feedback divide by nothing.
  PathStats previous;
  UpdateRates(s, previous, 500000);
  EXPECT_EQ(s.sent_bitrate, 0);
}

}  // namespace
}  // namespace zorva::nyt
