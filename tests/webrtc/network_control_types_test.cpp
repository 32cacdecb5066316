// The send-side congestion control's value records: unit conversions and
// saturation, the feedback views, peer-feedback equality and the loss grade.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <vector>

#include "webrtc/api/transport/network_control.h"
#include "webrtc/api/transport/network_types.h"
#include "webrtc/api/transport/units.h"

namespace {

constexpr int64_t kNctMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kNctMin = std::numeric_limits<int64_t>::min();

TEST(NetworkControlTypes, LossGradeAtItsBoundaries) {
  const struct {
    double ratio;
    int grade;
  } cases[] = {{0.0, 5}, {0.001, 5}, {0.0011, 1}, {0.03, 1}, {0.031, 0}, {1.0, 0},
               {std::nan(""), 0}};
  for (const auto& c : cases) EXPECT_EQ(c.grade, webrtc::lossGradeForRatio(c.ratio)) << c.ratio;
}

TEST(NetworkControlTypes, MicrosToMillisRoundsHalfAwayFromZero) {
  const struct {
    int64_t us;
    int64_t ms;
  } cases[] = {{0, 0},           {499, 0},     {500, 1},     {1499, 1},
               {1500, 2},        {-499, 0},    {-500, -1},   {-1500, -2},
               // Next to the limits: no overflow from adding the half first.
               {kNctMax - 1, kNctMax / 1000 + 1}, {kNctMin + 1, kNctMin / 1000 - 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.ms, webrtc::TimeDelta::Micros(c.us).ms()) << c.us;
    if (c.us != kNctMax) {
      EXPECT_EQ(c.ms, webrtc::Timestamp::Micros(c.us).ms()) << c.us;
    }
  }
}

TEST(NetworkControlTypes, InfinitiesConvertWithoutOverflow) {
  EXPECT_EQ(kNctMax, webrtc::Timestamp::PlusInfinity().ms());
  EXPECT_EQ(kNctMax, webrtc::TimeDelta::PlusInfinity().ms());
  EXPECT_EQ(kNctMin, webrtc::TimeDelta::MinusInfinity().ms());
  EXPECT_EQ(kNctMax, webrtc::DataRate::Infinity().kbps());
  EXPECT_EQ(kNctMax, webrtc::DataRate::Infinity().bps());
  // Scaling up past the range lands on the infinities rather than wrapping.
  EXPECT_TRUE(webrtc::Timestamp::Millis(kNctMax / 10).IsInfinite());
  EXPECT_TRUE(webrtc::TimeDelta::Millis(kNctMin / 10).IsMinusInfinity());
  EXPECT_TRUE(webrtc::TimeDelta::Seconds(kNctMax / 1000).IsPlusInfinity());
  EXPECT_TRUE(webrtc::DataRate::KilobitsPerSec(kNctMax / 100).IsInfinite());
  EXPECT_EQ(3000, webrtc::TimeDelta::Seconds(3).ms());
}

TEST(NetworkControlTypes, ArithmeticSaturatesAtTheInfinities) {
  using webrtc::TimeDelta;
  using webrtc::Timestamp;
  EXPECT_TRUE((TimeDelta::PlusInfinity() + TimeDelta::Millis(5)).IsPlusInfinity());
  EXPECT_TRUE((TimeDelta::PlusInfinity() - TimeDelta::Millis(5)).IsPlusInfinity());
  EXPECT_TRUE((TimeDelta::MinusInfinity() + TimeDelta::Millis(5)).IsMinusInfinity());
  EXPECT_TRUE((-TimeDelta::PlusInfinity()).IsMinusInfinity());
  EXPECT_TRUE((TimeDelta::Micros(kNctMax - 1) + TimeDelta::Micros(10)).IsPlusInfinity());
  EXPECT_TRUE((TimeDelta::Micros(kNctMin + 1) - TimeDelta::Micros(10)).IsMinusInfinity());
  EXPECT_TRUE((Timestamp::PlusInfinity() - TimeDelta::Millis(1)).IsInfinite());
  EXPECT_TRUE((Timestamp::Micros(kNctMax - 1) + TimeDelta::Micros(10)).IsInfinite());
  EXPECT_TRUE((Timestamp::PlusInfinity() - Timestamp::Millis(7)).IsPlusInfinity());
  EXPECT_TRUE((Timestamp::Millis(7) - Timestamp::PlusInfinity()).IsMinusInfinity());
  EXPECT_EQ(TimeDelta::Zero(), Timestamp::PlusInfinity() - Timestamp::PlusInfinity());
  EXPECT_EQ(TimeDelta::Millis(-3), Timestamp::Millis(4) - Timestamp::Millis(7));
  EXPECT_TRUE((webrtc::DataSize::Infinity() + webrtc::DataSize::Bytes(1)).IsInfinite());
  EXPECT_LT(Timestamp::Millis(1), Timestamp::PlusInfinity());
}

TEST(NetworkControlTypes, RateTimesDurationRoundsToBytes) {
  using webrtc::DataRate;
  using webrtc::TimeDelta;
  const struct {
    DataRate rate;
    TimeDelta duration;
    int64_t bytes;  // kNctMax = infinite
  } cases[] = {
      {DataRate::KilobitsPerSec(1000), TimeDelta::Millis(30), 3750},
      // (bps x us + 4,000,000) / 8,000,000: half a byte rounds up.
      {DataRate::BitsPerSec(1), TimeDelta::Micros(4000000), 1},
      {DataRate::BitsPerSec(1), TimeDelta::Micros(3999999), 0},
      {DataRate::BitsPerSec(8), TimeDelta::Micros(1), 0},
      {DataRate::Infinity(), TimeDelta::Zero(), 0},
      {DataRate::Zero(), TimeDelta::PlusInfinity(), 0},
      {DataRate::Infinity(), TimeDelta::Millis(1), kNctMax},
      {DataRate::BitsPerSec(1), TimeDelta::PlusInfinity(), kNctMax},
      {DataRate::BitsPerSec(1), TimeDelta::MinusInfinity(), 0},
      // The finite product leaves int64: infinite, not wrapped.
      {DataRate::BitsPerSec(kNctMax - 1), TimeDelta::Seconds(3600), kNctMax},
      // Ten gigabits for a hundred hours still fits.
      {DataRate::BitsPerSec(10000000000), TimeDelta::Seconds(360000), 450000000000000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.bytes, (c.rate * c.duration).bytes()) << c.rate.bps() << " x " << c.duration.us();
    EXPECT_EQ(c.bytes, (c.duration * c.rate).bytes());
  }
}

TEST(NetworkControlTypes, PacerConfigRatesNeverDivideByZero) {
  webrtc::PacerConfig config;
  config.data_window = webrtc::DataSize::Bytes(5000);
  config.pad_window = webrtc::DataSize::Bytes(500);
  config.time_window = webrtc::TimeDelta::Millis(40);
  EXPECT_EQ(1000000, config.data_rate().bps());
  EXPECT_EQ(100000, config.pad_rate().bps());
  for (const webrtc::TimeDelta window :
       {webrtc::TimeDelta::Zero(), webrtc::TimeDelta::Millis(-40), webrtc::TimeDelta::PlusInfinity(),
        webrtc::TimeDelta::MinusInfinity()}) {
    config.time_window = window;
    EXPECT_EQ(0, config.data_rate().bps()) << window.us();
  }
  config.time_window = webrtc::TimeDelta::Millis(40);
  config.data_window = webrtc::DataSize::Infinity();
  EXPECT_TRUE(config.data_rate().IsInfinite());
  config.data_window = webrtc::DataSize::Bytes(kNctMax - 1);
  config.time_window = webrtc::TimeDelta::Micros(1);
  EXPECT_TRUE(config.data_rate().IsInfinite());
}

TEST(NetworkControlTypes, DefaultsMeanNotSet) {
  const webrtc::SentPacket sent;
  EXPECT_TRUE(sent.send_time.IsInfinite());
  EXPECT_EQ(webrtc::PacedPacketInfo(), sent.pacing_info);
  EXPECT_EQ(-1, sent.pacing_info.probe_cluster_id);
  EXPECT_EQ(-1, sent.pacing_info.send_bitrate_bps);
  EXPECT_EQ(-1, sent.media_packet_id);
  EXPECT_EQ(0, sent.data_in_flight.bytes());
  const webrtc::NetworkEstimate estimate;
  EXPECT_TRUE(estimate.at_time.IsInfinite());
  EXPECT_TRUE(estimate.bandwidth.IsInfinite());
  EXPECT_TRUE(estimate.round_trip_time.IsPlusInfinity());
  EXPECT_TRUE(estimate.bwe_period.IsPlusInfinity());
  EXPECT_EQ(0.0f, estimate.loss_rate_ratio);
  const webrtc::NetworkControlUpdate update;
  EXPECT_FALSE(update.congestion_window || update.pacer_config || update.target_rate);
  EXPECT_TRUE(update.probe_cluster_configs.empty());
  const webrtc::TargetTransferRate target;
  EXPECT_EQ(0, target.target_rate.bps());
  EXPECT_TRUE(target.peer_feedback.empty());
  const webrtc::StreamsConfig streams;
  EXPECT_TRUE(streams.at_time.IsInfinite());
  EXPECT_FALSE(streams.requests_alr_probing || streams.pacing_factor);
  static_assert(std::is_abstract_v<webrtc::NetworkControllerInterface>);
  static_assert(std::is_abstract_v<webrtc::NetworkControllerFactoryInterface>);
}

webrtc::PacketResult nctResult(int64_t seq, bool sent, bool received) {
  webrtc::PacketResult result;
  if (sent) {
    result.sent_packet.emplace();
    result.sent_packet->sequence_number = seq;
    result.sent_packet->send_time = webrtc::Timestamp::Millis(seq);
  }
  if (received) result.receive_time = webrtc::Timestamp::Millis(100 + seq);
  return result;
}

TEST(NetworkControlTypes, FeedbackViews) {
  webrtc::TransportPacketsFeedback feedback;
  feedback.packet_feedbacks = {nctResult(1, true, true), nctResult(2, true, false),
                               nctResult(3, false, true), nctResult(4, true, true)};
  // A lost packet counts among all packets with feedback only.
  EXPECT_EQ(4u, feedback.PacketsWithFeedback().size());
  const std::vector<webrtc::PacketResult> received = feedback.ReceivedWithSendInfo();
  ASSERT_EQ(2u, received.size());
  EXPECT_EQ(1, received[0].sent_packet->sequence_number);
  EXPECT_EQ(4, received[1].sent_packet->sequence_number);
  EXPECT_EQ(webrtc::Timestamp::Millis(104), received[1].receive_time);
  EXPECT_TRUE(webrtc::TransportPacketsFeedback().ReceivedWithSendInfo().empty());
}

TEST(NetworkControlTypes, FeedbackSortOrder) {
  auto make = [](int64_t arrival, int64_t send, uint16_t seq) {
    webrtc::PacketFeedback fb;
    fb.arrival_time_ms = arrival;
    fb.send_time_ms = send;
    fb.sequence_number = seq;
    return fb;
  };
  std::vector<webrtc::PacketFeedback> v = {make(20, 5, 1), make(10, 9, 7), make(10, 9, 3),
                                           make(10, 2, 9), make(-1, 50, 4)};
  std::sort(v.begin(), v.end(), webrtc::packetFeedbackLess);
  const uint16_t expected[] = {4, 9, 3, 7, 1};
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(expected[i], v[i].sequence_number) << i;
}

// Past the inline entries the table spills to the heap; lookups, order and
// copies see one table either way.
TEST(NetworkControlTypes, PeerSummaryTableKeepsInsertionOrderPastItsInlineEntries) {
  webrtc::NetworkParams params;
  const size_t count = webrtc::NetworkParams::PeerSummaryTable::kInline + 4;
  for (size_t i = 0; i < count; ++i) params.peer_summary[static_cast<uint32_t>(100 - i)].loss_pct = static_cast<int32_t>(i);
  params.peer_summary[100].receive_kbps = 7;  // an existing user is updated, not added
  params.peer_summary[static_cast<uint32_t>(100 - count + 1)].receive_kbps = 9;
  ASSERT_EQ(params.peer_summary.size(), count);
  const webrtc::NetworkParams copy = params;
  const webrtc::NetworkParams* const both[] = {&params, &copy};
  for (const webrtc::NetworkParams* p : both) {
    for (size_t i = 0; i < count; ++i) {
      EXPECT_EQ(p->peer_summary.entry(i).user_id, 100 - i);
      EXPECT_EQ(p->peer_summary.at(static_cast<uint32_t>(100 - i)).loss_pct, static_cast<int32_t>(i));
    }
    EXPECT_EQ(p->peer_summary.at(100).receive_kbps, 7);
    EXPECT_EQ(p->peer_summary.at(static_cast<uint32_t>(100 - count + 1)).receive_kbps, 9);
    EXPECT_EQ(p->peer_summary.find(1000), nullptr);
  }
  params.peer_summary.clear();
  EXPECT_TRUE(params.peer_summary.empty());
  EXPECT_EQ(params.peer_summary.find(100), nullptr);
  EXPECT_EQ(copy.peer_summary.size(), count);
}

TEST(NetworkControlTypes, PeerFeedbackEqualityIgnoresRttAndStats) {
  webrtc::PeerFeedback base;
  base.allocated_kbps = 300;
  base.loss_255 = 4;
  base.max_loss_255 = 9;
  base.rtt_ms = 40;
  base.sub_stream_types = {{1, 1}, {3, 3}};

  webrtc::PeerFeedback other = base;
  other.rtt_ms = 400;
  other.stats.emplace();
  EXPECT_TRUE(base == other);

  const struct {
    const char* what;
    void (*change)(webrtc::PeerFeedback&);
  } changes[] = {
      {"allocation", [](webrtc::PeerFeedback& f) { f.allocated_kbps = 301; }},
      {"loss", [](webrtc::PeerFeedback& f) { f.loss_255 = 5; }},
      {"max loss", [](webrtc::PeerFeedback& f) { f.max_loss_255 = 8; }},
      {"type swapped", [](webrtc::PeerFeedback& f) { f.sub_stream_types = {{1, 1}, {4, 4}}; }},
      {"type added", [](webrtc::PeerFeedback& f) { f.sub_stream_types[7] = 7; }},
  };
  for (const auto& c : changes) {
    webrtc::PeerFeedback changed = base;
    c.change(changed);
    EXPECT_FALSE(base == changed) << c.what;
  }

  const webrtc::PeerFeedbackMap a = {{10, base}, {11, webrtc::PeerFeedback()}};
  EXPECT_TRUE(webrtc::peerFeedbackMapsEqual(a, {{11, webrtc::PeerFeedback()}, {10, other}}));
  EXPECT_FALSE(webrtc::peerFeedbackMapsEqual(a, {{10, base}}));
  EXPECT_FALSE(webrtc::peerFeedbackMapsEqual(a, {{10, base}, {12, webrtc::PeerFeedback()}}));
  webrtc::PeerFeedbackMap changed = a;
  changed[10].loss_255 = 0;
  EXPECT_FALSE(webrtc::peerFeedbackMapsEqual(a, changed));
  EXPECT_TRUE(webrtc::peerFeedbackMapsEqual({}, {}));
}

}  // namespace
