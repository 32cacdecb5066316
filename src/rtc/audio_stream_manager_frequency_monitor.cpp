// The audio stream manager's spectrum monitor: its switches, its observers
// and the remote tracks it watches. Main queue.
#include <string>
#include <utility>

#include "audio/audio_state.h"
#include "audio/tracks/audio_frequency_monitor.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "rtc/audio_stream_manager.h"

namespace zorva::rtc {
namespace {

constexpr int kMinSpectrumIntervalMs = 10;

}  // namespace

// Made when the application first asks for it: it owns a task and a timer,
// which a manager made where no queues run (in tests) cannot have. It
// learns the tracks that came before it.
audio::AudioSpectrumMonitor& AudioStreamManager::spectrumMonitor() {
  if (!spectrum_) {
    spectrum_ = std::make_unique<audio::AudioSpectrumMonitor>(record_.audioState ? record_.audioState->uplinkProcessor()
                                                                                 : nullptr);
    for (auto& [uid, track] : remoteTracksCopy()) {
      spectrum_->onRemoteTrackAdded(uid, accountOf(uid), zorva_refptr<IRemoteAudioTrack>(track.get()));
    }
  }
  return *spectrum_;
}

int AudioStreamManager::enableAudioSpectrumMonitor(int intervalMs) {
  if (intervalMs < kMinSpectrumIntervalMs) return -2;
  return spectrumMonitor().setInterval(intervalMs);
}

int AudioStreamManager::disableAudioSpectrumMonitor() {
  if (spectrum_) spectrum_->disable();
  return 0;
}

int AudioStreamManager::registerAudioSpectrumObserver(IAudioSpectrumObserver* observer,
                                                      void (*release)(IAudioSpectrumObserver*)) {
  return spectrumMonitor().registerObserver(observer, release);
}

int AudioStreamManager::unregisterAudioSpectrumObserver(IAudioSpectrumObserver* observer) {
  return spectrum_ ? spectrum_->unregisterObserver(observer) : -2;
}

void AudioStreamManager::postSpectrumTrack(uint32_t uid, const RemoteTrack& track, bool added) {
  if (!ref_) return;
  std::string account = added ? accountOf(uid) : std::string();
  // The monitor, the frame observer taps and the mixed track are made and
  // read on the main queue only; queued work runs free-only once the
  // manager's reference is gone.
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), added ? "spectrumTrackAdded" : "spectrumTrackRemoved",
                   [this, uid, account = std::move(account), track, added](uint64_t, void* robj) {
                     if (base::isFreeOnly(robj)) return;
                     if (spectrum_) {
                       if (added) {
                         spectrum_->onRemoteTrackAdded(uid, account, zorva_refptr<IRemoteAudioTrack>(track.get()));
                       } else {
                         spectrum_->onRemoteTrackRemoved(uid);
                       }
                     }
                     tellFrameObservers(uid, track, added);
                     mixRemoteTrack(track, added);
                   });
}

}  // namespace zorva::rtc
