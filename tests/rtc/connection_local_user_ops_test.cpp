// What a connection hands its local user and what the local user does with
// it, on real connections made through the service with their real calls
// (loopback channel), and on the local user and its peer book alone: the
// call parameters of a starting connection; the pelo2 switch written into
// the connection's directory reaching the congestion-control type through
// the call's signal; the playout delays and the channel profile reaching the
// audio stream manager; the uplink's congestion-control sender made at
// connect, following the call's MTU and going at leave; a user going offline
// taking its stream id mapping with it; the edge's publish status reaching
// the peer book.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "engine_service_globals.h"
#include "fakes/rtc_loopback_channel.h"
#include "rtc/call/call_context.h"
#include "rtc/cc_sender.h"
#include "rtc/local_user/local_user_impl.h"
#include "rtc/network_quality/mtu_controller.h"
#include "rtc/params/call_param_keys.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/local_user/peer_manager.h"
#include "service/globals/rtc_globals.h"
#include "service/service_seams.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::testing {
namespace {

// Global configuration values at the local-parameter priority; removed by
// clearLocalUserOpsGlobals.
void setLocalUserOpsGlobal(const std::string& json) {
  ASSERT_EQ(0, commons::setGlobalParameters(json.c_str(), 50));
}

void clearLocalUserOpsGlobals(const std::vector<const char*>& keys) {
  const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
  if (h <= 0) return;
  for (const char* key : keys) xpal_value_rm(h, key);
  xpal_kobj_close(h);
}

// What the media engine was asked to make, and what each sender was told.
struct LocalUserOpsSenderLog {
  std::vector<rtc::CcSenderConfig> configs;
  std::vector<std::string> calls;  // of every sender, in order
  std::vector<rtc::AudioAllocationSettings> allocations;
};

class LocalUserOpsSender : public rtc::ICongestionControlSender {
 public:
  explicit LocalUserOpsSender(LocalUserOpsSenderLog& log) : log_(log) {}
  void setAllocationSettings(const rtc::AudioAllocationSettings& settings) override {
    log_.allocations.push_back(settings);
    log_.calls.push_back("allocation");
  }
  void setHighLowVideoRatio(bool enabled, double ratio) override {
    log_.calls.push_back("ratio(" + std::to_string(enabled) + "," + std::to_string(ratio) + ")");
  }
  void setMtu(int32_t mtu) override { log_.calls.push_back("mtu(" + std::to_string(mtu) + ")"); }
  void setNetworkState(int media, int state) override {
    log_.calls.push_back("state(" + std::to_string(media) + "," + std::to_string(state) + ")");
  }

 private:
  LocalUserOpsSenderLog& log_;
};

class LocalUserOpsEngine : public rtc::IMediaEngineManager {
 public:
  explicit LocalUserOpsEngine(LocalUserOpsSenderLog& log) : log_(log) {}
  int start(const service::MediaEngineStartRecord&) override { return 0; }
  void uninitialize() override {}
  std::shared_ptr<rtc::ICongestionControlSender> createCongestionControlSender(
      const rtc::CcSenderConfig& config) override {
    log_.configs.push_back(config);
    return std::make_shared<LocalUserOpsSender>(log_);
  }

 private:
  LocalUserOpsSenderLog& log_;
};

class LocalUserOps : public ::testing::Test {
 protected:
  void SetUp() override { channel_.start(); }
  void TearDown() override {
    service::setServiceGlobals(nullptr);
    channel_.stop();
    clearLocalUserOpsGlobals(touchedGlobals_);
  }
  void setGlobal(const char* key, const std::string& value) {
    touchedGlobals_.push_back(key);
    setLocalUserOpsGlobal(std::string("{\"") + key + "\":" + value + "}");
  }
  // Connections made from now on have their senders made by `engine_`.
  void installEngine() { service::setServiceGlobals(&globals_); }
  rtc::CallContext* callOf(size_t i) {
    return dynamic_cast<rtc::CallContext*>(channel_.connection(i).getCallContext());
  }

  int64_t storeOf(size_t i) {
    int64_t store = 0;
    RtcLoopbackChannel::onMain([&] { store = channel_.connection(i).vfsIdForTest()->id; });
    return store;
  }
  int ccTypeOf(size_t i) {
    int type = 0;
    RtcLoopbackChannel::onMain([&] { type = channel_.connection(i).getCcType(); });
    return type;
  }

  RtcLoopbackChannel channel_;
  LocalUserOpsSenderLog senders_;
  LocalUserOpsEngine engine_{senders_};
  EngineServiceGlobals globals_{engine_};
  std::vector<const char*> touchedGlobals_;
};

TEST_F(LocalUserOps, StartingConnectionEnablesAudioAndVideoOnItsCall) {
  const size_t c = channel_.addConnection({"1501", 1});
  const int64_t store = storeOf(c);
  RtcLoopbackChannel::onMain([&] {
    EXPECT_TRUE(rtc::kCheAudioEnabled.read(store));
    // The call parameters' default is off; a connection turns it on.
    EXPECT_TRUE(rtc::kRtcVideoEnabled.read(store));
  });
}

TEST_F(LocalUserOps, Pelo2SwitchChangesReapplyTheCongestionControlType) {
  const size_t c = channel_.addConnection({"1502", 1});
  const int64_t store = storeOf(c);
  ASSERT_EQ(ccTypeOf(c), 3);
  RtcLoopbackChannel::onMain([&] { rtc::kPelo2Switch.write(store, false); });
  ASSERT_TRUE(channel_.step([&] { return channel_.connection(c).getCcType() == 2; }, 1000));
  RtcLoopbackChannel::onMain([&] { EXPECT_EQ(channel_.localUser(c).configuration().ccType, 2); });
  RtcLoopbackChannel::onMain([&] { rtc::kPelo2Switch.write(store, true); });
  ASSERT_TRUE(channel_.step([&] { return channel_.connection(c).getCcType() == 3; }, 1000));
  RtcLoopbackChannel::onMain([&] { EXPECT_EQ(channel_.localUser(c).configuration().ccType, 3); });

  // While connected the type stays.
  ASSERT_TRUE(channel_.connectAll());
  RtcLoopbackChannel::onMain([&] { rtc::kPelo2Switch.write(store, false); });
  channel_.run(300);
  EXPECT_EQ(ccTypeOf(c), 3);
}

TEST_F(LocalUserOps, ChannelProfileReachesTheAudioStreamManagerAndReappliesPlayoutDelays) {
  const size_t audience = channel_.addConnection({"1503", 2});
  rtc::RtcConnectionImpl& conn = channel_.connection(audience);
  RtcLoopbackChannel::onMain([&] {
    rtc::AudioStreamManager& streams = channel_.localUser(audience).audioStreamManager();
    // Initialisation applied the audience's defaults.
    EXPECT_EQ(streams.playoutDelayTarget(), 500);
    EXPECT_EQ(streams.maxPlayoutDelay(), 10000);
  });
  setGlobal("rtc.min_playout_delay", "800");
  setGlobal("rtc.video.playout_delay_max", "4000");
  RtcLoopbackChannel::onMain([&] {
    EXPECT_EQ(0, conn.setChannelProfile(0));
    rtc::AudioStreamManager& streams = channel_.localUser(audience).audioStreamManager();
    EXPECT_EQ(streams.channelProfile(), 0);
    EXPECT_EQ(channel_.localUser(audience).configuration().channelProfile, 0);
    EXPECT_EQ(streams.playoutDelayTarget(), 800);
    EXPECT_EQ(streams.maxPlayoutDelay(), 4000);
  });
}

TEST_F(LocalUserOps, UplinkSenderIsMadeOnceAtConnectFollowsTheMtuAndGoesAtLeave) {
  installEngine();
  setGlobal("rtc.video.pacing_factor", "15");
  setGlobal("rtc.remote_subscribe_fallback_option", "2");
  const size_t c = channel_.addConnection({"1504", 1});
  RtcLoopbackChannel::onMain([&] { EXPECT_EQ(channel_.localUser(c).ccSender(), nullptr); });
  EXPECT_TRUE(senders_.configs.empty());

  ASSERT_TRUE(channel_.connectAll());
  ASSERT_EQ(senders_.configs.size(), 1u);
  const rtc::CcSenderConfig& made = senders_.configs[0];
  EXPECT_EQ(made.connection, &channel_.connection(c));
  EXPECT_EQ(made.ccType, 3);
  EXPECT_FLOAT_EQ(made.pacingFactor, 1.5f);
  EXPECT_EQ(made.endToEndMode, 3);
  EXPECT_EQ(made.maxSyncLength, 6);
  EXPECT_TRUE(made.avSync);
  ASSERT_EQ(senders_.allocations.size(), 1u);
  EXPECT_TRUE(senders_.allocations[0].type3Mode);
  EXPECT_TRUE(senders_.allocations[0].dynamicMaxBitrate);
  int32_t callMtu = 0;
  RtcLoopbackChannel::onMain([&] {
    rtc::LocalUserImpl& user = channel_.localUser(c);
    EXPECT_NE(user.ccSender(), nullptr);
    EXPECT_EQ(user.audioStreamManager().ccSender(), user.ccSender());
    EXPECT_EQ(user.peerManager().ccType(), 3);
    EXPECT_EQ(user.peerManager().remoteSubscribeFallbackOption(), 2);
    callMtu = callOf(c)->mtuController().currentMtu();
  });
  EXPECT_EQ(senders_.calls, (std::vector<std::string>{"allocation", "ratio(0,2.000000)",
                                                       "mtu(" + std::to_string(callMtu) + ")"}));

  // The call's MTU changes reach the sender.
  senders_.calls.clear();
  RtcLoopbackChannel::onMain([&] { callOf(c)->callSignals().mtuChanged(1100); });
  EXPECT_EQ(senders_.calls, std::vector<std::string>{"mtu(1100)"});

  // Leaving without a published track takes the uplink down: video, then
  // audio.
  senders_.calls.clear();
  ASSERT_TRUE(channel_.leave(c));
  EXPECT_EQ(senders_.calls, (std::vector<std::string>{"state(2,1)", "state(1,1)"}));
  RtcLoopbackChannel::onMain([&] {
    EXPECT_EQ(channel_.localUser(c).ccSender(), nullptr);
    EXPECT_EQ(channel_.localUser(c).audioStreamManager().ccSender(), nullptr);
    callOf(c)->callSignals().mtuChanged(1000);
  });
  EXPECT_EQ(senders_.calls.size(), 2u);

  // The next connect makes a new one.
  ASSERT_TRUE(channel_.rejoin(c));
  EXPECT_EQ(senders_.configs.size(), 2u);
}

// A new congestion-control type before any connect reaches the peer book
// and makes the uplink's sender with it; once a sender runs, later types
// reach the peer book only.
TEST_F(LocalUserOps, CongestionControlTypeChangeReappliesTheNetworkCapability) {
  installEngine();
  const size_t c = channel_.addConnection({"1509", 1});
  const int64_t store = storeOf(c);
  RtcLoopbackChannel::onMain([&] { rtc::kPelo2Switch.write(store, false); });
  ASSERT_TRUE(channel_.step([&] { return channel_.connection(c).getCcType() == 2; }, 1000));
  ASSERT_EQ(senders_.configs.size(), 1u);
  EXPECT_EQ(senders_.configs[0].ccType, 2);
  RtcLoopbackChannel::onMain([&] {
    EXPECT_EQ(channel_.localUser(c).peerManager().ccType(), 2);
    EXPECT_NE(channel_.localUser(c).ccSender(), nullptr);
    rtc::kPelo2Switch.write(store, true);
  });
  ASSERT_TRUE(channel_.step([&] { return channel_.connection(c).getCcType() == 3; }, 1000));
  RtcLoopbackChannel::onMain([&] { EXPECT_EQ(channel_.localUser(c).peerManager().ccType(), 3); });
  EXPECT_EQ(senders_.configs.size(), 1u);
  // The connect keeps the running sender.
  ASSERT_TRUE(channel_.connectAll());
  EXPECT_EQ(senders_.configs.size(), 1u);
}

TEST_F(LocalUserOps, PacingGoesOffWithFecMethod4OnlyBelowCongestionControlType3) {
  installEngine();
  setGlobal("rtc.paced_sender_enabled", "true");
  setGlobal("rtc.fec_method", "4");
  setGlobal("che.audio.dynamic_max_bitrate", "false");
  setGlobal(rtc::kPelo2SwitchName, "false");
  const size_t type2 = channel_.addConnection({"1505", 1});
  setGlobal(rtc::kPelo2SwitchName, "true");
  const size_t type3 = channel_.addConnection({"1506", 1});
  ASSERT_EQ(ccTypeOf(type2), 2);
  ASSERT_EQ(ccTypeOf(type3), 3);
  ASSERT_TRUE(channel_.connectAll());
  ASSERT_EQ(senders_.configs.size(), 2u);
  ASSERT_EQ(senders_.allocations.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const rtc::CcSenderConfig& made = senders_.configs[i];
    if (made.connection == &channel_.connection(type2)) {
      EXPECT_EQ(made.ccType, 2);
      EXPECT_FALSE(made.pacedSender);
      // Below type 3 the configuration decides the dynamic maximum.
      EXPECT_FALSE(senders_.allocations[i].type3Mode);
      EXPECT_FALSE(senders_.allocations[i].dynamicMaxBitrate);
    } else {
      EXPECT_EQ(made.connection, &channel_.connection(type3));
      EXPECT_EQ(made.ccType, 3);
      EXPECT_TRUE(made.pacedSender);
      EXPECT_TRUE(senders_.allocations[i].type3Mode);
      EXPECT_TRUE(senders_.allocations[i].dynamicMaxBitrate);
    }
  }
}

TEST_F(LocalUserOps, UserGoingOfflineTakesItsStreamIdMappingWithIt) {
  const size_t c = channel_.addConnection({"1507", 1});
  rtc::RtcConnectionImpl& conn = channel_.connection(c);
  RtcLoopbackChannel::onMain([&] {
    const uint32_t seven = conn.mapRemoteSsrc(7, 1234);
    const uint32_t eight = conn.mapRemoteSsrc(8, 1234);
    ASSERT_NE(seven, 0u);
    ASSERT_NE(eight, 0u);
    callOf(c)->callSignals().peerOffline(7, "quit", 0);
    EXPECT_EQ(conn.lookupRemoteSsrc(7, 1234), 0u);
    EXPECT_EQ(conn.lookupRemoteSsrc(8, 1234), eight);
    // The freed value is never handed out again.
    EXPECT_NE(conn.mapRemoteSsrc(7, 1234), seven);
  });
}

TEST_F(LocalUserOps, CallQuitRunsTheLeaveCleanupOnce) {
  const size_t c = channel_.addConnection({"1508", 1});
  ASSERT_TRUE(channel_.connectAll());
  int before = 0;
  RtcLoopbackChannel::onMain([&] { before = channel_.localUser(c).leaveCountForTest(); });
  ASSERT_TRUE(channel_.leave(c));
  RtcLoopbackChannel::onMain([&] { EXPECT_EQ(channel_.localUser(c).leaveCountForTest(), before + 1); });
  // The application's own notice runs it again.
  RtcLoopbackChannel::onMain([&] { EXPECT_EQ(0, channel_.connection(c).notifyLocalUserLeave()); });
  RtcLoopbackChannel::onMain([&] { EXPECT_EQ(channel_.localUser(c).leaveCountForTest(), before + 2); });
}

// On the multipath edge, the publish status table a joining user gets names
// the user already there with nothing muted: the joiner's peer book marks
// that user's audio (and, video being enabled, video) published.
TEST(LocalUserOpsPublishStatus, EdgeNoticeMarksPeersStreamsPublished) {
  RtcLoopbackOptions options;
  options.multipath = true;
  RtcLoopbackChannel channel(options);
  channel.start();
  const size_t alice = channel.addConnection({"1601", 1});
  ASSERT_TRUE(channel.connectAll());
  const size_t bob = channel.addConnection({"1602", 1});
  ASSERT_TRUE(channel.connectAll());
  rtc::PeerRegistryView::PeerInfo info;
  auto published = [&] {
    info = {};
    return channel.localUser(bob).peerManager().getPeerInfo(1601, info) && info.audio == 1;
  };
  EXPECT_TRUE(channel.step(published, 3000));
  EXPECT_EQ(info.video, 1);
  (void)alice;
  channel.stop();
}

// The local user alone: its playout-delay items and their selection.
class LocalUserPlayoutDelay : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(5000, 1700000000000);
    xpal_main_get();
  }
  void TearDown() override {
    clearLocalUserOpsGlobals(touched_);
    xpal_main_put();
    xpal_vclock_disable();
  }
  std::shared_ptr<rtc::LocalUserImpl> makeUser(int role) {
    rtc::LocalUserCreationConfig config;
    config.role = role;
    return std::make_shared<rtc::LocalUserImpl>(config);
  }
  void setGlobal(const char* key, int value) {
    touched_.push_back(key);
    setLocalUserOpsGlobal(std::string("{\"") + key + "\":" + std::to_string(value) + "}");
  }
  std::vector<const char*> touched_;
};

TEST_F(LocalUserPlayoutDelay, SelectionFollowsRoleLatencyLevelAndInteractiveAudience) {
  const struct {
    const char* name;
    int role;
    int latencyLevel;
    bool interactive;
    int min;
    int max;
  } cases[] = {
      {"audience", 2, 2, false, 500, 10000},
      {"broadcaster", 1, 2, false, 0, 10000},
      {"broadcaster at level 1", 1, 1, true, 0, 10000},
      {"low-latency audience", 2, 1, false, 1200, 10000},
      // The level is set after the flag, and clears it.
      {"low latency after interactive", 2, 1, true, 1200, 10000},
      {"interactive audience", 2, 2, true, 0, 10000},
  };
  for (const auto& c : cases) {
    std::shared_ptr<rtc::LocalUserImpl> user = makeUser(c.role);
    if (c.interactive) user->setInteractiveAudience(true);
    if (c.latencyLevel != 2) {
      ASSERT_EQ(0, user->setAudienceLatencyLevel(c.latencyLevel, -1, 0)) << c.name;
    }
    // Waited: runs after the posted level.
    EXPECT_EQ(c.role == 1 ? 2 : c.latencyLevel, user->getAudienceLatencyLevel()) << c.name;
    user->applyPlayoutDelayConfig();
    EXPECT_EQ(user->audioStreamManager().playoutDelayTarget(), c.min) << c.name;
    EXPECT_EQ(user->audioStreamManager().maxPlayoutDelay(), c.max) << c.name;
  }
}

TEST_F(LocalUserPlayoutDelay, ConfigurationKeysOverrideDefaultsAndTheLaterKeyWins) {
  setGlobal("rtc.video.playout_delay_min", 300);
  std::shared_ptr<rtc::LocalUserImpl> audience = makeUser(2);
  audience->applyPlayoutDelayConfig();
  EXPECT_EQ(audience->selectedPlayoutDelay(), std::make_pair(300, 10000));
  setGlobal("rtc.min_playout_delay", 700);
  audience->applyPlayoutDelayConfig();
  EXPECT_EQ(audience->selectedPlayoutDelay(), std::make_pair(700, 10000));
  // A key that goes later leaves the value the item took.
  clearLocalUserOpsGlobals({"rtc.min_playout_delay", "rtc.video.playout_delay_min"});
  audience->applyPlayoutDelayConfig();
  EXPECT_EQ(audience->selectedPlayoutDelay(), std::make_pair(700, 10000));

  setGlobal("rtc.min_playout_delay_speaker", 120);
  setGlobal("rtc.video.broadcaster_playout_delay_max", 3000);
  std::shared_ptr<rtc::LocalUserImpl> broadcaster = makeUser(1);
  broadcaster->applyPlayoutDelayConfig();
  EXPECT_EQ(broadcaster->audioStreamManager().playoutDelayTarget(), 120);
  EXPECT_EQ(broadcaster->audioStreamManager().maxPlayoutDelay(), 3000);
  // Applying again with nothing new changes nothing in the manager.
  const int changes = broadcaster->audioStreamManager().playoutDelayChangesForTest();
  broadcaster->applyPlayoutDelayConfig();
  EXPECT_EQ(broadcaster->audioStreamManager().playoutDelayChangesForTest(), changes);
}

// The local user alone with a media engine that makes senders: layered
// keys, and the sender going with the user.
class LocalUserCcSender : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(5000, 1700000000000);
    xpal_kobj_mkdir(0, kDir);
    store_ = xpal_kobj_open(0, kDir, XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    ASSERT_GT(store_, 0);
    service::setServiceGlobals(&globals_);
  }
  void TearDown() override {
    service::setServiceGlobals(nullptr);
    clearLocalUserOpsGlobals(touched_);
    xpal_kobj_close(store_);
    xpal_kobj_rm(0, kDir);
    xpal_vclock_disable();
  }
  std::shared_ptr<rtc::LocalUserImpl> makeUser(int ccType) {
    rtc::LocalUserCreationConfig config;
    config.ccType = ccType;
    config.parameterStore = store_;
    return std::make_shared<rtc::LocalUserImpl>(config);
  }
  void setGlobal(const char* key, const std::string& value) {
    touched_.push_back(key);
    setLocalUserOpsGlobal(std::string("{\"") + key + "\":" + value + "}");
  }

  static constexpr const char* kDir = "/zp-test-local-user-ops-sender";
  int64_t store_ = 0;
  LocalUserOpsSenderLog senders_;
  LocalUserOpsEngine engine_{senders_};
  EngineServiceGlobals globals_{engine_};
  std::vector<const char*> touched_;
};

TEST_F(LocalUserCcSender, LayeredKeysTakeTheConnectionValueThenTheGlobalOne) {
  commons::setParamInt("rtc.min_queuing_interval", store_, 40);
  commons::setParamInt("rtc.bw_scaling_factor", store_, 90);
  commons::setParamBool("rtc.video.avsync", store_, false);
  // A value of another type in the directory counts as absent.
  commons::setParamBool("rtc.smooth_queuing_alpha", store_, true);
  setGlobal("rtc.bw_scaling_factor", "95");
  setGlobal("che.video.bandwidth_aggressive_level", "5");
  // Read only from the connection: a global value changes nothing.
  setGlobal("rtc.video.avsync", "true");
  std::shared_ptr<rtc::LocalUserImpl> user = makeUser(3);
  user->applyNetworkTransmissionCapability();
  ASSERT_EQ(senders_.configs.size(), 1u);
  const rtc::CcSenderConfig& made = senders_.configs[0];
  EXPECT_EQ(made.minQueuingInterval, 40);
  EXPECT_EQ(made.bandwidthScalingFactor, 95);
  EXPECT_EQ(made.smoothQueuingAlpha, 65);
  EXPECT_EQ(made.bandwidthAggressiveLevel, 5);
  EXPECT_FALSE(made.avSync);
  EXPECT_TRUE(made.audioProcessing);
  EXPECT_EQ(made.ccType, 3);
  // Without a call there is no MTU to give.
  EXPECT_EQ(senders_.calls, (std::vector<std::string>{"allocation", "ratio(0,2.000000)"}));
}

TEST_F(LocalUserCcSender, EncodedFrameTrackAsksForAudioProcessingAndTheSenderGoesWithTheUser) {
  rtc::LocalUserCreationConfig config;
  config.enableAudioProcessor = false;
  config.parameterStore = store_;
  auto user = std::make_shared<rtc::LocalUserImpl>(config);
  user->applyNetworkTransmissionCapability(true);
  ASSERT_EQ(senders_.configs.size(), 1u);
  EXPECT_TRUE(senders_.configs[0].audioProcessing);
  // Made once.
  user->applyNetworkTransmissionCapability(false);
  EXPECT_EQ(senders_.configs.size(), 1u);
  senders_.calls.clear();
  user.reset();
  EXPECT_EQ(senders_.calls, (std::vector<std::string>{"state(2,1)", "state(1,1)"}));
}

TEST(LocalUserConfigItem, PrioritiesApplyInAscendingOrderAndAnEmptyOneClears) {
  rtc::ConfigItem item;
  EXPECT_FALSE(item.get().has_value());
  item.set(0, 500);
  item.set(90, 700);
  EXPECT_EQ(item.get(), 700);
  item.set(50, 600);
  EXPECT_EQ(item.get(), 700);
  item.set(90, std::nullopt);
  EXPECT_FALSE(item.get().has_value());
  item.set(90, 800);
  EXPECT_EQ(item.get(), 800);
  EXPECT_FALSE(item.set(255, 1));
  EXPECT_FALSE(item.set(-1, 1));
  EXPECT_EQ(item.get(), 800);
}

// The peer book's publish status base on its own.
class LocalUserPeerPublishStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(5000, 1700000000000);
    xpal_kobj_mkdir(0, kDir);
    store_ = xpal_kobj_open(0, kDir, XPAL_KOBJ_OPEN | XPAL_KOBJ_CREATE);
    ASSERT_GT(store_, 0);
  }
  void TearDown() override {
    xpal_kobj_close(store_);
    xpal_kobj_rm(0, kDir);
    xpal_vclock_disable();
  }
  static rtc::PublishStatusUpdate update(uint32_t uid, uint32_t state) {
    rtc::PublishStatusUpdate u;
    u.uid = uid;
    u.account = std::to_string(uid);
    u.status = state;
    return u;
  }
  static rtc::PeerPublishStatus offline(uint32_t uid) {
    rtc::PeerPublishStatus p;
    p.uid = uid;
    p.offlineReason = 1;
    return p;
  }
  static uint32_t flagsOf(rtc::PeerManager& peers, uint32_t uid) {
    uint32_t flags = 0xDEAD;
    peers.getPeerStreamFlags(uid, flags);
    return flags;
  }

  static constexpr const char* kDir = "/zp-test-local-user-ops-peers";
  int64_t store_ = 0;
  rtc::PublishStatusTable table_;
};

TEST_F(LocalUserPeerPublishStatus, StateWordsSetKnownUsersStreamFlags) {
  rtc::kRtcVideoEnabled.write(store_, true);
  const struct {
    const char* name;
    bool withStore;
    uint32_t state;
    uint32_t before;
    uint32_t after;
  } cases[] = {
      {"nothing muted", true, 0x0, 0x0, 0x3},
      {"audio muted", true, 0x1, 0x1, 0x2},
      {"video muted clears both video bits", true, 0x2, 0x6, 0x1},
      {"both muted", true, 0x3, 0x7, 0x0},
      {"all ones names no state", true, 0xFFFFFFFFu, 0x5, 0x5},
      {"video left alone without the parameter", false, 0x2, 0x4, 0x5},
  };
  for (const auto& c : cases) {
    rtc::PeerManager peers;
    if (c.withStore) peers.setParameterStore(store_);
    peers.addPeer(7);
    peers.setStreamFlags(7, c.before);
    peers.publishStatusObserver().onUserDataStreamsChanged({update(7, c.state)}, {}, table_);
    EXPECT_EQ(flagsOf(peers, 7), c.after) << c.name;
  }
}

TEST_F(LocalUserPeerPublishStatus, VideoStaysWhileVideoIsNotEnabled) {
  rtc::kRtcVideoEnabled.write(store_, false);
  rtc::PeerManager peers;
  peers.setParameterStore(store_);
  peers.addPeer(7);
  peers.setStreamFlags(7, 0x2);
  peers.publishStatusObserver().onUserDataStreamsChanged({update(7, 0x3)}, {}, table_);
  EXPECT_EQ(flagsOf(peers, 7), 0x2u);
}

TEST_F(LocalUserPeerPublishStatus, OfflinedUsersGoAndListedUsersComeOnline) {
  rtc::PeerManager peers;
  peers.setParameterStore(store_);
  peers.addPeer(7);
  peers.setStreamFlags(7, 0x0);
  // Reported offline in the same notice: its state there is not applied and
  // its record goes; a listed user the book did not know comes online.
  peers.publishStatusObserver().onUserDataStreamsChanged({update(7, 0x0), update(9, 0x0)}, {offline(7)},
                                                        table_);
  EXPECT_EQ(peers.findPeer(7), nullptr);
  ASSERT_NE(peers.findPeer(9), nullptr);
  EXPECT_TRUE(peers.isPeerOnline(9));
  // The subscribe status base takes any notice without effect.
  peers.subscribeStatusObserver().onSubscribeStatus(true, false, true);
  EXPECT_EQ(peers.peers().size(), 1u);
}

TEST(LocalUserPeerStateText, NamesEachBitAudioBitsOnlyWhenValid) {
  EXPECT_EQ(rtc::PeerManager::stateText(0x12), "-MA+MV+V-LV M:MUTE,L:LOCAL");
  EXPECT_EQ(rtc::PeerManager::stateText(0xA0000401u), "+MA+A-LA-MV-V-LV M:MUTE,L:LOCAL");
  // One of the two validity bits is not enough.
  EXPECT_EQ(rtc::PeerManager::stateText(0x80004400u), "-MA-MV-V-LV M:MUTE,L:LOCAL");
}

}  // namespace
}  // namespace zorva::testing
