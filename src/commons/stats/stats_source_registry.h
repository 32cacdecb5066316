// Where statistics sources register: the add and remove operations of the
// process's statistics collector, and the slot through which producers below
// the collector's library reach the collector of the running service. The
// collector installs itself when it is made and uninstalls itself before it
// goes; a source looks the slot up at each add and remove, so a remove after
// the collector was replaced reaches the new one, which never knew it and
// ignores it.
//
// Threading: any thread. The slot's lock is held while an operation is
// forwarded, so the collector cannot go in the middle of one; the collector's
// own locks follow it. A source must therefore not add or remove (itself or
// another source) from inside its read, nor while holding a lock its read
// takes.
#ifndef ZP_COMMONS_STATS_STATS_SOURCE_REGISTRY_H
#define ZP_COMMONS_STATS_STATS_SOURCE_REGISTRY_H

#include <functional>

#include "commons/stats/stats_sources.h"

namespace zorva::stats {

// Add resets the source's reading to its kind's default; remove forgets it,
// and once it returns the source is never read again. Null is ignored.
class IStatsSourceRegistry {
 public:
  virtual ~IStatsSourceRegistry() = default;
  virtual void addAudioSendStream(IAudioSendStreamStatsSource* source) = 0;
  virtual void removeAudioSendStream(IAudioSendStreamStatsSource* source) = 0;
  virtual void addAudioReceiveStream(IAudioReceiveStreamStatsSource* source) = 0;
  virtual void removeAudioReceiveStream(IAudioReceiveStreamStatsSource* source) = 0;
  virtual void addLocalAudioTrack(ILocalAudioTrackStatsSource* source) = 0;
  virtual void removeLocalAudioTrack(ILocalAudioTrackStatsSource* source) = 0;
  virtual void addRemoteAudioTrack(IRemoteAudioTrackStatsSource* source) = 0;
  virtual void removeRemoteAudioTrack(IRemoteAudioTrackStatsSource* source) = 0;
  virtual void addAudioNetworkTransport(IAudioNetworkTransportStatsSource* source) = 0;
  virtual void removeAudioNetworkTransport(IAudioNetworkTransportStatsSource* source) = 0;
  virtual void addConnection(IConnectionStatsSource* source) = 0;
  virtual void removeConnection(IConnectionStatsSource* source) = 0;
  virtual void addCall(IMediaCallStatsSource* source) = 0;
  virtual void removeCall(IMediaCallStatsSource* source) = 0;
  virtual void addExtension(IStatsExtension* source) = 0;
  virtual void removeExtension(IStatsExtension* source) = 0;
  virtual void addAudioState(IAudioStateStatsSource* source) = 0;
  virtual void removeAudioState(IAudioStateStatsSource* source) = 0;
  virtual void addDiagnosticsModule(IStatsDiagnosticsModule* source) = 0;
  virtual void removeDiagnosticsModule(IStatsDiagnosticsModule* source) = 0;
  virtual void addProfiler(IStatsProfiler* source) = 0;
  virtual void removeProfiler(IStatsProfiler* source) = 0;
  virtual void addCallStatistics(ICallStatsSource* source) = 0;
  virtual void removeCallStatistics(ICallStatsSource* source) = 0;
  virtual void addPacketTimingCollector(IPacketTimingStatsSource* source) = 0;
  virtual void removePacketTimingCollector(IPacketTimingStatsSource* source) = 0;
  virtual void addAudioDeviceModule(IAudioDeviceModuleStatsSource* source) = 0;
  virtual void removeAudioDeviceModule(IAudioDeviceModuleStatsSource* source) = 0;
};

// Null uninstalls whatever is installed.
void installStatsSourceRegistry(IStatsSourceRegistry* registry);
// Uninstalls `registry` only when it is the installed one; waits for an
// operation forwarded to it to end.
void uninstallStatsSourceRegistry(IStatsSourceRegistry* registry);
// Runs `op` on the installed registry under the slot's lock; nothing when
// none is installed.
void withStatsSourceRegistry(const std::function<void(IStatsSourceRegistry&)>& op);

}  // namespace zorva::stats

#endif  // ZP_COMMONS_STATS_STATS_SOURCE_REGISTRY_H
