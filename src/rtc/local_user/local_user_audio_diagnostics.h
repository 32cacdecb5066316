// The local user's audio diagnostics: the connection's AudioDiagnosticManager
// over the user's connection, call and peer book, fed with every snapshot of
// the engine's statistics collector, and reporting changed verdicts on the
// call's audio diagnostic state signal (which call management turns into
// report events).
//
// Threading: the main queue (construction, destruction, snapshots, the
// manager's timer and every query).
#ifndef ZP_RTC_LOCAL_USER_LOCAL_USER_AUDIO_DIAGNOSTICS_H
#define ZP_RTC_LOCAL_USER_LOCAL_USER_AUDIO_DIAGNOSTICS_H

#include <cstdint>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "audio/diag/audio_diagnostic_manager.h"
#include "report/stats/rtc_stats_collector.h"

namespace zorva::report {
struct RtcStatsSnapshot;
}

namespace zorva::rtc {

class LocalUserImpl;
struct CallEventFields;

// What the diagnostics of the connection keyed `contextId` (its call
// context's address, the collector's space id) take of a collector
// snapshot: every periodic one, and of those taken at once for a leave only
// a remote user's going offline and this call's own leave (the local user,
// uid 0, gone).
std::optional<audio::AudioDiagnosticSnapshot> diagnosticSnapshotOf(const report::RtcStatsSnapshot& snapshot,
                                                                   uint64_t contextId);

class LocalUserAudioDiagnostics final : public audio::AudioDiagnosticHost,
                                        public report::IStatsSnapshotSink,
                                        public report::IStatsDiagnosticsModule {
 public:
  // `user` outlives this object. Makes the manager (its timer starts now)
  // and registers with the running service's statistics collector, if any.
  explicit LocalUserAudioDiagnostics(LocalUserImpl& user);
  // Unregisters from the collector of the running service (a new service's
  // collector never had it) before the manager goes.
  ~LocalUserAudioDiagnostics() override;
  LocalUserAudioDiagnostics(const LocalUserAudioDiagnostics&) = delete;
  LocalUserAudioDiagnostics& operator=(const LocalUserAudioDiagnostics&) = delete;

  audio::AudioDiagnosticManager& manager() { return *manager_; }

  // ---- report::IStatsSnapshotSink
  void onStatsSnapshot(const report::RtcStatsSnapshot& snapshot) override;

  // ---- audio::AudioDiagnosticHost
  uint64_t contextId() override;
  bool isUplinkEnabled() override;
  bool isDownlinkEnabled() override;
  bool isMuteLocal() override;
  bool isConnectionLost() override;
  bool subscribeAllAudio() override;
  std::vector<audio::DiagUserState> usersState() override;
  std::vector<audio::DiagPeerPublish> peerPublications() override;
  bool isPeerOnline(uint32_t uid) override;
  std::pair<std::map<uint32_t, int32_t>, std::map<uint32_t, int32_t>> takePeerBitrates() override;
  bool hasCallContext() override;
  void emitDiagnosticState(int32_t type, int32_t state, int32_t category, int32_t reason,
                           const std::string& description, int32_t interval) override;
  std::shared_ptr<audio::AudioDeviceModuleWrapper> audioDeviceModule() override;

 private:
  LocalUserImpl& user_;
  // The collector registered with, null when none ran at construction.
  bool registered_ = false;
  std::unique_ptr<audio::AudioDiagnosticManager> manager_;
  // The call's identity at its last verdict (main queue).
  std::unique_ptr<CallEventFields> lastCall_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_LOCAL_USER_AUDIO_DIAGNOSTICS_H
