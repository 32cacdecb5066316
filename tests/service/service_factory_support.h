// Doubles for what the service's factories build (tracks, device manager,
// media nodes, relay services, data channels), the audio state, and a
// fixture that owns an initialised service with or without the audio
// processor.
#ifndef ZP_TESTS_SERVICE_SERVICE_FACTORY_SUPPORT_H
#define ZP_TESTS_SERVICE_SERVICE_FACTORY_SUPPORT_H

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "ap/service_configuration.h"
#include "base/xpal_wrappers.h"
#include "commons/config/config_store.h"
#include "fakes/local_audio_track_stub.h"
#include "fakes/scratch_dir.h"
#include "service/globals/rtc_event_report_dispatcher.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/service_media.h"
#include "service/service_seams.h"
#include "service/zorva_service_impl.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::service::testing {

// Live counted doubles in the process, and whether the last one deleted
// went on the main queue.
inline std::atomic<int> g_liveObjects{0};
// Overwritten by every counted deletion, so it describes only the latest one. A test that reads it
// must reset it, drop one object and drain the main queue first.
inline std::atomic<bool> g_lastDeletedOnMain{false};

// Base that makes a double count towards the leak check. It is inherited beside the interface, so
// a double is counted from construction to destruction however it is owned.
class Tracked {
 public:
  Tracked() { ++g_liveObjects; }
  virtual ~Tracked() {
    --g_liveObjects;
    // Runs on whichever thread performs the deletion. The first test keeps the flag false when
    // there is no positive main queue id, even if the two ids happen to be equal.
    g_lastDeletedOnMain = xpal_mpq_main() > 0 && xpal_mpq_this() == xpal_mpq_main();
  }
};

// Enough for interfaces that leave no method of their own to implement, such as the recording
// device source. One with further pure virtual methods needs a specialisation, placed before
// `make` is first used for it, or the class stays abstract.
template <typename I>
class Plain : public I, public Tracked {};

// The senders and mixers the service only passes on: every operation refuses.
template <>
class Plain<rtc::IAudioPcmDataSender> : public rtc::IAudioPcmDataSender, public Tracked {
 public:
  int sendAudioPcmData(const void*, uint32_t, int64_t, size_t, rtc::BYTES_PER_SAMPLE, size_t,
                       uint32_t) override {
    return -1;
  }
  int sendAudioPcmDataEx(const void*, uint32_t, int64_t, size_t, rtc::BYTES_PER_SAMPLE, size_t,
                         uint32_t, int, xpal_ref_t) override {
    return -1;
  }
  int sendAudioPcmDataDirect(const void*, uint32_t, int64_t, size_t, rtc::BYTES_PER_SAMPLE,
                             size_t, uint32_t) override {
    return -1;
  }
  // Reports success but keeps nothing, so no frame ever reaches the receiver and there is nothing
  // to unregister before the double goes.
  int addReceiver(rtc::IAudioPcmFrameReceiver*) override { return 0; }
  int removeReceiver(rtc::IAudioPcmFrameReceiver*) override { return 0; }
};
template <>
class Plain<rtc::IAudioEncodedFrameSender> : public rtc::IAudioEncodedFrameSender, public Tracked {
 public:
  bool sendEncodedAudioFrame(const uint8_t*, size_t, const rtc::EncodedAudioFrameInfo&,
                             xpal_ref_t) override {
    // This interface returns a bool, so refusal is false here, not -1.
    return false;
  }
};
template <>
class Plain<rtc::IMediaPacketSender> : public rtc::IMediaPacketSender, public Tracked {
 public:
  int sendMediaPacket(const uint8_t*, size_t, const rtc::PacketOptions&, xpal_ref_t) override {
    return -1;
  }
  int registerPacketReceiver(rtc::IMediaPacketReceiver*) override { return 0; }
  int unregisterPacketReceivers() override { return 0; }
};
// A media node factory that makes nothing.
template <>
class Plain<rtc::IMediaNodeFactory> : public rtc::IMediaNodeFactory, public Tracked {
 public:
  // The factory matters to the tests only as an object with an identity and a reference count.
  // Each creator returns an empty reference, so code that uses one gets no node to work with.
  zorva_refptr<rtc::IAudioPcmDataSender> createAudioPcmDataSender() override { return {}; }
  zorva_refptr<rtc::IAudioEncodedFrameSender> createAudioEncodedFrameSender() override {
    return {};
  }
  zorva_refptr<rtc::ICameraCapturer> createCameraCapturer() override { return {}; }
  zorva_refptr<rtc::IScreenCapturer> createScreenCapturer() override { return {}; }
  zorva_refptr<rtc::IVideoMixerSource> createVideoMixer() override { return nullptr; }
  zorva_refptr<rtc::IVideoFrameTransceiver> createVideoFrameTransceiver() override {
    return nullptr;
  }
  zorva_refptr<rtc::IVideoFrameSender> createVideoFrameSender() override { return nullptr; }
  zorva_refptr<rtc::IVideoEncodedImageSender> createVideoEncodedImageSender() override {
    return nullptr;
  }
  zorva_refptr<rtc::IVideoRenderer> createVideoRenderer() override { return nullptr; }
  zorva_refptr<rtc::IAudioFilter> createAudioFilter(const char*, const char*) override {
    return {};
  }
  zorva_refptr<RefCountInterface> createVideoFilter(const char*, const char*) override {
    return {};
  }
  zorva_refptr<RefCountInterface> createVideoSink(const char*, const char*) override { return {}; }
  zorva_refptr<rtc::IMediaPlayerSource> createMediaPlayerSource(int) override { return {}; }
  zorva_refptr<rtc::IMediaStreamingSource> createMediaStreamingSource() override { return {}; }
  zorva_refptr<rtc::IMediaPacketSender> createMediaPacketSender() override { return {}; }
  zorva_refptr<RefCountInterface> reserved1() override { return {}; }
  zorva_refptr<rtc::IVideoFrameAdapter> createVideoFrameAdapter() override { return nullptr; }
  zorva_refptr<RefCountInterface> reserved2() override { return {}; }
  zorva_refptr<RefCountInterface> reserved3() override { return {}; }
};
template <>
class Plain<rtc::IRemoteAudioMixerSource> : public rtc::IRemoteAudioMixerSource, public Tracked {
 public:
  int addAudioTrack(zorva_refptr<rtc::IAudioTrack>, bool, xpal_ref_t) override { return -1; }
  int removeAudioTrack(zorva_refptr<rtc::IAudioTrack>, bool, xpal_ref_t) override { return -1; }
};

// Stands before FakePlayerSource because that class's member initialiser calls `make` for this
// interface, and a specialisation must be declared before its first use.
template <>
class Plain<rtc::IMediaPlayerAudioOutput> : public rtc::IMediaPlayerAudioOutput, public Tracked {
 public:
  int addReceiver(rtc::IAudioPcmFrameReceiver*) override { return -1; }
  int removeReceiver(rtc::IAudioPcmFrameReceiver*) override { return -1; }
};

// A track: what it was built as, its source and flag.
class FakeTrack : public ::zorva::testing::LocalAudioTrackStub, public Tracked {
 public:
  // A flag of -1 means that the builder was given none; a boolean arrives as 0 or 1. The tests can
  // therefore tell "not passed" from "passed as false".
  FakeTrack(std::string kind, zorva_refptr<RefCountInterface> source, int flag = -1)
      : kind(std::move(kind)), source(std::move(source)), flag(flag) {}
  std::string kind;
  // Held through the common base so that any kind of source fits. It is a counted reference: the
  // source lives at least as long as the track and loses this reference when the track is deleted.
  zorva_refptr<RefCountInterface> source;
  int flag;
};

// Returns a raw pointer that nobody owns yet. Put it into a zorva_refptr, or hand it to code that
// will; otherwise the object is never deleted and the fixture's final count fails.
template <typename I>
I* make() {
  return new RefCountedObject<Plain<I>>();
}

class FakePlayerSource : public rtc::IMediaPlayerSource, public Tracked {
 public:
  zorva_refptr<rtc::IMediaPlayerAudioOutput> getAudioOutput() override { return output; }
  // Made with the player and returned unchanged on each call, so a test can compare it with what a
  // track received. A player therefore adds two to the live count: itself and its output.
  zorva_refptr<rtc::IMediaPlayerAudioOutput> output{make<rtc::IMediaPlayerAudioOutput>()};
};

class FakeStreamingSource : public rtc::IMediaStreamingSource, public Tracked {
 public:
  zorva_refptr<rtc::IAudioEncodedFrameSender> getAudioEncodedFrameSender() override {
    return sender;
  }
  // Also created with its owner and handed out unchanged, so a streaming source counts as two live
  // objects as well.
  zorva_refptr<rtc::IAudioEncodedFrameSender> sender{make<rtc::IAudioEncodedFrameSender>()};
};

class FakeConnection : public IServiceConnection, public Tracked {
 public:
  uint32_t getConnId() const override { return 7; }
  bool enableAudioRecordingOrPlayout() const override { return false; }
};

// Keeps what the service passed to the builder. The connection is held by a counted reference, so
// it cannot go before the relay does; the app id is the relay's own copy of the text.
class FakeRelay : public rtc::IMediaRelayService, public Tracked {
 public:
  FakeRelay(zorva_refptr<IServiceConnection> c, std::string app)
      : connection(std::move(c)), appId(std::move(app)) {}
  int startOrUpdateChannelMediaRelay(const rtc::ChannelMediaRelayConfiguration&) override {
    return -1;
  }
  int stopChannelMediaRelay() override { return -1; }
  int pauseAllChannelMediaRelay() override { return -1; }
  int resumeAllChannelMediaRelay() override { return -1; }
  void registerEventHandler(rtc::IMediaRelayObserver*, rtc::MediaRelayObserverDeleter) override {}
  void unregisterEventHandler(rtc::IMediaRelayObserver*) override {}
  zorva_refptr<IServiceConnection> connection;
  std::string appId;
};

class FakeDataChannel : public rtc::ILocalDataChannel, public Tracked {
 public:
  // Copies the configuration, so changes the caller makes to its own structure afterwards do not
  // show in `config`.
  explicit FakeDataChannel(const rtc::DataChannelConfig& c) : config(c) {}
  int sendDataPacket(const char*, size_t, uint64_t, int64_t) override { return -1; }
  int setMetaData(const char*, size_t, int64_t) override { return -1; }
  std::optional<int32_t> channelId() const override { return config.channelId; }
  rtc::DataChannelConfig config;
};

class FakeDeviceManager : public rtc::INGAudioDeviceManager, public Tracked {
 public:
  // Takes a counted reference to the node factory. If it is the last one, deleting the manager
  // also releases the factory, which is what the chained deletion test relies on.
  explicit FakeDeviceManager(zorva_refptr<rtc::IMediaNodeFactory> f) : factory(std::move(f)) {}
  zorva_refptr<rtc::IRecordingDeviceSource> createRecordingDeviceSource(char*) override {
    return {};
  }
  int setMicrophoneVolume(unsigned int, xpal_ref_t) override { return -1; }
  // The getters return -1 without writing to their output argument, so the caller's variable keeps
  // its old value.
  int getMicrophoneVolume(unsigned int&) override { return -1; }
  int setSpeakerVolume(unsigned int, xpal_ref_t) override { return -1; }
  int getSpeakerVolume(unsigned int&) override { return -1; }
  int setMicrophoneMute(bool, xpal_ref_t) override { return -1; }
  int getMicrophoneMute(bool&) override { return -1; }
  int setSpeakerMute(bool, xpal_ref_t) override { return -1; }
  int getSpeakerMute(bool&) override { return -1; }
  int getPlayoutAudioParameters(rtc::AudioParameters*) const override { return -1; }
  int getRecordAudioParameters(rtc::AudioParameters*) const override { return -1; }
  int registerObserver(rtc::IAudioDeviceManagerObserver*,
                       void (*)(rtc::IAudioDeviceManagerObserver*), xpal_ref_t) override {
    return -1;
  }
  int unregisterObserver(rtc::IAudioDeviceManagerObserver*) override { return -1; }
  int setupAudioAttributeContext(void*, xpal_ref_t) override { return -1; }
  void reset() override {}
  zorva_refptr<rtc::IMediaNodeFactory> factory;
};

// Stands in for the builders behind the service's factories. Each track method stamps its own
// kind, so a test can see which overload was chosen. Apart from the shared node factory, results
// are new objects whose ownership passes to the caller.
class FakeMediaFactory : public IServiceMediaFactory {
 public:
  // Builds its node factory at once, so a media factory adds one to the live count from
  // construction. The fixture's instance exists before SetUp reads the baseline and is therefore
  // already part of it.
  FakeMediaFactory() : nodeFactory_(make<rtc::IMediaNodeFactory>()) {}

  // Wraps the raw source in a counted reference for the track; the caller's own reference is
  // untouched. A null source gives a track with an empty `source`, as for the recorder.
  static FakeTrack* track(const char* kind, RefCountInterface* source, int flag = -1) {
    return new RefCountedObject<FakeTrack>(kind, zorva_refptr<RefCountInterface>(source), flag);
  }
  rtc::ILocalAudioTrack* newRecorderTrack() override { return track("recorder", nullptr); }
  rtc::IRemoteAudioMixerSource* newAudioMixerSource() override {
    rtc::IRemoteAudioMixerSource* m = make<rtc::IRemoteAudioMixerSource>();
    // Remembered without a reference, so that a test can check that the track is the mixer's only
    // holder.
    lastMixer = m;
    return m;
  }
  rtc::ILocalAudioTrack* newMixedTrack(const zorva_refptr<rtc::IRemoteAudioMixerSource>& s) override {
    return track("mixed", s.get());
  }
  rtc::ILocalAudioTrack* newPcmTrack(const zorva_refptr<rtc::IAudioPcmDataSender>& s) override {
    return track("pcm", s.get());
  }
  // The overload is chosen by the type of source. The separate kind string lets a test tell this
  // path from the sender version above.
  rtc::ILocalAudioTrack* newPcmTrack(const zorva_refptr<rtc::IRemoteAudioMixerSource>& s) override {
    return track("pcm-remote-mixer", s.get());
  }
  rtc::ILocalAudioTrack* newDirectTrack(const zorva_refptr<rtc::IAudioPcmDataSender>& s,
                                        uint8_t option) override {
    return track("direct", s.get(), option);
  }
  rtc::ILocalAudioTrack* newRecordingDeviceTrack(const zorva_refptr<rtc::IRecordingDeviceSource>& s,
                                                 bool flag) override {
    return track("recording-device", s.get(), flag);
  }
  rtc::ILocalAudioTrack* newRecordingDeviceTrack(const zorva_refptr<rtc::IAudioPcmDataSender>& s,
                                                 bool flag) override {
    return track("recording-device-pcm", s.get(), flag);
  }
  rtc::ILocalAudioTrack* newFrameTrack(
      const zorva_refptr<rtc::IAudioEncodedFrameSender>& s) override {
    return track("frame", s.get());
  }
  // Returns a different interface from the frame builder above, yet the same FakeTrack serves both
  // because its stub base converts to either.
  rtc::ILocalAudioTrackEx* newEncodedFrameTrack(
      const zorva_refptr<rtc::IAudioEncodedFrameSender>& s) override {
    return track("encoded-frame", s.get());
  }
  rtc::ILocalAudioTrack* newPacketTrack(const zorva_refptr<rtc::IMediaPacketSender>& s) override {
    return track("packet", s.get());
  }
  rtc::ILocalAudioTrack* newMediaPlayerTrack(
      const zorva_refptr<rtc::IMediaPlayerAudioOutput>& s) override {
    return track("media-player", s.get());
  }
  rtc::INGAudioDeviceManager* newAudioDeviceManager(
      const zorva_refptr<rtc::IMediaNodeFactory>& f) override {
    ++deviceManagersBuilt;
    return new RefCountedObject<FakeDeviceManager>(f);
  }
  // Lends the pointer: this object keeps its own reference, and repeated calls return the same
  // node factory.
  rtc::IMediaNodeFactory* mediaNodeFactory() override { return nodeFactory_.get(); }
  rtc::IMediaRelayService* newMediaRelayService(const zorva_refptr<IServiceConnection>& c,
                                                const char* appId) override {
    // Building a std::string from a null pointer is undefined, so null becomes the visible text
    // "(null)".
    return new RefCountedObject<FakeRelay>(c, appId ? appId : "(null)");
  }
  rtc::ILocalDataChannel* newLocalDataChannel(const rtc::DataChannelConfig& c) override {
    return new RefCountedObject<FakeDataChannel>(c);
  }

  // Counts builds, not requests, so a test can show that the service reuses its manager. Each test
  // starts at 0 with a new fixture.
  int deviceManagersBuilt = 0;
  // Not owned: it dangles once the last track that holds the mixer is deleted.
  rtc::IRemoteAudioMixerSource* lastMixer = nullptr;

 private:
  zorva_refptr<rtc::IMediaNodeFactory> nodeFactory_;
};

class FakeAudioState : public IAudioState {
 public:
  int enableExternalAudioSink(bool enabled, int sampleRate, int channels) override {
    // Switching off succeeds whatever the format is. The checks below apply only when switching
    // on: 16000 Hz with 2 channels gives 0, while a rate of 0 or 3 channels gives -2.
    if (!enabled) return 0;
    if (sampleRate < 1 || (channels != 1 && channels != 2)) return -2;
    return 0;
  }
  int pullPlaybackAudioPcmData(void*, const rtc::AudioPcmDataInfo& info) override {
    // Only counts the call and echoes the sample count: a request for 160 samples returns 160. The
    // buffer is not written, so its contents say nothing about playback.
    ++pulls;
    return static_cast<int>(info.sampleCount);
  }
  // Atomic, so a test can read it while another thread is pulling.
  std::atomic<int> pulls{0};
};

class FakeEngine : public rtc::IMediaEngineManager {
 public:
  int start(const MediaEngineStartRecord&) override { return 0; }
  void uninitialize() override {}
  IAudioState* audioState() override { return state; }
  // Null until a test sets it, and not owned: the state object must outlive its use through the
  // engine.
  IAudioState* state = nullptr;
};

// The default globals (a real environment) with the media engine double.
class FactoryTestGlobals : public ServiceGlobals {
 public:
  // The DNS parameter has to be set before the real environment starts. Start, cleanup and the
  // readiness query go to the same default globals, so they act on one environment.
  bool initService() override {
    // The real environment resolves the built-in access-point domains; tests
    // stay off the network.
    commons::setGlobalParameters("{\"rtc.enable_dns\":false}", commons::kLocalParameterPriority);
    return defaultServiceGlobals().initService();
  }
  void cleanupService() override { defaultServiceGlobals().cleanupService(); }
  bool environmentReady() override { return defaultServiceGlobals().environmentReady(); }
  rtc::IMediaEngineManager* mediaEngine() override { return &engine; }
  IAudioSessionManager* audioSessionManager() override { return nullptr; }
  // Never calls the function, which amounts to having no connection stores.
  void forEachConnectionStore(const std::function<void(int64_t)>&) override {}
  IServiceConnection* createConnection(uint32_t, const ConnectionConfiguration&,
                                       const ap::ZorvaServiceConfigEx&) override {
    // No connection can be built through these globals; tests that need one pass a FakeConnection
    // to the service directly.
    return nullptr;
  }
  // The test's own report dispatcher: reporters can be added before the
  // service starts.
  rtc::RtcEventReportDispatcher* eventReportDispatcher() override { return &dispatcher; }
  FakeEngine engine;
  rtc::RtcEventReportDispatcher dispatcher;
};

// Records the API log lines.
class ApiLineRecorder : public tracer::IApiLogLineSink {
 public:
  ApiLineRecorder() { tracer::ApiLogger::setLineSinkForTest(this); }
  ~ApiLineRecorder() override { tracer::ApiLogger::setLineSinkForTest(nullptr); }
  void writeApiLine(int, const std::string& line) override {
    // Lines may be logged from the main queue while the test thread reads them, so both sides take
    // the lock.
    std::lock_guard<std::mutex> lock(mu_);
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy made under the lock, so the caller can walk it while logging goes on.
    return lines_;
  }
  int count(const std::string& part) {
    int n = 0;
    // Counts lines, not occurrences: a line that contains `part` twice still adds 1. `lines()`
    // takes the mutex itself, so this method must not hold it.
    for (const auto& l : lines()) n += l.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class ServiceFactoryFixture : public ::testing::Test {
 protected:
  // The globals and the media factory are installed before the service is created, so it cannot
  // pick up the real ones. The service is left uninitialised, which lets tests check refusals
  // first and then call initialize.
  void SetUp() override {
    setServiceGlobals(&globals_);
    setServiceMediaFactory(&factory_);
    // The leak check compares against this instead of zero, because the fixture's own media
    // factory already holds a counted node factory.
    baseline_ = g_liveObjects.load();
    service_ = static_cast<ZorvaService*>(createZorvaService());
    ASSERT_NE(service_, nullptr);
  }
  // The order matters: release every use of the service, run the queued deletions, take the
  // doubles out, then compare the counts. Comparing before the queue is idle would report objects
  // still waiting to be deleted as leaks.
  void TearDown() override {
    while (ZorvaService::useCountForTest() > 0) ZorvaService::releaseService();
    // Reference-counted doubles are deleted by tasks on the main queue.
    xpal_vclock_run_until_idle();
    setServiceMediaFactory(nullptr);
    setServiceGlobals(nullptr);
    EXPECT_EQ(g_liveObjects.load(), baseline_) << "every counted double was deleted";
  }
  // A failed assertion here returns only from this helper, so the calling test carries on with an
  // uninitialised service. A test that wants its own observer must set `serviceObserver_` before
  // the call.
  void initialize(bool audioProcessor) {
    ap::ZorvaServiceConfigEx c;
    // The configuration stores plain character pointers, so the strings are kept as members that
    // last as long as the fixture, not as locals of this method.
    dataDir_ = dir_.path();
    c.dataDirectory = dataDir_.c_str();
    // The trailing slash makes the log path name a directory: "/tmp/x" becomes "/tmp/x/".
    logPath_ = dataDir_ + "/";
    c.logConfig.filePath = logPath_.c_str();
    c.appId = "0123456789abcdef0123456789abcdef";
    c.enableRemoteConfig = false;
    c.enableAudioProcessor = audioProcessor;
    c.serviceObserver = serviceObserver_;
    ASSERT_EQ(service_->initializeEx(c), 0);
  }
  // Returns once every task queued on the main queue so far has run.
  static void syncMainQueue() {
    // Queues an empty task and waits for it behind the earlier ones. Work that those tasks post in
    // turn may land after it, which is why TearDown runs the queue until idle instead.
    base::callOnQueue(xpal_mpq_main(), 0, "sync", [](uint64_t, void*) {});
  }

  FactoryTestGlobals globals_;
  FakeMediaFactory factory_;
  ZorvaService* service_ = nullptr;
  // Placed in the configuration by initialize.
  IServiceEventObserver* serviceObserver_ = nullptr;
  int baseline_ = 0;
  zorva::testing::ScratchDir dir_;
  std::string dataDir_;
  std::string logPath_;
};

}  // namespace zorva::service::testing

#endif  // ZP_TESTS_SERVICE_SERVICE_FACTORY_SUPPORT_H
