/*
 * Drives the connection's parameter-style calls (encryption, last-mile probe, remote ssrc mapping,
 * transport statistics and plain forwards) and checks where their effects land. A test moves the
 * connection with setState, makes the call, then looks at the return code, at what the call double
 * noted in log_ and call_, or at the parameter store. Calls that take a reference answer in two
 * stages: a code at posting, then the body's result through the XpalAres. Code that works on the
 * connection's internals is run through onMain, and the clock moves by advanceMs, so durations can
 * be compared exactly.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "commons/json_value.h"
#include "connection_services_fixture.h"
#include "fakes/service_log_capture.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/params/call_param_keys.h"

namespace zorva::testing {
namespace {

class RtcConnectionParams : public ConnectionServicesFixture {
 protected:
  // Id of this connection's own parameter store, which the kRtc keys need for read and write.
  int64_t store() const { return conn_->vfsIdForTest()->id; }
  bool called(const std::string& entry) { return log_.contains(entry); }
  // Folds both stages into one value: a nonzero posting code is returned without settling the
  // reference, otherwise the body's result is. An expected -8 or -2 therefore does not tell which
  // stage refused.
  int64_t enableEncryption(bool enabled, const rtc::EncryptionConfig& config) {
    base::XpalAres ares;
    const int posted = conn_->enableEncryption(enabled, config, ares.id());
    if (posted != 0) return posted;
    return settle(ares);
  }
  int64_t startProbe(const rtc::LastmileProbeConfig& config) {
    base::XpalAres ares;
    const int posted = conn_->startLastmileProbeTest(config, ares.id());
    if (posted != 0) return posted;
    return settle(ares);
  }
  // A join of channel "ch" at the current tick (state 2).
  void join() {
    const std::string token(32, 'a');
    // A value no check expects, so a lambda that did not run cannot pass for success. The ASSERT
    // leaves join() alone, not the calling test, because it sits in a helper.
    int rc = -999;
    onMain([&] { rc = conn_->connectInternal(token.c_str(), "ch", "1"); });
    ASSERT_EQ(rc, 0);
  }
};

TEST_F(RtcConnectionParams, EncryptionSettersFollowTheState) {
  rtc::EncryptionConfig config;
  config.encryptionMode = 2;
  config.encryptionKey = "k";
  // Expected results per state. State 5 splits the setters: enableEncryption is still refused with
  // -8 while the other three are accepted. State 1 comes last because the checks after the loop
  // need a state in which everything is accepted.
  const struct {
    int state;
    int64_t enable;
    int mode;
    int masterKey;
    int hidden;
  } cases[] = {
      {2, -8, -8, -8, -8}, {3, -8, -8, -8, -8}, {4, -8, -8, -8, -8},
      {5, -8, 0, 0, 0},    {1, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    setState(rtc::CONNECTION_STATE_TYPE(c.state));
    EXPECT_EQ(enableEncryption(true, config), c.enable) << c.state;
    EXPECT_EQ(conn_->setEncryptionMode("aes-128-gcm"), c.mode) << c.state;
    EXPECT_EQ(conn_->setEncryptionMasterKey("mk"), c.masterKey) << c.state;
    EXPECT_EQ(conn_->setUserInfoHidden(true), c.hidden) << c.state;
  }
  // The enable was accepted in state 1 alone, so this entry comes from the last row; the 2 in it
  // is config.encryptionMode.
  EXPECT_TRUE(called("setEncryption(true,2)"));
  EXPECT_TRUE(called("setEncryptionMode('aes-128-gcm')"));
  EXPECT_EQ(rtc::kRtcEncryptionMasterKey.read(store()), "mk");
  EXPECT_TRUE(rtc::kRtcEnableUserinfoHidden.read(store()));
  // The call parameters' own refusal comes back through the reference.
  call_->encryptionResult = -2;
  // The state is still 1 here, so the state check passes and the -2 set on the call double is what
  // comes back, not -8.
  config.encryptionKey = "";
  EXPECT_EQ(enableEncryption(true, config), -2);
}

TEST_F(RtcConnectionParams, EncryptionSucceedsAfterDisconnect) {
  setState(rtc::CONNECTION_STATE_TYPE(3));
  rtc::EncryptionConfig config;
  config.encryptionMode = 1;
  config.encryptionKey = "k";
  EXPECT_EQ(enableEncryption(true, config), -8);
  setState(rtc::CONNECTION_STATE_TYPE(4));
  EXPECT_EQ(conn_->setEncryptionMode("aes-128-xts"), -8);
  // Disconnecting brings the state back to 1 by itself, without setState, and that is what lets
  // the same two calls succeed below.
  onMain([this] { conn_->disconnectInternal(); });
  EXPECT_EQ(conn_->getState(), 1);
  EXPECT_EQ(enableEncryption(true, config), 0);
  EXPECT_EQ(conn_->setEncryptionMode("aes-128-xts"), 0);
}

TEST_F(RtcConnectionParams, SecretsNeverReachTheLog) {
  ServiceLogCapture logs;
  rtc::EncryptionConfig config;
  config.encryptionMode = 7;
  config.encryptionKey = "SECRETKEY-4711";
  // 0x5A is the letter Z in ASCII, so a salt printed as text would show up as a run of Z, which
  // the last check searches for.
  std::fill(std::begin(config.encryptionKdfSalt), std::end(config.encryptionKdfSalt), 0x5A);
  EXPECT_EQ(enableEncryption(true, config), 0);
  EXPECT_EQ(conn_->setEncryptionMasterKey("MASTERKEY-0815"), 0);
  // The key did reach the call, and the mode is found in the log below. Without these two checks
  // the zero counts could also mean that nothing was sent or nothing was captured.
  ASSERT_EQ(call_->encryptionKeys, std::vector<std::string>{"SECRETKEY-4711"});
  EXPECT_GT(logs.count("encryptionMode:7"), 0);
  EXPECT_EQ(logs.count("SECRETKEY"), 0);
  EXPECT_EQ(logs.count("MASTERKEY"), 0);
  EXPECT_EQ(logs.count("ZZZZ"), 0);  // the salt's bytes as text
}

TEST_F(RtcConnectionParams, VosLinkCryptoIsWrittenInEveryState) {
  // State 3 is one in which the encryption setters answer -8; this setter writes the store
  // regardless. Both values are written, so neither result can be a default left in place.
  setState(rtc::CONNECTION_STATE_TYPE(3));
  EXPECT_EQ(conn_->setNytCryptoForVosLink(true), 0);
  EXPECT_TRUE(rtc::kRtcNytCryptoForVosLink.read(store()));
  EXPECT_EQ(conn_->setNytCryptoForVosLink(false), 0);
  EXPECT_FALSE(rtc::kRtcNytCryptoForVosLink.read(store()));
}

TEST_F(RtcConnectionParams, ProbeStartsOnlyWhileDisconnected) {
  ServiceLogCapture logs;
  rtc::LastmileProbeConfig config;
  config.probeUplink = true;
  config.expectedUplinkBitrate = 100000;
  // The refusal has to be visible three ways: the code -8, one log line naming the state, and no
  // probe started on the call.
  setState(rtc::CONNECTION_STATE_TYPE(2));
  EXPECT_EQ(startProbe(config), -8);
  EXPECT_EQ(logs.count("Can't start lastmile probe test while connection is in state 2"), 1);
  EXPECT_FALSE(called("startLastmileProbe(100000)"));
  setState(rtc::CONNECTION_STATE_TYPE(1));
  EXPECT_EQ(startProbe(config), 0);
  EXPECT_TRUE(called("startLastmileProbe(100000)"));
  // A configuration the call parameters refuse (no bitrate) is not a success.
  call_->probeResult = -2;
  // The state is 1, so the -2 is the call's own answer passed back through the reference.
  EXPECT_EQ(startProbe(rtc::LastmileProbeConfig{}), -2);
  base::XpalAres stop;
  ASSERT_EQ(conn_->stopLastmileProbeTest(stop.id()), 0);
  EXPECT_EQ(settle(stop), 0);
  EXPECT_EQ(log_.calls.back(), "stopLastmileProbe()");
}

TEST_F(RtcConnectionParams, SsrcsAreRemappedPerUserAndNeverReused) {
  ASSERT_TRUE(conn_->adjustRemoteSsrcForTest());
  // Trace of the seven draws: user 7 rejects 0 and takes 5000; user 8 rejects 5000 and takes 6000;
  // user 9 rejects 5000 and 6000 and takes 7000. Changing the order of the mapRemoteSsrc calls
  // below changes which user gets which value.
  std::deque<uint32_t> draws = {0, 5000, 5000, 6000, 5000, 6000, 7000};
  conn_->setSsrcRandomForTest([&draws] {
    const uint32_t v = draws.front();
    draws.pop_front();
    return v;
  });
  onMain([this] {
    EXPECT_EQ(conn_->mapRemoteSsrc(7, 1234), 5000u);  // 0 is drawn again
    // A known pair of user and ssrc gives the earlier value back and uses no draw.
    EXPECT_EQ(conn_->mapRemoteSsrc(7, 1234), 5000u);
    EXPECT_EQ(conn_->mapRemoteSsrc(8, 1234), 6000u);  // 5000 is taken
    EXPECT_EQ(conn_->lookupRemoteSsrc(7, 1234), 5000u);
    // Lookup does not create a mapping: an unknown ssrc or an unknown user gives 0, which is why 0
    // cannot be handed out as a mapped value.
    EXPECT_EQ(conn_->lookupRemoteSsrc(7, 99), 0u);
    EXPECT_EQ(conn_->lookupRemoteSsrc(9, 1234), 0u);
    conn_->removeRemoteSsrcs(7);
    EXPECT_EQ(conn_->lookupRemoteSsrc(7, 1234), 0u);
    EXPECT_EQ(conn_->lookupRemoteSsrc(8, 1234), 6000u);
    // The removed user's value stays taken.
    EXPECT_EQ(conn_->mapRemoteSsrc(9, 1), 7000u);
  });
  // All seven draws were used, so the repeated mapping and the lookups took none.
  EXPECT_TRUE(draws.empty());
}

class RtcConnectionParamsNoRemap : public ConnectionServicesFixture {
 protected:
  void SetUp() override {
    // Written before the base set-up, so the setting is in place for whatever that set-up creates.
    // A failure here skips the test body, but TearDown still runs.
    ASSERT_EQ(0, commons::setGlobalParameters("{\"rtc.adjust_remote_ssrc\":false}", 50));
    ConnectionServicesFixture::SetUp();
  }
  void TearDown() override {
    // The fixture goes first, then the key is removed from the global configuration. That
    // configuration outlives the test, so a key left there would switch remapping off for later
    // tests in the process.
    ConnectionServicesFixture::TearDown();
    const int64_t h = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
    if (h > 0) {
      xpal_value_rm(h, "rtc.adjust_remote_ssrc");
      xpal_kobj_close(h);
    }
  }
};

TEST_F(RtcConnectionParamsNoRemap, SsrcsPassUnchangedWhenRemappingIsOff) {
  ASSERT_FALSE(conn_->adjustRemoteSsrcForTest());
  onMain([this] {
    EXPECT_EQ(conn_->mapRemoteSsrc(7, 1234), 1234u);
    EXPECT_EQ(conn_->lookupRemoteSsrc(7, 1234), 1234u);
    conn_->removeRemoteSsrcs(7);
    // With remapping off, removing the user changes nothing: the lookup still returns its input,
    // where the remapping test gets 0.
    EXPECT_EQ(conn_->lookupRemoteSsrc(7, 1234), 1234u);
  });
}

TEST_F(RtcConnectionParams, StatisticsBeforeAnyJoinAreZero) {
  const rtc::TransportStats stats = conn_->getTransportStats();
  const rtc::TransportStatsRecord& r = stats.record;
  for (uint32_t v : {r.joinToConnectedMs, r.joinToFirstRemoteMediaMs, r.joinToRemoteVideoAMs,
                     r.joinToRemoteVideoBMs, r.statsValue, r.unmuteToFirstRemoteMediaMs,
                     r.videoUnmuteToRemoteVideoAMs, r.videoUnmuteToRemoteVideoBMs}) {
    EXPECT_EQ(v, 0u);
  }
  EXPECT_EQ(stats.reserved, 0u);
  rtc::ExtendedTransportStats extended;
  onMain([&] { extended = conn_->buildTransportStats(); });
  EXPECT_EQ(extended.joinToFailureMs, 0);
  // The handle is the call context's address as an integer, and it is filled in even before a
  // join.
  EXPECT_EQ(extended.callContextHandle,
            static_cast<int64_t>(reinterpret_cast<intptr_t>(conn_->getCallContext())));
}

TEST_F(RtcConnectionParams, DurationsFollowTheMilestonesOfTheCurrentJoin) {
  // Taken before the join and with no clock step between, so it equals the join tick and the
  // milestones below can be written as offsets from it.
  const uint64_t start = xpal_tick_now();
  join();
  advanceMs(120);
  setState(rtc::CONNECTION_STATE_TYPE(3));
  // 120 + 180 puts the packet at start + 300, the first remote media.
  advanceMs(180);
  rtc::MediaPacket packet;
  packet.uid = 99;
  onMain([&] { conn_->onReceivedPacket(packet); });
  onMain([&] {
    conn_->muteAllRemoteVideo(false);  // video unmute at start + 300
    // Remote video A is at 400, B at 450, the plain value is 17 and the media unmute is at 250. So
    // unmute to media is 300 - 250 = 50, and from the video unmute at 300 the two video spans are
    // 100 and 150.
    conn_->setMilestonesForTest(start + 400, start + 450, 17, start + 250);
    conn_->setFailureTick(start + 1000);
    rtc::RtcStats counters;
    counters.txBytes = 1234;
    conn_->updateTransportStats(counters);
  });
  rtc::ExtendedTransportStats s;
  onMain([&] { s = conn_->buildTransportStats(); });
  EXPECT_EQ(s.record.counters.txBytes, 1234u);
  EXPECT_EQ(s.record.joinToConnectedMs, 120u);
  EXPECT_EQ(s.record.joinToFirstRemoteMediaMs, 300u);
  EXPECT_EQ(s.record.joinToRemoteVideoAMs, 400u);
  EXPECT_EQ(s.record.joinToRemoteVideoBMs, 450u);
  EXPECT_EQ(s.record.statsValue, 17u);
  EXPECT_EQ(s.record.unmuteToFirstRemoteMediaMs, 50u);
  EXPECT_EQ(s.record.videoUnmuteToRemoteVideoAMs, 100u);
  EXPECT_EQ(s.record.videoUnmuteToRemoteVideoBMs, 150u);
  EXPECT_EQ(s.joinToFailureMs, 1000);

  // Muting remote video clears its two milestones.
  onMain([this] { conn_->muteAllRemoteVideo(true); });
  onMain([&] { s = conn_->buildTransportStats(); });
  EXPECT_EQ(s.record.joinToRemoteVideoAMs, 0u);
  EXPECT_EQ(s.record.videoUnmuteToRemoteVideoBMs, 0u);

  // A new join starts every span again.
  onMain([this] { conn_->disconnectInternal(); });
  setState(rtc::CONNECTION_STATE_TYPE(1));
  // The second join comes well after the old milestones, so the zeros below show that they were
  // cleared and not that the ticks happen to coincide.
  advanceMs(5000);
  join();
  onMain([&] { s = conn_->buildTransportStats(); });
  EXPECT_EQ(s.record.joinToConnectedMs, 0u);
  EXPECT_EQ(s.record.joinToFirstRemoteMediaMs, 0u);
}

TEST_F(RtcConnectionParams, ForwardsAndTheirRefusals) {
  EXPECT_EQ(conn_->getZorvaParameter(), nullptr);
  commons::JsonValue out;
  EXPECT_EQ(conn_->getParameters(nullptr, out), -2);
  // Puts 1 in the store first, so the 2 read further down must come from setParametersByTds.
  rtc::kRtcClientRole.write(store(), 1);
  ASSERT_EQ(conn_->getParameters("[\"rtc.client_role\"]", out), 0);
  EXPECT_NE(out.toString().find("rtc.client_role"), std::string::npos);
  // Null user data is accepted and reaches the call as empty text, unlike the null parameter
  // strings, which are refused with -2.
  EXPECT_EQ(conn_->setCallUserData(nullptr), 0);
  EXPECT_TRUE(called("setCallUserData()"));
  EXPECT_EQ(conn_->extractAppId(nullptr), "");
  EXPECT_EQ(conn_->reportTextEvent("", 1, nullptr), -101);  // no App ID here
  onMain([this] {
    EXPECT_EQ(conn_->setParametersByTds(nullptr, 50), -2);
    EXPECT_GE(conn_->setParametersByTds("{\"rtc.client_role\":2}", 50), 0);
    conn_->setAudioScenario(3);
  });
  EXPECT_EQ(rtc::kRtcClientRole.read(store()), 2);
  EXPECT_TRUE(called("setAudioScenario(3)"));
  EXPECT_FALSE(conn_->isEncryptionEnabled());
  setState(rtc::CONNECTION_STATE_TYPE(3));
  call_->encryptionOn = true;
  EXPECT_TRUE(conn_->isEncryptionEnabled());
}

}  // namespace
}  // namespace zorva::testing
