// The audio stream manager of a connection, on the virtual clock: its core
// (cached-frame keys, role, playout switch, mixer number, offline
// bookkeeping, teardown), publishing (send stream record, source id, FEC
// pairs, bitrate, payload type, mute) and remote tracks (creation on
// packets, SSRC changes, the silence-packet pattern, subscription, stored
// per-user controls, sync render), over the fake audio connection and the
// remote track's playback doubles. The send path runs on a call that makes
// no streams, so that what reaches the network transport can be read back.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/nodes/audio_network_transport.h"
#include "commons/config/config_store.h"
#include "fakes/fake_audio_connection.h"
#include "fakes/null_call.h"
#include "fakes/recording_audio_stream_callback.h"
#include "fakes/service_log_capture.h"
#include "fakes/test_local_audio_track.h"
#include "remote_track_support.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/ref_counted_object.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "voice_call_side.h"

namespace zorva::audio_stream_manager_test {
namespace {

using audio::remote_track_support::PacketDestinationDouble;
using audio::remote_track_support::PlaybackDouble;
using audio::remote_track_support::ReceiveStreamDouble;
using rtc::AudioStreamManager;
using testing::FakeAudioConnection;
using testing::TestLocalAudioTrack;

// The manager is spoken to in two ways: packets and signals carry a uid, while calls such as
// unsubscribeAudio take an account name. The fixture therefore registers kAlice as "alice" and
// kBob as "bob", and a uid outside this list has no account until a test adds it.
constexpr uint32_t kLocalUid = 7;
constexpr uint32_t kAlice = 1001;
constexpr uint32_t kBob = 1002;

zorva_refptr<TestLocalAudioTrack> newTrack() { return new service::RefCountedObject<TestLocalAudioTrack>(); }

// Sequence number and timestamp are the same for each packet built here, so tests tell packets
// apart by uid, SSRC, type, flags or size. The SSRC is not part of the packet; it is the second
// argument of onAudioPacket.
rtc::audio_packet_t packetFor(uint32_t uid, std::string payload = "abcdef", uint8_t type = 0, uint8_t flags = 0) {
  rtc::audio_packet_t p;
  p.uid = uid;
  p.seq = 1;
  p.ts = 160;
  p.type = type;
  p.flags = flags;
  // The length must be taken before the payload is moved from on the next line. It is a 16-bit
  // field, so 65535 bytes is the largest payload it can describe; 65536 would give length 0.
  p.length = static_cast<uint16_t>(payload.size());
  p.payload = std::move(payload);
  return p;
}

// Shared base of the suites: one manager at a time, its doubles, and the virtual clock. Tests act
// on the manager through onMain and then read the result from the test thread, once the queues are
// idle.
class StreamManagerFixture : public ::testing::Test {
 protected:
  // The virtual clock is switched on before the main queue is taken, and the destructor undoes the
  // two in the opposite order, so the queue runs on virtual time for its whole life.
  StreamManagerFixture() {
    xpal_vclock_enable(1000, 1700000000000);
    xpal_main_get();
    connection_.addUser(kAlice, "alice");
    connection_.addUser(kBob, "bob");
  }
  ~StreamManagerFixture() override {
    // The manager goes on the main queue, where it was made. A test that has already reset it
    // leaves a null pointer here, and resetting that does nothing.
    onMain([&] { manager_.reset(); });
    // The tracks the observer kept go while the main queue is still there.
    recorder_.observer.clear();
    // Runs what the teardown queued, then waits for objects whose deletion goes through the main
    // queue. Both must come before xpal_main_put, which gives that queue up.
    xpal_vclock_run_until_idle();
    service::waitForMainQueueDeletions();
    // The configuration store is global to the process, so a key left in it would change the
    // managers of later tests. A key set several times is listed several times, and its removal is
    // simply repeated.
    for (const std::string& key : keys_) {
      const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
      if (h > 0) {
        xpal_value_rm(h, key.c_str());
        xpal_kobj_close(h);
      }
    }
    xpal_main_put();
    // Giving up the main queue can leave work behind, so the clock is run once more before it is
    // disabled.
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }

  // The value is pasted in as raw JSON: "[3,1]" becomes an array, while a string needs its own
  // quotes, as in "\"x\"". Tests pass "null" to take a key back between cases. A failed ASSERT
  // here leaves this helper, not the test that called it.
  void setKey(const std::string& key, const std::string& json) {
    // Recorded before the store is changed, so the destructor removes the key even when setting it
    // fails.
    keys_.push_back(key);
    ASSERT_EQ(0, commons::setGlobalParameters(("{\"" + key + "\":" + json + "}").c_str(), 90));
  }

  // The smallest record the tests need; fields not set here keep their defaults. Tests that need
  // another profile, audio state or a null connection change the returned copy before passing it
  // to make.
  AudioStreamManager::CreationRecord record() {
    AudioStreamManager::CreationRecord r;
    r.connection = &connection_;
    r.callback = &recorder_.callback;
    // Both factories ignore their argument and hand out the same double for each track. Its params
    // therefore describe the latest stream, and its counters add up over all users. They capture
    // the fixture, which must outlive the manager.
    r.playbackFactory = [this](const std::shared_ptr<audio::AudioNetworkPlayback>&) { return playback_; };
    r.destinationFactory = [this](const std::shared_ptr<audio::AudioNetworkSource>&) { return destination_; };
    return r;
  }
  AudioStreamManager& make() { return make(record()); }
  // A second call builds the new manager before the old one is destroyed, because the assignment
  // comes after the construction. Loops over cases reset manager_ first so that two managers do
  // not overlap. The returned reference dangles after that reset.
  AudioStreamManager& make(AudioStreamManager::CreationRecord r) {
    onMain([&] { manager_ = std::make_unique<AudioStreamManager>(std::move(r)); });
    return *manager_;
  }
  // The manager with a call that makes no streams: the transport then keeps
  // what the manager asks of send stream 0.
  AudioStreamManager& makeWithCall() {
    AudioStreamManager& m = make();
    onMain([&] { m.setCall(call_); });
    return m;
  }

  // Runs fn as a block on the main queue, then lets the virtual clock run until nothing is
  // pending, so follow-up work the block queued is finished too. Expectations after the call see
  // the settled state.
  template <typename F>
  auto onMain(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
      base::runOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
      xpal_vclock_run_until_idle();
    } else {
      // The result is written through a reference to this local, so the block must have run before
      // the method returns. R has to be default constructible.
      R r{};
      base::runOnQueue(xpal_mpq_main(), 0, "test", [&fn, &r](uint64_t, void*) { r = fn(); });
      xpal_vclock_run_until_idle();
      return r;
    }
  }
  // Reads back what the transport holds for send stream 0. The result of getSendConfig is not
  // checked, so a failed read would show up as the default values of a fresh reading.
  audio::AudioSendConfigReading sendConfig() {
    audio::AudioSendConfigReading reading;
    manager_->audioTransport()->getSendConfig(0, &reading);
    return reading;
  }
  // A raw pointer to the receive stream made last. Tests use it while the track it belongs to is
  // still held by the manager.
  ReceiveStreamDouble* lastStream() { return playback_->last; }

  FakeAudioConnection connection_{kLocalUid};
  testing::RecordingAudioStreamCallback recorder_;
  std::shared_ptr<PlaybackDouble> playback_ = std::make_shared<PlaybackDouble>();
  std::shared_ptr<PacketDestinationDouble> destination_ = std::make_shared<PacketDestinationDouble>();
  std::shared_ptr<webrtc::Call> call_ = std::make_shared<testing::NullCall>();
  // Declared after the connection, recorder and call it works with, so it would go before them
  // even without the explicit reset. The record holds plain pointers to connection_ and to the
  // callback inside recorder_.
  std::unique_ptr<AudioStreamManager> manager_;
  std::vector<std::string> keys_;
};

// ---- core --------------------------------------------------------------------

class AudioStreamManagerCore : public StreamManagerFixture {};

// Each case sets its keys before making its manager. With no keys the broadcaster flag is true and
// the other two are false, so the second case has to write "false" to see a change.
TEST_F(AudioStreamManagerCore, CachedFrameKeysSetTheDropFlags) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    bool force, notRender, notRenderBroadcaster;
  };
  const Case cases[] = {
      {"none", {}, false, false, true},
      {"broadcaster off", {{"che.video.cached_frame_not_render_4broadcaster", "false"}}, false, false, false},
      {"force and audience",
       {{"che.video.force_drop_cached_frame", "true"}, {"che.video.cached_frame_not_render", "true"}},
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.keys) setKey(k, v);
    AudioStreamManager& m = make();
    EXPECT_EQ(m.forceDropCachedFrame(), c.force);
    EXPECT_EQ(m.cachedFrameNotRender(), c.notRender);
    EXPECT_EQ(m.cachedFrameNotRenderForBroadcaster(), c.notRenderBroadcaster);
    onMain([&] { manager_.reset(); });
    // Taking the keys back matters for the order of the cases: the third expects the broadcaster
    // flag to be true again after the second turned it off.
    for (const auto& [k, v] : c.keys) setKey(k, "null");
  }
}

// Role 1 is broadcaster and 2 is audience, as the log line says. The second setUserRole(2) changes
// nothing and so must not warn again, which is why the count is 1 after two calls.
TEST_F(AudioStreamManagerCore, AudienceRoleWithTwoPublishedTracksWarnsOnceAndKeepsThemPublished) {
  AudioStreamManager& m = make();
  auto a = newTrack();
  auto b = newTrack();
  onMain([&] {
    m.setUserRole(1);
    EXPECT_EQ(0, m.publishAudio(a));
    EXPECT_EQ(0, m.publishAudio(b));
  });
  testing::ServiceLogCapture logs;
  onMain([&] {
    m.setUserRole(2);
    m.setUserRole(2);
  });
  EXPECT_EQ(1, logs.count("change role from broadcaster to audience while audio track published"));
  EXPECT_EQ(2u, m.publishedTrackCount());
  EXPECT_EQ(2, m.userRole());
}

// The packet is there to create a receive stream whose configurations can be counted. The count is
// compared with an earlier reading, not a fixed number, because creating the track may configure
// it as well.
TEST_F(AudioStreamManagerCore, SameRoleDoesNotReapplySyncRender) {
  AudioStreamManager& m = make();
  onMain([&] {
    m.setUserRole(2);
    EXPECT_EQ(0, m.onAudioPacket(packetFor(kAlice), 1234));
  });
  const int before = lastStream()->sync_render_configs;
  onMain([&] { m.setUserRole(2); });
  EXPECT_EQ(lastStream()->sync_render_configs, before);
  onMain([&] { m.setUserRole(1); });
  EXPECT_GT(lastStream()->sync_render_configs, before);
}

// Connection state 1 stands for disconnected here and 3 for connected. The wish and the actual
// playout are separate: false is stored while disconnected and respected by onConnect, whereas
// true while connected starts playout at once. Leaving the channel stops it.
TEST_F(AudioStreamManagerCore, PlayoutSwitchWhileDisconnectedOnlyStoresTheWish) {
  AudioStreamManager& m = make();
  connection_.setState(1);
  onMain([&] { EXPECT_EQ(0, m.setPlayoutEnabled(false)); });
  EXPECT_FALSE(m.playoutWanted());
  EXPECT_FALSE(m.playoutStarted());
  connection_.setState(3);
  onMain([&] { m.onConnect(); });
  EXPECT_FALSE(m.playoutStarted()) << "the next connect does not start playout";
  onMain([&] { m.setPlayoutEnabled(true); });
  EXPECT_TRUE(m.playoutStarted());
  onMain([&] { m.onLeaveChannel(); });
  EXPECT_FALSE(m.playoutStarted());
}

TEST_F(AudioStreamManagerCore, MixerNumberKeyAbsentChangesNothing) {
  AudioStreamManager& m = make();
  onMain([&] { m.configAudioMixerIfNeeded(); });
  // 0 means that no number has been applied to the mixer.
  EXPECT_EQ(0u, m.appliedMaxMixedParticipants());
}

TEST_F(AudioStreamManagerCore, OfflineWithoutATrackClearsTheUsersBookkeeping) {
  AudioStreamManager& m = make();
  onMain([&] {
    EXPECT_EQ(0, m.unsubscribeAudio("alice"));  // makes alice's statistics record
    // Null output pointers are accepted, so this call serves as a plain check that a record for
    // the uid exists.
    EXPECT_TRUE(m.userStatistics(kAlice, nullptr, nullptr));
    m.onUserOffline(kAlice, 1);
  });
  EXPECT_FALSE(m.userStatistics(kAlice, nullptr, nullptr));
  EXPECT_FALSE(m.hasRemoteAudioTrack(kAlice));
}

// The last reason in a track's history tells why it was released. In these tests it is 0 for a
// changed SSRC, 3 for unsubscribe, leave or teardown, 5 for a remote mute and 7 for a user going
// offline.
TEST_F(AudioStreamManagerCore, OfflineReleasesTheTrackWithReason7) {
  AudioStreamManager& m = make();
  onMain([&] { m.onAudioPacket(packetFor(kAlice), 1234); });
  // This reference keeps the released track alive after the manager has dropped it, so that its
  // history can still be read.
  auto track = m.remoteTrack(kAlice);
  ASSERT_TRUE(track);
  onMain([&] { m.onUserOffline(kAlice, 1); });
  EXPECT_FALSE(m.hasRemoteAudioTrack(kAlice));
  const auto history = track->stateHistory();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.back().state, 0);
  EXPECT_EQ(history.back().reason, 7);
}

TEST_F(AudioStreamManagerCore, TeardownWithPublishedAndRemoteTracksDetachesEverything) {
  AudioStreamManager& m = makeWithCall();
  auto local = newTrack();
  onMain([&] {
    EXPECT_EQ(0, m.publishAudio(local));
    m.onAudioPacket(packetFor(kAlice), 1234);
    m.onAudioPacket(packetFor(kBob), 5678);
    // "carol" has no account on the connection. Her volume is accepted without making a track, so
    // the total below is one published track plus alice and bob, which is 3.
    m.adjustUserPlaybackSignalVolume("carol", 50);
  });
  EXPECT_EQ(3u, m.getTotalAudioTrackCount());
  auto alice = m.remoteTrack(kAlice);
  onMain([&] { manager_.reset(); });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(std::vector<int>{2}, local->detaches()) << "detach reason 2 at teardown";
  EXPECT_EQ(alice->stateHistory().back().reason, 3);
  // The test still holds alice's track at this point, so equal counts show that a receive stream
  // ends with the release of its track and not with the last reference to it.
  EXPECT_EQ(playback_->created, playback_->destroyed) << "every receive stream goes";
}

// Signals of the call that come after the leave: a mute notice, a peer
// going offline and coming online, options, and a late packet. They make
// no track on their own, the offline one clears what the user left, and a
// packet after them starts from empty maps as a new call would.
TEST_F(AudioStreamManagerCore, SignalsAfterLeaveMakeNoTrackAndLeaveTheManagerReusable) {
  AudioStreamManager& m = makeWithCall();
  auto local = newTrack();
  onMain([&] {
    EXPECT_EQ(0, m.publishAudio(local));
    m.onAudioPacket(packetFor(kAlice), 1234);
  });
  auto before = m.remoteTrack(kAlice);
  ASSERT_TRUE(before);
  onMain([&] { m.onLeaveChannel(); });
  EXPECT_FALSE(m.hasRemoteAudioTrack(kAlice));
  EXPECT_EQ(before->stateHistory().back().reason, 3);

  onMain([&] {
    // The mute notices leave a statistics record for alice though she has no track. The
    // onUserOffline further down in the same block is what clears it again.
    m.onMuteRemoteAudio(kAlice, true);
    m.onMuteRemoteAudio(kAlice, false);
    m.onUserOnline(kBob, 40);
    m.onUserOffline(kAlice, 1);
    m.onUserOffline(kBob, 0);
    m.onSetAudioOptions(0);
    m.onConnect();
  });
  EXPECT_FALSE(m.hasRemoteAudioTrack(kAlice));
  EXPECT_FALSE(m.hasRemoteAudioTrack(kBob));
  EXPECT_FALSE(m.userStatistics(kAlice, nullptr, nullptr)) << "offline after leave clears the mute record";
  EXPECT_EQ(1u, m.getTotalAudioTrackCount()) << "the published track stays published";

  onMain([&] { m.onAudioPacket(packetFor(kAlice), 4321); });
  auto after = m.remoteTrack(kAlice);
  ASSERT_TRUE(after);
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(2u, recorder_.observer.count("subscribed alice"));
  onMain([&] { EXPECT_EQ(0, m.unpublishAudio(local)); });
  // The total counts published and remote tracks together. It was 2 with the local track and
  // alice's new one, so the 1 left after unpublishing is alice's.
  EXPECT_EQ(1u, m.getTotalAudioTrackCount());
}

// A manager made without a callback or a connection (the accounts then
// unknown) answers every entry with its error or does nothing: nothing is
// notified and no track is made for a user it cannot name.
TEST_F(AudioStreamManagerCore, WithoutCallbackOrConnectionEveryEntryAnswersOrDoesNothing) {
  AudioStreamManager::CreationRecord r = record();
  r.callback = nullptr;
  // Without a connection no uid can be turned into an account. That is why alice's packet, which
  // makes a track in other tests, makes none here, while publishing a local track still works.
  r.connection = nullptr;
  AudioStreamManager& m = make(std::move(r));
  onMain([&] { m.setCall(call_); });
  auto local = newTrack();
  onMain([&] {
    EXPECT_EQ(-2, m.publishAudio(AudioStreamManager::LocalTrack()));
    EXPECT_EQ(-2, m.unpublishAudio(AudioStreamManager::LocalTrack()));
    EXPECT_EQ(0, m.publishAudio(local));
    m.onAudioPacket(packetFor(kAlice), 1234);
    m.onMuteRemoteAudio(kAlice, true);
    EXPECT_EQ(0, m.unsubscribeAudio("alice"));
    EXPECT_EQ(-2, m.unsubscribeAudio(nullptr));
    m.onUserOffline(kAlice, 1);
    m.muteLocalAudio(true);
    m.onLeaveChannel();
    EXPECT_EQ(0, m.unpublishAudio(local));
  });
  EXPECT_FALSE(m.hasRemoteAudioTrack(kAlice));
  EXPECT_EQ(0u, m.getTotalAudioTrackCount());
  // The list holds one detach reason per detach: 0 for an unpublish, 2 for a teardown. The mute
  // and the leave came before the unpublish, so a single 0 also shows that neither of them
  // detached the track.
  EXPECT_EQ(std::vector<int>{0}, local->detaches()) << "unpublished once";
  EXPECT_TRUE(recorder_.observer.events().empty());
}

// ---- publishing --------------------------------------------------------------

class AudioPublish : public StreamManagerFixture {};

TEST_F(AudioPublish, SourceIdIsTheCrcOfChannelAndUid) {
  // Pins the value for channel 0 and uid 0. The same function supplies the SSRC of a remote track
  // whose packets carry none, so a change to its result changes those SSRCs too.
  EXPECT_EQ(0x6522DF69u, AudioStreamManager::sourceId(0, 0));
  connection_.setChannelId(42);
  AudioStreamManager& m = make();
  auto track = newTrack();
  onMain([&] { EXPECT_EQ(0, m.publishAudio(track)); });
  EXPECT_EQ(track->sourceId(), AudioStreamManager::sourceId(42, kLocalUid));
  EXPECT_EQ(1, track->attaches());
}

// Each refusal is reported twice, as a negative return value and as an event carrying the same
// code without its sign: -19 gives "publish-failed 19". The four attempts each post
// "publish-start", even the one with a null track.
TEST_F(AudioPublish, PublishRefusalsReportTheirCodes) {
  AudioStreamManager& m = make();
  auto mic = newTrack();
  auto packet = newTrack();
  packet->packet_track = true;
  onMain([&] {
    EXPECT_EQ(-2, m.publishAudio(nullptr));
    EXPECT_EQ(0, m.publishAudio(mic));
    EXPECT_EQ(-19, m.publishAudio(mic)) << "a second publish of one track";
    EXPECT_EQ(-1, m.publishAudio(packet)) << "a packet track after another track";
  });
  EXPECT_EQ(1u, m.publishedTrackCount());
  EXPECT_EQ(1u, recorder_.observer.count("publish-failed 2"));
  EXPECT_EQ(1u, recorder_.observer.count("publish-failed 19"));
  EXPECT_EQ(1u, recorder_.observer.count("publish-failed 1"));
  EXPECT_EQ(4u, recorder_.observer.count("publish-start"));
  // The flag follows what is published, not the last attempt: mic is still listed after the
  // refusals.
  EXPECT_EQ(connection_.parameterBool("che.audio.has_published_stream"), std::optional<bool>(true));
}

// The rule depends on order. A packet track is refused once another track is published, but a
// microphone track may join a packet track that came first.
TEST_F(AudioPublish, MicrophoneTrackAfterAPacketTrackIsPublished) {
  AudioStreamManager& m = make();
  auto packet = newTrack();
  packet->packet_track = true;
  auto mic = newTrack();
  onMain([&] {
    EXPECT_EQ(0, m.publishAudio(packet));
    EXPECT_EQ(0, m.publishAudio(mic));
  });
  EXPECT_EQ(2u, m.publishedTrackCount());
}

TEST_F(AudioPublish, UnpublishDetachesWithTheRecordingFlagAndStopsTheLastStream) {
  AudioStreamManager::CreationRecord r = record();
  // Set to the non-default side so that the detach option below can be seen to carry it: the
  // option is present and its value is false.
  r.enableAudioRecordingOrPlayout = false;
  AudioStreamManager& m = make(std::move(r));
  auto track = newTrack();
  onMain([&] {
    EXPECT_EQ(-2, m.unpublishAudio(nullptr));
    EXPECT_EQ(-2, m.unpublishAudio(track)) << "not published";
    EXPECT_EQ(0, m.publishAudio(track));
    EXPECT_EQ(0, m.unpublishAudio(track));
  });
  // The two refused calls must leave no trace on the track, so one detach is expected from three
  // unpublish attempts.
  EXPECT_EQ(std::vector<int>{0}, track->detaches());
  EXPECT_TRUE(track->detachOption().detach_default_audio_state.present);
  EXPECT_FALSE(track->detachOption().detach_default_audio_state.value);
  EXPECT_EQ(connection_.parameterBool("che.audio.has_published_stream"), std::optional<bool>(false));
  EXPECT_EQ(1u, recorder_.observer.count("unpublished"));
}

// 100 is below the floor and is stored as 6000. The refused -1 comes second on purpose: both
// readings must still give 6000 afterwards, so a refusal keeps the earlier value.
TEST_F(AudioPublish, CustomBitrateIsRaisedTo6000AndNegativeRefused) {
  AudioStreamManager& m = makeWithCall();
  onMain([&] {
    EXPECT_EQ(0, m.setCustomAudioBitrate(100));
    EXPECT_EQ(-1, m.setCustomAudioBitrate(-1));
  });
  EXPECT_EQ(6000, m.customAudioBitrate());
  EXPECT_EQ(6000, sendConfig().customBitrate);
}

// The call answers 0 even with nothing published, yet the transport keeps kNoPayloadType. Once a
// track is published the same call reaches the transport, and 8 can be read back.
TEST_F(AudioPublish, PayloadTypeBeforePublishSendsNothing) {
  AudioStreamManager& m = makeWithCall();
  onMain([&] { EXPECT_EQ(0, m.setCustomAudioPayloadType(0)); });
  EXPECT_EQ(audio::AudioNetworkTransport::kNoPayloadType, sendConfig().customPayloadType);
  auto track = newTrack();
  track->encoded_track = true;
  onMain([&] {
    m.publishAudio(track);
    EXPECT_EQ(0, m.setCustomAudioPayloadType(8));
  });
  EXPECT_EQ(8, sendConfig().customPayloadType);
}

// Offset and bitrate go into the record as a pair. With offset 10 and bitrate 0 neither is
// present, but the count 3 is. With the bitrate key missing, the same count is left out as well.
// With 10 and 16000 both are present, and no count since its key is not set.
TEST_F(AudioPublish, SendStreamRecordTakesPadFecOnlyWithOffsetAndBitrate) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    bool padFec, padCount;
  };
  const Case cases[] = {
      {"offset alone", {{"che.audio.pad_fec.offset", "10"}, {"che.audio.pad_fec.num", "3"}}, false, false},
      {"bitrate 0", {{"che.audio.pad_fec.offset", "10"}, {"che.audio.pad_fec.bitrate", "0"}, {"che.audio.pad_fec.num", "3"}},
       false, true},
      {"both", {{"che.audio.pad_fec.offset", "10"}, {"che.audio.pad_fec.bitrate", "16000"}}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [k, v] : c.keys) setKey(k, v);
    AudioStreamManager& m = makeWithCall();
    // The stream is asked for directly, without a publish, because only the record built from the
    // keys matters here.
    onMain([&] { m.createSendStream(); });
    const audio::AudioSendStreamConfigUpdate& u = m.lastSendStreamRecordForTest();
    EXPECT_EQ(u.padFecOffset.has_value(), c.padFec);
    EXPECT_EQ(u.padFecBitrate.has_value(), c.padFec);
    EXPECT_EQ(u.padFecCount.has_value(), c.padCount);
    EXPECT_EQ(u.channelProfile, std::optional<int32_t>(1));
    EXPECT_EQ(u.uplinkMaxFecFrame, std::optional<int32_t>(0)) << "always present";
    EXPECT_TRUE(u.transport.has_value());
    onMain([&] { manager_.reset(); });
    for (const auto& [k, v] : c.keys) setKey(k, "null");
  }
}

// Each accepted pair writes one log line at publish, which is what the cases count. "[1,1]" is
// refused because its two numbers are equal and "\"x\"" because it is a string, so that case gives
// 0 lines. A refused key does not fail the publish loudly.
TEST_F(AudioPublish, FecPairsFollowTheirKeys) {
  struct Case {
    const char* name;
    const char* fec;
    const char* rsfec;
    size_t fecLines;
  };
  const Case cases[] = {
      {"no keys", nullptr, nullptr, 0},
      {"fec pair", "[3,1]", nullptr, 1},
      {"rsfec pair", nullptr, "[4,2]", 1},
      {"malformed and k >= n", "[1,1]", "\"x\"", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fec != nullptr) setKey("che.audio.fec", c.fec);
    if (c.rsfec != nullptr) setKey("che.audio.rsfec", c.rsfec);
    AudioStreamManager& m = make();
    testing::ServiceLogCapture logs;
    auto track = newTrack();
    onMain([&] { m.publishAudio(track); });
    EXPECT_EQ(static_cast<int>(c.fecLines), logs.count("user set audioFec rsfec"));
    onMain([&] { manager_.reset(); });
    setKey("che.audio.fec", "null");
    setKey("che.audio.rsfec", "null");
  }
  AudioStreamManager& m = make();
  onMain([&] {
    // The direct call keeps the same rule as the keys: the second number must be smaller than the
    // first and not negative. So 2,2 and 2,-1 are refused, and 5,2 is taken.
    EXPECT_EQ(-1, m.setUserAudioFec(2, 2, false));
    EXPECT_EQ(-1, m.setUserAudioFec(2, -1, true));
    EXPECT_EQ(0, m.setUserAudioFec(5, 2, true));
  });
}

// A call is set, so its absence cannot be the reason that no send stream appears. Unmuting must
// not create one while nothing is published.
TEST_F(AudioPublish, MuteWithNothingPublishedOnlyStoresTheFlag) {
  AudioStreamManager& m = makeWithCall();
  onMain([&] {
    m.muteLocalAudio(true);
    m.muteLocalAudio(false);
  });
  EXPECT_FALSE(m.localAudioMuted());
  EXPECT_FALSE(m.sendStreamCreated());
}

// State 2 does not count as connected, so the first check posts nothing. Once connected, two
// checks give one event, because the published track is then flagged as reported. Resetting the
// flags allows one more, for a total of 2.
TEST_F(AudioPublish, PublishSuccessIsReportedOncePerPublishWhileConnected) {
  AudioStreamManager& m = make();
  auto track = newTrack();
  connection_.setState(2);
  onMain([&] {
    m.publishAudio(track);
    m.checkPublishSuccess();
  });
  EXPECT_EQ(0u, recorder_.observer.count("published"));
  connection_.setState(3);
  onMain([&] {
    m.checkPublishSuccess();
    m.checkPublishSuccess();
  });
  EXPECT_EQ(1u, recorder_.observer.count("published"));
  EXPECT_NE(0u, m.publishSuccessTick());
  onMain([&] {
    m.resetPublishedTrackFlags();
    m.checkPublishSuccess();
  });
  EXPECT_EQ(2u, recorder_.observer.count("published"));
}

// ---- send streams that cannot be made -----------------------------------------

// The manager over a real audio state and voice-engine call with the
// engine's codec factories, connected: what the codec table asks for is
// really made, or not.
class PublishFailure : public StreamManagerFixture {
 protected:
  // The manager's send stream goes before the call that made it.
  ~PublishFailure() override { onMain([&] { manager_.reset(); }); }
  // The audio state must be in the record before the manager is made, while the call is handed
  // over afterwards on the main queue. Connected state lets checkPublishSuccess report a success
  // when there is one.
  AudioStreamManager& makeConnected(int channel_profile = 1) {
    connection_.setState(3);
    AudioStreamManager::CreationRecord r = record();
    r.channelProfile = channel_profile;
    r.audioState = side_.state;
    AudioStreamManager& m = make(std::move(r));
    onMain([&] { m.setCall(side_.call); });
    return m;
  }
  // As a member of the derived fixture this is destroyed before the base destructor body runs.
  // Leaving the manager's reset to the base would therefore be too late, so this class resets it
  // in its own destructor.
  audio::device_doubles::VoiceCallSide side_;
};

// A codec that neither the engine nor the Opus replacement table can code:
// the publish answers failure, no success follows, and the track is
// detached and unlisted.
TEST_F(PublishFailure, ACodecWithoutEncoderOrReplacementFailsThePublish) {
  setKey("che.audio.custom_payload_type", "73");
  testing::ServiceLogCapture log;
  AudioStreamManager& m = makeConnected();
  auto track = newTrack();
  onMain([&] {
    EXPECT_EQ(-1, m.publishAudio(track));
    // Asks for the success report right after the failure, so the zero count of "published" below
    // means that nothing was there to report, not that nobody asked.
    m.checkPublishSuccess();
  });
  EXPECT_EQ(1u, recorder_.observer.count("publish-failed 1"));
  EXPECT_EQ(0u, recorder_.observer.count("published"));
  EXPECT_EQ(0u, m.publishedTrackCount());
  EXPECT_FALSE(m.sendStreamCreated());
  EXPECT_EQ(1u, track->detaches().size());
  EXPECT_EQ(connection_.parameterBool("che.audio.has_published_stream"), std::optional<bool>(false));
  EXPECT_EQ(1, log.count("modify to codec from unsupported current audio codec of 73"));
  EXPECT_EQ(1, log.count("Cannot find audio target codec from unsupported current codec :73"));
  // A codec that can be coded publishes the same track again.
  setKey("che.audio.custom_payload_type", "0");
  // The manager is the one that just failed, so the new key value takes effect without making
  // another. The failed attempt must not leave the track listed, or this publish would answer -19.
  onMain([&] { EXPECT_EQ(0, m.publishAudio(track)); });
  EXPECT_TRUE(m.sendStreamCreated());
  EXPECT_EQ(sendConfig().payloadType, 0);
}

// The default profile of a communication channel asks for payload type 85,
// which the engine cannot code: the stream goes out as its Opus
// replacement, and the publish succeeds.
TEST_F(PublishFailure, AnUnbuildableProfileCodecIsReplacedByOpus) {
  testing::ServiceLogCapture log;
  AudioStreamManager& m = makeConnected(0);
  auto track = newTrack();
  onMain([&] {
    EXPECT_EQ(0, m.publishAudio(track));
    m.checkPublishSuccess();
  });
  EXPECT_TRUE(m.sendStreamCreated());
  // The transport shows the replacement's payload type 120, not the 85 asked for. With 73 in the
  // previous test the same first log line appears, but it is followed by the one saying that no
  // target was found.
  EXPECT_EQ(sendConfig().payloadType, 120);
  EXPECT_EQ(1u, recorder_.observer.count("published"));
  EXPECT_EQ(0u, recorder_.observer.count("publish-failed 1"));
  EXPECT_EQ(1, log.count("modify to codec from unsupported current audio codec of 85"));
}

// ---- remote tracks -----------------------------------------------------------

class RemoteAudioSubscription : public StreamManagerFixture {};

TEST_F(RemoteAudioSubscription, FirstPacketCreatesTheTrackAndThreeBytePayloadsArePadded) {
  AudioStreamManager& m = make();
  onMain([&] { EXPECT_EQ(0, m.onAudioPacket(packetFor(kAlice, std::string("\x01\x02\x03", 3)), 1234)); });
  ASSERT_TRUE(m.hasRemoteAudioTrack(kAlice));
  EXPECT_EQ(1234u, m.remoteSsrc(kAlice));
  EXPECT_EQ(1, destination_->delivered.load());
  // Three bytes are padded to four before delivery. An empty payload is not padded: a later test
  // delivers one and its byte total stays the same.
  EXPECT_EQ(4u, destination_->bytes.load()) << "delivered as 4 bytes";
  EXPECT_EQ(1234u, destination_->last_ssrc.load());
  EXPECT_EQ(1u, recorder_.observer.count("subscribed alice"));
  EXPECT_EQ("zorva_avsync_alice", playback_->params.sync_group);
}

TEST_F(RemoteAudioSubscription, PacketsThatCannotMakeATrackAreRefused) {
  AudioStreamManager& m = make();
  onMain([&] {
    EXPECT_EQ(-1, m.onAudioPacket(packetFor(0), 1)) << "uid 0 has no account";
    EXPECT_EQ(-1, m.onAudioPacket(packetFor(4242), 1)) << "no account";
    // An empty payload and a negative SSRC are no reason to refuse a user who has an account. No
    // channel id is set in this test, so the fallback SSRC is the source id for channel 0.
    EXPECT_EQ(0, m.onAudioPacket(packetFor(kAlice, ""), -5)) << "SSRC from the source id";
  });
  EXPECT_EQ(AudioStreamManager::sourceId(0, kAlice), m.remoteSsrc(kAlice));
  EXPECT_FALSE(m.hasRemoteAudioTrack(4242));
}

// Packets whose SSRC is 0 or negative name no stream of their own: the
// first makes the track on the user's source id, later ones go to the
// track the user has, and only a positive new SSRC remakes it. Payloads
// of 0 and 65535 bytes reach the track whole.
TEST_F(RemoteAudioSubscription, SsrcZeroOrNegativeKeepsTheUsersStreamAndPayloadsOfAnySizeAreDelivered) {
  // The cases run in order on one manager and build on each other. The first five keep the source
  // id; 1234 is the first positive SSRC, remakes the track and raises the subscriptions to 2; the
  // 0 and -1234 after it stay on 1234.
  AudioStreamManager& m = make();
  const uint32_t sourceSsrc = AudioStreamManager::sourceId(0, kAlice);
  struct Case {
    // Kept at 64 bits because the sign decides. Cut to 32 bits, -1 would be 4294967295 and look
    // like a new stream, and -4294967296 would turn into 0.
    int64_t ssrc;
    size_t bytes;
    uint32_t ssrcAfter;
    size_t subscribedAfter;
  };
  const Case cases[] = {
      {0, 10, sourceSsrc, 1},
      {-1, 0, sourceSsrc, 1},
      {0, 65535, sourceSsrc, 1},
      {-4294967296LL, 6, sourceSsrc, 1},
      {1234, 6, 1234, 2},
      {0, 65535, 1234, 2},
      {-1234, 6, 1234, 2},
  };
  int delivered = 0;
  size_t bytes = 0;
  // The doubles are not reset between cases, so the expected numbers are running totals. The byte
  // total ends at 131098.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ssrc) + " / " + std::to_string(c.bytes));
    onMain([&] { EXPECT_EQ(0, m.onAudioPacket(packetFor(kAlice, std::string(c.bytes, 'x')), c.ssrc)); });
    ++delivered;
    bytes += c.bytes;
    EXPECT_EQ(c.ssrcAfter, m.remoteSsrc(kAlice));
    EXPECT_EQ(c.subscribedAfter, recorder_.observer.count("subscribed alice"));
    EXPECT_EQ(delivered, destination_->delivered.load());
    EXPECT_EQ(bytes, destination_->bytes.load());
    EXPECT_EQ(c.ssrcAfter, destination_->last_ssrc.load());
  }
  EXPECT_EQ(1u, m.getTotalAudioTrackCount());
}

// A flood of packets from thousands of uids, only a few of whom have an
// account: a track for each of those, none for the rest, and the users
// without one leave nothing behind that a later packet or release trips on.
TEST_F(RemoteAudioSubscription, ThousandsOfUidsMakeTracksOnlyForThoseWithAnAccount) {
  constexpr uint32_t kUids = 5000;
  // Steps of 1000 from 2000 up to 6000 give five accounts, which is where the 5 in the
  // expectations comes from. Changing kUids or the step changes it too.
  for (uint32_t uid = 2000; uid < 2000 + kUids; uid += 1000) connection_.addUser(uid, "u" + std::to_string(uid));
  AudioStreamManager& m = make();
  int refused = 0;
  onMain([&] {
    // The comparison binds tighter than +=, so each refused packet adds 1, which makes 4995 in
    // all. The uid doubles as a positive SSRC, so no two users share one.
    for (uint32_t uid = 2000; uid < 2000 + kUids; ++uid) refused += m.onAudioPacket(packetFor(uid), uid) != 0;
  });
  EXPECT_EQ(static_cast<int>(kUids) - 5, refused);
  EXPECT_EQ(5u, m.getTotalAudioTrackCount());
  EXPECT_EQ(5, destination_->delivered.load());
  for (uint32_t uid : {2000u, 6000u}) EXPECT_TRUE(m.hasRemoteAudioTrack(uid)) << uid;
  EXPECT_FALSE(m.hasRemoteAudioTrack(2001));
  onMain([&] {
    m.releaseAllRemoteAudio();
    EXPECT_EQ(-1, m.onAudioPacket(packetFor(2001), 2001));
  });
  EXPECT_EQ(0u, m.getTotalAudioTrackCount());
}

// With the key on, a mute notice makes a track for a user who has sent nothing, on SSRC 0. The
// first real packet cannot reuse it: 0 becomes 1234, and the change of SSRC replaces the track.
TEST_F(RemoteAudioSubscription, SilencePacketTrackIsReplacedByTheFirstRealSsrc) {
  setKey("rtc.audio.enable_user_silence_packet", "true");
  AudioStreamManager& m = make();
  onMain([&] { m.onMuteRemoteAudio(kAlice, true); });
  auto silent = m.remoteTrack(kAlice);
  ASSERT_TRUE(silent);
  EXPECT_EQ(0u, m.remoteSsrc(kAlice));
  EXPECT_EQ(122, playback_->params.remote_ssrc == 0 ? 122 : -1);
  onMain([&] { m.onAudioPacket(packetFor(kAlice), 1234); });
  EXPECT_EQ(1234u, m.remoteSsrc(kAlice));
  EXPECT_NE(silent.get(), m.remoteTrack(kAlice).get());
  EXPECT_EQ(silent->stateHistory().back().reason, 0) << "released with reason 0";
  EXPECT_EQ(1u, recorder_.observer.count("info alice 0 1"));
}

TEST_F(RemoteAudioSubscription, RemoteMuteWithoutSilencePatternReleasesWithReason5) {
  AudioStreamManager& m = make();
  onMain([&] { m.onAudioPacket(packetFor(kAlice), 1234); });
  // Taken before the mute, because the manager gives up the track when it handles the notice.
  auto track = m.remoteTrack(kAlice);
  onMain([&] { m.onMuteRemoteAudio(kAlice, true); });
  EXPECT_FALSE(m.hasRemoteAudioTrack(kAlice));
  EXPECT_EQ(track->stateHistory().back().reason, 5);
  onMain([&] { m.onMuteRemoteAudio(kBob, true); });
  // With no track there is no history to read, so the same change, state 0 with reason 5, goes to
  // the observer instead. The notice still leaves a statistics record marked as muted.
  EXPECT_EQ(1u, recorder_.observer.count("state bob 0 5")) << "no track: the state change is posted";
  bool subscribed = false, muted = false;
  EXPECT_TRUE(m.userStatistics(kBob, &subscribed, &muted));
  EXPECT_TRUE(muted);
}

TEST_F(RemoteAudioSubscription, CachedPacketsAreDroppedByRole) {
  struct Case {
    const char* name;
    int role;
    const char* key;
    int delivered;
  };
  const Case cases[] = {
      {"broadcaster, default flag", 1, nullptr, 0},
      {"broadcaster, flag off", 1, "che.video.cached_frame_not_render_4broadcaster", 1},
      {"audience, default flag", 2, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.key != nullptr) setKey(c.key, "false");
    AudioStreamManager& m = make();
    // The destination double is shared by the managers of all cases, so its count has to start
    // from 0 each time.
    destination_->delivered = 0;
    onMain([&] {
      m.setUserRole(c.role);
      // Flag 0x80 marks the packet as cached. The drop happens at delivery, after the track is
      // made. By default it applies to broadcasters, whose flag starts as true, and not to the
      // audience, whose flag starts as false.
      m.onAudioPacket(packetFor(kAlice, "abcdef", 0, 0x80), 1234);
    });
    EXPECT_TRUE(m.hasRemoteAudioTrack(kAlice)) << "the track is made either way";
    EXPECT_EQ(c.delivered, destination_->delivered.load());
    onMain([&] { manager_.reset(); });
    if (c.key != nullptr) setKey(c.key, "null");
  }
}

TEST_F(RemoteAudioSubscription, StoredVolumeIsAppliedAtCreationWithItsLine) {
  AudioStreamManager& m = make();
  int volume = 0;
  onMain([&] {
    EXPECT_EQ(-2, m.adjustUserPlaybackSignalVolume(nullptr, 10));
    EXPECT_EQ(0, m.adjustUserPlaybackSignalVolume("alice", 37)) << "stored";
    // The stored value cannot be read back while there is no track: the answer is -3, not 37. The
    // same call gives 37 once the first packet has made the track.
    EXPECT_EQ(-3, m.getUserPlaybackSignalVolume("alice", &volume));
  });
  // Capturing starts after the value was stored, so the one line found comes from the track's
  // creation.
  testing::ServiceLogCapture logs;
  onMain([&] {
    m.onAudioPacket(packetFor(kAlice), 1234);
    EXPECT_EQ(0, m.getUserPlaybackSignalVolume("alice", &volume));
  });
  EXPECT_EQ(37, volume);
  EXPECT_EQ(1, logs.count("adjustPlayoutVolume for uid 1001 as stored value 37."));
}

// Uid 0 is refused with -2. For a real uid without a track the speed values are kept, then applied
// once when the track is made, hence lists with exactly one entry.
TEST_F(RemoteAudioSubscription, StoredTimestampAndSpeedControlsWaitForTheTrack) {
  AudioStreamManager& m = make();
  onMain([&] {
    EXPECT_EQ(-2, m.muteRemoteFromTimestamp(0, 1));
    EXPECT_EQ(-2, m.adjustAudioAcceleration(0, 1));
    EXPECT_EQ(0, m.adjustAudioAcceleration(kAlice, 80));
    EXPECT_EQ(0, m.adjustAudioDeceleration(kAlice, 90));
    m.onAudioPacket(packetFor(kAlice), 1234);
  });
  ASSERT_NE(lastStream(), nullptr);
  EXPECT_EQ(std::vector<int>{80}, lastStream()->accelerations);
  EXPECT_EQ(std::vector<int>{90}, lastStream()->decelerations);
}

TEST_F(RemoteAudioSubscription, UnsubscribeReleasesWithReason3AndUnknownAccountsDoNothing) {
  AudioStreamManager& m = make();
  onMain([&] {
    m.onAudioPacket(packetFor(kAlice), 1234);
    m.onAudioPacket(packetFor(kBob), 5678);
  });
  auto alice = m.remoteTrack(kAlice);
  onMain([&] {
    EXPECT_EQ(-2, m.unsubscribeAudio(nullptr));
    // An account nobody knows is answered with 0, as a success; a null account is an error.
    EXPECT_EQ(0, m.unsubscribeAudio("nobody"));
    EXPECT_EQ(0, m.unsubscribeAudio("alice"));
  });
  EXPECT_FALSE(m.hasRemoteAudioTrack(kAlice));
  EXPECT_TRUE(m.hasRemoteAudioTrack(kBob));
  EXPECT_EQ(alice->stateHistory().back().reason, 3);
  EXPECT_EQ(1u, m.releasedTracks(kAlice).size());
  // Starts as true so that the false expected below proves the call wrote it.
  bool subscribed = true;
  EXPECT_TRUE(m.userStatistics(kAlice, &subscribed, nullptr));
  EXPECT_FALSE(subscribed);
  // Besides releasing the tracks this turns the subscribe-all flag off, and subscribeAllAudio
  // turns it on again.
  onMain([&] { m.unsubscribeAllAudio(); });
  EXPECT_FALSE(m.subscribeAll());
  EXPECT_EQ(0u, m.getTotalAudioTrackCount());
  onMain([&] { EXPECT_EQ(0, m.subscribeAllAudio()); });
  EXPECT_TRUE(m.subscribeAll());
}

// Twenty SSRCs mean nineteen released tracks, of which four are kept, so the list stays bounded
// however often a sender changes. The kept tracks have already given up their receive streams.
// Going offline empties the list.
TEST_F(RemoteAudioSubscription, AUserWhoseSsrcKeepsChangingKeepsOnlyItsLatestReleasedTracks) {
  AudioStreamManager& m = make();
  onMain([&] {
    for (uint32_t ssrc = 1; ssrc <= 20; ++ssrc) EXPECT_EQ(0, m.onAudioPacket(packetFor(kAlice), ssrc));
  });
  EXPECT_EQ(20u, m.remoteSsrc(kAlice));
  const auto released = m.releasedTracks(kAlice);
  EXPECT_EQ(4u, released.size());
  EXPECT_EQ(1, playback_->created - playback_->destroyed) << "only the current track keeps a receive stream";
  onMain([&] { m.onUserOffline(kAlice, 1); });
  EXPECT_TRUE(m.releasedTracks(kAlice).empty());
}

TEST_F(RemoteAudioSubscription, AudienceSyncRenderWithoutNtpGivesMinusOne) {
  AudioStreamManager& m = make();
  // The track is made before the capture starts, so the single line counted below comes from the
  // role change.
  onMain([&] { m.onAudioPacket(packetFor(kAlice), 1234); });
  testing::ServiceLogCapture logs;
  onMain([&] { m.setUserRole(2); });
  EXPECT_EQ(1, logs.count("audio, role:audience ntp e2e delay:1800 enable sync:0"));
  EXPECT_GE(lastStream()->sync_render_configs, 1);
}

TEST_F(RemoteAudioSubscription, PayloadType80ForcesNetEqVersion0) {
  setKey("che.audio.neteq_version", "2");
  AudioStreamManager& m = make();
  onMain([&] { m.onAudioPacket(packetFor(kAlice, "abcdef", 80), 1234); });
  // Must be read before bob's packet: the playback double is shared, and his stream overwrites
  // these params. The key asks for 2, payload type 80 overrides it with 0, and bob's type 0 gets
  // the 2.
  EXPECT_EQ(0u, playback_->params.neteq_version);
  onMain([&] { m.onAudioPacket(packetFor(kBob, "abcdef", 0), 5678); });
  EXPECT_EQ(2u, playback_->params.neteq_version);
}

// The packet path creates, delivers and recreates tracks on a network
// thread while the main queue walks, releases and polls the same users: no
// track is freed under a delivery (the address and thread sanitizers see
// it), and nothing is left over.
TEST_F(RemoteAudioSubscription, PacketPathAndMainQueueShareTheMapsSafely) {
  // The main loop and the network thread race on alice and bob on purpose. What is checked at the
  // end is that nothing is left, since the number of packets handled before the stop differs from
  // run to run.
  AudioStreamManager& m = make();
  std::atomic<bool> stop{false};
  std::thread network([&] {
    uint32_t ssrc = 100;
    for (int i = 0; i < 2000 && !stop.load(); ++i) {
      // The SSRC moves on every 50 packets, up to 40 times in a full run. Those packets have an
      // even i, so bob sees each new SSRC first and alice gets it with the next packet.
      m.onAudioPacket(packetFor(i % 2 ? kAlice : kBob), (i % 50 == 0) ? ++ssrc : ssrc);
    }
  });
  for (int i = 0; i < 200; ++i) {
    onMain([&] {
      m.unsubscribeAudio(i % 2 ? "alice" : "bob");
      m.setReceiveStreamOption(i);
      m.adjustUserPlaybackSignalVolume("alice", i % 100);
      m.setUserRole(1 + i % 2);
    });
  }
  stop = true;
  // The thread uses stop and the manager by reference, so it has to end before either goes.
  // Joining before the last unsubscribe also means that no packet can arrive while the final count
  // is taken.
  network.join();
  onMain([&] { m.unsubscribeAllAudio(); });
  EXPECT_EQ(0u, m.getTotalAudioTrackCount());
}

// ---- churn -------------------------------------------------------------------

class StreamManagerChurn : public StreamManagerFixture {};

// 100,000 distinct users come and go, each leaving what a user in a call
// leaves (his online tick and subscribe state, his peer publish statistics);
// every hundredth also sends audio, so has a track, its SSRC and report
// slot. Once they have left, the manager holds nothing of them but its
// record of the last few comings and goings.
TEST_F(StreamManagerChurn, AHundredThousandUsersWhoCameAndWentLeaveNothingBehind) {
  AudioStreamManager& m = make();
  // A new manager may already hold records, so the result is measured against this number instead
  // of zero.
  const size_t before = onMain([&] { return m.userRecordsForTest(); });
  constexpr uint32_t kUsers = 100000;
  onMain([&] {
    for (uint32_t i = 0; i < kUsers; ++i) {
      const uint32_t uid = 2000000 + i;
      m.onUserOnline(uid, 10);
      m.onSubscribeAudioStateChanged(uid, 0, 1, 5, 1);
      m.updatePeerPublishStat(uid, rtc::PeerPublishStatWords{});
      // Makes 1000 of the users full ones, with an account, a track and an SSRC from 5000 to
      // 104900, no two alike. The accounts live in the fake connection and are not part of the
      // manager's records.
      if (i % 100 == 0) {
        connection_.addUser(uid, "churn" + std::to_string(i));
        EXPECT_EQ(0, m.onAudioPacket(packetFor(uid), 5000 + i));
        EXPECT_TRUE(m.hasRemoteAudioTrack(uid));
      }
      m.onUserOffline(uid, 1);
    }
  });
  // Read after onMain has let the queues settle, so that work the departures put off is not
  // counted as left behind.
  const size_t after = onMain([&] { return m.userRecordsForTest(); });
  // The online and offline records keep 16 users each.
  EXPECT_LE(after, before + 32) << "records left of users who went";
  EXPECT_EQ(16u, m.offlineUsersForTest().size());
  // The newest departure is at the back: the last uid is 2000000 + 100000 - 1 = 2099999.
  EXPECT_EQ(2000000 + kUsers - 1, m.offlineUsersForTest().back());
  // One who comes back starts afresh.
  onMain([&] { EXPECT_EQ(0, m.onAudioPacket(packetFor(2000000), 6000)); });
  EXPECT_TRUE(m.hasRemoteAudioTrack(2000000));
}

}  // namespace
}  // namespace zorva::audio_stream_manager_test
