// Path statistics end to end over SimNet: two ends, each with its record,
// link statistics over its unacked map and congestion feedback to the
// other; one end sends paced data, the other acknowledges it.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "fakes/nyt_send_doubles.h"
#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/network/ack_manager.h"
#include "nyt/network/incoming_packet_tracker.h"
#include "nyt/network/link_stats.h"
#include "nyt/network/path_route.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/path_watchdogs.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/sent_packet_manager.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt::sim {
namespace {

// Fields ending in _ms are milliseconds for the timers. The window and the feedback interval are
// microseconds, like the clock: 1000000 is 1 s, 200000 is 200 ms.
struct StatsEndOptions {
  bool sends_data = false;
  int64_t data_interval_ms = 25;
  int64_t stats_interval_ms = 100;
  int64_t statistics_window = 1000000;
  int64_t feedback_interval = 200000;
};

// One end of a path with statistics, composed of the real pieces.
class StatsEnd : public PacketVisitor, public SentPacketManager::Delegate {
 public:
  // Both send callbacks go through spm_, which is null until the body creates it, so neither may
  // run before that. feedback_ takes the address of stats_, which must be constructed earlier; the
  // order of the member declarations settles that, not the order written here.
  StatsEnd(SimPlatform& platform, SimHost* host, const Endpoint& local, const Endpoint& remote,
           const StatsEndOptions& options)
      : platform_(platform),
        options_(options),
        incoming_(PacketNumber()),
        send_alarm_(platform.CreateAlarm(nullptr)),
        window_(1 << 20),
        acks_(platform.CreateAlarm(nullptr), *platform.GetClock(),
              [this](int64_t now, const uint8_t* bytes, size_t n) {
                spm_->SendAckFrame(now, PendingAckBytes{std::vector<uint8_t>(bytes, bytes + n)});
              },
              platform.now()),
        feedback_(&stats_, [this](int64_t now, CongestionFeedbackFrame f) { spm_->SendCongestionFeedbackFrame(now, f); },
                  platform.now()),
        base_time_(platform.now()) {
    host->SetVisitor(this);
    acks_.SetAckDelay(5000);
    rtt_.SetWindow(10000000);
    feedback_.set_interval(options.feedback_interval);
    stats_.creation_time = platform.now();
    previous_ = stats_;
    SentPacketManager::Params params;
    params.first_packet_number = PacketNumber::FromWire(1);
    spm_ = std::make_unique<SentPacketManager>(this, *platform.GetClock(),
                                               std::make_unique<PathRoute>(host, local, remote), *send_alarm_,
                                               nullptr, &window_, map_, nullptr, params);
    last_update_ = platform.now();
    tick_timer_ = platform.CreateTimer();
    // The tick is far shorter than the feedback interval: OnTimer decides itself whether a
    // feedback is due, and the 20 ms bound how late it goes out.
    tick_timer_->Start(20, [this] { feedback_.OnTimer(platform_.now()); });
    stats_timer_ = platform.CreateTimer();
    stats_timer_->Start(options.stats_interval_ms, [this] { UpdateStatistics(); });
    if (options.sends_data) {
      data_timer_ = platform.CreateTimer();
      data_timer_->Start(options.data_interval_ms, [this] { SendData(); });
    }
  }

  // PacketVisitor
  void OnPacketReceived(PacketTransport*, const Endpoint&, const Endpoint&, BufferChain packet) override {
    // The packet is counted first, then the peer's feedback and acks are taken in, and last comes
    // the check whether its number is new. A packet that is empty or does not parse leaves the
    // counters as they were.
    const int64_t now = platform_.now();
    DataPacket parsed(0, 0xFFFF);
    if (packet.empty() || !parsed.Parse(packet.slice(0))) return;
    stats_.bytes_received += static_cast<uint32_t>(packet.total_length());
    ++stats_.packets_received;
    for (const CongestionFeedbackFrame& f : parsed.feedback_frames()) {
      // The scheduler refuses a frame no newer than the last one taken, so a reordered packet
      // cannot put older peer figures back into the record.
      if (feedback_.OnFeedbackReceived(now, f)) f.ApplyTo(stats_);
    }
    OnAcks(now, parsed);
    const PacketNumber n = PacketNumber::FromWire(parsed.packet_number());
    // A repeated packet has added to the byte and packet counts above, but it stops here and is
    // neither recorded nor passed on for acknowledgement again.
    if (incoming_.Classify(n) != IncomingPacketTracker::kNew) return;
    incoming_.Record(n, now - base_time_);
    const bool retransmittable = !parsed.stream_frames().empty();
    if (retransmittable) ++stats_.retransmittable_packets_received;
    acks_.OnPacketReceived(now, n, parsed.connection_packet_number(), retransmittable);
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }
  // SentPacketManager::Delegate
  void OnPacketSent(int64_t now, const DataPacket& packet) override {
    map_.OnPacketSent(packet, now, stats_.packets_sent);
    stats_.bytes_sent += packet.size();
    ++stats_.packets_sent;
    if (!packet.ack_frames().empty()) stats_.ack_bytes_sent += 8;
    for (const StreamFrame& f : packet.stream_frames()) {
      // The entry holds the bytes since the last update: UpdateRates turns them into a rate and
      // sets them back to zero.
      stats_.stream_sent[f.stream_id].bytes += static_cast<uint32_t>(f.payload.total_length());
    }
  }
  void OnCanWrite(int64_t) override {}
  void OnPacketUnsent(int64_t, const DataPacket&) override {}

  void StopFeedback() { feedback_.set_enabled(false); }

  PathStats& stats() { return stats_; }
  UnackedPacketMap& map() { return map_; }
  const RttStats& rtt() const { return rtt_; }
  const CongestionFeedbackScheduler& feedback() const { return feedback_; }
  uint64_t data_sent() const { return data_sent_; }

 private:
  // Sends one frame of 900 bytes on stream 3. At the default 25 ms that makes 900 * 8 * 40 =
  // 288000 bit/s of payload, the number behind the rate bounds in the tests. Frames the manager
  // turns down are not counted.
  void SendData() {
    std::vector<StreamFrame> frames(1);
    frames[0].stream_id = 3;
    std::vector<uint8_t> bytes(900, 0x42);
    frames[0].payload.PushBack(BufferSlice(BufferBlock::CreateFrom(bytes.data(), bytes.size())));
    if (spm_->SendStreamFrames(platform_.now(), std::move(frames))) ++data_sent_;
  }

  // Marks the packets the peer reports and takes RTT samples on the way. The reported ack delay
  // belongs to the largest packet number of a frame, so the others are marked with -1 and give no
  // sample. A negative delay is raised to 0 first.
  void OnAcks(int64_t now, const DataPacket& parsed) {
    for (const AckFrame& frame : parsed.ack_frames()) {
      const int64_t ack_delay = std::max<int64_t>(frame.ack_delay().ToMicroseconds(), 0);
      const PacketNumber largest = frame.packets().Max();
      for (const PacketNumberInterval& i : frame.packets()) {
        for (PacketNumber p = i.start; p != i.end; p = p.Next()) {
          UnackedSlot* slot = map_.MarkAcked(p, now, p == largest ? ack_delay : -1, -1);
          if (slot == nullptr || p != largest) continue;
          rtt_.UpdateRtt(now - slot->send_time, ack_delay, now);
        }
      }
    }
    // Runs once, after the acks of all frames are marked; between frames, a packet that a later
    // frame acknowledges could be taken for lost.
    if (!parsed.ack_frames().empty()) loss_.DetectLosses(map_, now);
  }

  // The order matters: link figures and rates are worked out against previous_ and last_update_,
  // and then both move up to now. Moved earlier, they would leave differences of zero.
  void UpdateStatistics() {
    const int64_t now = platform_.now();
    const int64_t srtt = rtt_.SmoothedOrInitialRtt();
    // The window is stretched by one smoothed RTT, because acks of the newest packets are still on
    // their way.
    ComputeLinkStats(map_, now, srtt + options_.statistics_window, stats_, previous_, now - last_update_ + srtt,
                     0xFFFFFFFFu, link_state_);
    stats_.smoothed_rtt_ms = srtt / 1000;
    // Passing the scheduler lets UpdateRates clear the peer's figures once its feedback has timed
    // out.
    UpdateRates(stats_, previous_, now - last_update_, now, &feedback_);
    previous_ = stats_;
    last_update_ = now;
    // Slots are kept long enough for a whole-run look at the end.
    map_.RemoveOld(now, 30000000);
  }

  SimPlatform& platform_;
  StatsEndOptions options_;
  IncomingPacketTracker incoming_;
  UnackedPacketMap map_{1200};
  RttStats rtt_;
  std::unique_ptr<Alarm> send_alarm_;
  FixedWindowSender window_;
  PacketThresholdLossDetector loss_;
  AckManager acks_;
  PathStats stats_;
  PathStats previous_;
  LinkStatsState link_state_;
  CongestionFeedbackScheduler feedback_;
  std::unique_ptr<SentPacketManager> spm_;
  // The timers' callbacks use the members above. Being declared after them, the timers are
  // destroyed first.
  std::unique_ptr<RepeatingTimer> tick_timer_;
  std::unique_ptr<RepeatingTimer> stats_timer_;
  std::unique_ptr<RepeatingTimer> data_timer_;
  int64_t base_time_;
  int64_t last_update_;
  uint64_t data_sent_ = 0;
};

class NytPathStatsLink : public ::testing::Test {
 protected:
  void Build(const LinkConfig& forward, const LinkConfig& backward, uint32_t seed) {
    // The ends hold timers of the platform: they go first.
    receiver_.reset();
    sender_.reset();
    net_.reset();
    SimPlatformOptions po;
    po.seed = seed;
    platform_ = std::make_unique<SimPlatform>(po);
    net_ = std::make_unique<SimNet>(*platform_, seed);
    SimHost* host_a = net_->AddHost({a_});
    SimHost* host_b = net_->AddHost({b_});
    net_->SetLink(a_, b_, forward);
    net_->SetLink(b_, a_, backward);
    StatsEndOptions sender;
    sender.sends_data = true;
    sender_ = std::make_unique<StatsEnd>(*platform_, host_a, a_, b_, sender);
    receiver_ = std::make_unique<StatsEnd>(*platform_, host_b, b_, a_, StatsEndOptions{});
  }

  const Endpoint a_ = Endpoint::FromName(1), b_ = Endpoint::FromName(2);
  // Declared in order of dependence, so that at the end of a test the members are destroyed in the
  // same order as Build resets them.
  std::unique_ptr<SimPlatform> platform_;
  std::unique_ptr<SimNet> net_;
  std::unique_ptr<StatsEnd> sender_;
  std::unique_ptr<StatsEnd> receiver_;
};

TEST_F(NytPathStatsLink, BurstLossAndJitterMeasuredOverTenSeconds) {
  LinkConfig forward;
  forward.delay = 10000;
  forward.jitter = 20000;
  // Gilbert-Elliott: about 3 % of the packets lost, in bursts of about 2.
  forward.p_enter_bad = 0.015;
  // The share of the bad state in the long run is 0.015 / (0.015 + 0.5), about 2.9 %, and its mean
  // length 1 / 0.5 = 2 packets.
  forward.p_leave_bad = 0.5;
  forward.bad_loss = 1.0;
  LinkConfig backward;
  backward.delay = 10000;
  for (uint32_t seed : {11u, 13u, 14u}) {
    Build(forward, backward, seed);
    platform_->RunFor(10000000);
    const LinkCounters& c = net_->Counters(a_, b_);
    ASSERT_GT(c.offered, 300u);
    const double link_loss = static_cast<double>(c.lost) / static_cast<double>(c.offered);
    EXPECT_GT(link_loss, 0.01) << seed << " " << c.lost << "/" << c.offered;

    // The whole run, seen through the sender's unacked map.
    PathStats whole;
    LinkStatsState state;
    // One window over the whole 10 s. UpdateStatistics keeps slots for 30 s, so none of the run
    // has been removed by now.
    ComputeLinkStats(sender_->map(), platform_->now(), 10000000, whole, whole, 0, 0xFFFFFFFFu, state);
    ASSERT_TRUE(whole.link_loss_ratio.has_value());
    EXPECT_NEAR(*whole.link_loss_ratio, link_loss, 0.01) << seed;
    EXPECT_GT(whole.link_packets, 300u);
    // RTT samples lie between the two delays and those plus the jitter (and
    // the ms the ack delay is rounded to).
    ASSERT_TRUE(whole.rtt_delays.base.has_value());
    EXPECT_GE(*whole.rtt_delays.base, 19) << seed;
    // The other delays count from the base, so base plus max is the longest RTT: 10 + 20 + 10 ms,
    // and 1 ms for the rounding.
    EXPECT_LE(*whole.rtt_delays.base + static_cast<int32_t>(*whole.rtt_delays.max), 41) << seed;
    EXPECT_LE(*whole.rtt_delays.p80, *whole.rtt_delays.p90);
    EXPECT_LE(*whole.rtt_delays.p90, *whole.rtt_delays.p95);
    EXPECT_LE(*whole.rtt_delays.p95, *whole.rtt_delays.max);
    EXPECT_GT(*whole.rtt_delays.p95, 10u) << "the jitter shows in the upper percentiles";

    // The live record over its last window.
    const PathStats& live = sender_->stats();
    ASSERT_TRUE(live.link_loss_ratio.has_value());
    EXPECT_GT(live.link_span, 1000000);
    EXPECT_GT(live.sent_bitrate, 200000);
    EXPECT_LT(live.sent_bitrate, 500000);
    EXPECT_GT(live.stream_sent.find(3)->second.rate, 200000);
  }
}

TEST_F(NytPathStatsLink, EachSideHoldsTheOthersFiguresUntilTheyStop) {
  LinkConfig clean;
  clean.delay = 10000;
  Build(clean, clean, 5);
  platform_->RunFor(3000000);
  // References, not copies: the checks after later runs read the records as they are by then.
  const PathStats& a = sender_->stats();
  const PathStats& b = receiver_->stats();
  // The receiver holds the sender's figures: its loss, sent rate and the
  // per-stream rate of stream 3.
  ASSERT_TRUE(b.peer_send_rate.has_value());
  EXPECT_GT(*b.peer_send_rate, 200000);
  ASSERT_TRUE(b.peer_loss_rate.has_value());
  EXPECT_FLOAT_EQ(*b.peer_loss_rate, 0.0f);
  ASSERT_NE(b.peer_stream_rates.find(3), nullptr);
  EXPECT_GT(b.peer_stream_rates.find(3)->second, 200000);
  EXPECT_TRUE(b.peer_bandwidth.has_value());
  // The sender holds the receiver's: the acks' rate; no loss figure, as the
  // receiver sends nothing in flight.
  ASSERT_TRUE(a.peer_send_rate.has_value());
  EXPECT_FALSE(a.peer_loss_rate.has_value());
  EXPECT_TRUE(a.peer_queue_ms.has_value());

  // The sender's feedback stops; 400 ms after the last one arrived the
  // receiver counts it as timed out and its next update clears the figures.
  const int64_t before = receiver_->feedback().last_receive_time();
  ASSERT_TRUE(platform_->RunUntil([&] { return receiver_->feedback().last_receive_time() != before; },
                                  platform_->now() + 1000000));
  sender_->StopFeedback();
  const int64_t last = receiver_->feedback().last_receive_time();
  // The limit is twice the feedback interval, 2 * 200000, and it is exclusive: exactly 400000 is
  // still in time.
  EXPECT_FALSE(receiver_->feedback().IsPeerFeedbackTimedOut(last + 400000));
  EXPECT_TRUE(receiver_->feedback().IsPeerFeedbackTimedOut(last + 400001));
  platform_->RunUntil([] { return false; }, last + 400000);
  EXPECT_TRUE(b.peer_send_rate.has_value());
  // Updates come every 100 ms, so at least one falls past the limit in this stretch.
  platform_->RunUntil([] { return false; }, last + 400000 + 100000);
  EXPECT_FALSE(b.peer_send_rate.has_value());
  EXPECT_FALSE(b.peer_loss_rate.has_value());
  EXPECT_TRUE(b.peer_stream_rates.empty());
  EXPECT_TRUE(b.peer_queue_ms.has_value());
  // The other direction still flows.
  EXPECT_TRUE(a.peer_send_rate.has_value());
}

}  // namespace
}  // namespace zorva::nyt::sim
