// Per-packet cost of a path's send machinery and receive bookkeeping, beside
// the kernel's cost of one loopback sendto(2) of the same datagram; and how
// much faster than real time the send rig moves data over the simulated
// network.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "nyt/network/ack_manager.h"
#include "nyt/network/incoming_packet_tracker.h"
#include "nyt/network/path_route.h"
#include "nyt/network/sent_packet_manager.h"
#include "nyt/network/unacked_packet_map.h"
#include "nyt/send_rig.h"

namespace zorva::nyt {
namespace {

constexpr uint32_t kBenchPayload = 1150;  // a 1200-byte datagram with headers

// The benchmarks step now by hand, one unit per packet, so time depends on the packet count and
// not on the machine's speed.
class BenchClock : public TransportClock {
 public:
  int64_t Now() const override { return now; }
  int64_t GetGranularity() const override { return 1; }
  int64_t now = 1000000;
};

// Nothing is ever scheduled, so no timer fires during a run and the loops must trigger any
// periodic work themselves.
class BenchAlarm : public Alarm {
 protected:
  void SetImpl() override {}
  void CancelImpl() override {}
};

// Reports success for every send and keeps only the totals, so no socket cost enters the figure.
class CountingTransport : public PacketTransport {
 public:
  void SetVisitor(PacketVisitor*) override {}
  bool SendPacket(const Endpoint&, const Endpoint&, BufferChain p) override { return Count(p); }
  bool SendPacketDefault(const Endpoint&, BufferChain p) override { return Count(p); }
  uint64_t packets = 0, bytes = 0;

 private:
  bool Count(const BufferChain& p) {
    ++packets;
    bytes += p.total_length();
    return true;
  }
};

// Records each sent packet in the same map the manager was built with. The map therefore grows
// with every send until the benchmark loop clears it.
class BenchSender : public SentPacketManager::Delegate {
 public:
  explicit BenchSender(UnackedPacketMap& map) : map_(map) {}
  void OnPacketSent(int64_t now, const DataPacket& packet) override { map_.OnPacketSent(packet, now, 0); }
  void OnCanWrite(int64_t) override {}
  void OnPacketUnsent(int64_t, const DataPacket&) override {}

 private:
  UnackedPacketMap& map_;
};

void BM_SendMachinery(benchmark::State& state) {
  BenchClock clock;
  BenchAlarm alarm;
  UnackedPacketMap map(1200);
  BenchSender delegate(map);
  auto* transport = new CountingTransport;
  // Holds the transport for the whole function, because its totals are read through the raw
  // pointer after the loop.
  HostRef<PacketTransport> keep(transport);
  SentPacketManager::Params params;
  params.first_packet_number = PacketNumber::FromWire(1);
  params.connection_id = 42;
  SentPacketManager spm(&delegate, clock, std::make_unique<PathRoute>(transport, Endpoint::FromName(2)), alarm,
                        nullptr, nullptr, map, nullptr, params);
  std::vector<uint8_t> bytes(kBenchPayload, 0x5A);
  // Built once before the loop, so filling the block is not part of the per-packet cost.
  const BufferSlice payload(BufferBlock::CreateFrom(bytes.data(), kBenchPayload));
  std::vector<StreamFrame> frames(1);
  uint64_t n = 0;
  for (auto _ : state) {
    // The vector was handed over with std::move on the previous turn, which leaves its size
    // unspecified. Restoring one element makes frames[0] valid, and clearing the payload below
    // stops an old slice from being sent again.
    frames.resize(1);
    frames[0].stream_id = 3;
    frames[0].payload.Clear();
    frames[0].payload.PushBack(payload);
    spm.SendStreamFrames(clock.now, std::move(frames));
    ++clock.now;
    // The peer acknowledges everything every 64 packets; the map stays small.
    if (++n % 64 == 0) {
      // Covers every slot from the oldest unacknowledged packet on, so nothing stays in flight.
      // This cleanup is timed as well, its cost spread over 64 packets.
      for (size_t i = 0; i < map.slot_count(); ++i) {
        map.MarkAcked(map.least_unacked().Plus(static_cast<uint32_t>(i)), clock.now, 0, -1);
      }
      map.RemoveOld(clock.now, 0);
    }
  }
  state.SetItemsProcessed(state.iterations());
  // The mean size actually handed to the transport, headers included, to be checked against the
  // intended 1200 bytes.
  state.counters["datagram_bytes"] = static_cast<double>(transport->bytes) / static_cast<double>(transport->packets);
}
BENCHMARK(BM_SendMachinery);

void BM_ReceiveBookkeeping(benchmark::State& state) {
  BenchClock clock;
  IncomingPacketTracker tracker(PacketNumber::FromWire(1));
  uint64_t acks = 0;
  // The callback counts only calls that carry bytes, so an empty result doesn't raise
  // acks_per_packet.
  AckManager manager(std::make_unique<BenchAlarm>(), clock,
                     [&acks](int64_t, const uint8_t*, size_t n) { acks += n != 0; }, clock.now);
  manager.set_no_immediate_ack(true);
  uint32_t number = 1;
  for (auto _ : state) {
    const PacketNumber n = PacketNumber::FromWire(number++);
    // Classify comes before Record so that a number is recorded only when it is new. Here numbers
    // rise by one without gaps or repeats, so this measures the in-order path.
    if (tracker.Classify(n) == IncomingPacketTracker::kNew) tracker.Record(n, clock.now);
    manager.OnPacketReceived(clock.now, n, PacketNumber(), true);
    // number has already moved on: after packet 1 it is 2, so acknowledgements are requested after
    // packets 1, 3, 5 and so on, once for every two packets.
    if (number % 2 == 0) manager.SendAcks(clock.now);
    ++clock.now;
    // Keeps the tracker's history bounded. The clock moves one unit per packet, so the cutoff lies
    // 500 packets back.
    if (number % 1024 == 0) tracker.Expire(clock.now - 500, 0);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["acks_per_packet"] = static_cast<double>(acks) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ReceiveBookkeeping);

// The kernel cost every packet pays on the real host.
void BM_SendtoLoopback1200(benchmark::State& state) {
  const int rx = socket(AF_INET, SOCK_DGRAM, 0);
  const int tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is zero, so bind lets the kernel choose a free one. getsockname writes that
  // port back into addr, which sendto then uses as its destination.
  if (rx < 0 || tx < 0 || bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("no loopback socket");
    return;
  }
  std::vector<uint8_t> datagram(1200, 0x5A);
  std::vector<uint8_t> sink(2048);
  uint64_t n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&addr),
                                    sizeof addr));
    // Drain now and then, outside the figure's concern: a full receive
    // buffer would only make the kernel drop.
    if (++n % 64 == 0) {
      state.PauseTiming();
      // MSG_DONTWAIT ends the loop once the queue is empty; a blocking recv would hang there. At
      // most 64 datagrams, 76800 bytes of payload, wait between drains.
      while (recv(rx, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
      }
      state.ResumeTiming();
    }
  }
  close(rx);
  close(tx);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendtoLoopback1200);

// 10 MB over 10 Mbit/s and 30 ms RTT: virtual seconds per wall second.
void BM_RigTenMegabytes(benchmark::State& state) {
  double speedup = 0;
  bool completed = false;
  for (auto _ : state) {
    sim::SendRigOptions options;
    options.payload = 1000;
    options.packets = 10000;
    options.window = 60000;
    options.forward.delay = 15000;
    // At this rate the 10 MB need at least 8 virtual seconds. The link holds 37500 bytes per round
    // trip, well below the queue's 100000.
    options.forward.bottleneck_bps = 10000000;
    options.forward.queue_bytes = 100000;
    options.backward.delay = 15000;
    // A fresh rig for each iteration, built before the wall clock is read, so its construction
    // doesn't lower the speedup.
    sim::SendRig rig(options);
    const int64_t start = rig.platform_.now();
    const auto wall = std::chrono::steady_clock::now();
    completed = rig.Run(600000000);
    const double wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
    // Virtual microseconds become seconds, then are divided by wall seconds: 9 virtual seconds in
    // 0.03 real ones give 300. Each iteration overwrites the value, so the counter shows the last
    // run.
    speedup = static_cast<double>(rig.platform_.now() - start) / 1e6 / wall_s;
  }
  state.counters["x_real_time"] = speedup;
  state.counters["completed"] = completed ? 1 : 0;
}
BENCHMARK(BM_RigTenMegabytes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace zorva::nyt

BENCHMARK_MAIN();
