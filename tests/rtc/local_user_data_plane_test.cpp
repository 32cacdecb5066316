// The local user's data plane over a real call context: its data-channel
// calls, audio metadata on outgoing frames, the hold-back queues of synced
// stream messages, the audio/video message sync pass, the publish
// statistics tick and the capability observers with the override.
#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/alloc_counting.h"
#include "base/xpal_wrappers.h"
#include "call_harness.h"
#include "commons/config/config_store.h"
#include "data_channel_test_support.h"
#include "engine_service_globals.h"
#include "fakes/service_log_capture.h"
#include "rtc/data_channel/data_channel_manager.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/local_user/stream_sync_queues.h"
#include "rtc/media_transport/media_records.h"
#include "rtc/network_quality/publish_status_sync.h"
#include "rtc/cc_sender.h"
#include "rtc/media_engine_manager.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/service_seams.h"
#include "webrtc/audio/audio_receive_stream.h"
#include "webrtc/call/call.h"
#include "webrtc/call/rtp_transport_controller_send.h"
#include "webrtc/modules/audio_coding/codecs/pcm16b/audio_decoder_pcm16b.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::local_user_data_plane_test {

using testing::CallHarness;

// Runs a LocalUserImpl against the harness's call context, with a recording sink in place of the
// network for its data streams. Tests act on the main queue through onMain, or call the public
// methods and read the outcome later from an XpalAres. Timers run when the test advances the
// virtual clock, so delivery times and periodic passes can be checked to the millisecond. The
// stream manager is not attached by the fixture: a test that publishes channels or receives remote
// streams calls setStreamManager first. Call signals and observer callbacks are collected in local
// lists and compared at the end.
DataStreamInfo streamInfo(int32_t id, bool sync, const std::string& meta) {
  DataStreamInfo info;
  info.streamId = id;
  info.sync = sync ? 1 : 0;
  info.meta = meta;
  return info;
}

struct StreamObserver : ILocalUserObserver {
  std::vector<std::string> messages;
  std::vector<int64_t> deliveredAt;
  void onStreamMessage(const char* userId, int streamId, const char* data, size_t length) override {
    // The mask keeps the low byte of the stream id, so a message on kSynced is recorded under 5
    // whatever flag bits come with the id.
    messages.push_back(std::string(userId) + "/" + std::to_string(streamId & 0xFF) + "/" + std::string(data, length));
    deliveredAt.push_back(static_cast<int64_t>(xpal_time_ms()));
  }
};

class DataPlaneFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_main_get();
    publishStatus_ = std::make_unique<PublishStatusSync>("[c]");
    // The two lookups know one pair, amy and uid 7. Another account maps to 0 and another uid to
    // an empty name.
    streams_ = std::make_unique<data_channel::DataStreamManager>(
        sink_, [](const std::string& account) { return account == "amy" ? 7u : 0u; },
        [](uint32_t uid) { return uid == 7 ? std::string("amy") : std::string(); }, nullptr, publishStatus_.get());
    publishStatus_->addPublishObserver(streams_.get());
    makeUser();
  }
  void TearDown() override {
    onMain([&] {
      // The user got the stream manager as a plain pointer, so it lets go of it and is destroyed
      // before streams_ is reset. The null check is for tests that have already destroyed their
      // user.
      if (user_) user_->setStreamManager(nullptr);
      user_.reset();
      channels_.clear();
    });
    streams_.reset();
    publishStatus_.reset();
    // Tasks that the teardown itself posted run here, while the reference to the main queue taken
    // in SetUp is still held.
    xpal_vclock_run_until_idle();
    xpal_main_put();
  }
  void makeUser() {
    LocalUserCreationConfig config;
    // Role 2 is the audience; tests that need a broadcaster switch to role 1 with setUserRole.
    config.role = 2;
    config.callContext = [this]() -> IEngineCallContext* { return harness_.context.get(); };
    config.parameterStore = harness_.store().handle();
    onMain([&] { user_ = std::make_shared<LocalUserImpl>(config); });
  }
  template <typename Fn>
  void onMain(Fn fn) {
    // The task refers to fn by reference, which holds because fn lives until onMain returns. The
    // run until idle also settles whatever fn posted, so a test can check the consequences on its
    // next line.
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  // A channel made by the engine, held by the fixture.
  ILocalDataChannel* channel(std::optional<int32_t> id, bool sync = false) {
    DataChannelConfig config;
    config.channelId = id;
    config.syncWithAudio = sync;
    config.ordered = true;
    zorva_refptr<ILocalDataChannel> made(data_channel::newLocalDataChannel(config));
    // The fixture's reference keeps the returned plain pointer valid until TearDown clears the
    // list on the main queue.
    channels_.push_back(made);
    return made.get();
  }
  // Waits for `ares` and gives its result.
  static int64_t result(base::XpalAres& ares) {
    // The queue is drained first because the wait below has a timeout of 0 and would not give a
    // posted task time to finish. INT_MIN comes back if the result was not filled in.
    xpal_vclock_run_until_idle();
    int64_t out = INT_MIN;
    EXPECT_EQ(0, xpal_ares_wait(ares.id(), 0, &out));
    return out;
  }
  CallSignals& signals() { return harness_.context->callSignals(); }

  // Declared first and therefore destroyed last: the user's configuration holds a callback that
  // reads the context from here.
  CallHarness harness_;
  zorva::testing::RecordingDataStreamSink sink_;
  std::unique_ptr<PublishStatusSync> publishStatus_;
  std::unique_ptr<data_channel::DataStreamManager> streams_;
  std::shared_ptr<LocalUserImpl> user_;
  std::vector<zorva_refptr<ILocalDataChannel>> channels_;
};

// ---- data channels ----------------------------------------------------------

class LocalUserDataChannels : public DataPlaneFixture {};

// Bad arguments give -2 from the call itself, with nothing to wait for. For 7, the largest id
// accepted, the 0 returned says that the task was posted, and the outcome arrives through the
// ares.
TEST_F(LocalUserDataChannels, ChannelIdsOutsideZeroToSevenAreRefusedOnTheCallersThread) {
  onMain([&] { user_->setStreamManager(streams_.get()); });
  for (int id : {8, -1, INT_MAX}) {
    EXPECT_EQ(-2, user_->subscribeDataChannel("amy", id)) << id;
    EXPECT_EQ(-2, user_->unsubscribeDataChannel("amy", id)) << id;
  }
  EXPECT_EQ(-2, user_->subscribeDataChannel(nullptr, 1));
  EXPECT_EQ(-2, user_->publishDataChannel(nullptr));
  EXPECT_EQ(-2, user_->unpublishDataChannel(nullptr));
  base::XpalAres ares;
  EXPECT_EQ(0, user_->subscribeDataChannel("amy", 7, ares.id()));
  EXPECT_EQ(0, result(ares));
  EXPECT_NE(nullptr, user_->dataChannelManager().subscribedChannel("amy", 7));
}

// Both calls end in -8 but by different routes. Unsubscribe returns it directly, whereas subscribe
// and unpublish return 0 for the posting and put -8 in the ares, so a caller that passes no ares
// does not learn of the refusal.
TEST_F(LocalUserDataChannels, BeforeInitialisationUnsubscribeIsRefusedAtOnceAndSubscribeThroughItsResult) {
  LocalUserCreationConfig config;
  std::shared_ptr<LocalUserImpl> raw;
  onMain([&] { raw = std::make_shared<LocalUserImpl>(config, LocalUserImpl::NotInitializedForTest{}); });
  EXPECT_EQ(-8, raw->unsubscribeDataChannel("amy", 1));
  base::XpalAres ares;
  EXPECT_EQ(0, raw->subscribeDataChannel("amy", 1, ares.id()));
  EXPECT_EQ(-8, result(ares));
  base::XpalAres unpublished;
  EXPECT_EQ(0, raw->unpublishDataChannel(channel(1), unpublished.id()));
  EXPECT_EQ(-8, result(unpublished));
  onMain([&] {
    raw->initialize();
    raw.reset();
  });
}

TEST_F(LocalUserDataChannels, ASecondPublishGivesMinusOneAndNoSignal) {
  std::vector<std::string> announced;
  base::SignalReceiver receiver;
  signals().dataChannelPublished.connect(&receiver, [&](const std::string& meta, int id, uint64_t ordered) {
    announced.push_back("+" + meta + "/" + std::to_string(id) + "/" + std::to_string(ordered));
  });
  signals().dataChannelUnpublished.connect(
      &receiver, [&](const std::string& meta, int id) { announced.push_back("-" + meta + "/" + std::to_string(id)); });
  ILocalDataChannel* ch = channel(3);
  // The meta is set before the publish because a published channel refuses a new one. It is the
  // text both signals announce below.
  onMain([&] { static_cast<data_channel::LocalDataChannelImpl*>(ch)->setMetaOnMain("topic"); });
  base::XpalAres noManager;
  EXPECT_EQ(0, user_->publishDataChannel(ch, noManager.id()));
  // The failed attempt leaves no trace: the same channel publishes successfully once the manager
  // is attached.
  EXPECT_EQ(-1, result(noManager)) << "no stream manager before the join";
  onMain([&] { user_->setStreamManager(streams_.get()); });
  base::XpalAres first;
  base::XpalAres second;
  // Both publishes are queued before either runs, so both postings return 0 and the refusal of the
  // second shows in its ares alone. The unpublish pair below works the same way.
  EXPECT_EQ(0, user_->publishDataChannel(ch, first.id()));
  EXPECT_EQ(0, user_->publishDataChannel(ch, second.id()));
  EXPECT_EQ(0, result(first));
  EXPECT_EQ(-1, result(second));
  base::XpalAres gone;
  base::XpalAres again;
  EXPECT_EQ(0, user_->unpublishDataChannel(ch, gone.id()));
  EXPECT_EQ(0, user_->unpublishDataChannel(ch, again.id()));
  EXPECT_EQ(0, result(gone));
  EXPECT_EQ(-1, result(again));
  // One entry per successful change: "+topic/3/1" is the meta, the channel id 3 and the ordered
  // flag that channel() sets. The refused calls add nothing.
  EXPECT_EQ((std::vector<std::string>{"+topic/3/1", "-topic/3"}), announced);
}

// Implements the interface without being a LocalDataChannelImpl. The reference counting does
// nothing because the test keeps the object on its stack.
struct ForeignChannel final : ILocalDataChannel {
  void AddRef() const override {}
  bool Release() const override { return true; }
  bool HasOneRef() const override { return true; }
  int sendDataPacket(const char*, size_t, uint64_t, int64_t) override { return 0; }
  int setMetaData(const char*, size_t, int64_t) override { return 0; }
  std::optional<int32_t> channelId() const override { return 0; }
};

TEST_F(LocalUserDataChannels, AChannelTheEngineDidNotMakeIsRefused) {
  onMain([&] { user_->setStreamManager(streams_.get()); });
  ForeignChannel foreign;
  base::XpalAres ares;
  // The channel's type is judged in the posted task, so the -2 comes through the ares; a null
  // channel is refused by the call itself.
  EXPECT_EQ(0, user_->publishDataChannel(&foreign, ares.id()));
  EXPECT_EQ(-2, result(ares));
}

TEST_F(LocalUserDataChannels, ANullObserverRegistersNothingAndUnregistersEveryone) {
  zorva::testing::DataChannelEventRecorder a;
  zorva::testing::DataChannelEventRecorder b;
  base::XpalAres nothing;
  EXPECT_EQ(0, user_->registerDataChannelObserver(nullptr, nothing.id()));
  EXPECT_EQ(0, result(nothing));
  EXPECT_EQ(0u, user_->dataChannelManager().observerCount());
  EXPECT_EQ(0, user_->registerDataChannelObserver(&a));
  EXPECT_EQ(0, user_->registerDataChannelObserver(&b));
  // Registration is posted and needs the queue to run before the count changes. The unregistration
  // below has taken effect when it returns, so its count is read without draining.
  xpal_vclock_run_until_idle();
  EXPECT_EQ(2u, user_->dataChannelManager().observerCount());
  EXPECT_EQ(0, user_->unregisterDataChannelObserver(nullptr));
  EXPECT_EQ(0u, user_->dataChannelManager().observerCount());
}

TEST_F(LocalUserDataChannels, TheSnapshotReachesTheObserversAndLeavingReleasesEverything) {
  zorva::testing::DataChannelEventRecorder seen;
  onMain([&] { user_->setStreamManager(streams_.get()); });
  EXPECT_EQ(0, user_->registerDataChannelObserver(&seen));
  EXPECT_EQ(0, user_->subscribeDataChannel("amy", 2));
  xpal_vclock_run_until_idle();
  onMain([&] { streams_->onRemoteDataStreamCreated(101, 7, "amy", streamInfo(2, false, "m")); });
  // Counted after the remote stream appears, so that updates caused by the subscription or the
  // stream are not mistaken for the snapshot's single one.
  const size_t before = seen.updates.size();
  base::XpalAres snap;
  EXPECT_EQ(0, user_->takeDataChannelSnapshot(snap.id()));
  EXPECT_EQ(0, result(snap));
  EXPECT_EQ(before + 1, seen.updates.size());
  // Leaving drops the subscribed channels and their synchronizers, yet the observer can still be
  // unregistered afterwards with result 0.
  onMain([&] { user_->onLeaveChannel(); });
  EXPECT_EQ(0u, user_->dataChannelManager().subscribedCount());
  EXPECT_EQ(0u, user_->mediaSyncCountForTest());
  EXPECT_EQ(0, user_->unregisterDataChannelObserver(&seen));
}

// ---- audio metadata -----------------------------------------------------------

class AudioMetadata : public DataPlaneFixture {
 protected:
  // Folds the two ways of failing into one value: a refusal by the call itself is returned at
  // once, otherwise the outcome of the posted task is.
  int send(size_t length) {
    const std::string bytes(length, 'm');
    base::XpalAres ares;
    const int posted = user_->sendAudioMetadata(bytes.data(), length, ares.id());
    if (posted != 0) return posted;
    return static_cast<int>(result(ares));
  }
  // Takes the pending item with a fresh frame. An empty string means that nothing was pending, and
  // a second call in a row gives one because the first consumed the item.
  std::string nextFrame() {
    SAudioFrame frame;
    onMain([&] { user_->attachAudioMetadata(frame); });
    return frame.metadata;
  }
};

TEST_F(AudioMetadata, SixtyFourBytesPassAndSixtyFiveAreRefused) {
  EXPECT_EQ(0, send(64));
  EXPECT_EQ(std::string(64, 'm'), nextFrame());
  EXPECT_EQ(-2, send(65));
  EXPECT_EQ(-2, user_->sendAudioMetadata(nullptr, 4, 0));
  // The limit has to be checked on the full length: 300 cut down to one byte would be 44 and pass.
  // After all these refusals the next frame is empty, so no refused item was stored.
  for (size_t length : {size_t{0}, size_t{256}, size_t{300}}) EXPECT_EQ(-2, send(length)) << length;
  EXPECT_EQ("", nextFrame());
}

TEST_F(AudioMetadata, AConfiguredMaximumAbove255StopsAt255) {
  ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.max_audio_metadata_length":300})", 50));
  // The maximum is read when the user is built, so the user is made anew under the changed
  // parameter. Setting 64 again right after does not affect this one, which still reports 300; the
  // stop at 255 is applied when sending.
  onMain([&] { user_.reset(); });
  makeUser();
  ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.max_audio_metadata_length":64})", 50));
  EXPECT_EQ(300u, user_->audioMetadataMaxLength());
  EXPECT_EQ(0, send(255));
  EXPECT_EQ(-2, send(256));
}

// There is one slot for a pending item. Both postings return 0, the first task fills the slot and
// the second finds it taken and reports -12. A frame that takes the item frees the slot, and the
// refused item is not kept for later.
TEST_F(AudioMetadata, ASecondItemBetweenFramesIsRefusedAndTheNextFrameCarriesTheFirst) {
  const std::string first = "first";
  const std::string second = "second";
  base::XpalAres a;
  base::XpalAres b;
  EXPECT_EQ(0, user_->sendAudioMetadata(first.data(), first.size(), a.id()));
  EXPECT_EQ(0, user_->sendAudioMetadata(second.data(), second.size(), b.id()));
  EXPECT_EQ(0, result(a));
  EXPECT_EQ(-12, result(b));
  EXPECT_EQ("first", nextFrame());
  EXPECT_EQ("", nextFrame());
}

TEST_F(AudioMetadata, AttachingAllocatesNothingPerFrame) {
  EXPECT_EQ(0, send(64));
  SAudioFrame frame;
  long allocations = -1;
  onMain([&] {
    // Counting is per thread, so it starts and stops inside the main-queue task where the
    // attaching happens. The initial -1 makes the check fail if the task did not run.
    testing_alloc::startCountingThisThread();
    for (int i = 0; i < 100; ++i) user_->attachAudioMetadata(frame);
    allocations = testing_alloc::stopCounting();
  });
  EXPECT_EQ(0, allocations);
  // The first of the 100 calls took the item. The other 99 found nothing pending and left the
  // frame's metadata as it was, so all 64 bytes are still there.
  EXPECT_EQ(64u, frame.metadata.size());
  // A frame that takes an item, also when the frame already carries one of
  // its own from before, allocates nothing either.
  for (size_t length : {size_t{1}, size_t{64}, size_t{15}, size_t{16}}) {
    SCOPED_TRACE(length);
    // Sending stays outside the counted section; the attach alone must be free of allocations.
    // Lengths 15 and 16 lie on either side of what a libstdc++ string holds in place.
    EXPECT_EQ(0, send(length));
    onMain([&] {
      testing_alloc::startCountingThisThread();
      user_->attachAudioMetadata(frame);
      allocations = testing_alloc::stopCounting();
    });
    EXPECT_EQ(0, allocations);
    EXPECT_EQ(std::string(length, 'm'), frame.metadata);
  }
}

// ---- stream message sync ------------------------------------------------------

class StreamMessageSync : public DataPlaneFixture {
 protected:
  // Stream 5 with the flag that sends its messages through the hold-back queues.
  static constexpr uint16_t kSynced = LocalUserImpl::kSyncStreamFlag | 5;
};

TEST_F(StreamMessageSync, AnEmptyMessageIsDroppedWithoutACallback) {
  StreamObserver o;
  ASSERT_EQ(0, user_->registerLocalUserObserver(&o));
  onMain([&] {
    user_->onStreamMessage("amy", 1, "x", 0, 1);
    user_->onStreamMessage("amy", 1, nullptr, 4, 1);
    user_->onStreamMessage("amy", kSynced, "x", 0, 1);
  });
  xpal_vclock_advance(100);
  EXPECT_TRUE(o.messages.empty());
  // No timer means that the synced message was dropped before it reached a queue, not merely held
  // back.
  EXPECT_FALSE(user_->hasStreamSyncTimer());
}

// Messages are ordered by sent time, and a new one goes ahead of those with an equal time. The
// queue grows from early20 to early20, thirty, and then late20 is put in front. Amy has no audio
// statistics here, so the delay is 0 and 100 ms are enough for all three.
TEST_F(StreamMessageSync, SentTimesTwentyThirtyTwentyComeAsTheLaterTwentyTheEarlierTwentyThenThirty) {
  StreamObserver o;
  ASSERT_EQ(0, user_->registerLocalUserObserver(&o));
  onMain([&] {
    user_->onStreamMessage("amy", kSynced, "early20", 7, 20);
    user_->onStreamMessage("amy", kSynced, "thirty", 6, 30);
    user_->onStreamMessage("amy", kSynced, "late20", 6, 20);
  });
  EXPECT_TRUE(o.messages.empty());
  xpal_vclock_advance(100);
  EXPECT_EQ((std::vector<std::string>{"amy/5/late20", "amy/5/early20", "amy/5/thirty"}), o.messages);
}

// The queue alone, with a delay the refresh sets: a message is due only
// once delay plus its offset from the origin has passed.
TEST_F(StreamMessageSync, AMessageIsNeverDeliveredBeforeDelayPlusOffset) {
  StreamSyncQueues queues;
  std::vector<std::pair<int64_t, int64_t>> delivered;  // (sent, at)
  int64_t now = 1000;
  // The first callback stands in for the refresh and sets the queue's delay; the second receives
  // the messages that are due, recorded with the time of the tick.
  auto tick = [&] {
    queues.tick(
        now, 2000, [&](const StreamSyncQueues::Key&, StreamSyncQueues::Queue& q) {
          q.delayMs = 200;
          q.lastRefreshMs = now;
        },
        [&](const StreamSyncQueues::Key&, const StreamSyncQueues::Queue&, const StreamSyncQueues::Message& m) {
          delivered.emplace_back(m.sentMs, now);
        });
  };
  // Origin: sent 5000 arriving at 1000; the second message is 100 ms later
  // on the sender's clock.
  queues.insert("amy", 0x805, "a", 1, 5000, 1000);
  queues.insert("amy", 0x805, "b", 1, 5100, 1000);
  for (; now <= 1500; now += 20) tick();
  ASSERT_EQ(2u, delivered.size());
  // The wait must be exceeded, not just reached. With ticks every 20 ms from 1000 on, the tick at
  // 1200 has waited exactly 200 and releases nothing, so "a" goes at 1220. For "b" the wait is 200
  // + 100, which makes it 1320.
  EXPECT_GT(delivered[0].second - 1000, 200);
  EXPECT_LE(delivered[0].second - 1000, 220);
  EXPECT_GT(delivered[1].second - 1000, 300);
  EXPECT_LE(delivered[1].second - 1000, 320);
}

TEST_F(StreamMessageSync, WithDelayZeroTheFirstMessageGoesOnTheFirstTickAMillisecondLater) {
  StreamSyncQueues queues;
  int delivered = 0;
  auto tick = [&](int64_t now) {
    queues.tick(
        now, 2000, [&](const StreamSyncQueues::Key&, StreamSyncQueues::Queue& q) { q.lastRefreshMs = now; },
        [&](const StreamSyncQueues::Key&, const StreamSyncQueues::Queue&, const StreamSyncQueues::Message&) {
          ++delivered;
        });
  };
  // The sent time 77 has no influence: the first message of a queue becomes its origin and has
  // offset 0. At 1000 the elapsed time of 0 does not exceed the delay of 0, at 1001 it does.
  queues.insert("amy", 0x801, "a", 1, 77, 1000);
  tick(1000);
  EXPECT_EQ(0, delivered);
  tick(1001);
  EXPECT_EQ(1, delivered);
}

// A message sent before the queue's origin is due at once and leaves the
// origin where it is, so the stream's later messages are still held back.
TEST_F(StreamMessageSync, AMessageOlderThanTheOriginIsDueAtOnceAndKeepsTheOrigin) {
  StreamSyncQueues queues;
  std::vector<std::string> delivered;
  auto tick = [&](int64_t now) {
    queues.tick(
        now, 2000,
        [&](const StreamSyncQueues::Key&, StreamSyncQueues::Queue& q) {
          q.delayMs = 500;
          q.lastRefreshMs = now;
        },
        [&](const StreamSyncQueues::Key&, const StreamSyncQueues::Queue&, const StreamSyncQueues::Message& m) {
          delivered.push_back(m.data);
        });
  };
  queues.insert("amy", 0x801, "origin", 6, 100000, 1000);
  tick(1020);
  const StreamSyncQueues::Queue* q = queues.find("amy", 0x801);
  ASSERT_NE(nullptr, q);
  EXPECT_EQ(100000, q->baseSentMs);
  // Days in the past on the sender's clock.
  queues.insert("amy", 0x801, "old", 3, 100000 - 3LL * 86400 * 1000, 1030);
  tick(1040);
  EXPECT_EQ((std::vector<std::string>{"old"}), delivered);
  EXPECT_EQ(100000, q->baseSentMs);
  EXPECT_EQ(1000, q->baseLocalMs);
  // Sent 50 ms after the origin, so it must wait beyond 1000 + 500 + 50 = 1550, while the origin
  // message is due beyond 1500. The tick at 1520 therefore releases the origin message alone and
  // the one at 1560 releases this.
  queues.insert("amy", 0x801, "next", 4, 100050, 1050);
  tick(1060);
  EXPECT_EQ(1u, delivered.size()) << "still held: the origin did not move";
  tick(1520);
  EXPECT_EQ((std::vector<std::string>{"old", "origin"}), delivered);
  tick(1560);
  EXPECT_EQ((std::vector<std::string>{"old", "origin", "next"}), delivered);
}

TEST_F(StreamMessageSync, TheDelayComesFromTheSendersAudioPlusTheConfiguredExtra) {
  StreamObserver o;
  ASSERT_EQ(0, user_->registerLocalUserObserver(&o));
  // The call names its users by their decimal uid.
  RemoteAudioTrackStatistics stats;
  // The expected delay is 120 + 30 + 50 = 200: the preferred jitter buffer, the playout delay and
  // the configured extra. The current buffer of 90 does not enter the sum, which would otherwise
  // differ.
  stats.jitter_buffer_ms = 90;
  stats.jitter_buffer_preferred_ms = 120;
  stats.playout_delay = 30;
  onMain([&] { user_->audioStreamManager().setRemoteAudioStatsForTest(7, stats); });
  // Written after the user was built, so the extra is not fixed at construction.
  ASSERT_EQ(0, harness_.store().write("rtc.datastream_sync_delay", "50"));
  const int64_t start = static_cast<int64_t>(xpal_time_ms());
  onMain([&] { user_->onStreamMessage("7", kSynced, "m", 1, 9); });
  xpal_vclock_advance(400);
  ASSERT_EQ(1u, o.messages.size());
  // A queue's first message has no offset, so the delay alone holds it back; the upper bound
  // allows 20 ms for the next tick.
  EXPECT_GT(o.deliveredAt[0] - start, 200);
  EXPECT_LE(o.deliveredAt[0] - start, 220);
  EXPECT_EQ(200, user_->streamSyncQueues().find("7", kSynced)->delayMs);
}

TEST_F(StreamMessageSync, BadInputNeverCrashes) {
  StreamObserver o;
  ASSERT_EQ(0, user_->registerLocalUserObserver(&o));
  const std::string big(64 * 1024, 'x');
  onMain([&] {
    user_->onStreamMessage("", kSynced, big.data(), big.size(), 1);
    for (uint16_t s = 0; s < 10000; ++s) {
      user_->onStreamMessage("amy", static_cast<uint16_t>(LocalUserImpl::kSyncStreamFlag | s), "d", 1, 5);
    }
  });
  xpal_vclock_advance(100);
  // One message from the user with the empty name and 10000 from the loop. They were all held and
  // then released, so none remains in a queue.
  EXPECT_EQ(10001u, o.messages.size());
  EXPECT_EQ(0u, user_->heldMessageCountForTest());
}

// ---- the audio/video message sync pass ---------------------------------------

class AvMessageSyncPass : public DataPlaneFixture {};

TEST_F(AvMessageSyncPass, WithoutACallEveryEntrysMessageDelayIsZero) {
  onMain([&] { user_->setStreamManager(streams_.get()); });
  EXPECT_EQ(0, user_->subscribeDataChannel("amy", 6));
  EXPECT_EQ(0, user_->subscribeDataChannel("bob", 1));
  xpal_vclock_run_until_idle();
  onMain([&] { streams_->onRemoteDataStreamCreated(101, 7, "amy", streamInfo(6, true, "s")); });
  data_channel::RemoteDataChannelImpl* amy = user_->dataChannelManager().subscribedChannel("amy", 6);
  ASSERT_NE(nullptr, amy);
  // Gives the channel a delay other than 0, so that the pass has something to reset.
  onMain([&] { amy->setMinimumPlayout(300); });
  EXPECT_EQ(300, amy->minPlayoutDelayForTest());
  xpal_vclock_advance(LocalUserImpl::kAvSyncPeriodMs);
  EXPECT_EQ(0, amy->minPlayoutDelayForTest());
  EXPECT_EQ(nullptr, user_->mediaSyncForTest("amy", 6));
}

// A media engine whose sender hands out one voice-engine call the test
// fills with receive streams.
class OneCallSender : public ICongestionControlSender {
 public:
  explicit OneCallSender(std::shared_ptr<webrtc::Call> call) : call_(std::move(call)) {}
  void setAllocationSettings(const AudioAllocationSettings&) override {}
  void setHighLowVideoRatio(bool, double) override {}
  void setMtu(int32_t) override {}
  void setNetworkState(int, int) override {}
  std::shared_ptr<webrtc::Call> call() override { return call_; }

 private:
  std::shared_ptr<webrtc::Call> call_;
};

class OneCallEngine : public IMediaEngineManager {
 public:
  explicit OneCallEngine(std::shared_ptr<webrtc::Call> call) : call_(std::move(call)) {}
  int start(const service::MediaEngineStartRecord&) override { return 0; }
  void uninitialize() override {}
  std::shared_ptr<ICongestionControlSender> createCongestionControlSender(const CcSenderConfig&) override {
    // A new sender shares the same call, so streams the test creates on it are visible to whoever
    // asks the sender for its call.
    return std::make_shared<OneCallSender>(call_);
  }

 private:
  std::shared_ptr<webrtc::Call> call_;
};

// Gives the receive streams a transport to point at; packets are reported as sent and dropped.
class NoTransport final : public webrtc::Transport {
 public:
  bool SendRtp(const uint8_t*, size_t, const webrtc::PacketOptions&) override { return true; }
  bool SendRtcp(const uint8_t*, size_t) override { return true; }
  bool SendRtp(const webrtc::RtpPacketToSend&, const webrtc::PacketOptions&) override { return true; }
};

// The sender's audio stream of amy's sync group is replaced by one of
// another SSRC between two passes: that pass builds a new synchronizer for
// the new stream and touches no delay; measuring starts on the pass after.
TEST_F(AvMessageSyncPass, AChangedStreamIdGivesANewSynchronizerAndNoDelayChange) {
  std::shared_ptr<webrtc::Call> call(webrtc::Call::Create(
      webrtc::Call::Config(), std::make_unique<webrtc::RtpTransportControllerSend>(
                                  webrtc::Clock::GetRealTimeClock(), nullptr, nullptr,
                                  webrtc::BitrateConstraints{30000, 300000, 2000000}, true, 0)));
  OneCallEngine engine(call);
  testing::EngineServiceGlobals globals(engine);
  service::setServiceGlobals(&globals);
  NoTransport transport;
  auto receiveStream = [&](uint32_t ssrc) {
    webrtc::AudioReceiveStream::Config config;
    config.rtp.remote_ssrc = ssrc;
    config.rtp.local_ssrc = 0x11111111;
    config.rtcp_send_transport = &transport;
    // The sync pass finds amy's audio through this group name, so it must come from the same
    // function the user applies. The remote SSRC above is what avStreamId reports afterwards.
    config.sync_group = LocalUserImpl::syncGroupName("amy");
    config.decoder_map = {{107, webrtc::SdpAudioFormat("L16", 16000, 1)}};
    config.decoder_factory = std::make_shared<webrtc::L16DecoderFactory>();
    return call->CreateAudioReceiveStream(config);
  };
  onMain([&] {
    user_->setStreamManager(streams_.get());
    user_->applyNetworkTransmissionCapability();
  });
  EXPECT_EQ(0, user_->subscribeDataChannel("amy", 6));
  xpal_vclock_run_until_idle();
  onMain([&] { streams_->onRemoteDataStreamCreated(101, 7, "amy", streamInfo(6, true, "s")); });
  data_channel::RemoteDataChannelImpl* amy = user_->dataChannelManager().subscribedChannel("amy", 6);
  ASSERT_NE(nullptr, amy);

  webrtc::AudioReceiveStream* first = nullptr;
  onMain([&] { first = receiveStream(0x2222); });
  xpal_vclock_advance(LocalUserImpl::kAvSyncPeriodMs);
  const AvMessageSync* sync = user_->mediaSyncForTest("amy", 6);
  ASSERT_NE(nullptr, sync);
  EXPECT_EQ(0x2222, sync->avStreamId());
  EXPECT_TRUE(sync->isAudio());
  // Set after the first pass has built its synchronizer, so that a change by a later pass would
  // show as a value other than 300.
  onMain([&] { amy->setMinimumPlayout(300); });

  webrtc::AudioReceiveStream* second = nullptr;
  onMain([&] {
    // Both steps share one main-queue task, so no sync pass can run between them and find the
    // group with two streams or none.
    call->DestroyAudioReceiveStream(first);
    second = receiveStream(0x3333);
  });
  xpal_vclock_advance(LocalUserImpl::kAvSyncPeriodMs);
  // Looked up again because the rebuilding pass replaces the object the earlier pointer referred
  // to.
  sync = user_->mediaSyncForTest("amy", 6);
  ASSERT_NE(nullptr, sync);
  EXPECT_EQ(0x3333, sync->avStreamId());
  EXPECT_EQ(300, amy->minPlayoutDelayForTest()) << "the rebuilding pass changes no delay";
  // Nothing measured on the next pass either (no packet has arrived): the
  // synchronizer stays and so does the delay.
  xpal_vclock_advance(LocalUserImpl::kAvSyncPeriodMs);
  EXPECT_EQ(sync, user_->mediaSyncForTest("amy", 6));
  EXPECT_EQ(300, amy->minPlayoutDelayForTest());

  // The user goes here and not in TearDown, because the engine, the globals and the transport are
  // locals of this test and end before TearDown runs. The second stream is destroyed while its
  // call still exists, and the globals are withdrawn after the user is gone.
  onMain([&] {
    call->DestroyAudioReceiveStream(second);
    user_->setStreamManager(nullptr);
    user_.reset();
  });
  service::setServiceGlobals(nullptr);
}

// ---- publish statistics -------------------------------------------------------

class PublishStatistics : public DataPlaneFixture {};

TEST_F(PublishStatistics, ABroadcasterSendsKindsZeroOneAndTwoEveryThreeSeconds) {
  std::vector<PublishStatRecord> sent;
  base::SignalReceiver receiver;
  signals().localPublishStat.connect(&receiver, [&](const PublishStatRecord& r) { sent.push_back(r); });
  // Long enough for two records, so silence here is due to the role and not to the period.
  xpal_vclock_advance(6000);
  EXPECT_TRUE(sent.empty()) << "an audience member sends nothing";
  EXPECT_EQ(0, user_->setUserRole(1));
  // At one record every 3000 ms, 9000 ms give three. After the return to the audience below the
  // count stays there.
  xpal_vclock_advance(9000);
  ASSERT_EQ(3u, sent.size());
  for (const PublishStatRecord& r : sent) {
    EXPECT_EQ(1000u, r.version);
    EXPECT_EQ((std::map<uint8_t, uint32_t>{{0, 0}, {1, 0}, {2, 0}}), r.values) << "nothing published";
  }
  EXPECT_EQ(0, user_->setUserRole(2));
  xpal_vclock_advance(6000);
  EXPECT_EQ(3u, sent.size());
}

TEST_F(PublishStatistics, APeersRecordIsKeptForItsUid) {
  PeerPublishStatRecord record;
  record.values[0] = 1234;
  record.wallMs = 99;
  onMain([&] { signals().peerPublishStat(42, record); });
  ASSERT_EQ(1u, user_->peerPublishStats().count(42));
  EXPECT_EQ(1234u, user_->peerPublishStats().at(42).values[0]);
}

// ---- capability observers -----------------------------------------------------

struct CapabilityRecorder : ICapabilitesObserver {
  std::vector<std::string> seen;
  // Copies the nested arrays into text, so nothing is read through the callback's pointers after
  // it returns. An item ends in a comma and a kind in a space, as in "0:1=BROADCASTING, ".
  void onCapabilitiesChanged(const Capabilities* caps, int count) override {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += std::to_string(caps[i].kind) + ":";
      for (size_t j = 0; j < caps[i].item->size; ++j) {
        text += std::to_string(caps[i].item->item[j].index) + "=" + caps[i].item->item[j].name + ",";
      }
      text += " ";
    }
    seen.push_back(text);
  }
};

class CapabilityObservers : public DataPlaneFixture {};

// A successful call returns the number of observers now registered, not 0. The second registration
// of the same observer therefore gives 1 again, and removing a stranger leaves the count at 1.
TEST_F(CapabilityObservers, RegisteringTwiceCountsOnceAndNullIsRefused) {
  CapabilityRecorder a;
  CapabilityRecorder b;
  EXPECT_EQ(1, user_->registerCapabilitiesObserver(&a));
  EXPECT_EQ(1, user_->registerCapabilitiesObserver(&a));
  EXPECT_EQ(-2, user_->registerCapabilitiesObserver(nullptr));
  EXPECT_EQ(-2, user_->unRegisterCapabilitiesObserver(nullptr));
  EXPECT_EQ(1, user_->unRegisterCapabilitiesObserver(&b)) << "never registered: the count";
  EXPECT_EQ(0, user_->unRegisterCapabilitiesObserver(&a));
  std::shared_ptr<LocalUserImpl> raw;
  onMain([&] { raw = std::make_shared<LocalUserImpl>(LocalUserCreationConfig{}, LocalUserImpl::NotInitializedForTest{}); });
  EXPECT_EQ(-8, raw->registerCapabilitiesObserver(&a));
  EXPECT_EQ(-8, raw->unRegisterCapabilitiesObserver(&a));
  onMain([&] {
    raw->initialize();
    raw.reset();
  });
}

TEST_F(CapabilityObservers, AnOverrideThatRemovesNothingNotifiesNobody) {
  CapabilityRecorder o;
  ASSERT_EQ(1, user_->registerCapabilitiesObserver(&o));
  int updates = 0;
  base::SignalReceiver receiver;
  signals().capabilitiesUpdated.connect(&receiver, [&] { ++updates; });
  onMain([&] { user_->applyVideoDecoderConfiguration(); });
  ASSERT_EQ(1u, o.seen.size()) << "a connect tells the observers";
  const CapabilityMap all = user_->capabilities().effective();
  // The override is passed as nested plain pointers: a kind points to its item map, that to an
  // item array, and the items to names owned by the copy in all. These containers must outlive the
  // call below.
  std::vector<std::vector<CapabilityItem>> items;
  std::vector<CapabilityItemMap> maps;
  std::vector<Capabilities> kinds;
  items.reserve(all.size());
  maps.reserve(all.size());
  for (const auto& [kind, entries] : all) {
    auto& list = items.emplace_back();
    for (const auto& [index, name] : entries) list.push_back(CapabilityItem{index, name.c_str()});
    maps.push_back(CapabilityItemMap{list.data(), list.size()});
  }
  size_t i = 0;
  // Addresses of map entries are taken in a second pass, when maps has stopped growing. Both
  // passes walk the same unchanged container, so i pairs a kind with its own items.
  for (const auto& entry : all) kinds.push_back(Capabilities{&maps[i++], entry.first});
  user_->setCapabilityOverride(kinds.data(), static_cast<int>(kinds.size()));
  EXPECT_EQ(1u, o.seen.size());
  EXPECT_EQ(0, updates);
  // The override is stored even though it narrowed nothing.
  EXPECT_EQ(all, user_->capabilityOverride());
}

TEST_F(CapabilityObservers, AnOverrideWithoutKindSevenNotifiesAndRefreshesTheEdge) {
  CapabilityRecorder o;
  ASSERT_EQ(1, user_->registerCapabilitiesObserver(&o));
  int updates = 0;
  base::SignalReceiver receiver;
  signals().capabilitiesUpdated.connect(&receiver, [&] { ++updates; });
  onMain([&] { user_->applyVideoDecoderConfiguration(); });
  // Kind 0 index 1 twice: the later name stands; repeated pairs and a name
  // of 64 KiB are taken as they come.
  const std::string huge(64 * 1024, 'n');
  CapabilityItem zero[] = {{1, "first"}, {1, huge.c_str()}};
  CapabilityItemMap zeroMap{zero, 2};
  CapabilityItem five[] = {{0, "WEBINTEROP"}};
  CapabilityItemMap fiveMap{five, 1};
  Capabilities caps[] = {{&zeroMap, 0}, {&fiveMap, 5}};
  user_->setCapabilityOverride(caps, 2);
  ASSERT_EQ(2u, o.seen.size());
  // Kinds 7 and 8 are absent from the override and fall away. Index 1 of kind 0 keeps its built-in
  // name here, while the stored override below holds the 64 KiB one.
  EXPECT_EQ("0:1=BROADCASTING, 5:0=WEBINTEROP, ", o.seen[1]);
  EXPECT_EQ(1, updates);
  EXPECT_EQ(huge, user_->capabilityOverride().at(0).at(1));
  EXPECT_EQ(0, user_->audioStreamManager().audioRsfecStatus());
  // Null and empty overrides are kept as none and change nothing now.
  user_->setCapabilityOverride(nullptr, 3);
  // A kind without an item map and, further down, a map of size 0 both contribute nothing, as does
  // a negative count over a valid array. The stored override ends up empty, but entries removed
  // earlier do not come back, so the observer hears nothing.
  Capabilities empty[] = {{nullptr, 1}};
  user_->setCapabilityOverride(empty, 1);
  CapabilityItemMap noItems{five, 0};
  Capabilities zeroItems[] = {{&noItems, 5}};
  user_->setCapabilityOverride(zeroItems, 1);
  user_->setCapabilityOverride(caps, -1);
  EXPECT_EQ(2u, o.seen.size());
  EXPECT_TRUE(user_->capabilityOverride().empty());
}

TEST_F(CapabilityObservers, TheSmallOperations) {
  testing::ServiceLogCapture log;
  EXPECT_FALSE(user_->getReservedFlag());
  // The height comes before the width in this call; swapped arguments would compile and show up in
  // the two checks below.
  user_->customUpdateBillInfo(720, 1280, true);
  EXPECT_EQ(1280, user_->billInfo().width);
  EXPECT_EQ(720, user_->billInfo().height);
  EXPECT_TRUE(user_->billInfo().sendingVideo);
  EXPECT_EQ(1, log.count("customUpdateBillInfo height:720 width:1280 isSendingVideo:1"));
  user_->setLocalAudioMuted(true);
  EXPECT_TRUE(user_->audioStreamManager().localAudioMuted());
  user_->setLocalAudioMuted(false);
  EXPECT_FALSE(user_->audioStreamManager().localAudioMuted());
  user_->noOperation();
}

}  // namespace zorva::rtc::local_user_data_plane_test
