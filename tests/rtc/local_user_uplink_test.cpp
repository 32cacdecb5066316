// The local user's uplink side through its public interface, on a connection
// made and initialised on the main queue (virtual clock, a recording call):
// publishing with the encoded-frame rule and the uplink's sender, the
// subscription order and lists, high-priority users and the fallback option;
// the polling tick with the statistics interval, the custom audio settings,
// the direct sends and the refused media-control operations.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "connection_services_fixture.h"
#include "engine_service_globals.h"
#include "call_harness.h"
#include "fakes/service_log_capture.h"
#include "fakes/test_local_audio_track.h"
#include "audio/stream/audio_frame_observer_manager.h"
#include "audio/tracks/audio_mixer_source_impl.h"
#include "audio/tracks/local_audio_track_mixed_impl.h"
#include "rtc/audio_stream_manager.h"
#include "rtc/cc_sender.h"
#include "rtc/local_user/local_user_impl.h"
#include "service/globals/rtc_globals.h"
#include "service/ref_counted_object.h"
#include "service/service_seams.h"
#include "zorva/local_user.h"

namespace zorva::testing {
namespace {

// Global configuration values for one test; removed again by the fixture.
class UplinkGlobals {
 public:
  ~UplinkGlobals() {
    const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
    if (h <= 0) return;
    for (const std::string& key : keys_) xpal_value_rm(h, key.c_str());
    xpal_kobj_close(h);
  }
  void set(const std::string& key, const std::string& json) {
    keys_.push_back(key);
    ASSERT_EQ(0, commons::setGlobalParameters(("{\"" + key + "\":" + json + "}").c_str(), 50));
  }

 private:
  std::vector<std::string> keys_;
};

// Senders the media engine made, and the network states they were told.
struct UplinkSenders {
  int made = 0;
  std::vector<std::string> states;
};

class UplinkSender : public rtc::ICongestionControlSender {
 public:
  explicit UplinkSender(UplinkSenders& log) : log_(log) {}
  void setAllocationSettings(const rtc::AudioAllocationSettings&) override {}
  void setHighLowVideoRatio(bool, double) override {}
  void setMtu(int32_t) override {}
  void setNetworkState(int media, int state) override {
    log_.states.push_back(std::to_string(media) + ":" + std::to_string(state));
  }

 private:
  UplinkSenders& log_;
};

class UplinkEngine : public rtc::IMediaEngineManager {
 public:
  explicit UplinkEngine(UplinkSenders& log) : log_(log) {}
  int start(const service::MediaEngineStartRecord&) override { return 0; }
  void uninitialize() override {}
  std::shared_ptr<rtc::ICongestionControlSender> createCongestionControlSender(const rtc::CcSenderConfig&) override {
    ++log_.made;
    return std::make_shared<UplinkSender>(log_);
  }

 private:
  UplinkSenders& log_;
};

// Stores `json` as it stands (any JSON type) under `key`.
void setRawParam(int64_t store, const char* key, const char* json) {
  ASSERT_GE(xpal_value_set_string(store, key, commons::kBookkeepingPriority, json), 0);
}

using Track = zorva_refptr<TestLocalAudioTrack>;

Track newTrack(bool encodedFrame = false) {
  Track track = new service::RefCountedObject<TestLocalAudioTrack>();
  track->encoded_track = encodedFrame;
  return track;
}

// A connection whose local user is reached through its public interface, with
// a media engine that makes senders.
class UplinkFixture : public ConnectionServicesFixture {
 protected:
  void SetUp() override {
    service::setServiceGlobals(&globals_);
    ConnectionServicesFixture::SetUp();
    user_ = conn_->localUserForTest();
    ASSERT_NE(user_, nullptr);
    api_ = conn_->getLocalUser();
    ASSERT_EQ(api_, static_cast<rtc::ILocalUser*>(user_));
  }
  void TearDown() override {
    ConnectionServicesFixture::TearDown();
    service::setServiceGlobals(nullptr);
    rtc::LocalUserImpl::setStatsUpdateIntervalForTest(2000);
  }
  int64_t store() const { return user_->configuration().parameterStore; }
  // A posted call's own result and what its result reference got.
  template <typename Call>
  std::pair<int, int64_t> posted(Call call) {
    base::XpalAres ares;
    const int rc = call(ares.id());
    return {rc, settle(ares)};
  }
  int64_t publish(const Track& track) {
    auto [rc, result] = posted([&](xpal_ref_t ares) { return api_->publishAudio(track, ares); });
    EXPECT_EQ(0, rc);
    return result;
  }
  int64_t unpublish(const Track& track) {
    auto [rc, result] = posted([&](xpal_ref_t ares) { return api_->unpublishAudio(track, ares); });
    EXPECT_EQ(0, rc);
    return result;
  }
  size_t published() { return user_->audioStreamManager().publishedTrackCount(); }

  UplinkSenders senders_;
  UplinkEngine engine_{senders_};
  EngineServiceGlobals globals_{engine_};
  rtc::LocalUserImpl* user_ = nullptr;
  rtc::ILocalUser* api_ = nullptr;
};

// ---------------------------------------------------------------------------
// Publishing and subscription
// ---------------------------------------------------------------------------

class LocalUserPublish : public UplinkFixture {};

TEST_F(LocalUserPublish, EncodedFrameTrackIsPublishedAlone) {
  struct Case {
    const char* name;
    bool firstEncoded;
    bool secondEncoded;
    int64_t secondResult;
  };
  const Case cases[] = {
      {"encoded beside a microphone", false, true, -1},
      {"a second encoded-frame track", true, true, -1},
      {"ordinary beside a lone encoded-frame track", true, false, -1},
      {"two ordinary tracks", false, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Track first = newTrack(c.firstEncoded);
    Track second = newTrack(c.secondEncoded);
    EXPECT_EQ(0, publish(first));
    // The public call is queued (0); its result reference carries the body's.
    EXPECT_EQ(c.secondResult, publish(second));
    EXPECT_EQ(c.secondResult == 0 ? 2u : 1u, published());
    EXPECT_EQ(c.secondResult == 0 ? 1 : 0, second->attaches());
    EXPECT_EQ(0, unpublish(first));
    if (c.secondResult == 0) {
      EXPECT_EQ(0, unpublish(second));
    }
    EXPECT_EQ(0u, published());
  }
  // With nothing published an ordinary track is taken again.
  Track again = newTrack();
  EXPECT_EQ(0, publish(again));
  EXPECT_EQ(0, unpublish(again));
}

TEST_F(LocalUserPublish, NullAndReleasedTracksAreRefused) {
  // Null: refused on the caller's thread, nothing posted.
  EXPECT_EQ(-2, api_->publishAudio(nullptr, 0));
  EXPECT_EQ(-2, api_->unpublishAudio(nullptr, 0));
  // A track this user never published, or one already unpublished: -2.
  Track track = newTrack();
  EXPECT_EQ(-2, unpublish(track));
  EXPECT_EQ(0, publish(track));
  EXPECT_EQ(0, unpublish(track));
  EXPECT_EQ(-2, unpublish(track));
  // The posted task holds its own reference: the caller may drop the track
  // right after the call.
  base::XpalAres ares;
  {
    Track dropped = newTrack();
    EXPECT_EQ(0, api_->publishAudio(dropped, ares.id()));
  }
  EXPECT_EQ(0, settle(ares));
  EXPECT_EQ(1u, published());
  // A result reference that cannot be bound: -1, nothing published.
  EXPECT_EQ(-1, api_->publishAudio(newTrack(), 0x7ffffff0));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1u, published());
}

TEST_F(LocalUserPublish, EachPublishPreparesTheUplinkOnceAndTheLastUnpublishKeepsItWhileConnected) {
  joinCall();
  Track a = newTrack();
  Track b = newTrack();
  EXPECT_EQ(0, publish(a));
  ASSERT_EQ(1, senders_.made);
  ASSERT_NE(nullptr, user_->ccSender());
  EXPECT_EQ(0, publish(b));
  EXPECT_EQ(1, senders_.made);
  EXPECT_EQ(0, unpublish(a));
  EXPECT_EQ(0, unpublish(b));
  // Connected: the sender stays for the next publish.
  EXPECT_NE(nullptr, user_->ccSender());
  EXPECT_TRUE(senders_.states.empty());
  // Gone at the next leave, video down before audio.
  onMain([&] { user_->onLeaveChannel(); });
  EXPECT_EQ(nullptr, user_->ccSender());
  EXPECT_EQ(senders_.states, (std::vector<std::string>{"2:1", "1:1"}));
}

TEST_F(LocalUserPublish, LastUnpublishWhileDisconnectedReleasesTheSender) {
  setState(rtc::CONNECTION_STATE_TYPE(1));
  Track track = newTrack();
  EXPECT_EQ(0, publish(track));
  ASSERT_NE(nullptr, user_->ccSender());
  EXPECT_EQ(0, unpublish(track));
  EXPECT_EQ(nullptr, user_->ccSender());
  EXPECT_EQ(senders_.states, (std::vector<std::string>{"2:1", "1:1"}));
}

TEST_F(LocalUserPublish, LeavingWithAPublishedTrackKeepsTheUplinkUntilTheLastUnpublish) {
  joinCall();
  Track track = newTrack();
  EXPECT_EQ(0, publish(track));
  ASSERT_NE(nullptr, user_->ccSender());
  onMain([&] { user_->onLeaveChannel(); });
  EXPECT_NE(nullptr, user_->ccSender());
  EXPECT_EQ(1u, published());
  EXPECT_TRUE(senders_.states.empty());
  // Disconnected, the last unpublish takes the uplink down.
  setState(rtc::CONNECTION_STATE_TYPE(1));
  EXPECT_EQ(0, unpublish(track));
  EXPECT_EQ(nullptr, user_->ccSender());
  EXPECT_EQ(senders_.states, (std::vector<std::string>{"2:1", "1:1"}));
}

TEST_F(LocalUserPublish, AllowSubscribeSelfIsKeptInTheConnectionsParameters) {
  EXPECT_EQ(0, api_->allowSubscribeSelf(true));
  EXPECT_TRUE(commons::readParamBool("rtc.allow.subscribe_self", store()));
  EXPECT_EQ(0, api_->allowSubscribeSelf(false));
  EXPECT_FALSE(commons::readParamBool("rtc.allow.subscribe_self", store()));
}

TEST_F(LocalUserPublish, SubscriptionOrderAndUnknownUsers) {
  auto [rc, result] = posted([&](xpal_ref_t ares) { return api_->subscribeAudio("2001", ares); });
  EXPECT_EQ(0, rc);
  EXPECT_EQ(0, result);
  EXPECT_TRUE(log_.contains("subscribeAudio('2001',true)"));
  // The call refuses: -1.
  EXPECT_EQ(-1, (posted([&](xpal_ref_t ares) { return api_->subscribeAudio("refused", ares); }).second));
  // The call accepts the unsubscription; the stream manager knows no uid for
  // the account and has nothing to release: the result is its 0.
  EXPECT_EQ(0, (posted([&](xpal_ref_t ares) { return api_->unsubscribeAudio("2001", ares); }).second));
  EXPECT_TRUE(log_.contains("subscribeAudio('2001',false)"));
  EXPECT_EQ(-2, api_->subscribeAudio(nullptr, 0));
  EXPECT_EQ(-2, api_->unsubscribeAudio(nullptr, 0));
  // Unsubscribing all: the call first, then the stream manager's flag.
  EXPECT_EQ(0, (posted([&](xpal_ref_t ares) { return api_->unsubscribeAllAudio(ares); }).second));
  EXPECT_TRUE(log_.contains("setSubscribeAllAudio(false)"));
  EXPECT_FALSE(user_->audioStreamManager().subscribeAll());
  EXPECT_EQ(0, (posted([&](xpal_ref_t ares) { return api_->subscribeAllAudio(ares); }).second));
  EXPECT_TRUE(log_.contains("setSubscribeAllAudio(true)"));
  EXPECT_TRUE(user_->audioStreamManager().subscribeAll());
}

TEST_F(LocalUserPublish, BlockAndAllowListsAreCopiedLoggedAndPassedWhole) {
  ServiceLogCapture logs;
  // Count 0 and a null array with a count of INT_MAX are both empty lists.
  EXPECT_EQ(0, (posted([&](xpal_ref_t ares) { return api_->setSubscribeAudioBlocklist(nullptr, 0, ares); }).second));
  EXPECT_EQ(1, logs.count("set subscribe audio blacklist:[] uidNumber:0"));
  EXPECT_TRUE(log_.contains("setSubscribeAudioBlocklist(0)"));
  EXPECT_EQ(0, api_->setSubscribeAudioAllowlist(nullptr, INT_MAX, 0));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(1, logs.count("set subscribe audio whitelist:[] uidNumber:0"));

  const char* three[] = {"a", "b", "c"};
  EXPECT_EQ(0, (posted([&](xpal_ref_t ares) { return api_->setSubscribeAudioAllowlist(three, 3, ares); }).second));
  EXPECT_EQ(1, logs.count("set subscribe audio whitelist:[a,b,c,] uidNumber:3"));
  EXPECT_EQ(call_->lastAudioList, (std::vector<std::string>{"a", "b", "c"}));

  // 10000 entries, every tenth one empty: all passed, in order.
  std::vector<std::string> texts(10000);
  std::vector<const char*> ids;
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i % 10 != 0) texts[i] = std::to_string(100000 + i);
    ids.push_back(texts[i].c_str());
  }
  EXPECT_EQ(0, (posted([&](xpal_ref_t ares) {
                  return api_->setSubscribeAudioBlocklist(ids.data(), static_cast<int>(ids.size()), ares);
                }).second));
  EXPECT_EQ(call_->lastAudioList, texts);
  EXPECT_EQ(1, logs.count("uidNumber:10000"));

  // The text is logged before the result reference is bound: a refused
  // binding still leaves the line.
  const char* one[] = {"solo"};
  EXPECT_EQ(-1, api_->setSubscribeAudioBlocklist(one, 1, 0x7ffffff0));
  EXPECT_EQ(1, logs.count("set subscribe audio blacklist:[solo,] uidNumber:1"));
}

TEST_F(LocalUserPublish, HighPriorityUsersAndTheirOptionRoundTrip) {
  std::vector<uint32_t> uids;
  int option = 0;
  ASSERT_EQ(0, api_->getHighPriorityUserList(uids, option));
  EXPECT_TRUE(uids.empty());
  EXPECT_EQ(1, option);

  const uint32_t vip[] = {30, 10, 4000000000u, 20};
  EXPECT_EQ(0, (posted([&](xpal_ref_t ares) { return api_->setHighPriorityUserList(vip, 4, 2, ares); }).second));
  ASSERT_EQ(0, api_->getHighPriorityUserList(uids, option));
  EXPECT_EQ(uids, (std::vector<uint32_t>{30, 10, 4000000000u, 20}));
  EXPECT_EQ(2, option);

  std::vector<uint32_t> many(10000);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint32_t>(i * 7);
  EXPECT_EQ(0, api_->setHighPriorityUserList(many.data(), static_cast<int>(many.size()), -1, 0));
  ASSERT_EQ(0, api_->getHighPriorityUserList(uids, option));
  EXPECT_EQ(uids, many);
  EXPECT_EQ(-1, option);

  // A null array with a count of INT_MAX, or a negative count, clears it.
  EXPECT_EQ(0, api_->setHighPriorityUserList(nullptr, INT_MAX, 3, 0));
  ASSERT_EQ(0, api_->getHighPriorityUserList(uids, option));
  EXPECT_TRUE(uids.empty());
  EXPECT_EQ(3, option);
  EXPECT_EQ(0, api_->setHighPriorityUserList(vip, -4, 4, 0));
  ASSERT_EQ(0, api_->getHighPriorityUserList(uids, option));
  EXPECT_TRUE(uids.empty());
}

TEST_F(LocalUserPublish, FallbackOptionIsReplacedWhenTheSenderIsMade) {
  struct Case {
    const char* name;
    const char* global;      // JSON, or null for none
    const char* connection;  // JSON, or null for none
    int expected;
  };
  const Case cases[] = {
      {"set nowhere", nullptr, nullptr, 0},
      {"connection only", nullptr, "5", 5},
      {"global over connection", "3", "5", 3},
      {"connection value of another type", nullptr, "\"5\"", 0},
      {"global value of another type", "true", "5", 5},
      {"connection value an object", nullptr, "{\"a\":1}", 0},
      {"connection value null", nullptr, "null", 0},
  };
  constexpr const char* kKey = "rtc.remote_subscribe_fallback_option";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UplinkGlobals globals;
    if (c.global != nullptr) globals.set(kKey, c.global);
    onMain([&] {
      xpal_value_rm(store(), kKey);
      if (c.connection != nullptr) setRawParam(store(), kKey, c.connection);
    });
    EXPECT_EQ(0, (posted([&](xpal_ref_t ares) { return api_->setRemoteSubscribeFallbackOption(9, ares); }).second));
    EXPECT_EQ(9, user_->peerManager().remoteSubscribeFallbackOption());
    Track track = newTrack();
    EXPECT_EQ(0, publish(track));
    EXPECT_EQ(c.expected, user_->peerManager().remoteSubscribeFallbackOption());
    // Disconnected: the last unpublish lets the sender go, so the next case
    // makes a new one.
    EXPECT_EQ(0, unpublish(track));
    EXPECT_EQ(nullptr, user_->ccSender());
  }
  EXPECT_EQ(static_cast<int>(std::size(cases)), senders_.made);
}

// ---------------------------------------------------------------------------
// Timers, statistics and direct operations
// ---------------------------------------------------------------------------

class LocalUserTimers : public UplinkFixture {
 protected:
  // Advances `ticks` polling periods; for each tick whether it was full.
  std::vector<bool> tick(int ticks) {
    std::vector<bool> full;
    for (int i = 0; i < ticks; ++i) {
      const int before = manager().fullPollsForTest();
      const int polls = manager().pollsForTest();
      xpal_vclock_advance(rtc::LocalUserImpl::kPollingPeriodMs);
      xpal_vclock_run_until_idle();
      EXPECT_EQ(polls + 1, manager().pollsForTest());
      full.push_back(manager().fullPollsForTest() > before);
    }
    return full;
  }
  rtc::AudioStreamManager& manager() { return user_->audioStreamManager(); }
};

TEST_F(LocalUserTimers, StatisticsAreDueEveryTenthConnectedTick) {
  EXPECT_TRUE(user_->hasPollingTimer());
  setState(rtc::CONNECTION_STATE_TYPE(3));
  // Every tick polls; with the 2000 ms interval exactly every tenth is full:
  // the ninth tick after a due one (1800 ms) is not, the tenth (2000 ms) is.
  const std::vector<bool> full = tick(35);
  std::vector<size_t> due;
  for (size_t i = 0; i < full.size(); ++i) {
    if (full[i]) due.push_back(i);
  }
  ASSERT_EQ(4u, due.size());
  EXPECT_EQ(0u, due[0]);
  for (size_t i = 1; i < due.size(); ++i) EXPECT_EQ(10u, due[i] - due[i - 1]);
}

TEST_F(LocalUserTimers, NotDueWhileDisconnectedButTheLastPollTickAdvances) {
  setState(rtc::CONNECTION_STATE_TYPE(1));
  const uint64_t lastBefore = user_->lastPollTickForTest();
  std::vector<bool> full = tick(25);
  EXPECT_EQ(0, std::count(full.begin(), full.end(), true));
  EXPECT_GT(user_->lastPollTickForTest(), lastBefore);
  // Connected again: the interval counts from the last due tick, so the
  // first connected tick is not full at once.
  setState(rtc::CONNECTION_STATE_TYPE(3));
  full = tick(10);
  EXPECT_EQ(1, std::count(full.begin(), full.end(), true));
}

TEST_F(LocalUserTimers, ZeroIntervalMakesEveryConnectedTickDue) {
  setState(rtc::CONNECTION_STATE_TYPE(3));
  rtc::LocalUserImpl::setStatsUpdateIntervalForTest(0);
  std::vector<bool> full = tick(3);
  EXPECT_EQ(full, (std::vector<bool>{true, true, true}));
}

TEST_F(LocalUserTimers, ActiveSpeakerSwitchRateFromTheConnectionThenTheGlobalConfiguration) {
  constexpr const char* kKey = "che.audio.active_speaker_switch_rate";
  struct Case {
    const char* name;
    const char* connection;
    const char* global;
    int expected;
  };
  const Case cases[] = {
      {"connection value", "40", nullptr, 40},
      {"global over connection", "40", "70", 70},
      {"connection string", "\"40\"", nullptr, 0},
      {"connection bool", "true", nullptr, 0},
      {"connection array", "[40]", nullptr, 0},
      {"global of another type keeps the connection's", "40", "\"70\"", 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UplinkGlobals globals;
    if (c.global != nullptr) globals.set(kKey, c.global);
    onMain([&] { setRawParam(store(), kKey, c.connection); });
    tick(1);
    EXPECT_EQ(c.expected, manager().activeSpeakerSwitchRate());
  }
}

TEST_F(LocalUserTimers, CustomAudioSettingsAndMediaControlOperations) {
  EXPECT_EQ(0, api_->setDtx(true));
  EXPECT_EQ(0, api_->setCustomAudioBitrate(48000));
  EXPECT_EQ(-1, api_->setCustomAudioBitrate(-5));
  EXPECT_EQ(48000, manager().customAudioBitrate());
  EXPECT_EQ(0, api_->setCustomAudioPayloadType(120));
  EXPECT_EQ(0, api_->setAudioFrameSizeMs(40));
  // No send stream yet: no statistics.
  rtc::LocalAudioDetailedStats stats;
  EXPECT_FALSE(api_->getLocalAudioStatistics(stats));
  EXPECT_EQ(nullptr, api_->getMediaControlPacketSender());
  EXPECT_EQ(-4, api_->registerMediaControlPacketReceiver(nullptr, 0));
  auto* anyReceiver = reinterpret_cast<rtc::IMediaControlPacketReceiver*>(&stats);
  EXPECT_EQ(-4, api_->registerMediaControlPacketReceiver(anyReceiver, 0));
  EXPECT_EQ(-4, api_->unregisterMediaControlPacketReceiver(anyReceiver));
}

TEST_F(LocalUserTimers, DirectSendsReachTheConnection) {
  joinCall();
  const std::string big(1025, 'x');
  EXPECT_EQ(-114, api_->sendDataStreamMessage(1, big.data(), big.size()));
  EXPECT_EQ(-2, api_->sendDataStreamMessage(1, "x", 0));
  EXPECT_EQ(-2, api_->sendDataStreamMessage(1, nullptr, 5));
  // A stream the connection never handed out.
  EXPECT_EQ(-2, api_->sendDataStreamMessage(9, "hello", 5));
  int streamId = 0;
  onMain([&] { ASSERT_EQ(0, conn_->createDataStreamInternal(&streamId, true, true, false)); });
  const std::string max(1024, 'y');
  EXPECT_EQ(0, api_->sendDataStreamMessage(static_cast<uint16_t>(streamId), max.data(), max.size()));
  ASSERT_EQ(1u, call_->streamSends.size());

  EXPECT_EQ(0, api_->sendControlBroadcastPacket("ctl", 3));
  EXPECT_EQ(0, api_->sendControlBroadcastPacket(nullptr, 3));
  xpal_vclock_run_until_idle();
  EXPECT_EQ(call_->broadcasts, (std::vector<std::string>{"ctl"}));

  const uint8_t payload[] = {1, 2, 3, 4};
  rtc::AudioFrameToConnection frame;
  frame.payload = payload;
  frame.length = sizeof(payload);
  frame.codec = 11;
  EXPECT_EQ(0, api_->sendAudioFrameToConnection(frame));
  xpal_vclock_run_until_idle();
  ASSERT_EQ(1u, call_->frames.size());
  EXPECT_EQ(std::string("\x01\x02\x03\x04", 4), call_->frames[0]->payload);
  EXPECT_EQ(11, call_->frames[0]->codec);
  rtc::AudioFrameToConnection empty;
  EXPECT_EQ(-2, api_->sendAudioFrameToConnection(empty));
  // Not connected: the connection's -113.
  setState(rtc::CONNECTION_STATE_TYPE(1));
  EXPECT_EQ(-113, api_->sendAudioFrameToConnection(frame));
}

TEST_F(LocalUserTimers, OperationsNeedingInitializationRefuseBeforeItWithoutALogLine) {
  ServiceLogCapture logs;
  rtc::LocalUserCreationConfig config;
  std::shared_ptr<rtc::LocalUserImpl> fresh;
  onMain([&] {
    fresh = std::make_shared<rtc::LocalUserImpl>(config, rtc::LocalUserImpl::NotInitializedForTest{});
  });
  rtc::ILocalUser& api = *fresh;
  EXPECT_EQ(-8, api.setDtx(true));
  EXPECT_EQ(-8, api.setCustomAudioBitrate(32000));
  EXPECT_EQ(-8, api.setCustomAudioPayloadType(100));
  EXPECT_EQ(-8, api.setAudioFrameSizeMs(20));
  EXPECT_EQ(-8, api.sendDataStreamMessage(1, "x", 1));
  EXPECT_EQ(-8, api.sendControlBroadcastPacket("x", 1));
  rtc::AudioFrameToConnection frame;
  EXPECT_EQ(-8, api.sendAudioFrameToConnection(frame));
  EXPECT_EQ(0, logs.count("LocalUserImpl::set"));
  EXPECT_EQ(0, logs.count("dtx:"));
  EXPECT_FALSE(fresh->hasPollingTimer());
  EXPECT_EQ(0, fresh->initialize());
  EXPECT_TRUE(fresh->hasPollingTimer());
  // Initialized, without a connection: the stream manager answers.
  EXPECT_EQ(0, api.setDtx(true));
  EXPECT_EQ(-8, api.sendDataStreamMessage(1, "x", 1));
  onMain([&] { fresh.reset(); });
}

// The interval change the call signals, on a real call context.
class LocalUserTimersInterval : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_main_get();
    rtc::LocalUserCreationConfig config;
    config.callContext = [this]() -> rtc::IEngineCallContext* { return harness_.context.get(); };
    config.parameterStore = harness_.store().handle();
    user_ = std::make_shared<rtc::LocalUserImpl>(config);
  }
  void TearDown() override {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [this](uint64_t, void*) { user_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    rtc::LocalUserImpl::setStatsUpdateIntervalForTest(2000);
  }
  void signal() { harness_.context->callSignals().statIntervalChanged(); }

  CallHarness harness_;
  std::shared_ptr<rtc::LocalUserImpl> user_;
};

TEST_F(LocalUserTimersInterval, ReadsTheKeyAndZeroWhenAbsentOrOfAnotherType) {
  ServiceLogCapture logs;
  const int64_t store = harness_.store().handle();
  EXPECT_EQ(2000, rtc::LocalUserImpl::statsUpdateInterval());
  commons::setParamInt("rtc.stat_interval_ms", store, 500);
  signal();
  EXPECT_EQ(500, rtc::LocalUserImpl::statsUpdateInterval());
  EXPECT_EQ(1, logs.count("[LUR]: update STATS_UPDATE_INTERVAL is 500ms"));
  for (const char* wrong : {"\"500\"", "true", "[500]", "{\"ms\":500}", "null"}) {
    SCOPED_TRACE(wrong);
    commons::setParamInt("rtc.stat_interval_ms", store, 700);
    signal();
    ASSERT_EQ(700, rtc::LocalUserImpl::statsUpdateInterval());
    setRawParam(store, "rtc.stat_interval_ms", wrong);
    signal();
    EXPECT_EQ(0, rtc::LocalUserImpl::statsUpdateInterval());
  }
  xpal_value_rm(store, "rtc.stat_interval_ms");
  commons::setParamInt("rtc.stat_interval_ms", store, 700);
  signal();
  xpal_value_rm(store, "rtc.stat_interval_ms");
  signal();
  EXPECT_EQ(0, rtc::LocalUserImpl::statsUpdateInterval());
  EXPECT_GE(logs.count("update STATS_UPDATE_INTERVAL is 0ms"), 1);
}

// The stream manager's reports reach the user's call: the join tick is the
// call's and a first-audio time-out is the call's signal.
class LocalUserAudioReports : public LocalUserTimersInterval {
 protected:
  base::SignalReceiver receiver_;
};

TEST_F(LocalUserAudioReports, TheStreamManagerReportsIntoTheUsersCallAndPeerBook) {
  std::vector<rtc::FirstFrameInfo> timeouts;
  harness_.context->callSignals().firstRemoteAudioFrameTimeout.connect(
      &receiver_, [&timeouts](const rtc::FirstFrameInfo& info) { timeouts.push_back(info); });
  harness_.context->setJoinSuccessTick(harness_.context->joinStartTick() + 250);
  rtc::AudioStreamManager& manager = user_->audioStreamManager();
  ASSERT_NE(nullptr, manager.callContext());
  EXPECT_EQ(static_cast<int64_t>(harness_.context->joinSuccessTick()), manager.callContext()->joinTick());
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { manager.onRemoteAudioError(31, 5000); });
  ASSERT_EQ(1u, timeouts.size());
  EXPECT_EQ(31u, timeouts[0].uid);
  harness_.context->callSignals().firstRemoteAudioFrameTimeout.disconnect(&receiver_);
}

// ---------------------------------------------------------------------------
// Spatial audio and remote track filters
// ---------------------------------------------------------------------------

class LocalUserSpatialAudio : public UplinkFixture {
 protected:
  rtc::AudioStreamManager& manager() { return user_->audioStreamManager(); }
};

TEST_F(LocalUserSpatialAudio, SwitchesAndParametersReachTheStreamManager) {
  EXPECT_EQ(std::make_pair(0, int64_t{0}), posted([&](xpal_ref_t a) { return api_->enableSpatialAudio(true, a); }));
  EXPECT_TRUE(manager().spatialAudioEnabled());
  EXPECT_EQ(std::make_pair(0, int64_t{0}),
            posted([&](xpal_ref_t a) { return api_->enableSoundPositionIndication(true, a); }));
  EXPECT_FALSE(manager().spatialAudioEnabled()) << "the switches exclude each other";
  EXPECT_TRUE(manager().soundPositionIndicationEnabled());

  // Only the present field travels, and the record is copied: the caller's
  // may go at once.
  auto params = std::make_unique<rtc::SpatialAudioParams>();
  params->speaker_distance.set(3.0);
  EXPECT_EQ(std::make_pair(0, int64_t{-8}),
            posted([&](xpal_ref_t a) { return api_->setRemoteUserSpatialAudioParams("5", *params, a); }))
      << "spatial audio is off";
  posted([&](xpal_ref_t a) { return api_->enableSpatialAudio(true, a); });
  {
    base::XpalAres ares;
    ASSERT_EQ(0, api_->setRemoteUserSpatialAudioParams("5", *params, ares.id()));
    params.reset();
    EXPECT_EQ(0, settle(ares));
  }
  // "5" is no user of this connection yet: kept under uid 0.
  const std::optional<rtc::SpatialAudioParams> stored = manager().storedSpatialParamsForTest(0);
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(stored->speaker_distance.present);
  EXPECT_DOUBLE_EQ(3.0, stored->speaker_distance.value);
  EXPECT_FALSE(stored->speaker_azimuth.present);
  EXPECT_FALSE(stored->speaker_orientation.present);
  EXPECT_FALSE(stored->enable_blur.present);

  EXPECT_EQ(std::make_pair(0, int64_t{0}),
            posted([&](xpal_ref_t a) { return api_->setRemoteVoicePosition("5", 0.25, 70.0, a); }));
  EXPECT_EQ(std::make_pair(0.25, 70.0), manager().storedVoicePositionForTest(0).value_or(std::make_pair(0.0, 0.0)));

  // Whatever the parameter object makes of it, the switch answers 0; the
  // recording call double has none, so nothing is written here (the value
  // travels on the assembled call: AudioProcessingControlsEndToEnd).
  EXPECT_EQ(std::make_pair(0, int64_t{0}), posted([&](xpal_ref_t a) { return api_->setAudioFilterable(true, a); }));
  EXPECT_EQ(std::make_pair(0, int64_t{0}), posted([&](xpal_ref_t a) { return api_->setAudioFilterable(false, a); }));
}

TEST_F(LocalUserSpatialAudio, RemoteFilterCallsRefuseWhatTheyCannotName) {
  char value[32] = {};
  struct Case {
    const char* name;
    std::function<int(xpal_ref_t)> call;
    int rc;           // the call's own result
    int64_t result;   // what its result reference got; unused when rc != 0
  };
  const Case cases[] = {
      {"null user: voice position", [&](xpal_ref_t a) { return api_->setRemoteVoicePosition(nullptr, 0, 0, a); }, -2, 0},
      {"null user: spatial", [&](xpal_ref_t a) {
         return api_->setRemoteUserSpatialAudioParams(nullptr, rtc::SpatialAudioParams{}, a);
       }, -2, 0},
      {"null user: enable", [&](xpal_ref_t a) { return api_->enableRemoteAudioTrackFilter(nullptr, "eq", true, a); },
       -2, 0},
      {"null key", [&](xpal_ref_t a) { return api_->setRemoteAudioTrackFilterProperty("", "eq", nullptr, "1", a); },
       -2, 0},
      {"null value", [&](xpal_ref_t a) { return api_->setRemoteAudioTrackFilterProperty("", "eq", "k", nullptr, a); },
       -2, 0},
      // An empty user names every remote track: none here, nothing to do.
      {"every track, enable", [&](xpal_ref_t a) { return api_->enableRemoteAudioTrackFilter("", "eq", true, a); }, 0,
       0},
      {"every track, null filter id", [&](xpal_ref_t a) { return api_->enableRemoteAudioTrackFilter("", nullptr, true, a); },
       0, 0},
      {"every track, property", [&](xpal_ref_t a) { return api_->setRemoteAudioTrackFilterProperty("", "eq", "k", "1", a); },
       0, 0},
      // A user the connection does not know.
      {"unknown user, enable", [&](xpal_ref_t a) { return api_->enableRemoteAudioTrackFilter("ghost", "eq", true, a); },
       0, -2},
      {"unknown user, property",
       [&](xpal_ref_t a) { return api_->setRemoteAudioTrackFilterProperty("ghost", "eq", "k", "1", a); }, 0, -2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::XpalAres ares;
    EXPECT_EQ(c.rc, c.call(ares.id()));
    if (c.rc == 0) {
      EXPECT_EQ(c.result, settle(ares));
    }
  }
  // The getter waits and has no every-track form.
  EXPECT_EQ(-2, api_->getRemoteAudioTrackFilterProperty("", "eq", "k", value, sizeof value));
  EXPECT_EQ(-2, api_->getRemoteAudioTrackFilterProperty(nullptr, "eq", "k", value, sizeof value));
  EXPECT_EQ(-2, api_->getRemoteAudioTrackFilterProperty("ghost", nullptr, "k", value, sizeof value));
  EXPECT_EQ(-2, api_->getRemoteAudioTrackFilterProperty("ghost", "eq", nullptr, value, sizeof value));
  EXPECT_EQ(-2, api_->getRemoteAudioTrackFilterProperty("ghost", "eq", "k", value, sizeof value));
}

// ---------------------------------------------------------------------------
// Volumes, encoder profile, volume indication and engine switches
// ---------------------------------------------------------------------------

class LocalUserAudioControls : public UplinkFixture {
 protected:
  rtc::AudioStreamManager& manager() { return user_->audioStreamManager(); }
  void advance(uint64_t ms) {
    xpal_vclock_advance(ms);
    xpal_vclock_run_until_idle();
  }
};

TEST_F(LocalUserAudioControls, VolumeIndicationTimerFollowsTheInterval) {
  auto indicate = [&](int interval, int smooth) {
    return posted([&](xpal_ref_t a) { return api_->setAudioVolumeIndicationParameters(interval, smooth, true, a); });
  };
  struct Case {
    int interval;
    int smooth;
    int64_t result;
    int timerMs;      // 0: no timer
    int passedSmooth;  // what the stream manager is given; -1: not called
  };
  const Case cases[] = {
      {250, 3, 0, 300, 3},   // rounded up to a whole tenth
      {260, 15, 0, 300, 10},  // the same period keeps its timer; smooth clamped
      {300, -1, 0, 300, 0},
      {INT_MAX, 4, 0, INT32_MAX / 100 * 100, 4},
      {0, 5, -2, 0, -1},     // stops the indications
      {-100, 5, -2, 0, -1},
  };
  const void* timer = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    const int before = manager().volumeIndicationSmooth();
    EXPECT_EQ(std::make_pair(0, c.result), indicate(c.interval, c.smooth));
    EXPECT_EQ(c.timerMs, user_->volumeIndicationIntervalForTest());
    EXPECT_EQ(c.timerMs != 0, user_->volumeIndicationTimerForTest() != nullptr);
    EXPECT_EQ(c.passedSmooth >= 0 ? c.passedSmooth : before, manager().volumeIndicationSmooth());
    if (c.interval == 260) {
      EXPECT_EQ(timer, user_->volumeIndicationTimerForTest()) << "same period, same timer";
    }
    timer = user_->volumeIndicationTimerForTest();
  }
}

// While the connection is not connected the tick polls nothing: one warning,
// then one saying the rest are left out, then silence (counted per thread;
// no other test ticks on this process's main thread while disconnected).
TEST_F(LocalUserAudioControls, VolumeIndicationWhileDisconnectedLogsTwiceThenNothing) {
  ServiceLogCapture logs;
  EXPECT_EQ(std::make_pair(0, int64_t{0}),
            posted([&](xpal_ref_t a) { return api_->setAudioVolumeIndicationParameters(200, 3, false, a); }));
  advance(200);
  EXPECT_EQ(1, logs.count("onAudioVolumeIndicationTimer in wrong state 1"));
  EXPECT_EQ(0, logs.count("(ignore to avoid too many logs)"));
  advance(200);
  EXPECT_EQ(1, logs.count("(ignore to avoid too many logs)"));
  advance(1000);
  EXPECT_EQ(2, logs.count("onAudioVolumeIndicationTimer in wrong state"));
}

TEST_F(LocalUserAudioControls, RefusalsOnTheCallersThread) {
  // Profiles and scenarios out of range come back at once and in the result.
  for (int profile : {7, -1, 1000}) {
    SCOPED_TRACE(profile);
    rtc::AudioEncoderConfiguration config;
    config.audioProfile = profile;
    EXPECT_EQ(std::make_pair(-4, int64_t{-4}),
              posted([&](xpal_ref_t a) { return api_->setAudioEncoderConfiguration(config, a); }));
  }
  rtc::AudioEncoderConfiguration six;
  six.audioProfile = 6;
  EXPECT_EQ(std::make_pair(0, int64_t{0}), posted([&](xpal_ref_t a) { return api_->setAudioEncoderConfiguration(six, a); }));
  EXPECT_EQ(std::make_pair(-4, int64_t{-4}), posted([&](xpal_ref_t a) { return api_->setAudioScenario(9, a); }));

  int volume = 0;
  EXPECT_EQ(-2, api_->adjustUserPlaybackSignalVolume(nullptr, 50, 0));
  EXPECT_EQ(-2, api_->getUserPlaybackSignalVolume(nullptr, &volume));
  EXPECT_EQ(-2, api_->getUserPlaybackSignalVolume("5", nullptr));
  EXPECT_EQ(-2, api_->getPlaybackSignalVolume(nullptr));
  EXPECT_EQ(-2, api_->getRecordingSignalVolume(nullptr));
  // A volume for a user not here yet is kept for his track.
  EXPECT_EQ(std::make_pair(0, int64_t{0}),
            posted([&](xpal_ref_t a) { return api_->adjustUserPlaybackSignalVolume("5", 40, a); }));
}

// The lowest accepted spectrum interval is taken and the highest scenario
// posted; one below and one above are refused.
TEST_F(LocalUserAudioControls, SpectrumIntervalAndScenarioBounds) {
  struct Case {
    const char* name;
    std::function<int(xpal_ref_t)> call;
    std::pair<int, int64_t> expected;  // the call's own result, its reference's
  };
  const Case cases[] = {
      {"spectrum 5 ms", [&](xpal_ref_t a) { return api_->enableAudioSpectrumMonitor(5, a); }, {0, -2}},
      {"spectrum 10 ms", [&](xpal_ref_t a) { return api_->enableAudioSpectrumMonitor(10, a); }, {0, 0}},
      {"spectrum off", [&](xpal_ref_t a) { return api_->disableAudioSpectrumMonitor(a); }, {0, 0}},
      // Posted, and refused by this fixture's engine-less option layers;
      // on the assembled call it is taken (AudioProcessingControlsEndToEnd).
      {"scenario 8", [&](xpal_ref_t a) { return api_->setAudioScenario(8, a); }, {0, -1}},
      {"scenario 9", [&](xpal_ref_t a) { return api_->setAudioScenario(9, a); }, {-4, -4}},
      {"scenario -1", [&](xpal_ref_t a) { return api_->setAudioScenario(-1, a); }, {-4, -4}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expected, posted(c.call)) << c.name;
}

TEST_F(LocalUserAudioControls, EngineSwitchesAnswerZero) {
  const std::pair<const char*, std::function<int()>> switches[] = {
      {"playout", [&] { return api_->setPlayoutEnabled(false); }},
      {"anonymous", [&] { return api_->setPlayoutUserAnonymous(0, true); }},
      {"mute from", [&] { return api_->muteRemoteFromTimestamp(0, 1); }},
      {"unmute from", [&] { return api_->unmuteRemoteFromTimestamp(5, 1); }},
      {"acceleration", [&] { return api_->adjustAudioAcceleration(5, 30); }},
      {"deceleration", [&] { return api_->adjustAudioDeceleration(0, 30); }},
      {"ntp broadcast", [&] { return api_->enableAudioNtpBroadcast(true); }},
      {"ntp audience", [&] { return api_->enableAudioNtpAudience(true); }},
      {"ntp stable", [&] { return api_->enableAudioNtpStablePlayout(true); }},
      {"streams parameter", [&] { return api_->setRemoteAudioStreamsParameter(3); }},
  };
  for (const auto& [name, call] : switches) EXPECT_EQ(0, call()) << name;
  // Disconnected: the playout choice waits for the next connect.
  EXPECT_FALSE(manager().playoutWanted());
}

// An observer that is never called here: the fixture's connection moves
// no audio.
class IdleFrameObserver : public media::IAudioFrameObserverBase {
 public:
  bool onRecordingFrame(const char*, media::ObserverAudioFrame&) override { return true; }
  bool onPlaybackFrame(const char*, media::ObserverAudioFrame&) override { return true; }
  bool onMixedFrame(const char*, media::ObserverAudioFrame&) override { return true; }
  bool onEarMonitoringFrame(media::ObserverAudioFrame&) override { return true; }
  bool onPlaybackFrameBeforeMixing(const char*, const char*, media::ObserverAudioFrame&) override { return true; }
};

// The formats reach the stream manager's checks through the result
// reference; a zero samples-per-call is one 10 ms frame.
TEST_F(LocalUserAudioControls, FrameFormatsAreCheckedAndStored) {
  constexpr int kRO = media::RAW_AUDIO_FRAME_OP_MODE_READ_ONLY;
  constexpr int kRW = media::RAW_AUDIO_FRAME_OP_MODE_READ_WRITE;
  ServiceLogCapture logs;
  struct Case {
    const char* name;
    std::function<int(xpal_ref_t)> call;
    int64_t result;
  };
  const Case cases[] = {
      {"playback 48 kHz stereo, one frame", [&](xpal_ref_t a) { return api_->setPlaybackAudioFrameParameters(2, 48000, kRO, 0, a); }, 0},
      {"playback below one frame", [&](xpal_ref_t a) { return api_->setPlaybackAudioFrameParameters(2, 48000, kRO, 500, a); }, -2},
      {"recording 3 channels", [&](xpal_ref_t a) { return api_->setRecordingAudioFrameParameters(3, 16000, kRW, 0, a); }, -2},
      {"recording 0 channels", [&](xpal_ref_t a) { return api_->setRecordingAudioFrameParameters(0, 16000, kRW, 0, a); }, -2},
      {"recording 7999 Hz", [&](xpal_ref_t a) { return api_->setRecordingAudioFrameParameters(1, 7999, kRW, 0, a); }, -2},
      {"recording 96001 Hz", [&](xpal_ref_t a) { return api_->setRecordingAudioFrameParameters(1, 96001, kRW, 0, a); }, -2},
      {"recording 16 kHz mono 320", [&](xpal_ref_t a) { return api_->setRecordingAudioFrameParameters(1, 16000, kRW, 320, a); }, 0},
      // Taken, but no chunk that long is ever cut: the tap passes the audio.
      {"recording INT_MAX per call", [&](xpal_ref_t a) { return api_->setRecordingAudioFrameParameters(1, 16000, kRW, INT_MAX, a); }, 0},
      {"mixed 44.1 kHz mono", [&](xpal_ref_t a) { return api_->setMixedAudioFrameParameters(1, 44100, 0, a); }, 0},
      {"mixed 96001 Hz", [&](xpal_ref_t a) { return api_->setMixedAudioFrameParameters(1, 96001, 0, a); }, -2},
      {"ear disabled, not checked", [&](xpal_ref_t a) { return api_->setEarMonitoringAudioFrameParameters(false, 3, 0, kRO, 0, a); }, 0},
      {"ear enabled, checked", [&](xpal_ref_t a) { return api_->setEarMonitoringAudioFrameParameters(true, 3, 48000, kRO, 0, a); }, -2},
      {"before mixing 96001 Hz", [&](xpal_ref_t a) { return api_->setPlaybackAudioFrameBeforeMixingParameters(2, 96001, a); }, -2},
      {"before mixing 48 kHz stereo", [&](xpal_ref_t a) { return api_->setPlaybackAudioFrameBeforeMixingParameters(2, 48000, a); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(std::make_pair(0, c.result), posted(c.call));
  }
  EXPECT_EQ(2, logs.count("Invalid numberOfChannels 3"));
  audio::AudioFrameObserverManager* taps = manager().frameObserversForTest();
  ASSERT_NE(nullptr, taps);
  using Kind = audio::ObservedFrameKind;
  ASSERT_NE(nullptr, taps->parametersForTest(Kind::kPlayback));
  EXPECT_EQ(960, taps->parametersForTest(Kind::kPlayback)->samplesPerCall);
  EXPECT_EQ(441, taps->parametersForTest(Kind::kMixed)->samplesPerCall);
  EXPECT_EQ(960, taps->parametersForTest(Kind::kPlaybackBeforeMixing)->samplesPerCall);
  EXPECT_EQ(INT_MAX, taps->parametersForTest(Kind::kRecording)->samplesPerCall);
}

TEST_F(LocalUserAudioControls, FrameObserverRegistrationAndVideoObservers) {
  IdleFrameObserver observer;
  EXPECT_EQ(-2, api_->registerAudioFrameObserver(nullptr, 0));
  EXPECT_EQ(-2, api_->unregisterAudioFrameObserver(nullptr));
  EXPECT_EQ(std::make_pair(0, int64_t{0}),
            posted([&](xpal_ref_t a) { return api_->registerAudioFrameObserver(&observer, a); }));
  EXPECT_EQ(1, manager().frameObserversForTest()->observerCountForTest());
  EXPECT_EQ(0, api_->unregisterAudioFrameObserver(&observer));
  EXPECT_EQ(0, manager().frameObserversForTest()->observerCountForTest());

  auto* fake = reinterpret_cast<rtc::IVideoFrameObserver2*>(&observer);
  EXPECT_EQ(-4, api_->registerVideoFrameObserver(nullptr, 0));
  EXPECT_EQ(-4, api_->registerVideoFrameObserver(fake, 0));
  EXPECT_EQ(-4, api_->unregisterVideoFrameObserver(fake));
  EXPECT_EQ(-4, api_->registerVideoEncodedFrameObserver(nullptr, 0));
  EXPECT_EQ(-4, api_->unregisterVideoEncodedFrameObserver(nullptr));
  EXPECT_EQ(-4, api_->registerLocalVideoEncodedFrameObserver(nullptr, 0));
  EXPECT_EQ(-4, api_->unregisterLocalVideoEncodedFrameObserver(nullptr));
  EXPECT_EQ(-4, api_->setVideoFrameObserver(nullptr));
  EXPECT_EQ(-4, api_->setExtendPlatformRenderer(nullptr));
  EXPECT_EQ(-4, api_->forceNextIntraFrame(0));
}

// The mixed track takes the tracks published before and after it is
// enabled, loses the unpublished ones, and is forgotten when disabled.
TEST_F(LocalUserAudioControls, MixedTrackFollowsThePublishedTracks) {
  zorva_refptr<rtc::IRemoteAudioMixerSource> mixer(new service::RefCountedObject<audio::AudioMixerSourceImpl>());
  auto* mix = static_cast<audio::AudioMixerSourceImpl*>(mixer.get());
  zorva_refptr<rtc::ILocalAudioTrack> mixed(new service::RefCountedObject<audio::LocalAudioTrackMixedImpl>(mixer));
  Track a = newTrack();
  Track b = newTrack();
  ASSERT_EQ(0, publish(a));
  EXPECT_EQ(std::make_pair(0, int64_t{0}),
            posted([&](xpal_ref_t r) { return api_->EnableLocalMixedAudioTrack(mixed, true, true, false, r); }));
  EXPECT_EQ(1u, mix->trackCountForTest());
  ASSERT_EQ(0, publish(b));
  EXPECT_EQ(2u, mix->trackCountForTest());
  ASSERT_EQ(0, unpublish(a));
  EXPECT_EQ(1u, mix->trackCountForTest());
  EXPECT_EQ(std::make_pair(0, int64_t{0}),
            posted([&](xpal_ref_t r) { return api_->EnableLocalMixedAudioTrack(mixed, false, true, false, r); }));
  ASSERT_EQ(0, publish(a));
  EXPECT_EQ(1u, mix->trackCountForTest());
  ASSERT_EQ(0, unpublish(a));
  ASSERT_EQ(0, unpublish(b));
}

}  // namespace
}  // namespace zorva::testing
