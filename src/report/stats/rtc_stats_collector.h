// The process-wide statistics collector. Statistics sources register with it
// from creation to destruction; while it runs, a 2000 ms main-queue timer reads
// every registered source, keeps each one's previous reading and hands one
// RtcStatsSnapshot to the registered snapshot sinks. A remote user going
// offline and the local user leaving a call make it collect at once.
//
// Threading: add and remove operations come from any thread; each kind's
// registry lock serialises them with that kind's refresh, so once a remove
// returns the collector never touches the source again. start, stop, the sink
// operations and the immediate collections run on the main queue (the timer's
// queue), so the timer, the sink set and the pending trigger take no lock.
//
// Ownership: sources and sinks are borrowed; each removes itself before it is
// destroyed. The collector owns its readings and snapshots.
#ifndef ZP_REPORT_STATS_RTC_STATS_COLLECTOR_H
#define ZP_REPORT_STATS_RTC_STATS_COLLECTOR_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "report/stats/stats_sources.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::report {

struct RtcStatsSnapshot;

class IStatsSnapshotSink {
 public:
  virtual ~IStatsSnapshotSink() = default;
  virtual void start() {}
  virtual void stop() {}
  // Main queue (or the immediate collection's caller). The snapshot is valid
  // only during the call. The sink may add or remove sinks, itself included.
  virtual void onStatsSnapshot(const RtcStatsSnapshot& snapshot) = 0;
};

// The sinks of a running collector, in pointer order, not owned.
class SnapshotSinkSet {
 public:
  void start() {}
  void stop() {}
  void addSink(IStatsSnapshotSink* sink);
  void removeSink(IStatsSnapshotSink* sink);
  // Calls every sink over a copy of the set, skipping sinks removed by an
  // earlier callback of the same pass; sinks added during the pass wait for
  // the next one.
  void onStatsSnapshot(const RtcStatsSnapshot& snapshot);
  // Forgets every sink (the set is going away mid-pass).
  void clear() { registered_.clear(); }
  bool contains(IStatsSnapshotSink* sink) const { return registered_.count(sink) != 0; }

 private:
  std::set<IStatsSnapshotSink*> registered_;
};

class RtcStatsCollector : public stats::IStatsSourceRegistry {
 public:
  static constexpr uint32_t kIntervalMs = 2000;

  // Created stopped with empty registries.
  RtcStatsCollector();
  ~RtcStatsCollector() override;
  RtcStatsCollector(const RtcStatsCollector&) = delete;
  RtcStatsCollector& operator=(const RtcStatsCollector&) = delete;

  // Starts the sink set and the periodic timer; on a running collector it
  // restarts, which drops the registered sinks. Main queue.
  virtual void start();
  // Cancels the timer and drops the sink set; sources stay registered.
  virtual void stop();

  // Add resets the source's reading to the kind's default (so its first
  // sample covers everything it counted so far); remove forgets it. Both
  // count in data_version, known or not. Any thread. Null is ignored.
  void addAudioSendStream(IAudioSendStreamStatsSource* source) override;
  void removeAudioSendStream(IAudioSendStreamStatsSource* source) override;
  void addAudioReceiveStream(IAudioReceiveStreamStatsSource* source) override;
  void removeAudioReceiveStream(IAudioReceiveStreamStatsSource* source) override;
  void addLocalAudioTrack(ILocalAudioTrackStatsSource* source) override;
  void removeLocalAudioTrack(ILocalAudioTrackStatsSource* source) override;
  void addRemoteAudioTrack(IRemoteAudioTrackStatsSource* source) override;
  void removeRemoteAudioTrack(IRemoteAudioTrackStatsSource* source) override;
  void addAudioNetworkTransport(IAudioNetworkTransportStatsSource* source) override;
  void removeAudioNetworkTransport(IAudioNetworkTransportStatsSource* source) override;
  void addConnection(IConnectionStatsSource* source) override;
  void removeConnection(IConnectionStatsSource* source) override;
  void addCall(IMediaCallStatsSource* source) override;
  void removeCall(IMediaCallStatsSource* source) override;
  void addExtension(IStatsExtension* source) override;
  void removeExtension(IStatsExtension* source) override;
  void addAudioState(IAudioStateStatsSource* source) override;
  void removeAudioState(IAudioStateStatsSource* source) override;
  void addDiagnosticsModule(IStatsDiagnosticsModule* source) override;
  void removeDiagnosticsModule(IStatsDiagnosticsModule* source) override;
  void addProfiler(IStatsProfiler* source) override;
  void removeProfiler(IStatsProfiler* source) override;
  void addCallStatistics(ICallStatsSource* source) override;
  void removeCallStatistics(ICallStatsSource* source) override;
  void addPacketTimingCollector(IPacketTimingStatsSource* source) override;
  void removePacketTimingCollector(IPacketTimingStatsSource* source) override;
  void addAudioDeviceModule(IAudioDeviceModuleStatsSource* source) override;
  void removeAudioDeviceModule(IAudioDeviceModuleStatsSource* source) override;

  // Nothing while stopped: a sink added before start is not kept. Main queue.
  virtual void addSnapshotSink(IStatsSnapshotSink* sink);
  virtual void removeSnapshotSink(IStatsSnapshotSink* sink);

  // One cycle at once on the caller's thread, its snapshot marked triggered;
  // nothing while stopped. The offline form keeps an unconsumed left call,
  // the left-call form clears the uid.
  virtual void collectNowForOfflineUser(uint32_t uid);
  virtual void collectNowForLeftCall(uint64_t callId);

  bool isRunningForTest() const { return sinks_ != nullptr; }

 private:
  struct Registries;
  struct PendingTrigger {
    bool triggered = false;
    uint32_t offline_uid = 0;
    uint64_t left_call = 0;
  };

  void runCycle();
  void refreshAll();
  void buildAndReport();
  void countRegistration() { registration_count_.fetch_add(1, std::memory_order_relaxed); }

  // Fixed after construction; each registry guards itself.
  const std::unique_ptr<Registries> registries_;
  std::atomic<uint32_t> registration_count_{0};
  // Cycle thread only.
  uint32_t report_cost_ms_ = 0;
  uint32_t collect_cost_ms_ = 0;
  uint64_t last_cpu_cycles_ = 0;
  // Main queue only. The sink set is shared with a pass in progress so that
  // a sink stopping the collector does not pull the set from under it.
  std::unique_ptr<base::XpalTimer> timer_;
  std::shared_ptr<SnapshotSinkSet> sinks_;
  PendingTrigger pending_trigger_;
};

}  // namespace zorva::report

#endif  // ZP_REPORT_STATS_RTC_STATS_COLLECTOR_H
