#include "report/stats/rtc_stats_collector.h"

#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/system_info.h"
#include "report/stats/rtc_stats_snapshot.h"
#include "xpal/xpal.h"

namespace zorva::report {

// ---- SnapshotSinkSet ---------------------------------------------------------------

void SnapshotSinkSet::addSink(IStatsSnapshotSink* sink) {
  if (sink != nullptr) registered_.insert(sink);
}

void SnapshotSinkSet::removeSink(IStatsSnapshotSink* sink) { registered_.erase(sink); }

void SnapshotSinkSet::onStatsSnapshot(const RtcStatsSnapshot& snapshot) {
  // A sink may remove others (or itself, its owner going away) from inside
  // its callback: iterate a copy, and call only sinks still registered.
  const std::set<IStatsSnapshotSink*> pass = registered_;
  for (IStatsSnapshotSink* sink : pass) {
    if (registered_.count(sink) != 0) sink->onStatsSnapshot(snapshot);
  }
}

// ---- registries --------------------------------------------------------------------

// The trace level of the per-stream receive figures.
inline constexpr int kStatsTraceLevel = 0x400;

// Named (not anonymous): the collector's private state holds these types.
namespace stats_registry {

template <class Reading>
struct StatsSample {
  Reading previous;
  Reading current;
};

// One kind of source: its last reading per source and the samples of the
// last refresh, each behind its own lock so that building a snapshot never
// waits for a source read.
template <class Source, class Reading>
class StatsSourceRegistry {
 public:
  using Sample = StatsSample<Reading>;

  StatsSourceRegistry() { sources_.max_load_factor(1.0f); }

  void add(Source* source) {
    std::lock_guard<std::mutex> lock(sources_lock_);
    sources_[source] = Reading{};
  }
  void remove(Source* source) {
    std::lock_guard<std::mutex> lock(sources_lock_);
    sources_.erase(source);
  }

  // `read` is called under the sources lock: a remove waits for it.
  template <class Read>
  void refresh(Read read) {
    std::vector<Sample> fresh;
    {
      std::lock_guard<std::mutex> lock(sources_lock_);
      fresh.reserve(sources_.size());
      for (auto& [source, stored] : sources_) {
        Reading current = read(*source);
        fresh.push_back(Sample{std::move(stored), current});
        stored = std::move(current);
      }
    }
    {
      std::lock_guard<std::mutex> lock(samples_lock_);
      samples_.swap(fresh);
    }
    // The previous samples are released here, outside both locks.
  }

  std::vector<Sample> copySamples() const {
    std::lock_guard<std::mutex> lock(samples_lock_);
    return samples_;
  }

 private:
  std::mutex sources_lock_;
  std::unordered_map<Source*, Reading> sources_;  // guarded by sources_lock_
  mutable std::mutex samples_lock_;
  std::vector<Sample> samples_;  // guarded by samples_lock_
};

// Kinds registered but never read: only their membership is kept.
template <class Source>
class UnreadRegistry {
 public:
  void add(Source* source) {
    std::lock_guard<std::mutex> lock(lock_);
    sources_.insert(source);
  }
  void remove(Source* source) {
    std::lock_guard<std::mutex> lock(lock_);
    sources_.erase(source);
  }

 private:
  std::mutex lock_;
  std::unordered_set<Source*> sources_;  // guarded by lock_
};

}  // namespace stats_registry

using stats_registry::StatsSourceRegistry;
using stats_registry::UnreadRegistry;

struct RtcStatsCollector::Registries {
  StatsSourceRegistry<IAudioSendStreamStatsSource, AudioSendStreamReading> sendStreams;
  StatsSourceRegistry<IAudioReceiveStreamStatsSource, AudioReceiveStreamReading> receiveStreams;
  StatsSourceRegistry<ILocalAudioTrackStatsSource, LocalAudioTrackReading> localTracks;
  StatsSourceRegistry<IRemoteAudioTrackStatsSource, RemoteAudioTrackReading> remoteTracks;
  StatsSourceRegistry<IAudioNetworkTransportStatsSource, AudioNetworkTransportReading> transports;
  StatsSourceRegistry<IConnectionStatsSource, ConnectionReading> connections;
  StatsSourceRegistry<IMediaCallStatsSource, MediaCallReading> calls;
  UnreadRegistry<IStatsExtension> extensions;
  StatsSourceRegistry<IAudioStateStatsSource, AudioStateReading> audioStates;
  UnreadRegistry<IStatsDiagnosticsModule> diagnostics;
  UnreadRegistry<IStatsProfiler> profilers;
  StatsSourceRegistry<ICallStatsSource, CallStatsReading> callStats;
  StatsSourceRegistry<IPacketTimingStatsSource, PacketTimingReading> packetTimings;
  StatsSourceRegistry<IAudioDeviceModuleStatsSource, AudioDeviceModuleReading> deviceModules;
};

// ---- RtcStatsCollector -------------------------------------------------------------

RtcStatsCollector::RtcStatsCollector() : registries_(std::make_unique<Registries>()) {}

RtcStatsCollector::~RtcStatsCollector() { stop(); }

void RtcStatsCollector::start() {
  if (sinks_) stop();
  sinks_ = std::make_shared<SnapshotSinkSet>();
  sinks_->start();
  timer_.reset();
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { runCycle(); }, kIntervalMs,
                                             xpal_mpq_main(), true);
}

void RtcStatsCollector::stop() {
  if (timer_) {
    timer_->cancel();
    timer_.reset();
  }
  if (sinks_) {
    sinks_->stop();
    // A pass in progress may still hold the set: it must call nobody else.
    sinks_->clear();
    sinks_.reset();
  }
}

#define ZP_STATS_SOURCE_OPS(Kind, Source, member)        \
  void RtcStatsCollector::add##Kind(Source* source) {    \
    if (source == nullptr) return;                       \
    registries_->member.add(source);                     \
    countRegistration();                                 \
  }                                                      \
  void RtcStatsCollector::remove##Kind(Source* source) { \
    if (source == nullptr) return;                       \
    registries_->member.remove(source);                  \
    countRegistration();                                 \
  }

ZP_STATS_SOURCE_OPS(AudioSendStream, IAudioSendStreamStatsSource, sendStreams)
ZP_STATS_SOURCE_OPS(AudioReceiveStream, IAudioReceiveStreamStatsSource, receiveStreams)
ZP_STATS_SOURCE_OPS(LocalAudioTrack, ILocalAudioTrackStatsSource, localTracks)
ZP_STATS_SOURCE_OPS(RemoteAudioTrack, IRemoteAudioTrackStatsSource, remoteTracks)
ZP_STATS_SOURCE_OPS(AudioNetworkTransport, IAudioNetworkTransportStatsSource, transports)
ZP_STATS_SOURCE_OPS(Connection, IConnectionStatsSource, connections)
ZP_STATS_SOURCE_OPS(Call, IMediaCallStatsSource, calls)
ZP_STATS_SOURCE_OPS(Extension, IStatsExtension, extensions)
ZP_STATS_SOURCE_OPS(AudioState, IAudioStateStatsSource, audioStates)
ZP_STATS_SOURCE_OPS(DiagnosticsModule, IStatsDiagnosticsModule, diagnostics)
ZP_STATS_SOURCE_OPS(Profiler, IStatsProfiler, profilers)
ZP_STATS_SOURCE_OPS(CallStatistics, ICallStatsSource, callStats)
ZP_STATS_SOURCE_OPS(PacketTimingCollector, IPacketTimingStatsSource, packetTimings)
ZP_STATS_SOURCE_OPS(AudioDeviceModule, IAudioDeviceModuleStatsSource, deviceModules)

#undef ZP_STATS_SOURCE_OPS

void RtcStatsCollector::addSnapshotSink(IStatsSnapshotSink* sink) {
  if (sinks_) sinks_->addSink(sink);
}

void RtcStatsCollector::removeSnapshotSink(IStatsSnapshotSink* sink) {
  if (sinks_) sinks_->removeSink(sink);
}

void RtcStatsCollector::collectNowForOfflineUser(uint32_t uid) {
  if (!sinks_) return;
  pending_trigger_.triggered = true;
  pending_trigger_.offline_uid = uid;
  runCycle();
}

void RtcStatsCollector::collectNowForLeftCall(uint64_t callId) {
  if (!sinks_) return;
  pending_trigger_ = PendingTrigger{true, 0, callId};
  runCycle();
}

void RtcStatsCollector::runCycle() {
  const int64_t t0 = xpal_time_ms();
  refreshAll();
  collect_cost_ms_ = static_cast<uint32_t>(xpal_time_ms() - t0);
  buildAndReport();
}

void RtcStatsCollector::refreshAll() {
  Registries& r = *registries_;
  r.sendStreams.refresh(
      [](IAudioSendStreamStatsSource& s) { return s.readAudioSendStreamStats(); });
  r.receiveStreams.refresh(
      [](IAudioReceiveStreamStatsSource& s) { return s.readAudioReceiveStreamStats(); });
  r.connections.refresh([](IConnectionStatsSource& s) { return s.readConnectionStats(); });
  r.calls.refresh([](IMediaCallStatsSource& s) { return s.readMediaCallStats(); });
  r.localTracks.refresh(
      [](ILocalAudioTrackStatsSource& s) { return s.readLocalAudioTrackStats(); });
  r.remoteTracks.refresh(
      [](IRemoteAudioTrackStatsSource& s) { return s.readRemoteAudioTrackStats(); });
  r.audioStates.refresh([](IAudioStateStatsSource& s) { return s.readAudioStateStats(); });
  r.transports.refresh(
      [](IAudioNetworkTransportStatsSource& s) { return s.readAudioNetworkTransportState(); });
  r.callStats.refresh([](ICallStatsSource& s) { return s.readCallStats(); });
  r.packetTimings.refresh([](IPacketTimingStatsSource& s) { return s.readPacketTimings(); });
  r.deviceModules.refresh(
      [](IAudioDeviceModuleStatsSource& s) { return s.readAudioDeviceModuleState(); });
}

void RtcStatsCollector::buildAndReport() {
  const int64_t t1 = xpal_time_ms();
  Registries& r = *registries_;
  auto snapshot = std::make_unique<RtcStatsSnapshot>();
  RtcStatsSnapshot& s = *snapshot;
  s.data_version = registration_count_.load(std::memory_order_relaxed);
  s.report_cost_ms = report_cost_ms_;
  s.collect_cost_ms = collect_cost_ms_;

  // The process cycle counter reads 0 on this platform, so the figure stays
  // 0; the arithmetic is kept for a platform that has one.
  const uint64_t cycles = 0;
  if (last_cpu_cycles_ != 0) {
    s.system.proc_cpu_cycles_mi = static_cast<uint32_t>((cycles - last_cpu_cycles_) >> 20);
  }
  last_cpu_cycles_ = cycles;
  s.system.total_cpu_usage = commons::getCpuUsage().first;
  s.system.proc_virtual_mem_mb = static_cast<uint32_t>(commons::getVirtualMemoryBytes() >> 20);
  s.system.proc_resident_mem_mb = static_cast<uint32_t>(commons::getResidentMemoryBytes() >> 20);

  for (const auto& sm : r.calls.copySamples()) {
    s.builder_infos.push_back(deriveBuilderInfo(sm.previous, sm.current));
  }
  for (const auto& sm : r.sendStreams.copySamples()) {
    s.audio_send_streams.push_back(deriveAudioSendStream(sm.previous, sm.current));
  }
  for (const auto& sm : r.receiveStreams.copySamples()) {
    s.audio_receive_streams.push_back(deriveAudioReceiveStream(sm.previous, sm.current));
    const AudioReceiveStreamInfo& e = s.audio_receive_streams.back();
    if (!base::isLogLevelEnabled(kStatsTraceLevel)) continue;
    base::log(kStatsTraceLevel,
              "audio receiver Side:: jitter_buffer_ms = %d, jitter_buffer_preferred_ms = %d, "
              "delay_estimate_ms = %d, mos_value = %d, e2e_delay_ms = %d",
              e.jitter_buffer_ms, e.jitter_buffer_preferred_ms, e.delay_estimate_ms,
              static_cast<int>(e.mos_value), e.e2e_delay_ms);
  }
  for (const auto& sm : r.connections.copySamples()) {
    s.connections.push_back(deriveConnection(sm.previous, sm.current));
  }
  for (const auto& sm : r.localTracks.copySamples()) {
    s.local_audio_tracks.push_back(deriveLocalAudioTrack(sm.previous, sm.current));
  }
  for (auto& sm : r.remoteTracks.copySamples())
    s.remote_audio_tracks.push_back(std::move(sm.current));
  {
    const auto transports = r.transports.copySamples();
    const AudioNetworkTransportReading* first =
        transports.empty() ? nullptr : &transports.front().current;
    for (const auto& sm : r.audioStates.copySamples()) {
      s.audio_transports.push_back(deriveAudioTransport(sm.previous, sm.current, first));
    }
  }
  for (auto& sm : r.callStats.copySamples()) s.call_stats.push_back(std::move(sm.current));
  for (auto& sm : r.packetTimings.copySamples()) s.packet_timings.push_back(std::move(sm.current));
  for (const auto& sm : r.deviceModules.copySamples()) {
    s.audio_engine_states.push_back(deriveAudioEngineState(sm.current));
  }

  s.triggered = pending_trigger_.triggered;
  s.offline_uid = pending_trigger_.offline_uid;
  s.left_call = pending_trigger_.left_call;
  pending_trigger_ = PendingTrigger{};

  if (sinks_) {
    // Held for the pass: a sink may stop (or restart) the collector.
    const std::shared_ptr<SnapshotSinkSet> sinks = sinks_;
    sinks->onStatsSnapshot(s);
    report_cost_ms_ = static_cast<uint32_t>(xpal_time_ms() - t1);
  }
}

}  // namespace zorva::report
