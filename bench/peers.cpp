// One received audio packet through the peer book's audio filter, with 10
// and with 1000 users online: the sender's record is found by uid (one
// lookup), the gate and the first-audio trace are checked, and the packet
// passes and counts in its sender's audio statistics. Anchor: one find-and-update in an absl::flat_hash_map keyed by
// uid, the least a per-packet lookup can cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#ifdef ZP_HAVE_ABSL
#include <absl/container/flat_hash_map.h>
#endif

#include "rtc/local_user/peer_manager.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/media_transport/peer_receive.h"
#include "rtc/signaling/vos_classic_messages.h"

namespace {

using namespace zorva::rtc;

// A second of packets 20 ms apart.
constexpr uint32_t kRoundsPerSecond = 50;

class BenchPort : public PeerReceivePort {
 public:
  void deliverStreamMessage(const DataStreamPacket&) override {}
  void reportStreamError(const StreamErrorRecord&) override {}
  void sendDataStreamRexferReq(uint32_t, uint16_t, const std::vector<uint32_t>&) override {}
};

void BM_PeerAudioFilter(benchmark::State& state) {
  const auto peers = static_cast<uint32_t>(state.range(0));
  BenchPort port;
  PeerManager book;
  // The call's default statistics: the receiver-report trackers.
  book.setReceivePort(&port);
  for (uint32_t uid = 100; uid < 100 + peers; ++uid) book.notePeerActive(uid);
  audio_packet_t packet;
  packet.payload = std::string(60, 'a');
  // Each peer's receive half is made on its first packet; one packet each
  // before timing keeps that set-up out of the per-packet figure.
  for (uint32_t uid = 100; uid < 100 + peers; ++uid) {
    packet.uid = uid;
    packet.receiveTs += 20;
    book.onFilterAudioPacket(packet);
  }
  // Each round every peer sends its next packet, 20 ms after its last: the
  // statistics see each sender's stream as it would arrive. One timed
  // region is a second of the call (50 rounds); the book's second timer
  // then evaluates (and empties) the statistics, untimed, as in a call.
  // Timing a whole second at once keeps the timer's own reads out of the
  // per-packet figure, which pausing around each evaluation did not.
  uint32_t seq = 1;
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    for (uint32_t round = 0; round < kRoundsPerSecond; ++round, ++seq) {
      packet.seq = seq;
      packet.sentTime = seq * 20;
      for (uint32_t uid = 100; uid < 100 + peers; ++uid) {
        packet.uid = uid;
        benchmark::DoNotOptimize(book.onFilterAudioPacket(packet));
      }
      packet.receiveTs += 20;
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    book.onHouseKeepingTimer(packet.receiveTs);
  }
  state.SetItemsProcessed(state.iterations() * kRoundsPerSecond * peers);
}
BENCHMARK(BM_PeerAudioFilter)->Arg(10)->Arg(1000)->UseManualTime();

#ifdef ZP_HAVE_ABSL
struct AnchorRecord {
  uint64_t lastReceiveTick = 0;
  int audioState = 2;
};

void BM_AbslFlatHashUpdate(benchmark::State& state) {
  const auto peers = static_cast<uint32_t>(state.range(0));
  absl::flat_hash_map<uint32_t, AnchorRecord> map;
  for (uint32_t uid = 100; uid < 100 + peers; ++uid) map[uid];
  uint64_t tick = 0;
  uint64_t swept = 0;
  // The same seconds as the filter's row: 50 timed rounds of every peer,
  // then an untimed pass over every record in place of the second timer.
  for (auto _ : state) {
    const auto begin = std::chrono::steady_clock::now();
    for (uint32_t round = 0; round < kRoundsPerSecond; ++round) {
      tick += 20;
      for (uint32_t uid = 100; uid < 100 + peers; ++uid) {
        auto it = map.find(uid);
        if (it != map.end()) it->second.lastReceiveTick = tick;
        benchmark::DoNotOptimize(it);
      }
    }
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    for (const auto& entry : map) swept += entry.second.lastReceiveTick;
    benchmark::DoNotOptimize(swept);
  }
  state.SetItemsProcessed(state.iterations() * kRoundsPerSecond * peers);
}
BENCHMARK(BM_AbslFlatHashUpdate)->Arg(10)->Arg(1000)->UseManualTime();
#endif

}  // namespace

BENCHMARK_MAIN();
