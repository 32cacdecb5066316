// The probing machinery end to end over SimNet, in virtual time: MTU
// discovery behind a link that drops large datagrams, probe clusters through
// a bottleneck, a token-bucket policer and a queue that grows and drains.
// The sender's sent packet manager sends data and the padding packets the
// probes ask for; the receiver acknowledges every packet at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "fakes/nyt_send_doubles.h"
#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/network/ack_manager.h"
#include "nyt/network/incoming_packet_tracker.h"
#include "nyt/network/inter_arrival.h"
#include "nyt/network/mtu_prober.h"
#include "nyt/network/path_stats.h"
#include "nyt/network/path_route.h"
#include "nyt/network/probe_controller.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/sent_packet_manager.h"
#include "nyt/network/traffic_policing_detector.h"
#include "nyt/network/trendline_estimator.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt::sim {
namespace {

// Data and padding go through the same SendSized path and differ only in the stream id of their
// frame.
constexpr uint16_t kProbeDataStream = 3;

// The receive times the peer would report in its ack timestamps, kept on
// the side so that the rig needs no timestamp codec.
using ArrivalLog = std::map<uint32_t, int64_t>;

// Takes each packet from parsing to acknowledgement and notes its arrival time in the shared log.
// Packets that fail to parse or are not new leave no trace: no log entry and no acknowledgement.
class ProbeReceiver : public PacketVisitor {
 public:
  ProbeReceiver(SimPlatform& platform, SimHost* host, const Endpoint& local, const Endpoint& remote, ArrivalLog& log)
      : platform_(platform),
        tracker_(PacketNumber()),
        send_alarm_(platform.CreateAlarm(nullptr)),
        acks_(platform.CreateAlarm(nullptr), *platform.GetClock(),
              [this](int64_t now, const uint8_t* bytes, size_t n) {
                // spm_ is still null while acks_ is being constructed and is filled in the
                // constructor body, so this callback must not run before then. The bytes are
                // copied into a vector that the pending ack owns.
                spm_->SendAckFrame(now, PendingAckBytes{std::vector<uint8_t>(bytes, bytes + n)});
              },
              platform.now()),
        log_(log) {
    host->SetVisitor(this);
    SentPacketManager::Params params;
    params.first_packet_number = PacketNumber::FromWire(1);
    spm_ = std::make_unique<SentPacketManager>(nullptr, *platform.GetClock(),
                                               std::make_unique<PathRoute>(host, local, remote), *send_alarm_,
                                               nullptr, nullptr, map_, nullptr, params);
  }
  void OnPacketReceived(PacketTransport*, const Endpoint&, const Endpoint&, BufferChain packet) override {
    const int64_t now = platform_.now();
    DataPacket parsed(0, 2048);
    if (packet.empty() || !parsed.Parse(packet.slice(0))) return;
    const PacketNumber n = PacketNumber::FromWire(parsed.packet_number());
    // Classify has to come before Record, or the packet would be compared with its own entry.
    // Returning here for a repeat also keeps the first arrival time in the log.
    if (tracker_.Classify(n) != IncomingPacketTracker::kNew) return;
    tracker_.Record(n, now);
    // Logged before the ack manager hears of the packet, so by the time an acknowledgement reaches
    // the sender, OnAcked finds the arrival time in the log.
    log_[n.value()] = now;
    acks_.OnPacketReceived(now, n, parsed.connection_packet_number(), true);
    map_.RemoveOld(now, 0);
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }

 private:
  SimPlatform& platform_;
  IncomingPacketTracker tracker_;
  UnackedPacketMap map_{1450};
  std::unique_ptr<Alarm> send_alarm_;
  AckManager acks_;
  std::unique_ptr<SentPacketManager> spm_;
  ArrivalLog& log_;
};

struct ProbeSenderOptions {
  int64_t data_rate = 0;  // bit/s of data; 0 none
  // Gates only the reports of sent packets to the prober. Acked and lost sizes reach it in every
  // test.
  bool mtu_discovery = false;
  bool policing = false;
  bool trendline = false;
};

// One object plays every role around the probers, which closes the loop. OnTick turns rates into
// packets, OnPacketSent registers them with the map and the probers, and returning
// acknowledgements go through OnPacketReceived and OnAcked to the estimators. Their callbacks
// change mtu_ or the probe rate, which the next tick reads.
class ProbeSender : public PacketVisitor,
                    public SentPacketManager::Delegate,
                    public MtuProber::Delegate,
                    public ProbeControllerSet::Delegate,
                    public ProbeSendAlgorithm {
 public:
  ProbeSender(SimPlatform& platform, SimHost* host, const Endpoint& local, const Endpoint& remote, ArrivalLog& log,
              const ProbeSenderOptions& options)
      : platform_(platform),
        options_(options),
        log_(log),
        send_alarm_(platform.CreateAlarm(nullptr)),
        window_(1 << 30),
        prober_(this, *platform.GetClock()),
        probes_(this, *platform.GetClock(), nullptr, this, nullptr),
        policing_(map_),
        inter_arrival_(5, true) {
    host->SetVisitor(this);
    SentPacketManager::Params params;
    params.first_packet_number = PacketNumber::FromWire(1);
    spm_ = std::make_unique<SentPacketManager>(this, *platform.GetClock(),
                                               std::make_unique<PathRoute>(host, local, remote), *send_alarm_,
                                               nullptr, &window_, map_, nullptr, params);
    prober_.SetFallbackObserverEnabled(true, platform.now());
    timer_ = platform.CreateTimer();
    timer_->Start(1, [this] { OnTick(); });
    // last_tick_ has no initializer, so it must be set before the virtual clock runs the first
    // OnTick. Otherwise the first elapsed time, and the credit computed from it, would be
    // arbitrary.
    last_tick_ = platform.now();
  }

  // PacketVisitor: acknowledgements.
  void OnPacketReceived(PacketTransport*, const Endpoint&, const Endpoint&, BufferChain packet) override {
    const int64_t now = platform_.now();
    DataPacket parsed(0, 2048);
    if (packet.empty() || !parsed.Parse(packet.slice(0))) return;
    std::vector<uint32_t> acked_sizes;
    for (const AckFrame& frame : parsed.ack_frames()) {
      const int64_t ack_delay = std::max<int64_t>(frame.ack_delay().ToMicroseconds(), 0);
      const PacketNumber largest = frame.packets().Max();
      for (const PacketNumberInterval& i : frame.packets()) {
        for (PacketNumber p = i.start; p != i.end; p = p.Next()) {
          // The reported ack delay belongs to the largest packet of the frame only; all others
          // pass -1. A null slot is skipped, so that packet adds nothing to the RTT, the byte
          // totals or the probers.
          UnackedSlot* slot = map_.MarkAcked(p, now, p == largest ? ack_delay : -1, -1);
          if (slot == nullptr) continue;
          // Updated before OnAcked, because the queueing figure computed there reads the smoothed
          // and minimum RTT and should include this sample.
          if (p == largest) rtt_.UpdateRtt(now - slot->send_time, ack_delay, now);
          OnAcked(now, p, *slot, acked_sizes);
        }
      }
    }
    std::vector<uint32_t> lost_sizes;
    // Runs after all frames are applied, so losses are judged against everything this packet
    // acknowledged. The lookup is not checked for null: a number reported as lost must still have
    // its slot in the map.
    for (PacketNumber lost : loss_.DetectLosses(map_, now)) lost_sizes.push_back(map_.Find(lost)->size);
    // Acked and lost sizes from one incoming packet reach the prober as a single event.
    if (!acked_sizes.empty() || !lost_sizes.empty()) prober_.OnCongestionEvent(acked_sizes, lost_sizes, now);
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }

  // SentPacketManager::Delegate
  void OnPacketSent(int64_t now, const DataPacket& packet) override {
    // The running total includes this packet before the map records it.
    sent_total_ += packet.size();
    map_.OnPacketSent(packet, now, sent_total_);
    const PacketNumber n = PacketNumber::FromWire(packet.packet_number());
    // Tells a probe from ordinary traffic by the flag that SendMtuProbe holds up during its send.
    // This relies on the send manager calling back before SendSized returns; a deferred send would
    // be recorded as ordinary.
    const bool probe = sending_probe_;
    if (options_.mtu_discovery) prober_.OnPacketSent({n, packet.size(), probe}, now);
    probes_.OnRetransmittablePacketSent(now, n, packet.size());
    last_sent_size_ = packet.size();
  }
  void OnCanWrite(int64_t) override {}
  void OnPacketUnsent(int64_t, const DataPacket&) override { ++unsent_; }

  // MtuProber::Delegate
  void SendMtuProbe(uint32_t size) override {
    sending_probe_ = true;
    SendSized(platform_.now(), size, PathStats::kPaddingStream);
    sending_probe_ = false;
    mtu_probes_.push_back(size);
  }
  // OnTick sizes data packets by mtu_, so a change here alters the data that follows, both when
  // discovery raises the size and when the observer lowers it.
  void OnPathMtuChanged(uint32_t size, int64_t) override {
    mtu_ = size;
    mtu_changes_.push_back(size);
  }
  void OnProbeFinished(uint32_t mtu, uint32_t) override { finished_mtu_ = mtu; }

  // ProbeControllerSet::Delegate
  void OnProbingStarted(int64_t rate) override { cluster_rates_.push_back(rate); }
  void OnProbingStopped() override {}
  void OnProbeEstimate(int64_t figure) override { probe_figures_.push_back(figure); }
  void OnProbeDestroyed(ProbeController*) override {}

  // ProbeSendAlgorithm: a controller that knows nothing yet.
  int64_t BandwidthEstimate(int64_t) const override { return 0; }
  bool InSlowStart() const override { return false; }
  bool AllowsProbing() const override { return true; }

  // Takes effect at the next tick, which applies the new rate to the whole time since the previous
  // one. Credit already saved up is kept.
  void set_data_rate(int64_t rate) { options_.data_rate = rate; }
  ProbeControllerSet& probes() { return probes_; }
  MtuProber& prober() { return prober_; }
  TrafficPolicingDetector& policing() { return policing_; }
  int32_t trend() const { return trendline_.hypothesis(); }
  uint32_t mtu() const { return mtu_; }
  uint32_t finished_mtu() const { return finished_mtu_; }
  // Counts packets, not bytes, and includes acknowledged padding and MTU probes.
  uint64_t data_acked() const { return data_acked_; }
  const std::vector<uint32_t>& mtu_changes() const { return mtu_changes_; }
  const std::vector<uint32_t>& mtu_probes() const { return mtu_probes_; }
  const std::vector<int64_t>& cluster_rates() const { return cluster_rates_; }
  const std::vector<int64_t>& probe_figures() const { return probe_figures_; }
  uint32_t last_sent_size() const { return last_sent_size_; }

 private:
  // A stream frame that makes the packet exactly `size` bytes.
  void SendSized(int64_t now, uint32_t size, uint16_t stream) {
    // Zero means not yet computed, so the search below runs once per stream and size. The
    // reference writes its result straight into the cache.
    uint32_t& payload = payload_for_[(static_cast<uint64_t>(stream) << 32) | size];
    if (payload == 0) {
      // Finds the payload by trial, as the overhead is not known in advance. For size 1200 it
      // tries 1140, 1141 and so on, and stops at the first payload whose packet reaches 1200.
      // Sizes of 60 or less start at 1.
      for (payload = size > 60 ? size - 60 : 1; payload < size; ++payload) {
        DataPacket scratch(0, 0xFFFF);
        scratch.AddStreamFrame(Frame(stream, payload));
        if (scratch.size() >= size) break;
      }
    }
    std::vector<StreamFrame> frames;
    frames.push_back(Frame(stream, payload));
    spm_->SendStreamFrames(now, std::move(frames));
  }
  static StreamFrame Frame(uint16_t stream, uint32_t payload) {
    StreamFrame f;
    f.stream_id = stream;
    const uint8_t* bytes = GetRandomBytes(std::min<uint32_t>(payload, 2047));
    std::vector<uint8_t> copy(bytes, bytes + std::min<uint32_t>(payload, 2047));
    // At most 2047 random bytes are requested, so a longer payload is filled with zeros. Without
    // this the block would be built from more bytes than the vector holds.
    copy.resize(payload, 0);
    f.payload = BufferChain(BufferBlock::CreateFrom(copy.data(), payload));
    return f;
  }

  void OnAcked(int64_t now, PacketNumber p, const UnackedSlot& slot, std::vector<uint32_t>& acked_sizes) {
    acked_sizes.push_back(slot.size);
    acked_total_ += slot.size;
    ++data_acked_;
    const auto arrival = log_.find(p.value());
    // -1 stands for no known arrival time.
    const int64_t received = arrival != log_.end() ? arrival->second : -1;
    probes_.OnPacketAcked(now, p, slot.size, slot.send_time, received, true);
    if (options_.policing) {
      // Standing queue delay in milliseconds: a smoothed RTT of 25000 us over a minimum of 20000
      // us gives 5. Negative results are clamped to 0 before the unsigned cast, which would
      // otherwise make them huge.
      const int64_t queueing = (rtt_.smoothed_rtt() - rtt_.min_rtt()) / 1000;
      policing_.Update(now, p, acked_total_, static_cast<uint32_t>(std::max<int64_t>(queueing, 0)));
    }
    // The check on received matters because -1 / 1000 is 0 in integer division, which would look
    // like a real arrival at time zero. The trend is updated only when ComputeDeltas yields a pair
    // of deltas.
    if (options_.trendline && received >= 0) {
      InterArrival::Deltas d;
      if (inter_arrival_.ComputeDeltas(slot.send_time / 1000, received / 1000, now / 1000, slot.size, &d)) {
        trendline_.Update(received / 1000, static_cast<float>(d.arrival), static_cast<float>(d.send));
      }
    }
  }

  void OnTick() {
    const int64_t now = platform_.now();
    const int64_t elapsed = now - last_tick_;
    last_tick_ = now;
    // Runs first, so a cluster started or ended by this call already counts when probe_rate() is
    // read below.
    probes_.OnTick(now);
    // Data at its rate in packets of the current MTU; padding at the
    // probe rate while a cluster runs.
    data_credit_ += static_cast<double>(options_.data_rate) * static_cast<double>(elapsed) / 8e6;
    while (data_credit_ >= mtu_) {
      data_credit_ -= mtu_;
      SendSized(now, mtu_, kProbeDataStream);
    }
    if (probes_.probe_rate() > 0) {
      probe_credit_ += static_cast<double>(probes_.probe_rate()) * static_cast<double>(elapsed) / 8e6;
      // The rate is read again on each round, because every packet sent is reported to probes_ and
      // may end the cluster in the middle of the loop.
      while (probe_credit_ >= 1200 && probes_.probe_rate() > 0) {
        probe_credit_ -= 1200;
        SendSized(now, 1200, PathStats::kPaddingStream);
      }
    } else {
      // Drops leftover credit so that the next cluster does not begin with bytes earned by the
      // previous one.
      probe_credit_ = 0;
    }
    // Packets that no acknowledgement will settle any more are lost after
    // 300 ms, as a retransmission timeout would find.
    if (now - last_expiry_ < 50000) return;
    last_expiry_ = now;
    std::vector<uint32_t> lost_sizes;
    for (size_t i = 0; i < map_.slot_count(); ++i) {
      UnackedSlot& slot = map_.slot_at(i);
      // Slots are in packet number order and therefore in send order, so the first one younger
      // than 300 ms ends the scan.
      if (now - slot.send_time < 300000) break;
      if (slot.state != UnackedSlot::kInFlight) continue;
      // The slot index is an offset from the oldest tracked number, so nothing may be trimmed from
      // the map until the loop is done.
      const PacketNumber n = map_.least_unacked().Plus(static_cast<uint32_t>(i));
      if (map_.MarkLost(n, now) != nullptr) lost_sizes.push_back(slot.size);
    }
    // When the link drops everything, no acknowledgement arrives and DetectLosses never runs. This
    // is then the only way the prober learns of the losses, as after the MTU drop in the first
    // test.
    if (!lost_sizes.empty()) prober_.OnCongestionEvent({}, lost_sizes, now);
    map_.RemoveOld(now, 1000000);
  }

  SimPlatform& platform_;
  ProbeSenderOptions options_;
  ArrivalLog& log_;
  // Declared before spm_ and policing_, which receive it at construction; being destroyed in
  // reverse order, they are gone before it.
  UnackedPacketMap map_{1450};
  RttStats rtt_;
  std::unique_ptr<Alarm> send_alarm_;
  // Given a window of 1 << 30, far above what these tests have in flight, so the tick credits set
  // the pace and not the window.
  FixedWindowSender window_;
  PacketThresholdLossDetector loss_;
  std::unique_ptr<SentPacketManager> spm_;
  MtuProber prober_;
  ProbeControllerSet probes_;
  TrafficPolicingDetector policing_;
  InterArrival inter_arrival_;
  TrendlineEstimator trendline_;
  std::unique_ptr<RepeatingTimer> timer_;
  int64_t last_tick_;
  int64_t last_expiry_ = 0;
  double data_credit_ = 0;
  double probe_credit_ = 0;
  // Data packet size until the prober reports another.
  uint32_t mtu_ = 1000;
  uint32_t finished_mtu_ = 0;
  uint32_t sent_total_ = 0;
  uint32_t acked_total_ = 0;
  uint32_t last_sent_size_ = 0;
  uint64_t data_acked_ = 0;
  uint64_t unsent_ = 0;
  bool sending_probe_ = false;
  std::map<uint64_t, uint32_t> payload_for_;  // (stream, packet size) -> payload
  std::vector<uint32_t> mtu_probes_;
  std::vector<uint32_t> mtu_changes_;
  std::vector<int64_t> cluster_rates_;
  std::vector<int64_t> probe_figures_;
};

class NytProbesLink : public ::testing::Test {
 protected:
  // Only the forward link carries the impairment under test. The return link just adds 10 ms, so
  // with the 10 ms forward delay each test sets, the base round trip is 20 ms.
  void Build(const LinkConfig& forward, const ProbeSenderOptions& options) {
    net_.SetLink(a_, b_, forward);
    LinkConfig backward;
    backward.delay = 10000;
    net_.SetLink(b_, a_, backward);
    SimHost* host_a = net_.AddHost({a_});
    SimHost* host_b = net_.AddHost({b_});
    receiver_ = std::make_unique<ProbeReceiver>(platform_, host_b, b_, a_, log_);
    sender_ = std::make_unique<ProbeSender>(platform_, host_a, a_, b_, log_, options);
  }

  SimPlatform platform_;
  SimNet net_{platform_, 3};
  const Endpoint a_ = Endpoint::FromName(1), b_ = Endpoint::FromName(2);
  // Written by the receiver and read by the sender, both by reference, so it is declared before
  // them and outlives them.
  ArrivalLog log_;
  std::unique_ptr<ProbeReceiver> receiver_;
  std::unique_ptr<ProbeSender> sender_;
};

TEST_F(NytProbesLink, MtuSettlesBelowTheLinkLimitAndFallsBackWhenItDrops) {
  LinkConfig forward;
  forward.delay = 10000;
  forward.mtu = 1300;
  ProbeSenderOptions options;
  options.mtu_discovery = true;
  options.data_rate = 4000000;
  Build(forward, options);
  ASSERT_TRUE(platform_.RunUntil([&] { return sender_->finished_mtu() != 0; }, platform_.now() + 60000000));
  // 1225 passes, 1337 fails three times, 1281 passes, 1331 fails three
  // times and lies within 50 bytes: discovery ends at 1281.
  EXPECT_EQ(sender_->mtu_probes(), (std::vector<uint32_t>{1225, 1337, 1337, 1337, 1281, 1331, 1331, 1331}));
  EXPECT_EQ(sender_->finished_mtu(), 1281u);
  EXPECT_EQ(sender_->mtu(), 1281u);
  EXPECT_LE(sender_->mtu(), 1300u);
  // The latest packet is data at the discovered size, not a failed 1331-byte probe, so the tick
  // has picked up the new MTU.
  EXPECT_EQ(sender_->last_sent_size(), 1281u);

  // The path's limit drops: large packets stop arriving, and the observer
  // falls back to a size that passes.
  net_.Link(a_, b_).mtu = 1200;
  const uint64_t acked_before = sender_->data_acked();
  ASSERT_TRUE(platform_.RunUntil([&] { return sender_->mtu() <= 1200; }, platform_.now() + 20000000));
  EXPECT_LE(sender_->mtu(), 1200u);
  EXPECT_GE(sender_->mtu(), 1000u);
  // Data flows again at the new size.
  const uint64_t acked_mid = sender_->data_acked();
  EXPECT_GT(acked_mid, acked_before);
  platform_.RunFor(2000000);
  // Two seconds at 4 Mbit/s are 1000000 bytes, or more than 800 packets of at most 1200 bytes. A
  // margin of 100 therefore proves steady flow without depending on exact timing.
  EXPECT_GT(sender_->data_acked(), acked_mid + 100);
}

TEST_F(NytProbesLink, ClustersMeasureTheBottleneck) {
  LinkConfig forward;
  forward.delay = 10000;
  forward.bottleneck_bps = 4000000;
  // The data rate stays 0, so padding is the only load and the measured figure comes from the
  // clusters alone.
  ProbeSenderOptions options;
  Build(forward, options);
  ProbeController* c = sender_->probes().CreateProbeController();
  // The sender's BandwidthEstimate always returns 0 and offers nothing to start from.
  c->SetStartFromBandwidthEstimate(false);
  c->SetProbeBandwidth(10000000, 500000, 1000000);
  platform_.RunFor(40000000);
  ASSERT_FALSE(sender_->probe_figures().empty());
  EXPECT_NEAR(static_cast<double>(sender_->probe_figures()[0]), 4000000.0, 400000.0);
  ASSERT_GE(sender_->cluster_rates().size(), 3u);
  EXPECT_EQ(sender_->cluster_rates()[0], 1000000);
}

TEST_F(NytProbesLink, PolicerDetectedWithin30Seconds) {
  LinkConfig forward;
  forward.delay = 10000;
  forward.policer_bps = 2000000;
  forward.policer_burst = 8000;
  ProbeSenderOptions options;
  options.policing = true;
  Build(forward, options);
  // The send rate climbs from 2.5 to 5 Mbit/s in steps of 700 ms and starts
  // over: loss grows with it while the delivered rate stays at 2 Mbit/s.
  int64_t detected = 0;
  for (int step = 0; step < 60 && detected == 0; ++step) {
    // Steps 0 to 7 go from 2.5 to 4.95 Mbit/s and repeat every 5.6 s. With 2 Mbit/s let through,
    // the share dropped rises from about 20 to about 60 percent.
    sender_->set_data_rate(2500000 + (step % 8) * 350000);
    platform_.RunFor(700000);
    // Polled once per step, so the recorded time can trail the actual detection by up to 700 ms.
    if (sender_->policing().active()) detected = platform_.now();
  }
  ASSERT_NE(detected, 0);
  EXPECT_LE(detected, platform_.now());
  EXPECT_LT(detected - 1000000, 30000000 + 1000000);
  EXPECT_NEAR(static_cast<double>(sender_->policing().policed_rate()), 2000000.0, 400000.0);
}

TEST_F(NytProbesLink, TrendlineSeesTheQueueGrowAndDrain) {
  LinkConfig forward;
  forward.delay = 10000;
  forward.bottleneck_bps = 4000000;
  // Room for the whole overload phase: 1.5 s at 250 kB/s adds 375 kB, so the delay keeps growing
  // without the queue overflowing.
  forward.queue_bytes = 1000000;
  ProbeSenderOptions options;
  options.trendline = true;
  options.data_rate = 2000000;
  Build(forward, options);
  // Half the bottleneck rate for 3 s builds no standing queue and gives the estimator a flat
  // baseline.
  platform_.RunFor(3000000);
  EXPECT_EQ(sender_->trend(), TrendlineEstimator::kNormal);
  // 6 Mbit/s into 4: the queue grows by 250 kB/s.
  sender_->set_data_rate(6000000);
  bool overusing = false;
  for (int i = 0; i < 150 && !overusing; ++i) {
    platform_.RunFor(10000);
    overusing = sender_->trend() == TrendlineEstimator::kOverusing || sender_->trend() == TrendlineEstimator::kCongested;
  }
  EXPECT_TRUE(overusing);
  // Back to 2 Mbit/s: the queue drains and the trend returns to normal.
  sender_->set_data_rate(2000000);
  // The surplus capacity is again 2 Mbit/s, or 250 kB/s, so even a 375 kB queue empties in about
  // 1.5 s. The rest of the 8 s lets the trend settle.
  platform_.RunFor(8000000);
  EXPECT_EQ(sender_->trend(), TrendlineEstimator::kNormal);
}

}  // namespace
}  // namespace zorva::nyt::sim
