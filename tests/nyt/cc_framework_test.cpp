// The sender factory and its configuration record, the pacer and the loss
// detection algorithms.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "nyt/config/nyt_config.h"
#include "nyt/network/path_stats.h"
#include "nyt/congestion/loss_detection.h"
#include "nyt/congestion/pacing_sender.h"
#include "nyt/congestion/send_algorithm.h"
#include "nyt/congestion/tcp_cubic_sender_bytes.h"
#include "nyt/congestion/zorva_cc_sender.h"
#include "nyt/network/host_interfaces.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/unacked_packet_map.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

// Checks how a sender is created and takes over settings from the one it replaces, how the pacer
// spaces packets on top of a sender, and which packets the loss algorithms declare lost.
// CcStubSender stands in for a real sender, so window and rates are whatever a test sets. The
// pacer asks that sender whether the window is open and adds its own burst and schedule. The loss
// tests fill an UnackedPacketMap with packets sent 1 ms apart and query it at chosen times. Times
// are in microseconds, and the largest int64 means blocked or unlimited.
constexpr int64_t kCcInf = std::numeric_limits<int64_t>::max();

Bandwidth CcKbps(int64_t kbps) { return Bandwidth::FromKBitsPerSecond(kbps); }

// A sender whose answers the test sets.
class CcStubSender : public SendAlgorithm {
 public:
  void OnCongestionEvent(bool, uint32_t, int64_t, std::span<const AckedPacket>, std::span<const LostPacket>) override {
  }
  void OnPacketSent(int64_t, uint32_t, PacketNumber, uint32_t, bool) override {}
  void OnRetransmissionTimeout(bool) override {}
  // The window blocks only retransmittable data, and it does so as soon as in_flight equals it. A
  // packet is let go while even one byte of room is left, so in_flight may end up above the
  // window.
  int64_t TimeUntilSend(int64_t, uint32_t in_flight, bool retransmittable) override {
    if (!retransmittable) return 0;
    return in_flight >= window ? kCcInf : 0;
  }
  Bandwidth PacingRate() const override { return pacing_rate; }
  Bandwidth GetTargetRate() const override { return target; }
  Bandwidth BandwidthEstimate() const override { return estimate; }
  uint32_t GetCongestionWindow() const override { return window; }
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  uint32_t GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kCopa; }
  // Counts the calls, so a test can tell that a configuration reached the sender even when part of
  // it was refused.
  void ApplyConfig(const SendAlgorithmConfig&) override { ++apply_count; }

  uint32_t window = 14600;
  Bandwidth pacing_rate = CcKbps(1168);  // one 1460-byte packet per 10 ms
  Bandwidth target;
  Bandwidth estimate;
  int apply_count = 0;
};

class CcFixedClock : public TransportClock {
 public:
  int64_t Now() const override { return now; }
  int64_t GetGranularity() const override { return 1000; }
  int64_t now = 0;
};

// ---- Factory ------------------------------------------------------------------

TEST(CcFactory, TypeNamesAndNullForTypesNotBuilt) {
  const char* names[] = {"CubicBytes", "RenoBytes", "BBRv1", "BBRv2", "WebRTCGoogCC", "WebRTCBBR",
                         "WebRTCPCC",  "PCC",       "ZorvaCC", "LEDBAT", "Copa"};
  RttStats rtt;
  // Runs one past each end of the name table, so both kinds of unknown type are covered: -1 and 11
  // must give "unknown type" and a null sender.
  for (int type = -1; type <= 11; ++type) {
    SCOPED_TRACE(type);
    const bool known = type >= 0 && type <= 10;
    EXPECT_STREQ(SendAlgorithmTypeName(type), known ? names[type] : "unknown type");
    // Set anew for each type because the factory writes the window it chose back through this
    // pointer.
    uint32_t n = 10;
    auto sender = CreateSendAlgorithm(0, &rtt, nullptr, type, nullptr, nullptr, &n, nullptr);
    const bool built = (type >= 0 && type <= 3) || (type >= 7 && type <= 10);
    const bool built_webrtc = type >= kWebRTCGoogCC && type <= kWebRTCPCC;
    ASSERT_EQ(sender != nullptr, built || built_webrtc);
    if (built || built_webrtc) {
      EXPECT_EQ(sender->GetCongestionControlType(), type);
    }
  }
}

TEST(CcFactory, SwitchCarriesTheWindowAndClampsIt) {
  RttStats rtt;
  struct Case {
    uint32_t old_window_packets;
    uint32_t caller;
    uint32_t expected;
  } cases[] = {{10, 30, 10}, {0, 30, 30}, {0, 50000, 43666}};
  // A window in the old sender wins over the caller's value (10 over 30). An old window of 0 falls
  // back to the caller's, and 50000 packets are cut to 43666.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caller);
    TcpCubicSenderBytes old(&rtt, false, c.old_window_packets, kMaxCongestionWindowPackets, nullptr);
    uint32_t n = c.caller;
    auto sender = CreateSendAlgorithm(0, &rtt, nullptr, kRenoBytes, nullptr, nullptr, &n, &old);
    ASSERT_NE(sender, nullptr);
    // The packet count goes in and out through n, while the sender reports its window in bytes,
    // hence the factor kSegmentSize.
    EXPECT_EQ(n, c.expected);
    EXPECT_EQ(sender->GetCongestionWindow(), c.expected * kSegmentSize);
  }
}

TEST(CcFactory, SwitchInheritsBaseParametersAndAPresentEstimate) {
  testing::NytLogCapture log;
  RttStats rtt;
  CcStubSender old;
  SendAlgorithmConfig config;
  config.application_params = ApplicationParams{CcKbps(100), CcKbps(900)};
  config.padding_limits = PaddingLimits{CcKbps(50), CcKbps(70)};
  config.private_flags = 0x21;
  config.congestion_window_compensation_jitter_gain = 0.5f;
  config.enable_traffic_shaping_detection = true;
  // Despite its name this call stores all the base parameters set above: source limits, private
  // flags, jitter gain and the shaping switch as well as the padding limits. The factory reads
  // them back from the old sender.
  old.SetPaddingLimits(config);
  old.estimate = CcKbps(450);

  uint32_t n = 10;
  auto sender = CreateSendAlgorithm(0, &rtt, nullptr, kZorvaCC, nullptr, nullptr, &n, &old);
  ASSERT_NE(sender, nullptr);
  EXPECT_EQ(sender->min_source(), CcKbps(100));
  EXPECT_EQ(sender->max_source(), CcKbps(900));
  EXPECT_EQ(sender->min_padding(), CcKbps(50));
  EXPECT_EQ(sender->max_padding(), CcKbps(70));
  EXPECT_EQ(sender->private_flags(), 0x21u);
  EXPECT_FLOAT_EQ(sender->congestion_window_compensation_jitter_gain(), 0.5f);
  EXPECT_TRUE(sender->enable_traffic_shaping_detection());
  // The cast is unchecked and relies on the factory building a ZorvaCCSender for kZorvaCC.
  auto* zorva = static_cast<ZorvaCCSender*>(sender.get());
  // The old estimate of 450 kbit/s becomes the start bitrate and max_source the maximum, both in
  // bit/s.
  EXPECT_EQ(zorva->start_bitrate(), 450000);
  EXPECT_EQ(zorva->max_bitrate(), 900000);
  // Private flags 0x21 are logged in decimal as 33. The jitter compensation and probed bandwidth
  // entries are printed although the test sets neither.
  EXPECT_TRUE(log.Contains(
      1, "[NYT]send algorithm switch, from Copa to ZorvaCC, inherit config , initial_bandwidth_estimation: 450 kbps, "
         "application_params.min_source: 100 kbps, application_params.max_source: 900 kbps, private_flags: 33, "
         "congestion_window_compensation_jitter_gain: 0.5, enable_congestion_window_jitter_compensation: 1, "
         "use_probed_bandwidth_in_slow_start: 0, padding_limits.min_padding: 50 kbps, "
         "padding_limits.max_padding: 70 kbps"));

  // Without an estimate (0 or unlimited) the entry stays absent.
  for (Bandwidth none : {Bandwidth::Zero(), Bandwidth::Infinite()}) {
    // The first switch logged a line with the estimate in it; left in place, it would fail the
    // search below.
    log.Clear();
    old.estimate = none;
    n = 10;
    sender = CreateSendAlgorithm(0, &rtt, nullptr, kZorvaCC, nullptr, nullptr, &n, &old);
    ASSERT_FALSE(log.lines().empty());
    // Without this flag the loop would also pass if no switch line had been logged at all.
    bool found_switch = false;
    for (const auto& [level, text] : log.lines()) {
      if (text.find("send algorithm switch") == std::string::npos) continue;
      found_switch = true;
      EXPECT_EQ(text.find("initial_bandwidth_estimation"), std::string::npos);
    }
    EXPECT_TRUE(found_switch);
  }
}

TEST(CcFactory, PaddingLimitsWithMaxBelowMinKeepTheOldOnes) {
  testing::NytLogCapture log;
  CcStubSender sender;
  SendAlgorithmConfig first;
  first.padding_limits = PaddingLimits{CcKbps(10), CcKbps(20)};
  sender.SetPaddingLimits(first);
  SendAlgorithmConfig insane;
  insane.padding_limits = PaddingLimits{CcKbps(300), CcKbps(200)};
  insane.private_flags = 7;
  sender.SetPaddingLimits(insane);
  EXPECT_EQ(sender.min_padding(), CcKbps(10));
  EXPECT_EQ(sender.max_padding(), CcKbps(20));
  // Only the padding pair is refused. The private flags from the same configuration are taken
  // over, and ApplyConfig runs for both calls.
  EXPECT_EQ(sender.private_flags(), 7u);
  EXPECT_EQ(sender.apply_count, 2);
  EXPECT_TRUE(log.Contains(1, "[NYT]Insane params in SetPaddingLimits, min: 300 kbps, max: 200 kbps"));
}

TEST(CcFactory, PaddingRate) {
  struct Case {
    int64_t min_padding, max_padding, target, estimate, expected;  // kbps
  } cases[] = {
      {300, 0, 200, 250, 0},         // padding off
      {300, 1000, 200, 250, 250},    // estimate below min padding
      {300, 1000, 2000, 250, 1000},  // target above max padding
      {300, 1000, 200, 800, 300},    // min padding below estimate
      {300, 1000, 400, 250, 400},    // target wins
  };
  // The expected values follow min(max_padding, max(target, min(min_padding, estimate))). For 300,
  // 1000, 200, 250 that is min(300, 250) = 250, which beats the target of 200 and stays under
  // 1000. A max_padding of 0 makes the result 0.
  for (const Case& c : cases) {
    CcStubSender sender;
    SendAlgorithmConfig config;
    config.padding_limits = PaddingLimits{CcKbps(c.min_padding), CcKbps(c.max_padding)};
    sender.SetPaddingLimits(config);
    sender.target = CcKbps(c.target);
    sender.estimate = CcKbps(c.estimate);
    EXPECT_EQ(sender.GetPaddingRate(), CcKbps(c.expected)) << c.max_padding << " " << c.target;
  }
}

TEST(CcFactory, ConfigPrinterOrderAndUnprintedEntries) {
  SendAlgorithmConfig c;
  c.initial_cwin_in_packet = 32;
  c.allow_quit_slowstart_in_applimited = true;
  c.padding_limits = PaddingLimits{CcKbps(1), CcKbps(2)};
  c.slowstart_acceleration_max_duration = TimeDelta::FromMicroseconds(2500);
  c.slowstart_acceleration_max_rtt_num = 3;
  c.congestion_window_compensation_mode = 4;
  c.enable_conservative_probe_rtt_mode = true;
  c.actual_source_bitrate = CcKbps(64);
  std::ostringstream os;
  os << c;
  // Entries come out in the printer's own order, not the order of assignment:
  // actual_source_bitrate is set last but printed second. Each entry brings its own leading comma,
  // so the text starts with one. The 2500 us duration is cut to 2 whole milliseconds, and the
  // compensation mode and the conservative probe switch are not printed.
  EXPECT_EQ(os.str(),
            ", initial_cwin_in_packet: 32, actual_source_bitrate: 64 kbps, slowstart_acceleration_max_rtt_num: 3, "
            "slowstart_acceleration_max_duration: 2, padding_limits.min_padding: 1 kbps, "
            "padding_limits.max_padding: 2 kbps, allow_quit_slowstart_in_applimited: 1");
}

// ---- Pacing ---------------------------------------------------------------------

class CcPacing : public ::testing::Test {
 protected:
  // Granularity 1 ms, a burst of 10 packets and a minimum rate of 50 kbit/s.
  CcPacing() : pacer_(1000, 10, Bandwidth::FromBitsPerSecond(50000)) {
    pacer_.set_sender(&sender_);
    pacer_.SetEnabled(true);
  }
  // Sends while the pacer lets packets go at `now`; returns how many left.
  int SendBurst(int64_t now, uint32_t* in_flight) {
    int sent = 0;
    // The limit of 100 ends the loop if the pacer never holds a packet back. OnPacketSent gets the
    // bytes in flight before the packet, so the sum is raised only afterwards.
    while (sent < 100 && pacer_.TimeUntilSend(now, *in_flight, true) == 0) {
      pacer_.OnPacketSent(now, *in_flight, 1460, true);
      *in_flight += 1460;
      ++sent;
    }
    return sent;
  }
  CcStubSender sender_;
  PacingSender pacer_;
};

TEST_F(CcPacing, BurstAfterIdleIsBoundedByTheWindow) {
  struct Case {
    uint32_t window;
    int sent;
  } cases[] = {{100 * 1460, 11}, {5 * 1460, 5}};
  for (const Case& c : cases) {
    sender_.window = c.window;
    // Switching the pacer off and on gives it a fresh burst. Both cases send at the same time, so
    // the second would otherwise meet the schedule left by the first.
    pacer_.SetEnabled(false);
    pacer_.SetEnabled(true);
    uint32_t in_flight = 0;
    // The burst, then one paced packet that starts the schedule; a small
    // window holds the burst to window / 1400 and then blocks.
    EXPECT_EQ(SendBurst(1000000, &in_flight), c.sent) << c.window;
  }
}

TEST_F(CcPacing, ReleasesWithinOneGranularityOfTheDeadline) {
  sender_.window = 100 * 1460;
  uint32_t in_flight = 0;
  const int64_t t = 1000000;
  SendBurst(t, &in_flight);
  // 1460 bytes at 1168 kbit/s: 10 ms per packet.
  const int64_t next = pacer_.next_send_time();
  // Eleven packets left at t, but only the paced one moved the schedule, so the deadline is one 10
  // ms interval away and not eleven.
  EXPECT_EQ(next, t + 10000);
  // A wait is reported as the full distance to the deadline, 1001 us, without taking off the
  // granularity. At 1000 us or less it drops straight to 0.
  EXPECT_EQ(pacer_.TimeUntilSend(next - 1000 - 1, in_flight, true), 1001);
  EXPECT_EQ(pacer_.TimeUntilSend(next - 1000, in_flight, true), 0);
  // Granularity is capped at 10 ms and refuses nonsense.
  pacer_.SetPacingGranularity(50000);
  EXPECT_EQ(pacer_.granularity(), 10000);
  pacer_.SetPacingGranularity(-1);
  pacer_.SetPacingGranularity(kCcInf);
  EXPECT_EQ(pacer_.granularity(), 10000);
  // With the granularity now at 10 ms, a packet may leave a whole interval early.
  EXPECT_EQ(pacer_.TimeUntilSend(next - 10000, in_flight, true), 0);
  EXPECT_EQ(pacer_.TimeUntilSend(next - 10001, in_flight, true), 10001);
}

TEST_F(CcPacing, FixedRateIgnoresTheWindow) {
  sender_.window = 0;  // the sender would block everything
  pacer_.set_fixed_pacing_rate(CcKbps(1168));
  EXPECT_EQ(pacer_.PacingRate(), CcKbps(1168));
  EXPECT_EQ(pacer_.TimeUntilSend(1000000, 50000, true), 0);
  pacer_.OnPacketSent(1000000, 50000, 1460, true);
  // No burst applies at a fixed rate: after one packet the next already waits 10 ms. Data that is
  // not retransmittable still passes at once.
  EXPECT_EQ(pacer_.TimeUntilSend(1000000, 51460, true), 10000);
  EXPECT_EQ(pacer_.TimeUntilSend(1000000, 51460, false), 0);
  // An unlimited fixed rate decides but the sender's rate paces.
  pacer_.set_fixed_pacing_rate(Bandwidth::Infinite());
  EXPECT_EQ(pacer_.PacingRate(), sender_.pacing_rate);
}

TEST_F(CcPacing, AllowanceOpensTheWindowUntilItsDeadline) {
  sender_.window = 1460;
  pacer_.set_burst_left(0);
  pacer_.set_send_allowance(5000);
  const int64_t t = 1000000;
  // The window is full, so only the allowance lets this packet go. Its 5 ms start with this first
  // query, not when the allowance was set.
  EXPECT_EQ(pacer_.TimeUntilSend(t, 1460, true), 0);
  EXPECT_EQ(pacer_.send_allowance_deadline(), t + 5000);
  EXPECT_EQ(pacer_.TimeUntilSend(t + 5000, 1460, true), 0);
  // The deadline itself is still inside the allowance. One microsecond later the sender's window
  // decides again and the deadline is cleared to 0.
  EXPECT_EQ(pacer_.TimeUntilSend(t + 5001, 1460, true), kCcInf);
  EXPECT_EQ(pacer_.send_allowance_deadline(), 0);
}

TEST_F(CcPacing, WindowLimitedPacketRestartsTheSchedule) {
  sender_.window = 3 * 1460;
  uint32_t in_flight = 0;
  SendBurst(1000000, &in_flight);  // 3 packets fill the window
  EXPECT_EQ(pacer_.TimeUntilSend(1000000, in_flight, true), kCcInf);
  // Much later, after acks: the schedule starts from the send time.
  pacer_.OnPacketSent(2000000, 1460, 1460, true);
  EXPECT_EQ(pacer_.next_send_time(), 2000000 + 10000);
}

TEST_F(CcPacing, MinimumRateAndDisabledPacer) {
  sender_.pacing_rate = Bandwidth::Zero();
  // An enabled pacer raises a zero rate to its minimum; a disabled one passes the sender's rate
  // through unchanged and still obeys the window.
  EXPECT_EQ(pacer_.PacingRate(), Bandwidth::FromBitsPerSecond(50000));
  pacer_.SetEnabled(false);
  EXPECT_EQ(pacer_.PacingRate(), Bandwidth::Zero());
  sender_.window = 1460;
  EXPECT_EQ(pacer_.TimeUntilSend(0, 1460, true), kCcInf);
}

// ---- Loss detection -------------------------------------------------------------

StreamFrame CcFrame() {
  StreamFrame f;
  f.stream_id = 1;
  std::vector<uint8_t> bytes(100, 0xCC);
  f.payload = BufferChain(BufferBlock::CreateFrom(bytes.data(), 100));
  return f;
}

class CcLoss : public ::testing::Test {
 protected:
  // Smoothed RTT 100 ms, deviation 0, latest RTT 100 ms: a multiplier of 2 then gives a loss delay
  // of exactly 200 ms.
  CcLoss() { rtt_.SetEstimatesForTest(100000, 0, 100000); }
  // Packets first..last sent 1 ms apart from `start`.
  void Send(uint32_t first, uint32_t last, int64_t start) {
    for (uint32_t n = first; n <= last; ++n) {
      DataPacket* p = map_.NewPacket();
      p->AddStreamFrame(CcFrame());
      p->SetPacketNumber(PacketNumber::FromWire(n));
      map_.OnPacketSent(*p, start + (n - first) * 1000, 0);
    }
  }
  // An override_delay of -1 means no override, whereas 0 is a real override. The result lists
  // packet numbers in the order the algorithm reported them.
  std::vector<uint32_t> Find(LossDetectionAlgorithm& algo, int64_t now, uint32_t largest, int64_t override_delay) {
    std::vector<PacketNumber> lost;
    algo.FindLosses(map_, now, rtt_, PacketNumber::FromWire(largest), &override_delay, &lost);
    std::vector<uint32_t> out;
    for (PacketNumber n : lost) out.push_back(n.value());
    return out;
  }
  CcFixedClock clock_;
  RttStats rtt_;
  UnackedPacketMap map_{1200};
};

TEST_F(CcLoss, ThresholdAndTimeLossesOfBothAlgorithms) {
  Send(1, 10, 0);
  map_.MarkAcked(PacketNumber::FromWire(10), 50000, 0, -1);
  const int64_t delay = LossDelay(rtt_, 2.0, kCcInf);  // 200 ms
  EXPECT_EQ(delay, 200000);
  {
    AdaptiveSequenceLossAlgorithm algo(clock_, nullptr);
    // With packet 10 acked and a threshold of 1, packet 8 is two behind and lost, while packet 9
    // is only one behind and has to wait for the time limit.
    EXPECT_EQ(Find(algo, 50000, 10, -1), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    // Packet 9 (sent at 8 ms) is lost by time only.
    EXPECT_EQ(algo.GetLossAlarmTime(), 8000 + delay + 1000);
    EXPECT_TRUE(Find(algo, 8000 + delay - 1, 10, -1).size() == 8);
    EXPECT_EQ(Find(algo, 8000 + delay, 10, -1).back(), 9u);
  }
  {
    // The search leaves the map unchanged, so the second algorithm finds the same eight packets
    // again.
    AdaptiveTimeLossAlgorithm algo(clock_, nullptr, nullptr);
    EXPECT_EQ(Find(algo, 50000, 10, -1), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(algo.GetLossAlarmTime(), 8000 + delay + 1000);
    // The time variant looks 1 ms ahead.
    EXPECT_EQ(Find(algo, 8000 + delay - 1001, 10, -1).size(), 8u);
    EXPECT_EQ(Find(algo, 8000 + delay - 1000, 10, -1).back(), 9u);
  }
}

TEST_F(CcLoss, OverrideZeroDeclaresEverythingUpToLargest) {
  Send(1, 5, 0);
  for (int type : {0, 1}) {
    auto algo = CreateLossDetectionAlgorithm(type, clock_, nullptr, nullptr);
    ASSERT_NE(algo, nullptr);
    EXPECT_EQ(algo->GetLossDetectionType(), type);
    // A zero override includes the largest number itself and needs no ack, but packet 5 above it
    // is left alone. With nothing left to wait for, the alarm is 0.
    EXPECT_EQ(Find(*algo, 10000, 4, 0), (std::vector<uint32_t>{1, 2, 3, 4})) << type;
    EXPECT_EQ(algo->GetLossAlarmTime(), 0);
  }
  EXPECT_EQ(CreateLossDetectionAlgorithm(2, clock_, nullptr, nullptr), nullptr);
  EXPECT_STREQ(LossDetectionTypeName(0), "AdaptiveSequence");
  EXPECT_STREQ(LossDetectionTypeName(1), "AdaptiveTime");
  EXPECT_STREQ(LossDetectionTypeName(-1), "unknown type");
}

TEST_F(CcLoss, LossDelayFloorAndCap) {
  struct Case {
    int64_t smoothed, deviation, latest, cap, expected;
  } cases[] = {
      {1000, 0, 1000, kCcInf, 5000},           // floor
      {100000, 0, 100000, 30000, 30000},       // cap
      {100000, 1001, 120000, kCcInf, 240501},  // max rtt and rounded deviation
      {0, 0, 0, kCcInf, 200000},               // initial rtt
      {kCcInf / 2, kCcInf / 2, 0, kCcInf, kCcInf},  // saturates
  };
  for (const Case& c : cases) {
    RttStats rtt;
    rtt.SetEstimatesForTest(c.smoothed, c.deviation, c.latest);
    // Twice 1000 is 2000, lifted to the floor of 5000. In the third case the larger latest RTT
    // counts: 2 * 120000 plus 501, half the deviation of 1001 rounded up, makes 240501. The last
    // case would overflow int64 and stops at its maximum instead.
    EXPECT_EQ(LossDelay(rtt, 2.0, c.cap), c.expected) << c.smoothed;
  }
}

TEST_F(CcLoss, SpuriousAdaptationOfTheThreshold) {
  AdaptiveSequenceLossAlgorithm algo(clock_, nullptr);
  NytConfig config;
  config.max_reordering_threshold = 3;
  config.min_reordering_threshold = 1;
  algo.SetFromConfig(config);
  auto spurious = [&](uint32_t n) {
    // The report comes 50 ms after sending, well within three RTTs of 100 ms, so it is counted.
    algo.OnSpuriousLoss(map_, rtt_, 50000, 0, PacketNumber::FromWire(n));
  };
  const uint32_t w = 1000;
  spurious(w);  // starts the window
  spurious(w + 100);
  spurious(w + 200);
  spurious(w + 250);
  EXPECT_EQ(algo.reordering_threshold(), 1u);
  // The fourth counted report, 300 packets after the window began, raises the threshold by one,
  // clears the count and starts a new window here.
  spurious(w + 300);  // 4 / 300
  EXPECT_EQ(algo.reordering_threshold(), 2u);
  EXPECT_EQ(algo.spurious_lost_count(), 0u);
  spurious(w + 300 + 1001);  // 1 / 1001
  EXPECT_EQ(algo.reordering_threshold(), 1u);
  // Between the two ratios: a report at 1501 only restarts the window.
  const uint32_t w2 = w + 1301;
  spurious(w2 + 10);
  spurious(w2 + 20);
  spurious(w2 + 600);
  EXPECT_EQ(algo.spurious_lost_count(), 3u);
  spurious(w2 + 1501);
  EXPECT_EQ(algo.reordering_threshold(), 1u);
  EXPECT_EQ(algo.spurious_lost_count(), 0u);
  // A packet delayed beyond three RTTs is not counted.
  algo.OnSpuriousLoss(map_, rtt_, 400000, 0, PacketNumber::FromWire(w2 + 1600));
  EXPECT_EQ(algo.spurious_lost_count(), 0u);
}

TEST_F(CcLoss, ConfigurationIsClamped) {
  struct Case {
    float multiplier;
    double expected;
  } cases[] = {{5.0f, 2.0}, {0.5f, 1.0}, {1.5f, 1.5}, {std::numeric_limits<float>::quiet_NaN(), 1.0}};
  // The multiplier is held between 1 and 2, and NaN becomes 1.
  for (const Case& c : cases) {
    NytConfig config;
    config.loss_delay_multiplier = c.multiplier;
    config.min_reordering_threshold = ~0ull;
    AdaptiveSequenceLossAlgorithm seq(clock_, nullptr);
    AdaptiveTimeLossAlgorithm time(clock_, nullptr, nullptr);
    seq.SetFromConfig(config);
    time.SetFromConfig(config);
    EXPECT_EQ(seq.loss_delay_multiplier(), c.expected);
    EXPECT_EQ(time.loss_delay_multiplier(), c.expected);
    EXPECT_EQ(seq.min_reordering_threshold(), LossDetectionAlgorithm::kMaxReorderingThreshold);
    // The time variant takes the configured minimum as its threshold at once, while the sequence
    // variant keeps its current threshold of 1.
    EXPECT_EQ(time.reordering_threshold(), LossDetectionAlgorithm::kMaxReorderingThreshold);
    EXPECT_EQ(seq.reordering_threshold(), 1u);
  }
  // A huge threshold never wraps into declaring packets lost.
  Send(1, 10, 0);
  map_.MarkAcked(PacketNumber::FromWire(10), 5000, 0, -1);
  NytConfig config;
  config.min_reordering_threshold = ~0ull;
  AdaptiveTimeLossAlgorithm time(clock_, nullptr, nullptr);
  time.SetFromConfig(config);
  // At 5 ms the 200 ms delay has not run out for any packet, so the result depends on the
  // threshold alone. Subtracting the huge threshold from 10 must not wrap around.
  EXPECT_TRUE(Find(time, 5000, 10, -1).empty());
}

TEST_F(CcLoss, TimeVariantWidensByTheReorderingWindow) {
  PathStats stats;
  stats.recent_reorder_ratio = 0.1f;
  stats.reorder_count = 5;
  stats.max_reorder_delay = TimeDelta::FromMicroseconds(300000);
  rtt_.UpdateRtt(100000, 0, 1);  // windowed min 100 ms
  // UpdateRtt is needed for the windowed minimum; setting the estimates afterwards fixes the
  // smoothed RTT and deviation at known values again.
  rtt_.SetEstimatesForTest(100000, 0, 100000);
  Send(1, 10, 0);
  map_.MarkAcked(PacketNumber::FromWire(10), 50000, 0, -1);
  AdaptiveTimeLossAlgorithm algo(clock_, nullptr, &stats);
  // No reordering-threshold losses while the window is open; 400 ms delay.
  EXPECT_TRUE(Find(algo, 50000, 10, -1).empty());
  // The 400 ms equal the 300 ms reorder delay plus the 100 ms minimum RTT. The alarm follows
  // packet 1, sent at 0, because it would be the first to run out.
  EXPECT_EQ(algo.reordering_window(), 400000);
  EXPECT_EQ(algo.GetLossAlarmTime(), 0 + 400000 + 1000);
  stats.reorder_count = 4;
  // The algorithm reads the statistics through its pointer on each search, so dropping the count
  // from 5 to 4 closes the window at once and packets 1 to 8 are lost by threshold again.
  EXPECT_EQ(Find(algo, 50000, 10, -1).size(), 8u);
}

TEST_F(CcLoss, UnsetNumbersFindNothing) {
  AdaptiveSequenceLossAlgorithm algo(clock_, nullptr);
  std::vector<PacketNumber> lost;
  int64_t none = -1;
  // The map is still empty here. The next search has packets about 1 s old, far beyond the 200 ms
  // delay, but an unset largest number must still yield no losses.
  algo.FindLosses(map_, 1000000, rtt_, PacketNumber::FromWire(5), &none, &lost);
  Send(1, 3, 0);
  algo.FindLosses(map_, 1000000, rtt_, PacketNumber(), &none, &lost);
  algo.OnSpuriousLoss(map_, rtt_, 0, 0, PacketNumber());
  EXPECT_TRUE(lost.empty());
}

}  // namespace
}  // namespace zorva::nyt
