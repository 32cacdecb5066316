#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "fakes/service_log_capture.h"
#include "rtc/call/call_signals.h"
#include "rtc/media_transport/vos_media_transport.h"
#include "rtc/signaling/vos_cipher.h"
#include "rtc/signaling/vos_media_messages.h"
#include "vos_media_transport_rig.h"

namespace zorva::testing {
namespace {

class MediaTransportPolicies : public VosMediaTransportRig {
 protected:
  // A video stream of `uid` that has carried one frame (so that its kind is
  // known), as the client's recording stream.
  PolicyRecordingStream* video(uint16_t type, uint32_t uid) {
    nyt::StreamBase* s = openFromEdge(type, uid);
    edgeWrite(s, "frame");
    for (uint16_t id = 0; id < 256; ++id) {
      auto* mine = dynamic_cast<PolicyRecordingStream*>(client->session()->GetStream(id));
      if (mine != nullptr && mine->GetType() == type && seen_.insert(mine).second) return mine;
    }
    return nullptr;
  }
  void fecMode(int limit = 1) {
    call.ints["rtc.nyt_rx_video_fec_mode"] = 1;
    call.ints["rtc.nyt_rx_video_fec_stream_limit"] = limit;
  }

 private:
  std::set<PolicyRecordingStream*> seen_;
};

TEST_F(MediaTransportPolicies, ReceiveFecIsOffForMoreFecUsersThanTheLimitAndBackWhenOneLeaves) {
  call.role = 2;
  fecMode(1);
  start({.plainEverywhere = true});
  EXPECT_TRUE(transport->rxVideoFecEnabled());  // no FEC user yet: within the limit
  ServiceLogCapture log;
  PolicyRecordingStream* first = video(10, 2002);
  ASSERT_NE(nullptr, first);
  EXPECT_TRUE(transport->rxVideoFecEnabled());
  ASSERT_FALSE(first->fec.empty());
  EXPECT_TRUE(first->fec.back().adaptive);
  PolicyRecordingStream* second = video(11, 3003);
  ASSERT_NE(nullptr, second);
  EXPECT_FALSE(transport->rxVideoFecEnabled());
  EXPECT_EQ(1, log.count("[VMT] set rx video fec disabled"));
  EXPECT_FALSE(first->fec.back().adaptive);
  transport->removePeer(3003);
  EXPECT_TRUE(transport->rxVideoFecEnabled());
  EXPECT_TRUE(first->fec.back().adaptive);
}

TEST_F(MediaTransportPolicies, AudienceOnlyKeepsABroadcasterOff) {
  fecMode(4);
  call.role = 1;
  start({.plainEverywhere = true});
  ASSERT_NE(nullptr, video(10, 2002));
  EXPECT_FALSE(transport->rxVideoFecEnabled());
  call.bools["rtc.nyt_rx_video_fec_audience_only"] = false;
  EXPECT_TRUE(transport->updateRxVideoFec(false));
  EXPECT_TRUE(transport->rxVideoFecEnabled());
  call.bools.clear();
  call.role = 2;
  transport->onClientRoleChanged(1, 2);
  EXPECT_TRUE(transport->rxVideoFecEnabled());
}

TEST_F(MediaTransportPolicies, FecLimitsComeFromBothValuesOrTheSettingIsAdaptive) {
  fecMode(4);
  call.role = 2;
  start({.plainEverywhere = true});
  PolicyRecordingStream* s = video(10, 2002);
  ASSERT_NE(nullptr, s);
  ServiceLogCapture log;
  struct Case {
    std::string json;
    bool set;
  };
  for (const Case& c : std::vector<Case>{{"{\"unique\": 4, \"redundant\": 2}", true},
                                         {"{\"unique\": 4}", false},
                                         {"{\"unique\": 70000, \"redundant\": 2}", false},
                                         {"{\"unique\": -1, \"redundant\": 2}", false},
                                         {"{\"unique\": 4.5, \"redundant\": 2}", false},
                                         {"[4, 2]", false},
                                         {"", false}}) {
    log.clear();
    const size_t sentLimits = s->fecLimits.size();
    transport->onRxVideoFecConfig(commons::JsonValue(c.json));
    EXPECT_EQ(c.set, transport->rxVideoFecLimitsSet()) << c.json;
    EXPECT_EQ(c.set ? 1 : 0, log.count("[VMT] set rx video fec, max unique: 4, max redundant: 2")) << c.json;
    EXPECT_EQ(c.set ? 0 : 1, log.count("[VMT] set rx video fec adaptive")) << c.json;
    EXPECT_EQ(sentLimits + (c.set ? 1 : 0), s->fecLimits.size()) << c.json;
    if (c.set) {
      EXPECT_EQ(0x00020004u, transport->rxVideoFecLimits());
      EXPECT_EQ(4, s->fecLimits.back().num_unique);
      EXPECT_EQ(2, s->fecLimits.back().num_redundancy);
    }
  }
}

TEST_F(MediaTransportPolicies, VideoRetriesFollowTheRoleAtAcceptanceAndOnARoleChange) {
  rtc::CallSignals bank;
  call.bank = &bank;
  call.ints["rtc.video.downlink_max_retry_times"] = 8;
  call.ints["rtc.video.downlink_max_retry_times_auidence"] = 16;
  start({.plainEverywhere = true});
  ServiceLogCapture log;
  PolicyRecordingStream* broadcaster = video(3, 2002);
  ASSERT_NE(nullptr, broadcaster);
  ASSERT_EQ(1u, broadcaster->retries.size());
  EXPECT_EQ(8, broadcaster->retries[0].times);
  EXPECT_FALSE(broadcaster->retries[0].fromRemote);  // sent to the peer
  call.role = 2;
  PolicyRecordingStream* audience = video(4, 3003);
  ASSERT_NE(nullptr, audience);
  ASSERT_EQ(1u, audience->retries.size());
  EXPECT_EQ(16, audience->retries[0].times);
  EXPECT_EQ(1, log.count("audience set retrys: 16(streamId: "));
  // The role change reaches the transport through the call's signal.
  bank.clientRoleChanged.emit(1, 2);
  for (PolicyRecordingStream* s : {broadcaster, audience}) {
    ASSERT_EQ(2u, s->retries.size());
    EXPECT_EQ(16, s->retries[1].times);
    EXPECT_TRUE(s->retries[1].fromRemote);  // kept by the stream itself
  }
  EXPECT_EQ(1, log.count("[VMT] audience set retrys: 16(peer: 2002, streamId: "));
  call.role = 1;
  bank.clientRoleChanged.emit(2, 1);
  EXPECT_EQ(8, broadcaster->retries.back().times);
  EXPECT_EQ(1, log.count("[VMT] client role[1] set retrys: 8(peer: 3003, streamId: "));
  // The global configuration overrides the connection's value at acceptance.
  call.globals["rtc.video.downlink_max_retry_times"] = 5;
  call.globals["rtc.video.downlink_max_retry_times_auidence"] = 3;
  PolicyRecordingStream* third = video(3, 4004);
  ASSERT_NE(nullptr, third);
  EXPECT_EQ(5, third->retries.back().times);
  transport.reset();  // leaves the bank's signal before the bank goes
}

TEST_F(MediaTransportPolicies, AudioRetriesAreAskedOfThePeerOnlyWhenSet) {
  start({.plainEverywhere = true});
  PolicyRecordingStream* silent = video(6, 2002);
  ASSERT_NE(nullptr, silent);
  EXPECT_TRUE(silent->retries.empty());
  call.ints["che.audio.downlink_max_retry_times"] = 3;
  PolicyRecordingStream* asked = video(9, 3003);
  ASSERT_NE(nullptr, asked);
  ASSERT_EQ(1u, asked->retries.size());
  EXPECT_EQ(3, asked->retries[0].times);
  EXPECT_FALSE(asked->retries[0].fromRemote);
}

TEST_F(MediaTransportPolicies, BitrateAndPaddingBoundsAreClampedAndOrdered) {
  start({.connect = false});
  transport->setBitrates(100000, 200000);
  EXPECT_TRUE(owner.bitrates.empty());  // no session yet
  ASSERT_TRUE(net->connect(*client));
  transport->attachSession(client->session());
  call.ints["rtc.max_padding_bitrate"] = -1;
  call.ints["rtc.min_padding_bitrate"] = 300000;
  transport->setBitrates(100000, 200000);
  ASSERT_EQ(1u, owner.padding.size());
  EXPECT_EQ(std::make_pair(100000, 200000), owner.bitrates.back());
  EXPECT_EQ(std::make_pair(200000, 200000), owner.padding.back());
  call.ints.clear();
  transport->setBitrates(-5, -7);
  EXPECT_EQ(std::make_pair(0, 0), owner.bitrates.back());
  EXPECT_EQ(std::make_pair(0, 0), owner.padding.back());
  call.ints["rtc.max_padding_bitrate"] = 50000;
  transport->setBitrates(0, 900000);
  EXPECT_EQ(std::make_pair(0, 50000), owner.padding.back());
}

rtc::protocol::VosTokenWillExpire mtpNotice(const std::string& token,
                                            std::vector<rtc::protocol::VosTokenEntry> entries) {
  rtc::protocol::VosTokenWillExpire n;
  n.code = 1;
  n.token = token;
  n.entries = std::move(entries);
  return n;
}

TEST_F(MediaTransportPolicies, RepeatedTokenNoticesAreDiscardedWithTheTokenMasked) {
  rtc::CallSignals bank;
  call.bank = &bank;
  start();
  std::vector<std::string> emitted;
  base::SignalReceiver receiver;
  bank.privilegeWillExpire.connect(&receiver, [&](const rtc::PrivilegeRecord& r) { emitted.push_back(r.token); });
  ServiceLogCapture log;
  const std::string token = "secret-token-value";
  const auto first = mtpNotice(token, {{1, 30, 1000}});
  edgeSend(edgeSignalling(), first);
  edgeSend(edgeSignalling(), first);
  EXPECT_EQ(1, log.count("notification is already received, discard, "));
  EXPECT_EQ(0, log.count(token));
  // Other entries: accepted; entries differing only in the u32: a repeat.
  edgeSend(edgeSignalling(), mtpNotice(token, {{1, 30, 1000}, {2, 10, 2000}}));
  edgeSend(edgeSignalling(), mtpNotice(token, {{1, 99, 1000}, {2, 77, 2000}}));
  EXPECT_EQ(2, log.count("notification is already received, discard, "));
  EXPECT_EQ(2u, call.expiringTokens.size());
  EXPECT_EQ(2u, emitted.size());
  EXPECT_EQ(2u, transport->lastTokenNotice().entries.size());
  // An empty token is refused as such.
  edgeSend(edgeSignalling(), mtpNotice("", {}));
  EXPECT_EQ(1, log.count("[VMT][ch3] notified token is empty"));
  EXPECT_EQ(2u, call.expiringTokens.size());
  transport.reset();
}

TEST_F(MediaTransportPolicies, ScrambledTokensAreDescrambledAndAnEmptyOneEndsAsEmpty) {
  start();
  ServiceLogCapture log;
  rtc::protocol::VosTokenWillExpire2 notice;
  notice.code = 2;
  std::string scrambled;
  const std::string token = "plain-token";
  ASSERT_EQ(0, rtc::VosCipher::encrypt(token.data(), static_cast<int>(token.size()), scrambled));
  notice.token = scrambled;
  notice.entries = {{1, 2, 3}};
  edgeSend(edgeSignalling(), notice);
  EXPECT_EQ((std::vector<std::string>{token}), call.expiringTokens);
  notice.token.clear();
  edgeSend(edgeSignalling(), notice);
  EXPECT_EQ(1, log.count("notified token is empty"));
  EXPECT_EQ(1u, call.expiringTokens.size());
}

}  // namespace
}  // namespace zorva::testing
