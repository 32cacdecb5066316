// BBR on real paths through a SimNet bottleneck: each sending path runs the
// BBR sender over its own statistics (link loss figures, loss classes), so
// what the sender sees is what the path measured, not figures a test set.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <tuple>
#include <utility>
#include <memory>
#include <vector>

#include "nyt/congestion/bbr_sender.h"
#include "nyt/network/path_stats.h"
#include "path_rig.h"

namespace zorva::nyt::sim {
namespace {

constexpr int64_t kBbrLinkBps = 10000000;
constexpr uint32_t kBbrBdpBytes = 50000;  // 10 Mbit/s x 40 ms
constexpr uint32_t kBbrPayload = 1380;
constexpr int64_t kBbrBucket = 1000000;   // µs per delivered-bytes bucket

// Hands each datagram to the path whose local endpoint it reached.
class BbrHostVisitor : public PacketVisitor {
 public:
  void OnPacketReceived(PacketTransport*, const Endpoint& local, const Endpoint& remote, BufferChain packet) override {
    if (packet.empty()) return;
    for (const auto& [endpoint, path] : paths) {
      if (endpoint != local || path == nullptr) continue;
      const BufferSlice slice = packet.count() == 1 ? packet.slice(0) : packet.Coalesce();
      path->ProcessDatagram(local, remote, slice);
      return;
    }
  }
  const Endpoint* LookupEndpoint(PacketTransport*, const Endpoint&, const Endpoint&, const BufferChain&) override {
    return nullptr;
  }
  std::vector<std::pair<Endpoint, Path*>> paths;
};

struct BbrFlowOptions {
  int64_t start = 0;  // µs after the rig's start
  // Called once the sending path exists, e.g. to pin its statistics.
  std::function<void(Path*)> setup;
};

struct LossyRigOptions {
  LinkConfig forward;  // sender to receiver; the bottleneck is shared
  LinkConfig backward;
  NytConfig config;
  std::vector<BbrFlowOptions> flows;
  uint32_t seed = 7;
};

// Bulk senders a_i -> b_i, one pair of paths per flow, through one
// bottleneck in the forward direction. Each sender writes new frames
// whenever its path lets it; losses are not repaired (goodput is not the
// point, the sender's reaction to them is).
class BbrLossyRig {
 public:
  struct Flow {
    Endpoint a, b;
    PathRecorder sender_rec, receiver_rec;
    Path* sender = nullptr;
    Path* receiver = nullptr;
    uint32_t next = 1;
    std::vector<uint64_t> delivered;  // acknowledged payload per bucket
  };

  explicit BbrLossyRig(const LossyRigOptions& o) : options_(o), platform_(Platform(o.seed)), net_(platform_, o.seed) {
    platform_.AddRef();
    std::vector<Endpoint> a_ends, b_ends;
    for (size_t i = 0; i < o.flows.size(); ++i) {
      auto flow = std::make_unique<Flow>();
      flow->a = Endpoint::FromName(static_cast<uint32_t>(100 + i));
      flow->b = Endpoint::FromName(static_cast<uint32_t>(200 + i));
      a_ends.push_back(flow->a);
      b_ends.push_back(flow->b);
      flows_.push_back(std::move(flow));
    }
    host_a_ = net_.AddHost(a_ends);
    host_b_ = net_.AddHost(b_ends);
    host_a_->SetVisitor(&visitor_a_);
    host_b_->SetVisitor(&visitor_b_);
    for (auto& f : flows_) {
      net_.SetLink(f->a, f->b, o.forward);
      net_.SetLink(f->b, f->a, o.backward);
    }
    start_ = platform_.now();
    for (size_t i = 0; i < flows_.size(); ++i) {
      platform_.Schedule(start_ + o.flows[i].start, [this, i] { Open(i); });
    }
  }
  ~BbrLossyRig() {
    for (auto& f : flows_) {
      if (f->sender != nullptr) f->sender->Delete();
      if (f->receiver != nullptr) f->receiver->Delete();
    }
  }

  void RunFor(int64_t duration) { platform_.RunFor(duration); }
  Flow& flow(size_t i) { return *flows_[i]; }
  SimNet& net() { return net_; }
  int64_t elapsed() const { return platform_.now() - start_; }

  // Acknowledged payload over [from, to) µs, in bit/s.
  double Goodput(size_t i, int64_t from, int64_t to) const {
    uint64_t bytes = 0;
    const std::vector<uint64_t>& d = flows_[i]->delivered;
    for (int64_t b = from / kBbrBucket; b < to / kBbrBucket && b < static_cast<int64_t>(d.size()); ++b) {
      bytes += d[static_cast<size_t>(b)];
    }
    return static_cast<double>(bytes) * 8e6 / static_cast<double>(to - from);
  }
  // Losses at the bottleneck (queue overflow and random loss) over what the
  // senders offered it, since the last MarkLoss (or the start).
  double BottleneckLoss() {
    const auto [offered, lost] = LossCounts();
    const uint64_t o = offered - marked_offered_, l = lost - marked_lost_;
    return o == 0 ? 0.0 : static_cast<double>(l) / static_cast<double>(o);
  }
  void MarkLoss() { std::tie(marked_offered_, marked_lost_) = LossCounts(); }

 private:
  std::pair<uint64_t, uint64_t> LossCounts() {
    uint64_t offered = 0, lost = 0;
    for (auto& f : flows_) {
      const LinkCounters& c = net_.Counters(f->a, f->b);
      offered += c.offered;
      lost += c.queue_drops + c.lost;
    }
    return {offered, lost};
  }

  static SimPlatformOptions Platform(uint32_t seed) {
    SimPlatformOptions p;
    p.seed = seed;
    return p;
  }

  Path* Make(SimHost* host, const Endpoint& local, const Endpoint& remote, bool sender, PathRecorder* recorder) {
    CrypterPair client, server;
    MakeAesgPairs(&client, &server);
    CrypterPair* keys = sender ? &client : &server;
    PathParams params;
    params.self_initial_sequence = PacketNumber::FromWire(sender ? PathRig::kSeqA : PathRig::kSeqB);
    params.peer_initial_sequence = PacketNumber::FromWire(sender ? PathRig::kSeqB : PathRig::kSeqA);
    params.initial_rtt = 40000;
    params.connection_id = 77;
    params.name = sender ? "a" : "b";
    params.statistics = true;
    auto cipher = std::make_unique<CrypterPair>();
    cipher->encrypter = std::move(keys->encrypter);
    cipher->decrypter = std::move(keys->decrypter);
    return CreatePath(&platform_, params, std::make_unique<PathRoute>(host, local, remote), std::move(cipher),
                      recorder, std::make_shared<PathHandle>(), nullptr, &options_.config, platform_.now());
  }

  void Open(size_t i) {
    Flow& f = *flows_[i];
    f.sender = Make(host_a_, f.a, f.b, true, &f.sender_rec);
    f.receiver = Make(host_b_, f.b, f.a, false, &f.receiver_rec);
    visitor_a_.paths.emplace_back(f.a, f.sender);
    visitor_b_.paths.emplace_back(f.b, f.receiver);
    if (options_.flows[i].setup) options_.flows[i].setup(f.sender);
    f.sender_rec.on_can_write = [&f](Path* path, int64_t now) {
      while (path->SendStreamFrame(now, PathRig::Frame(f.next, kBbrPayload), false)) ++f.next;
    };
    platform_.Schedule(platform_.now(), [this, &f] { Tick(f); });
    f.sender_rec.on_can_write(f.sender, platform_.now());
  }

  // Moves the sender's newly acknowledged payload into the current bucket
  // every 10 ms, and drops what the recorders kept (nothing is repaired).
  void Tick(Flow& f) {
    const size_t bucket = static_cast<size_t>(elapsed() / kBbrBucket);
    if (f.delivered.size() <= bucket) f.delivered.resize(bucket + 1, 0);
    f.delivered[bucket] += f.sender_rec.acked_payload - counted_[&f];
    counted_[&f] = f.sender_rec.acked_payload;
    f.sender_rec.lost_frames.clear();
    f.sender_rec.acked.clear();
    f.sender_rec.lost.clear();
    f.receiver_rec.received.clear();
    platform_.Schedule(platform_.now() + 10000, [this, &f] { Tick(f); });
  }

  LossyRigOptions options_;
  SimPlatform platform_;
  SimNet net_;
  SimHost* host_a_;
  SimHost* host_b_;
  BbrHostVisitor visitor_a_, visitor_b_;
  std::vector<std::unique_ptr<Flow>> flows_;
  std::map<const Flow*, uint64_t> counted_;
  int64_t start_ = 0;
  uint64_t marked_offered_ = 0, marked_lost_ = 0;
};

NytConfig BbrConfig() {
  NytConfig c;
  c.congestion_control_type = 2;  // BBRv1
  c.max_packet_size = 1452;
  return c;
}

// The dumbbell: 10 Mbit/s, 40 ms round trip, a drop-tail queue of one
// bandwidth-delay product in the forward direction.
LossyRigOptions BbrDumbbell(size_t flows) {
  LossyRigOptions o;
  o.forward.delay = 20000;
  o.forward.bottleneck_bps = kBbrLinkBps;
  o.forward.queue_bytes = kBbrBdpBytes;
  o.forward.shared_bottleneck = 1;
  o.backward.delay = 20000;
  o.config = BbrConfig();
  o.flows.resize(flows);
  return o;
}

double Jain(double x, double y) { return (x + y) * (x + y) / (2 * (x * x + y * y)); }

// Before the path filled its period loss, both flows took the overflow of
// the shallow queue for random loss and held about 70 % loss.
TEST(BbrOnLossyPaths, TwoFlowsShareFairlyWithoutRunawayLoss) {
  LossyRigOptions o = BbrDumbbell(2);
  o.flows[1].start = 1000000;
  BbrLossyRig rig(o);
  // Startup and the second flow's arrival are over by 8 s.
  rig.RunFor(8000000);
  rig.MarkLoss();
  rig.RunFor(7000000);
  const double x = rig.Goodput(0, 8000000, 15000000);
  const double y = rig.Goodput(1, 8000000, 15000000);
  const double loss = rig.BottleneckLoss();
  std::printf("[2 x BBR, one-BDP buffer] loss %.4f, goodput %.2f + %.2f Mbit/s over 8-15 s, jain %.3f\n", loss,
              x / 1e6, y / 1e6, Jain(x, y));
  // Each flow's window allows twice its share of the pipe: the in-flight
  // ceiling that overflows leave keeps the queue from overflowing on
  // every gain cycle (9.9 % loss without it).
  EXPECT_LT(loss, 0.05);
  EXPECT_GE(Jain(x, y), 0.9);
  EXPECT_GE(x + y, 0.8 * kBbrLinkBps);
}

TEST(BbrOnLossyPaths, OneFlowKeepsTheLinkBusyUnderRandomLoss) {
  LossyRigOptions o = BbrDumbbell(1);
  o.forward.loss = 0.01;
  BbrLossyRig rig(o);
  rig.RunFor(6000000);
  const double goodput = rig.Goodput(0, 2000000, 6000000);
  std::printf("[BBR, 1%% random loss] goodput %.2f Mbit/s over 2-6 s, loss %.4f\n", goodput / 1e6,
              rig.BottleneckLoss());
  EXPECT_GE(goodput, 0.8 * kBbrLinkBps);
}

// Drop-tail losses that the path takes for random ones (class 2) count as
// delivered for the sender; it still has to see that the pipe is full.
TEST(BbrOnLossyPaths, StartupEndsSoonAfterOverflowInRandomLossClass) {
  LossyRigOptions o = BbrDumbbell(1);
  o.config.enable_loss_differentiation = false;  // the class stays where the test puts it
  o.flows[0].setup = [](Path* path) {
    path->MutableStatsForTest()->loss_class = 2;
    path->MutableStatsForTest()->loss_class_2 = 2;
  };
  BbrLossyRig rig(o);
  rig.RunFor(1000);
  BbrLossyRig::Flow& f = rig.flow(0);
  ASSERT_NE(f.sender, nullptr);
  const auto* bbr = static_cast<const BbrSender*>(f.sender->send_algorithm());
  int64_t overflow_round = -1, exit_round = -1, overflow_time = -1, exit_time = -1;
  while (rig.elapsed() < 5000000 && exit_round < 0) {
    rig.RunFor(1000);
    bbr = static_cast<const BbrSender*>(f.sender->send_algorithm());
    if (overflow_round < 0 && rig.net().Counters(f.a, f.b).queue_drops > 0) {
      overflow_round = static_cast<int64_t>(bbr->round_trip_count());
      overflow_time = rig.elapsed();
    }
    if (bbr->mode() != BbrSender::STARTUP) {
      exit_round = static_cast<int64_t>(bbr->round_trip_count());
      exit_time = rig.elapsed();
    }
  }
  std::printf("[BBR, class 2, one-BDP buffer] first overflow in round %lld (%.3f s), STARTUP left in round %lld "
              "(%.3f s), loss %.4f\n",
              static_cast<long long>(overflow_round), overflow_time / 1e6, static_cast<long long>(exit_round),
              exit_time / 1e6, rig.BottleneckLoss());
  ASSERT_GE(overflow_round, 0);
  ASSERT_GE(exit_round, 0) << "never left STARTUP";
  EXPECT_LE(exit_round - overflow_round, 3);
}

}  // namespace
}  // namespace zorva::nyt::sim
