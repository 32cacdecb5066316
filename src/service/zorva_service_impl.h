// The engine's service object: one per process, shared by every user,
// created by the exported factory and deleted by the last release, both as
// tasks on the main queue. It initialises the engine (configuration tree,
// log, the "ZorvaEvent" application queue, service environment, media
// engine), holds the service parameters and the connection registry, and
// makes connections. Log tag "[WQJ]".
//
// Threading: public operations may be called from any thread; they marshal
// their bodies onto the main queue and wait, except where stated. The
// connection registry is guarded by its own mutex; the flags are atomic;
// every other field is touched on the main queue only.
#ifndef ZP_SERVICE_ZORVA_SERVICE_IMPL_H
#define ZP_SERVICE_ZORVA_SERVICE_IMPL_H

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "ap/service_configuration.h"
#include "base/safe_observer_set.h"
#include "base/xpal_wrappers.h"
#include "commons/config/parameter_accessor.h"
#include "commons/json_value.h"
#include "service/service_media.h"
#include "service/service_seams.h"
#include "zorva/zorva_extension.h"
#include "zorva/zorva_service.h"
#include "zorva/zorva_service_observer.h"

namespace zorva::ap {
class UserAccountClient;
}  // namespace zorva::ap

namespace zorva::rtc {
class ExtensionControlImpl;
}  // namespace zorva::rtc

namespace zorva::service {

class ServiceObserverBridge;
class RecentValuesSubscriber;

inline constexpr char kSdkVersion[] = "2.2.2";
inline constexpr int kSdkBuildNumber = 409756;
inline constexpr char kEventQueueName[] = "ZorvaEvent";

// True for a user account text the connection code accepts: 1 to 64 bytes,
// not "null", every byte in the allowed set.
bool isValidUserAccount(const char* text);

// The log filter mask of a configured level, and the media engine severity
// of a filter mask.
uint32_t logLevelToFilter(uint32_t level);
int filterToMediaSeverity(uint32_t filter);

// Reads every "che.audio." key that is set into `options`.
void readAudioParameters(AudioStartOptions& options);

class ZorvaService final : public IZorvaService, private commons::IParameterOwner {
 public:
  // The service with one more user, or null (see createZorvaService).
  static ZorvaService* acquire();
  // Drops one user: 0 when it was the last and the service was deleted, -1
  // otherwise (also when there is no user). Off the main queue, the last
  // release returns only after every object the service held is deleted.
  static int releaseService();
  // The service without touching the use count; null when absent.
  static ZorvaService* instance();
  // Users of the service in the process.
  static int useCountForTest();

  // ---- IZorvaService ----
  int initialize(const ap::ZorvaServiceConfiguration& config) override;
  int initializeEx(const ap::ZorvaServiceConfigEx& config) override;
  int release() override;
  // Posts the task "atExit" (ares pattern): writes out what the log holds
  // and removes the service's globals and environment. 0 posted, -1 not.
  int atExit(int64_t ares) override;
  // Main queue: the body of atExit; 0.
  int atExitInternal();
  int setLogFile(const char* path, unsigned int sizeKb, int64_t ares) override;
  int setLogFilter(unsigned int filter, int64_t ares) override;
  int setAudioDumpPath(const char* path) override;
  void setUseStringUid(bool enabled) override { useStringUid_.store(enabled); }
  bool getUseStringUid() override { return useStringUid_.load(); }

  // ---- initialisation for the messaging client ----
  int initializeForMessaging(const ap::ZorvaServiceConfiguration& config);
  void setInitializedForMessaging(bool flag) { initializedForMessaging_.store(flag); }
  bool initialized() const { return initialized_.load(); }
  // Writes the parameters the application set so far into a new
  // connection's store (its existing keys only, as a later setting would):
  // a connection takes what was set before it was made. Any thread.
  void applyGivenParametersTo(int64_t connectionStore);
  // Main queue: the shared body of every initialisation entry.
  int initializeInternal(const ap::ZorvaServiceConfigEx& config);

  // ---- log ----
  int setLogFileInternal(const char* path, unsigned int sizeKb);
  int setLogFilterInternal(unsigned int filter);
  // Caller's thread. The log service uses `writer` (null: none) until it is
  // replaced or released; the caller keeps ownership and keeps it alive
  // until then. Returns 0.
  int setLogWriter(commons::ILogWriter* writer) override;
  // Stops the log service using the application's writer. Always null: the
  // service never hands a writer back.
  commons::ILogWriter* releaseLogWriter() override;

  // ---- parameters ----
  // The parameter object with one more reference; null before
  // initialisation.
  commons::ParameterAccessor* getZorvaParameter() override;

  // ---- audio session (-7 before initialisation) ----
  int setAudioSessionPreset(int scenario, int64_t ares) override;
  int setAudioSessionConfiguration(const AudioSessionConfiguration& config, int64_t ares) override;
  int getAudioSessionConfiguration(AudioSessionConfiguration* out) override;
  int setAudioSessionPresetInternal(int scenario);
  int setAudioSessionConfigurationInternal(const AudioSessionConfiguration& config);
  int getAudioSessionConfigurationInternal(AudioSessionConfiguration* out);

  // ---- connections ----
  // The application's form: the same connection as the service's own form
  // below, keeping the whole configuration.
  zorva_refptr<rtc::IRtcConnection> createRtcConnection(
      const rtc::RtcConnectionConfiguration& config) override;
  // Empty before initialisation or when no connection can be made.
  zorva_refptr<IServiceConnection> createRtcConnection(const ConnectionConfiguration& config);
  // On the caller's thread. An explicit id already registered is refused:
  // the result is empty and the registered connection is left alone.
  zorva_refptr<IServiceConnection> createRtcConnectionEx(const ConnectionConfiguration& config);
  // The application's form of the above.
  zorva_refptr<rtc::IRtcConnectionEx> createRtcConnectionEx(
      const rtc::RtcConnectionConfigurationEx& config) override;
  // 0; -1 duplicate id; -2 null connection.
  int registerConnection(uint32_t id, IServiceConnection* connection);
  // Removes the entry only when it names `connection` (null: whatever it
  // names). 0 removed; -1 absent.
  int unregisterConnection(uint32_t id, const IServiceConnection* connection = nullptr);
  IServiceConnection* getConnectionById(uint32_t id);
  IServiceConnection* findServiceConnectionByRecordingFlag(bool flag);
  rtc::IRtcConnection* findConnectionByRecordingFlag(bool flag) override;
  // The id the next automatically numbered connection gets.
  static uint32_t nextConnectionIdForTest();

  // ---- audio tracks ----
  // Each builds a new track on the main queue and waits for it; empty when
  // the service is not initialised, when the track needs the audio processor
  // and the configuration has it off, for an empty source where noted, or
  // when the task cannot be run. The track keeps its own source reference.
  using AudioTrackRef = zorva_refptr<rtc::ILocalAudioTrack>;
  AudioTrackRef createLocalAudioTrack() override;
  // Needs no audio processor.
  AudioTrackRef createLocalMixedAudioTrack() override;
  AudioTrackRef createCustomAudioTrack(zorva_refptr<rtc::IAudioPcmDataSender> source) override;
  AudioTrackRef createDirectCustomAudioTrack(zorva_refptr<rtc::IAudioPcmDataSender> source) override;
  // enableAec: a recording-device track carrying the capture processing;
  // otherwise as the one-argument form.
  AudioTrackRef createCustomAudioTrack(zorva_refptr<rtc::IAudioPcmDataSender> source,
                                       bool enableAec) override;
  AudioTrackRef createCustomAudioTrack(zorva_refptr<rtc::IRemoteAudioMixerSource> source) override;
  // Mode 1 needs no audio processor, mode 0 does; other modes give empty.
  AudioTrackRef createCustomAudioTrack(zorva_refptr<rtc::IAudioEncodedFrameSender> source,
                                       rtc::TMixMode mixMode) override;
  // Needs no audio processor.
  AudioTrackRef createCustomAudioTrack(zorva_refptr<rtc::IMediaPacketSender> source) override;
  AudioTrackRef createMediaPlayerAudioTrack(zorva_refptr<rtc::IMediaPlayerSource> source) override;
  AudioTrackRef createMediaStreamingAudioTrack(zorva_refptr<rtc::IMediaStreamingSource> source) override;
  // An empty source gives empty at once, without posting. `reserved` has no
  // effect.
  AudioTrackRef createRecordingDeviceAudioTrack(zorva_refptr<rtc::IRecordingDeviceSource> source,
                                                bool enableProcessing, bool reserved) override;

  // Main-queue bodies of the track factories.
  AudioTrackRef createLocalAudioTrackInternal();
  AudioTrackRef createLocalMixedAudioTrackInternal();
  AudioTrackRef createCustomAudioTrackInternal(const zorva_refptr<rtc::IAudioPcmDataSender>& s);
  AudioTrackRef createDirectCustomAudioTrackInternal(
      const zorva_refptr<rtc::IAudioPcmDataSender>& s);
  AudioTrackRef createCustomAudioTrackInternal(const zorva_refptr<rtc::IAudioPcmDataSender>& s,
                                               bool enableAec);
  AudioTrackRef createCustomAudioTrackInternal(const zorva_refptr<rtc::IRemoteAudioMixerSource>& s);
  AudioTrackRef createCustomAudioTrackInternal(const zorva_refptr<rtc::IAudioEncodedFrameSender>& s,
                                               rtc::TMixMode mixMode);
  AudioTrackRef createCustomAudioTrackInternal(const zorva_refptr<rtc::IMediaPacketSender>& s);
  AudioTrackRef createMediaPlayerAudioTrackInternal(const zorva_refptr<rtc::IMediaPlayerSource>& s);
  zorva_refptr<rtc::ILocalAudioTrackEx> createMediaStreamingAudioTrackLLApiInternal(
      const zorva_refptr<rtc::IMediaStreamingSource>& s);
  AudioTrackRef createRecordingDeviceAudioTrackInternal(
      const zorva_refptr<rtc::IRecordingDeviceSource>& s, bool enableProcessing);

  // ---- media and service factories ----
  // The service's one audio device manager (made on first use); empty
  // before initialisation.
  zorva_refptr<rtc::IAudioDeviceManager> createAudioDeviceManager() override;
  zorva_refptr<rtc::INGAudioDeviceManager> createAudioDeviceManagerInternal();
  // The process-wide media node factory; empty before initialisation.
  zorva_refptr<rtc::IMediaNodeFactory> createMediaNodeFactory() override;
  // A new relay service on the connection; empty for an empty connection.
  // `appId` may be null; it is read before the call returns.
  zorva_refptr<rtc::IMediaRelayService> createMediaRelayService(
      zorva_refptr<IServiceConnection> connection, const char* appId);
  // The application's form: `connection` must be one the service made and
  // still holds in its registry.
  zorva_refptr<rtc::IMediaRelayService> createMediaRelayService(
      zorva_refptr<rtc::IRtcConnection> connection, const char* appId) override;
  // The registered connection behind the application's one; empty for a
  // connection the service does not hold. Any thread.
  zorva_refptr<IServiceConnection> serviceConnectionOf(
      const zorva_refptr<rtc::IRtcConnection>& connection);
  // Always empty: no component is ever set.
  zorva_refptr<rtc::IAudioDeviceManager> createAudioDeviceManagerComponent(
      rtc::IAudioDeviceManagerObserver* observer) override;
  // A new data channel over a copy of `config`.
  zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) override;

  // Unsupported: empty at once, on the caller's thread; safe from any thread.
  zorva_refptr<rtc::ILocalVideoTrack> createCameraVideoTrack(
      zorva_refptr<rtc::ICameraCapturer> source, const char* id) override;
  zorva_refptr<rtc::ILocalVideoTrack> reservedVideoTrackFactoryA() override;
  zorva_refptr<rtc::ILocalVideoTrack> reservedVideoTrackFactoryB() override;
  zorva_refptr<rtc::ILocalVideoTrack> reservedVideoTrackFactoryC() override;
  zorva_refptr<rtc::ILocalVideoTrack> reservedVideoTrackFactoryD() override;
  zorva_refptr<rtc::ILocalVideoTrack> createCustomVideoTrack(
      zorva_refptr<rtc::IMediaPacketSender> source, const char* id) override;
  zorva_refptr<rtc::ILocalVideoTrack> createScreenCaptureVideoTrack(
      zorva_refptr<rtc::IScreenCapturer> source, const char* id) override;
  zorva_refptr<rtc::ILocalVideoTrack> createMediaPlayerVideoTrack(
      zorva_refptr<rtc::IMediaPlayerSource> source, const char* id) override;
  zorva_refptr<rtc::ILocalVideoTrack> createMediaStreamingVideoTrack(
      zorva_refptr<rtc::IMediaStreamingSource> source, const char* id) override;
  zorva_refptr<rtc::IRtmpStreamingService> createRtmpStreamingService(
      zorva_refptr<IServiceConnection> connection, const char* appId);
  zorva_refptr<rtc::IRtmpStreamingService> createRtmpStreamingService(
      zorva_refptr<rtc::IRtcConnection> connection, const char* appId) override;
  zorva_refptr<rtc::IFileUploaderService> createFileUploadService(
      zorva_refptr<IServiceConnection> connection, const char* appId);
  zorva_refptr<rtc::IFileUploaderService> createFileUploadService(
      zorva_refptr<rtc::IRtcConnection> connection, const char* appId) override;
  rtc::IPyxService* createPyxService() override;
  zorva_refptr<RefCountInterface> reservedFactory() override;
  zorva_refptr<RefCountInterface> reservedServiceQuery();

  // ---- service-level audio ----
  // Caller's thread. Stores `enabled` first, whatever the outcome; -7 while
  // the media engine has no audio state.
  int setExternalAudioSink(bool enabled, int sampleRate, int channels) override;
  bool isExternalAudioSinkEnabled() const override { return externalAudioSinkEnabled_.load(); }
  // Any thread, at audio rate; -1 without an audio state or external
  // playout.
  int pullPlaybackAudioPcmData(void* payload, const rtc::AudioPcmDataInfo& info) override;

  // ---- diagnostics (caller's thread) ----
  // 1 started or running; -1 without diagnostics or ring.
  int startTraceRecording(uint32_t bufferCount, uint64_t categories) override;
  // Writes the recording to `path`, or to "zorvatrace.log" in the log
  // directory when `path` is null or empty. -1 without diagnostics.
  int stopTraceRecording(const char* path) override;
  commons::IDiagSvr* getDiagnosticsService() override;

  // ---- extensions ----
  // Posted without waiting: 0 posted, -1 binding or posting failed, -2 bad
  // argument. `ares` above 0 is completed with the body's result.
  int addExtensionObserver(zorva_refptr<rtc::IExtensionObserver> observer, int64_t ares) override;
  int removeExtensionObserver(zorva_refptr<rtc::IExtensionObserver> observer,
                              int64_t ares) override;
  int enableExtension(const char* provider, const char* extension, const char* trackId,
                      int autoEnable, int64_t ares) override;
  int disableExtension(const char* provider, const char* extension, const char* trackId,
                       int64_t ares) override;
  // The registry's own key text (valid for the registry's lifetime) or null.
  const char* getExtensionId(const char* provider, const char* extension) override;
  // Caller's thread: 0 loaded; -2 bad path; -1 cannot open; -8 no registry.
  int loadExtensionProvider(const char* path, bool unloadAfterUse) override;

  // Main-queue bodies; -8 without extension control, -3 not catalogued.
  int addExtensionObserverInternal(rtc::IExtensionObserver* observer);
  int removeExtensionObserverInternal(rtc::IExtensionObserver* observer);
  int enableExtensionInternal(const std::string& provider, const std::string& extension,
                              const std::string& trackId, int autoEnable);
  int disableExtensionInternal(const std::string& provider, const std::string& extension,
                               const std::string& trackId);
  const char* getExtensionIdInternal(const std::string& provider, const std::string& extension);

  // ---- service observers (caller's thread) ----
  // 0; -2 for null. Registering twice keeps one entry.
  int registerZorvaServiceObserver(IZorvaServiceObserver* observer) override;
  int unregisterZorvaServiceObserver(IZorvaServiceObserver* observer) override;

  // ---- configuration centre ----
  // Empty until the post-initialisation step has made one.
  zorva_refptr<rtc::IConfigCenter> getConfigCenter() override;
  zorva_refptr<rtc::IConfigCenter> getConfigCenterInternal();

  // ---- service event observers ----
  // -1 for null; else removes it from the event hub (when there is one), 0.
  int removeServiceEventObserver(IServiceEventObserver* observer) override;
  // Main queue; null before initialisation.
  ServiceObserverBridge* eventHubForTest() const { return eventHub_.get(); }

  // ---- queued event values (main queue) ----
  // The event-bus subscriber's body: keeps the last three values.
  void recordQueuedEventValue(int32_t value);
  // The queued values oldest first, taken from the queue; -1 where none.
  std::array<int32_t, 3> takeQueuedEventValues();
  // The same queue as the error codes the call statistics collect.
  std::array<int32_t, 3> takePendingErrors() { return takeQueuedEventValues(); }

  // ---- user accounts ----
  // 0 started or answered; -2 string uids off; -3 no environment; -134 not
  // a plain decimal in treat-as-int mode; else the client's result. The
  // service observers hear of the uid, in treat-as-int mode before return.
  int registerLocalUserAccount(const char* appId, const char* userAccount) override;
  // A known uid, 0 when none or before any client exists; never starts a
  // request. The strings are read before the call returns.
  uint32_t getUidByUserAccount(const std::string& appId,
                               const std::string& userAccount) const override;
  // Main queue: the service's one client, made on first call; the service
  // keeps ownership.
  ap::UserAccountClient* getUserAccountClient();
  // Written by the configuration watch of "rtc.api_treat_string_uid_as_int_uid".
  void setTreatStringUidAsIntUid(bool on) { treatStringUidAsIntUid_.store(on); }
  bool treatStringUidAsIntUidForTest() const { return treatStringUidAsIntUid_.load(); }
  // Main queue.
  bool hasUserAccountClientForTest() const { return userAccountClient_ != nullptr; }
  // Restarts the process-wide count that limits the playback pull's log.
  static void resetPullLogCountForTest();

  int eventQueueId() const { return eventQueue_; }
  const std::string& instanceId() const { return instanceId_; }
  // The record the last media engine start was given.
  const MediaEngineStartRecord& lastMediaStartRecordForTest() const { return lastStartRecord_; }

 private:
  ZorvaService();
  ~ZorvaService() override;

  // Posts `body` as task `name` under the service and waits for its int;
  // `failure` when binding or posting fails or the task is skipped.
  int marshal(const char* name, std::function<int()> body, int failure);
  // The ares pattern: below 1 nobody waits; otherwise the caller's result is
  // bound to the service and completed with the body's result.
  int postWithAres(const char* name, int64_t ares, std::function<int()> body);
  // As marshal, for a body that returns a reference: empty when binding or
  // posting fails.
  template <typename T, typename Body>
  zorva_refptr<T> marshalRef(const char* name, Body body) {
    auto out = std::make_shared<zorva_refptr<T>>();
    marshal(
        name,
        [out, body = std::move(body)]() mutable {
          *out = body();
          return 0;
        },
        -1);
    return std::move(*out);
  }
  // Drops one user under the process mutex and deletes the service when it
  // was the last; the result of releaseService.
  static int releaseLastUser();
  int initializeMediaEngine(const ap::ZorvaServiceConfigEx& config);
  void undoInitialisation();
  // Main queue: the event-bus subscriptions of a starting service (the
  // queued values, the event hub with the configuration's observer), and
  // their undoing.
  void subscribeEvents(const ap::ZorvaServiceConfigEx& config);
  void unsubscribeEvents();
  // Main queue: a service initialised for messaging takes an engine
  // configuration: the observer and the environment's copy are refreshed.
  void updateConfig(const ap::ZorvaServiceConfigEx& config);
  // Main queue: hands the initialisation event to the event reporting.
  void reportInitialisation();
  // Detaches the parameter object from the service and drops the service's
  // reference; an accessor the application holds then answers -7.
  void dropParameterAccessor();
  // Main queue, after a successful initialisation: the default audio device
  // manager.
  void postInitialize();
  void registerBuiltinExtensions();
  // Main queue: applies the watched keys that are set, and starts watching
  // them, a burst of changes within 10 ms giving one application.
  void applyWatchedLogKeys();
  void watchLogKeys();
  void unwatchLogKeys();

  // ---- IParameterOwner ----
  // Writes the document into the global layer and every connection's store,
  // and keeps its members for the connections made later.
  int applyParameters(const char* json, int priority) override;
  int readParameters(const char* keys_json, commons::JsonValue& out) override;

  // Fixed after construction.
  std::string instanceId_;
  base::XpalRefPtr<base::XpalRefObject> apiRef_;

  std::atomic<bool> initialized_{false};
  std::atomic<bool> initializedForRtc_{false};
  std::atomic<bool> initializedForMessaging_{false};
  std::atomic<bool> initializing_{false};
  std::atomic<bool> useStringUid_{false};
  std::atomic<bool> treatStringUidAsIntUid_{false};
  std::atomic<bool> externalAudioSinkEnabled_{false};
  // Guarded by its own lock; held through a shared pointer so a delivery
  // keeps the set alive.
  std::shared_ptr<rtc::SafeObserverSet<IZorvaServiceObserver>> observers_ =
      std::make_shared<rtc::SafeObserverSet<IZorvaServiceObserver>>();

  // Main queue only.
  commons::ParameterAccessor* parameterAccessor_ = nullptr;
  int eventQueue_ = 0;
  MediaEngineStartRecord lastStartRecord_;
  ap::ZorvaServiceConfigEx config_;
  std::unique_ptr<ap::UserAccountClient> userAccountClient_;
  zorva_refptr<rtc::INGAudioDeviceManager> audioDeviceManager_;
  zorva_refptr<rtc::IAudioDeviceManager> audioDeviceManagerComponent_;
  zorva_refptr<rtc::IConfigCenter> configCenter_;
  // Made by a successful initialisation; the process-wide control is
  // released with the service that made it.
  std::shared_ptr<rtc::ExtensionControlImpl> extensionControl_;
  std::deque<int32_t> recentValues_;
  // Feeds recentValues_ from the event bus; holds a plain pointer back to
  // the service, which outlives it (the bus keeps it weakly).
  std::shared_ptr<RecentValuesSubscriber> recentValuesSubscriber_;
  std::shared_ptr<ServiceObserverBridge> eventHub_;
  IServiceEventObserver* serviceObserver_ = nullptr;
  // The watches of the log keys and their coalescing timer.
  std::unordered_map<std::string, uint64_t> configWatchHandles_;
  std::unique_ptr<base::XpalTimer> configWatchTimer_;

  // Every member the application set through the parameter object, the
  // latest value of each, as one JSON object (a cJSON tree, owned). Guarded
  // by parametersMutex_: the application sets from any thread, connections
  // are made on the main queue or the caller's thread.
  std::mutex parametersMutex_;
  commons::JsonValue givenParameters_;

  // Guarded by registryMutex_.
  std::mutex registryMutex_;
  std::unordered_map<uint32_t, IServiceConnection*> registry_;
};

}  // namespace zorva::service

#endif  // ZP_SERVICE_ZORVA_SERVICE_IMPL_H
