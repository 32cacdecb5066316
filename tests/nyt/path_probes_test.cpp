// What a path learns beyond acknowledgements: MTU discovery and fallback,
// the traffic policing detector and the trendline estimator.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <vector>

#include "fakes/sim_platform.h"
#include "nyt/network/mtu_fallback_observer.h"
#include "nyt/network/mtu_prober.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/probe_bandwidth_estimator.h"
#include "nyt/network/probe_cluster_queue.h"
#include "nyt/network/probe_controller.h"
#include "nyt/crypto/random_source.h"
#include <cmath>
#include "nyt/network/traffic_policing_detector.h"
#include "nyt/network/trendline_estimator.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt {
namespace {

PacketNumber probesPn(uint32_t n) { return PacketNumber::FromWire(n); }

// ---- MTU prober ---------------------------------------------------------------------

struct ProberRecorder : MtuProber::Delegate {
  void SendMtuProbe(uint32_t size) override { probes.push_back(size); }
  void OnPathMtuChanged(uint32_t size, int64_t) override { changes.push_back(size); }
  void OnProbeFinished(uint32_t mtu, uint32_t target) override {
    finished_mtu = mtu;
    finished_target = target;
    ++finishes;
  }
  std::vector<uint32_t> probes;
  std::vector<uint32_t> changes;
  uint32_t finished_mtu = 0, finished_target = 0;
  int finishes = 0;
};

class ProberRig {
 public:
  ProberRig() : prober(&rec, *platform.GetClock()) {}
  // Sends ordinary packets up to number `last`; returns the numbers after
  // which a probe went out.
  std::vector<uint32_t> SendUpTo(uint32_t last) {
    std::vector<uint32_t> after;
    for (; next <= last; ++next) {
      const size_t before = rec.probes.size();
      prober.OnPacketSent({probesPn(next), 1000, false}, platform.now());
      if (rec.probes.size() != before) after.push_back(next);
    }
    return after;
  }
  void AckLastProbe() {
    const uint32_t size = rec.probes.back();
    prober.OnCongestionEvent(std::span<const uint32_t>(&size, 1), {}, platform.now());
  }
  void LoseLastProbe() {
    const uint32_t size = rec.probes.back();
    prober.OnCongestionEvent({}, std::span<const uint32_t>(&size, 1), platform.now());
  }

  sim::SimPlatform platform;
  ProberRecorder rec;
  MtuProber prober;
  uint32_t next = 1;
};

TEST(NytProbes, MtuProbesAllAcknowledgedReach1450) {
  ProberRig rig;
  for (int i = 0; i < 10 && !rig.prober.finished(); ++i) {
    const size_t before = rig.rec.probes.size();
    while (rig.rec.probes.size() == before) rig.SendUpTo(rig.next);
    rig.AckLastProbe();
  }
  EXPECT_EQ(rig.rec.probes, (std::vector<uint32_t>{1225, 1337, 1393, 1443, 1450}));
  EXPECT_EQ(rig.rec.changes, (std::vector<uint32_t>{1225, 1337, 1393, 1443, 1450}));
  EXPECT_TRUE(rig.prober.finished());
  EXPECT_EQ(rig.rec.finishes, 1);
  EXPECT_EQ(rig.rec.finished_mtu, 1450u);
  EXPECT_EQ(rig.rec.finished_target, 1450u);
  EXPECT_TRUE(rig.SendUpTo(rig.next + 5000).empty());
}

TEST(NytProbes, MtuProbeSpacingWithinAWindow) {
  ProberRig rig;
  // 51, then 101 and 201 packets after the previous probe; a fourth probe
  // of the window never goes out.
  EXPECT_EQ(rig.SendUpTo(2000), (std::vector<uint32_t>{52, 153, 354}));
  EXPECT_EQ(rig.rec.probes, (std::vector<uint32_t>{1225, 1225, 1225}));
  EXPECT_EQ(rig.prober.probe_gap(), 400u);
  rig.prober.SetMaxPacketSize(1100);
  EXPECT_EQ(rig.prober.probe_gap(), 50u);
  rig.prober.SetMaxPacketSize(1100);  // unchanged: nothing
  const std::vector<uint32_t> after = rig.SendUpTo(6000);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(rig.rec.probes[3], 1275u);
}

TEST(NytProbes, MtuProbeLossesLowerTheCeilingOrEndDiscovery) {
  ProberRig rig;
  rig.SendUpTo(2000);  // three probes of 1225
  ASSERT_EQ(rig.rec.probes.size(), 3u);
  rig.LoseLastProbe();
  rig.LoseLastProbe();
  EXPECT_EQ(rig.prober.current_target(), 1450u);
  const uint32_t other = 1337;  // a lost size that is not the probe's counts nothing
  rig.prober.OnCongestionEvent({}, std::span<const uint32_t>(&other, 1), rig.platform.now());
  rig.LoseLastProbe();
  EXPECT_EQ(rig.prober.current_target(), 1225u);
  rig.SendUpTo(rig.next + 1000);
  ASSERT_GE(rig.rec.probes.size(), 4u);
  EXPECT_EQ(rig.rec.probes[3], 1112u);

  // Three losses within 50 bytes of the size end discovery there.
  ProberRig near;
  near.prober.SetFinalTarget(1040);
  near.SendUpTo(2000);
  ASSERT_EQ(near.rec.probes.size(), 3u);
  EXPECT_EQ(near.rec.probes[0], 1040u);
  for (int i = 0; i < 3; ++i) near.LoseLastProbe();
  EXPECT_TRUE(near.prober.finished());
  EXPECT_EQ(near.rec.finished_mtu, 1000u);
  EXPECT_TRUE(near.rec.changes.empty());
}

TEST(NytProbes, MtuTargetsAndSizesOutOfRange) {
  ProberRig rig;
  rig.prober.SetFinalTarget(1500);
  EXPECT_EQ(rig.prober.final_target(), 1450u);
  rig.prober.SetFinalTarget(1200);
  EXPECT_EQ(rig.prober.current_target(), 1200u);
  rig.prober.SetMaxPacketSize(0);
  EXPECT_EQ(rig.prober.max_packet_size(), 0u);
  rig.SendUpTo(100);
  ASSERT_FALSE(rig.rec.probes.empty());
  EXPECT_EQ(rig.rec.probes[0], 600u);
  rig.prober.SetMaxPacketSize(5000);  // above the target: discovery ends at the next packet
  rig.SendUpTo(rig.next);
  EXPECT_TRUE(rig.prober.finished());
  // Acknowledged sizes of 0 change nothing; a packet without a number is
  // ignored.
  ProberRig zero;
  const uint32_t none = 0;
  zero.prober.OnCongestionEvent(std::span<const uint32_t>(&none, 1), std::span<const uint32_t>(&none, 1), 0);
  zero.prober.OnPacketSent({PacketNumber(), 1000, false}, 0);
  EXPECT_TRUE(zero.rec.changes.empty());
  EXPECT_TRUE(zero.rec.probes.empty());
}

TEST(NytProbes, RandomBytePool) {
  InitRandomBytePool();
  EXPECT_EQ(GetRandomBytes(2048), nullptr);
  EXPECT_EQ(GetRandomBytes(5000), nullptr);
  const uint8_t* whole = GetRandomBytes(2047);
  ASSERT_NE(whole, nullptr);
  std::set<const uint8_t*> starts;
  for (int i = 0; i < 64; ++i) {
    const uint8_t* p = GetRandomBytes(1000);
    ASSERT_NE(p, nullptr);
    starts.insert(p);
    EXPECT_LE(p + 1000, whole + 2048 + (whole - whole));  // inside the pool
  }
  EXPECT_GT(starts.size(), 1u);
  const uint8_t* small = GetRandomBytes(0);
  EXPECT_NE(small, nullptr);
}

// ---- fallback observer -----------------------------------------------------------------

struct ObserverOwner : MtuFallbackObserver::Owner {
  void SendProbe(uint32_t size) override { probes.push_back(size); }
  void OnMtuFallback(uint32_t size, int64_t) override { fallbacks.push_back(size); }
  std::vector<uint32_t> probes;
  std::vector<uint32_t> fallbacks;
};

TEST(NytProbes, FallbackAfterTenLargeLosses) {
  ObserverOwner owner;
  MtuFallbackObserver o(owner, 1400, 1000000, 1000);
  int64_t t = 1000000;
  const uint32_t small = 1200, large = 1400;
  o.OnPacketSent({probesPn(1), large, false}, t);
  o.OnCongestionEvent(std::span<const uint32_t>(&small, 1), {}, t);
  for (int i = 0; i < 9; ++i) o.OnCongestionEvent({}, std::span<const uint32_t>(&large, 1), t += 1000);
  // Lost packets of the observed size fall back at the third already, to
  // the largest size acknowledged.
  EXPECT_EQ(owner.fallbacks.size(), 1u);
  EXPECT_EQ(owner.fallbacks[0], 1200u);
  EXPECT_EQ(o.observed_size(), 0u);

  // Large packets below the observed size: only the tenth falls back.
  ObserverOwner owner2;
  MtuFallbackObserver o2(owner2, 1450, 1000000, 1000);
  const uint32_t sent = 1300;
  o2.OnPacketSent({probesPn(1), sent, false}, t);
  o2.OnPacketSent({probesPn(2), 1450, true}, t);  // a probe is not an ordinary packet
  o2.OnCongestionEvent(std::span<const uint32_t>(&small, 1), {}, t);
  for (int i = 0; i < 9; ++i) o2.OnCongestionEvent({}, std::span<const uint32_t>(&sent, 1), t += 1000);
  EXPECT_TRUE(owner2.fallbacks.empty());
  o2.OnCongestionEvent({}, std::span<const uint32_t>(&sent, 1), t += 1000);
  ASSERT_EQ(owner2.fallbacks.size(), 1u);
  EXPECT_EQ(owner2.fallbacks[0], 1200u);
  // Observing nothing now: no probes, no losses counted.
  o2.OnTimer(t + 10000000);
  EXPECT_TRUE(owner2.probes.empty());
  o2.Observe(1200, t);
  EXPECT_EQ(o2.observed_size(), 1200u);

  // No fallback when the target is not below the observed size.
  ObserverOwner owner3;
  MtuFallbackObserver o3(owner3, 1200, 1000000, 1000);
  const uint32_t got = 1250;
  o3.OnPacketSent({probesPn(1), sent, false}, t);
  o3.OnCongestionEvent(std::span<const uint32_t>(&got, 1), {}, t);
  for (int i = 0; i < 12; ++i) o3.OnCongestionEvent({}, std::span<const uint32_t>(&sent, 1), t += 1000);
  EXPECT_TRUE(owner3.fallbacks.empty());
}

TEST(NytProbes, FallbackAfterThreeLostProbesAndIntervals) {
  ObserverOwner owner;
  const int64_t start = 1000000;
  MtuFallbackObserver o(owner, 1400, start, 1000);
  EXPECT_EQ(o.next_probe_time(), start + 250000);
  o.OnTimer(start + 249999);
  EXPECT_TRUE(owner.probes.empty());
  o.OnTimer(start + 250000);
  ASSERT_EQ(owner.probes.size(), 1u);
  EXPECT_EQ(owner.probes[0], 1400u);
  // While probes succeed the interval grows to 6 s and stays.
  const uint32_t probe = 1400;
  std::vector<int64_t> intervals;
  for (int i = 0; i < 6; ++i) {
    o.OnCongestionEvent(std::span<const uint32_t>(&probe, 1), {}, start + 300000 + i);
    intervals.push_back(o.probe_interval());
  }
  EXPECT_EQ(intervals, (std::vector<int64_t>{3000000, 4000000, 5000000, 6000000, 6000000, 6000000}));
  // Each lost probe halves it; two losses and an acknowledgement start the
  // count again.
  o.OnCongestionEvent({}, std::span<const uint32_t>(&probe, 1), start + 400000);
  EXPECT_EQ(o.probe_interval(), 3000000);
  EXPECT_EQ(o.next_probe_time(), start + 400000 + 3000000);
  o.OnCongestionEvent({}, std::span<const uint32_t>(&probe, 1), start + 400001);
  EXPECT_EQ(o.probe_interval(), 1500000);
  o.OnCongestionEvent(std::span<const uint32_t>(&probe, 1), {}, start + 400002);
  o.OnCongestionEvent({}, std::span<const uint32_t>(&probe, 1), start + 400003);
  o.OnCongestionEvent({}, std::span<const uint32_t>(&probe, 1), start + 400004);
  // The third loss in a row: no fallback while the observed size was
  // acknowledged within the filter's 3 s.
  o.OnCongestionEvent({}, std::span<const uint32_t>(&probe, 1), start + 400005);
  EXPECT_TRUE(owner.fallbacks.empty());
  // The count goes on: the next loss, once those acknowledgements aged
  // out, falls back to the floor.
  const int64_t later = start + 4000000;
  o.OnCongestionEvent({}, std::span<const uint32_t>(&probe, 1), later);
  ASSERT_EQ(owner.fallbacks.size(), 1u);
  EXPECT_EQ(owner.fallbacks[0], 1000u);
  EXPECT_EQ(o.observed_size(), 0u);
}

TEST(NytProbes, ProberFallsBackThroughItsObserverAndSearchesAgain) {
  ProberRig rig;
  rig.prober.SetFallbackObserverEnabled(true, rig.platform.now());
  ASSERT_NE(rig.prober.fallback_observer(), nullptr);
  for (int i = 0; i < 10 && !rig.prober.finished(); ++i) {
    const size_t before = rig.rec.probes.size();
    while (rig.rec.probes.size() == before) rig.SendUpTo(rig.next);
    rig.AckLastProbe();
  }
  ASSERT_TRUE(rig.prober.finished());
  EXPECT_EQ(rig.prober.fallback_observer()->observed_size(), 1450u);
  const uint32_t lost = 1450, ok = 1200;
  rig.platform.RunFor(4000000);  // the probes' acknowledgements age out
  rig.prober.OnCongestionEvent(std::span<const uint32_t>(&ok, 1), {}, rig.platform.now());
  for (int i = 0; i < 3; ++i) rig.prober.OnCongestionEvent({}, std::span<const uint32_t>(&lost, 1), rig.platform.now());
  EXPECT_EQ(rig.rec.changes.back(), 1200u);
  EXPECT_EQ(rig.prober.max_packet_size(), 1200u);
  EXPECT_FALSE(rig.prober.finished());
  EXPECT_EQ(rig.prober.fallback_observer()->observed_size(), 1200u);
  EXPECT_EQ(rig.prober.current_target(), 1450u);
  rig.prober.SetFallbackObserverEnabled(false, rig.platform.now());
  EXPECT_EQ(rig.prober.fallback_observer(), nullptr);
}

// ---- traffic policing detector --------------------------------------------------------

// A path whose acknowledged packets carry the running sent total.
class PolicingRig {
 public:
  PolicingRig() : detector(map) {}
  // One interval of `ms`: `sent` bytes leave and `got` of them arrive; the
  // detector hears the ack of the interval's packet. Returns its answer.
  bool Interval(uint32_t sent, uint32_t got, int64_t ms = 600) {
    now += ms * 1000;
    sent_total += sent;
    acked_total += got;
    DataPacket* p = map.NewPacket();
    p->AddPingFrame();
    p->SetPacketNumber(probesPn(++number));
    map.OnPacketSent(*p, now - 50000, sent_total);
    return detector.Update(now, probesPn(number), acked_total, 20);
  }

  UnackedPacketMap map{1200};
  TrafficPolicingDetector detector;
  int64_t now = 1000000;
  uint32_t sent_total = 0, acked_total = 0, number = 0;
};

TEST(NytProbes, PolicingGatesAndQuietIntervals) {
  PolicingRig rig;
  EXPECT_FALSE(rig.detector.Update(rig.now, probesPn(1), 100, 0));  // first call: records only
  EXPECT_FALSE(rig.detector.Update(rig.now + 499999, probesPn(1), 100, 0));  // within 500 ms
  // A packet the history no longer tracks: nothing moves.
  EXPECT_FALSE(rig.detector.Update(rig.now + 600000, probesPn(77), 100, 0));
  EXPECT_EQ(rig.detector.latest_loss(), 0.0f);
  // Under 1 % loss: rates and losses move, no sample.
  EXPECT_FALSE(rig.Interval(100000, 99500));
  EXPECT_EQ(rig.detector.sample_count(), 0u);
  EXPECT_NEAR(rig.detector.latest_loss(), 0.005f, 1e-6);
  EXPECT_TRUE(rig.Interval(100000, 80000));
  EXPECT_EQ(rig.detector.sample_count(), 1u);
  EXPECT_NEAR(rig.detector.samples().back().inverse_delivery, 1.25f, 1e-5);
  EXPECT_EQ(rig.detector.samples().back().correlation, -2.0f);
}

TEST(NytProbes, PolicedTraceDetectedAndHeld) {
  PolicingRig rig;
  // A 2 Mbit/s policer: 150000 bytes per 600 ms get through whatever is
  // sent; the send rate climbs and falls in a sawtooth above it.
  const uint32_t policed = 150000;
  int detected_at = -1;
  for (int i = 0; i < 60; ++i) {
    const uint32_t sent = policed + policed / 4 + static_cast<uint32_t>((i % 10) * 30000);
    rig.Interval(sent, policed);
    if (detected_at < 0 && rig.detector.active()) detected_at = i;
  }
  ASSERT_GE(detected_at, 0);
  EXPECT_LE(detected_at, 50);  // within 30 s of 600 ms intervals
  EXPECT_EQ(rig.detector.state(), TrafficPolicingDetector::kDetected);
  EXPECT_NEAR(static_cast<double>(rig.detector.policed_rate()), 2000000.0, 200000.0);
  // Sending faster than the policer: nothing to compensate.
  EXPECT_EQ(rig.detector.loss_compensation(), 0.0f);

  // Steady sending below 90 % of the policed rate with some loss: the
  // compensation follows the loss. The old sawtooth leaves the ring, no
  // new detection comes, and the loss stays high: the hold stays one
  // minute and ends exactly then, on the first lossy sample after it.
  int64_t detection = rig.detector.detection_time();
  int64_t fell = 0;
  for (int i = 0; i < 200 && fell == 0; ++i) {
    ASSERT_TRUE(rig.Interval(120000, 100000));
    detection = rig.detector.active() ? rig.detector.detection_time() : detection;
    if (!rig.detector.active()) fell = rig.now;
  }
  ASSERT_NE(fell, 0);
  EXPECT_GE(fell, detection + 60000000);
  EXPECT_LT(fell, detection + 60000000 + 600000);
  EXPECT_NEAR(rig.detector.loss_compensation(), 1.0f / 6.0f, 0.01f);
  EXPECT_EQ(rig.detector.state(), TrafficPolicingDetector::kIdle);
  EXPECT_EQ(rig.detector.policed_rate(), 0);
}

// ---- trendline estimator ---------------------------------------------------------------

TEST(NytProbes, TrendlineFirstUpdateAndWindow) {
  TrendlineEstimator t;
  t.Update(1000, 50, 5);  // a huge first delta: still normal
  EXPECT_EQ(t.hypothesis(), TrendlineEstimator::kNormal);
  EXPECT_FLOAT_EQ(t.overusing_threshold(), 12.5f);
  // Fewer than 20 points: the trend stays 0.
  for (int i = 1; i < 19; ++i) {
    t.Update(1000 + i * 5, 8, 5);
    EXPECT_EQ(t.hypothesis(), TrendlineEstimator::kNormal) << i;
    EXPECT_FLOAT_EQ(t.previous_trend(), 0.0f) << i;
  }
  t.Update(1000 + 19 * 5, 8, 5);
  EXPECT_GT(t.previous_trend(), 0.0f);
}

TEST(NytProbes, TrendlineOverusingAndCongested) {
  // A delay that grows 1 ms per 5 ms group.
  TrendlineEstimator t;
  std::vector<int32_t> seen;
  for (int i = 0; i < 60; ++i) {
    t.Update(1000 + i * 6, 6, 5);
    seen.push_back(t.hypothesis());
  }
  EXPECT_NE(std::find(seen.begin(), seen.end(), TrendlineEstimator::kOverusing), seen.end());
  EXPECT_EQ(seen.back(), TrendlineEstimator::kCongested);
  EXPECT_GE(t.overusing_threshold(), 6.0f);
  EXPECT_LE(t.overusing_threshold(), t.congestion_threshold());
  // The queue drains: underusing, then normal once flat.
  for (int i = 60; i < 90; ++i) t.Update(1000 + i * 6, 4, 5);
  EXPECT_EQ(t.hypothesis(), TrendlineEstimator::kUnderusing);
  for (int i = 90; i < 200; ++i) t.Update(1000 + i * 5, 5, 5);
  EXPECT_EQ(t.hypothesis(), TrendlineEstimator::kNormal);
  EXPECT_GE(t.overusing_threshold(), 6.0f);
  EXPECT_LE(t.overusing_threshold(), t.congestion_threshold());
}

TEST(NytProbes, TrendlineThresholdSetters) {
  TrendlineEstimator a;
  a.SetOverusingThreshold(30);
  EXPECT_FLOAT_EQ(a.overusing_threshold(), 30.0f);
  EXPECT_FLOAT_EQ(a.congestion_threshold(), 33.0f);
  TrendlineEstimator b;
  b.SetCongestionThreshold(10);
  EXPECT_FLOAT_EQ(b.congestion_threshold(), 10.0f);
  EXPECT_FLOAT_EQ(b.overusing_threshold(), 9.0f);
  b.SetCongestionThreshold(0);
  b.SetOverusingThreshold(-3);
  EXPECT_FLOAT_EQ(b.congestion_threshold(), 10.0f);
  EXPECT_FLOAT_EQ(b.overusing_threshold(), 9.0f);
  // A setting outside [6, congestion] stays until the next adaptation.
  TrendlineEstimator c;
  c.SetOverusingThreshold(2);
  EXPECT_FLOAT_EQ(c.overusing_threshold(), 2.0f);
  c.Update(100, 5, 5);
  c.Update(105, 5, 5);
  EXPECT_FLOAT_EQ(c.overusing_threshold(), 6.0f);
  // Groups all at one arrival time give no slope and no NaN.
  TrendlineEstimator d;
  for (int i = 0; i < 30; ++i) d.Update(500, 1, 0);
  EXPECT_FLOAT_EQ(d.previous_trend(), 0.0f);
}

// ---- bandwidth probing ---------------------------------------------------------------

struct FakeProbeAlgorithm : ProbeSendAlgorithm {
  int64_t BandwidthEstimate(int64_t) const override { return estimate; }
  bool InSlowStart() const override { return slow_start; }
  bool AllowsProbing() const override { return allows; }
  int64_t estimate = 1000000;
  bool slow_start = false;
  bool allows = true;
};

struct ProbeSetRecorder : ProbeControllerSet::Delegate {
  void OnProbingStarted(int64_t rate) override { rates.push_back(rate); }
  void OnProbingStopped() override { ++stops; }
  void OnProbeEstimate(int64_t figure) override { figures.push_back(figure); }
  void OnProbeDestroyed(ProbeController*) override { ++destroyed; }
  std::vector<int64_t> rates;
  std::vector<int64_t> figures;
  int stops = 0, destroyed = 0;
};

// A set with one controller between 0.5 and 4 Mbit/s over a controller
// whose estimate is 1 Mbit/s.
struct ProbeSetRig {
  ProbeSetRig() : set(&rec, *platform.GetClock(), nullptr, &algorithm, nullptr), c(set.CreateProbeController()) {
    c->SetProbeBandwidth(4000000, 500000, 0);
  }
  sim::SimPlatform platform;
  FakeProbeAlgorithm algorithm;
  ProbeSetRecorder rec;
  ProbeControllerSet set;
  ProbeController* c;
};

// Sends the active cluster at its rate through a link of `capacity` and
// acknowledges every packet 20 ms later (received 10 ms after it left the
// link); returns the time after the last ack.
struct ProbeLink {
  int64_t SendCluster(ProbeControllerSet& set, int64_t now, int64_t capacity) {
    std::vector<std::pair<uint32_t, int64_t>> sent;
    int64_t link_free = now;
    for (int i = 0; i < 200 && set.probe_rate() > 0; ++i) {
      const int64_t rate = set.probe_rate();
      set.OnRetransmittablePacketSent(now, probesPn(++number), 1200);
      link_free = std::max(link_free, now) + int64_t{1200} * 8000000 / capacity;
      sent.push_back({number, now});
      arrivals.push_back(link_free + 10000);
      now += int64_t{1200} * 8000000 / rate;
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      const int64_t received = arrivals[arrivals.size() - sent.size() + i];
      set.OnPacketAcked(received + 10000, probesPn(sent[i].first), 1200, sent[i].second, received, true);
      now = std::max(now, received + 10000);
    }
    return now;
  }
  uint32_t number = 0;
  std::vector<int64_t> arrivals;
};

TEST(NytProbes, ProbeRampScaleAndClusterRates) {
  ProbeSetRig rig;
  ProbeSetRecorder& rec = rig.rec;
  ProbeControllerSet& set = rig.set;
  ProbeController* c = rig.c;
  int64_t now = rig.platform.now();
  set.OnTick(now);
  EXPECT_NEAR(c->scale(), std::cbrt(4.0), 1e-9);
  ASSERT_EQ(rec.rates.size(), 1u);
  EXPECT_EQ(rec.rates[0], 1000000);
  ProbeLink link;
  for (int step = 0; step < 6 && rec.figures.empty(); ++step) {
    now = link.SendCluster(set, now, 100000000);
    now += 5000000;
    set.OnTick(now);
  }
  ASSERT_EQ(rec.rates.size(), 4u);
  EXPECT_NEAR(static_cast<double>(rec.rates[1]), 1000000 * std::cbrt(4.0), 2000);
  EXPECT_NEAR(static_cast<double>(rec.rates[2]), 1000000 * std::cbrt(16.0), 6000);
  EXPECT_EQ(rec.rates[3], 4000000);  // never above the maximum
  ASSERT_EQ(rec.figures.size(), 1u);
  EXPECT_GE(rec.figures[0], 3600000);  // the success threshold ended the inter probe
  EXPECT_FALSE(c->probing());
  EXPECT_EQ(c->inter_count(), 1u);
  EXPECT_GT(c->next_inter_probe_time(), now - 5000000);
}

TEST(NytProbes, ProbeClusterEnds) {
  struct Rec : ProbeClusterQueue::Delegate {
    void OnProbeActive(const ProbeCluster&) override { ++active; }
    void OnProbeInactive(const ProbeCluster& c) override { done.push_back(c); }
    int active = 0;
    std::vector<ProbeCluster> done;
  };
  struct Case {
    uint32_t packet;
    int64_t spacing;
    uint32_t expected_packets;
  };
  // 2 Mbit/s: 7500 bytes and 30 packets, whichever comes last, or 1 s.
  for (const Case& c : {Case{1200, 1000, 30}, Case{100, 1000, 75}, Case{1200, 600000, 3}}) {
    Rec rec;
    ProbeClusterQueue q(&rec);
    q.Add(2000000, ProbeClusterQueue::kClusterDuration, ProbeClusterQueue::kMinProbes, 7, 1000);
    ASSERT_EQ(q.front()->min_bytes, 7500u);
    q.Activate(1000);
    EXPECT_EQ(rec.active, 1);
    for (uint32_t i = 0; i < 500 && rec.done.empty(); ++i) q.OnPacketSent(2000 + i * c.spacing, c.packet);
    ASSERT_EQ(rec.done.size(), 1u) << c.packet;
    EXPECT_EQ(rec.done[0].probes_sent, c.expected_packets) << c.packet;
    EXPECT_FALSE(q.active());
  }
  Rec rec;
  ProbeClusterQueue q(&rec);
  q.Add(0, 30000, 30, 1, 0);
  q.Add(INT64_MAX, 30000, 30, 1, 0);
  EXPECT_TRUE(q.empty());
  q.Add(1000000, 30000, 30, 1, 0);
  q.Expire(10000000);
  EXPECT_FALSE(q.empty());
  q.Expire(10000001);
  EXPECT_TRUE(q.empty());
}

TEST(NytProbes, ProbeEstimateSpansOutsideOneMillisecondToOneSecondUnused) {
  struct Case {
    int64_t spacing;  // µs between packets, sent and received alike
    bool used;
  };
  // 30 packets: the spans cover 28 spacings (18 µs: about 500 µs; 71428 µs:
  // about 2 s).
  for (const Case& c : {Case{18, false}, Case{35, false}, Case{36, true}, Case{35714, true}, Case{35715, false},
                        Case{71428, false}}) {
    ProbeBandwidthEstimator e;
    e.set_expiry(100000000);
    int64_t estimate = 0;
    for (int i = 0; i < 30; ++i) {
      const int64_t t = 1000000 + i * c.spacing;
      estimate = e.OnPacketAcked(1, 3000, t, t + 5000, 1200, t + 10000, true);
    }
    EXPECT_EQ(estimate != 0, c.used) << c.spacing;
    if (c.used) {
      EXPECT_NEAR(static_cast<double>(estimate), 1200.0 * 8e6 / static_cast<double>(c.spacing), 1.0);
    }
  }
  // Missing receive times fall back on the acknowledgement side; a packet
  // settled after a loss verdict counts only on the send side.
  ProbeBandwidthEstimator e;
  int64_t estimate = 0;
  for (int i = 0; i < 30; ++i) {
    const int64_t t = 1000000 + i * 2000;
    estimate = e.OnPacketAcked(2, 3000, t, -1, 1200, t + 10000 + i * 2000, i != 5);
  }
  // Sent every 2 ms, acknowledged every 4 ms (one of them after a loss
  // verdict): the slower side counts.
  EXPECT_EQ(estimate, int64_t{27} * 1200 * 8000000 / 112000);
}

TEST(NytProbes, ProbeBandwidthSettings) {
  sim::SimPlatform platform;
  ProbeSetRecorder rec;
  ProbeControllerSet set(&rec, *platform.GetClock(), nullptr, nullptr, nullptr);
  ProbeController* c = set.CreateProbeController();
  c->SetProbeBandwidth(5000, 0, 0);
  EXPECT_EQ(c->max_bandwidth(), 10000);
  EXPECT_EQ(c->min_bandwidth(), 10000);
  EXPECT_EQ(c->success_threshold(), 9000);
  c->SetProbeBandwidth(0, 0, 0);
  EXPECT_EQ(c->max_bandwidth(), 0);
  EXPECT_EQ(c->next_inter_probe_time(), 0);
  set.OnTick(platform.now() + 100000000);  // off: nothing happens
  EXPECT_TRUE(rec.rates.empty());
  // A larger intra window widens the set's window and the estimator's.
  c->SetIntraProbeInterval(20000000);
  EXPECT_EQ(set.window(), 80000000);
}

TEST(NytProbes, ProbeNotNeededAtTheMaximum) {
  sim::SimPlatform platform;
  FakeProbeAlgorithm algorithm;
  algorithm.estimate = 5000000;
  ProbeSetRecorder rec;
  for (uint32_t seed : {1u, 2u, 3u, 4u, 5u, 6u}) {
    SeededRandomSource random(seed);
    ProbeControllerSet set(&rec, *platform.GetClock(), &random, &algorithm, nullptr);
    ProbeController* c = set.CreateProbeController();
    c->SetProbeBandwidth(4000000, 500000, 0);
    const int64_t now = platform.now() + 1000;
    set.OnTick(now);
    EXPECT_TRUE(rec.rates.empty());
    EXPECT_FALSE(c->probing());
    EXPECT_GE(c->next_inter_probe_time(), now + 27000000) << seed;
    EXPECT_LE(c->next_inter_probe_time(), now + 32900000) << seed;
  }
  // Slow start, a bandwidth limit or a refusing controller hold probing.
  FakeProbeAlgorithm slow;
  slow.slow_start = true;
  PathStats limited;
  limited.bw_in_limit = true;
  FakeProbeAlgorithm refusing;
  refusing.allows = false;
  FakeProbeAlgorithm fine;
  struct Case {
    const ProbeSendAlgorithm* algorithm;
    const PathStats* stats;
    bool starts;
  };
  for (const Case& c : {Case{&slow, nullptr, false}, Case{&fine, &limited, false}, Case{&refusing, nullptr, false},
                        Case{&fine, nullptr, true}}) {
    ProbeSetRecorder r;
    ProbeControllerSet set(&r, *platform.GetClock(), nullptr, c.algorithm, c.stats);
    set.CreateProbeController()->SetProbeBandwidth(4000000, 500000, 0);
    set.OnTick(platform.now() + 1000);
    EXPECT_EQ(!r.rates.empty(), c.starts);
  }
}

TEST(NytProbes, ProbeAcksOfUnknownPacketsAndFailedRamps) {
  ProbeSetRig rig;
  ProbeSetRecorder& rec = rig.rec;
  ProbeControllerSet& set = rig.set;
  ProbeController* c = rig.c;
  int64_t now = rig.platform.now();
  set.OnTick(now);
  // Acks of packets no probe recorded, with missing or negative times.
  set.OnPacketAcked(now, probesPn(999), 1200, -5, -1, true);
  set.OnPacketAcked(now, PacketNumber(), 0, 0, -1000, false);
  EXPECT_TRUE(c->probing());
  // The cluster's packets are never acknowledged: after the cluster
  // timeout the inter probe ends with what it had (nothing).
  for (int i = 0; i < 40; ++i) set.OnRetransmittablePacketSent(now + i * 1000, probesPn(i + 1), 1200);
  EXPECT_EQ(rec.stops, 1);
  set.OnTick(now + 2000000);
  EXPECT_TRUE(rec.figures.empty());
  set.OnTick(now + 4100000);
  ASSERT_EQ(rec.figures.size(), 1u);
  EXPECT_EQ(rec.figures[0], 0);
  EXPECT_FALSE(c->probing());
  // A controller limited to one inter probe is destroyed after it.
  c->SetMaxInterProbeCount(1);
  set.OnTick(now + 5000000);
  EXPECT_EQ(rec.destroyed, 1);
  EXPECT_EQ(set.size(), 0u);
}

}  // namespace
}  // namespace zorva::nyt
