// The stream manager's reports. BM_PollTrackInfo16 runs one full poll of 16
// remote tracks (the statistics conversion of each track and its peer
// statistics packet, packed by the call's listener as the call packs it);
// BM_ProtobufcPackReport16 packs 16 protobuf-c messages of the same fields,
// the anchor. BM_VolumeIndication16 runs one volume indication poll over 16
// tracks and counts the calling thread's allocations per poll beside the one
// list the poll posts.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "audio_stream_bench_connection.h"
#include "bench/audio_reports.pb-c.h"
#include "fakes/idle_remote_playback.h"
#include "base/packer.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/audio_stream_reports.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/ref_counted_object.h"
#include "webrtc/modules/audio_mixer/audio_mixer.h"
#include "webrtc/modules/audio_mixer/audio_mixer_impl.h"
#include "xpal/xpal.h"

namespace {

// Also the item count per iteration in the poll and packing benchmarks, which makes their rates
// per track.
constexpr uint32_t kTracks = 16;

// A receive stream with steady statistics and a level per user.
class StatsStream final : public zorva::testing::IdleReceiveStream {
 public:
  explicit StatsStream(int level) : level_(level) {}
  // The first two totals are added to, the others are set. If a caller passes the same record
  // again, bytes and packets grow by 4000 and 50 a call while the jitter, sequence range and score
  // stay put.
  bool getStats(zorva::audio::RemoteReceiveStats& out) override {
    out.bytes_rcvd += 4000;
    out.packets_rcvd += 50;
    out.jitter_buffer_ms = 60;
    out.seq_first = 100;
    out.seq_last = 150;
    out.neteq_stat_h = 40;
    out.mos_value = 400;
    return true;
  }
  int speechOutputLevel() override { return level_; }

 private:
  int level_;
};

// Makes the streams and also deletes them, so a stream must come back through
// destroyReceiveStream. The counter is raised before use and never lowered: the first stream gets
// level 10, the second 20 and the sixteenth 160.
class StatsPlayback final : public zorva::audio::IRemoteTrackPlayback {
 public:
  zorva::audio::IRemoteReceiveStream* createReceiveStream(const zorva::audio::RemoteReceiveStreamParams&) override {
    return new StatsStream(static_cast<int>(10 * ++made_));
  }
  void destroyReceiveStream(zorva::audio::IRemoteReceiveStream* stream) override { delete stream; }
  void retainPlayoutSource() override {}
  void releasePlayoutSource() override {}

 private:
  uint32_t made_ = 0;
};

class AcceptingDestination final : public zorva::audio::IRemotePacketDestination {
 public:
  int deliverPacket(const zorva::rtc::audio_packet_t&, uint32_t) override { return 0; }
};

// The call's report listener: packs every packet into one reused packer.
class PackingCallContext final : public zorva::rtc::IAudioStreamCallContext {
 public:
  int64_t joinTick() override { return 0; }
  int64_t elapsedSinceJoin() override { return 0; }
  int32_t statisticsValue() override { return 0; }
  uint16_t mediaTransportValue() override { return 0; }
  void emitFirstDecoded(uint32_t, int64_t) override {}
  void emitPublishTimeout(int64_t) override {}
  void reportPeerStats(const zorva::rtc::PeerStatsReportPacket& packet, const zorva::rtc::PeerStatsReportInfo&) override {
    // Without the reset each packet would be appended to the ones before it, and length() would
    // count them again.
    pk_.reset();
    packet.pack(pk_);
    bytes += pk_.length();
  }
  void reportFirstDecoded(const zorva::rtc::FirstDecodedReport&, bool) override {}
  void reportEngineError(int) override {}
  void emitDeviceState(const std::string&, const std::string&, int, int) override {}
  // Public so that the benchmark can read the total, which keeps the packing from being optimised
  // away.
  uint64_t bytes = 0;

 private:
  ::commons::packer pk_;
};

// Answers that the first frame and first decode of every account were already reported, so polls
// see the steady state and not the one-time reports. The fixed delay of 30 and value of 4 are the
// ones the protobuf-c message carries.
class BenchPeers final : public zorva::rtc::IAudioStreamPeers {
 public:
  bool firstFrameReported(const std::string&) override { return true; }
  void markFirstFrameReported(const std::string&) override {}
  bool firstDecodedReported(const std::string&) override { return true; }
  void markFirstDecodedReported(const std::string&) override {}
  std::optional<uint16_t> delay(uint32_t) override { return 30; }
  std::optional<uint16_t> reportValue(uint32_t) override { return 4; }
  uint64_t spanTotalMs(const std::string&) override { return 1000; }
  uint64_t spanElapsedMs(const std::string&) override { return 10; }
};

// One manager with 16 remote users and the fakes around it. The manager's record holds pointers to
// members and lambdas that capture this, so a Side must stay where it was built. It needs the main
// queue held for its whole life, as its destructor waits on that queue.
struct Side {
  Side() {
    zorva::rtc::AudioStreamManager::CreationRecord record;
    record.connection = &connection;
    record.callContext = &context;
    record.peers = &peers;
    // The argument is ignored: all tracks share one playback, which is why its counter can give
    // each stream its own level.
    record.playbackFactory = [this](const std::shared_ptr<zorva::audio::AudioNetworkPlayback>&) { return playback; };
    record.destinationFactory = [this](const std::shared_ptr<zorva::audio::AudioNetworkSource>&) {
      return destination;
    };
    record.mixer = std::shared_ptr<webrtc::AudioMixerImpl>(
        webrtc::AudioMixerImpl::Create(std::make_unique<webrtc::FixedRateCalculator>(), false));
    manager = std::make_unique<zorva::rtc::AudioStreamManager>(std::move(record));
    // Sends one packet for each uid from 100 to 115, with 5000 to 5015 as the second argument,
    // then sets a publish statistic for the same uid. length is set by hand and has to agree with
    // the 100-byte payload.
    for (uint32_t u = 0; u < kTracks; ++u) {
      zorva::rtc::audio_packet_t packet;
      packet.uid = 100 + u;
      packet.type = 120;
      packet.payload.assign(100, 'p');
      packet.length = 100;
      manager->onAudioPacket(packet, 5000 + u);
      zorva::rtc::PeerPublishStatWords stat;
      stat.words[3] = 20;
      manager->updatePeerPublishStat(100 + u, stat);
    }
  }
  ~Side() {
    // The manager goes first, while the connection, context and peers it points to still exist.
    // Deletions it handed to the main queue are then waited for, before those members are
    // destroyed and before the caller releases the queue.
    manager.reset();
    zorva::service::waitForMainQueueDeletions();
  }
  BenchConnection connection;
  PackingCallContext context;
  BenchPeers peers;
  std::shared_ptr<StatsPlayback> playback = std::make_shared<StatsPlayback>();
  std::shared_ptr<AcceptingDestination> destination = std::make_shared<AcceptingDestination>();
  // Declared last, after everything it refers to.
  std::unique_ptr<zorva::rtc::AudioStreamManager> manager;
};

void BM_PollTrackInfo16(benchmark::State& state) {
  xpal_main_get();
  {
    Side side;
    side.manager->PollTrackInfoAndNotify(true);  // drains the creation states
    for (auto _ : state) side.manager->PollTrackInfoAndNotify(true);
    benchmark::DoNotOptimize(side.context.bytes);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTracks));
  }
  xpal_main_put();
}
BENCHMARK(BM_PollTrackInfo16);

void BM_ProtobufcPackReport16(benchmark::State& state) {
  // The pack call is given no size and does not check one, so this must hold the largest packed
  // message; count any added field against the 128 bytes.
  uint8_t buffer[128];
  uint64_t bytes = 0;
  uint64_t now = 1700000000000;
  for (auto _ : state) {
    for (uint32_t u = 0; u < kTracks; ++u) {
      PeerStatsReport m = PEER_STATS_REPORT__INIT;
      m.channel = 7;
      m.local_uid = 1;
      m.remote_uid = 100 + u;
      // The window matches what StatsStream reports: sequence 100 to 150 is a first of 100 and a
      // span of 50. The jitter of 60 below agrees with it too.
      m.window_first = 100;
      m.window_span = 50;
      m.window_length = 2000;
      // now goes up by one for every message, so no two are alike and the packing cannot be
      // reduced to a constant. The first start is 1700000000001 - 2000 = 1699999998001, and start
      // plus window_length gives now again.
      m.window_start = ++now - 2000;
      m.network_delay = 30;
      m.jitter = 60;
      m.loss = 0;
      m.peer_value = 4;
      // Comes to 110, of which the first 30 is the network delay set above.
      m.end_to_end_delay = 30 + 40 + 20 + 20;
      bytes += peer_stats_report__pack(&m, buffer);
    }
    benchmark::DoNotOptimize(buffer);
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kTracks));
}
BENCHMARK(BM_ProtobufcPackReport16);

void BM_VolumeIndication16(benchmark::State& state) {
  xpal_main_get();
  {
    Side side;
    // An uncounted first poll, so that one-time allocations do not enter the average.
    side.manager->pollVolumeIndication();
    // The per-thread counter leaves out what other threads allocate while they handle the posted
    // lists. The loop has to run on the thread that takes this reading.
    const uint64_t before = benchThreadAllocations();
    for (auto _ : state) side.manager->pollVolumeIndication();
    // The posted list is one allocation (its vector) plus its account texts
    // that do not fit a short string; every account here fits.
    state.counters["allocs/poll"] =
        static_cast<double>(benchThreadAllocations() - before) / static_cast<double>(state.iterations());
  }
  xpal_main_put();
}
BENCHMARK(BM_VolumeIndication16);

}  // namespace

BENCHMARK_MAIN();
