// A path's bandwidth probes beyond the multipath one (the application probe
// and the slow-start probe, each from its configuration keys), the pacer's
// probe rate, the trendline estimator fed from acknowledgements, and the
// session that takes received stream frames straight from the path.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "nyt/base/data_reader.h"
#include "nyt/base/data_writer.h"
#include "nyt/config/options_map.h"
#include "nyt/congestion/pacing_sender.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/session.h"
#include "nyt/network/unacked_packet_map.h"
#include "nyt/stream/stream_types.h"
#include "nyt_log_capture.h"
#include "path_rig.h"
#include "session_rig.h"

namespace zorva::nyt::sim {
namespace {

using ::zorva::nyt::testing::NytLogCapture;

constexpr int64_t kSlotsMs = 1000;
constexpr int64_t kSlotsSec = 1000000;

bool SlotsLogHas(const NytLogCapture& log, const std::string& text) {
  for (const auto& [level, line] : log.lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

ProbeOptions SlotsAppOptions() {
  ProbeOptions o;
  o.probe_bandwidth_range =
      ProbeBandwidthRange{Bandwidth::FromBitsPerSecond(500000), Bandwidth::FromBitsPerSecond(2000000),
                          Bandwidth::FromBitsPerSecond(1000000)};
  o.inter_probe_interval = TimeDelta::FromMicroseconds(10 * kSlotsSec);
  o.intra_probe_interval = TimeDelta::FromMicroseconds(1 * kSlotsSec);
  o.initial_probe_delay = TimeDelta::FromMicroseconds(2 * kSlotsSec);
  o.max_intra_probe_count = 3;
  o.max_inter_probe_count = 2;
  o.enable_probe_in_slow_start = true;
  o.use_probed_bandwidth_in_slow_start = true;
  return o;
}

// ---- the pacer's probe rate ------------------------------------------------------------

TEST(NytPath, PacerFollowsTheProbeRateWhileOneIsSet) {
  PacingSender pacer(1000, 10, Bandwidth::FromBitsPerSecond(50000));
  pacer.set_probe_rate(Bandwidth::FromBitsPerSecond(2000000));
  // Off: the sender's own rate (none here), probe or not.
  EXPECT_EQ(pacer.PacingRate().ToBitsPerSecond(), 0);
  pacer.SetEnabled(true);
  pacer.set_burst_left(0);
  EXPECT_EQ(pacer.PacingRate().ToBitsPerSecond(), 2000000);
  // 1250 bytes at 2 Mbit/s: the next packet waits 5 ms.
  const int64_t t = 10 * kSlotsSec;
  pacer.OnPacketSent(t, 1250, 1250, true);
  EXPECT_EQ(pacer.next_send_time(), t + 5000);
  EXPECT_EQ(pacer.TimeUntilSend(t, 2500, true), 5000);
  EXPECT_EQ(pacer.TimeUntilSend(t + 4000, 2500, true), 0);  // within one granularity
  // A fixed rate outranks the probe; clearing the probe returns to the floor.
  pacer.set_fixed_pacing_rate(Bandwidth::FromBitsPerSecond(300000));
  EXPECT_EQ(pacer.PacingRate().ToBitsPerSecond(), 300000);
  pacer.set_fixed_pacing_rate(Bandwidth::Zero());
  pacer.set_probe_rate(Bandwidth::Zero());
  EXPECT_EQ(pacer.PacingRate().ToBitsPerSecond(), 50000);
  // An unbounded probe rate is no rate.
  pacer.set_probe_rate(Bandwidth::Infinite());
  EXPECT_EQ(pacer.PacingRate().ToBitsPerSecond(), 50000);
}

// ---- the application probe -----------------------------------------------------------

TEST(NytPath, ApplicationProbeTakesItsSettingsFromTheConfiguration) {
  PathRigOptions o;
  o.config.congestion_control_type = kCubicBytes;
  o.config.probe_options = SlotsAppOptions();
  PathRig rig(o);
  const ProbeController* probe = rig.a()->application_probe();
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe->max_bandwidth(), 2000000);
  EXPECT_EQ(probe->min_bandwidth(), 500000);
  EXPECT_EQ(probe->initial_bandwidth(), 1000000);
  EXPECT_EQ(probe->success_threshold(), 1800000);
  EXPECT_EQ(probe->max_inter_count(), 2u);
  EXPECT_EQ(probe->window(), 10 * kSlotsSec);  // max(3 x 1 s, 10 s)
  EXPECT_EQ(probe->next_inter_probe_time(), rig.now() + 2 * kSlotsSec);
  EXPECT_TRUE(rig.a()->send_algorithm()->use_probed_bandwidth_in_slow_start());
  // The multipath probe stands back while the application probe exists.
  EXPECT_FALSE(rig.a()->CreateMultipathProbe(4000000));
  EXPECT_EQ(rig.a()->multipath_probe(), nullptr);

  // A later configuration changes only what it carries, on the same probe.
  NytConfig later;
  later.probe_options = ProbeOptions();
  later.probe_options->max_inter_probe_count = 7;
  rig.a()->SetFromConfig(later);
  EXPECT_EQ(rig.a()->application_probe(), probe);
  EXPECT_EQ(probe->max_inter_count(), 7u);
  EXPECT_EQ(probe->max_bandwidth(), 2000000);
  // A range with no maximum switches it off.
  later.probe_options = ProbeOptions();
  later.probe_options->probe_bandwidth_range = ProbeBandwidthRange{};
  rig.a()->SetFromConfig(later);
  EXPECT_EQ(probe->max_bandwidth(), 0);
  EXPECT_FALSE(probe->IsProbing());
}

TEST(NytPath, ApplicationProbeIsNotCreatedOnAClosingPath) {
  PathRig rig;
  rig.a()->Close(0, "done");
  NytLogCapture log;
  NytConfig c;
  c.probe_options = SlotsAppOptions();
  rig.a()->SetFromConfig(c);
  EXPECT_EQ(rig.a()->application_probe(), nullptr);
  EXPECT_TRUE(SlotsLogHas(log, "create application probe failed."));
}

// Over a 40 Mbit/s link, the application probe starts from the controller's
// estimate, pads up to its clusters' rates with the pacer at that rate,
// measures what the link carries, then ends and hands pacing back.
TEST(NytPath, ApplicationProbeRunsPacedPaddingAndMeasuresItsRate) {
  PathRigOptions o;
  o.link.delay = 20 * kSlotsMs;
  o.link.bottleneck_bps = 40000000;
  o.config.congestion_control_type = kCubicBytes;
  ProbeOptions probe = SlotsAppOptions();
  probe.probe_bandwidth_range =
      ProbeBandwidthRange{Bandwidth::FromBitsPerSecond(2000000), Bandwidth::FromBitsPerSecond(12000000),
                          Bandwidth::FromBitsPerSecond(0)};
  probe.initial_probe_delay = TimeDelta::FromMicroseconds(500 * kSlotsMs);
  probe.max_inter_probe_count = 1;
  o.config.probe_options = probe;
  PathRig rig(o);
  Path* a = rig.a();
  a->SendStreamFrame(rig.now(), PathRig::Frame(1, 200), true);

  std::vector<int64_t> rates;
  bool paced_at_probe = true;
  uint64_t padding_while_probing = 0;
  const int64_t end = rig.now() + 8 * kSlotsSec;
  while (rig.now() < end) {
    const uint64_t padding_before = a->GetStats().padding_bytes_sent;
    rig.platform().RunFor(5 * kSlotsMs);
    const int64_t rate = a->pacer().probe_rate().ToBitsPerSecond();
    if (rate > 0) {
      if (rates.empty() || rates.back() != rate) rates.push_back(rate);
      paced_at_probe = paced_at_probe && a->pacer().enabled() && a->pacer().PacingRate().ToBitsPerSecond() == rate;
      padding_while_probing += a->GetStats().padding_bytes_sent - padding_before;
    }
    if (!rates.empty() && a->application_probe() == nullptr) break;
  }
  std::string seen;
  for (int64_t r : rates) seen += std::to_string(r) + " ";
  SCOPED_TRACE(seen);
  ASSERT_FALSE(rates.empty());
  // Rising clusters, within the configured range.
  EXPECT_TRUE(std::is_sorted(rates.begin(), rates.end()));
  EXPECT_GE(rates.front(), 2000000);
  EXPECT_LE(rates.back(), 12000000);
  EXPECT_TRUE(paced_at_probe);
  // 30 ms of the first cluster's rate at least.
  EXPECT_GT(padding_while_probing, static_cast<uint64_t>(rates.front() / 8 * 3 / 100));
  const int64_t probed = a->GetStats().probed_bandwidth.ToBitsPerSecond();
  EXPECT_GE(probed, rates.front() * 8 / 10);
  EXPECT_LE(probed, 13000000);
  // Its one inter probe done, the probe is gone and pacing is the
  // controller's again.
  EXPECT_EQ(a->application_probe(), nullptr);
  EXPECT_EQ(a->pacer().probe_rate().ToBitsPerSecond(), 0);
  EXPECT_EQ(a->probes().probe_rate(), 0);
}

// ---- the slow-start probe ------------------------------------------------------------

struct SlowStartCase {
  const char* name;
  int64_t initial_rtt;
  int64_t max_bps;
  bool created;
  bool failure_logged;
};

class NytPathSlowStart : public ::testing::TestWithParam<SlowStartCase> {};

TEST_P(NytPathSlowStart, CreatedOnlyInSlowStartAboveThirtyMilliseconds) {
  const SlowStartCase& c = GetParam();
  NytLogCapture log;
  PathRigOptions o;
  o.initial_rtt = c.initial_rtt;
  o.config.congestion_control_type = kCubicBytes;
  o.config.max_probe_bandwidth_in_slow_start = Bandwidth::FromBitsPerSecond(c.max_bps);
  PathRig rig(o);
  const ProbeController* probe = rig.a()->slow_start_probe();
  EXPECT_EQ(probe != nullptr, c.created);
  EXPECT_EQ(SlotsLogHas(log, "create slow start probe failed."), c.failure_logged);
  EXPECT_EQ(rig.a()->send_algorithm()->use_probed_bandwidth_in_slow_start(), c.created);
  if (probe == nullptr) return;
  EXPECT_EQ(probe->max_bandwidth(), c.max_bps);
  EXPECT_EQ(probe->min_bandwidth(), c.max_bps / 2);
  EXPECT_EQ(probe->initial_bandwidth(), c.max_bps / 10);
  EXPECT_EQ(probe->max_inter_count(), 4u);
  EXPECT_EQ(probe->window(), 120 * kSlotsSec);
  EXPECT_EQ(probe->next_inter_probe_time(), rig.now());
}

INSTANTIATE_TEST_SUITE_P(Cases, NytPathSlowStart,
                         ::testing::Values(SlowStartCase{"LongRtt", 40000, 4000000, true, false},
                                           SlowStartCase{"ShortRtt", 30000, 4000000, false, false},
                                           SlowStartCase{"ZeroRate", 40000, 0, false, true}),
                         [](const ::testing::TestParamInfo<SlowStartCase>& info) { return info.param.name; });

TEST(NytPath, SlowStartProbeOutranksTheApplicationsProbedBandwidthSwitch) {
  PathRigOptions o;
  o.config.congestion_control_type = kCubicBytes;
  o.config.max_probe_bandwidth_in_slow_start = Bandwidth::FromBitsPerSecond(4000000);
  o.config.probe_options = SlotsAppOptions();
  o.config.probe_options->use_probed_bandwidth_in_slow_start = false;
  PathRig rig(o);
  ASSERT_NE(rig.a()->slow_start_probe(), nullptr);
  ASSERT_NE(rig.a()->application_probe(), nullptr);
  EXPECT_TRUE(rig.a()->send_algorithm()->use_probed_bandwidth_in_slow_start());
  EXPECT_EQ(rig.a()->probes().size(), 2u);
}

TEST(NytPath, ShortHandshakeRttRemovesTheSlowStartProbe) {
  PathRigOptions o;
  o.config.congestion_control_type = kCubicBytes;
  o.config.max_probe_bandwidth_in_slow_start = Bandwidth::FromBitsPerSecond(4000000);
  PathRig rig(o);
  ASSERT_NE(rig.a()->slow_start_probe(), nullptr);
  PathHandshakeResult result;
  result.initial_rtt = 60000;  // still long: the probe stays
  rig.a()->OnOneRttHandshakeFinished(result, nullptr, nullptr);
  EXPECT_NE(rig.a()->slow_start_probe(), nullptr);
  result.initial_rtt = 20000;
  rig.a()->OnOneRttHandshakeFinished(result, nullptr, nullptr);
  EXPECT_EQ(rig.a()->slow_start_probe(), nullptr);
  EXPECT_EQ(rig.a()->probes().size(), 0u);
}

// ---- receive timestamps ---------------------------------------------------------------

// The acknowledger keeps absolute receive times and writes them since its
// base: every packet's time comes back since that base, in both forms.
TEST(NytPath, AckTimestampsSurviveANonZeroBase) {
  const int64_t base = 7 * kSlotsSec;
  const int64_t received[] = {base + 1000000, base + 1050000, base + 1120000};
  for (bool wide : {false, true}) {
    PacketNumberQueue set;
    ASSERT_TRUE(set.AddRange(PacketNumber::FromWire(10), PacketNumber::FromWire(13)));
    // A lone far packet forces the block form; its time is not kept.
    if (wide) set.Add(PacketNumber::FromWire(300));
    ReceivedPacketTimes times;
    PacketTimeQueue stamps(-1);
    for (uint32_t n = 10; n < 13; ++n) {
      ASSERT_TRUE(times.Record(PacketNumber::FromWire(n), received[n - 10]));
      ASSERT_TRUE(stamps.Emplace(PacketNumber::FromWire(n), received[n - 10]));
    }
    AckFrame ack;
    ack.Build(times, base + 1130000, base, set, stamps, PacketNumber(), PacketNumber(), wide ? 0 : 1);
    EXPECT_EQ(ack.is_compact(), !wide);
    std::vector<uint8_t> bytes(4096);
    DataWriter w(bytes.data(), bytes.size());
    ASSERT_TRUE(ack.Write(w));
    bytes.resize(w.length());
    DataReader r(bytes.data(), bytes.size());
    AckFrame parsed;
    ASSERT_TRUE(parsed.Parse(r));
    for (uint32_t n = 10; n < 13; ++n) {
      const int64_t* t = parsed.timestamps().Get(PacketNumber::FromWire(n));
      ASSERT_NE(t, nullptr) << n << " wide " << wide;
      EXPECT_EQ(*t, received[n - 10] - base) << n << " wide " << wide;
    }
  }
}

// ---- the oldest packet in flight ------------------------------------------------------

// Settling the oldest packet in flight moves the reference on at once (not
// only at the periodic clean-up), so that loss detection starts there and
// an ack that settles everything leaves nothing to walk.
TEST(NytPath, OldestInFlightFollowsAcksAndLosses) {
  UnackedPacketMap map(1200);
  for (uint32_t n = 1; n <= 4; ++n) {
    DataPacket* p = map.NewPacket();
    p->AddStreamFrame(PathRig::Frame(n, 100));
    p->SetPacketNumber(PacketNumber::FromWire(n));
    map.OnPacketSent(*p, 1000 * n, 0);
  }
  EXPECT_EQ(map.oldest_in_flight(), PacketNumber::FromWire(1));
  map.MarkAcked(PacketNumber::FromWire(3), 10000, 0, -1);  // not the oldest
  EXPECT_EQ(map.oldest_in_flight(), PacketNumber::FromWire(1));
  map.MarkAcked(PacketNumber::FromWire(1), 10000, 0, -1);
  EXPECT_EQ(map.oldest_in_flight(), PacketNumber::FromWire(2));
  EXPECT_EQ(map.oldest_in_flight_send_time(), 2000);
  map.MarkLost(PacketNumber::FromWire(2), 11000);  // skips the acknowledged 3
  EXPECT_EQ(map.oldest_in_flight(), PacketNumber::FromWire(4));
  map.MarkAcked(PacketNumber::FromWire(4), 12000, 0, -1);
  EXPECT_FALSE(map.oldest_in_flight().IsInitialized());
  EXPECT_EQ(map.bytes_in_flight(), 0u);
  // The settled slots stay for the statistics.
  EXPECT_EQ(map.slot_count(), 4u);
}

// ---- the trendline estimator ----------------------------------------------------------

TEST(NytPath, TrendlineFollowsItsKeysAndKeepsItsThresholdsConsistent) {
  PathRig rig;
  EXPECT_EQ(rig.a()->trendline(), nullptr);
  NytConfig c;
  c.enable_trendline_estimator = true;
  c.trendline_estimator_overusing_threshold = 30.0f;  // above the congestion threshold of 25
  rig.a()->SetFromConfig(c);
  const TrendlineEstimator* trend = rig.a()->trendline();
  ASSERT_NE(trend, nullptr);
  EXPECT_FLOAT_EQ(trend->overusing_threshold(), 30.0f);
  EXPECT_FLOAT_EQ(trend->congestion_threshold(), 33.0f);
  NytConfig lower;
  lower.trendline_estimator_congestion_threshold = 20.0f;
  lower.trendline_estimator_overusing_threshold = -1.0f;  // ignored
  rig.a()->SetFromConfig(lower);
  EXPECT_FLOAT_EQ(trend->congestion_threshold(), 20.0f);
  EXPECT_FLOAT_EQ(trend->overusing_threshold(), 18.0f);
  NytConfig off;
  off.enable_trendline_estimator = false;
  rig.a()->SetFromConfig(off);
  EXPECT_EQ(rig.a()->trendline(), nullptr);
  // Thresholds without an estimator change nothing; a new one starts fresh.
  rig.a()->SetFromConfig(lower);
  NytConfig on;
  on.enable_trendline_estimator = true;
  rig.a()->SetFromConfig(on);
  ASSERT_NE(rig.a()->trendline(), nullptr);
  EXPECT_FLOAT_EQ(rig.a()->trendline()->overusing_threshold(), 12.5f);
  EXPECT_FLOAT_EQ(rig.a()->trendline()->congestion_threshold(), 25.0f);
}

// The peer's receive times in its acknowledgements feed the estimator: a
// send rate above the bottleneck builds a queue and is seen as overuse; a
// rate below it stays normal.
TEST(NytPath, TrendlineSeesAQueueBuildFromThePeersReceiveTimes) {
  PathRigOptions o;
  o.link.delay = 10 * kSlotsMs;
  o.link.bottleneck_bps = 2000000;
  o.link.queue_bytes = 2000000;
  o.config.enable_trendline_estimator = true;
  o.config.congestion_control_type = kCubicBytes;
  o.initial_rtt = 20000;
  PathRig rig(o);
  Path* a = rig.a();
  uint32_t next = 1;
  auto run_at = [&](int64_t bps, int64_t duration) {
    const int64_t step = 5 * kSlotsMs;
    const uint32_t size = static_cast<uint32_t>(bps * step / 8 / kSlotsSec);
    int32_t worst = TrendlineEstimator::kNormal;
    for (int64_t t = 0; t < duration; t += step) {
      a->SendStreamFrame(rig.now(), PathRig::Frame(next++, size), true);
      rig.platform().RunFor(step);
      if (a->trendline() != nullptr) worst = std::max(worst, a->trendline()->hypothesis());
    }
    return worst;
  };
  // 800 kbit/s into 2 Mbit/s: no queue.
  const int32_t calm = run_at(800000, 3 * kSlotsSec);
  EXPECT_LE(calm, TrendlineEstimator::kUnderusing);
  // 3.2 Mbit/s into 2 Mbit/s: the queue grows by 150 kB/s.
  const int32_t pushed = run_at(3200000, 2 * kSlotsSec);
  EXPECT_GE(pushed, TrendlineEstimator::kOverusing);
  ASSERT_NE(a->trendline(), nullptr);
  EXPECT_EQ(a->GetStats().trendline_figure, static_cast<uint32_t>(a->trendline()->hypothesis()));
}

// ---- adaptive congestion control ------------------------------------------------------

// A short-RTT path starts on CUBIC; with more than 1% loss it moves to the
// BBR sender once it is older than 10 s, and a clean path stays.
TEST(NytPath, AdaptiveControlMovesToBbrUnderLossAfterTenSeconds) {
  for (double loss : {0.02, 0.0}) {
    PathRigOptions o;
    o.initial_rtt = 20 * kSlotsMs;
    o.link.delay = 10 * kSlotsMs;
    o.link.loss = loss;
    o.config.adaptive_choosing_congestion_control = true;
    PathRig rig(o);
    ASSERT_EQ(rig.a()->congestion_control_type(), kCubicBytes);
    // 1000 bytes every 5 ms: 1.6 Mbit/s, far below what the link carries.
    uint32_t next = 1;
    auto run = [&](int64_t duration) {
      for (int64_t t = 0; t < duration; t += 5 * kSlotsMs) {
        rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(next++, 1000), true);
        rig.platform().RunFor(5 * kSlotsMs);
      }
    };
    run(9 * kSlotsSec);
    EXPECT_EQ(rig.a()->congestion_control_type(), kCubicBytes) << loss;
    run(3 * kSlotsSec);
    EXPECT_EQ(rig.a()->congestion_control_type(), loss > 0 ? kBBRv1 : kCubicBytes) << loss;
    if (loss > 0) {
      EXPECT_GT(rig.a()->GetStats().loss_rate, 0.01f);
    }
  }
}

// ---- the session shortcut -------------------------------------------------------------

// A stream frame that opens stream `stream` of type 0 at the peer.
StreamFrame SlotsOpeningFrame(uint32_t id, uint16_t stream) {
  StreamFrame f = PathRig::Frame(id, 100, stream);
  OptionsMap options;
  options.Set(kOptionStreamType, 0);
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  options.Write(*bytes);
  f.options = bytes;
  f.flags |= StreamFrame::kHasOptions;
  return f;
}

TEST(NytPath, AttachedSessionTakesStreamFramesStraightFromThePath) {
  PathRig rig;
  ::zorva::nyt::testing::SessionTestFactory factory;
  ::zorva::nyt::testing::SessionRecorder recorder;
  ::zorva::nyt::testing::SessionTestConnection connection(&rig.platform(), 1);
  Session* session = CreateSession(&connection, &factory, &recorder, &rig.platform(), NytConfig(), nullptr).release();
  rig.b()->SetSession(session);
  // Frames sent alone and as a group both reach the session.
  rig.a()->SendStreamFrame(rig.now(), SlotsOpeningFrame(1, 4), true);
  std::vector<StreamFrame> two;
  two.push_back(SlotsOpeningFrame(2, 6));
  two.push_back(PathRig::Frame(3, 100, 4));
  rig.a()->SendStreamFrames(rig.now(), std::move(two), true);
  rig.platform().RunFor(200 * kSlotsMs);
  ASSERT_EQ(recorder.incoming.size(), 2u);
  EXPECT_EQ(recorder.incoming[0]->GetId(), 4);
  EXPECT_EQ(recorder.incoming[1]->GetId(), 6);
  EXPECT_TRUE(rig.recorder_b.received.empty());
  // Detached, the path hands frames to its visitor again.
  rig.b()->SetSession(nullptr);
  rig.a()->SendStreamFrame(rig.now(), PathRig::Frame(4, 100, 4), true);
  rig.platform().RunFor(200 * kSlotsMs);
  EXPECT_EQ(rig.recorder_b.received, (std::vector<uint32_t>{4}));
  EXPECT_EQ(recorder.incoming.size(), 2u);
  session->Release();
  rig.platform().RunFor(kSlotsSec);
}

}  // namespace
}  // namespace zorva::nyt::sim
