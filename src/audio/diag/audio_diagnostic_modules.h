// The two audio diagnostic modules of a connection. Each diagnostic tick the
// uplink module judges whether the local audio is captured and sent, the
// downlink module whether remote audio is received and played. A judgement
// is a verdict (state, category, reason); a module keeps its last eight
// samples and gives a debounced verdict that changes only once the same
// verdict held for "state jitter" ticks. The modules report nothing: their
// manager reads the debounced verdict and reports changes.
//
// Threading: the main queue (the manager's timer); nothing is locked.
#ifndef ZP_AUDIO_DIAG_AUDIO_DIAGNOSTIC_MODULES_H
#define ZP_AUDIO_DIAG_AUDIO_DIAGNOSTIC_MODULES_H

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "audio/diag/audio_diagnostic_input.h"

namespace zorva::audio {

// -1 in any member: not determined.
struct DiagnosticVerdict {
  int32_t state = -1;
  int32_t category = -1;
  int32_t reason = -1;
  bool operator==(const DiagnosticVerdict& o) const {
    return state == o.state && category == o.category && reason == o.reason;
  }
  bool operator!=(const DiagnosticVerdict& o) const { return !(*this == o); }
};

// The names of a verdict joined by dots, e.g. "uplink.noSound.
// invalidSendBitrate.poorNetwork"; an unknown value is "unknown" (logged).
std::string describeDiagnosticState(int32_t type, int32_t state, int32_t category, int32_t reason);

// Counts how long a value stayed the same: equal values raise `counter`,
// a change clears it. True when the counter was above `limit` before this
// rise. Logs every `limit`-th rise past that point.
bool checkConsecutive(const char* name, int32_t previous, int32_t current, int32_t& counter, int32_t limit,
                      uint32_t uid);
// True when the device reports no frequency at all (0); 47 to 53 is normal,
// anything else is logged as abnormal and counts as present.
bool checkAdmFrequency(int32_t frequency, bool uplink);

// What the modules ask of their manager.
class AudioDiagnosticQueries {
 public:
  virtual ~AudioDiagnosticQueries() = default;
  // 0 signal level minimum, 1 signal level consecutive count, 2 state
  // jitter, 3 poor audio loss rate, 4 debug mode; 0 for other indexes.
  virtual int32_t getThreshold(int index) const = 0;
  virtual bool isUplinkEnabled() = 0;
  virtual bool isDownlinkEnabled() = 0;
  virtual bool isMuteLocal() = 0;
  virtual bool isConnectionLost() = 0;
  virtual bool areRemotesMuted() = 0;
  // uid -> kbps.
  virtual std::map<uint32_t, int32_t> getRemoteRxBitrates() = 0;
  virtual bool recordInterrupted() const = 0;
  virtual bool playoutInterrupted() const = 0;
};

struct DiagnosticSample {
  DiagnosticVerdict verdict;
};

struct UplinkDiagnosticSample : DiagnosticSample {
  int32_t record_freq = 0;
  bool recording = false;
  bool microphone_muted = false;
  int32_t nearin_signal_level = 0;
  int32_t nearout_signal_level = 0;
  int32_t record_signal_volume = 0;
  bool power_saving = false;
  bool mute_local = false;
  int32_t tx_bitrate = 0;
  bool dtx_enabled = false;
  bool connection_lost = false;
  bool poor_network_qos = false;
  bool adm_occupied = false;
  bool record_started_in_background = false;
  bool record_occupied = false;
  bool adm_in_background = false;
};

// One remote user as the downlink judges it.
struct PeerDiagnosticRecord {
  uint32_t uid = 0;
  int32_t signal_level = -1;
  int32_t signal_level_consecutive_cnt = 0;
  int32_t playout_volume = 0;
  int32_t rx_bitrate = -1;
  int32_t audio_loss_rate = -1;
  DiagnosticVerdict verdict;
};

struct DownlinkDiagnosticSample : DiagnosticSample {
  int32_t playback_freq = 0;
  bool mute_remote_peers = false;
  std::vector<PeerDiagnosticRecord> peers;
  int32_t rx_bitrate = 0;
  bool connection_lost = false;
  bool poor_network_qos = false;
  int32_t farin_signal_level = 0;
  int32_t playout_signal_volume = 0;
  bool speaker_muted = false;
};

// A remote user's verdict from its bitrate and loss.
DiagnosticVerdict peerDiagnosticVerdict(uint32_t uid, int32_t rxBitrate, int32_t lossRate, int32_t lossThreshold,
                                        bool connectionLost, bool poorQuality);

// Finds remote users whose abnormal verdict held for a window of
// consecutive ticks.
class PeerStateAnalyzer {
 public:
  explicit PeerStateAnalyzer(int32_t window) : window_(window) {}
  void update(const std::vector<PeerDiagnosticRecord>& peers, uint64_t tick);
  // False without a result; else the first entry in uid order whose reason
  // is undetermined, or the entry of the highest uid.
  bool result(DiagnosticVerdict& out) const;
  bool hasResult() const { return hasResult_; }
  bool resultChanged() const { return resultChanged_; }
  // uid -> verdict.
  const std::map<uint32_t, DiagnosticVerdict>& entries() const { return result_; }

 private:
  const int32_t window_;
  bool hasResult_ = false;
  bool resultChanged_ = false;
  uint64_t expectedTick_ = 0;
  std::deque<std::vector<PeerDiagnosticRecord>> history_;
  std::map<uint32_t, DiagnosticVerdict> result_;
};

class AudioDiagnosticModuleUpDownBase {
 public:
  static constexpr size_t kMaxSamples = 8;

  AudioDiagnosticModuleUpDownBase(int32_t type, AudioDiagnosticQueries& manager);
  virtual ~AudioDiagnosticModuleUpDownBase();
  AudioDiagnosticModuleUpDownBase(const AudioDiagnosticModuleUpDownBase&) = delete;
  AudioDiagnosticModuleUpDownBase& operator=(const AudioDiagnosticModuleUpDownBase&) = delete;

  virtual int32_t type() const = 0;
  // One check: true when enabled, the input has the expected shape and a
  // sample was added.
  virtual bool update(const AudioDiagnosticInput& input);
  // False while fewer samples exist than the state jitter; else true with
  // the debounced verdict. `force` asks for a report even when unchanged.
  virtual bool currentState(int32_t& state, int32_t& category, int32_t& reason, bool& force);
  virtual std::string describeState(bool quit);
  virtual void reset();
  virtual bool checkStatsSizes(const AudioDiagnosticInput& input);
  virtual void logInternalStateChange();

  size_t sampleCountForTest() const { return samples_.size(); }
  const DiagnosticSample* newestSampleForTest() const { return samples_.empty() ? nullptr : samples_.back().get(); }
  DiagnosticVerdict reportedForTest() const { return reported_; }

 protected:
  // Stores the enabled query's answer, resetting on the way to disabled.
  // The stored flag.
  bool refreshEnabled(bool now, bool& stored, const char* direction);
  void pushSample(std::shared_ptr<const DiagnosticSample> sample);
  const DiagnosticSample* previousSample() const { return samples_.empty() ? nullptr : samples_.back().get(); }

  const int32_t type_;
  AudioDiagnosticQueries& manager_;
  std::deque<std::shared_ptr<const DiagnosticSample>> samples_;
  DiagnosticVerdict reported_;
};

class AudioDiagnosticModuleUplink final : public AudioDiagnosticModuleUpDownBase {
 public:
  explicit AudioDiagnosticModuleUplink(AudioDiagnosticQueries& manager);
  ~AudioDiagnosticModuleUplink() override;

  int32_t type() const override { return 0; }
  bool update(const AudioDiagnosticInput& input) override;
  void reset() override;

 private:
  void decide(UplinkDiagnosticSample& s, const UplinkDiagnosticSample* previous, size_t sendStreams);

  int32_t nearInCounter_ = 0;
  int32_t nearOutCounter_ = 0;
  bool enabled_ = false;
};

class AudioDiagnosticModuleDownlink final : public AudioDiagnosticModuleUpDownBase {
 public:
  explicit AudioDiagnosticModuleDownlink(AudioDiagnosticQueries& manager);
  ~AudioDiagnosticModuleDownlink() override;

  int32_t type() const override { return 1; }
  bool update(const AudioDiagnosticInput& input) override;
  bool currentState(int32_t& state, int32_t& category, int32_t& reason, bool& force) override;
  std::string describeState(bool quit) override;
  void reset() override;

  const PeerStateAnalyzer* analyzerForTest() const { return analyzer_.get(); }

 private:
  void decide(DownlinkDiagnosticSample& s, const DownlinkDiagnosticSample* previous);

  std::unique_ptr<PeerStateAnalyzer> analyzer_;
  uint64_t tick_ = 0;
  int32_t farInCounter_ = 0;
  bool enabled_ = false;
};

}  // namespace zorva::audio

#endif  // ZP_AUDIO_DIAG_AUDIO_DIAGNOSTIC_MODULES_H
