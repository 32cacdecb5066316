// The local user's audio volumes, option layers, scenario and noise
// suppression. The volumes act on the engine's transport, whose levels are
// atomics the audio threads read, so the direct calls run on the caller's
// thread; everything that changes the option layers or the send stream runs
// on the main queue, which owns them.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "audio/options/audio_options.h"
#include "base/log/log.h"
#include "commons/diag/trace_event.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/local_user/local_user_impl.h"
#include "service/main_queue_calls.h"
#include "tracer/api_logger.h"

namespace zorva::rtc {
namespace {

constexpr int kAudioControlsApiCategory = 0x80000;
// Scenarios 0..8; above them the call is refused before anything is posted.
constexpr uint32_t kMaxAudioScenario = 8;
// Bounds the profile check in setAudioEncoderConfiguration, so 0..6 pass. It is cast to unsigned
// there, which is why a negative profile counts as too large rather than as small.
constexpr int kMaxAudioProfile = 6;
constexpr char kVolumeTag[] = "[LUR]";
// Indication periods are whole tenths of a second.
constexpr int kIndicationStepMs = 100;
// Smoothing outside 0..10 is pulled to the nearer end, not refused: 25 is passed on as 10 and -3
// as 0.
constexpr int kMaxIndicationSmooth = 10;

// Volume indication ticks taken while the connection could not report,
// counted per thread so that a busy timer logs twice, not every time.
thread_local uint64_t wrongStateIndicationTicks = 0;

}  // namespace

// Posted, not waited for: the closure takes `volume` by value because it can run after this call
// has returned. The range is left to the stream manager, whose result belongs to the posted call.
int LocalUserImpl::adjustPlaybackSignalVolume(int volume, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kAudioControlsApiCategory,
                                  "int zorva::rtc::LocalUserImpl::adjustPlaybackSignalVolume(int, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::adjustPlaybackSignalVolume(int, xpal_ref_t)", this,
                        "volume:\"%d\"", volume);
  return service::postOnMainWithAres(ref_->refId(), "adjustPlaybackSignalVolume", ares,
                                     [this, volume] { return audioStreams_->adjustPlaybackSignalVolume(volume); });
}

// Waits for the main queue, so the closure may write into this frame's `value`. `*volume` is
// written whatever the result is: when nothing was read it gets 0, so a caller has to look at the
// result before trusting the level.
int LocalUserImpl::getPlaybackSignalVolume(int* volume) {
  commons::ScopedTraceEvent trace(kAudioControlsApiCategory,
                                  "int zorva::rtc::LocalUserImpl::getPlaybackSignalVolume(int*)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::getPlaybackSignalVolume(int*)", this, "volume:\"%p\"",
                        static_cast<const void*>(volume));
  if (volume == nullptr) return -2;
  int value = 0;
  const int result = service::runOnMainAndWait(
      ref_->refId(), "getPlaybackSignalVolume",
      [this, &value] { return audioStreams_->getPlaybackSignalVolume(&value); }, -1);
  *volume = value;
  return result;
}

// Unlike the playback volume this does not go through the main queue: the stream manager is called
// on the caller's thread and its result is returned at once.
int LocalUserImpl::adjustRecordingSignalVolume(int volume) {
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::adjustRecordingSignalVolume(int)", this, "volume:\"%d\"",
                        volume);
  // Checked before `audioStreams_` is touched, since no queue stands between this thread and the
  // stream manager here.
  if (!initialized_.load()) return -8;
  return audioStreams_->adjustRecordingSignalVolume(volume);
}

// Read on the caller's thread like its setter. The pointer is checked before the state, so a null
// `volume` gives -2 even on an uninitialized user; on -2 and -8 nothing is written.
int LocalUserImpl::getRecordingSignalVolume(int* volume) {
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::getRecordingSignalVolume(int*)", this, "volume:\"%p\"",
                        static_cast<const void*>(volume));
  if (volume == nullptr) return -2;
  if (!initialized_.load()) return -8;
  int value = 0;
  const int result = audioStreams_->getRecordingSignalVolume(&value);
  *volume = value;
  return result;
}

// Runs on the caller's thread as the recording volume does. `level` is not checked here; the
// stream manager's result is what the caller gets.
int LocalUserImpl::enableDownlinkNoiseGate(int level) {
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::enableDownlinkNoiseGate(int)", this, "noise_gate:\"%d\"",
                        level);
  if (!initialized_.load()) return -8;
  return audioStreams_->enableDownlinkNoiseGate(level);
}

// Scenario 8 is posted and 9 is refused with -4. The refusal goes through `ares` as well, so a
// caller waiting on it hears of a bad scenario the same way as of a posted one.
int LocalUserImpl::setAudioScenario(int scenario, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(kAudioControlsApiCategory,
                                  "int zorva::rtc::LocalUserImpl::setAudioScenario(AUDIO_SCENARIO_TYPE, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setAudioScenario(AUDIO_SCENARIO_TYPE, xpal_ref_t)", this,
                        "config:(scenario:%d)", scenario);
  // The option record holds the scenario unsigned: a negative one is as far
  // out of range as 255.
  if (static_cast<uint32_t>(scenario) > kMaxAudioScenario) return service::refuseWithAres(ref_->refId(), ares, -4);
  return service::postOnMainWithAres(ref_->refId(), "setAudioScenario", ares,
                                     [this, scenario] { return audioStreams_->setAudioScenario(scenario); });
}

// All four values are captured by copy for the later run and none is checked here. An
// uninitialized user gets -8 and nothing is posted.
int LocalUserImpl::SetAudioNsMode(bool enabled, int mode, int aggressiveness, int delayMode, xpal_ref_t ares) {
  if (!initialized_.load()) return -8;
  return service::postOnMainWithAres(ref_->refId(), "SetAudioNsMode", ares,
                                     [this, enabled, mode, aggressiveness, delayMode] {
                                       return audioStreams_->SetAudioNsMode(enabled, mode, aggressiveness, delayMode);
                                     });
}

// `options` is captured by reference without a copy, which holds only because the caller is kept
// waiting until the closure is done. Turning this into a post would need a copy of the options.
int LocalUserImpl::setAudioOptions(const audio::AudioOptions& options) {
  if (!initialized_.load()) return -8;
  return service::runOnMainAndWait(
      ref_->refId(), "setAudioOptions", [this, &options] { return audioStreams_->setAudioOptions(options); }, -1);
}

// The state is checked before the pointer, the other way round from getRecordingSignalVolume: a
// null `out` on an uninitialized user gives -8, not -2. The copy is made on the main queue, so it
// cannot catch the layers halfway through a change made there.
int LocalUserImpl::getAudioOptions(audio::AudioOptions* out) {
  if (!initialized_.load()) return -8;
  if (out == nullptr) return -2;
  return service::runOnMainAndWait(
      ref_->refId(), "getAudioOptions", [this, out] { return audioStreams_->copyAudioOptions(out); }, -1);
}

// Waits like setAudioOptions, so `options` can stay a reference; `index` goes to the stream
// manager unchecked.
int LocalUserImpl::enableAiAudioExtensions(const audio::AudioOptions& options, int index) {
  if (!initialized_.load()) return -8;
  return service::runOnMainAndWait(
      ref_->refId(), "enableAiAudioExtensions",
      [this, &options, index] { return audioStreams_->enableAiAudioExtensions(options, index); }, -1);
}

// The interval is passed on as given, with no rounding or lower bound here, unlike the period of
// the volume indication.
int LocalUserImpl::enableAudioSpectrumMonitor(int intervalInMS, xpal_ref_t ares) {
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::enableAudioSpectrumMonitor(int, xpal_ref_t)", this,
                        "intervalInMS:%d", intervalInMS);
  return service::postOnMainWithAres(ref_->refId(), "enableAudioSpectrumMonitor", ares, [this, intervalInMS] {
    return audioStreams_->enableAudioSpectrumMonitor(intervalInMS);
  });
}

int LocalUserImpl::disableAudioSpectrumMonitor(xpal_ref_t ares) {
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::disableAudioSpectrumMonitor(xpal_ref_t)", this, nullptr);
  return service::postOnMainWithAres(ref_->refId(), "disableAudioSpectrumMonitor", ares,
                                     [this] { return audioStreams_->disableAudioSpectrumMonitor(); });
}

// Only the two pointers are captured, so the observer must stay alive at least until the posted
// registration has run. `release` travels with the observer into the stream manager; nothing here
// calls it.
int LocalUserImpl::registerAudioSpectrumObserver(IAudioSpectrumObserver* observer,
                                                 void (*release)(IAudioSpectrumObserver*), xpal_ref_t ares) {
  tracer::ApiLogger api(
      "int zorva::rtc::LocalUserImpl::registerAudioSpectrumObserver(IAudioSpectrumObserver*, void(*)(IAudioSpectrumObserver*), xpal_ref_t)",
      this, "observer:%p", static_cast<void*>(observer));
  if (observer == nullptr) return -2;
  return service::postOnMainWithAres(ref_->refId(), "registerAudioSpectrumObserver", ares, [this, observer, release] {
    return audioStreams_->registerAudioSpectrumObserver(observer, release);
  });
}

// Waits, unlike the registration, so the caller gets the stream manager's own result for this
// observer instead of only having the removal queued.
int LocalUserImpl::unregisterAudioSpectrumObserver(IAudioSpectrumObserver* observer) {
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::unregisterAudioSpectrumObserver(IAudioSpectrumObserver*)",
                        this, "observer:%p", static_cast<void*>(observer));
  if (observer == nullptr) return -2;
  return service::runOnMainAndWait(
      ref_->refId(), "unregisterAudioSpectrumObserver",
      [this, observer] { return audioStreams_->unregisterAudioSpectrumObserver(observer); }, -1);
}

// Tests the stream manager itself instead of `initialized_`: what matters is that there is an
// object for the closure to call.
int LocalUserImpl::setExternalAudioSinkMix(bool enabled) {
  if (!audioStreams_) return -8;
  return service::runOnMainAndWait(
      ref_->refId(), "setExternalAudioSinkMix",
      [this, enabled] { return audioStreams_->setExternalAudioSinkMix(enabled); }, -1);
}

// The id is copied into a string owned by the closure, because the caller's buffer may be gone by
// the time the main queue runs it. The null check has to come before that copy, as a std::string
// cannot be built from null.
int LocalUserImpl::adjustUserPlaybackSignalVolume(const char* userId, int volume, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(
      kAudioControlsApiCategory,
      "int zorva::rtc::LocalUserImpl::adjustUserPlaybackSignalVolume(user_id_t, int, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::adjustUserPlaybackSignalVolume(user_id_t, int, xpal_ref_t)",
                        this, "uid:\"%s\",volume:\"%d\"", userId != nullptr ? userId : "", volume);
  if (userId == nullptr) return -2;
  return service::postOnMainWithAres(ref_->refId(), "adjustUserPlaybackSignalVolume", ares,
                                     [this, user = std::string(userId), volume] {
                                       return audioStreams_->adjustUserPlaybackSignalVolume(user.c_str(), volume);
                                     });
}

// Here the raw `userId` and `volume` can be handed over, since the caller, and with it both
// buffers, waits for the closure. The stream manager writes `*volume` itself; this method puts no
// default there.
int LocalUserImpl::getUserPlaybackSignalVolume(const char* userId, int* volume) {
  commons::ScopedTraceEvent trace(kAudioControlsApiCategory,
                                  "int zorva::rtc::LocalUserImpl::getUserPlaybackSignalVolume(user_id_t, int*)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::getUserPlaybackSignalVolume(user_id_t, int*)", this,
                        "uid:\"%s\",volume:\"%p\"", userId != nullptr ? userId : "", static_cast<const void*>(volume));
  if (userId == nullptr || volume == nullptr) return -2;
  return service::runOnMainAndWait(
      ref_->refId(), "getUserPlaybackSignalVolume",
      [this, userId, volume] { return audioStreams_->getUserPlaybackSignalVolume(userId, volume); }, -1);
}

// Of the whole configuration only the profile is used, and it alone is captured, so `config` need
// not outlive the call.
int LocalUserImpl::setAudioEncoderConfiguration(const AudioEncoderConfiguration& config, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(
      kAudioControlsApiCategory,
      "int zorva::rtc::LocalUserImpl::setAudioEncoderConfiguration(const AudioEncoderConfiguration&, xpal_ref_t)");
  tracer::ApiLogger api(
      "int zorva::rtc::LocalUserImpl::setAudioEncoderConfiguration(const AudioEncoderConfiguration&, xpal_ref_t)", this,
      "config:(audioProfile:%d)", config.audioProfile);
  // The cast makes one comparison cover both ends: -1 becomes 4294967295 and is refused like 7,
  // while 6 still passes.
  if (static_cast<uint32_t>(config.audioProfile) > static_cast<uint32_t>(kMaxAudioProfile)) {
    return service::refuseWithAres(ref_->refId(), ares, -4);
  }
  return service::postOnMainWithAres(ref_->refId(), "setAudioEncoderConfiguration", ares,
                                     [this, profile = config.audioProfile] {
                                       audioStreams_->setAudioEncoderConfiguration(profile);
                                       // The posted call always ends with 0, so `ares` learns that
                                       // the profile was handed over, not what the stream manager
                                       // made of it.
                                       return 0;
                                     });
}

// The arguments are judged inside the closure, not before the post, because a bad interval has
// work to do there: it stops the running timer. The timer and its stored period are touched on the
// main queue only, which is why they need no lock.
int LocalUserImpl::setAudioVolumeIndicationParameters(int intervalInMS, int smooth, bool reportVad, xpal_ref_t ares) {
  commons::ScopedTraceEvent trace(
      kAudioControlsApiCategory,
      "int zorva::rtc::LocalUserImpl::setAudioVolumeIndicationParameters(int, int, bool, xpal_ref_t)");
  tracer::ApiLogger api("int zorva::rtc::LocalUserImpl::setAudioVolumeIndicationParameters(int, int, bool, xpal_ref_t)",
                        this, "intervalInMS:%d, smooth:%d, reportVad:%d", intervalInMS, smooth, reportVad ? 1 : 0);
  return service::postOnMainWithAres(
      ref_->refId(), "setAudioVolumeIndicationParameters", ares, [this, intervalInMS, smooth, reportVad] {
        // Zero or a negative interval is how the indication is switched off. The result is -2
        // although the timer has been stopped, and `smooth` and `reportVad` are not passed on.
        if (intervalInMS <= 0) {
          base::log(base::kLogInfo, "%s: cancel indicated timer for wrong interval", kVolumeTag);
          volumeIndicationTimer_.reset();
          // A rounded interval is at least 100, so 0 differs from every one of them and the next
          // valid call makes a timer. Were the old 200 left here, a later request for 200 would
          // look unchanged and no timer would start.
          volumeIndicationInterval_ = 0;
          return -2;
        }
        // In 64 bits: INT_MAX rounds up past what an int holds.
        const int64_t rounded =
            (static_cast<int64_t>(intervalInMS) + kIndicationStepMs - 1) / kIndicationStepMs * kIndicationStepMs;
        // Rounds up, then caps at the largest whole step an int holds: 1 gives 100, 200 stays 200,
        // 250 gives 300, and INT_MAX rounds to 2147483700 and is cut to 2147483600.
        const int interval = static_cast<int>(std::min<int64_t>(rounded, INT32_MAX / kIndicationStepMs * kIndicationStepMs));
        // Compared after rounding, so 210 followed by 300 keeps the running timer and its phase.
        // Repeated calls with the same period therefore do not keep pushing the next indication
        // away.
        if (interval != volumeIndicationInterval_) {
          volumeIndicationInterval_ = interval;
          volumeIndicationTimer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onVolumeIndicationTimer(); },
                                                                     static_cast<uint64_t>(interval), xpal_mpq_main(),
                                                                     true);
        }
        // Reached with or without a new timer, so smoothing and voice detection can be changed
        // while the period stays.
        return audioStreams_->setAudioVolumeIndicationParameters(std::clamp(smooth, 0, kMaxIndicationSmooth),
                                                                 reportVad);
      });
}

// One tick of the indication. It asks the stream manager for volumes unless the connection is
// disconnected or failed; having no connection at all counts as disconnected, and is logged with
// conn id 0.
void LocalUserImpl::onVolumeIndicationTimer() {
  const int state = config_.connection != nullptr ? config_.connection->getState() : kConnectionStateDisconnected;
  if (state == kConnectionStateDisconnected || state == kConnectionStateFailed) {
    const uint32_t connId = config_.connection != nullptr ? config_.connection->getConnId() : 0;
    if (wrongStateIndicationTicks == 0) {
      base::log(base::kLogWarning, "%s onAudioVolumeIndicationTimer in wrong state %d, conn id %u", kVolumeTag, state,
                connId);
    } else if (wrongStateIndicationTicks == 1) {
      base::log(base::kLogWarning,
                "%s onAudioVolumeIndicationTimer in wrong state %d, conn id %u (ignore to avoid too many logs)",
                kVolumeTag, state, connId);
    }
    // Shared by all local users ticking on this thread and never set back to 0, so the two
    // warnings come once per thread, not once per user or per disconnect.
    ++wrongStateIndicationTicks;
    // Only this tick is dropped. The timer keeps running, so indications resume by themselves once
    // the connection leaves these states.
    return;
  }
  audioStreams_->pollVolumeIndication();
}

// The engine switches: what they change is read on the main queue, so they
// run there while the caller waits; the stream manager's own results (-2
// for uid 0, say) are not the caller's.
namespace {
// Runs `body` on the main queue and always gives 0, dropping the result of the wait too: 0 tells
// the caller nothing about whether the switch took effect. `body` is held by reference, and the
// switches below capture their arguments with [&]; both rely on the wait.
template <typename Body>
int runSwitch(xpal_ref_t owner, const char* name, Body body) {
  service::runOnMainAndWait(
      owner, name,
      [&body] {
        body();
        return 0;
      },
      0);
  return 0;
}
}  // namespace

int LocalUserImpl::setPlayoutEnabled(bool enabled) {
  return runSwitch(ref_->refId(), "setPlayoutEnabled", [&] { audioStreams_->setPlayoutEnabled(enabled); });
}
// A uid the stream manager refuses still gives 0 here, so a caller cannot find a wrong uid from
// the result.
int LocalUserImpl::setPlayoutUserAnonymous(unsigned int uid, bool anonymous) {
  return runSwitch(ref_->refId(), "setPlayoutUserAnonymous",
                   [&] { audioStreams_->setPlayoutUserAnonymous(uid, anonymous); });
}
int LocalUserImpl::muteRemoteFromTimestamp(unsigned int uid, unsigned int timestamp) {
  return runSwitch(ref_->refId(), "muteRemoteFromTimestamp",
                   [&] { audioStreams_->muteRemoteFromTimestamp(uid, timestamp); });
}
int LocalUserImpl::unmuteRemoteFromTimestamp(unsigned int uid, unsigned int timestamp) {
  return runSwitch(ref_->refId(), "unmuteRemoteFromTimestamp",
                   [&] { audioStreams_->unmuteRemoteFromTimestamp(uid, timestamp); });
}
// `percent` is not checked or clamped on the way, and a value the stream manager rejects goes
// unnoticed by the caller.
int LocalUserImpl::adjustAudioAcceleration(unsigned int uid, int percent) {
  return runSwitch(ref_->refId(), "adjustAudioAcceleration",
                   [&] { audioStreams_->adjustAudioAcceleration(uid, percent); });
}
int LocalUserImpl::adjustAudioDeceleration(unsigned int uid, int percent) {
  return runSwitch(ref_->refId(), "adjustAudioDeceleration",
                   [&] { audioStreams_->adjustAudioDeceleration(uid, percent); });
}
int LocalUserImpl::enableAudioNtpBroadcast(bool enabled) {
  return runSwitch(ref_->refId(), "enableAudioNtpBroadcast", [&] { audioStreams_->enableNtpBroadcast(enabled ? 1 : 0); });
}
int LocalUserImpl::enableAudioNtpAudience(bool enabled) {
  return runSwitch(ref_->refId(), "enableAudioNtpAudience", [&] { audioStreams_->enableNtpAudience(enabled ? 1 : 0); });
}
int LocalUserImpl::enableAudioNtpStablePlayout(bool enabled) {
  return runSwitch(ref_->refId(), "enableAudioNtpStablePlayout",
                   [&] { audioStreams_->enableNtpStablePlayout(enabled ? 1 : 0); });
}
// The value reaches the receive stream option of the stream manager unchanged and unchecked.
int LocalUserImpl::setRemoteAudioStreamsParameter(int value) {
  return runSwitch(ref_->refId(), "setRemoteAudioStreamsParameter",
                   [&] { audioStreams_->setReceiveStreamOption(value); });
}

}  // namespace zorva::rtc
