// Media stream frame tracking: per packet, OnPacketSent on every send,
// ShouldRetransmit on a loss and OnPacketsAcked on the acknowledgements,
// with 1000 frames of 4 source and 2 repair packets in flight. Each
// iteration is one frame: 6 sends, one retransmission question for a frame
// 500 frames back, and the 6 acknowledgements of the oldest frame (the
// fourth makes it recoverable, and forgotten).
//
// Anchor: absl::flat_hash_map doing the same inserts, finds and erases by
// frame id (AbslFrameTable against MediaFrameTable), and in place of both
// of the stream's tables (AbslStreamHooks against MediaStreamHooks: the
// same frame-info reads, a map by frame id and a map by packet number).
//
// Rates are packets per second. Counters: allocs_per_packet.
#include <absl/container/flat_hash_map.h>
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "alloc_counter.h"
#include "nyt/media/media_frame_serializer.h"
#include "nyt/media/media_frame_table.h"
#include "nyt/media/media_stream.h"
#include "nyt/network/host_interfaces.h"

namespace zorva::nyt {
namespace {

constexpr uint32_t kMediaInFlight = 1000;
constexpr uint32_t kMediaIds = 2048;  // frame ids cycle; never two alive at once
constexpr uint16_t kMediaPackets = 6;
constexpr uint16_t kMediaSource = 4;
constexpr uint32_t kMediaBack = 500;

struct MediaBenchClock : TransportClock {
  int64_t Now() const override { return now; }
  int64_t GetGranularity() const override { return 1000; }
  int64_t now = 1000000;
};

// Every packet of every frame id, built once: kind-4 packets as the
// serializer sends them.
struct MediaBenchPackets {
  MediaBenchPackets() {
    frames.resize(kMediaIds * kMediaPackets);
    for (uint32_t id = 0; id < kMediaIds; ++id) {
      for (uint16_t i = 0; i < kMediaPackets; ++i) {
        uint8_t b[60] = {};
        std::memcpy(b + 4, &id, 4);
        std::memcpy(b + 8, &kMediaPackets, 2);
        std::memcpy(b + 10, &i, 2);
        const uint32_t m = 4u << 3 | uint32_t{kMediaPackets - kMediaSource} << 8;
        std::memcpy(b + 16, &m, 4);
        StreamFrame& f = frames[id * kMediaPackets + i];
        f.payload = BufferChain(BufferSlice(BufferBlock::CreateFrom(b, sizeof(b))));
      }
    }
  }
  const StreamFrame& Packet(uint32_t frame, uint16_t index) const {
    return frames[(frame % kMediaIds) * kMediaPackets + index];
  }
  std::vector<StreamFrame> frames;
};

const MediaBenchPackets& mediaBenchPackets() {
  static const MediaBenchPackets packets;
  return packets;
}

// ---- the frame table alone ----

template <typename Table>
struct MediaTableOps;

template <>
struct MediaTableOps<MediaFrameTable> {
  static MediaFrameState* FindOrInsert(MediaFrameTable& t, uint32_t id,
                                       const MediaFrameState& fresh) {
    return t.FindOrInsert(id, fresh, nullptr);
  }
  static MediaFrameState* Find(MediaFrameTable& t, uint32_t id) { return t.Find(id); }
  static void Erase(MediaFrameTable& t, uint32_t id) { t.Erase(id); }
};

using AbslFrameMap = absl::flat_hash_map<uint32_t, MediaFrameState>;

template <>
struct MediaTableOps<AbslFrameMap> {
  static MediaFrameState* FindOrInsert(AbslFrameMap& t, uint32_t id, const MediaFrameState& fresh) {
    return &t.try_emplace(id, fresh).first->second;
  }
  static MediaFrameState* Find(AbslFrameMap& t, uint32_t id) {
    auto it = t.find(id);
    return it == t.end() ? nullptr : &it->second;
  }
  static void Erase(AbslFrameMap& t, uint32_t id) { t.erase(id); }
};

// The table work of one frame: 6 sends, one question, 4 acknowledgements.
template <typename Table>
void mediaTableFrame(Table& table, uint32_t n) {
  using Ops = MediaTableOps<Table>;
  MediaFrameState fresh;
  fresh.packet_count = kMediaPackets;
  fresh.source_packet_count = kMediaSource;
  const uint32_t id = n % kMediaIds;
  for (uint16_t i = 0; i < kMediaPackets; ++i) {
    MediaFrameState* s = Ops::FindOrInsert(table, id, fresh);
    ++s->packets_sent;
    if (i < kMediaSource) ++s->source_packets_sent;
    s->last_activity = n;
  }
  const MediaFrameState* asked = Ops::Find(table, (n - kMediaBack) % kMediaIds);
  benchmark::DoNotOptimize(asked);
  const uint32_t old = (n - kMediaInFlight) % kMediaIds;
  for (uint16_t i = 0; i < kMediaSource; ++i) {
    MediaFrameState* s = Ops::Find(table, old);
    if (s == nullptr) continue;
    ++s->packets_acked;
    if (s->packets_sent >= s->packet_count && s->packets_acked >= s->source_packet_count)
      Ops::Erase(table, old);
  }
}

// Runs `frame` (one frame of kMediaPackets packets) once per iteration after
// `warm` untimed frames, reporting packets per second and allocations per
// packet.
template <typename Frame>
void runMediaFrames(benchmark::State& state, uint32_t warm, Frame&& frame) {
  for (uint32_t i = 0; i < warm; ++i) frame();
  const uint64_t before = benchAllocations();
  for (auto _ : state) frame();
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(benchAllocations() - before) /
                         (static_cast<double>(state.iterations()) * kMediaPackets));
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * kMediaPackets);
}

template <typename Table>
void BM_FrameTable(benchmark::State& state) {
  Table table;
  uint32_t n = kMediaInFlight;
  runMediaFrames(state, kMediaInFlight, [&] { mediaTableFrame(table, n++); });
}

void BM_MediaFrameTable(benchmark::State& state) { BM_FrameTable<MediaFrameTable>(state); }
void BM_AbslFrameTable(benchmark::State& state) { BM_FrameTable<AbslFrameMap>(state); }
BENCHMARK(BM_MediaFrameTable);
BENCHMARK(BM_AbslFrameTable);

// ---- the stream's hooks ----

void BM_MediaStreamHooks(benchmark::State& state) {
  const MediaBenchPackets& packets = mediaBenchPackets();
  MediaBenchClock clock;
  MediaStream stream(1, nullptr, CreateMediaFrameSerializer(4, 0, false, 1, 2, 3), 9, {}, &clock, 1,
                     MediaStreamSettings{});
  std::vector<StreamFrame> acks(kMediaPackets);
  uint32_t n = 0;
  uint32_t reference = 0;
  uint64_t answers = 0;
  const auto frame = [&] {
    for (uint16_t i = 0; i < kMediaPackets; ++i)
      stream.OnPacketSent(reference++, packets.Packet(n, i));
    const uint32_t back = n - kMediaBack;
    answers +=
        stream.ShouldRetransmit(reference - kMediaBack * kMediaPackets, packets.Packet(back, 4))
            ? 1
            : 0;
    // Every packet of the oldest frame: the fourth makes it recoverable.
    const uint32_t old_first = reference - kMediaPackets - kMediaInFlight * kMediaPackets;
    for (uint16_t i = 0; i < kMediaPackets; ++i) acks[i].sequence = old_first + i;
    stream.OnPacketsAcked(acks, clock.now);
    ++n;
  };
  runMediaFrames(state, 2 * kMediaInFlight, frame);
  state.counters["tracked"] = static_cast<double>(stream.tracked_frames());
  benchmark::DoNotOptimize(answers);
}

// The same hooks over two absl maps: frame id -> state, packet number ->
// what the send read from the packet.
class AbslHooks {
 public:
  struct Sent {
    uint32_t frame_id;
    uint16_t packet_count;
    uint16_t source_packet_count;
  };
  void OnPacketSent(uint32_t reference, const StreamFrame& packet, int64_t now) {
    MediaFrameInfo info;
    if (!media_->ReadChainFrameInfo(packet.payload, &info)) return;
    sent_[reference] = Sent{info.frame_id, info.packet_count, info.source_packet_count};
    if (info.packet_count == info.source_packet_count) return;
    MediaFrameState fresh;
    fresh.packet_count = info.packet_count;
    fresh.source_packet_count = info.source_packet_count;
    MediaFrameState& s = frames_.try_emplace(info.frame_id, fresh).first->second;
    if (s.packets_sent < s.packet_count) {
      ++s.packets_sent;
      if (info.packet_index < s.source_packet_count) ++s.source_packets_sent;
    }
    s.last_activity = now;
  }
  bool ShouldRetransmit(const StreamFrame& packet) {
    MediaFrameInfo info;
    if (!media_->ReadChainFrameInfo(packet.payload, &info)) return false;
    auto it = frames_.find(info.frame_id);
    return it != frames_.end() && it->second.packets_acked < it->second.source_packet_count;
  }
  void OnPacketsAcked(const std::vector<StreamFrame>& packets, int64_t now) {
    for (const StreamFrame& p : packets) {
      auto sent = sent_.find(*p.sequence);
      if (sent == sent_.end()) continue;
      const uint32_t id = sent->second.frame_id;
      sent_.erase(sent);
      auto it = frames_.find(id);
      if (it == frames_.end()) continue;
      MediaFrameState& s = it->second;
      ++s.packets_acked;
      s.last_activity = now;
      if (s.packets_sent >= s.packet_count && s.packets_acked >= s.source_packet_count)
        frames_.erase(it);
    }
  }
  size_t tracked() const { return frames_.size(); }

 private:
  std::unique_ptr<MediaFrameSerializer> media_ = CreateMediaFrameSerializer(4, 0, false, 1, 2, 3);
  absl::flat_hash_map<uint32_t, MediaFrameState> frames_;
  absl::flat_hash_map<uint32_t, Sent> sent_;
};

void BM_AbslStreamHooks(benchmark::State& state) {
  const MediaBenchPackets& packets = mediaBenchPackets();
  AbslHooks hooks;
  std::vector<StreamFrame> acks(kMediaPackets);
  uint32_t n = 0;
  uint32_t reference = 0;
  uint64_t answers = 0;
  const int64_t now = 1000000;
  const auto frame = [&] {
    for (uint16_t i = 0; i < kMediaPackets; ++i)
      hooks.OnPacketSent(reference++, packets.Packet(n, i), now);
    answers += hooks.ShouldRetransmit(packets.Packet(n - kMediaBack, 4)) ? 1 : 0;
    const uint32_t old_first = reference - kMediaPackets - kMediaInFlight * kMediaPackets;
    for (uint16_t i = 0; i < kMediaPackets; ++i) acks[i].sequence = old_first + i;
    hooks.OnPacketsAcked(acks, now);
    ++n;
  };
  runMediaFrames(state, 2 * kMediaInFlight, frame);
  state.counters["tracked"] = static_cast<double>(hooks.tracked());
  benchmark::DoNotOptimize(answers);
}

BENCHMARK(BM_MediaStreamHooks);
BENCHMARK(BM_AbslStreamHooks);

}  // namespace
}  // namespace zorva::nyt

BENCHMARK_MAIN();
