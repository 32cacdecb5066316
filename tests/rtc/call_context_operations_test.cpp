#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "call_harness.h"
#include "call_operations_doubles.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_context.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/stats/call_stats_host.h"

namespace zorva::rtc {
namespace {

using testing::CallHarness;
using testing::CallHarnessOptions;
using testing::CallOperationDoubles;

using OpsFixture = testing::CallOpsFixture;

TEST(CallContextOperations, EncryptionModeIsCheckedAndWrittenLowerCase) {
  struct Case {
    const char* name;
    bool inCall;
    int result;
    const char* stored;  // after the call; "keep" when untouched
  };
  const Case cases[] = {
      {"AES-128-GCM", false, -2, "aes-128-gcm"}, {"aes-128-gcm", false, 0, "aes-128-gcm"},
      {"aes-192-gcm", false, -2, "keep"},        {"", false, 0, ""},
      {"sm4-128-ECB", false, -2, "sm4-128-ecb"}, {"aes-128-gcm", true, -5, "keep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.inCall ? " in call" : ""));
    OpsFixture f;
    f.write("rtc.channel.encryption.mode", "\"keep\"");
    if (c.inCall) f.join();
    EXPECT_EQ(c.result, f.ctx().setEncryptionMode(c.name));
    EXPECT_EQ(c.stored, commons::readParamString("rtc.channel.encryption.mode", f.store()));
  }
}

TEST(CallContextOperations, ClientRoleOutsideACallChangesTheRoleOnce) {
  OpsFixture f;
  f.ctx().getCallParameters().setAudienceLatencyLevel(1);
  std::vector<std::pair<int, int>> changes;
  base::SignalReceiver receiver;
  f.ctx().callSignals().clientRoleChanged.connect(&receiver, [&](int o, int n) {
    changes.emplace_back(o, n);
  });
  ASSERT_EQ(2, f.ctx().clientRole());
  f.ctx().setClientRole(1);
  f.ctx().setClientRole(1);
  for (int bad : {0, 3, -1}) f.ctx().setClientRole(bad);
  EXPECT_EQ(1, f.ctx().clientRole());
  EXPECT_EQ((std::vector<std::pair<int, int>>{{2, 1}}), changes);
  ASSERT_EQ(1u, f.h->events.roleChanges.size());
  EXPECT_EQ(std::make_tuple(2, 1, 1), f.h->events.roleChanges[0]);
  EXPECT_FALSE(f.ctx().becameBroadcaster());
  EXPECT_TRUE(f.h->managerLog.passed.empty());
}

TEST(CallContextOperations, ClientRoleDuringACallGoesToTheCallManager) {
  struct Case {
    const char* label;
    int scenario;
    int role;
    std::vector<std::string> passed;
  };
  const Case cases[] = {
      {"scenario7Broadcaster", 7, 1, {"heavy:5"}}, {"scenario7Audience", 7, 2, {"heavy:6"}},
      {"otherScenario", 0, 1, {"role"}},          {"roleZero", 7, 0, {}},
      {"roleThree", 0, 3, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpsFixture f;
    f.ctx().setAudioScenarioValue(c.scenario);
    f.join();
    f.ctx().setClientRole(c.role);
    EXPECT_EQ(c.passed, f.h->managerLog.passed);
    EXPECT_EQ(2, f.ctx().clientRole());  // kept until a request outside a call
  }
}

TEST(CallContextOperations, AudioScenarioAsksForHeavyReconnections) {
  struct Case {
    const char* label;
    int previous;
    int type;
    int role;
    std::vector<std::string> passed;
  };
  const Case cases[] = {
      {"into7", 0, 7, 1, {"heavy:2"}},
      {"outOf7", 7, 0, 1, {"heavy:1"}},
      {"into7Audience", 0, 7, 2, {}},
      {"neither7", 3, 5, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpsFixture f;
    audio::AudioOptions scenario;
    scenario.audio_scenario = static_cast<uint32_t>(c.type);
    ASSERT_TRUE(f.doubles.center.setLayer(1, scenario));
    f.write("rtc.client_role", std::to_string(c.role));
    f.ctx().setAudioScenarioValue(c.previous);
    f.join();
    EXPECT_EQ(0, f.ctx().applyAudioScenario(c.type));
    EXPECT_EQ(c.type, f.ctx().audioScenario());
    EXPECT_EQ(c.passed, f.h->managerLog.passed);
  }
  {
    SCOPED_TRACE("noCentre");
    OpsFixture f(false);
    EXPECT_EQ(-7, f.ctx().applyAudioScenario(7));
    EXPECT_EQ(0, f.ctx().audioScenario());
  }
  {
    SCOPED_TRACE("noPreviousScenario");
    OpsFixture f;
    EXPECT_EQ(-7, f.ctx().applyAudioScenario(7));
    EXPECT_EQ(0, f.ctx().audioScenario());
  }
}

TEST(CallContextOperations, ChannelProfileOnlyChangesOutsideACall) {
  OpsFixture f;
  f.ctx().setChannelProfile(1);
  f.join();
  f.ctx().setChannelProfile(0);
  EXPECT_EQ(1, f.ctx().channelProfile());
}

TEST(CallContextOperations, InstantAudioPeriodFollowsTheParameterOrTheLatencyLevel) {
  struct Case {
    int period;
    int level;
    int expected;
  };
  for (const Case& c : {Case{-1, 2, 500}, Case{-1, 1, 1200}, Case{-1, 0, -1}, Case{-1, 3, -1},
                        Case{0, 2, 0}, Case{300, 1, 300}}) {
    SCOPED_TRACE(std::to_string(c.period) + "/" + std::to_string(c.level));
    OpsFixture f;
    f.write("rtc.instant_audio_default_period", std::to_string(c.period));
    f.ctx().getCallParameters().setAudienceLatencyLevel(c.level);
    EXPECT_EQ(c.expected, f.ctx().getInstantAudioPeriod());
  }
}

TEST(CallContextOperations, ReportBitrateFromTheCodecTable) {
  for (auto [bps, kbps] : {std::pair<uint32_t, uint32_t>{999, 49}, {64000, 63}, {0, 49}, {1000, 0}}) {
    SCOPED_TRACE(bps);
    OpsFixture f;
    f.doubles.bitrate = bps;
    f.ctx().setAudioPayloadType(9);
    EXPECT_EQ(kbps, f.ctx().reportBitrate());
  }
  CallHarness plain;  // no codec table at all
  EXPECT_EQ(49u, plain.context->reportBitrate());
}

TEST(CallContextOperations, ZeroRttByItsParameters) {
  struct Case {
    const char* label;
    const char* gate;
    const char* zeroRtt;
    const char* forged;
    bool expected;
  };
  const Case cases[] = {
      {"gateOff", "false", "false", "1", true},
      {"zeroRttOff", "true", "false", "0", false},
      {"notForged", "true", "true", "0", true},
      {"forged", "true", "true", "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    OpsFixture f;
    f.write(kZeroRttGateName, c.gate);
    f.write("rtc.enable_vos_zero_rtt", c.zeroRtt);
    f.write("rtc.vos_forged_protocol_type", c.forged);
    EXPECT_EQ(c.expected, f.ctx().isVosZeroRttEnabled());
  }
}

TdsParameterList opsTdsList(std::vector<std::string> documents) {
  TdsParameterList list;
  int n = 0;
  for (std::string& d : documents) {
    TdsParameter p;
    p.name = "tag" + std::to_string(n);
    p.group = "group";
    p.document = std::move(d);
    p.number = n++;
    list.push_back(std::move(p));
  }
  return list;
}

TEST(CallContextOperations, RemoteParametersDropSecurityAndEncryptionKeys) {
  OpsFixture f;
  testing::ServiceLogCapture logs;
  const TdsParameterList list = opsTdsList(
      {R"({"rtc.ignore_certificate":true,"rtc.encryption.master_key":"k",)"
       R"("RTC.Channel.Encryption.Mode":"aes-128-xts","rtc.use_datastream_encryption_enabled":false,)"
       R"("rtc.use_pure_encryption_masterkey":true,"rtc.enable_crypto_access":false,)"
       R"("che.audio.keep":1})",
       R"({"rtc.keep":"v"})", "[1,2]"});
  f.ctx().applyTdsParameters(list, false);
  ASSERT_EQ(2u, f.doubles.remote.size());
  EXPECT_EQ(R"({"che.audio.keep":1})", f.doubles.remote[0].first);
  EXPECT_EQ(0, f.doubles.remote[0].second);
  EXPECT_EQ(R"({"rtc.keep":"v"})", f.doubles.remote[1].first);
  EXPECT_EQ(6, logs.count("remote parameter"));
  EXPECT_TRUE(f.ctx().tdsParametersApplied());
  // Once per call context unless forced.
  f.ctx().applyTdsParameters(list, false);
  EXPECT_EQ(2u, f.doubles.remote.size());
  f.join();
  EXPECT_EQ(0, f.ctx().leaveChannel());
  f.ctx().applyTdsParameters(list, false);
  EXPECT_EQ(2u, f.doubles.remote.size());
  f.ctx().applyTdsParameters(list, true);
  EXPECT_EQ(4u, f.doubles.remote.size());
}

struct AbTestRecord {
  std::string name;
  uint64_t time;
  int applied;
};

std::vector<AbTestRecord>& opsRecordAbTests(CallContext& ctx, base::SignalReceiver& r,
                                            std::vector<AbTestRecord>& out) {
  ctx.callSignals().abTestApplied.connect(
      &r, [&out](const std::string& name, const std::string&, const std::string&, uint64_t t,
                 int applied) { out.push_back({name, t, applied}); });
  return out;
}

TEST(CallContextOperations, TdsReportOncePerCallWithTimesSteppingDown) {
  OpsFixture f;
  base::SignalReceiver r;
  std::vector<AbTestRecord> seen;
  opsRecordAbTests(f.ctx(), r, seen);
  const TdsParameterList list = opsTdsList({"{}", "{}", "{}"});
  f.join();
  f.ctx().reportTdsParameters(list, true);
  f.ctx().reportTdsParameters(list, true);
  ASSERT_EQ(3u, seen.size());
  const uint64_t now = static_cast<uint64_t>(xpal_time_ms());
  EXPECT_EQ(now, seen[0].time);
  EXPECT_EQ(now - 1000, seen[1].time);
  EXPECT_EQ(now - 2000, seen[2].time);
  EXPECT_EQ("tag2", seen[2].name);
  EXPECT_EQ(0, f.ctx().leaveChannel());
  f.join();
  f.ctx().reportTdsParameters(list, false);
  EXPECT_EQ(6u, seen.size());
  EXPECT_EQ(0, seen[5].applied);
}

TEST(CallContextOperations, AbTestSignalInAndOutOfACall) {
  const TdsParameterList list = opsTdsList({R"({"rtc.a":1})"});
  {
    SCOPED_TRACE("outOfCall");
    OpsFixture f;
    base::SignalReceiver r;
    std::vector<AbTestRecord> seen;
    opsRecordAbTests(f.ctx(), r, seen);
    f.ctx().onTdsAbTest(list, false, 0);
    EXPECT_TRUE(f.ctx().abTestApplied());
    EXPECT_EQ(1u, f.doubles.remote.size());
    EXPECT_TRUE(seen.empty());
    f.ctx().onTdsAbTest(list, false, 0);  // already applied: ignored
    EXPECT_EQ(1u, f.doubles.remote.size());
    f.ctx().onTdsAbTest(list, true, 99);  // another connection's channel test
    EXPECT_EQ(1u, f.doubles.remote.size());
    f.ctx().onTdsAbTest(list, true, f.ctx().getConnectionId());
    EXPECT_EQ(2u, f.doubles.remote.size());
    EXPECT_EQ(1u, seen.size());
  }
  {
    SCOPED_TRACE("inCallWithoutRequestOnJoin");
    ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.enable_tds_request_on_join":false})", 50));
    OpsFixture f;
    base::SignalReceiver r;
    std::vector<AbTestRecord> seen;
    opsRecordAbTests(f.ctx(), r, seen);
    f.join();
    f.ctx().onTdsAbTest(list, false, 0);
    EXPECT_TRUE(f.doubles.remote.empty());
    ASSERT_EQ(1u, seen.size());
    EXPECT_EQ(0, seen[0].applied);
    ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.enable_tds_request_on_join":true})", 50));
  }
}

TEST(CallContextOperations, MediaControlNeedsASinkAndCountsItsPairs) {
  OpsFixture f;
  base::SignalReceiver r;
  std::vector<CounterList> counters;
  f.ctx().callSignals().counterUpdate.connect(&r,
                                              [&](const CounterList& c) { counters.push_back(c); });
  MediaControlRecord record;
  record.firstCount = 2;
  record.secondCount = 5;
  EXPECT_EQ(-7, f.ctx().forwardMediaControl(record));
  testing::MediaControlSinkDouble sink;
  f.ctx().setMediaControlSink(&sink);
  sink.result = 3;
  EXPECT_EQ(3, f.ctx().forwardMediaControl(record));
  EXPECT_TRUE(counters.empty());
  sink.result = 0;
  EXPECT_EQ(0, f.ctx().forwardMediaControl(record));
  record.firstCount = 0;
  EXPECT_EQ(0, f.ctx().forwardMediaControl(record));
  record.firstCount = 1;
  record.secondCount = -1;
  EXPECT_EQ(0, f.ctx().forwardMediaControl(record));
  ASSERT_EQ(1u, counters.size());
  ASSERT_EQ(2u, counters[0].size());
  EXPECT_EQ(22u, counters[0][0].id);
  EXPECT_EQ(2, counters[0][0].value);
  EXPECT_EQ(23u, counters[0][1].id);
  EXPECT_EQ(5, counters[0][1].value);
}

TEST(CallContextOperations, AudioSwitchesLogTheStatusAndSetTheDevice) {
  for (int bits = 0; bits < 8; ++bits) {
    const bool enabled = (bits & 1) != 0;
    const bool paused = (bits & 2) != 0;
    const bool joined = (bits & 4) != 0;
    SCOPED_TRACE(std::to_string(enabled) + std::to_string(paused) + std::to_string(joined));
    const bool statusOn = enabled && (!joined || !paused);
    const std::string status =
        std::string("onAudioStatusChanged ") + (statusOn ? "enable" : "disable") + " audio";
    OpsFixture f;
    f.write("che.audio.enabled", enabled ? "true" : "false");
    f.write("che.audio.paused", paused ? "true" : "false");
    f.ctx().setJoined(joined);
    testing::ServiceLogCapture logs;
    f.ctx().enableLocalAudio(enabled);
    EXPECT_EQ(enabled && !paused, f.ctx().getSubscriptionManager()->state().audioDeviceEnabled);
    f.ctx().pauseAudio(paused);
    EXPECT_EQ(!paused && enabled, f.ctx().getSubscriptionManager()->state().audioDeviceEnabled);
    EXPECT_EQ(2, logs.count(status));
    EXPECT_EQ(1, logs.count(std::string("API call to ") + (enabled ? "enable" : "disable")));
    EXPECT_EQ(1, logs.count(std::string("API call to ") + (paused ? "paused" : "resumed")));
  }
}

TEST(CallContextOperations, PublishedAudioAndMuteMeDriveTheUplink) {
  for (int bits = 0; bits < 4; ++bits) {
    const bool published = (bits & 1) != 0;
    const bool mute = (bits & 2) != 0;
    SCOPED_TRACE(std::to_string(published) + std::to_string(mute));
    OpsFixture f;
    f.ctx().setClientRole(1);
    std::vector<bool> muted;
    base::SignalReceiver r;
    f.ctx().callSignals().localAudioMuted.connect(&r, [&](bool m) { muted.push_back(m); });
    f.write("che.audio.mute_me", mute ? "true" : "false");
    f.ctx().onPublishedAudioChanged(published);
    f.write("che.audio.has_published_stream", published ? "true" : "false");
    f.ctx().onAudioMuteMe(mute);
    const bool active = published && !mute;
    EXPECT_EQ((std::vector<bool>{!active, !active}), muted);
    EXPECT_EQ(!active, f.ctx().isAudioUplinkDisabled());
  }
}

TEST(CallContextOperations, MediaVolumeOptionsGoToTheCentre) {
  {
    OpsFixture f(false);
    testing::ServiceLogCapture logs;
    f.ctx().setUseMediaVolumeInAudience(1);
    EXPECT_EQ(1, logs.count("Failed to set use_media_volume_in_audience. audio_options_center is empty"));
    EXPECT_FALSE(f.ctx().mediaVolumeInAudience().has_value());
  }
  OpsFixture f;
  f.ctx().setUseMediaVolumeInHeadset(1);
  f.ctx().setUseMediaVolumeInSolo(0);
  // Both writes land in the call's own layer; the second names only its own
  // field, so the first one's value stays.
  const audio::AudioOptions layer = f.doubles.center.getLayer(50);
  EXPECT_EQ(std::optional<int32_t>(1), layer.use_media_volume_in_headset);
  EXPECT_EQ(std::optional<int32_t>(0), layer.use_media_volume_in_solo);
  EXPECT_FALSE(layer.use_media_volume_in_audience.has_value());
  EXPECT_EQ(std::optional<int32_t>(0), f.doubles.center.getAudioOptions().use_media_volume_in_solo);
  EXPECT_FALSE(f.doubles.center.getLayer(1).use_media_volume_in_headset.has_value());
  EXPECT_FALSE(f.ctx().mediaVolumeInHeadset().has_value());
  EXPECT_EQ(0, f.ctx().mediaVolumeInSolo());
}

TEST(CallContextOperations, LastmileProbeStartsReplacesAndRefusesBadDocuments) {
  OpsFixture f;
  auto apply = [&](const char* text) { f.ctx().setLastmileProbeConfig(commons::JsonValue(text)); };
  apply(R"({"enable":true,"probeUplink":true,"expectedUplinkBitrate":100000})");
  ASSERT_EQ(1u, f.doubles.lastmile.started.size());
  EXPECT_TRUE(f.doubles.lastmile.started[0].probeUplink);
  EXPECT_FALSE(f.doubles.lastmile.started[0].probeDownlink);
  EXPECT_EQ(100000u, f.doubles.lastmile.started[0].expectedUplinkBitrate);
  for (const char* bad : {R"({"enable":true,"expectedUplinkBitrate":-1})",
                          R"({"enable":true,"expectedDownlinkBitrate":1099511627776})",
                          R"({"enable":"yes"})", R"({"enable":true,"probeUplink":1})", "[true]"}) {
    SCOPED_TRACE(bad);
    apply(bad);
    EXPECT_EQ(1u, f.doubles.lastmile.started.size());
    EXPECT_EQ(1, f.doubles.lastmile.alive);
  }
  apply(R"({"enable":true,"probeDownlink":true})");  // replaced outside a call
  EXPECT_EQ(2u, f.doubles.lastmile.started.size());
  EXPECT_EQ(1, f.doubles.lastmile.alive);
  f.join();
  apply(R"({"enable":true})");  // kept during a call
  EXPECT_EQ(2u, f.doubles.lastmile.started.size());
  apply(R"({"enable":false})");
  EXPECT_EQ(0, f.doubles.lastmile.alive);
  EXPECT_EQ(nullptr, f.ctx().lastmileTest());
}

TEST(CallContextOperations, CallInfoSnapshotOfTheContext) {
  OpsFixture f;
  CallInfoSnapshot idle = f.ctx().callInfoSnapshot();
  EXPECT_EQ(static_cast<int64_t>(xpal_tick_now()), idle.startTickMs);
  EXPECT_TRUE(idle.channelProfile);  // profile 0 is a communication
  f.ctx().setChannelProfile(4);
  f.ctx().setClientRole(1);
  f.join();
  const CallInfoSnapshot s = f.ctx().callInfoSnapshot();
  EXPECT_EQ(f.ctx().callIdText(), s.callId);
  EXPECT_EQ(42u, s.localUid);
  EXPECT_EQ(1000000, s.startTickMs);
  EXPECT_TRUE(s.channelProfile);
  EXPECT_TRUE(s.broadcaster);
  EXPECT_FALSE(s.audience);
  EXPECT_TRUE(s.networkType3);
  EXPECT_EQ(0, s.callByte);
}

TEST(CallContextOperations, UserAccountModeChangesOnlyOnADifference) {
  OpsFixture f;
  EXPECT_FALSE(f.ctx().changeUserAccountMode(false));
  EXPECT_TRUE(f.ctx().changeUserAccountMode(true));
  EXPECT_TRUE(f.ctx().userAccountMode());
  EXPECT_FALSE(f.ctx().changeUserAccountMode(true));
}

TEST(CallContextOperations, EncryptionSwitchesAreWritten) {
  OpsFixture f;
  EXPECT_FALSE(f.ctx().isEncryptionEnabled());
  EXPECT_EQ(0, f.ctx().setEncryptionMasterKey("k"));
  EXPECT_TRUE(f.ctx().isEncryptionEnabled());
  EXPECT_EQ(0, f.ctx().setUserInfoHidden(true));
  EXPECT_EQ(0, f.ctx().setNytCryptoForVosLink(true));
  EXPECT_TRUE(commons::readParamBool("rtc.enable_userinfo_hidden", f.store()));
  EXPECT_TRUE(commons::readParamBool("rtc.nyt_crypto_for_vos_link", f.store()));
}

TEST(CallContextOperations, TheConnectionReachesTheOperations) {
  OpsFixture f;
  IEngineCallContext& engine = f.ctx();
  ASSERT_NE(nullptr, engine.operations());
  engine.operations()->setChannelProfile(1);
  EXPECT_EQ(1, f.ctx().channelProfile());
}

}  // namespace
}  // namespace zorva::rtc
