#include "rtc/connection/rtc_service_classes.h"

#include "audio/tracks/local_audio_track_factory.h"
#include "audio/audio_engine.h"
#include "rtc/connection/connection_companions.h"
#include "rtc/connection/rtc_connection_impl.h"
#include "rtc/connection/stream_connection_adapter.h"
#include "rtc/data_channel/data_channel_media_factory.h"
#include "rtc/media_engine_manager.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "service/service_media.h"
#include "service/service_seams.h"

namespace zorva::rtc {

void installRtcServiceClasses() {
  installRtcConnectionClass();
  installStreamConnectionAdapter();
  // Kept to exit: the service may hand out channels until the process ends.
  // The data channels' factory wraps the local tracks', which wraps the
  // default one.
  static audio::LocalAudioTrackMediaFactory* const tracks = new audio::LocalAudioTrackMediaFactory(
      service::defaultServiceMediaFactory(), &globalMediaNodeFactory);
  static data_channel::DataChannelMediaFactory* const factory =
      new data_channel::DataChannelMediaFactory(*tracks);
  // A factory installed by someone else (an embedder, a test) stays.
  if (&service::serviceMediaFactory() == &service::defaultServiceMediaFactory()) {
    service::setServiceMediaFactory(factory);
  }
}

void registerRtcServiceClasses() {
  service::setServiceStartHook(&installRtcServiceClasses);
  RtcGlobals::setDefaultMediaNodeFactoryMaker(&makeMediaNodeFactoryMember);
  // The frame tracks decode with the running engine's decoders.
  audio::setEncodedFrameDecoderFactorySource(
      []() -> std::shared_ptr<webrtc::AudioDecoderFactory> {
        auto* manager =
            dynamic_cast<MediaEngineManager*>(RtcGlobals::instance().mediaEngineManager().get());
        audio::IAudioEngine* engine = manager != nullptr ? manager->engine() : nullptr;
        return engine != nullptr ? engine->GetAudioDecoderFactory() : nullptr;
      });
  installMediaEngineManager();
  // The service's start makes the engine's collector before its media
  // engine, whose state and device module register as the engine starts.
  RtcGlobals::setDefaultStatsCollectorFactory(&createRtcStatsCollector);
}

}  // namespace zorva::rtc
