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

// The limit is inclusive: 10 is accepted, 9 is refused with -2.
constexpr int kMinSpectrumIntervalMs = 10;

}  // namespace

// The interval is checked first, so one that is too short gives -2 even when there is no monitor,
// which otherwise gives -1.
int AudioStreamManager::enableAudioSpectrumMonitor(int intervalMs) {
  if (intervalMs < kMinSpectrumIntervalMs) return -2;
  return spectrum_ ? spectrum_->setInterval(intervalMs) : -1;
}

int AudioStreamManager::disableAudioSpectrumMonitor() {
  if (spectrum_) spectrum_->disable();
  return 0;
}

int AudioStreamManager::registerAudioSpectrumObserver(IAudioSpectrumObserver* observer,
                                                      void (*release)(IAudioSpectrumObserver*)) {
  return spectrum_ ? spectrum_->registerObserver(observer, release) : -1;
}

int AudioStreamManager::unregisterAudioSpectrumObserver(IAudioSpectrumObserver* observer) {
  return spectrum_ ? spectrum_->unregisterObserver(observer) : -1;
}

// A null track reports a removal, any other an addition. Both go through the main queue.
void AudioStreamManager::postSpectrumTrack(uint32_t uid, const RemoteTrack& track) {
  if (!spectrum_ || !ref_) return;
  audio::AudioSpectrumMonitor* monitor = spectrum_.get();
  // The account is resolved now, not when the task runs; a removal needs only the uid.
  std::string account = track ? accountOf(uid) : std::string();
  // This reference keeps the track alive until the queued task is done with it.
  zorva_refptr<IRemoteAudioTrack> held(track.get());
  base::runOnQueue(xpal_mpq_main(), ref_->refId(), track ? "spectrumTrackAdded" : "spectrumTrackRemoved",
                   [monitor, uid, account = std::move(account), held](uint64_t, void* robj) {
                     // A free-only run must leave before touching monitor, a raw pointer that does
                     // not keep its object alive.
                     if (base::isFreeOnly(robj)) return;
                     if (held) {
                       monitor->onRemoteTrackAdded(uid, account, held);
                     } else {
                       monitor->onRemoteTrackRemoved(uid);
                     }
                   });
}

}  // namespace zorva::rtc
