// The stream manager's per-packet path: BM_StreamManagerOnAudioPacket hands
// packets of 8 users in steady state (every user's track made before timing)
// through onAudioPacket to their tracks and a destination that accepts them,
// and counts the allocations of the calling thread per packet.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio_stream_bench_connection.h"
#include "audio/nodes/audio_network_sink.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"

namespace {

constexpr uint32_t kUsers = 8;
constexpr size_t kPayloadBytes = 100;

// A receive stream that takes every setting and plays nothing.
class IdleStream final : public zorva::audio::IRemoteReceiveStream {
 public:
  void setFirstFrameDecodedCallback(std::function<void()>) override {}
  void setMetadataCallback(std::function<void(int, std::string)>) override {}
  void setDecodedFrameSink(zorva::audio::AudioFrameObserverDispatcher*) override {}
  void setFrameProcessor(webrtc::ExtraAudioProcessing*) override {}
  void start() override {}
  void stop() override {}
  bool getStats(zorva::audio::RemoteReceiveStats&) override { return false; }
  void configureSyncRender(int, int, bool, int, bool) override {}
  int flagQuery() override { return 0; }
  void setLevelSmoothing(int) override {}
  int speechOutputLevel() override { return 0; }
  void setSyncDelay(int) override {}
  void setOption(int) override {}
  void enableStablePlayout(bool) override {}
  void setMinimumPlayoutDelay(int) override {}
  int setMaximumPlayoutDelay(int) override { return 0; }
  int muteFromTimestamp(uint32_t) override { return 0; }
  int unmuteFromTimestamp(uint32_t) override { return 0; }
  void setAcceleration(int) override {}
  void setDeceleration(int) override {}
};

class IdlePlayback final : public zorva::audio::IRemoteTrackPlayback {
 public:
  zorva::audio::IRemoteReceiveStream* createReceiveStream(const zorva::audio::RemoteReceiveStreamParams&) override {
    return new IdleStream();
  }
  void destroyReceiveStream(zorva::audio::IRemoteReceiveStream* stream) override { delete stream; }
  void retainPlayoutSource() override {}
  void releasePlayoutSource() override {}
};

// The call's side of the network source: takes every packet.
class AcceptingDestination final : public zorva::audio::IRemotePacketDestination {
 public:
  int deliverPacket(const zorva::rtc::audio_packet_t& packet, uint32_t ssrc) override {
    benchmark::DoNotOptimize(packet.payload.data());
    bytes += packet.payload.size() + ssrc % 2;
    return 0;
  }
  uint64_t bytes = 0;
};

void BM_StreamManagerOnAudioPacket(benchmark::State& state) {
  xpal_main_get();
  {
    BenchConnection connection;
    auto playback = std::make_shared<IdlePlayback>();
    auto destination = std::make_shared<AcceptingDestination>();
    zorva::rtc::AudioStreamManager::CreationRecord record;
    record.connection = &connection;
    record.playbackFactory = [playback](const std::shared_ptr<zorva::audio::AudioNetworkPlayback>&) {
      return playback;
    };
    record.destinationFactory = [destination](const std::shared_ptr<zorva::audio::AudioNetworkSource>&) {
      return destination;
    };
    auto manager = std::make_unique<zorva::rtc::AudioStreamManager>(std::move(record));
    std::vector<zorva::rtc::audio_packet_t> packets(kUsers);
    for (uint32_t u = 0; u < kUsers; ++u) {
      packets[u].uid = 100 + u;
      packets[u].type = 0;
      packets[u].payload.assign(kPayloadBytes, 'p');
      packets[u].length = kPayloadBytes;
      manager->onAudioPacket(packets[u], 5000 + u);  // makes the user's track
    }
    const uint64_t before = benchThreadAllocations();
    uint32_t i = 0;
    for (auto _ : state) {
      const uint32_t u = i++ % kUsers;
      ++packets[u].seq;
      benchmark::DoNotOptimize(manager->onAudioPacket(packets[u], 5000 + u));
    }
    state.counters["allocs/packet"] =
        static_cast<double>(benchThreadAllocations() - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPayloadBytes));
    manager.reset();
    zorva::service::waitForMainQueueDeletions();
  }
  xpal_main_put();
}
BENCHMARK(BM_StreamManagerOnAudioPacket);

}  // namespace

BENCHMARK_MAIN();
