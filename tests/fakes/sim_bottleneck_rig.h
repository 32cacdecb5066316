// Two hosts on a seeded SimNet joined by a drop-tail bottleneck one way and
// a plain delay link back: the common ground of the closed congestion-control
// loops in tests/fakes. It hands each host's datagrams to a callback, and
// keeps the records those loops judge themselves by: the targets handed
// out, every packet sent with the queueing delay it met, and the
// bottleneck's capacity over time. The loops own their protocol; this owns
// the wire and the bookkeeping. Everything runs on one thread inside
// SimPlatform::RunFor.
#ifndef ZP_TESTS_FAKES_SIM_BOTTLENECK_RIG_H
#define ZP_TESTS_FAKES_SIM_BOTTLENECK_RIG_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "fakes/sim_net.h"
#include "fakes/sim_platform.h"
#include "webrtc/api/transport/units.h"

namespace fakes {

struct SimBottleneckLink {
  int64_t capacity_bps = 0;
  int64_t one_way_delay_us = 0;  // each way
  int64_t buffer_ms = 0;         // drop-tail buffer, in time at the starting capacity
  int64_t jitter_us = 0;         // uniform, forward only
  double loss = 0;               // random loss, forward only
};

class SimBottleneckRig {
 public:
  // What a host does with a datagram that reaches it.
  using Receive = std::function<void(std::vector<uint8_t>)>;

  // The packets sent forward over a window.
  struct SentWindow {
    int64_t sent = 0;
    std::vector<int64_t> queue_delays_us;  // of those that arrived, sorted
    int64_t delivered_bits = 0;            // of those that arrived
  };

  SimBottleneckRig(uint32_t seed, uint64_t sender_name, uint64_t receiver_name,
                   const SimBottleneckLink& link, Receive on_sender, Receive on_receiver)
      : one_way_delay_us_(link.one_way_delay_us),
        platform_(platformOptions(seed)),
        net_(platform_, seed),
        sender_(zorva::nyt::Endpoint::FromName(sender_name)),
        receiver_(zorva::nyt::Endpoint::FromName(receiver_name)),
        sender_visitor_(std::move(on_sender)),
        receiver_visitor_(std::move(on_receiver)) {
    zorva::nyt::sim::LinkConfig forward;
    forward.delay = link.one_way_delay_us;
    forward.jitter = link.jitter_us;
    forward.loss = link.loss;
    forward.bottleneck_bps = link.capacity_bps;
    forward.queue_bytes = static_cast<uint32_t>(link.capacity_bps * link.buffer_ms / 8000);
    zorva::nyt::sim::LinkConfig reverse;
    reverse.delay = link.one_way_delay_us;
    net_.SetLink(sender_, receiver_, forward);
    net_.SetLink(receiver_, sender_, reverse);
    sender_host_ = net_.AddHost({sender_});
    receiver_host_ = net_.AddHost({receiver_});
    sender_host_->SetVisitor(&sender_visitor_);
    receiver_host_->SetVisitor(&receiver_visitor_);
    capacity_steps_.emplace_back(platform_.now(), link.capacity_bps);
    start_us_ = platform_.now();
  }

  SimBottleneckRig(const SimBottleneckRig&) = delete;
  SimBottleneckRig& operator=(const SimBottleneckRig&) = delete;

  zorva::nyt::sim::SimPlatform& platform() { return platform_; }
  const zorva::nyt::sim::SimPlatform& platform() const { return platform_; }

  void RunFor(double seconds) { platform_.RunFor(static_cast<int64_t>(seconds * 1e6)); }
  // The bottleneck's rate from now on; its buffer keeps its size in bytes.
  void SetCapacity(int64_t bps) {
    Forward().bottleneck_bps = bps;
    capacity_steps_.emplace_back(platform_.now(), bps);
  }
  void SetLoss(double loss) { Forward().loss = loss; }

  int64_t start_us() const { return start_us_; }
  // Seconds since the rig was built.
  double Now() const { return static_cast<double>(platform_.now() - start_us_) / 1e6; }
  int64_t ToUs(double seconds) const { return start_us_ + static_cast<int64_t>(seconds * 1e6); }
  webrtc::Timestamp NowTs() const { return webrtc::Timestamp::Micros(platform_.now()); }

  void SendForward(const std::vector<uint8_t>& bytes) {
    sender_host_->SendPacket(sender_, receiver_, Chain(bytes));
  }
  void SendBack(const std::vector<uint8_t>& bytes) {
    receiver_host_->SendPacket(receiver_, sender_, Chain(bytes));
  }

  // ------------------------------------------------------------ records

  void RecordTarget(int64_t bps) { targets_.emplace_back(platform_.now(), bps); }
  const std::vector<std::pair<int64_t, int64_t>>& targets() const { return targets_; }  // (µs, bps)
  int64_t target_bps() const { return targets_.empty() ? 0 : targets_.back().second; }
  // The target in force at `seconds` (0 before the first).
  int64_t TargetAt(double seconds) const {
    const int64_t at = ToUs(seconds);
    int64_t bps = 0;
    for (const auto& [t, rate] : targets_) {
      if (t > at) break;
      bps = rate;
    }
    return bps;
  }

  // Notes a packet going forward now; its index is the count sent before it.
  void RecordSent(uint32_t size) {
    sent_.push_back({platform_.now(), size, Forward().bottleneck_bps, -1, 0});
  }
  size_t sent_count() const { return sent_.size(); }
  // The delay a packet met beyond the link's own delay and its serialisation
  // at the capacity it was sent into.
  void RecordArrival(size_t index) {
    SentRecord& r = sent_[index];
    const int64_t now = platform_.now();
    r.arrival_us = now;
    const int64_t serialisation_us =
        int64_t{r.size} * 8 * 1000000 / std::max<int64_t>(r.capacity_bps, 1);
    r.queue_delay_us = std::max<int64_t>(0, now - r.send_us - one_way_delay_us_ - serialisation_us);
  }

  // The packets sent in [from_us, to_us].
  SentWindow Sent(int64_t from_us, int64_t to_us) const {
    SentWindow w;
    for (const SentRecord& r : sent_) {
      if (r.send_us < from_us || r.send_us > to_us) continue;
      ++w.sent;
      if (r.arrival_us < 0) continue;
      w.queue_delays_us.push_back(r.queue_delay_us);
      w.delivered_bits += 8 * int64_t{r.size};
    }
    std::sort(w.queue_delays_us.begin(), w.queue_delays_us.end());
    return w;
  }
  // The share of the packets sent that did not arrive.
  static double Loss(const SentWindow& w) {
    if (w.sent == 0) return 0;
    return 1.0 - static_cast<double>(w.queue_delays_us.size()) / static_cast<double>(w.sent);
  }
  // The p-quantile of the window's queueing delays, in ms (0 when none arrived).
  static double QueueDelayMs(const SentWindow& w, double p) {
    const std::vector<int64_t>& d = w.queue_delays_us;
    if (d.empty()) return 0;
    const size_t i = std::min(d.size() - 1, static_cast<size_t>(p * static_cast<double>(d.size())));
    return static_cast<double>(d[i]) / 1000.0;
  }
  // The bits the bottleneck could carry in [from_us, to_us].
  double CapacityBits(int64_t from_us, int64_t to_us) const {
    double bits = 0;
    for (size_t i = 0; i < capacity_steps_.size(); ++i) {
      const int64_t begin = std::max(capacity_steps_[i].first, from_us);
      const int64_t end =
          std::min(i + 1 < capacity_steps_.size() ? capacity_steps_[i + 1].first : to_us, to_us);
      if (end > begin)
        bits +=
            static_cast<double>(capacity_steps_[i].second) * static_cast<double>(end - begin) / 1e6;
    }
    return bits;
  }

 private:
  struct SentRecord {
    int64_t send_us = 0;
    uint32_t size = 0;
    int64_t capacity_bps = 0;
    int64_t arrival_us = -1;
    int64_t queue_delay_us = 0;
  };

  class Visitor : public zorva::nyt::PacketVisitor {
   public:
    explicit Visitor(Receive receive) : receive_(std::move(receive)) {}
    void OnPacketReceived(zorva::nyt::PacketTransport*, const zorva::nyt::Endpoint&,
                          const zorva::nyt::Endpoint&, zorva::nyt::BufferChain packet) override {
      receive_(packet.Flatten());
    }
    const zorva::nyt::Endpoint* LookupEndpoint(zorva::nyt::PacketTransport*,
                                               const zorva::nyt::Endpoint&,
                                               const zorva::nyt::Endpoint&,
                                               const zorva::nyt::BufferChain&) override {
      return nullptr;
    }

   private:
    Receive receive_;
  };

  static zorva::nyt::sim::SimPlatformOptions platformOptions(uint32_t seed) {
    zorva::nyt::sim::SimPlatformOptions o;
    o.seed = seed;
    return o;
  }
  static zorva::nyt::BufferChain Chain(const std::vector<uint8_t>& bytes) {
    return zorva::nyt::BufferChain(
        zorva::nyt::BufferBlock::CreateFrom(bytes.data(), static_cast<uint32_t>(bytes.size())));
  }
  zorva::nyt::sim::LinkConfig& Forward() { return net_.Link(sender_, receiver_); }

  const int64_t one_way_delay_us_;
  zorva::nyt::sim::SimPlatform platform_;
  zorva::nyt::sim::SimNet net_;
  const zorva::nyt::Endpoint sender_;
  const zorva::nyt::Endpoint receiver_;
  Visitor sender_visitor_;
  Visitor receiver_visitor_;
  zorva::nyt::sim::SimHost* sender_host_ = nullptr;
  zorva::nyt::sim::SimHost* receiver_host_ = nullptr;
  int64_t start_us_ = 0;

  std::vector<SentRecord> sent_;                             // in sending order
  std::vector<std::pair<int64_t, int64_t>> targets_;         // (µs, bps)
  std::vector<std::pair<int64_t, int64_t>> capacity_steps_;  // (µs, bps)
};

}  // namespace fakes

#endif  // ZP_TESTS_FAKES_SIM_BOTTLENECK_RIG_H
