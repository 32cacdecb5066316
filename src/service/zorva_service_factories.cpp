// The service's factories: local audio tracks, the audio device manager, the
// media node factory, relay services, data channels, and the factories kept
// for their place that make nothing.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ap/platform_bridge.h"
#include "ap/service_environment.h"
#include "audio/device/audio_device_manager_impl.h"
#include "audio/media_peripheral_policy.h"
#include "audio/tracks/audio_mixer_source_impl.h"
#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/diag/trace_event.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/zorva_service_impl.h"
#include "tracer/api_logger.h"
#include "xpal/xpal.h"

namespace zorva::service {
namespace {

constexpr int kFactoriesTraceCategory = 0x80000;

// Expands to two declarations whose objects live to the end of the enclosing block, so the trace
// event and the API log cover the rest of the method. It needs `this`, so it works only in member
// functions; it needs braces after an `if`, and can stand once per block. At least one argument
// must follow sig, hence the plain nullptr where there is nothing to format.
#define ZP_API_SCOPE(sig, ...)                                         \
  commons::ScopedTraceEvent traceScope_(kFactoriesTraceCategory, sig); \
  tracer::ApiLogger apiLogger_(sig, this, __VA_ARGS__)

// Declared ahead of its definition because DefaultMediaFactory calls it from a member defined
// inside the class.
bool audioProcessorEnabled();

// The engine as the process-wide globals hold it, looked up at every call.
class GlobalsDeviceManagerEngine final : public audio::AudioDeviceManagerEngine {
 public:
  // True here is no promise for the next call: the manager is looked up afresh each time, so the
  // other members test for null themselves.
  bool hasMediaEngineManager() const override {
    return rtc::RtcGlobals::instance().mediaEngineManager() != nullptr;
  }
  std::shared_ptr<audio::AudioDeviceModuleWrapper> audioDeviceModule() const override {
    // The local shared pointer keeps the manager alive while it is asked for its module, even if
    // the globals drop theirs meanwhile. Without a manager the module is null.
    std::shared_ptr<rtc::IMediaEngineManager> manager =
        rtc::RtcGlobals::instance().mediaEngineManager();
    return manager ? manager->audioDeviceModule() : nullptr;
  }
  // The device module answers no format query and takes no attribute
  // object yet: the device cannot tell.
  int playoutAudioParameters(audio::AudioDeviceModuleWrapper&, rtc::AudioParameters&) override {
    return -1;
  }
  int recordAudioParameters(audio::AudioDeviceModuleWrapper&, rtc::AudioParameters&) override {
    return -1;
  }
  int setupAudioAttributeContext(audio::AudioDeviceModuleWrapper&, void*) override { return -1; }
  // The module has no device of its own to describe: the devices in use
  // are the platform's, as its bridge names them. A bridge that cannot
  // tell leaves the ids empty, and the policy looks up that key.
  void refreshPeripheralPolicy(audio::AudioDeviceModuleWrapper&) override {
    std::shared_ptr<rtc::IMediaEngineManager> manager = rtc::RtcGlobals::instance().mediaEngineManager();
    // Nothing to reset without a manager, so the bridge is not asked either.
    if (!manager) return;
    audio::DeviceVendorInfo record, playout;
    ap::ServiceEnvironment* environment = ap::getServiceEnvironment();
    // A missing environment and a missing bridge end the same way: both ids keep their defaults
    // and the policy is still reset below. The two queries are independent; if the record query
    // returns 0 and the playout query returns -1, record carries the bridge's ids and playout
    // stays at its defaults.
    if (ap::PlatformBridge* bridge = environment ? environment->platformBridge() : nullptr) {
      ap::PlatformDeviceVendorInfo info;
      if (bridge->getRecordDeviceVendorInfo(info) == 0) record = {info.vendorId, info.productId};
      // Cleared between the queries, so that a playout query which fills only part of the struct
      // cannot pick up an id left by the record query.
      info = {};
      if (bridge->getPlayoutDeviceVendorInfo(info) == 0) playout = {info.vendorId, info.productId};
    }
    manager->resetPeripheralPolicy(record, playout);
  }
};

// The fallback while no other factory is installed. It can make a mixer source, an audio device
// manager and, through an installed maker, a relay service; the other members return null, which
// the service hands on as an empty reference. Results are raw pointers that the service methods
// wrap in a zorva_refptr at once.
class DefaultMediaFactory final : public IServiceMediaFactory {
 public:
  rtc::ILocalAudioTrack* newRecorderTrack() override { return nullptr; }
  rtc::IRemoteAudioMixerSource* newAudioMixerSource() override {
    return new RefCountedObject<audio::AudioMixerSourceImpl>();
  }
  rtc::ILocalAudioTrack* newMixedTrack(const zorva_refptr<rtc::IRemoteAudioMixerSource>&) override {
    return nullptr;
  }
  rtc::ILocalAudioTrack* newPcmTrack(const zorva_refptr<rtc::IAudioPcmDataSender>&) override {
    return nullptr;
  }
  rtc::ILocalAudioTrack* newPcmTrack(const zorva_refptr<rtc::IRemoteAudioMixerSource>&) override {
    return nullptr;
  }
  rtc::ILocalAudioTrack* newDirectTrack(const zorva_refptr<rtc::IAudioPcmDataSender>&,
                                        uint8_t) override {
    return nullptr;
  }
  rtc::ILocalAudioTrack* newRecordingDeviceTrack(const zorva_refptr<rtc::IRecordingDeviceSource>&,
                                                 bool) override {
    return nullptr;
  }
  rtc::ILocalAudioTrack* newRecordingDeviceTrack(const zorva_refptr<rtc::IAudioPcmDataSender>&,
                                                 bool) override {
    return nullptr;
  }
  rtc::ILocalAudioTrack* newFrameTrack(
      const zorva_refptr<rtc::IAudioEncodedFrameSender>&) override {
    return nullptr;
  }
  rtc::ILocalAudioTrackEx* newEncodedFrameTrack(
      const zorva_refptr<rtc::IAudioEncodedFrameSender>&) override {
    return nullptr;
  }
  rtc::ILocalAudioTrack* newPacketTrack(const zorva_refptr<rtc::IMediaPacketSender>&) override {
    return nullptr;
  }
  rtc::ILocalAudioTrack* newMediaPlayerTrack(
      const zorva_refptr<rtc::IMediaPlayerAudioOutput>&) override {
    return nullptr;
  }
  // None while the service's audio is disabled.
  rtc::INGAudioDeviceManager* newAudioDeviceManager(
      const zorva_refptr<rtc::IMediaNodeFactory>& factory) override {
    // Tested here and not in createAudioDeviceManagerInternal, so a factory installed in place of
    // this one applies its own rule.
    if (!audioProcessorEnabled()) return nullptr;
    // With this factory's own mediaNodeFactory() the reference passed in is empty, and the manager
    // is built with an empty one. The engine object has no state of its own, so a new one for each
    // manager costs nothing in consistency.
    return new RefCountedObject<audio::AudioDeviceManagerImpl>(
        zorva_refptr<RefCountInterface>(factory.get()),
        std::make_shared<GlobalsDeviceManagerEngine>());
  }
  rtc::IMediaNodeFactory* mediaNodeFactory() override { return nullptr; }
  // Defined below the class because it reads g_relayMaker, which is declared after it.
  rtc::IMediaRelayService* newMediaRelayService(const zorva_refptr<IServiceConnection>& connection,
                                                const char* appId) override;
  rtc::ILocalDataChannel* newLocalDataChannel(const rtc::DataChannelConfig&) override {
    return nullptr;
  }
};

// Borrowed, not owned; null selects the default factory. Atomic, so that installing and looking up
// may happen on different threads.
std::atomic<IServiceMediaFactory*> g_mediaFactory{nullptr};
std::atomic<MediaRelayServiceMaker> g_relayMaker{nullptr};

rtc::IMediaRelayService* DefaultMediaFactory::newMediaRelayService(
    const zorva_refptr<IServiceConnection>& connection, const char* appId) {
  // Loaded once into a local: testing and calling the atomic separately could see a maker at the
  // test and null at the call.
  MediaRelayServiceMaker maker = g_relayMaker.load();
  return maker != nullptr ? maker(connection, appId) : nullptr;
}

// Looks the factory up at each call and caches nothing. A method that calls media() twice, such as
// createLocalMixedAudioTrackInternal, gets both objects from one factory only if none is installed
// in between.
IServiceMediaFactory& media() { return serviceMediaFactory(); }

// Reads the current environment's configuration at every call, so the answer follows the
// environment as it comes and goes. No environment counts as disabled.
bool audioProcessorEnabled() {
  ap::ServiceEnvironment* env = ap::getServiceEnvironment();
  return env != nullptr && env->configuration().enableAudioProcessor;
}

// The app id as the API log shows it: masked, and empty for null.
std::string maskedAppId(const char* appId) {
  return appId ? base::maskString(appId) : std::string();
}

}  // namespace

// A function-local static: built at the first call, with the language guarding against two threads
// building it at once. Installing another factory leaves it in place, so it can still be asked for
// directly.
IServiceMediaFactory& defaultServiceMediaFactory() {
  static DefaultMediaFactory fallback;
  return fallback;
}

// The reference is only as good as the installed object, whose lifetime belongs to whoever
// installed it.
IServiceMediaFactory& serviceMediaFactory() {
  IServiceMediaFactory* f = g_mediaFactory.load();
  return f ? *f : defaultServiceMediaFactory();
}

// Null brings the default back. The store does not wait for calls already running on the previous
// factory, so that object must outlive them.
void setServiceMediaFactory(IServiceMediaFactory* factory) { g_mediaFactory.store(factory); }

// The maker is read by the default factory's newMediaRelayService; while another factory is
// installed, that factory's own version is called instead. Null makes the default factory return
// no relay service.
void setMediaRelayServiceMaker(MediaRelayServiceMaker maker) { g_relayMaker.store(maker); }

namespace {

// Deletions posted and not yet run. A deletion that drops the last reference
// of another object posts that one before it counts itself done, so the
// count reaches 0 only once a whole chain has run.
std::mutex g_deletionMutex;
std::condition_variable g_deletionsDone;
size_t g_pendingDeletions = 0;  // guarded by g_deletionMutex

// Worked case: deleting A starts with a count of 1; its destructor releases B, whose deletion is
// posted and makes it 2; A finishes and leaves 1; B finishes and leaves 0, and only then are the
// waiters woken. Each call must match one earlier increment, since the count is unsigned and would
// wrap below 0.
void endDeletion() {
  std::lock_guard<std::mutex> lock(g_deletionMutex);
  if (--g_pendingDeletions == 0) g_deletionsDone.notify_all();
}

}  // namespace

// Queues destroy(object) on the main queue and counts it for waitForMainQueueDeletions. False
// means nothing was queued, either for want of a main queue or because the post was refused; the
// object then still exists and stays the caller's to deal with.
bool postMainQueueDeletion(void* object, void (*destroy)(void* object)) {
  const int main = xpal_mpq_main();
  if (main <= 0) return false;
  {
    // Counted before posting, because the task may run to its end on the main queue before
    // runOnQueue returns; counting afterwards would let endDeletion take the count below 0. The
    // block releases the mutex before the post, since endDeletion locks it again.
    std::lock_guard<std::mutex> lock(g_deletionMutex);
    ++g_pendingDeletions;
  }
  // Deleted also in a free-only run: the object is unreachable by then and
  // would otherwise leak.
  const bool posted = base::runOnQueue(main, 0, "operator()", [object, destroy](uint64_t, void*) {
                        // Runs without g_deletionMutex held, so a destructor may post further
                        // deletions through postMainQueueDeletion without deadlocking. Ending the
                        // count first would let a waiter return while the object is still being
                        // destroyed.
                        destroy(object);
                        endDeletion();
                      }) == 0;
  // A refused task never reaches its own endDeletion, so its count is taken back here; otherwise
  // waitForMainQueueDeletions would block for good.
  if (!posted) endDeletion();
  return posted;
}

void waitForMainQueueDeletions() {
  // On the main queue the deletions run only after the current task: waiting
  // there would never end. That holds also once the last release has taken
  // the main loop down (the queue no longer counts as the main one but still
  // runs what was posted to it), so no queue thread waits.
  if (xpal_mpq_this() > 0) return;
  std::unique_lock<std::mutex> lock(g_deletionMutex);
  // The predicate is tested under the lock before sleeping and after every wake, so a count
  // already at 0 returns at once and a spurious wake does no harm. Deletions that other threads
  // post during the wait are waited for too.
  g_deletionsDone.wait(lock, [] { return g_pendingDeletions == 0; });
}

// A snapshot: the count may change as soon as the lock is released.
size_t pendingMainQueueDeletionsForTest() {
  std::lock_guard<std::mutex> lock(g_deletionMutex);
  return g_pendingDeletions;
}

// ---- audio tracks -------------------------------------------------------------

ZorvaService::AudioTrackRef ZorvaService::createLocalAudioTrack() {
  // The pattern of the public factories: log the call on the caller's thread, then let marshalRef
  // run the Internal method as a task under the given name and bring its reference back. The
  // caller waits for the task, so capturing a bare `this` is enough.
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createLocalAudioTrack()",
      nullptr);
  return marshalRef<rtc::ILocalAudioTrack>("createLocalAudioTrack",
                                           [this] { return createLocalAudioTrackInternal(); });
}

ZorvaService::AudioTrackRef ZorvaService::createLocalAudioTrackInternal() {
  // Tested inside the task, so it sees the service's state when the track is made and not when the
  // call came in. A null from the factory also ends as an empty reference, so callers cannot tell
  // the cases apart.
  if (!initialized_.load() || !audioProcessorEnabled()) return {};
  return AudioTrackRef(media().newRecorderTrack());
}

ZorvaService::AudioTrackRef ZorvaService::createLocalMixedAudioTrack() {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createLocalMixedAudioTrack()",
      nullptr);
  return marshalRef<rtc::ILocalAudioTrack>("createLocalMixedAudioTrack",
                                           [this] { return createLocalMixedAudioTrackInternal(); });
}

ZorvaService::AudioTrackRef ZorvaService::createLocalMixedAudioTrackInternal() {
  // Only initialisation is required; the audio processor switch is not consulted for a mixed
  // track.
  if (!initialized_.load()) return {};
  // The factory's reference to the mixer goes when `mixer` does; the track
  // keeps its own.
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer(media().newAudioMixerSource());
  // Without a mixer there is nothing for the track to read, so the factory is not asked for one.
  if (!mixer) return {};
  return AudioTrackRef(media().newMixedTrack(mixer));
}

ZorvaService::AudioTrackRef ZorvaService::createCustomAudioTrack(
    zorva_refptr<rtc::IAudioPcmDataSender> source) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createCustomAudioTrack(zorva_refptr<rtc::IAudioPcmDataSender>)",
      "audioSource:%p", static_cast<void*>(source.get()));
  // The lambda captures the source by value, so the task holds a reference of its own.
  return marshalRef<rtc::ILocalAudioTrack>(
      "createCustomAudioTrack", [this, source] { return createCustomAudioTrackInternal(source); });
}

ZorvaService::AudioTrackRef ZorvaService::createCustomAudioTrackInternal(
    const zorva_refptr<rtc::IAudioPcmDataSender>& s) {
  // The source itself is not tested: an empty one goes on to the factory, which decides what to do
  // with it.
  if (!initialized_.load() || !audioProcessorEnabled()) return {};
  return AudioTrackRef(media().newPcmTrack(s));
}

ZorvaService::AudioTrackRef ZorvaService::createDirectCustomAudioTrack(
    zorva_refptr<rtc::IAudioPcmDataSender> source) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createDirectCustomAudioTrack(zorva_refptr<rtc::"
      "IAudioPcmDataSender>)",
      "audioSource:%p", static_cast<void*>(source.get()));
  return marshalRef<rtc::ILocalAudioTrack>("createDirectCustomAudioTrack", [this, source] {
    return createDirectCustomAudioTrackInternal(source);
  });
}

ZorvaService::AudioTrackRef ZorvaService::createDirectCustomAudioTrackInternal(
    const zorva_refptr<rtc::IAudioPcmDataSender>& s) {
  if (!initialized_.load() || !audioProcessorEnabled()) return {};
  return AudioTrackRef(media().newDirectTrack(s, 1));
}

ZorvaService::AudioTrackRef ZorvaService::createCustomAudioTrack(
    zorva_refptr<rtc::IAudioPcmDataSender> source, bool enableAec) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createCustomAudioTrack(zorva_refptr<rtc::IAudioPcmDataSender>, "
      "bool)",
      "audioSource:%p, enableAec:%d", static_cast<void*>(source.get()), enableAec);
  return marshalRef<rtc::ILocalAudioTrack>("createCustomAudioTrack", [this, source, enableAec] {
    return createCustomAudioTrackInternal(source, enableAec);
  });
}

ZorvaService::AudioTrackRef ZorvaService::createCustomAudioTrackInternal(
    const zorva_refptr<rtc::IAudioPcmDataSender>& s, bool enableAec) {
  // With enableAec false this is the same as the overload without the flag and gives a plain PCM
  // track. Only true goes on to the recording device kind, so the enableAec passed below is always
  // true.
  if (!enableAec) return createCustomAudioTrackInternal(s);
  if (!initialized_.load() || !audioProcessorEnabled()) return {};
  return AudioTrackRef(media().newRecordingDeviceTrack(s, enableAec));
}

ZorvaService::AudioTrackRef ZorvaService::createCustomAudioTrack(
    zorva_refptr<rtc::IRemoteAudioMixerSource> source) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createCustomAudioTrack(zorva_refptr<rtc::"
      "IRemoteAudioMixerSource>)",
      "audioSource:%p", static_cast<void*>(source.get()));
  return marshalRef<rtc::ILocalAudioTrack>(
      "createCustomAudioTrack", [this, source] { return createCustomAudioTrackInternal(source); });
}

ZorvaService::AudioTrackRef ZorvaService::createCustomAudioTrackInternal(
    const zorva_refptr<rtc::IRemoteAudioMixerSource>& s) {
  if (!initialized_.load() || !audioProcessorEnabled()) return {};
  // The source's type picks the newPcmTrack overload that takes a mixer. The caller supplies the
  // mixer here, whereas createLocalMixedAudioTrackInternal makes a new one for each track.
  return AudioTrackRef(media().newPcmTrack(s));
}

ZorvaService::AudioTrackRef ZorvaService::createCustomAudioTrack(
    zorva_refptr<rtc::IAudioEncodedFrameSender> source, rtc::TMixMode mixMode) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createCustomAudioTrack(zorva_refptr<rtc::"
      "IAudioEncodedFrameSender>, rtc::TMixMode)",
      "audioSource:%p, mixMode:%d", static_cast<void*>(source.get()), mixMode);
  return marshalRef<rtc::ILocalAudioTrack>("createCustomAudioTrack", [this, source, mixMode] {
    return createCustomAudioTrackInternal(source, mixMode);
  });
}

ZorvaService::AudioTrackRef ZorvaService::createCustomAudioTrackInternal(
    const zorva_refptr<rtc::IAudioEncodedFrameSender>& s, rtc::TMixMode mixMode) {
  if (!initialized_.load()) return {};
  // Mode 1 gives an encoded frame track whether or not the audio processor is enabled. Mode 0
  // gives a frame track, but only with it enabled. Any other value, 2 for example, falls through
  // to an empty reference.
  if (mixMode == 1) return AudioTrackRef(media().newEncodedFrameTrack(s));
  if (mixMode == 0 && audioProcessorEnabled()) return AudioTrackRef(media().newFrameTrack(s));
  return {};
}

ZorvaService::AudioTrackRef ZorvaService::createCustomAudioTrack(
    zorva_refptr<rtc::IMediaPacketSender> source) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createCustomAudioTrack(zorva_refptr<rtc::IMediaPacketSender>)",
      "source:%p", static_cast<void*>(source.get()));
  return marshalRef<rtc::ILocalAudioTrack>(
      "createCustomAudioTrack", [this, source] { return createCustomAudioTrackInternal(source); });
}

ZorvaService::AudioTrackRef ZorvaService::createCustomAudioTrackInternal(
    const zorva_refptr<rtc::IMediaPacketSender>& s) {
  // As with mode 1 of the encoded frame overload, the audio processor switch plays no part here.
  if (!initialized_.load()) return {};
  return AudioTrackRef(media().newPacketTrack(s));
}

ZorvaService::AudioTrackRef ZorvaService::createMediaPlayerAudioTrack(
    zorva_refptr<rtc::IMediaPlayerSource> source) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createMediaPlayerAudioTrack(zorva_refptr<rtc::"
      "IMediaPlayerSource>)",
      "playerSource:%p", static_cast<void*>(source.get()));
  return marshalRef<rtc::ILocalAudioTrack>("createMediaPlayerAudioTrack", [this, source] {
    return createMediaPlayerAudioTrackInternal(source);
  });
}

ZorvaService::AudioTrackRef ZorvaService::createMediaPlayerAudioTrackInternal(
    const zorva_refptr<rtc::IMediaPlayerSource>& s) {
  // The source is tested here, unlike in the custom track methods, because the next line calls
  // getAudioOutput() on it.
  if (!s || !initialized_.load() || !audioProcessorEnabled()) return {};
  return AudioTrackRef(media().newMediaPlayerTrack(s->getAudioOutput()));
}

ZorvaService::AudioTrackRef ZorvaService::createMediaStreamingAudioTrack(
    zorva_refptr<rtc::IMediaStreamingSource> source) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createMediaStreamingAudioTrack(zorva_refptr<rtc::"
      "IMediaStreamingSource>)",
      "streamingSource=%p", static_cast<void*>(source.get()));
  return marshalRef<rtc::ILocalAudioTrack>("createMediaStreamingAudioTrack", [this, source] {
    // The Internal method returns the wider ILocalAudioTrackEx; it is converted here to the plain
    // track type that the public method promises.
    return AudioTrackRef(createMediaStreamingAudioTrackLLApiInternal(source));
  });
}

zorva_refptr<rtc::ILocalAudioTrackEx> ZorvaService::createMediaStreamingAudioTrackLLApiInternal(
    const zorva_refptr<rtc::IMediaStreamingSource>& s) {
  // Static, so the text stays valid for as long as a logger or trace event might keep the pointer.
  static constexpr char kSig[] =
      "virtual zorva_refptr<rtc::ILocalAudioTrackEx> "
      "zorva::base::ZorvaService::createMediaStreamingAudioTrackLLApiInternal(zorva_refptr<rtc::"
      "IMediaStreamingSource>)";
  if (!initialized_.load()) {
    // Adds a second API log entry, after the public method's own, that carries the reason. It
    // needs the block because the macro declares locals. When both conditions fail, only this
    // first reason is logged.
    ZP_API_SCOPE(kSig, "%s", "[ERROR] service NOT initialized");
    return {};
  }
  if (!audioProcessorEnabled()) {
    ZP_API_SCOPE(kSig, "%s", "[ERROR] service NOT enable audio processor");
    return {};
  }
  // Comes after the state tests, so an uninitialised service is reported even for an empty source.
  // The empty source gets no log entry of its own, and must stop here before it is dereferenced.
  if (!s) return {};
  return zorva_refptr<rtc::ILocalAudioTrackEx>(
      media().newEncodedFrameTrack(s->getAudioEncodedFrameSender()));
}

ZorvaService::AudioTrackRef ZorvaService::createRecordingDeviceAudioTrack(
    zorva_refptr<rtc::IRecordingDeviceSource> source, bool enableProcessing, bool reserved) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalAudioTrack> "
      "zorva::base::ZorvaService::createRecordingDeviceAudioTrack(zorva_refptr<rtc::"
      "IRecordingDeviceSource>, bool, bool)",
      "audioSource:%p", static_cast<void*>(source.get()));
  (void)reserved;
  // Refused on the caller's thread, which saves a task and the wait for it. The Internal method
  // tests again, so it does not depend on this one for its own use of the source.
  if (!source) return {};
  return marshalRef<rtc::ILocalAudioTrack>(
      "createRecordingDeviceAudioTrack", [this, source, enableProcessing] {
        return createRecordingDeviceAudioTrackInternal(source, enableProcessing);
      });
}

ZorvaService::AudioTrackRef ZorvaService::createRecordingDeviceAudioTrackInternal(
    const zorva_refptr<rtc::IRecordingDeviceSource>& s, bool enableProcessing) {
  if (!s || !initialized_.load() || !audioProcessorEnabled()) return {};
  return AudioTrackRef(media().newRecordingDeviceTrack(s, enableProcessing));
}

// ---- media and service factories -------------------------------------------------

zorva_refptr<rtc::IAudioDeviceManager> ZorvaService::createAudioDeviceManager() {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::INGAudioDeviceManager> "
      "zorva::base::ZorvaService::createAudioDeviceManager()",
      nullptr);
  return marshalRef<rtc::IAudioDeviceManager>("createAudioDeviceManager", [this] {
    return zorva_refptr<rtc::IAudioDeviceManager>(createAudioDeviceManagerInternal());
  });
}

zorva_refptr<rtc::INGAudioDeviceManager> ZorvaService::createAudioDeviceManagerInternal() {
  if (!initialized_.load()) return {};
  // Made once and kept in audioDeviceManager_: later calls return the same object. When the
  // factory returns null, as the default one does with the audio processor disabled, the member
  // stays empty and the next call tries again.
  if (!audioDeviceManager_) {
    zorva_refptr<rtc::IMediaNodeFactory> factory(media().mediaNodeFactory());
    audioDeviceManager_ = media().newAudioDeviceManager(factory);
  }
  return audioDeviceManager_;
}

zorva_refptr<rtc::IMediaNodeFactory> ZorvaService::createMediaNodeFactory() {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::IMediaNodeFactory> "
      "zorva::base::ZorvaService::createMediaNodeFactory()",
      nullptr);
  return marshalRef<rtc::IMediaNodeFactory>("createMediaNodeFactory", [this] {
    if (!initialized_.load()) return zorva_refptr<rtc::IMediaNodeFactory>();
    // The service keeps no copy, unlike with the device manager; whether two calls give the same
    // object is up to the factory.
    return zorva_refptr<rtc::IMediaNodeFactory>(media().mediaNodeFactory());
  });
}

zorva_refptr<rtc::IMediaRelayService> ZorvaService::createMediaRelayService(
    zorva_refptr<IServiceConnection> connection, const char* appId) {
  // The masked text is a temporary that lives until the logger's constructor returns. Only the log
  // sees it: the factory gets the caller's own pointer, null included.
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::IMediaRelayService> "
      "zorva::base::ZorvaService::createMediaRelayService(zorva_refptr<rtc::IRtcConnection>, const "
      "char *)",
      "rtcConnection:%p, appId:%s", static_cast<void*>(connection.get()),
      maskedAppId(appId).c_str());
  if (!connection) return {};
  // The caller waits, so its app id text outlives the task.
  return marshalRef<rtc::IMediaRelayService>("createMediaRelayService", [connection, appId] {
    return zorva_refptr<rtc::IMediaRelayService>(media().newMediaRelayService(connection, appId));
  });
}

zorva_refptr<IServiceConnection> ZorvaService::serviceConnectionOf(
    const zorva_refptr<rtc::IRtcConnection>& connection) {
  if (!connection) return {};
  // The id alone is not proof. If the application passes an object with id 7 while the registry
  // holds a different connection under 7, the pointer comparison fails and the result is empty. A
  // registered connection whose rtcConnection() is null fails the same way.
  IServiceConnection* registered = getConnectionById(connection->getConnId());
  if (!registered || registered->rtcConnection() != connection.get()) return {};
  return zorva_refptr<IServiceConnection>(registered);
}

zorva_refptr<rtc::IMediaRelayService> ZorvaService::createMediaRelayService(
    zorva_refptr<rtc::IRtcConnection> connection, const char* appId) {
  // A connection the service does not know is logged and refused as an
  // empty one.
  zorva_refptr<IServiceConnection> known = serviceConnectionOf(connection);
  // Warns only when a connection was given and not recognised; an empty one passes quietly. This
  // has to come before the call below, which moves `known` away.
  if (connection && !known) {
    base::log(base::kLogWarning, "%s media relay on a connection the service did not make %p",
              "[WQJ]", static_cast<void*>(connection.get()));
  }
  // The type of `known` selects the IServiceConnection overload, so this is no recursion. That
  // overload writes the API log entry and turns an empty connection away.
  return createMediaRelayService(std::move(known), appId);
}

zorva_refptr<rtc::IAudioDeviceManager> ZorvaService::createAudioDeviceManagerComponent(
    rtc::IAudioDeviceManagerObserver* observer) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::IAudioDeviceManager> "
      "zorva::base::ZorvaService::createAudioDeviceManagerComponent(rtc::"
      "IAudioDeviceManagerObserver *)",
      nullptr);
  // The observer is only tested for null; it is neither stored nor handed to the task. What comes
  // back is the audioDeviceManagerComponent_ member as it stands, so nothing is built here, unlike
  // in createAudioDeviceManagerInternal.
  if (!observer) return {};
  return marshalRef<rtc::IAudioDeviceManager>("createAudioDeviceManagerComponent",
                                              [this] { return audioDeviceManagerComponent_; });
}

zorva_refptr<rtc::ILocalDataChannel> ZorvaService::createLocalDataChannel(
    const rtc::DataChannelConfig& config) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalDataChannel> "
      "zorva::base::ZorvaService::createLocalDataChannel(const rtc::DataChannelConfig &)",
      nullptr);
  // Captures a copy of config and not the service: initialized_ is not consulted, and the
  // installed factory alone decides whether a channel is made. The default factory makes none.
  return marshalRef<rtc::ILocalDataChannel>("createLocalDataChannel", [config] {
    return zorva_refptr<rtc::ILocalDataChannel>(media().newLocalDataChannel(config));
  });
}

// ---- unsupported factories ------------------------------------------------------

zorva_refptr<rtc::ILocalVideoTrack> ZorvaService::createCameraVideoTrack(
    zorva_refptr<rtc::ICameraCapturer> source, const char*) {
  // Logged like the working factories, so an application's use of it shows in the API log, but
  // answered on the caller's thread with no task posted. The unnamed second parameter is not
  // logged.
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalVideoTrack> "
      "zorva::base::ZorvaService::createCameraVideoTrack(zorva_refptr<rtc::ICameraCapturer>, const "
      "char *)",
      "videoSource:%p", static_cast<void*>(source.get()));
  return {};
}

// These four neither log nor post a task; callers get an empty reference at once.
zorva_refptr<rtc::ILocalVideoTrack> ZorvaService::reservedVideoTrackFactoryA() { return {}; }
zorva_refptr<rtc::ILocalVideoTrack> ZorvaService::reservedVideoTrackFactoryB() { return {}; }
zorva_refptr<rtc::ILocalVideoTrack> ZorvaService::reservedVideoTrackFactoryC() { return {}; }
zorva_refptr<rtc::ILocalVideoTrack> ZorvaService::reservedVideoTrackFactoryD() { return {}; }

zorva_refptr<rtc::ILocalVideoTrack> ZorvaService::createCustomVideoTrack(
    zorva_refptr<rtc::IMediaPacketSender> source, const char*) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalVideoTrack> "
      "zorva::base::ZorvaService::createCustomVideoTrack(zorva_refptr<rtc::IMediaPacketSender>, "
      "const char *)",
      "source:%p", static_cast<void*>(source.get()));
  return {};
}

zorva_refptr<rtc::ILocalVideoTrack> ZorvaService::createScreenCaptureVideoTrack(
    zorva_refptr<rtc::IScreenCapturer> source, const char*) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalVideoTrack> "
      "zorva::base::ZorvaService::createScreenCaptureVideoTrack(zorva_refptr<rtc::IScreenCapturer>,"
      " const char *)",
      "source:%p", static_cast<void*>(source.get()));
  return {};
}

zorva_refptr<rtc::ILocalVideoTrack> ZorvaService::createMediaPlayerVideoTrack(
    zorva_refptr<rtc::IMediaPlayerSource> source, const char*) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalVideoTrack> "
      "zorva::base::ZorvaService::createMediaPlayerVideoTrack(zorva_refptr<rtc::"
      "IMediaPlayerSource>, const char *)",
      "playerVideoSource:%p", static_cast<void*>(source.get()));
  return {};
}

zorva_refptr<rtc::ILocalVideoTrack> ZorvaService::createMediaStreamingVideoTrack(
    zorva_refptr<rtc::IMediaStreamingSource> source, const char*) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::ILocalVideoTrack> "
      "zorva::base::ZorvaService::createMediaStreamingVideoTrack(zorva_refptr<rtc::"
      "IMediaStreamingSource>, const char *)",
      "streamingSource:%p", static_cast<void*>(source.get()));
  return {};
}

zorva_refptr<rtc::IRtmpStreamingService> ZorvaService::createRtmpStreamingService(
    zorva_refptr<IServiceConnection> connection, const char* appId) {
  // The app id is masked here too, since the log entry is written even though no service is made.
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::IRtmpStreamingService> "
      "zorva::base::ZorvaService::createRtmpStreamingService(zorva_refptr<rtc::IRtcConnection>, "
      "const char *)",
      "rtcConnection:%p, appId:%s", static_cast<void*>(connection.get()),
      maskedAppId(appId).c_str());
  return {};
}

zorva_refptr<rtc::IFileUploaderService> ZorvaService::createFileUploadService(
    zorva_refptr<IServiceConnection> connection, const char* appId) {
  ZP_API_SCOPE(
      "virtual zorva_refptr<rtc::IFileUploaderService> "
      "zorva::base::ZorvaService::createFileUploadService(zorva_refptr<rtc::IRtcConnection>, const "
      "char *)",
      "rtcConnection:%p, appId:%s", static_cast<void*>(connection.get()),
      maskedAppId(appId).c_str());
  return {};
}

zorva_refptr<rtc::IRtmpStreamingService> ZorvaService::createRtmpStreamingService(
    zorva_refptr<rtc::IRtcConnection> connection, const char* appId) {
  // An unrecognised connection arrives at the logged overload as an empty reference, so the entry
  // shows a null pointer; no separate warning is written as for the media relay.
  return createRtmpStreamingService(serviceConnectionOf(connection), appId);
}

zorva_refptr<rtc::IFileUploaderService> ZorvaService::createFileUploadService(
    zorva_refptr<rtc::IRtcConnection> connection, const char* appId) {
  return createFileUploadService(serviceConnectionOf(connection), appId);
}

// Returns a bare pointer where its neighbours return references, so callers have to test for null.
rtc::IPyxService* ZorvaService::createPyxService() {
  ZP_API_SCOPE("virtual rtc::IPyxService *zorva::base::ZorvaService::createPyxService()", nullptr);
  return nullptr;
}

zorva_refptr<RefCountInterface> ZorvaService::reservedFactory() { return {}; }
zorva_refptr<RefCountInterface> ZorvaService::reservedServiceQuery() { return {}; }

}  // namespace zorva::service

#undef ZP_API_SCOPE
