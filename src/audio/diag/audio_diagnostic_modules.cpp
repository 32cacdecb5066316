/*
 * Turns one connection's statistics input into a verdict on whether sound gets through in one
 * direction, and steadies those verdicts before they are reported. A module's update copies the
 * input and the manager's answers into a sample, decide writes the verdict into it, and pushSample
 * adds it to a bounded history. currentState reads that history and lets a new verdict through
 * once it has repeated often enough, so update has to run first. The downlink module also judges
 * each remote peer and hands these records to a PeerStateAnalyzer, which picks out peers that stay
 * without sound over consecutive updates.
 */
#include "audio/diag/audio_diagnostic_modules.h"

#include <algorithm>
#include <utility>

#include "base/log/log.h"

namespace zorva::audio {
namespace {

constexpr char kAdgmTag[] = "[ADGM]";
constexpr char kAdgmUpTag[] = "[ADGM-UP]";
constexpr char kAdgmDownTag[] = "[ADGM-DOWN]";
constexpr char kAdgmUpDownTag[] = "[ADGM-UPDOWN]";

// Both values carry the name "noSound"; the number tells the directions apart. The peer analyzer
// picks its candidates by the downlink value, so a peer verdict with 50 would be passed over.
constexpr int32_t kAdgmUplinkNoSound = 50;
constexpr int32_t kAdgmDownlinkNoSound = 100;

// Index names of the thresholds.
constexpr int kAdgmSignalLevelMin = 0;
constexpr int kAdgmSignalLevelConsecutive = 1;
// Used in three places: the number of samples that must agree in currentState, the window of the
// peer analyzer and the repeat limit of the far-in level. Changing the threshold moves all three.
constexpr int kAdgmStateJitter = 2;
// The limit is inclusive: at 20, a receiving peer that loses 20 is still ok and one that loses 21
// is not.
constexpr int kAdgmPoorLossRate = 3;
constexpr int kAdgmDebugMode = 4;

const char* diagTypeName(int32_t v) {
  switch (v) {
    case 0:
      return "uplink";
    case 1:
      return "downlink";
    default:
      return nullptr;
  }
}

const char* diagStateName(int32_t v) {
  switch (v) {
    case 0:
      return "ok";
    case 1:
      return "quit";
    case kAdgmUplinkNoSound:
    case kAdgmDownlinkNoSound:
      return "noSound";
    default:
      return nullptr;
  }
}

// Category 1, "supposed", goes with silence that has an ordinary cause, such as a mute, a volume
// of 0 or no peers. The 50s are findings of the uplink module, the 100s of the downlink module.
const char* diagCategoryName(int32_t v) {
  switch (v) {
    case 0:
      return "noCategory";
    case 1:
      return "supposed";
    case 50:
      return "noRecordThread";
    case 51:
      return "recordedDataAllZero";
    case 52:
      return "processedDataAllZero";
    case 53:
      return "invalidSendBitrate";
    case 100:
      return "noPlaybackThread";
    case 101:
      return "invalidReceiveBitrate";
    case 102:
      return "decodedDataAllZero";
    case 103:
      return "decodeError";
    default:
      return nullptr;
  }
}

// Codes 1 and 2 are shared by both directions. The value -1, which verdicts use when no cause was
// found, has no name here and is therefore written as "unknown".
const char* diagReasonName(int32_t v) {
  switch (v) {
    case 0:
      return "noReason";
    case 1:
      return "poorNetwork";
    case 2:
      return "connectionLost";
    case 50:
      return "microphoneMuted";
    case 51:
      return "noRecordPermission";
    case 52:
      return "noRecordSignalVolume";
    case 53:
      return "muteLocal";
    case 54:
      return "recordInterrupted";
    case 55:
      return "psEnabled";
    case 56:
      return "dtxEnabled";
    case 57:
      return "admOccupied";
    case 58:
      return "recordStartedInBackground";
    case 59:
      return "recordOccupied";
    case 60:
      return "admInBackground";
    case 100:
      return "muteRemotes";
    case 101:
      return "noPeers";
    case 102:
      return "noPlayoutSignalVolume";
    case 103:
      return "speakerMuted";
    case 104:
      return "playoutInterrupted";
    case 105:
      return "filteredOut";
    case 106:
      return "peerConnectionLost";
    default:
      return nullptr;
  }
}

// A JSON string of `text`: the names and digits written here need no more
// than quotes and backslashes escaped.
std::string diagJsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

// Joins four names with dots, and a number without a name still fills its place as "unknown", so
// the text keeps its four parts. For example 0, 50, 53, 2 gives
// "uplink.noSound.invalidSendBitrate.connectionLost", and 1, 100, 101, -1 gives
// "downlink.noSound.invalidReceiveBitrate.unknown".
std::string describeDiagnosticState(int32_t type, int32_t state, int32_t category, int32_t reason) {
  const char* t = diagTypeName(type);
  if (t == nullptr) base::log(base::kLogError, "%s: invalid diagnostic type %d!", kAdgmTag, type);
  const char* s = diagStateName(state);
  if (s == nullptr) base::log(base::kLogError, "%s: invalid diagnostic state %d!", kAdgmTag, state);
  const char* c = diagCategoryName(category);
  if (c == nullptr) base::log(base::kLogError, "%s: invalid diagnostic category %d!", kAdgmTag, category);
  const char* r = diagReasonName(reason);
  // Logged at debug level, unlike the three above, because a reason of -1 is an ordinary result of
  // the verdict functions.
  if (r == nullptr) base::log(base::kLogDebug, "%s: invalid diagnostic reason %d!", kAdgmTag, reason);
  std::string out = t ? t : "unknown";
  for (const char* part : {s, c, r}) {
    out += '.';
    out += part ? part : "unknown";
  }
  return out;
}

// Counts how often a level has repeated; the caller keeps the counter between calls. The test uses
// the count from before this call, so with limit 15 the first 16 repeats return false and the 17th
// returns true. One changed value sets the count back to 0. A true result says only that the level
// is frozen; whether it is also too low is for the caller to check.
bool checkConsecutive(const char* name, int32_t previous, int32_t current, int32_t& counter, int32_t limit,
                      uint32_t uid) {
  if (current != previous) {
    counter = 0;
    return false;
  }
  const bool above = counter > limit;
  // The counter saturates: a level frozen for years still reads as frozen.
  if (counter < INT32_MAX) ++counter;
  // Limits the warning to one in `limit` calls: with 15 it is written at counts 30, 45 and so on.
  // The check for a positive limit also keeps the remainder from dividing by zero.
  if (above && limit > 0 && counter % limit == 0) {
    base::log(base::kLogWarning, "%s: uid %u %s new_value %d consecutive_cnt %d", kAdgmTag, uid, name, current, counter);
  }
  return above;
}

// Returns true only for a frequency of exactly 0, meaning the audio thread is not running. A value
// outside 47 to 53, such as 40, is logged but returns false, so the caller goes on to its other
// checks.
bool checkAdmFrequency(int32_t frequency, bool uplink) {
  if (frequency == 0) {
    base::log(base::kLogError, "%s: uplink %d no adm frequency!", kAdgmTag, uplink ? 1 : 0);
    return true;
  }
  if (frequency < 47 || frequency > 53) {
    base::log(base::kLogWarning, "%s: uplink %d abnormal adm frequency %d", kAdgmTag, uplink ? 1 : 0, frequency);
  }
  return false;
}

// Judges one remote peer from its received bitrate and loss rate. The order of the tests matters,
// since later ones rely on what earlier ones have taken out. With a threshold of 20: rate 30 and
// loss 5 is ok, rate 30 and loss 100 is a decode error, rate 0 and loss 0 is filtered out, and
// rate 30 and loss 40 is an invalid receive bitrate.
DiagnosticVerdict peerDiagnosticVerdict(uint32_t uid, int32_t rx, int32_t loss, int32_t lossThreshold,
                                        bool connectionLost, bool poorQuality) {
  // A negative number means the value is not known. The peer then gets a default verdict and is
  // not blamed for silence.
  if (rx < 0 || loss < 0) {
    base::log(base::kLogError, "%s: uid %u invalid rx_bitrate %d, audio_loss_rate %d", kAdgmDownTag, uid, rx, loss);
    return {};
  }
  if (rx == 0 && loss == 0) return {kAdgmDownlinkNoSound, 1, 105};
  if (rx > 0 && loss == 100) return {kAdgmDownlinkNoSound, 103, -1};
  // What gets past this line either receives nothing while loss is reported, or receives data with
  // a loss above the threshold.
  if (rx != 0 && loss <= lossThreshold) return {0, 0, 0};
  int32_t reason = -1;
  // Causes that affect the whole connection are tried first. Only when neither applies is a peer
  // with rate 0 and loss 100 taken to have lost its own connection; otherwise the reason stays -1.
  if (connectionLost) {
    reason = 2;
  } else if (poorQuality) {
    reason = 1;
  } else if (rx == 0 && loss == 100) {
    reason = 106;
  }
  return {kAdgmDownlinkNoSound, 101, reason};
}

// ---- PeerStateAnalyzer ---------------------------------------------------------------

void PeerStateAnalyzer::update(const std::vector<PeerDiagnosticRecord>& peers, uint64_t tick) {
  // A jump in the tick means some updates never reached the analyzer, for instance while the
  // remotes were muted. Records from before the gap must not count as consecutive with the new
  // ones, so the analysis starts afresh.
  if (tick != expectedTick_) {
    expectedTick_ = tick;
    history_.clear();
    result_.clear();
  }
  expectedTick_ = tick + 1;
  hasResult_ = false;
  resultChanged_ = false;
  // The current update counts as one of the window, so only window_ - 1 earlier ones are needed.
  // With a window of 3, the first two updates only fill the history and the third can give a
  // result. A window of 1 or less needs no history and accepts a silent peer at once.
  const size_t depth = window_ > 1 ? static_cast<size_t>(window_ - 1) : 0;
  if (history_.size() < depth) {
    history_.push_back(peers);
    return;
  }
  std::map<uint32_t, DiagnosticVerdict> fresh;
  for (const PeerDiagnosticRecord& p : peers) {
    if (p.verdict.state != kAdgmDownlinkNoSound) continue;
    bool held = true;
    for (size_t i = 0; i < depth && held; ++i) {
      // Walks back from the newest stored update. The peer must appear in each of them with
      // exactly the same verdict; being absent once, or a different reason, ends the run.
      const std::vector<PeerDiagnosticRecord>& past = history_[history_.size() - 1 - i];
      held = std::any_of(past.begin(), past.end(), [&p](const PeerDiagnosticRecord& r) {
        return r.uid == p.uid && r.verdict == p.verdict && r.verdict.state >= 0;
      });
    }
    if (held) fresh[p.uid] = p.verdict;
  }
  hasResult_ = !fresh.empty();
  if (hasResult_) {
    // result_ keeps the last non-empty result through updates that yield none, so a new result is
    // compared with that one. The first result after a cleared history is not a change.
    if (!result_.empty() && fresh != result_) resultChanged_ = true;
    result_ = std::move(fresh);
  }
  // Trims before adding, so the history ends with at most window_ entries, or one if the window is
  // smaller than that.
  while (!history_.empty() && history_.size() >= static_cast<size_t>(std::max<int32_t>(window_, 1))) {
    history_.pop_front();
  }
  history_.push_back(peers);
}

// Reduces the per-peer results to one verdict for the whole downlink. A peer whose silence has no
// known reason (-1) wins, lowest uid first. Otherwise the highest uid decides: with uid 5 at
// reason 1 and uid 9 at reason 2, the verdict of 9 is returned.
bool PeerStateAnalyzer::result(DiagnosticVerdict& out) const {
  if (!hasResult_ || result_.empty()) return false;
  for (const auto& [uid, verdict] : result_) {
    if (verdict.reason == -1) {
      out = verdict;
      return true;
    }
  }
  out = result_.rbegin()->second;
  return true;
}

// ---- AudioDiagnosticModuleUpDownBase ---------------------------------------------------

AudioDiagnosticModuleUpDownBase::AudioDiagnosticModuleUpDownBase(int32_t type, AudioDiagnosticQueries& manager)
    : type_(type), manager_(manager) {
  base::log(base::kLogInfo, "%s(%p): AudioDiagnosticModuleUpDownBase ctor", kAdgmUpDownTag, static_cast<void*>(this));
}

AudioDiagnosticModuleUpDownBase::~AudioDiagnosticModuleUpDownBase() {
  base::log(base::kLogInfo, "%s(%p): AudioDiagnosticModuleUpDownBase ~dtor", kAdgmUpDownTag, static_cast<void*>(this));
  samples_.clear();
}

// The base class judges nothing; false tells the caller that no sample was added.
bool AudioDiagnosticModuleUpDownBase::update(const AudioDiagnosticInput&) { return false; }

// Returns the steadied verdict, not the newest one. With a jitter of 3, a new verdict replaces
// reported_ only after three samples in a row agree on it, so a single odd sample between two
// others changes nothing. Until then the outputs carry the former reported_.
bool AudioDiagnosticModuleUpDownBase::currentState(int32_t& state, int32_t& category, int32_t& reason,
                                                   bool& force) {
  force = false;
  const int32_t jitter = manager_.getThreshold(kAdgmStateJitter);
  // False means there is nothing to report yet, and the three verdict outputs are left unwritten.
  // This check also keeps the indexing below in range. Since pushSample caps the history at
  // kMaxSamples, a jitter above that cap would never be met.
  if (samples_.empty() || samples_.size() < static_cast<size_t>(std::max<int32_t>(jitter, 0))) return false;
  const DiagnosticVerdict newest = samples_.back()->verdict;
  if (newest != reported_) {
    const size_t n = static_cast<size_t>(std::max<int32_t>(jitter, 1));
    bool held = true;
    for (size_t i = 0; i < n && held; ++i) held = samples_[samples_.size() - 1 - i]->verdict == newest;
    if (held) {
      base::log(base::kLogInfo,
                "%s(%p): module state changed! state from %d to %d, category from %d to %d, reason from %d to %d",
                kAdgmUpDownTag, static_cast<void*>(this), reported_.state, newest.state, reported_.category,
                newest.category, reported_.reason, newest.reason);
      reported_ = newest;
    }
  }
  state = reported_.state;
  category = reported_.category;
  reason = reported_.reason;
  return true;
}

// On quit the stored verdict is ignored and the text ends in "quit.noCategory.noReason".
std::string AudioDiagnosticModuleUpDownBase::describeState(bool quit) {
  if (quit) return describeDiagnosticState(type(), 1, 0, 0);
  return describeDiagnosticState(type(), reported_.state, reported_.category, reported_.reason);
}

void AudioDiagnosticModuleUpDownBase::reset() {
  samples_.clear();
  reported_ = DiagnosticVerdict{};
}

// The update methods call front() on these lists without looking again, so each must hold exactly
// one record. Send streams and remote peers are not checked here because their number may vary,
// down to none.
bool AudioDiagnosticModuleUpDownBase::checkStatsSizes(const AudioDiagnosticInput& input) {
  struct List {
    size_t size;
    const char* name;
  };
  const List lists[] = {
      {input.connection.size(), "connection"},   {input.audioTransport.size(), "audio transport"},
      {input.deviceState.size(), "audio transport"}, {input.call.size(), "call"},
      {input.builder.size(), "builder"},
  };
  for (const List& l : lists) {
    if (l.size != 1) {
      base::log(base::kLogError, "%s(%p): invalid %s stats size %zu", kAdgmUpDownTag, static_cast<void*>(this), l.name,
                l.size);
      return false;
    }
  }
  return true;
}

// Logs changes of the raw verdict, before any jitter hold, by comparing the last two samples. It
// therefore has to run after the new sample is in the history.
void AudioDiagnosticModuleUpDownBase::logInternalStateChange() {
  if (samples_.empty()) return;
  const DiagnosticVerdict& now = samples_.back()->verdict;
  if (samples_.size() == 1) {
    base::log(base::kLogInfo, "%s(%p): module internal initial state %d, category %d, reason %d", kAdgmUpDownTag,
              static_cast<void*>(this), now.state, now.category, now.reason);
    return;
  }
  const DiagnosticVerdict& before = samples_[samples_.size() - 2]->verdict;
  if (before == now) return;
  base::log(base::kLogInfo,
            "%s(%p): module internal state change, state %d to %d, category %d to %d, reason %d to %d", kAdgmUpDownTag,
            static_cast<void*>(this), before.state, now.state, before.category, now.category, before.reason,
            now.reason);
}

// `stored` refers to the module's own flag, and the return value tells update whether to go on.
// Switching off drops the history, so samples from before a pause cannot count towards a verdict
// after it.
bool AudioDiagnosticModuleUpDownBase::refreshEnabled(bool now, bool& stored, const char* direction) {
  if (now != stored) {
    stored = now;
    if (!now) reset();
    base::log(base::kLogInfo, "%s(%p): %s enabled %d", type_ == 0 ? kAdgmUpTag : kAdgmDownTag, static_cast<void*>(this),
              direction, stored ? 1 : 0);
  }
  return stored;
}

// Drops the oldest samples first. Pointers to earlier samples may dangle after this call unless
// the caller shares ownership.
void AudioDiagnosticModuleUpDownBase::pushSample(std::shared_ptr<const DiagnosticSample> sample) {
  while (samples_.size() >= kMaxSamples) samples_.pop_front();
  samples_.push_back(std::move(sample));
  logInternalStateChange();
}

// ---- AudioDiagnosticModuleUplink -----------------------------------------------------

AudioDiagnosticModuleUplink::AudioDiagnosticModuleUplink(AudioDiagnosticQueries& manager)
    : AudioDiagnosticModuleUpDownBase(0, manager) {
  base::log(base::kLogInfo, "%s(%p): AudioDiagnosticModuleUplink ctor", kAdgmUpTag, static_cast<void*>(this));
}

AudioDiagnosticModuleUplink::~AudioDiagnosticModuleUplink() {
  base::log(base::kLogInfo, "%s(%p): AudioDiagnosticModuleUplink ~dtor", kAdgmUpTag, static_cast<void*>(this));
}

void AudioDiagnosticModuleUplink::reset() {
  AudioDiagnosticModuleUpDownBase::reset();
  nearInCounter_ = 0;
  nearOutCounter_ = 0;
  enabled_ = false;
}

// Returns true only if a sample was added. An input that is refused for its list sizes leaves the
// history and the repeat counters as they were.
bool AudioDiagnosticModuleUplink::update(const AudioDiagnosticInput& input) {
  if (!refreshEnabled(manager_.isUplinkEnabled(), enabled_, "uplink")) return false;
  if (!checkStatsSizes(input)) return false;
  const DiagAudioTransportStats& transport = input.audioTransport.front();
  const DiagDeviceState& device = input.deviceState.front();
  auto s = std::make_shared<UplinkDiagnosticSample>();
  s->record_freq = transport.recordFrequency;
  s->nearin_signal_level = transport.nearInSignalLevel;
  s->nearout_signal_level = transport.nearOutSignalLevel;
  s->record_signal_volume = transport.recordSignalVolume;
  s->power_saving = transport.powerSaving;
  s->recording = transport.recording;
  s->adm_occupied = device.admOccupied;
  s->record_started_in_background = device.recordStartedInBackground;
  s->record_occupied = device.recordOccupied;
  s->adm_in_background = device.admInBackground;
  s->mute_local = manager_.isMuteLocal();
  if (!input.localSendStreams.empty()) {
    s->dtx_enabled = input.localSendStreams.front().dtxEnabled;
    s->tx_bitrate = input.localSendStreams.front().sendKbps;
  } else {
    // Without a send stream the connection's total is the only rate at hand. It serves the log and
    // the reason, but decide does not accept it as proof of sending.
    s->tx_bitrate = input.connection.front().audioSendKbps;
  }
  s->connection_lost = manager_.isConnectionLost();
  const int32_t quality = input.call.front().uplinkQuality;
  // A quality of 3 or more counts as poor. While the local audio is muted it is not counted, since
  // there is nothing to send.
  s->poor_network_qos = quality > 2 && !s->mute_local;
  if (s->poor_network_qos) {
    base::log(base::kLogInfo, "%s(%p): poor uplink qos %d", kAdgmUpTag, static_cast<void*>(this), quality);
  }
  base::log(base::kLogDebug,
            "%s: record_freq %d, microphone_muted %d, nearin_signal_level %d, nearout_signal_level %d, "
            "record_signal_volume %d, mute_local %d, tx_bitrate %d, dtx_enabled %d, connection_lost %d, "
            "poor_network_qos %d, adm_occupied %d, record_started_in_background %d, record_occupied %d, "
            "adm_in_background %d",
            kAdgmUpTag, s->record_freq, s->microphone_muted, s->nearin_signal_level, s->nearout_signal_level,
            s->record_signal_volume, s->mute_local, s->tx_bitrate, s->dtx_enabled, s->connection_lost,
            s->poor_network_qos, s->adm_occupied, s->record_started_in_background, s->record_occupied,
            s->adm_in_background);
  // The previous sample is fetched before the new one is pushed, so the two levels compared are
  // from different inputs. The cast relies on each module pushing only its own sample type.
  decide(*s, static_cast<const UplinkDiagnosticSample*>(previousSample()), input.localSendStreams.size());
  pushSample(std::move(s));
  return true;
}

// Follows the audio from the recording thread through the near-in and near-out levels to volume,
// mute and send bitrate, and the first stage that fails gives the verdict. An early return leaves
// the repeat counters of later stages untouched. Without a previous sample the levels are compared
// with 0, so a level of 0 counts as a repeat from the very first sample.
void AudioDiagnosticModuleUplink::decide(UplinkDiagnosticSample& s, const UplinkDiagnosticSample* previous,
                                         size_t sendStreams) {
  DiagnosticVerdict& v = s.verdict;
  void* self = static_cast<void*>(this);
  const int32_t levelMin = manager_.getThreshold(kAdgmSignalLevelMin);
  const int32_t consecutive = manager_.getThreshold(kAdgmSignalLevelConsecutive);
  if (checkAdmFrequency(s.record_freq, true)) {
    v.state = kAdgmUplinkNoSound;
    v.category = 50;
    // The recording flag is looked at first: an interruption is named as the cause only while
    // recording is meant to be running.
    if (!s.recording) {
      v.reason = 51;
    } else if (manager_.recordInterrupted()) {
      v.reason = 54;
    }
    base::log(base::kLogError, "%s(%p): state %d, category %d, reason %d due to no record frequency", kAdgmUpTag, self,
              v.state, v.category, v.reason);
    return;
  }
  const bool nearInFrozen = checkConsecutive("near in signal level", previous ? previous->nearin_signal_level : 0,
                                             s.nearin_signal_level, nearInCounter_, consecutive, 0);
  // A frozen level alone is no fault; it must also be at or below the minimum. A steady level of
  // 30 passes, a steady 0 does not.
  if (nearInFrozen && s.nearin_signal_level <= levelMin) {
    v.state = kAdgmUplinkNoSound;
    v.category = 51;
    if (!s.recording) v.reason = 51;
    base::log(base::kLogError,
              "%s(%p): state %d, category %d, reason %d due to near in signal level %d consecutive cnt %d", kAdgmUpTag,
              self, v.state, v.category, v.reason, s.nearin_signal_level, nearInCounter_);
    return;
  }
  const bool nearOutFrozen =
      checkConsecutive("near out signal level", previous ? previous->nearout_signal_level : 0,
                       s.nearout_signal_level, nearOutCounter_, consecutive, 0);
  // Has to come before the next check, which would match the same zero level and report it as a
  // processing fault instead of expected silence.
  if (nearOutFrozen && s.nearout_signal_level == 0 && s.power_saving) {
    v = {kAdgmUplinkNoSound, 1, 55};
    base::log(base::kLogError, "%s(%p): state %d, category %d, reason %d due to ps enabled", kAdgmUpTag, self, v.state,
              v.category, v.reason);
    return;
  }
  if (nearOutFrozen && s.nearout_signal_level <= levelMin) {
    v.state = kAdgmUplinkNoSound;
    v.category = 52;
    base::log(base::kLogError,
              "%s(%p): state %d, category %d, reason %d due to near out signal level %d consecutive cnt %d", kAdgmUpTag,
              self, v.state, v.category, v.reason, s.nearout_signal_level, nearOutCounter_);
    return;
  }
  if (s.record_signal_volume == 0) {
    v = {kAdgmUplinkNoSound, 1, 52};
    base::log(base::kLogDebug, "%s(%p): state %d, category %d, reason %d due to record signal volume 0", kAdgmUpTag,
              self, v.state, v.category, v.reason);
    return;
  }
  if (s.mute_local) {
    v = {kAdgmUplinkNoSound, 1, 53};
    base::log(base::kLogDebug, "%s(%p): state %d, category %d, reason %d due to mute local", kAdgmUpTag, self, v.state,
              v.category, v.reason);
    return;
  }
  // Sound counts as sent only above 4 kbps and with at least one send stream. A connection rate of
  // 40 without a stream still falls through to the failure below.
  if (s.tx_bitrate > 4 && sendStreams > 0) {
    v = {0, 0, 0};
    return;
  }
  // With dtx on, a rate of 1 to 4 kbps is expected and is put down to dtx. A rate of 0 is a send
  // failure even then.
  if (s.tx_bitrate >= 1 && s.dtx_enabled) {
    v = {kAdgmUplinkNoSound, 1, 56};
  } else {
    v.state = kAdgmUplinkNoSound;
    v.category = 53;
    // A lost connection takes precedence over poor quality. If neither holds, the reason keeps its
    // default value.
    if (s.connection_lost) {
      v.reason = 2;
    } else if (s.poor_network_qos) {
      v.reason = 1;
    }
  }
  base::log(base::kLogError,
            "%s(%p): state %d, category %d, reason %d due to dtx %d, send bitrate %d, audio send stream size %zu",
            kAdgmUpTag, self, v.state, v.category, v.reason, s.dtx_enabled ? 1 : 0, s.tx_bitrate, sendStreams);
}

// ---- AudioDiagnosticModuleDownlink ---------------------------------------------------

AudioDiagnosticModuleDownlink::AudioDiagnosticModuleDownlink(AudioDiagnosticQueries& manager)
    : AudioDiagnosticModuleUpDownBase(1, manager) {
  base::log(base::kLogInfo, "%s(%p): AudioDiagnosticModuleDownlink ctor", kAdgmDownTag, static_cast<void*>(this));
}

AudioDiagnosticModuleDownlink::~AudioDiagnosticModuleDownlink() {
  base::log(base::kLogInfo, "%s(%p): AudioDiagnosticModuleDownlink ~dtor", kAdgmDownTag, static_cast<void*>(this));
  analyzer_.reset();
}

// The analyzer object survives, but after an update it expects a tick of at least 1. Restarting at
// 0 therefore makes it discard its old history on its next update.
void AudioDiagnosticModuleDownlink::reset() {
  AudioDiagnosticModuleUpDownBase::reset();
  tick_ = 0;
  farInCounter_ = 0;
  enabled_ = false;
}

bool AudioDiagnosticModuleDownlink::update(const AudioDiagnosticInput& input) {
  if (!refreshEnabled(manager_.isDownlinkEnabled(), enabled_, "downlink")) return false;
  if (!checkStatsSizes(input)) return false;
  void* self = static_cast<void*>(this);
  const DiagAudioTransportStats& transport = input.audioTransport.front();
  // Points into the sample history, so it may be used only until pushSample below, which can drop
  // old samples.
  const auto* previous = static_cast<const DownlinkDiagnosticSample*>(previousSample());
  auto s = std::make_shared<DownlinkDiagnosticSample>();
  s->playback_freq = transport.playbackFrequency;
  s->farin_signal_level = transport.farInSignalLevel;
  s->playout_signal_volume = transport.playoutSignalVolume;
  s->mute_remote_peers = manager_.areRemotesMuted();
  s->connection_lost = manager_.isConnectionLost();
  const int32_t quality = input.call.front().downlinkQuality;
  s->poor_network_qos = quality > 2 && !s->mute_remote_peers;
  if (s->poor_network_qos) {
    base::log(base::kLogInfo, "%s(%p): poor downlink qos %d", kAdgmDownTag, self, quality);
  }
  s->rx_bitrate = input.connection.front().audioReceiveKbps;

  // Fetched once before the loop, so the peers of one sample are all judged from the same set of
  // rates.
  const std::map<uint32_t, int32_t> bitrates = manager_.getRemoteRxBitrates();
  const int32_t lossThreshold = manager_.getThreshold(kAdgmPoorLossRate);
  s->peers.reserve(input.remoteLevels.size());
  // The level list decides which peers exist. The statistics list only adds volume and loss to
  // them, first match by uid, and an entry there without a level is ignored.
  for (const DiagRemoteAudioLevel& level : input.remoteLevels) {
    PeerDiagnosticRecord peer;
    peer.uid = level.uid;
    peer.signal_level = level.farInSignalLevel;
    for (const DiagRemoteAudioStats& stats : input.remoteAudio) {
      if (stats.uid == level.uid) {
        peer.playout_volume = stats.playoutVolume;
        peer.audio_loss_rate = stats.audioLossRate;
        break;
      }
    }
    auto rate = bitrates.find(level.uid);
    // A missing rate becomes -1, not 0. With a loss of 0, a rate of 0 would be judged as filtered
    // out, while -1 leaves the peer unjudged.
    peer.rx_bitrate = rate != bitrates.end() ? rate->second : -1;
    if (previous != nullptr) {
      auto before = std::find_if(previous->peers.begin(), previous->peers.end(),
                                 [&peer](const PeerDiagnosticRecord& p) { return p.uid == peer.uid; });
      if (before != previous->peers.end()) {
        // The count moves from sample to sample by copying, as each update builds new peer
        // records. It feeds the log lines and not the verdict; the warning starts once the
        // previous count has reached 5.
        if (before->signal_level == peer.signal_level) {
          peer.signal_level_consecutive_cnt =
              before->signal_level_consecutive_cnt < INT32_MAX ? before->signal_level_consecutive_cnt + 1 : INT32_MAX;
          if (before->signal_level_consecutive_cnt > 4) {
            base::log(base::kLogWarning,
                      "%s: uid %u far in signal value new_value %d consecutive_cnt %d, playout volume %d", kAdgmDownTag,
                      peer.uid, peer.signal_level, peer.signal_level_consecutive_cnt, peer.playout_volume);
          }
        }
      } else {
        base::log(base::kLogInfo, "%s(%p): new remote uid %u, signal_level %d, playout_volume %d inserted", kAdgmDownTag,
                  self, peer.uid, peer.signal_level, peer.playout_volume);
      }
    } else {
      base::log(base::kLogInfo,
                "%s(%p): new remote uid %u, signal_level %d, playout_volume %d inserted for brand-new list", kAdgmDownTag,
                self, peer.uid, peer.signal_level, peer.playout_volume);
    }
    peer.verdict = peerDiagnosticVerdict(peer.uid, peer.rx_bitrate, peer.audio_loss_rate, lossThreshold,
                                         s->connection_lost, s->poor_network_qos);
    s->peers.push_back(peer);
  }
  if (previous != nullptr) {
    for (const PeerDiagnosticRecord& old : previous->peers) {
      const bool kept = std::any_of(s->peers.begin(), s->peers.end(),
                                    [&old](const PeerDiagnosticRecord& p) { return p.uid == old.uid; });
      if (!kept) base::log(base::kLogInfo, "%s(%p): obsolete remote uid %u removed", kAdgmDownTag, self, old.uid);
    }
  }
  const uint32_t word = input.deviceState.front().speakerWord;
  // A word below 0x1000000 counts as muted whatever its other bits say; from there on bit 0x80
  // decides. So 0x1000000 is not muted, while 0x1000080 and 0xFFFFFF are.
  s->speaker_muted = word < 0x1000000u ? true : (word & 0x80u) != 0;
  // Debug mode forces healthy device values and a failed verdict on each peer, so that decide can
  // reach the analyzer with something to report. Muted remotes, an empty peer list or peers that
  // all have volume 0 still end decide earlier.
  if (manager_.getThreshold(kAdgmDebugMode) > 0) {
    s->playback_freq = 50;
    s->playout_signal_volume = 90;
    s->speaker_muted = false;
    for (PeerDiagnosticRecord& p : s->peers) p.verdict = {kAdgmDownlinkNoSound, 101, -1};
  }
  base::log(base::kLogDebug,
            "%s: playback_freq %d, mute_remote_peers %d, rx_bitrate %d, connection_lost %d, poor_network_qos %d, "
            "farin_signal_level %d, playout_signal_volume %d, speaker_muted %d, peers size %zu",
            kAdgmDownTag, s->playback_freq, s->mute_remote_peers, s->rx_bitrate, s->connection_lost, s->poor_network_qos,
            s->farin_signal_level, s->playout_signal_volume, s->speaker_muted, s->peers.size());
  for (const PeerDiagnosticRecord& p : s->peers) {
    base::log(base::kLogDebug,
              "%s: uid %u, signal_level %d, signal_level_consecutive_cnt %d, playout_volume %d, rx_bitrate %d, "
              "audio_loss_rate %d, state %d, category %d, reason %d",
              kAdgmDownTag, p.uid, p.signal_level, p.signal_level_consecutive_cnt, p.playout_volume, p.rx_bitrate,
              p.audio_loss_rate, p.verdict.state, p.verdict.category, p.verdict.reason);
  }
  decide(*s, previous);
  pushSample(std::move(s));
  // Counts judged inputs, including those where decide returned before the analyzer. If update 7
  // is muted, the analyzer still expects 7 when 8 arrives, and so notices the gap.
  ++tick_;
  return true;
}

// Checks the causes that silence the whole playout first and looks at single peers only when none
// applies. Each return above the analyzer call also breaks its run of consecutive ticks.
void AudioDiagnosticModuleDownlink::decide(DownlinkDiagnosticSample& s, const DownlinkDiagnosticSample* previous) {
  DiagnosticVerdict& v = s.verdict;
  void* self = static_cast<void*>(this);
  if (checkAdmFrequency(s.playback_freq, false)) {
    v.state = kAdgmDownlinkNoSound;
    v.category = 100;
    if (manager_.playoutInterrupted()) v.reason = 104;
    base::log(base::kLogError, "%s(%p): state %d, category %d, reason %d due to no playback frequency", kAdgmDownTag,
              self, v.state, v.category, v.reason);
    return;
  }
  if (s.mute_remote_peers) {
    v = {kAdgmDownlinkNoSound, 1, 100};
    base::log(base::kLogDebug, "%s(%p): state %d, category %d, reason %d due to mute remotes", kAdgmDownTag, self,
              v.state, v.category, v.reason);
    return;
  }
  // The test for an empty list is needed because all_of is true for no elements; without it,
  // having no peers would be reported as volume 0.
  const bool allSilent =
      !s.peers.empty() && std::all_of(s.peers.begin(), s.peers.end(),
                                      [](const PeerDiagnosticRecord& p) { return p.playout_volume <= 0; });
  if (s.playout_signal_volume == 0 || allSilent) {
    v = {kAdgmDownlinkNoSound, 1, 102};
    base::log(base::kLogDebug, "%s(%p): state %d, category %d, reason %d due to playout signal volume 0", kAdgmDownTag,
              self, v.state, v.category, v.reason);
    return;
  }
  if (s.speaker_muted) {
    v = {kAdgmDownlinkNoSound, 1, 103};
    base::log(base::kLogDebug, "%s(%p): state %d, category %d, reason %d due to speaker muted", kAdgmDownTag, self,
              v.state, v.category, v.reason);
    return;
  }
  if (s.peers.empty()) {
    // Dropping the analyzer discards its last result as well, so currentState goes back to the
    // base class's jitter hold.
    analyzer_.reset();
    v = {kAdgmDownlinkNoSound, 1, 101};
    base::log(base::kLogDebug, "%s(%p): state %d, category %d, reason %d due to no peer attached", kAdgmDownTag, self,
              v.state, v.category, v.reason);
    return;
  }
  // The window is read only when the analyzer is created, and that analyzer stays in use until the
  // peer list is empty.
  if (!analyzer_) analyzer_ = std::make_unique<PeerStateAnalyzer>(manager_.getThreshold(kAdgmStateJitter));
  analyzer_->update(s.peers, tick_);
  DiagnosticVerdict byPeers;
  if (analyzer_->result(byPeers)) {
    v = byPeers;
    base::log(base::kLogError, "%s(%p): state %d, category %d, reason %d by peer state analyzer", kAdgmDownTag, self,
              v.state, v.category, v.reason);
    return;
  }
  // Runs only if no peer verdict has held. The limit is the jitter threshold, so at 3 the fifth
  // repeat is the first to count as frozen.
  const bool farInFrozen = checkConsecutive("far in signal level", previous ? previous->farin_signal_level : 0,
                                            s.farin_signal_level, farInCounter_, manager_.getThreshold(kAdgmStateJitter), 0);
  if (farInFrozen && s.farin_signal_level <= manager_.getThreshold(kAdgmSignalLevelMin)) {
    v = {kAdgmDownlinkNoSound, 102, 0};
    base::log(base::kLogInfo,
              "%s(%p): state %d, category %d, reason %d due to far in signal level %d consecutive cnt %d", kAdgmDownTag,
              self, v.state, v.category, v.reason, s.farin_signal_level, farInCounter_);
    return;
  }
  // Also reached while a peer's failure has not yet lasted the window: with a window of 3, its
  // first two updates can still end here as ok.
  v = {0, 0, 0};
}

// A peer result has already been held over the analyzer's window, so the newest verdict is passed
// on without a second jitter hold. Storing it in reported_ gives the base path the right value to
// compare with later. `force` tells the caller that the set of failing peers or their verdicts
// changed, which the single combined verdict may not show.
bool AudioDiagnosticModuleDownlink::currentState(int32_t& state, int32_t& category, int32_t& reason, bool& force) {
  if (analyzer_ && analyzer_->hasResult() && !samples_.empty()) {
    reported_ = samples_.back()->verdict;
    state = reported_.state;
    category = reported_.category;
    reason = reported_.reason;
    force = analyzer_->resultChanged();
    return true;
  }
  return AudioDiagnosticModuleUpDownBase::currentState(state, category, reason, force);
}

// Builds a JSON object. With a peer result it has one entry per failing peer, such as
// "12":"downlink.noSound.decodeError.unknown"; otherwise, and on quit, a single entry holds the
// text for the whole downlink.
std::string AudioDiagnosticModuleDownlink::describeState(bool quit) {
  std::string out = "{";
  if (!quit && analyzer_ && analyzer_->hasResult()) {
    bool first = true;
    for (const auto& [uid, verdict] : analyzer_->entries()) {
      if (!first) out += ',';
      first = false;
      out += diagJsonString(std::to_string(uid)) + ":" +
             diagJsonString(describeDiagnosticState(1, verdict.state, verdict.category, verdict.reason));
    }
  } else {
    out += diagJsonString("") + ":" + diagJsonString(AudioDiagnosticModuleUpDownBase::describeState(quit));
  }
  out += '}';
  return out;
}

}  // namespace zorva::audio
