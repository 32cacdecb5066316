// The service's audio track factories and its media and service factories:
// prerequisites, the object each builds, reference handling and deletion on
// the main queue.
#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <thread>

#include "service_factory_support.h"

namespace zorva::service::testing {
namespace {

using TrackRef = ZorvaService::AudioTrackRef;

// The downcast is valid only because the tracks in these tests come from the fake media factory,
// which builds nothing but FakeTrack. An empty reference gives "(empty)" instead of a null
// dereference, so a failed creation shows up as a readable mismatch.
std::string kindOf(const TrackRef& t) {
  return t ? static_cast<FakeTrack*>(t.get())->kind : std::string("(empty)");
}

// One row per factory call. `kind` is the string the fake media factory stamps on the track it
// builds, so a match shows which builder method the service picked, not just that some track came
// back.
struct TrackCase {
  const char* name;
  std::function<TrackRef(ZorvaService*)> create;
  const char* kind;
  // True when the call must come back empty on a service initialised without the audio processor.
  bool needsAudioProcessor;
};

// Each lambda makes its own source inside the call, so no source outlives its track and the
// fixture's live-object count can return to its baseline. A new factory is covered by both
// prerequisite tests once it has a row here.
std::vector<TrackCase> trackCases() {
  return {
      {"local", [](ZorvaService* s) { return s->createLocalAudioTrack(); }, "recorder", true},
      {"mixed", [](ZorvaService* s) { return s->createLocalMixedAudioTrack(); }, "mixed", false},
      {"pcm",
       [](ZorvaService* s) {
         return s->createCustomAudioTrack(
             zorva_refptr<rtc::IAudioPcmDataSender>(make<rtc::IAudioPcmDataSender>()));
       },
       "pcm", true},
      {"direct",
       [](ZorvaService* s) {
         return s->createDirectCustomAudioTrack(
             zorva_refptr<rtc::IAudioPcmDataSender>(make<rtc::IAudioPcmDataSender>()));
       },
       "direct", true},
      {"pcm-aec",
       [](ZorvaService* s) {
         return s->createCustomAudioTrack(
             zorva_refptr<rtc::IAudioPcmDataSender>(make<rtc::IAudioPcmDataSender>()), true);
       },
       "recording-device-pcm", true},
      {"remote-mixer",
       [](ZorvaService* s) {
         return s->createCustomAudioTrack(
             zorva_refptr<rtc::IRemoteAudioMixerSource>(make<rtc::IRemoteAudioMixerSource>()));
       },
       "pcm-remote-mixer", true},
      {"encoded-mode0",
       [](ZorvaService* s) {
         return s->createCustomAudioTrack(
             zorva_refptr<rtc::IAudioEncodedFrameSender>(make<rtc::IAudioEncodedFrameSender>()), 0);
       },
       "frame", true},
      {"encoded-mode1",
       [](ZorvaService* s) {
         // Mode 1 differs from mode 0 in two ways: it builds an "encoded-frame" track instead of a
         // "frame" track, and it works without the audio processor.
         return s->createCustomAudioTrack(
             zorva_refptr<rtc::IAudioEncodedFrameSender>(make<rtc::IAudioEncodedFrameSender>()), 1);
       },
       "encoded-frame", false},
      {"packet",
       [](ZorvaService* s) {
         return s->createCustomAudioTrack(
             zorva_refptr<rtc::IMediaPacketSender>(make<rtc::IMediaPacketSender>()));
       },
       "packet", false},
      {"player",
       [](ZorvaService* s) {
         return s->createMediaPlayerAudioTrack(
             zorva_refptr<rtc::IMediaPlayerSource>(new RefCountedObject<FakePlayerSource>()));
       },
       "media-player", true},
      {"streaming",
       [](ZorvaService* s) {
         // Ends in the same "encoded-frame" builder as mode 1 above, but this route does need the
         // audio processor. The prerequisite belongs to the service call, not to the kind of
         // track.
         return s->createMediaStreamingAudioTrack(
             zorva_refptr<rtc::IMediaStreamingSource>(new RefCountedObject<FakeStreamingSource>()));
       },
       "encoded-frame", true},
      {"recording-device",
       [](ZorvaService* s) {
         return s->createRecordingDeviceAudioTrack(
             zorva_refptr<rtc::IRecordingDeviceSource>(make<rtc::IRecordingDeviceSource>()), true,
             false);
       },
       "recording-device", true},
  };
}

class AudioTrackFactoryTest : public ServiceFactoryFixture {};

// SetUp creates the service but does not initialise it, so these calls meet a live, uninitialised
// service.
TEST_F(AudioTrackFactoryTest, EveryFactoryRefusesBeforeInitialisation) {
  for (const auto& c : trackCases()) {
    EXPECT_FALSE(c.create(service_)) << c.name;
  }
  // The sources made by the lambdas are deleted by tasks on the main queue; this lets those
  // already queued run before the test ends.
  syncMainQueue();
}

TEST_F(AudioTrackFactoryTest, WithAudioProcessorEveryFactoryBuildsItsTrack) {
  initialize(true);
  for (const auto& c : trackCases()) {
    TrackRef t = c.create(service_);
    EXPECT_EQ(kindOf(t), c.kind) << c.name;
    // EXPECT_EQ does not stop the test, so an empty track can get this far and must not be
    // dereferenced.
    if (t) {
      EXPECT_TRUE(t->HasOneRef()) << c.name << ": the caller holds the only reference";
    }
  }
  syncMainQueue();
}

// Three of the twelve rows succeed here: "mixed", "encoded-mode1" and "packet". The other nine
// must return an empty reference even though the service is initialised.
TEST_F(AudioTrackFactoryTest, WithoutAudioProcessorOnlyMixedPacketAndPassThroughSucceed) {
  initialize(false);
  for (const auto& c : trackCases()) {
    TrackRef t = c.create(service_);
    if (c.needsAudioProcessor) {
      EXPECT_FALSE(t) << c.name;
    } else {
      EXPECT_EQ(kindOf(t), c.kind) << c.name;
    }
  }
  syncMainQueue();
}

// The table uses modes 0 and 1, so 2 and -1 probe just outside both ends. With the audio processor
// on, the mode is the only reason left for a refusal.
TEST_F(AudioTrackFactoryTest, UnknownMixModeGivesEmptyEvenWithAudioProcessor) {
  initialize(true);
  zorva_refptr<rtc::IAudioEncodedFrameSender> sender(make<rtc::IAudioEncodedFrameSender>());
  EXPECT_FALSE(service_->createCustomAudioTrack(sender, 2));
  EXPECT_FALSE(service_->createCustomAudioTrack(sender, -1));
  // Must come before the reference check: a task on the main queue may still hold its copy of
  // `sender` until it has finished.
  syncMainQueue();
  EXPECT_TRUE(sender->HasOneRef()) << "the task's source reference was released";
}

// Both tracks share one sender, so only the boolean can explain the different kinds. The aec
// track's flag of 1 is the `true` handed to the recording-device builder; a track built without a
// flag would show -1.
TEST_F(AudioTrackFactoryTest, AecChoosesRecordingDeviceTrackOverSameSender) {
  initialize(true);
  zorva_refptr<rtc::IAudioPcmDataSender> sender(make<rtc::IAudioPcmDataSender>());
  TrackRef plain = service_->createCustomAudioTrack(sender, false);
  TrackRef aec = service_->createCustomAudioTrack(sender, true);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(aec);
  EXPECT_EQ(kindOf(plain), "pcm");
  EXPECT_EQ(kindOf(aec), "recording-device-pcm");
  EXPECT_EQ(static_cast<FakeTrack*>(plain.get())->source.get(), sender.get());
  EXPECT_EQ(static_cast<FakeTrack*>(aec.get())->source.get(), sender.get());
  EXPECT_EQ(static_cast<FakeTrack*>(aec.get())->flag, 1);
}

TEST_F(AudioTrackFactoryTest, DirectTrackGetsOptionOne) {
  initialize(true);
  TrackRef t = service_->createDirectCustomAudioTrack(
      zorva_refptr<rtc::IAudioPcmDataSender>(make<rtc::IAudioPcmDataSender>()));
  ASSERT_TRUE(t);
  // The fake stores the option byte as its flag. A builder that was given no option would leave
  // the default of -1.
  EXPECT_EQ(static_cast<FakeTrack*>(t.get())->flag, 1);
}

// The first flag stays true while the second changes. If the second one reached the builder, the
// first pass would give 0 instead of 1.
TEST_F(AudioTrackFactoryTest, RecordingDeviceTrackTakesOnlyTheFirstFlag) {
  initialize(true);
  zorva_refptr<rtc::IRecordingDeviceSource> src(make<rtc::IRecordingDeviceSource>());
  for (bool second : {false, true}) {
    TrackRef t = service_->createRecordingDeviceAudioTrack(src, true, second);
    ASSERT_TRUE(t);
    EXPECT_EQ(static_cast<FakeTrack*>(t.get())->flag, 1);
    EXPECT_EQ(static_cast<FakeTrack*>(t.get())->source.get(), src.get());
  }
  // An empty source is refused even though the service is initialised and has the audio processor.
  EXPECT_FALSE(service_->createRecordingDeviceAudioTrack({}, true, true));
}

TEST_F(AudioTrackFactoryTest, EmptyRecordingDeviceSourceReturnsWithoutPosting) {
  initialize(true);
  // With the main queue held busy, a call that posted would wait until the
  // queue is released.
  std::promise<void> release;
  // A shared future can be copied, so the task captures its own handle to wait on while the test
  // keeps the promise.
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> busy;
  base::runOnQueue(xpal_mpq_main(), 0, "busy", [&busy, released](uint64_t, void*) {
    busy.set_value();
    released.wait();
  });
  // Waits until the task is actually running, so the main queue is known to be occupied when the
  // factory is called.
  busy.get_future().wait();
  // `release` is set only after this call returns. If the factory posted to the main queue and
  // waited, the test would hang here instead of failing an expectation.
  EXPECT_FALSE(service_->createRecordingDeviceAudioTrack({}, true, false));
  // The queue must be let go before the sync below, which would otherwise wait behind the blocked
  // task for ever.
  release.set_value();
  syncMainQueue();
}

// The track must be fed from the player's output or the streaming source's sender, not from the
// source object itself. The typed references keep the fakes' public members within reach for the
// pointer comparison.
TEST_F(AudioTrackFactoryTest, PlayerAndStreamingTracksAreFedFromWhatTheSourceHandsOut) {
  initialize(true);
  zorva_refptr<FakePlayerSource> player(new RefCountedObject<FakePlayerSource>());
  TrackRef p = service_->createMediaPlayerAudioTrack(player);
  ASSERT_TRUE(p);
  EXPECT_EQ(static_cast<FakeTrack*>(p.get())->source.get(), player->output.get());
  zorva_refptr<FakeStreamingSource> streaming(new RefCountedObject<FakeStreamingSource>());
  TrackRef s = service_->createMediaStreamingAudioTrack(streaming);
  ASSERT_TRUE(s);
  EXPECT_EQ(static_cast<FakeTrack*>(s.get())->source.get(), streaming->sender.get());
  EXPECT_FALSE(service_->createMediaPlayerAudioTrack({}));
  EXPECT_FALSE(service_->createMediaStreamingAudioTrack({}));
}

// The recorder gathers lines over the whole test, so each refusal is matched by its own text and
// expected once.
TEST_F(AudioTrackFactoryTest, StreamingBodyLogsWhyItRefuses) {
  ApiLineRecorder lines;
  EXPECT_FALSE(service_->createMediaStreamingAudioTrack({}));
  EXPECT_EQ(lines.count("[ERROR] service NOT initialized"), 1);
  initialize(false);
  // A real source is passed this time, so the missing audio processor is the only reason left to
  // refuse.
  EXPECT_FALSE(service_->createMediaStreamingAudioTrack(
      zorva_refptr<rtc::IMediaStreamingSource>(new RefCountedObject<FakeStreamingSource>())));
  EXPECT_EQ(lines.count("[ERROR] service NOT enable audio processor"), 1);
  syncMainQueue();
}

// `lastMixer` is a raw pointer that adds no reference, so HasOneRef holds only if the service
// dropped its own reference after building the track. The pointer may be used only while `t` keeps
// the mixer alive.
TEST_F(AudioTrackFactoryTest, MixedTrackHoldsTheOnlyMixerReference) {
  initialize(false);
  TrackRef t = service_->createLocalMixedAudioTrack();
  ASSERT_TRUE(t);
  ASSERT_NE(factory_.lastMixer, nullptr);
  EXPECT_EQ(static_cast<FakeTrack*>(t.get())->source.get(), factory_.lastMixer);
  EXPECT_TRUE(factory_.lastMixer->HasOneRef());
}

TEST_F(AudioTrackFactoryTest, LastReleaseOnCallerThreadDeletesOnMainQueue) {
  initialize(true);
  TrackRef t = service_->createLocalAudioTrack();
  ASSERT_TRUE(t);
  // Taken while the track is alive. A recorder track has no source, so dropping it removes exactly
  // one counted object, hence `live - 1` below.
  const int live = g_liveObjects.load();
  // Reset first, because an earlier deletion may have left the flag true.
  g_lastDeletedOnMain = false;
  t = nullptr;
  // Dropping the reference only queues the deletion; without this wait the count could be read too
  // early.
  syncMainQueue();
  EXPECT_EQ(g_liveObjects.load(), live - 1);
  EXPECT_TRUE(g_lastDeletedOnMain.load());
}

// ---- media and service factories ----

class MediaFactoryTest : public ServiceFactoryFixture {};

TEST_F(MediaFactoryTest, DeviceManagerAndNodeFactoryNeedInitialisationThenStayTheSame) {
  EXPECT_FALSE(service_->createAudioDeviceManager());
  EXPECT_FALSE(service_->createMediaNodeFactory());
  initialize(true);
  auto a = service_->createAudioDeviceManager();
  auto b = service_->createAudioDeviceManager();
  ASSERT_TRUE(a);
  EXPECT_EQ(a.get(), b.get());
  // Equal pointers show that the same object is handed out; the build count also rules out a
  // second one that was built and thrown away.
  EXPECT_EQ(factory_.deviceManagersBuilt, 1);
  auto n1 = service_->createMediaNodeFactory();
  auto n2 = service_->createMediaNodeFactory();
  ASSERT_TRUE(n1);
  EXPECT_EQ(n1.get(), n2.get());
  // The manager was built with the very node factory that the service hands to callers.
  EXPECT_EQ(static_cast<FakeDeviceManager*>(a.get())->factory.get(), n1.get());
}

// A device manager that holds the only reference to its node factory, so
// that deleting it posts a second deletion from the main queue.
class ChainedDeviceManagerFactory : public FakeMediaFactory {
 public:
  // Ignores the node factory it is offered and passes a fresh one to the base class. Once the
  // temporary reference is gone the manager is its sole holder.
  rtc::INGAudioDeviceManager* newAudioDeviceManager(
      const zorva_refptr<rtc::IMediaNodeFactory>&) override {
    return FakeMediaFactory::newAudioDeviceManager(
        zorva_refptr<rtc::IMediaNodeFactory>(make<rtc::IMediaNodeFactory>()));
  }
};

// Runs both ways of releasing the service through the same checks. Each round has to initialise
// the service anew, because the release at its end takes the service away.
TEST_F(MediaFactoryTest, LastReleaseFromTestThreadReturnsWithEveryHeldObjectDeleted) {
  struct Case {
    const char* name;
    std::function<int(ZorvaService*)> release;
  };
  ChainedDeviceManagerFactory chained;
  setServiceMediaFactory(&chained);
  // Read after `chained` is constructed, since its own node factory is a counted object too and
  // lives through both rounds.
  const int before = g_liveObjects.load();
  for (const Case& c :
       {Case{"releaseService", [](ZorvaService*) { return ZorvaService::releaseService(); }},
        Case{"release", [](ZorvaService* s) { return s->release(); }}}) {
    SCOPED_TRACE(c.name);
    initialize(true);
    ASSERT_EQ(g_liveObjects.load(), before + 2) << "the device manager and its node factory";
    ASSERT_EQ(c.release(service_), 0);
    // Nothing drains the main queue here: the release itself waited for the
    // deletions it posted, the chained one included.
    EXPECT_EQ(g_liveObjects.load(), before);
    EXPECT_EQ(pendingMainQueueDeletionsForTest(), 0u);
    // The release ended the previous service, so `service_` must be replaced before the next
    // round. The one made in the last round is left for TearDown to release.
    service_ = static_cast<ZorvaService*>(createZorvaService());
    ASSERT_NE(service_, nullptr);
  }
  // `chained` is a local that dies with the test body, so the service must stop pointing at it
  // before TearDown runs.
  setServiceMediaFactory(&factory_);
}

// Null and real observers are tried both before and after initialisation, so neither the argument
// nor the service state changes the empty result.
TEST_F(MediaFactoryTest, DeviceManagerComponentIsAlwaysEmpty) {
  struct Observer : rtc::IAudioDeviceManagerObserver {
    void onDevicesChanged() override {}
    void onDeviceStateChange(const char*, int, int) override {}
    void onRouteChange(rtc::AudioRoute) override {}
    void onDeviceVolumeChange(int, int, bool) override {}
  } observer;
  EXPECT_FALSE(service_->createAudioDeviceManagerComponent(nullptr));
  EXPECT_FALSE(service_->createAudioDeviceManagerComponent(&observer));
  initialize(true);
  EXPECT_FALSE(service_->createAudioDeviceManagerComponent(nullptr));
  EXPECT_FALSE(service_->createAudioDeviceManagerComponent(&observer));
}

TEST_F(MediaFactoryTest, RelayServiceNeedsAConnectionButNoInitialisation) {
  ApiLineRecorder lines;
  EXPECT_FALSE(service_->createMediaRelayService(zorva_refptr<IServiceConnection>(), "abcdef"));
  zorva_refptr<IServiceConnection> conn(new RefCountedObject<FakeConnection>());
  auto a = service_->createMediaRelayService(conn, "abcdef");
  // A null app id is accepted, and the second call builds a separate relay for the same connection
  // instead of reusing the first.
  auto b = service_->createMediaRelayService(conn, nullptr);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(static_cast<FakeRelay*>(a.get())->appId, "abcdef");
  EXPECT_EQ(static_cast<FakeRelay*>(a.get())->connection.get(), conn.get());
  // The masked form keeps the first and last characters: "abcdef" becomes "a****f". The refused
  // call has to log it as well as the accepted one, hence at least two lines.
  EXPECT_GE(lines.count("appId:a****f"), 2);
  EXPECT_EQ(lines.count("abcdef"), 0) << "the app id is never logged in clear";
}

TEST_F(MediaFactoryTest, DataChannelGetsACopyOfTheConfiguration) {
  rtc::DataChannelConfig config;
  config.ordered = true;
  config.channelId = 42;
  auto ch = service_->createLocalDataChannel(config);
  ASSERT_TRUE(ch);
  // Refers into the object held by `ch`, so it is valid only as long as `ch` is.
  const auto& got = static_cast<FakeDataChannel*>(ch.get())->config;
  EXPECT_TRUE(got.ordered);
  EXPECT_FALSE(got.syncWithAudio);
  // A fatal check, because reading an empty optional on the next line would be undefined.
  ASSERT_TRUE(got.channelId.has_value());
  EXPECT_EQ(*got.channelId, 42);
}

TEST_F(MediaFactoryTest, UnsupportedFactoriesReturnNothingAndMaskTheAppId) {
  initialize(true);
  // Installed after initialize, so the exact counts below see only lines logged by the factory
  // calls.
  ApiLineRecorder lines;
  zorva_refptr<IServiceConnection> conn(new RefCountedObject<FakeConnection>());
  EXPECT_FALSE(service_->createRtmpStreamingService(conn, "abcdef"));
  EXPECT_FALSE(service_->createFileUploadService(conn, "ab"));
  EXPECT_EQ(lines.count("appId:a****f"), 1);
  // A two-character id is masked completely, as its first and last characters would be the whole
  // id. This pattern cannot match the "a****f" line, where a letter follows the colon.
  EXPECT_EQ(lines.count("appId:****"), 1);
  EXPECT_FALSE(service_->createCameraVideoTrack({}, "cam"));
  EXPECT_FALSE(service_->createCustomVideoTrack(
      zorva_refptr<rtc::IMediaPacketSender>(make<rtc::IMediaPacketSender>()), "x"));
  EXPECT_FALSE(service_->createScreenCaptureVideoTrack({}, nullptr));
  EXPECT_FALSE(service_->createMediaPlayerVideoTrack(
      zorva_refptr<rtc::IMediaPlayerSource>(new RefCountedObject<FakePlayerSource>()), "p"));
  EXPECT_FALSE(service_->createMediaStreamingVideoTrack({}, "s"));
  EXPECT_FALSE(service_->reservedVideoTrackFactoryA());
  EXPECT_FALSE(service_->reservedVideoTrackFactoryD());
  EXPECT_EQ(service_->createPyxService(), nullptr);
  EXPECT_FALSE(service_->reservedFactory());
  EXPECT_FALSE(service_->reservedServiceQuery());
}

}  // namespace
}  // namespace zorva::service::testing
