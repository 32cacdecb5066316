// A sender and a receiver of data packets over SimNet: the sender's sent
// packet manager, unacked map, RTT and retransmission timer on one
// endpoint; the receiver's tracker and ack manager on the other, its acks
// returning through its own sent packet manager. The congestion controller
// and loss detection are the doubles of tests/fakes.
#ifndef ZP_TESTS_NYT_SEND_RIG_H
#define ZP_TESTS_NYT_SEND_RIG_H

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "fakes/nyt_send_doubles.h"
#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "nyt/base/data_reader.h"
#include "nyt/network/ack_manager.h"
#include "nyt/network/incoming_packet_tracker.h"
#include "nyt/network/path_route.h"
#include "nyt/network/retransmission_manager.h"
#include "nyt/network/rtt_stats.h"
#include "nyt/network/sent_packet_manager.h"
#include "nyt/network/unacked_packet_map.h"

namespace zorva::nyt::sim {

// Runs a one-way bulk transfer in virtual time and keeps per-packet tallies of what became of it.
// SendRig builds the platform, the net and the two ends; Run makes the first sends, and from then
// on arriving packets and timers drive everything. Data goes over the forward link to RigReceiver,
// which records each new packet number and returns ack frames over the backward link. RigSender
// marks those acks in its unacked map, runs loss detection, updates the retransmission timer and
// then sends more. Lost payload is counted but not queued again, so the transfer ends when every
// packet is settled, not when every byte has arrived.
struct SendRigOptions {
  uint32_t packets = 1000;
  uint32_t payload = 1000;
  uint32_t window = 20000;
  uint32_t max_packet_size = 1200;
  // µs; negative: the ack delay controller's choice.
  int64_t receiver_ack_delay = -1;
  LinkConfig forward;
  LinkConfig backward;
};

class RigReceiver : public PacketVisitor, public SentPacketManager::Delegate {
 public:
  // The initialisers run in field order: controller_ is handed pointers to acks_ and rtt_, and the
  // sent packet manager made in the body refers to map_ and send_alarm_, so those four must stay
  // declared ahead of their users.
  RigReceiver(SimPlatform& platform, SimHost* host, const Endpoint& local, const Endpoint& remote,
              int64_t ack_delay)
      : platform_(platform),
        tracker_(PacketNumber()),
        send_alarm_(platform.CreateAlarm(nullptr)),
        acks_(platform.CreateAlarm(nullptr), *platform.GetClock(),
              [this](int64_t now, const uint8_t* bytes, size_t n) { OnAck(now, bytes, n); }, platform.now()),
        controller_(&acks_, nullptr, &rtt_, platform.now()),
        base_time_(platform.now()) {
    host->SetVisitor(this);
    // Zero is a real setting and is applied; a negative value leaves the delay alone.
    if (ack_delay >= 0) acks_.SetAckDelay(ack_delay);
    SentPacketManager::Params params;
    params.first_packet_number = PacketNumber::FromWire(1);
    spm_ = std::make_unique<SentPacketManager>(this, *platform.GetClock(),
                                               std::make_unique<PathRoute>(host, local, remote), *send_alarm_,
                                               nullptr, nullptr, map_, nullptr, params);
  }

  // PacketVisitor
  void OnPacketReceived(PacketTransport*, const Endpoint&, const Endpoint&, BufferChain packet) override {
    const int64_t now = platform_.GetClock()->Now();
    DataPacket parsed(0, 0xFFFF);
    // The emptiness test has to come first, since slice(0) needs a slice to exist.
    if (packet.empty() || !parsed.Parse(packet.slice(0))) {
      ++unparsed_;
      return;
    }
    const PacketNumber n = PacketNumber::FromWire(parsed.packet_number());
    // Classify must precede Record, or the number would already be known. A duplicate stops here:
    // it is counted but never reaches the ack manager.
    if (tracker_.Classify(n) != IncomingPacketTracker::kNew) {
      ++not_new_;
      return;
    }
    tracker_.Record(n, now - base_time_);
    received_.insert(n.value());
    // Ack frames are allowed for as one frame. A count of 1 gives true with no ack frame present
    // (1 > 0) and false with one (1 > 1); an ack plus one other frame gives true (2 > 1).
    const bool retransmittable = parsed.FrameCount() > (parsed.ack_frames().empty() ? 0u : 1u);
    acks_.OnPacketReceived(now, n, parsed.connection_packet_number(), retransmittable);
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }
  // SentPacketManager::Delegate
  void OnPacketSent(int64_t now, const DataPacket& packet) override {
    map_.OnPacketSent(packet, now, 0);
  }
  void OnCanWrite(int64_t) override {}
  void OnPacketUnsent(int64_t, const DataPacket&) override {}

  const std::set<uint32_t>& received() const { return received_; }
  const std::set<uint32_t>& acknowledged() const { return acknowledged_; }
  uint64_t not_new() const { return not_new_; }

 private:
  // Called by the ack manager with a serialized ack frame. The frame is parsed just to note which
  // numbers it covers; the bytes go out even if parsing fails.
  void OnAck(int64_t now, const uint8_t* bytes, size_t n) {
    DataReader reader(bytes, n);
    AckFrame frame;
    if (frame.Parse(reader)) {
      for (const PacketNumberInterval& i : frame.packets()) {
        // The interval end is exclusive: start 5 and end 8 yield 5, 6 and 7.
        for (PacketNumber p = i.start; p != i.end; p = p.Next()) acknowledged_.insert(p.value());
      }
    }
    // Ack-only packets are never in flight: nothing of them is kept.
    map_.RemoveOld(now, 0);
    // The bytes are copied into a vector because the callback gets a bare pointer and length.
    spm_->SendAckFrame(now, PendingAckBytes{std::vector<uint8_t>(bytes, bytes + n)});
  }

  SimPlatform& platform_;
  IncomingPacketTracker tracker_;
  RttStats rtt_;
  UnackedPacketMap map_{1200};
  std::unique_ptr<Alarm> send_alarm_;
  AckManager acks_;
  AckDelayController controller_;
  std::unique_ptr<SentPacketManager> spm_;
  // Subtracted from the clock so that the tracker sees receive times counted from the rig's
  // construction.
  int64_t base_time_;
  std::set<uint32_t> received_;
  // Numbers the receiver has put in an ack, whether or not that ack reached the sender.
  std::set<uint32_t> acknowledged_;
  uint64_t not_new_ = 0;
  uint64_t unparsed_ = 0;
};

// Counts each packet number's outcome in settled_ as acks and losses come in. It is also the
// delegate of both managers, so sends, write permission and probe timeouts all call back into it.
class RigSender : public PacketVisitor, public SentPacketManager::Delegate, public RetransmissionManager::Delegate {
 public:
  RigSender(SimPlatform& platform, SimHost* host, const Endpoint& local, const Endpoint& remote,
            const SendRigOptions& options)
      : platform_(platform),
        options_(options),
        map_(options.max_packet_size),
        window_(options.window),
        send_alarm_(platform.CreateAlarm(nullptr)),
        rm_(*this, *platform.GetClock(), map_, rtt_, true),
        remaining_(options.packets) {
    host->SetVisitor(this);
    rtt_.SetWindow(10000000);
    rm_.SetLossAlgorithm(&loss_);
    SentPacketManager::Params params;
    params.first_packet_number = PacketNumber::FromWire(1);
    // Unlike the receiver's manager, this one is given window_, so data sends are subject to the
    // congestion window.
    spm_ = std::make_unique<SentPacketManager>(this, *platform.GetClock(),
                                               std::make_unique<PathRoute>(host, local, remote), *send_alarm_,
                                               nullptr, &window_, map_, nullptr, params);
    std::vector<uint8_t> bytes(options.payload, 0x42);
    payload_ = BufferSlice(BufferBlock::CreateFrom(bytes.data(), options.payload));
  }

  // Sends data while the window allows.
  void Pump() {
    const int64_t now = platform_.GetClock()->Now();
    while (remaining_ > 0) {
      std::vector<StreamFrame> frames(1);
      frames[0].stream_id = 3;
      frames[0].payload.PushBack(payload_);
      // A refused send leaves remaining_ untouched, so the same packet is offered again on the
      // next Pump, from an ack or from OnCanWrite.
      if (!spm_->SendStreamFrames(now, std::move(frames))) break;
      --remaining_;
    }
  }

  // PacketVisitor: acks from the receiver.
  void OnPacketReceived(PacketTransport*, const Endpoint&, const Endpoint&, BufferChain packet) override {
    const int64_t now = platform_.GetClock()->Now();
    DataPacket parsed(0, 0xFFFF);
    if (packet.empty() || !parsed.Parse(packet.slice(0))) return;
    bool new_data = false;
    for (const AckFrame& frame : parsed.ack_frames()) {
      const int64_t ack_delay = frame.ack_delay().ToMicroseconds() < 0 ? 0 : frame.ack_delay().ToMicroseconds();
      const PacketNumber largest = frame.packets().Max();
      for (const PacketNumberInterval& i : frame.packets()) {
        for (PacketNumber p = i.start; p != i.end; p = p.Next()) {
          // Just the largest number carries the ack delay; the others pass -1.
          UnackedSlot* slot = map_.MarkAcked(p, now, p == largest ? ack_delay : -1, -1);
          if (slot == nullptr) continue;
          // Already tallied when declared lost. If packet 7 is lost and then acked, settled_[7]
          // stays 1, acked_ does not move, and no RTT sample is taken.
          if (slot->acked_after_loss) {
            ++acked_after_loss_;
            continue;
          }
          new_data = true;
          ++settled_[p.value()];
          ++acked_;
          if (p == largest) {
            // Sent at 1000 and acked at 51000 with a delay of 5000, the call gets a raw RTT of
            // 50000 and the delay separately.
            if (rtt_.UpdateRtt(now - slot->send_time, ack_delay, now)) {
              ++rtt_samples_;
            } else {
              ++rtt_dropped_;
            }
          }
        }
      }
    }
    // Runs after all frames are marked, so no packet is judged on half of the acks. This is the
    // one place where losses are declared, so it takes an arriving packet to find them.
    for (PacketNumber lost : loss_.DetectLosses(map_, now)) {
      ++settled_[lost.value()];
      ++lost_;
    }
    // new_data stays false when the packet brought nothing but late or unmatched acks.
    rm_.OnAckReceived(now, new_data);
    Pump();
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }

  // SentPacketManager::Delegate
  void OnPacketSent(int64_t now, const DataPacket& packet) override {
    map_.OnPacketSent(packet, now, 0);
    const bool retransmittable = HasRetransmittableFrames(packet);
    if (retransmittable) {
      ++data_sent_;
      // The mode is read before OnPacketSent below gets a chance to change it.
      if (rm_.mode() == QUIESCENCE_MODE) rm_.OnLossDetectionUpdated(now);
    }
    rm_.OnPacketSent(retransmittable, now);
  }
  void OnCanWrite(int64_t) override { Pump(); }
  void OnPacketUnsent(int64_t, const DataPacket&) override { ++unsent_; }

  // RetransmissionManager::Delegate
  void OnLossTimeout(int64_t) override {}
  void OnRetransmissionTimeout(int64_t now, int64_t, int64_t probe_count) override {
    ++probes_;
    last_probe_time_ = now;
    // Each ping asks for an ack. If the last packets or their acks vanish, no other arrival would
    // trigger loss detection, and bytes would stay in flight.
    for (int64_t i = 0; i < probe_count; ++i) spm_->SendPingFrame(now);
  }
  void OnFirstTimeout(int64_t) override {}
  std::unique_ptr<RepeatingTimer> CreateTimer() override { return platform_.CreateTimer(); }
  void OnModeChanged(uint8_t, uint8_t) override {}

  // Both parts are needed: remaining_ reaches zero while the last packets are still in flight.
  // With zero packets it holds from the start.
  bool Done() const { return remaining_ == 0 && map_.bytes_in_flight() == 0; }
  uint32_t remaining() const { return remaining_; }
  // Packet number to times settled, as acked or lost; a value above 1 means one number was settled
  // twice.
  const std::map<uint32_t, int>& settled() const { return settled_; }
  uint64_t data_sent() const { return data_sent_; }
  uint64_t acked() const { return acked_; }
  uint64_t lost() const { return lost_; }
  uint64_t acked_after_loss() const { return acked_after_loss_; }
  uint64_t probes() const { return probes_; }
  int64_t last_probe_time() const { return last_probe_time_; }
  uint64_t rtt_samples() const { return rtt_samples_; }
  uint64_t rtt_dropped() const { return rtt_dropped_; }
  uint64_t unsent() const { return unsent_; }
  const RttStats& rtt() const { return rtt_; }
  const UnackedPacketMap& map() const { return map_; }
  const RetransmissionManager& retransmission() const { return rm_; }

 private:
  SimPlatform& platform_;
  SendRigOptions options_;
  UnackedPacketMap map_;
  RttStats rtt_;
  FixedWindowSender window_;
  PacketThresholdLossDetector loss_;
  std::unique_ptr<Alarm> send_alarm_;
  RetransmissionManager rm_;
  std::unique_ptr<SentPacketManager> spm_;
  BufferSlice payload_;
  uint32_t remaining_;
  std::map<uint32_t, int> settled_;
  uint64_t data_sent_ = 0, acked_ = 0, lost_ = 0, acked_after_loss_ = 0, probes_ = 0;
  uint64_t rtt_samples_ = 0, rtt_dropped_ = 0, unsent_ = 0;
  // Also zero when no probe has fired, so read it together with probes_.
  int64_t last_probe_time_ = 0;
};

// The two ends wired over one SimNet.
class SendRig {
 public:
  explicit SendRig(const SendRigOptions& options, const SimPlatformOptions& platform_options = {})
      : platform_(platform_options), net_(platform_, platform_options.seed) {
    const Endpoint a = Endpoint::FromName(1), b = Endpoint::FromName(2);
    SimHost* host_a = net_.AddHost({a});
    SimHost* host_b = net_.AddHost({b});
    // Forward shapes the data path from a to b, backward the acks from b to a.
    net_.SetLink(a, b, options.forward);
    net_.SetLink(b, a, options.backward);
    receiver_ = std::make_unique<RigReceiver>(platform_, host_b, b, a, options.receiver_ack_delay);
    sender_ = std::make_unique<RigSender>(platform_, host_a, a, b, options);
  }
  // Until every packet left and settled, or `limit` µs of virtual time.
  bool Run(int64_t limit) {
    // Without this first push nothing is in flight, so no ack would come back to trigger further
    // sends.
    sender_->Pump();
    // The limit counts from the current virtual time: at 5000 with a limit of 1000000 the deadline
    // is 1005000.
    return platform_.RunUntil([this] { return sender_->Done(); }, platform_.now() + limit);
  }

  // Declared first so that it is destroyed last; the net and both ends hold references into it.
  SimPlatform platform_;
  SimNet net_;
  std::unique_ptr<RigReceiver> receiver_;
  std::unique_ptr<RigSender> sender_;
};

}  // namespace zorva::nyt::sim

#endif  // ZP_TESTS_NYT_SEND_RIG_H
