// Judges, for one connection, whether the local audio gets out and whether
// remote audio gets played, and reports each change of that judgement. The
// statistics collector hands every snapshot to Report; this connection's
// part is queued and a one-second timer runs the queue through the uplink
// and downlink modules. Device interruptions come from the device module's
// events; thresholds from the setting "che.audio.diag.thresh".
//
// Threading: the main queue (construction, destruction, Report, the timer and
// the queries). The device event handler's lock orders its callbacks against
// the teardown; the interruption flags are read without it.
#ifndef ZP_AUDIO_DIAG_AUDIO_DIAGNOSTIC_MANAGER_H
#define ZP_AUDIO_DIAG_AUDIO_DIAGNOSTIC_MANAGER_H

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio/device/audio_device_event_manager.h"
#include "audio/diag/audio_diagnostic_input.h"
#include "audio/diag/audio_diagnostic_modules.h"
#include "base/xpal_wrappers.h"

namespace zorva::audio {

class AudioDeviceModuleWrapper;

// A remote user's subscription state in the peer book.
struct DiagUserState {
  uint32_t uid = 0;
  uint32_t pstate = 0;  // bit 0x1: audio not subscribed
};

// A remote user as its own publication announces it.
struct DiagPeerPublish {
  uint32_t uid = 0;
  bool audioPublished = false;
};

// What the manager needs of its connection, its call and the peers. The
// local user implements it over the connection. Main queue.
class AudioDiagnosticHost {
 public:
  virtual ~AudioDiagnosticHost() = default;
  // The connection's call context as a number: its key in the statistics.
  virtual uint64_t contextId() = 0;
  // Local audio tracks are published and the user is a broadcaster.
  virtual bool isUplinkEnabled() = 0;
  // Remote audio is played out.
  virtual bool isDownlinkEnabled() = 0;
  // The call's audio uplink is not enabled and active.
  virtual bool isMuteLocal() = 0;
  // The connection is not in the connected state.
  virtual bool isConnectionLost() = 0;
  virtual bool subscribeAllAudio() = 0;
  virtual std::vector<DiagUserState> usersState() = 0;
  virtual std::vector<DiagPeerPublish> peerPublications() = 0;
  virtual bool isPeerOnline(uint32_t uid) = 0;
  // The peer book's two bitrate maps (uid -> kbps), taken.
  virtual std::pair<std::map<uint32_t, int32_t>, std::map<uint32_t, int32_t>> takePeerBitrates() = 0;
  virtual bool hasCallContext() = 0;
  // Emits the record on the call's audio diagnostic state signal.
  virtual void emitDiagnosticState(int32_t type, int32_t state, int32_t category, int32_t reason,
                                   const std::string& description, int32_t interval) = 0;
  // The device module of the connection's audio state, or null.
  virtual std::shared_ptr<AudioDeviceModuleWrapper> audioDeviceModule() = 0;
};

class AudioDiagnosticManager final : public AudioDiagnosticQueries {
 public:
  static constexpr char kThresholdKey[] = "che.audio.diag.thresh";
  static constexpr uint32_t kTickMs = 1000;

  // The device status the statistics collector reads.
  struct DeviceStatus {
    uint64_t value = ~uint64_t{0};
    bool recordInterrupted = false;
    bool playoutInterrupted = false;
  };

  // Device events: interruptions set and clear the manager's flags.
  class AudioDeviceEventHandler final : public ::zorva::audio::AudioDeviceEventHandler {
   public:
    explicit AudioDeviceEventHandler(AudioDiagnosticManager* manager) : manager_(manager) {}
    void resetManager();

    void CallbackOnError(int errCode) override;
    void CallbackOnWarning(int warnCode) override;
    void CallbackOnEvent(int eventCode) override;
    void NotifyStateEvent(int stateEvent) override;
    void CallbackOnDeviceStateChanged(int deviceType, int deviceState, int reason) override;
    void CallbackOnDeviceStateChanged(const char* deviceId, const char* deviceName, int deviceType,
                                      int deviceState) override;
    void CallbackOnCurrentDeviceStateChanged(int deviceType) override;
    void CallbackOnRoutingChanged(int) override {}
    void CallbackOnDeviceVolumeChanged(int, int, bool) override {}
    using ::zorva::audio::AudioDeviceEventHandler::CallbackOnCurrentDeviceStateChanged;
    using ::zorva::audio::AudioDeviceEventHandler::CallbackOnDeviceStateChanged;
    using ::zorva::audio::AudioDeviceEventHandler::CallbackOnRoutingChanged;

   private:
    std::mutex mu_;
    AudioDiagnosticManager* manager_;  // guarded by mu_; null after resetManager
  };

  // `host` outlives the manager. Starts the timer and listens to the device
  // module's events. Main queue.
  explicit AudioDiagnosticManager(AudioDiagnosticHost& host);
  ~AudioDiagnosticManager() override;
  AudioDiagnosticManager(const AudioDiagnosticManager&) = delete;
  AudioDiagnosticManager& operator=(const AudioDiagnosticManager&) = delete;

  // A statistics snapshot of the collector.
  void Report(const AudioDiagnosticSnapshot& snapshot);
  // The timer's body: runs every pending input through the modules.
  void processInputs();
  void reportState(int32_t type, int32_t state, int32_t category, int32_t reason, int32_t interval);
  DeviceStatus getDeviceStatus() const;

  // ---- AudioDiagnosticQueries
  int32_t getThreshold(int index) const override;
  bool isUplinkEnabled() override { return host_.isUplinkEnabled(); }
  bool isDownlinkEnabled() override { return host_.isDownlinkEnabled(); }
  bool isMuteLocal() override { return host_.isMuteLocal(); }
  bool isConnectionLost() override { return host_.isConnectionLost(); }
  bool areRemotesMuted() override;
  std::map<uint32_t, int32_t> getRemoteRxBitrates() override;
  bool recordInterrupted() const override { return recordInterrupted_.load(std::memory_order_relaxed); }
  bool playoutInterrupted() const override { return playoutInterrupted_.load(std::memory_order_relaxed); }

  bool enabledForTest() const { return enabled_; }
  size_t moduleCountForTest() const { return modules_.size(); }
  size_t pendingForTest() const { return pending_.size(); }
  AudioDiagnosticModuleUpDownBase* moduleForTest(int type) const;
  const std::shared_ptr<AudioDeviceEventHandler>& eventHandlerForTest() const { return handler_; }

 private:
  struct ModuleEntry {
    std::unique_ptr<AudioDiagnosticModuleUpDownBase> module;
    bool active = false;
    DiagnosticVerdict last;
    int64_t lastReportMs = -1;
  };

  // This connection's part of the snapshot, queued; false when a record is
  // missing.
  bool gatherInput(const AudioDiagnosticSnapshot& snapshot);
  void readThresholds();
  void createModules();
  void clearModules(bool quit);
  static void resetEntry(ModuleEntry& entry);
  std::shared_ptr<AudioDeviceEventManager> deviceEventManager();

  AudioDiagnosticHost& host_;
  std::atomic<bool> recordInterrupted_{false};
  std::atomic<bool> playoutInterrupted_{false};
  std::shared_ptr<AudioDeviceEventHandler> handler_;
  const uint64_t contextId_;
  std::unique_ptr<base::XpalTimer> timer_;
  bool statsValid_ = false;
  std::deque<AudioDiagnosticInput> pending_;
  std::array<int32_t, 5> thresholds_{0, 15, 3, 20, 0};
  bool enabled_ = true;
  std::map<int32_t, ModuleEntry> modules_;
};

// The five thresholds and the enabled flag a setting value gives.
struct DiagnosticThresholds {
  std::array<int32_t, 5> values{};
  bool enabled = true;
};
DiagnosticThresholds diagnosticThresholdsFromKey(uint32_t key);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DIAG_AUDIO_DIAGNOSTIC_MANAGER_H
