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
#include <string>

#include "zorva/audio_device_manager.h"
#include "zorva/audio_session_configuration.h"
#include "zorva/audio_track.h"
#include "zorva/config_center.h"
#include "zorva/data_channel.h"
#include "zorva/media_node_factory.h"
#include "zorva/media_relay_service.h"
#include "zorva/rtc_connection.h"
#include "zorva/zorva_export.h"
#include "zorva/zorva_extension.h"
#include "zorva/zorva_log_writer.h"
#include "zorva/zorva_parameter.h"
#include "zorva/zorva_refptr.h"
#include "zorva/zorva_service_config.h"
#include "zorva/zorva_service_observer.h"

namespace zorva::commons {
// The engine's diagnostics service, handed out as an opaque handle: the
// application records traces through startTraceRecording and
// stopTraceRecording.
class IDiagSvr;
}  // namespace zorva::commons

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

// Encoded frames given to a custom track are decoded and mixed (0) or
// passed through as they are (1).
using TMixMode = int32_t;

// The result types of the factories this engine does not support: they
// always answer empty.
class ILocalVideoTrack : public RefCountInterface {};
class IRtmpStreamingService : public RefCountInterface {};
class IFileUploaderService : public RefCountInterface {};
class IPyxService;

}  // namespace zorva::rtc

namespace zorva {

// The service's operations keep their slot order: applications and
// extensions are built against it. Operations this engine does not support
// keep their places and answer empty (or null, or -4).
class IZorvaService {
 public:
  // Initialises the engine once; later calls return 0 and change nothing.
  // -3 while another initialisation runs or when the environment does not
  // become ready; a failed initialisation leaves nothing behind and may be
  // retried.
  virtual int initialize(const ap::ZorvaServiceConfiguration& config) = 0;
  // Queues the engine's exit work (the log written out, the service's
  // globals and environment removed) and returns at once: 0 queued, -1 not.
  // `ares` above 0 receives 0 once done.
  virtual int atExit(xpal_ref_t ares) = 0;
  // Drops the caller's use of the service. 0 when this was the last user and
  // the service is gone; -1 otherwise.
  virtual int release() = 0;
  // The audio session calls: -7 before initialisation or without an audio
  // session manager. A preset scenario above 8 is refused with -2; a
  // configuration the engine refuses gives -8. The two setters queue their
  // work (ares pattern below) and return 0 queued, -1 not; the getter waits
  // and returns the manager's result, -2 for a null `out`.
  virtual int setAudioSessionPreset(int scenario, xpal_ref_t ares) = 0;
  virtual int setAudioSessionConfiguration(const rtc::AudioSessionConfiguration& config,
                                           xpal_ref_t ares) = 0;
  virtual int getAudioSessionConfiguration(rtc::AudioSessionConfiguration* out) = 0;
  // `path` non-null and `sizeKb` non-zero, else -2. `ares` below 1: nobody
  // waits; otherwise the asynchronous result is completed with the outcome.
  virtual int setLogFile(const char* path, unsigned int sizeKb, xpal_ref_t ares) = 0;
  virtual int setLogFilter(unsigned int filter, xpal_ref_t ares) = 0;
  // A new connection, initialised with `config` and numbered by the
  // service; empty before initialisation or when no connection can be made.
  // The caller's reference is the only one: the last release deletes it.
  virtual zorva_refptr<rtc::IRtcConnection> createRtcConnection(
      const rtc::RtcConnectionConfiguration& config) = 0;
  // Not supported: empty.
  virtual zorva_refptr<RefCountInterface> reservedFactory() = 0;

  // ---- local audio tracks ----
  // Each builds a new track and waits for it; empty before initialisation,
  // for an empty source where noted, and where noted while the service runs
  // without its audio processor (enableAudioProcessor false). The track
  // keeps its own reference to its source.
  //
  // Records from the engine's audio device; needs the audio processor.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createLocalAudioTrack() = 0;
  // The mix that another connection's local user feeds it with
  // (ILocalUser::EnableLocalMixedAudioTrack), published on a connection of
  // its own; needs no audio processor.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createLocalMixedAudioTrack() = 0;
  // What `source` (a PCM data sender of the media node factory) sends;
  // needs the audio processor.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createCustomAudioTrack(
      zorva_refptr<rtc::IAudioPcmDataSender> source) = 0;
  // The sender's PCM handed to the transport as recorded audio, past the
  // uplink mixer; needs the audio processor.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createDirectCustomAudioTrack(
      zorva_refptr<rtc::IAudioPcmDataSender> source) = 0;
  // enableAec: the sender's PCM processed as a captured signal (echo
  // cancellation included); otherwise as the one-argument form.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createCustomAudioTrack(
      zorva_refptr<rtc::IAudioPcmDataSender> source, bool enableAec) = 0;
  // What the mixer source mixes; needs the audio processor.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createCustomAudioTrack(
      zorva_refptr<rtc::IRemoteAudioMixerSource> source) = 0;
  // The sender's encoded frames: mode 1 passes them through (no audio
  // processor needed), mode 0 decodes and mixes them (needs it); any other
  // mode gives empty.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createCustomAudioTrack(
      zorva_refptr<rtc::IAudioEncodedFrameSender> source, rtc::TMixMode mixMode) = 0;
  // The sender's ready media packets, sent as they are; needs no audio
  // processor.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createCustomAudioTrack(
      zorva_refptr<rtc::IMediaPacketSender> source) = 0;
  // The audio of the application's media player source; empty for an empty
  // source; needs the audio processor.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createMediaPlayerAudioTrack(
      zorva_refptr<rtc::IMediaPlayerSource> source) = 0;
  // The encoded audio of the application's streaming source; empty for an
  // empty source; needs the audio processor.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createMediaStreamingAudioTrack(
      zorva_refptr<rtc::IMediaStreamingSource> source) = 0;
  // A recording device source's audio; empty at once for an empty source.
  // `reserved` has no effect.
  virtual zorva_refptr<rtc::ILocalAudioTrack> createRecordingDeviceAudioTrack(
      zorva_refptr<rtc::IRecordingDeviceSource> source, bool enableProcessing,
      bool reserved) = 0;

  // ---- media and service factories ----
  // The service's one audio device manager (the same object each time);
  // empty before initialisation or while the audio processor is off.
  virtual zorva_refptr<rtc::IAudioDeviceManager> createAudioDeviceManager() = 0;
  // The process's one media node factory (the same object each time); empty
  // before initialisation.
  virtual zorva_refptr<rtc::IMediaNodeFactory> createMediaNodeFactory() = 0;
  // Not supported: the video factories are always empty.
  virtual zorva_refptr<rtc::ILocalVideoTrack> createCameraVideoTrack(
      zorva_refptr<rtc::ICameraCapturer> source, const char* id) = 0;
  virtual zorva_refptr<rtc::ILocalVideoTrack> reservedVideoTrackFactoryA() = 0;
  virtual zorva_refptr<rtc::ILocalVideoTrack> reservedVideoTrackFactoryB() = 0;
  virtual zorva_refptr<rtc::ILocalVideoTrack> reservedVideoTrackFactoryC() = 0;
  virtual zorva_refptr<rtc::ILocalVideoTrack> reservedVideoTrackFactoryD() = 0;
  virtual zorva_refptr<rtc::ILocalVideoTrack> createScreenCaptureVideoTrack(
      zorva_refptr<rtc::IScreenCapturer> source, const char* id) = 0;
  virtual zorva_refptr<rtc::ILocalVideoTrack> createCustomVideoTrack(
      zorva_refptr<rtc::IMediaPacketSender> source, const char* id) = 0;
  virtual zorva_refptr<rtc::ILocalVideoTrack> createMediaPlayerVideoTrack(
      zorva_refptr<rtc::IMediaPlayerSource> source, const char* id) = 0;
  virtual zorva_refptr<rtc::ILocalVideoTrack> createMediaStreamingVideoTrack(
      zorva_refptr<rtc::IMediaStreamingSource> source, const char* id) = 0;
  // Not supported: empty.
  virtual zorva_refptr<rtc::IRtmpStreamingService> createRtmpStreamingService(
      zorva_refptr<rtc::IRtcConnection> connection, const char* appId) = 0;
  // A new relay service that forwards the media of the channel `connection`
  // (one the service made) has joined into other channels; empty for an
  // empty connection or one the service does not know. `appId` may be null;
  // it is read before the call returns.
  virtual zorva_refptr<rtc::IMediaRelayService> createMediaRelayService(
      zorva_refptr<rtc::IRtcConnection> connection, const char* appId) = 0;
  // Not supported: empty, and null.
  virtual zorva_refptr<rtc::IFileUploaderService> createFileUploadService(
      zorva_refptr<rtc::IRtcConnection> connection, const char* appId) = 0;
  virtual rtc::IPyxService* createPyxService() = 0;

  // ---- extensions ----
  // Add or remove an observer of the extensions' events. -2 for null; -1
  // when the work cannot be queued; else 0 at once. `ares` above 0 receives
  // the outcome: 0, or -8 before initialisation.
  virtual int addExtensionObserver(zorva_refptr<rtc::IExtensionObserver> observer,
                                   xpal_ref_t ares) = 0;
  virtual int removeExtensionObserver(zorva_refptr<rtc::IExtensionObserver> observer,
                                      xpal_ref_t ares) = 0;
  // Not supported: always empty.
  virtual zorva_refptr<rtc::IAudioDeviceManager> createAudioDeviceManagerComponent(
      rtc::IAudioDeviceManagerObserver* observer) = 0;
  // A new data channel over a copy of `config`, to publish through a local
  // user (ILocalUser::publishDataChannel).
  virtual zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) = 0;
  // The engine's key of a catalogued extension (valid while the engine
  // runs), or null: for a null name, an extension not catalogued, or when
  // the engine cannot be asked.
  virtual const char* getExtensionId(const char* provider, const char* extension) = 0;
  // Opens the provider library at `path` (which registers its provider
  // through registerProviderEntry). 0 loaded; -2 for a null or empty path;
  // -1 when it cannot be opened. With `unload_after_use` the library is
  // closed when the service is released.
  virtual int loadExtensionProvider(const char* path, bool unload_after_use) = 0;
  // Switch an extension on or off for the track `trackId` (null or empty:
  // every track). -2 for a null provider or extension; -1 when the work
  // cannot be queued; else 0 at once. `ares` above 0 receives the outcome:
  // 0, or -3 for an extension that is not catalogued.
  virtual int enableExtension(const char* provider, const char* extension, const char* trackId,
                              int autoEnable, xpal_ref_t ares) = 0;
  virtual int disableExtension(const char* provider, const char* extension, const char* trackId,
                               xpal_ref_t ares) = 0;

  // The service's parameter object with one more reference for the caller,
  // who gives it back with releaseRef(); null before initialisation.
  virtual IParameterAccessor* getZorvaParameter() = 0;
  // The configuration centre; empty before initialisation.
  virtual zorva_refptr<rtc::IConfigCenter> getConfigCenter() = 0;

 protected:
  virtual ~IZorvaService() = default;

 public:
  virtual int initializeEx(const ap::ZorvaServiceConfigEx& config) = 0;
  // As createRtcConnection with the extended configuration, on the caller's
  // thread: an explicit connection id is used in place of the next number;
  // one already in use gives empty.
  virtual zorva_refptr<rtc::IRtcConnectionEx> createRtcConnectionEx(
      const rtc::RtcConnectionConfigurationEx& config) = 0;
  // The library's log lines also go to `writer` (null: to none) until it is
  // replaced or released; the caller keeps ownership and keeps it alive
  // until then. 0.
  virtual int setLogWriter(commons::ILogWriter* writer) = 0;
  // Stops the log lines going to the application's writer. Always null: the
  // service never hands a writer back.
  virtual commons::ILogWriter* releaseLogWriter() = 0;
  // -2 for a null path.
  virtual int setAudioDumpPath(const char* path) = 0;
  // A connection of the service whose configuration's recording flag
  // (enableAudioRecordingOrPlayout, which the connection keeps) equals
  // `flag`, or null. Not counted: valid while the caller holds the
  // connection's reference.
  virtual rtc::IRtcConnection* findConnectionByRecordingFlag(bool flag) = 0;
  virtual void setUseStringUid(bool enabled) = 0;
  virtual bool getUseStringUid() = 0;
  // The last value given to setExternalAudioSink.
  virtual bool isExternalAudioSinkEnabled() const = 0;
  // The uid the engine knows for the account, 0 when none; never starts a
  // request.
  virtual uint32_t getUidByUserAccount(const std::string& appId,
                                       const std::string& userAccount) const = 0;
  // Registers the local user account (the service must use string uids):
  // the service observers hear onUserAccountRegistered once its uid is
  // known, before the return when it is known already. 0 started or
  // answered; -2 string uids off (or the engine has no session yet); -3
  // before initialisation; -134 an unusable account; -101 an empty app id.
  virtual int registerLocalUserAccount(const char* appId, const char* userAccount) = 0;
  // The engine's diagnostics service (not counted), or null.
  virtual commons::IDiagSvr* getDiagnosticsService() = 0;
  // 0; -2 for null. Registering twice keeps one entry; unregistering an
  // observer that is not registered is 0.
  virtual int registerZorvaServiceObserver(IZorvaServiceObserver* observer) = 0;
  virtual int unregisterZorvaServiceObserver(IZorvaServiceObserver* observer) = 0;
  // Records trace events of `categories` into a ring of `bufferCount`
  // entries: 1 started or already running; -1 without diagnostics or when
  // the ring cannot be allocated.
  virtual int startTraceRecording(uint32_t bufferCount, uint64_t categories) = 0;
  // Writes the recording to `path`, or to "zorvatrace.log" in the log
  // directory when `path` is null or empty, and stops it: 1; -1 without
  // diagnostics.
  virtual int stopTraceRecording(const char* path) = 0;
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
  // Takes the configuration's event observer off the service: -1 for null,
  // else 0.
  virtual int removeServiceEventObserver(IServiceEventObserver* observer) = 0;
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
