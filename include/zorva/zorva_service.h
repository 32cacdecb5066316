// The engine's service object as applications see it, and the exported
// engine functions.
//
// Codes of the service: 0 success, -1 a task cannot be posted or bound, -2
// invalid argument, -3 initialisation in progress or the environment not
// ready, -4 not supported, -7 not initialised, -8 refused.
//
// Thread: every operation may be called from any thread; most of them run
// their work on the engine's main queue and wait for it.
#ifndef ZORVA_ZORVA_SERVICE_H
#define ZORVA_ZORVA_SERVICE_H

#include <cstdint>

#include "zorva/audio_track.h"
#include "zorva/media_node_factory.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_export.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_refptr.h"
#include "zorva/zorva_service_config.h"

namespace zorva::rtc {

// The layout of one pulled block of playback audio: samplesPerChannel
// 16-bit samples for each of channelNum interleaved channels.
struct AudioPcmDataInfo {
  uint64_t samplesPerChannel = 0;
  int16_t channelNum = 0;
  uint64_t sampleCount = 0;
  int64_t elapsedTimeMs = 0;
  int64_t ntpTimeMs = 0;
};

}  // namespace zorva::rtc

namespace zorva {

class IZorvaService {
 public:
  // Initialises the engine once; later calls return 0 and change nothing.
  // -3 while another initialisation runs or when the environment does not
  // become ready; a failed initialisation leaves nothing behind and may be
  // retried.
  virtual int initialize(const ap::ZorvaServiceConfiguration& config) = 0;
  virtual int initializeEx(const ap::ZorvaServiceConfigEx& config) = 0;
  // Drops the caller's use of the service. 0 when this was the last user and
  // the service is gone; -1 otherwise.
  virtual int release() = 0;
  // `path` non-null and `sizeKb` non-zero, else -2. `ares` below 1: nobody
  // waits; otherwise the asynchronous result is completed with the outcome.
  virtual int setLogFile(const char* path, unsigned int sizeKb, int64_t ares) = 0;
  virtual int setLogFilter(unsigned int filter, int64_t ares) = 0;
  // A new connection, initialised with `config` and numbered by the
  // service; empty before initialisation or when no connection can be made.
  // The caller's reference is the only one: the last release deletes it.
  virtual zorva_refptr<rtc::IRtcConnection> createRtcConnection(
      const rtc::RtcConnectionConfiguration& config) = 0;
  // A new track recording from the engine's audio device; empty before
  // initialisation or without the audio processor.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createLocalAudioTrack() = 0;
  // A new track carrying what `source` sends (a PCM data sender of the media
  // node factory); empty for an empty source, before initialisation or
  // without the audio processor. The track keeps its own reference to the
  // source.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createCustomAudioTrack(
      zorva_refptr<rtc::IAudioPcmDataSender> source) = 0;
  // The process's one media node factory (the same object each time); empty
  // before initialisation.
  virtual zorva_refptr<rtc::IMediaNodeFactory> createMediaNodeFactory() = 0;
  // The service's parameter object with one more reference for the caller,
  // who gives it back with releaseRef(); null before initialisation.
  virtual IParameterAccessor* getZorvaParameter() = 0;
  // -2 for a null path.
  virtual int setAudioDumpPath(const char* path) = 0;
  virtual void setUseStringUid(bool enabled) = 0;
  virtual bool getUseStringUid() = 0;
  // The last value given to setExternalAudioSink.
  virtual bool isExternalAudioSinkEnabled() const = 0;
  // Switches the application's playback pull on (in `sampleRate` Hz, a
  // multiple of 100 up to 192000, and 1 or 2 `channels`) or off. 0; -2 for
  // a format the engine cannot give (the previous one stays); -7 while no
  // audio engine with an audio state runs (started with
  // enableAudioProcessor and engine type 0).
  virtual int setExternalAudioSink(bool enabled, int sampleRate, int channels) = 0;
  // Fills `payload` with info.samplesPerChannel x info.channelNum samples of
  // the engine's playback mix, silence when nothing plays. 0; -1 without an
  // engine or with the sink off; -2 for a null payload or a channel count
  // other than the enabled one (nothing written). Any thread, at audio rate;
  // it allocates nothing.
  virtual int pullPlaybackAudioPcmData(void* payload, const rtc::AudioPcmDataInfo& info) = 0;

 protected:
  virtual ~IZorvaService() = default;
};

}  // namespace zorva

// The process's service object with one more user, or null when the engine
// cannot start. Each successful call is matched by one release().
ZORVA_API zorva::IZorvaService* createZorvaService();
// "2.2.2"; writes the build number through `build` when it is not null. The
// text is static.
ZORVA_API const char* getZorvaSdkVersion(int* build);
// The text of an engine error code; the empty text for an unknown code. The
// text is static. A negative code (as the engine's calls return them) reads as
// its magnitude: -3 and 3 both give "not ready".
ZORVA_API const char* getZorvaSdkErrorDescription(int code);
// The engine's clock in milliseconds; -1 when the engine has no clock or is
// not running.
ZORVA_API int64_t getZorvaCurrentMonotonicTimeInMs();
// Not supported: always -4.
ZORVA_API int setZorvaSdkExternalSymbolLoader(void* (*loader)(const char* symbol));

#endif  // ZORVA_ZORVA_SERVICE_H
