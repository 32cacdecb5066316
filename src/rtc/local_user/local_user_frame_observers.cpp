// The local user's frame observer operations: the formats of the taps, the
// observer's registration and the mixed track switch, all on the main
// queue where the stream manager keeps the taps; and the video observer
// operations, which this engine does not support.
#include <cstddef>
#include <cstdint>

#include "commons/diag/trace_event.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/local_user/local_user_impl.h"
#include "service/main_queue_calls.h"
#include "tracer/api_logger.h"

namespace zorva::rtc {
namespace {

constexpr int kFrameObserverApiCategory = 0x80000;
constexpr int kNotSupported = -4;

}  // namespace

int LocalUserImpl::setPlaybackAudioFrameParameters(size_t numberOfChannels, uint32_t sampleRateHz,
                                                   int mode, int samplesPerCall, xpal_ref_t ares) {
  constexpr const char* kSignature =
      "int zorva::rtc::LocalUserImpl::setPlaybackAudioFrameParameters(size_t, uint32_t, "
      "zorva::media::RAW_AUDIO_FRAME_OP_MODE_TYPE, int, xpal_ref_t)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this,
                        "numberOfChannels:%zu, sampleRateHz:%u, samplesPerCall:%d",
                        numberOfChannels, sampleRateHz, samplesPerCall);
  return service::postOnMainWithAres(ref_->refId(), "setPlaybackAudioFrameParameters", ares,
                                     [this, numberOfChannels, sampleRateHz, mode, samplesPerCall] {
                                       return audioStreams_->setPlaybackAudioFrameParameters(
                                           numberOfChannels, sampleRateHz, mode, samplesPerCall);
                                     });
}

int LocalUserImpl::setRecordingAudioFrameParameters(size_t numberOfChannels, uint32_t sampleRateHz,
                                                    int mode, int samplesPerCall, xpal_ref_t ares) {
  constexpr const char* kSignature =
      "int zorva::rtc::LocalUserImpl::setRecordingAudioFrameParameters(size_t, uint32_t, "
      "zorva::media::RAW_AUDIO_FRAME_OP_MODE_TYPE, int, xpal_ref_t)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this,
                        "numberOfChannels:%zu, sampleRateHz:%u, mode:%d, samplesPerCall %d",
                        numberOfChannels, sampleRateHz, mode, samplesPerCall);
  return service::postOnMainWithAres(ref_->refId(), "setRecordingAudioFrameParameters", ares,
                                     [this, numberOfChannels, sampleRateHz, mode, samplesPerCall] {
                                       return audioStreams_->setRecordingAudioFrameParameters(
                                           numberOfChannels, sampleRateHz, mode, samplesPerCall);
                                     });
}

int LocalUserImpl::setMixedAudioFrameParameters(size_t numberOfChannels, uint32_t sampleRateHz,
                                                int samplesPerCall, xpal_ref_t ares) {
  constexpr const char* kSignature =
      "int zorva::rtc::LocalUserImpl::setMixedAudioFrameParameters(size_t, uint32_t, int, "
      "xpal_ref_t)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this,
                        "numberOfChannels:%zu, sampleRateHz:%u, samplesPerCall:%d",
                        numberOfChannels, sampleRateHz, samplesPerCall);
  return service::postOnMainWithAres(ref_->refId(), "setMixedAudioFrameParameters", ares,
                                     [this, numberOfChannels, sampleRateHz, samplesPerCall] {
                                       return audioStreams_->setMixedAudioFrameParameters(
                                           numberOfChannels, sampleRateHz, samplesPerCall);
                                     });
}

int LocalUserImpl::setEarMonitoringAudioFrameParameters(bool enabled, size_t numberOfChannels,
                                                        uint32_t sampleRateHz, int mode,
                                                        int samplesPerCall, xpal_ref_t ares) {
  constexpr const char* kSignature =
      "int zorva::rtc::LocalUserImpl::setEarMonitoringAudioFrameParameters(bool, size_t, uint32_t, "
      "zorva::media::RAW_AUDIO_FRAME_OP_MODE_TYPE, int, xpal_ref_t)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this,
                        "enabled:%d numberOfChannels:%zu, sampleRateHz:%u, samplesPerCall:%d",
                        enabled ? 1 : 0, numberOfChannels, sampleRateHz, samplesPerCall);
  return service::postOnMainWithAres(
      ref_->refId(), "setEarMonitoringAudioFrameParameters", ares,
      [this, enabled, numberOfChannels, sampleRateHz, mode, samplesPerCall] {
        return audioStreams_->setEarMonitoringAudioFrameParameters(
            enabled, numberOfChannels, sampleRateHz, mode, samplesPerCall);
      });
}

int LocalUserImpl::setPlaybackAudioFrameBeforeMixingParameters(size_t numberOfChannels,
                                                               uint32_t sampleRateHz,
                                                               xpal_ref_t ares) {
  constexpr const char* kSignature =
      "int zorva::rtc::LocalUserImpl::setPlaybackAudioFrameBeforeMixingParameters(size_t, "
      "uint32_t, xpal_ref_t)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "numberOfChannels:%zu, sampleRateHz:%u", numberOfChannels,
                        sampleRateHz);
  return service::postOnMainWithAres(
      ref_->refId(), "setPlaybackAudioFrameBeforeMixingParameters", ares,
      [this, numberOfChannels, sampleRateHz] {
        return audioStreams_->setPlaybackAudioFrameBeforeMixingParameters(numberOfChannels,
                                                                          sampleRateHz);
      });
}

int LocalUserImpl::registerAudioFrameObserver(media::IAudioFrameObserverBase* observer,
                                              xpal_ref_t ares) {
  constexpr const char* kSignature =
      "int "
      "zorva::rtc::LocalUserImpl::registerAudioFrameObserver(zorva::media::IAudioFrameObserverBase*"
      ", xpal_ref_t)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "observer:%p", static_cast<void*>(observer));
  if (observer == nullptr) return -2;
  return service::postOnMainWithAres(
      ref_->refId(), "registerAudioFrameObserver", ares,
      [this, observer] { return audioStreams_->registerAudioFrameObserver(observer); });
}

int LocalUserImpl::unregisterAudioFrameObserver(media::IAudioFrameObserverBase* observer) {
  constexpr const char* kSignature =
      "int "
      "zorva::rtc::LocalUserImpl::unregisterAudioFrameObserver(zorva::media::"
      "IAudioFrameObserverBase*)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "observer:%p", static_cast<void*>(observer));
  if (observer == nullptr) return -2;
  return service::runOnMainAndWait(
      ref_->refId(), "unregisterAudioFrameObserver",
      [this, observer] { return audioStreams_->unregisterAudioFrameObserver(observer); }, -1);
}

int LocalUserImpl::EnableLocalMixedAudioTrack(zorva_refptr<ILocalAudioTrack> track, bool enable,
                                              bool mixLocal, bool mixRemote, xpal_ref_t ares) {
  if (!initialized_.load()) return -8;
  return service::postOnMainWithAres(ref_->refId(), "EnableLocalMixedAudioTrack", ares,
                                     [this, track, enable, mixLocal, mixRemote] {
                                       return audioStreams_->enableLocalMixedAudioTrack(
                                           track, enable, mixLocal, mixRemote);
                                     });
}

// ---- video (not supported) ----------------------------------------------------------------------

int LocalUserImpl::registerLocalVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer,
                                                          xpal_ref_t) {
  constexpr const char* kSignature =
      "int "
      "zorva::rtc::LocalUserImpl::registerLocalVideoEncodedFrameObserver(zorva::rtc::"
      "IVideoEncodedFrameObserver*, "
      "xpal_ref_t)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "observer:%p", static_cast<void*>(observer));
  return kNotSupported;
}

int LocalUserImpl::unregisterLocalVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer) {
  constexpr const char* kSignature =
      "int zorva::rtc::LocalUserImpl::unregisterLocalVideoEncodedFrameObserver(zorva::media::"
      "IVideoEncodedFrameObserver*)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "observer:%p", static_cast<void*>(observer));
  return kNotSupported;
}

int LocalUserImpl::forceNextIntraFrame(xpal_ref_t) {
  constexpr const char* kSignature =
      "int zorva::rtc::LocalUserImpl::forceNextIntraFrame(xpal_ref_t)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, nullptr);
  return kNotSupported;
}

int LocalUserImpl::registerVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer,
                                                     xpal_ref_t) {
  constexpr const char* kSignature =
      "int "
      "zorva::rtc::LocalUserImpl::registerVideoEncodedFrameObserver(zorva::rtc::"
      "IVideoEncodedFrameObserver*, "
      "xpal_ref_t)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "observer:%p", static_cast<void*>(observer));
  return kNotSupported;
}

int LocalUserImpl::unregisterVideoEncodedFrameObserver(IVideoEncodedFrameObserver* observer) {
  constexpr const char* kSignature =
      "int "
      "zorva::rtc::LocalUserImpl::unregisterVideoEncodedFrameObserver(zorva::rtc::"
      "IVideoEncodedFrameObserver*)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "observer:%p", static_cast<void*>(observer));
  return kNotSupported;
}

int LocalUserImpl::registerVideoFrameObserver(IVideoFrameObserver2* observer, xpal_ref_t) {
  constexpr const char* kSignature =
      "int "
      "zorva::rtc::LocalUserImpl::registerVideoFrameObserver(zorva::rtc::IVideoFrameObserver2*, "
      "xpal_ref_t)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "observer:%p", static_cast<void*>(observer));
  return kNotSupported;
}

int LocalUserImpl::unregisterVideoFrameObserver(IVideoFrameObserver2* observer) {
  constexpr const char* kSignature =
      "int "
      "zorva::rtc::LocalUserImpl::unregisterVideoFrameObserver(zorva::rtc::IVideoFrameObserver2*)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "observer:%p", static_cast<void*>(observer));
  return kNotSupported;
}

int LocalUserImpl::setVideoFrameObserver(IVideoFrameObserver* observer) {
  constexpr const char* kSignature =
      "int zorva::rtc::LocalUserImpl::setVideoFrameObserver(zorva::rtc::IVideoFrameObserver*)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "observer:%p", static_cast<void*>(observer));
  return kNotSupported;
}

int LocalUserImpl::setExtendPlatformRenderer(IVideoFrameObserver* renderer) {
  constexpr const char* kSignature =
      "int zorva::rtc::LocalUserImpl::setExtendPlatformRenderer(zorva::rtc::IVideoFrameObserver*)";
  commons::ScopedTraceEvent trace(kFrameObserverApiCategory, kSignature);
  tracer::ApiLogger api(kSignature, this, "renderer:%p", static_cast<void*>(renderer));
  return kNotSupported;
}

}  // namespace zorva::rtc
