// One received audio packet through the peer book's audio filter, with 10
// and with 1000 users online: the sender's record is found by uid (one
// lookup), the gate and the first-audio trace are checked, and the packet
// passes and counts in its sender's audio statistics. Anchor: one find-and-update in an absl::flat_hash_map keyed by
// uid, the least a per-packet lookup can cost.
#include <benchmark/benchmark.h>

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

class BenchPort : public PeerReceivePort {
 public:
  void deliverStreamMessage(const DataStreamPacket&) override {}
  void reportStreamError(const StreamErrorRecord&) override {}
  void sendDataStreamRexferReq(uint32_t, uint16_t, const std::vector<uint32_t>&) override {}
};

void BM_PeerAudioFilter(benchmark::State& state) {
  const auto peers = static_cast<uint32_t>(state.range(0));
  BenchPort port;
  PeerManagerImpl book;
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
  uint32_t next = 0;
  // Each round every peer sends its next packet, 20 ms after its last: the
  // statistics see each sender's stream as it would arrive.
  uint32_t seq = 1;
  for (auto _ : state) {
    packet.uid = 100 + next;
    packet.seq = seq;
    packet.sentTime = seq * 20;
    if (++next == peers) {
      next = 0;
      ++seq;
      packet.receiveTs += 20;
      // The book's second timer evaluates (and empties) the statistics, as
      // in a call; it is not part of a packet's cost.
      if (seq % 50 == 0) {
        state.PauseTiming();
        book.onHouseKeepingTimer(packet.receiveTs);
        state.ResumeTiming();
      }
    }
    benchmark::DoNotOptimize(book.onFilterAudioPacket(packet));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PeerAudioFilter)->Arg(10)->Arg(1000);

#ifdef ZP_HAVE_ABSL
struct AnchorRecord {
  uint64_t lastReceiveTick = 0;
  int audioState = 2;
};

void BM_AbslFlatHashUpdate(benchmark::State& state) {
  const auto peers = static_cast<uint32_t>(state.range(0));
  absl::flat_hash_map<uint32_t, AnchorRecord> map;
  for (uint32_t uid = 100; uid < 100 + peers; ++uid) map[uid];
  uint32_t next = 0;
  uint64_t tick = 0;
  for (auto _ : state) {
    auto it = map.find(100 + next);
    next = next + 1 == peers ? 0 : next + 1;
    tick += 20;
    if (it != map.end()) it->second.lastReceiveTick = tick;
    benchmark::DoNotOptimize(it);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AbslFlatHashUpdate)->Arg(10)->Arg(1000);
#endif

}  // namespace

BENCHMARK_MAIN();
