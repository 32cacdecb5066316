// The edge-server lookup client over a recording access-point client: its
// triggers, the requests it composes, how it reads answers, and its public
// address, local access point and multipath side tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "ap/ap_edge_packets.h"
#include "base/packer.h"
#include "commons/base64.h"
#include "commons/config/config_service.h"
#include "fakes/service_log_capture.h"
#include "rtc/signaling/vocs_requests.h"
#include "vocs_test_support.h"

namespace zorva::rtc {
namespace {

using vocs_test::VocsFixture;
using vocs_test::VocsFixtureOptions;
using vocs_test::vocsAnswer;
using vocs_test::vocsLbsBody;
using vocs_test::vocsLookup;

// Uses EXPECT because the function returns a value, which the ASSERT macros do not allow. After a
// failed unpack the test goes on with whatever the request holds.
ap::UniLbsRequest vocsDecodeLookup(const std::string& body) {
  ap::UniLbsRequest r;
  EXPECT_TRUE(ap::unpackApMessage(body, r));
  return r;
}

// ---- triggers ----------------------------------------------------------------

using VocsClientTest = VocsFixture;

// The stored event takes the place of an answer: its vendor id 9 goes into the call, its server
// list goes out unchanged, and neither kind of send is used.
TEST_F(VocsClientTest, ValidPreAllocationEmitsItsStoredEventAndAsksNobody) {
  signal::VocsEventData stored;
  stored.vid = 9;
  stored.code = 0;
  stored.ticket = "pre-ticket";
  stored.vosList.push_back({0, "10.1.1.1", 4000, "pre-ticket", 0});
  call_.preAllocated = stored;
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(9u, call_.vid);
  EXPECT_EQ("10.1.1.1", events_[0].data.vosList.at(0).ip);
  EXPECT_TRUE(main().listSends.empty());
  EXPECT_TRUE(main().singleSends.empty());
}

// One refused call of OpenChannels(). `creating` chooses between the create and the find path,
// `expected` is the returned code and `logPart` a piece of the line that must be logged once.
struct VocsOpenCase {
  const char* name;
  bool creating;
  std::string channel;
  std::string key;
  std::string appId;
  int32_t link;
  uint8_t localOnly;
  int expected;
  const char* logPart;
};

// The fixture supplies the client and its recorders, WithParamInterface supplies GetParam(). The
// same pairing serves the other table tests below.
class VocsOpenChannels : public VocsFixture, public ::testing::WithParamInterface<VocsOpenCase> {};

// Calls OpenChannels() directly, as a signal would hide the returned code. A refusal shows in that
// code and in the log; it raises no event.
TEST_P(VocsOpenChannels, RefusesWithItsCodeAndSendsNothing) {
  const VocsOpenCase& c = GetParam();
  zorva::testing::ServiceLogCapture logs;
  call_.channel = c.channel;
  call_.key = c.key;
  call_.link = c.link;
  call_.local.localOnly = c.localOnly;
  VocsFixtureOptions options;
  options.appId = c.appId;
  make(options);
  EXPECT_EQ(c.expected, client_->OpenChannels(c.creating));
  EXPECT_TRUE(main().listSends.empty());
  EXPECT_TRUE(main().singleSends.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(1, logs.count(c.logPart));
}

// Each row spoils one condition and keeps the rest valid, so the code can be traced to it. Link
// status 3 gives -20 on both paths. The last row asks for local access points alone while the
// address list is empty. The log parts are compared as literal text, so rewording a message in the
// client breaks its row.
INSTANTIATE_TEST_SUITE_P(
    VocsClient, VocsOpenChannels,
    ::testing::Values(
        VocsOpenCase{"EmptyChannel", true, "", "k", "a", 2, 0, -102,
                     "[CONN-1][vocs] uid:1234 invalid channel name to create channel"},
        VocsOpenCase{"EmptyKey", true, "room", "", "a", 2, 0, -101,
                     "invalid app ID or token to create channel"},
        VocsOpenCase{"FindWithoutAppId", false, "room", "k", "", 2, 0, -101,
                     "[CONN-1][vocs] uid:1234 app id must be specified"},
        VocsOpenCase{"JoinAborted", true, "room", "k", "a", 3, 0, -20,
                     "login strategy aborted, opening channel stop"},
        VocsOpenCase{"FindAborted", false, "room", "k", "a", 3, 0, -20,
                     "login strategy aborted, opening channel stop"},
        VocsOpenCase{"LocalOnlyWithoutAddresses", true, "room", "k", "a", 2, 1, -20,
                     "open channel with empty ap address, will ingnore"}),
    [](const ::testing::TestParamInfo<VocsOpenCase>& info) { return info.param.name; });

// The local address list is filled, so a local client could be made; the aborted status has to
// stop the refresh before that point. The single entry in logs_ belongs to the main client.
TEST_F(VocsClientTest, AbortedLoginStrategyAlsoStopsTheLocalSetup) {
  call_.local.entryList = {"10.2.2.2"};
  call_.link = 3;
  make();
  client_->onRefreshVosList(HeavyReconnectionReason{0});
  EXPECT_FALSE(client_->hasLocalApClientForTest());
  EXPECT_EQ(1u, logs_.size());
  EXPECT_TRUE(main().listSends.empty());
}

// With localOnly set, the join goes out as one single send of the local client and the main client
// stays silent.
TEST_F(VocsClientTest, LocalOnlyConfigurationAsksOnlyTheLocalAccessPoint) {
  call_.local.localOnly = 1;
  call_.local.entryList = {"10.2.2.2"};
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  EXPECT_TRUE(main().listSends.empty());
  ASSERT_EQ(1u, localAp().singleSends.size());
  EXPECT_EQ(ap::kUniLbsRequestUri, localAp().singleSends[0].uri);
  const ap::UniLbsRequest sent = vocsDecodeLookup(localAp().singleSends[0].body);
  // Detail 505 marks the request as one for a local access point. The same key in an answer marks
  // the answer as local.
  EXPECT_EQ(1u, sent.detail.count(505));
}

TEST_F(VocsClientTest, TdsOnJoinGoesWithTheLookupInOneSendLookupFirst) {
  set(kRtcEnableTdsRequestOnJoin, true);
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  // The find lookup follows the join on the same client, so both modes are checked for the added
  // request.
  client_->onFindVos();
  ASSERT_EQ(2u, main().listSends.size());
  // The checks go by position: the lookup must be entry 0 and the remote configuration request,
  // service 6 with uri 16, entry 1.
  for (const auto& requests : main().listSends) {
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(ap::kUniLbsRequestUri, requests[0].uri);
    EXPECT_EQ(1u, requests[0].serviceId);
    EXPECT_EQ(6u, requests[1].serviceId);
    EXPECT_EQ(16u, requests[1].uri);
  }
}

// Three lookups are expected in the end: one from the join, one from the network change with
// reason 7 and one from the transport change with reason 8.
TEST_F(VocsClientTest, NetworkAndTransportChangesRestartTheLookupWithTheirReasons) {
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  // Forgets what was recorded up to the join, so the one `true` below can be put down to the
  // network change.
  apListInits_.clear();
  client_->updateWanIp("1.1.1.1", VocsClient::kWanSeenByAccessPoint);
  call_.bank.networkInformationChanged.emit(1, 1, 2);
  EXPECT_EQ(std::vector<bool>{true}, apListInits_);
  // Addresses seen on the old network say nothing about the new one, so the network change empties
  // the lists.
  EXPECT_TRUE(client_->wanIps().empty());
  EXPECT_EQ(std::vector<int>{7}, heavy_);
  transportChanged_.emit(0);
  EXPECT_EQ((std::vector<int>{7, 8}), heavy_);
  EXPECT_EQ(3u, main().listSends.size());
}

// The client remembers which kind of lookup it ran last. After a find, a network change repeats
// the find, recognisable by detail 501, and reports no reconnection reason.
TEST_F(VocsClientTest, NetworkChangeInFindModeRunsAFindLookup) {
  make();
  client_->onFindVos();
  call_.bank.networkInformationChanged.emit(1, 1, 2);
  ASSERT_EQ(2u, main().listSends.size());
  EXPECT_EQ(1u, vocsDecodeLookup(main().listSends[1][0].body).detail.count(501));
  EXPECT_TRUE(heavy_.empty());
}

// Without a joined call there is no session to renew, so the refresh falls back to a full lookup.
// That one goes out as a list send, unlike the single send of a real refresh.
TEST_F(VocsClientTest, RefreshTicketWhileNotJoinedRunsAReasonZeroLookup) {
  make();
  client_->refreshTicket("fresh", std::vector<::commons::network::AddressTuple>{}, false);
  EXPECT_EQ(1u, main().listSends.size());
  EXPECT_TRUE(main().singleSends.empty());
  EXPECT_TRUE(heavy_.empty());
}

// The refresh names service 17 because the client kind option is on. The server address is built
// with an explicit length of 4, since its zero bytes would otherwise end the text after the first
// byte.
TEST_F(VocsClientTest, RefreshTicketWhileJoinedSendsTheRefreshRequest) {
  call_.isJoined = true;
  call_.account = "alice";
  VocsFixtureOptions options;
  options.clientKind = true;
  make(options);
  ::commons::network::AddressTuple server{std::string("\x0a\x00\x00\x01", 4), 4000};
  client_->refreshTicket("fresh", {server}, false);
  ASSERT_EQ(1u, main().singleSends.size());
  EXPECT_EQ(20u, main().singleSends[0].uri);
  EXPECT_EQ(17u, main().singleSends[0].serviceId);
  ap::ApEdgeRequestPacket sent;
  ASSERT_TRUE(ap::unpackApMessage(main().singleSends[0].body, sent));
  EXPECT_EQ(std::vector<uint32_t>{17}, sent.serviceIds);
  // Two fields carry something other than their names say: `ts` holds the local uid 1234 and
  // `user` the channel name.
  EXPECT_EQ(1234u, sent.ts);
  EXPECT_EQ("fresh", sent.token);
  EXPECT_EQ("room", sent.user);
  EXPECT_EQ(std::vector<::commons::network::AddressTuple>{server}, sent.addresses);
  EXPECT_EQ("alice", sent.details.at(6));
  // The local route without a local client sends nothing.
  client_->refreshTicket("fresh", {server}, true);
  EXPECT_EQ(1u, main().singleSends.size());
}

// One result of a certificate check. `code` is compared just in the rows that expect an event.
struct VocsCertCase {
  const char* name;
  int result;
  bool emits;
  int32_t code;
};

class VocsCertFailures : public VocsFixture, public ::testing::WithParamInterface<VocsCertCase> {};

// Known results map to consecutive codes, 65999 plus the result. Results outside the range raise
// no event, yet with the retry option off both clients are stopped all the same.
TEST_P(VocsCertFailures, EmitOnlyKnownResultsAndStopBothClientsWhenConfigured) {
  const VocsCertCase& c = GetParam();
  set(kRtcDisableRetryWhenCertFail, true);
  // Without a local address the join would create no local client, and there would be no second
  // stop to count.
  call_.local.entryList = {"10.2.2.2"};
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  // Earlier steps may have stopped the clients already, so the test compares with the counts taken
  // here and not with zero.
  const int mainStops = main().stops;
  const int localStops = localAp().stops;
  const ip::sockaddr_t server = ip::parseAddress("127.0.0.1", 8443);
  client_->OnCertVerifyFailed(server, c.result);
  ASSERT_EQ(c.emits ? 1u : 0u, events_.size());
  if (c.emits) {
    EXPECT_EQ(c.code, events_[0].data.code);
    EXPECT_EQ("127.0.0.1:8443", events_[0].server);
    EXPECT_EQ(0, events_[0].data.serverCode);
  }
  EXPECT_EQ(mainStops + 1, main().stops);
  EXPECT_EQ(localStops + 1, localAp().stops);
}

// Both ends of the range and their neighbours: 1 gives 66000 and 11 gives 66010, while 0 and 12
// lie just outside.
INSTANTIATE_TEST_SUITE_P(
    VocsClient, VocsCertFailures,
    ::testing::Values(VocsCertCase{"First", 1, true, 66000}, VocsCertCase{"Last", 11, true, 66010},
                      VocsCertCase{"Zero", 0, false, 0}, VocsCertCase{"Twelve", 12, false, 0}),
    [](const ::testing::TestParamInfo<VocsCertCase>& info) { return info.param.name; });

// The event reports how many addresses were tried, here two. The request timeout that follows adds
// no second event check; it is looked at through the activity test count.
TEST_F(VocsClientTest, WaitingTimeoutEmits104WithTheAddressesTried) {
  make();
  const std::vector<ip::sockaddr_t> tried{ip::parseAddress("127.0.0.1", 1),
                                          ip::parseAddress("127.0.0.2", 2)};
  client_->OnWaitingTimeout(tried, 2000);
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(vocs_code::kWaitingTimeout, events_[0].data.code);
  EXPECT_EQ(2u, events_[0].serverListSize);
  client_->OnRequestTimeout();
  EXPECT_EQ(1, activityTests_);
}

// The options must be in the store before make(), because the constructor reads them and passes
// them to the main client. The empty apListInits_ shows that construction alone does not
// initialise the access point list.
TEST_F(VocsClientTest, ConstructionConfiguresTheMainClientFromTheStore) {
  set(kRtcConnectionTimeoutPeriod, 7000);
  set(kRtcVocsList, commons::StringList{"127.0.0.9"});
  set(kRtcVocsPort, static_cast<uint16_t>(9999));
  make();
  EXPECT_EQ(7000, main().timeoutMs);
  EXPECT_EQ(0, main().policy);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.9"}, main().servers);
  EXPECT_EQ(9999, main().port);
  EXPECT_TRUE(apListInits_.empty());
}

// The slot destroys the client while OnWaitingTimeout() is still on the stack. Whatever runs after
// the emit must therefore keep off the client's members. The recorded log outlives the client and
// can still tell that it was released.
TEST_F(VocsClientTest, ReleasedInsideItsOwnEventSlot) {
  make();
  vocsEvent_.connect(nullptr, [this](const signal::VocsEventData&) { client_.reset(); });
  client_->OnWaitingTimeout({}, 2000);
  EXPECT_EQ(nullptr, client_);
  EXPECT_TRUE(logs_.at(0)->released);
}

// ---- requests ----------------------------------------------------------------

using VocsRequestsTest = VocsFixture;

// A find lookup has no channel, uid or token of a call yet, so the application id travels in the
// token field.
TEST_F(VocsRequestsTest, FindLookupCarriesTheApplicationIdAndNoJoinDetails) {
  make();
  client_->onFindVos();
  ASSERT_EQ(1u, main().listSends.size());
  EXPECT_EQ(1u, main().listSends[0][0].serviceId);
  const ap::UniLbsRequest r = vocsDecodeLookup(main().listSends[0][0].body);
  EXPECT_EQ(std::vector<uint32_t>{1}, r.serviceIds);
  EXPECT_EQ("app-1", r.token);
  EXPECT_EQ("", r.channelName);
  EXPECT_EQ(0u, r.uid);
  // Detail 501 counts by being there; its value is empty.
  EXPECT_EQ("", r.detail.at(501));
  for (uint32_t absent : {5u, 6u, 7u, 9u, 12u}) EXPECT_EQ(0u, r.detail.count(absent)) << absent;
  const ap::ApDetailMap expected{{11, "GLOBAL"}, {14, "1"},         {16, "0"},
                                 {17, "1"},      {22, "GLOBAL"},    {29, "2.2.2"},
                                 {30, "Linux/6.1"}, {31, "x86_64"}, {35, "1"},
                                 {501, ""}};
  // Compares the whole map, so a detail that is added or lost fails here even if no check above
  // names it.
  EXPECT_EQ(expected, r.detail);
}

// The counterpart of the find lookup: token, channel and uid come from the call, detail 6 is its
// account, 7 its bitrate and 9 its role, while 501 must be missing.
TEST_F(VocsRequestsTest, JoinLookupCarriesTheCallAndItsRole) {
  set(kRtcEnableSecureTokenValidation, true);
  call_.account = "alice";
  make();
  client_->updateWanIp("1.1.1.1", VocsClient::kWanSeenByAccessPoint);
  client_->updateWanIp("2.2.2.2", VocsClient::kWanSeenByEdgeServer);
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  const ap::UniLbsRequest r = vocsDecodeLookup(main().listSends.at(0).at(0).body);
  EXPECT_EQ("token-1", r.token);
  EXPECT_EQ("room", r.channelName);
  EXPECT_EQ(1234u, r.uid);
  // Detail 5 is a JSON text with one list per observer: the addresses seen by access points and
  // those seen by edge servers.
  EXPECT_EQ("{\"vocs_ip\":[\"1.1.1.1\"],\"vos_ip\":[\"2.2.2.2\"]}", r.detail.at(5));
  EXPECT_EQ("alice", r.detail.at(6));
  EXPECT_EQ("48", r.detail.at(7));
  EXPECT_EQ("1", r.detail.at(9));
  EXPECT_EQ("1", r.detail.at(12));
  EXPECT_EQ(0u, r.detail.count(501));
}

// Role 2 reports bitrate 0 although the call still says 48. Details without content, the account
// and the public addresses, are left out and not sent empty.
TEST_F(VocsRequestsTest, AudienceReportsBitrateZeroAndNoAccountWithoutOne) {
  call_.role = 2;
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  const ap::UniLbsRequest r = vocsDecodeLookup(main().listSends.at(0).at(0).body);
  EXPECT_EQ("0", r.detail.at(7));
  EXPECT_EQ("2", r.detail.at(9));
  EXPECT_EQ("2", r.detail.at(17));
  EXPECT_EQ(0u, r.detail.count(6));
  EXPECT_EQ(0u, r.detail.count(5));
}

// The service stands twice in a request, in the envelope and in the packed body, and the two must
// agree: 17 for the join, 1 for the find even with the switch on.
TEST_F(VocsRequestsTest, ClientKindSwitchSends17ForJoinsOnly) {
  VocsFixtureOptions options;
  options.clientKind = true;
  make(options);
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  client_->onFindVos();
  ASSERT_EQ(2u, main().listSends.size());
  EXPECT_EQ(17u, main().listSends[0][0].serviceId);
  EXPECT_EQ(std::vector<uint32_t>{17}, vocsDecodeLookup(main().listSends[0][0].body).serviceIds);
  EXPECT_EQ(1u, main().listSends[1][0].serviceId);
  EXPECT_EQ(std::vector<uint32_t>{1}, vocsDecodeLookup(main().listSends[1][0].body).serviceIds);
}

// `expected` is the text of detail 16, and `chorusLines` counts the log line that the chorus
// branch writes.
struct VocsLatencyCase {
  const char* name;
  int level;
  int32_t scenario;
  const char* expected;
  int chorusLines;
};

class VocsLatency : public VocsFixture, public ::testing::WithParamInterface<VocsLatencyCase> {};

// The level is looked at before the scenario. Level 1 in scenario 7 gives "2" and writes no chorus
// line, so the second test was not reached; with level 0 the same scenario gives "1" and one line.
TEST_P(VocsLatency, ClassFollowsLevelThenScenario) {
  const VocsLatencyCase& c = GetParam();
  zorva::testing::ServiceLogCapture logs;
  set(kRtcAudienceLatencyLevel, c.level);
  call_.scenario = c.scenario;
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  EXPECT_EQ(c.expected, vocsDecodeLookup(main().listSends.at(0).at(0).body).detail.at(16));
  EXPECT_EQ(c.chorusLines, logs.count("unilbs request: it is chorus"));
}

INSTANTIATE_TEST_SUITE_P(
    VocsRequests, VocsLatency,
    ::testing::Values(VocsLatencyCase{"LevelOneInChorus", 1, 7, "2", 0},
                      VocsLatencyCase{"ChorusAlone", 0, 7, "1", 1},
                      VocsLatencyCase{"Neither", 0, 0, "0", 0}),
    [](const ::testing::TestParamInfo<VocsLatencyCase>& info) { return info.param.name; });

// The find lookup with default options has neither detail 25 nor 26, as its full map comparison
// shows; client type 66 brings in both.
TEST_F(VocsRequestsTest, ClientType66AddsApplicationAndProduct) {
  set(kRtcClientType, 66);
  make();
  client_->onFindVos();
  const ap::UniLbsRequest r = vocsDecodeLookup(main().listSends.at(0).at(0).body);
  EXPECT_EQ("app-1", r.detail.at(25));
  EXPECT_EQ("PYX2", r.detail.at(26));
}

// One client serves both rounds, so the account has to be read anew for each request. With an
// empty account the key is absent, not present with an empty value.
TEST_F(VocsRequestsTest, RemoteConfigurationRequestHasUserAccountOnlyWithOne) {
  make();
  for (const std::string account : {"", "alice"}) {
    call_.account = account;
    ap::AccessPointGenericRequest out;
    client_->GenerateTdsRequest(&out);
    EXPECT_EQ(6u, out.serviceId);
    EXPECT_EQ(16u, out.uri);
    commons::RemoteConfigRequest r;
    ASSERT_TRUE(ap::unpackApMessage(out.body, r));
    EXPECT_EQ(std::vector<uint32_t>{6}, r.service_types);
    EXPECT_EQ(1, r.trailer);
    EXPECT_EQ("call-1", r.details.at("session_id"));
    EXPECT_EQ("room", r.details.at("channel_name"));
    EXPECT_EQ("1234", r.details.at("uid"));
    EXPECT_EQ("x86_64", r.details.at("device"));
    EXPECT_EQ(account.empty() ? 0u : 1u, r.details.count("user_account"));
  }
  // A null output is accepted by both composing functions. There is nothing to compare; the test
  // passes by coming back from the calls.
  client_->GenerateTdsRequest(nullptr);
  client_->composeUniLbsRequest(nullptr, true);
}

// Unpacks the ticket in the order it was packed, so a field moved or resized shows up at once.
TEST(VocsRequests, SelfMadeTicketDecodesFieldByField) {
  const std::string ticket = makeVosSelfTicket(5, "abc");
  const std::string bytes = commons::base64DecodeToString(ticket);
  ::commons::unpacker up(bytes.data(), bytes.size());
  const uint16_t length = up.popUint16();
  // The length counts neither itself nor the closing 16-bit field. For "abc" the packet has 29
  // bytes and the length says 25.
  ASSERT_EQ(bytes.size(), 2u + length + 2u);
  EXPECT_EQ(1, up.popUint16());  // service
  EXPECT_EQ(7, up.popUint16());  // uri
  EXPECT_EQ(5u, up.popUint32());
  EXPECT_EQ(0u, up.popUint32());
  EXPECT_EQ(0u, up.popUint32());
  EXPECT_EQ(0u, up.popUint32());
  EXPECT_EQ("abc", up.popString());
  EXPECT_EQ(0, up.popUint16());
  EXPECT_TRUE(up.ok());
  // Together with ok() this proves that the fields above account for all bytes, with none missing
  // and none left over.
  EXPECT_EQ(0u, up.remaining());
}

// Base64 turns three bytes into four characters. A name of 31 gives 57 bytes, 19 groups and
// exactly 76 characters, after which the break comes. A name of 20 gives 46 bytes and 64
// characters, which stay on one line.
TEST(VocsRequests, LongChannelNamesBreakTheTicketAfter76Characters) {
  // 26 bytes besides the name: 57 bytes complete a nineteenth group.
  const std::string at31 = makeVosSelfTicket(5, std::string(31, 'c'));
  // Must hold before the next line, since substr() throws when its start lies behind the end of
  // the text.
  ASSERT_GE(at31.size(), 78u);
  EXPECT_EQ("\r\n", at31.substr(76, 2));
  const std::string short20 = makeVosSelfTicket(5, std::string(20, 'c'));
  EXPECT_EQ(std::string::npos, short20.find("\r\n"));
}

// ---- answers -----------------------------------------------------------------

using VocsAnswersTest = VocsFixture;

// The request is not finished with this answer, as the lookup sent along with it is still open.
// `done` starts as true so that the false has to come from the client.
TEST_F(VocsAnswersTest, RemoteConfigurationAnswerGoesToTheConfigurationServiceOnly) {
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  bool done = true;
  client_->OnPacket(nullptr, vocsAnswer(6, 2, "tds-body"), &done);
  EXPECT_FALSE(done);
  EXPECT_EQ(1, tdsForwarded_);
  EXPECT_TRUE(events_.empty());
  // Answered once: later copies are not handed on.
  client_->OnPacket(nullptr, vocsAnswer(6, 2, "tds-body"), &done);
  EXPECT_EQ(1, tdsForwarded_);
}

// A refresh answer is told from a lookup answer by uri 11. The reported code is 20005 from the
// envelope, not the 3 inside the packed body.
TEST_F(VocsAnswersTest, TicketRefreshAnswerEmitsOnlyTheRenewal) {
  make();
  ap::ApEdgeResponsePacket refreshed;
  refreshed.code = 3;
  refreshed.ticket = "new-ticket";
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(17, 11, ap::packApMessage(refreshed), 20005), &done);
  EXPECT_TRUE(done);
  ASSERT_EQ(1u, renewals_.size());
  EXPECT_EQ(20005u, renewals_[0].code);
  EXPECT_EQ("new-ticket", renewals_[0].ticket);
  EXPECT_EQ(17, renewals_[0].service);
  EXPECT_TRUE(events_.empty());
}

// The flag belongs to the first lookup answer of the client: 1 when the remote configuration had
// arrived before it. The answer after the second join carries 0.
TEST_F(VocsAnswersTest, FirstLookupAnswerTellsWhetherTheRemoteConfigurationCameFirst) {
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(6, 2, "tds"), &done);
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1))), &done);
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1))), &done);
  ASSERT_EQ(2u, events_.size());
  EXPECT_EQ(1, events_[0].data.receiveChannelTds);
  EXPECT_EQ(0, events_[1].data.receiveChannelTds);
}

// The opposite order to the test before: no remote configuration yet, so the flag is 2. The
// remaining checks go through the event of a plain successful join answer.
TEST_F(VocsAnswersTest, FirstLookupAnswerBeforeTheRemoteConfigurationCarries2) {
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(2))), &done);
  ASSERT_EQ(1u, events_.size());
  const signal::VocsEventData& e = events_[0].data;
  EXPECT_TRUE(done);
  EXPECT_EQ(2, e.receiveChannelTds);
  EXPECT_EQ(vocs_code::kOk, e.code);
  EXPECT_EQ(77u, e.cid);
  EXPECT_EQ(1234u, e.uid);
  EXPECT_EQ(1u, e.totalAnswers);
  EXPECT_EQ(1u, e.cycleAnswers);
  EXPECT_EQ(42u, e.responseTime);
  EXPECT_EQ(1u, e.connectType);
  EXPECT_EQ(1u, e.apClientVersion);
  EXPECT_EQ(2u, e.apServerType);
  EXPECT_TRUE(e.clientKindFlag);
  EXPECT_EQ("ticket-1", e.ticket);
  ASSERT_EQ(2u, e.vosList.size());
  EXPECT_EQ("10.0.0.2", e.vosList[1].ip);
  // A join answer keeps the port the server sent. The find answer in the next test does not.
  EXPECT_EQ(4000, e.vosList[1].port);
  EXPECT_EQ("ticket-1", e.vosList[1].ticket);
  EXPECT_FALSE(client_->requestInFlight());
  EXPECT_EQ(1700000000123u, call_.serverTs);
}

// Detail 501 in the answer marks it as one to a find lookup. Both ids then have all bits set, the
// answer counts in the total but not in the cycle, and the ports received are replaced by 5888.
TEST_F(VocsAnswersTest, RefreshAnswerHasNoIdsNoCycleCountAndPort5888) {
  make();
  client_->onFindVos();
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(1, 2, vocsLbsBody(vocsLookup(2, {{501, ""}}))), &done);
  ASSERT_EQ(1u, events_.size());
  const signal::VocsEventData& e = events_[0].data;
  EXPECT_EQ(0xFFFFFFFFu, e.cid);
  EXPECT_EQ(0xFFFFFFFFu, e.uid);
  EXPECT_EQ(0u, e.cycleAnswers);
  EXPECT_EQ(1u, e.totalAnswers);
  EXPECT_EQ(0u, e.vid);
  EXPECT_FALSE(e.clientKindFlag);
  ASSERT_EQ(2u, e.vosList.size());
  for (const auto& v : e.vosList) EXPECT_EQ(5888, v.port);
}

// The two servers of the answer give way to the one configured server. Its ticket is made locally
// from vendor id 5 and the channel name, or taken from the answer once the second option is set.
// That option is changed on a living client, so it must be read per answer.
TEST_F(VocsAnswersTest, ConfiguredServersReplaceTheAnswersWithTheirOwnOrTheAnswersTicket) {
  set(kRtcVosList, commons::StringList{"10.9.9.9:5000"});
  make();
  call_.vid = 5;
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(2))), &done);
  set(kRtcVosListWithTicket, true);
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(2))), &done);
  ASSERT_EQ(2u, events_.size());
  ASSERT_EQ(1u, events_[0].data.vosList.size());
  EXPECT_EQ("10.9.9.9", events_[0].data.vosList[0].ip);
  EXPECT_EQ(5000, events_[0].data.vosList[0].port);
  EXPECT_EQ(makeVosSelfTicket(5, "room"), events_[0].data.vosList[0].ticket);
  EXPECT_EQ("ticket-1", events_[1].data.vosList.at(0).ticket);
}

// `detail` is the raw text of detail 36 and `expected` the port the first server must get, with 0
// for none.
struct VocsDetail36Case {
  const char* name;
  uint32_t service;
  std::string detail;
  uint16_t expected;
};

class VocsDetail36 : public VocsFixture, public ::testing::WithParamInterface<VocsDetail36Case> {};

// Service 1 takes member "100" and service 17 member "101". The text speaks of "0" alone, and the
// second server stays without a port. An unusable text costs the port and not the answer, so one
// event comes in all rows.
TEST_P(VocsDetail36, ObfuscationPortOnlyFromAValidMemberOfTheClientKind) {
  const VocsDetail36Case& c = GetParam();
  make();
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(c.service, 2, vocsLbsBody(vocsLookup(2, {{36, c.detail}}))),
                    &done);
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(c.expected, events_[0].data.vosList.at(0).obfuscationPort);
  EXPECT_EQ(0, events_[0].data.vosList.at(1).obfuscationPort);
}

// Ports must be whole decimal texts within 16 bits. 70000 would turn into 4464 if it were merely
// cut to 16 bits, so its row expects 0. The last rows cover a number in place of a text, text that
// is not JSON, and JSON that is not an object.
INSTANTIATE_TEST_SUITE_P(
    VocsAnswers, VocsDetail36,
    ::testing::Values(
        VocsDetail36Case{"Nyt100", 1, R"({"0":{"100":"8443","101":"9000"}})", 8443},
        VocsDetail36Case{"Udp101", 17, R"({"0":{"100":"8443","101":"9000"}})", 9000},
        VocsDetail36Case{"Negative", 1, R"({"0":{"100":"-1"}})", 0},
        VocsDetail36Case{"TrailingText", 1, R"({"0":{"100":"8443x"}})", 0},
        VocsDetail36Case{"AboveU16", 1, R"({"0":{"100":"99999"}})", 0},
        VocsDetail36Case{"Wraps", 1, R"({"0":{"100":"70000"}})", 0},
        VocsDetail36Case{"NumberNotText", 1, R"({"0":{"100":8443}})", 0},
        VocsDetail36Case{"NotJson", 1, "{not json", 0},
        VocsDetail36Case{"NotObject", 1, "[1,2]", 0}),
    [](const ::testing::TestParamInfo<VocsDetail36Case>& info) { return info.param.name; });

// Three answers give two events. Once a local answer has been heard, the public one after it is
// dropped for the rest of the cycle. `localAp` counts the local answers, 1 and then 2, and is 0
// for a public answer in a new cycle.
TEST_F(VocsAnswersTest, LocalAnswersTakePrecedenceInTheirCycle) {
  call_.local.entryList = {"10.2.2.2"};
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1, {{505, ""}, {2, "isp"}}))),
                    &done);
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1))), &done);
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1, {{505, ""}}))), &done);
  ASSERT_EQ(2u, events_.size());
  EXPECT_EQ(1u, events_[0].data.localAp);
  EXPECT_EQ("isp", events_[0].data.ispName);
  EXPECT_EQ(2u, events_[1].data.localAp);
  // A new cycle hears the public access points again.
  client_->onRefreshVosList(HeavyReconnectionReason{0});
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1))), &done);
  ASSERT_EQ(3u, events_.size());
  EXPECT_EQ(0u, events_[2].data.localAp);
}

// `apCode` is the code in the envelope, `event` the code reported, `done` whether the request is
// over and `link` the status the call is left with.
struct VocsCodeCase {
  const char* name;
  uint32_t apCode;
  bool detail14;
  int32_t event;
  bool done;
  int32_t link;
};

class VocsErrorCodes : public VocsFixture, public ::testing::WithParamInterface<VocsCodeCase> {};

// Except for the retry, an error ends the request and moves the link status from 2 to 3, which is
// the value that makes later lookups refuse to start.
TEST_P(VocsErrorCodes, MapToEventCodesAndAbortOnlyRealErrors) {
  const VocsCodeCase& c = GetParam();
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  ap::ApDetailMap detail;
  if (c.detail14) detail[14] = "1";
  bool done = true;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1, detail)), c.apCode),
                    &done);
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(c.event, events_[0].data.code);
  // The code is kept without its ten-thousands: 20005 is reported as 5.
  EXPECT_EQ(static_cast<int32_t>(c.apCode % 10000), events_[0].data.serverCode);
  EXPECT_EQ(c.done, done);
  EXPECT_EQ(c.link, call_.link);
  // A refused answer is not counted among the answers received.
  EXPECT_EQ(0u, events_[0].data.totalAnswers);
}

// Detail 14 turns 1003 into a retry, but does nothing for code 14. Event code 103 appears both for
// the retry and for code 19, so the event alone does not tell whether the lookup goes on; `done`
// and the link status do.
INSTANTIATE_TEST_SUITE_P(
    VocsAnswers, VocsErrorCodes,
    ::testing::Values(VocsCodeCase{"RetryDetail14", 1003, true, 103, false, 2},
                      VocsCodeCase{"Code1003WithoutDetail", 1003, false, 105, true, 3},
                      VocsCodeCase{"Code14", 14, false, 101, true, 3},
                      VocsCodeCase{"Code14WithDetail14", 14, true, 101, true, 3},
                      VocsCodeCase{"Code7", 7, false, 102, true, 3},
                      VocsCodeCase{"Code19", 19, false, 103, true, 3},
                      VocsCodeCase{"Code10", 10, false, 109, true, 3},
                      VocsCodeCase{"Code13", 13, false, 109, true, 3},
                      VocsCodeCase{"Code9", 9, false, 110, true, 3},
                      VocsCodeCase{"Code23", 23, false, 65541, true, 3},
                      VocsCodeCase{"ServiceTypeCode5", 20005, false, 110, true, 3}),
    [](const ::testing::TestParamInfo<VocsCodeCase>& info) { return info.param.name; });

// The same code 14 aborts a joined lookup in the table above. After a find the event still comes,
// but the link status stays at 2, so a later join is not blocked.
TEST_F(VocsAnswersTest, FindLookupErrorsLeaveTheLinkStatus) {
  make();
  client_->onFindVos();
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(1, 2, vocsLbsBody(vocsLookup(1, {{501, ""}})), 14), &done);
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(101, events_[0].data.code);
  EXPECT_EQ(2, call_.link);
}

// An answer that is wrong in one respect: its body, its service or its uri.
struct VocsBadAnswerCase {
  const char* name;
  uint32_t service;
  uint16_t uri;
  bool emptyBody;
};

class VocsInvalidAnswers : public VocsFixture,
                           public ::testing::WithParamInterface<VocsBadAnswerCase> {};

// `done` starts as true and must still be true, as an ignored answer leaves it alone. The three
// outputs, event, renewal and forwarded configuration, are all checked to stay empty.
TEST_P(VocsInvalidAnswers, AreLoggedAndIgnored) {
  const VocsBadAnswerCase& c = GetParam();
  make();
  bool done = true;
  // The body is a valid lookup answer unless the row asks for an empty one, so the refusal comes
  // from the service or the uri.
  const std::string body = c.emptyBody ? "" : vocsLbsBody(vocsLookup(1));
  client_->OnPacket(nullptr, vocsAnswer(c.service, c.uri, body), &done);
  EXPECT_TRUE(done);
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(renewals_.empty());
  EXPECT_EQ(0, tdsForwarded_);
}

INSTANTIATE_TEST_SUITE_P(VocsAnswers, VocsInvalidAnswers,
                         ::testing::Values(VocsBadAnswerCase{"EmptyBody", 17, 2, true},
                                           VocsBadAnswerCase{"Service5", 5, 2, false},
                                           VocsBadAnswerCase{"Service0", 0, 2, false},
                                           VocsBadAnswerCase{"Uri3", 17, 3, false},
                                           VocsBadAnswerCase{"Uri12", 1, 12, false}),
                         [](const ::testing::TestParamInfo<VocsBadAnswerCase>& info) {
                           return info.param.name;
                         });

// A half-read answer must not pass on the addresses that happened to be complete: the list is
// empty at every cut. The damage counts as a passing failure, so the request goes on and the link
// status stays 2.
TEST_F(VocsAnswersTest, TruncatedBodiesGive103AndARetry) {
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  const std::string whole = vocsLbsBody(vocsLookup(3, {{1, "8.8.8.8"}}));
  // Starts at 1 because an empty body is ignored without an event, which the ASSERT below would
  // take for a failure.
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    // Each round expects exactly one event of its own.
    events_.clear();
    bool done = true;
    client_->OnPacket(nullptr, vocsAnswer(17, 2, whole.substr(0, cut)), &done);
    ASSERT_EQ(1u, events_.size()) << cut;
    EXPECT_EQ(vocs_code::kNoServer, events_[0].data.code) << cut;
    EXPECT_TRUE(events_[0].data.vosList.empty()) << cut;
    EXPECT_FALSE(done) << cut;
  }
  EXPECT_EQ(2, call_.link);
}

// An address is four bytes for IPv4 or sixteen for IPv6. Entries of 0, 5 and 17 bytes are passed
// over one by one and reading goes on, so the IPv6 entry behind them still arrives with its port.
TEST_F(VocsAnswersTest, AddressesOfOtherLengthsAreSkipped) {
  make();
  ap::UniLbsResponse lbs = vocsLookup(1);
  for (size_t length : {0u, 5u, 17u}) lbs.servers.push_back({std::string(length, '\x01'), 80});
  ap::EdgeServiceAddress v6{std::string(15, '\0') + "\x01", 443};
  lbs.servers.push_back(v6);
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(lbs)), &done);
  ASSERT_EQ(1u, events_.size());
  ASSERT_EQ(2u, events_[0].data.vosList.size());
  EXPECT_EQ("10.0.0.1", events_[0].data.vosList[0].ip);
  EXPECT_EQ("::1", events_[0].data.vosList[1].ip);
  EXPECT_EQ(443, events_[0].data.vosList[1].port);
}

// Zero entries are filtered one by one, so a usable address beside them survives and the answer
// stays good.
TEST_F(VocsAnswersTest, AllZeroAddressesAreDropped) {
  make();
  ap::UniLbsResponse lbs = vocsLookup(0);
  lbs.servers.push_back(vocs_test::vocsV4(10, 0, 0, 7, 80));
  lbs.servers.push_back({std::string(16, '\0'), 443});
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(lbs)), &done);
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(vocs_code::kOk, events_[0].data.code);
  ASSERT_EQ(1u, events_[0].data.vosList.size());
  EXPECT_EQ("10.0.0.7", events_[0].data.vosList[0].ip);
  EXPECT_EQ(80, events_[0].data.vosList[0].port);

  // Nothing but zero addresses is an answer without servers: a retry.
  events_.clear();
  ap::UniLbsResponse zeros = vocsLookup(0);
  zeros.servers.push_back({std::string(4, '\0'), 80});
  zeros.servers.push_back({std::string(16, '\0'), 443});
  // Set to true again so that the false below proves a write by the client.
  done = true;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(zeros)), &done);
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(vocs_code::kNoServer, events_[0].data.code);
  EXPECT_TRUE(events_[0].data.vosList.empty());
  EXPECT_FALSE(done);
}

// Guards against a limit on the list, or a count kept in too small a type, that would cut a long
// answer short.
TEST_F(VocsAnswersTest, TenThousandAddressesAreRead) {
  make();
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(10000))), &done);
  ASSERT_EQ(1u, events_.size());
  EXPECT_EQ(10000u, events_[0].data.vosList.size());
}

// A host name splits into name and port but is no address, so it is skipped and the loop goes on.
// "::1:4000" does not show where the port begins, so it ends the loop and the good entry behind it
// is not reached. That leaves two results out of five entries.
TEST(VocsAnswers, ConfiguredEntriesConvertUntilOneDoesNotSplit) {
  protocol::vos_address_list out;
  VocsClient::parseAddressStrings(out, {"10.0.0.1", "host.test:80", "[::1]:4000", "::1:4000",
                                        "10.0.0.2:1"},
                                  "room", 5, std::string("t"), 7);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("10.0.0.1", out[0].ip);
  // An entry without a port is accepted and gets 0.
  EXPECT_EQ(0, out[0].port);
  EXPECT_EQ("::1", out[1].ip);
  EXPECT_EQ(4000, out[1].port);
  EXPECT_EQ("t", out[1].ticket);
  EXPECT_EQ(7, out[1].obfuscationPort);
  protocol::vos_address_list self;
  // Without a given ticket the function makes one from the vendor id and the channel name.
  VocsClient::parseAddressStrings(self, {"10.0.0.3:9"}, "room", 5, std::nullopt, 0);
  EXPECT_EQ(makeVosSelfTicket(5, "room"), self.at(0).ticket);
  protocol::vos_address_list malformed;
  VocsClient::parseAddressStrings(malformed, {"", ":", "[", "1.2.3.4:99999", "[::1"}, "r", 0,
                                  std::nullopt, 0);
  EXPECT_TRUE(malformed.empty());
}

TEST_F(VocsAnswersTest, Nat64PrefixRewritesBothLists) {
  set(kRtcVosCellularList, commons::StringList{"10.8.8.8:3000"});
  make();
  // Twelve bytes are exactly what an IPv6 address has left besides the four of IPv4. The longer
  // prefix must give the same addresses.
  for (const size_t prefixLength : {12u, 20u}) {
    events_.clear();
    ap::AccessPointGenericResponse r = vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1)));
    // The prefix begins with a zero byte, so its length is given by hand.
    r.nat64Prefix = std::string("\x00\x64\xff\x9b", 4) + std::string(prefixLength - 4, '\0');
    bool done = false;
    client_->OnPacket(nullptr, r, &done);
    ASSERT_EQ(1u, events_.size());
    EXPECT_EQ("64:ff9b::a00:1", events_[0].data.vosList.at(0).ip) << prefixLength;
    EXPECT_EQ("64:ff9b::a08:808", events_[0].data.cellularVosList.at(0).ip) << prefixLength;
    EXPECT_EQ(r.nat64Prefix, events_[0].data.nat64Prefix);
  }
}

struct VocsVendorCase {
  const char* name;
  std::string detail;
  uint32_t expected;
};

class VocsVendorIds : public VocsFixture, public ::testing::WithParamInterface<VocsVendorCase> {};

// The text must be digits from end to end: "12a" is refused and not read as 12.
TEST_P(VocsVendorIds, AreDigitsWithinU32) {
  const VocsVendorCase& c = GetParam();
  make();
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1, {{8, c.detail}}))), &done);
  EXPECT_EQ(c.expected, call_.vid);
  EXPECT_EQ(c.expected, events_.at(0).data.vid);
  // A value of 0 in the call could also mean that 0 was set. The record of set ids tells the
  // difference: it stays empty when the text was refused.
  EXPECT_EQ(c.expected == 0 ? 0u : 1u, vidsSet_.size());
}

INSTANTIATE_TEST_SUITE_P(
    VocsAnswers, VocsVendorIds,
    ::testing::Values(VocsVendorCase{"Plain", "70000", 70000},
                      VocsVendorCase{"Max", "4294967295", 4294967295u},
                      VocsVendorCase{"AboveU32", "4294967296", 0},
                      VocsVendorCase{"Letters", "12a", 0}, VocsVendorCase{"Sign", "-5", 0}),
    [](const ::testing::TestParamInfo<VocsVendorCase>& info) { return info.param.name; });

// Follows the details of one answer to their places: 1, 2 and 23 go into the event, 4 into the
// call, and 23 is also announced as the area name.
TEST_F(VocsAnswersTest, DetailsFillTheCallAndTheEvent) {
  set(kRtcAutoUploadServerPath, commons::ServerPath{"upload.test", "/u", 443});
  call_.vid = 3;
  make();
  bool done = false;
  client_->OnPacket(nullptr,
                    vocsAnswer(17, 2,
                               vocsLbsBody(vocsLookup(1, {{1, "198.51.100.7"},
                                                          {2, "isp-a"},
                                                          {3, "CN"},
                                                          {4, "login-text"},
                                                          {8, "99"},
                                                          {23, "eu"},
                                                          {507, ""}}))),
                    &done);
  ASSERT_EQ(1u, events_.size());
  const signal::VocsEventData& e = events_[0].data;
  EXPECT_EQ("198.51.100.7", e.localWanIp);
  EXPECT_EQ("isp-a", e.ispName);
  EXPECT_EQ("eu", e.advancedAreaName);
  EXPECT_EQ(3u, e.vid);  // already known: detail 8 not taken
  EXPECT_EQ(1, call_.edgeLookupDone);
  EXPECT_EQ("login-text", call_.loginText);
  EXPECT_EQ(std::vector<std::string>{"eu"}, areaNames_);
  ASSERT_EQ(1u, applied_.size());
  EXPECT_NE(std::string::npos, applied_[0].find("rtc.enable_auto_log_upload"));
  // The public address is not just reported; it also joins the list that the next lookup sends in
  // detail 5.
  EXPECT_EQ(std::list<std::string>{"198.51.100.7"}, client_->vocsWanIps());
}

// The text has quotes and brackets. Taken over as it is, it would change the shape of the JSON
// that detail 5 is built from. It must leave the list as it was and must not count as a second
// address.
TEST_F(VocsAnswersTest, APublicAddressThatIsNoAddressIsIgnored) {
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  client_->updateWanIp("1.1.1.1", VocsClient::kWanSeenByAccessPoint);
  bool done = false;
  client_->OnPacket(nullptr,
                    vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1, {{1, "\"],\"x\":[\"evil"}}))),
                    &done);
  EXPECT_EQ("", events_.at(0).data.localWanIp);
  EXPECT_EQ(std::list<std::string>{"1.1.1.1"}, client_->vocsWanIps());
  EXPECT_FALSE(events_.at(0).data.minorIsp);
}

// The first address is merely noted. A different one in the next answer means that the access
// points see this client under two addresses, so the event is marked and a new lookup starts with
// reason 9.
TEST_F(VocsAnswersTest, ASecondPublicAddressMarksMinorIspAndRejoinsWithReason9) {
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  bool done = false;
  ap::UniLbsResponse first = vocsLookup(1, {{1, "1.1.1.1"}});
  first.uid = 999;  // another uid than the local one
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(first)), &done);
  EXPECT_FALSE(events_.at(0).data.minorIsp);
  ap::UniLbsResponse second = vocsLookup(1, {{1, "2.2.2.2"}});
  second.uid = 999;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(second)), &done);
  EXPECT_TRUE(events_.at(1).data.minorIsp);
  EXPECT_EQ(std::vector<int>{9}, heavy_);
  // The rejoin lookup reports both addresses.
  const ap::UniLbsRequest r = vocsDecodeLookup(main().listSends.back().at(0).body);
  EXPECT_EQ("{\"vocs_ip\":[\"1.1.1.1\",\"2.2.2.2\"],\"vos_ip\":[]}", r.detail.at(5));
}

// ---- local access point, public addresses, multipath ----------------------------

using VocsLocalApTest = VocsFixture;

// An address seen again moves to the end: 1, 2, 1 leaves 2, 1. After 3 and 4 the oldest, 2, drops
// out and 1, 3, 4 remain.
TEST_F(VocsLocalApTest, WanListsKeepThreeNewestOnceEach) {
  make();
  for (const char* a : {"1.1.1.1", "2.2.2.2", "1.1.1.1"}) {
    client_->updateWanIp(a, VocsClient::kWanSeenByAccessPoint);
  }
  EXPECT_EQ((std::list<std::string>{"2.2.2.2", "1.1.1.1"}), client_->vocsWanIps());
  for (const char* a : {"3.3.3.3", "4.4.4.4"}) {
    client_->updateWanIp(a, VocsClient::kWanSeenByAccessPoint);
  }
  EXPECT_EQ((std::list<std::string>{"1.1.1.1", "3.3.3.3", "4.4.4.4"}), client_->vocsWanIps());
  // An empty text is not stored, so the list of the edge servers holds one entry and both lists
  // together four.
  client_->updateWanIp("", VocsClient::kWanSeenByEdgeServer);
  client_->updateWanIp("5.5.5.5", VocsClient::kWanSeenByEdgeServer);
  EXPECT_EQ(std::list<std::string>{"5.5.5.5"}, client_->vosWanIps());
  EXPECT_EQ(4u, client_->wanIps().size());
  // A changed proxy changes the address others see, so both lists start over.
  proxyChanged_.emit(0, 1, "", 0, "");
  EXPECT_TRUE(client_->wanIps().empty());
  EXPECT_TRUE(client_->vosWanIps().empty());
}

// `detail5` asks for an answer carrying detail 5 first, and `addresses` is how many different
// public addresses are noted.
struct VocsRefreshCase {
  const char* name;
  bool proxy;
  bool vosList;
  bool detail5;
  int addresses;
  bool expected;
};

class VocsRefreshNeeded : public VocsFixture,
                          public ::testing::WithParamInterface<VocsRefreshCase> {};

// The addresses are numbered to make them differ, since a repeated one would not lengthen the
// list.
TEST_P(VocsRefreshNeeded, OnlyForSeveralAddressesWithoutProxyOrConfiguredServers) {
  const VocsRefreshCase& c = GetParam();
  if (c.vosList) set(kRtcVosList, commons::StringList{"10.9.9.9:1"});
  VocsFixtureOptions options;
  options.proxy = c.proxy;
  make(options);
  if (c.detail5) {
    bool done = false;
    client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1, {{5, ""}}))), &done);
  }
  for (int i = 0; i < c.addresses; ++i) {
    client_->updateWanIp("1.1.1." + std::to_string(i + 1), VocsClient::kWanSeenByAccessPoint);
  }
  EXPECT_EQ(c.expected, client_->isRefreshNeeded());
}

// The first row is the positive case. The others either take one address away or add a single
// reason against the refresh.
INSTANTIATE_TEST_SUITE_P(
    VocsLocalAp, VocsRefreshNeeded,
    ::testing::Values(VocsRefreshCase{"TwoAddresses", false, false, false, 2, true},
                      VocsRefreshCase{"OneAddress", false, false, false, 1, false},
                      VocsRefreshCase{"Proxy", true, false, false, 2, false},
                      VocsRefreshCase{"ConfiguredServers", false, true, false, 2, false},
                      VocsRefreshCase{"AccessPointHandledThem", false, false, true, 2, false}),
    [](const ::testing::TestParamInfo<VocsRefreshCase>& info) { return info.param.name; });

// The encrypted client differs in three things besides the port: link type 3 in place of -2, and
// the domain set both as the name sent and as the name verified. Servers and timeout are the same
// for both.
TEST_F(VocsLocalApTest, LocalClientUsesPort8003WithItsTlsDomainOr8004) {
  for (const bool crypto : {true, false}) {
    // The old client goes before its log is dropped, so that localAp() finds the log of this
    // round's client.
    client_.reset();
    logs_.clear();
    call_.local.entryList = {"10.2.2.2", "10.2.2.3"};
    call_.local.verifyDomain = "local.test";
    set(kRtcConnectionTimeoutPeriod, 3000);
    VocsFixtureOptions options;
    options.localApCrypto = crypto;
    make(options);
    client_->onRefreshVosList(HeavyReconnectionReason{0});
    ASSERT_TRUE(client_->hasLocalApClientForTest());
    EXPECT_EQ(crypto ? 8003 : 8004, localAp().port);
    EXPECT_EQ(call_.local.entryList, localAp().servers);
    EXPECT_EQ(3000, localAp().timeoutMs);
    EXPECT_EQ(crypto ? 3 : -2, localAp().linkType);
    EXPECT_EQ(crypto ? "local.test" : "", localAp().sni);
    EXPECT_EQ(crypto ? "local.test" : "", localAp().verifyDomain);
  }
  // An empty list releases it.
  call_.local.entryList.clear();
  client_->onRefreshVosList(HeavyReconnectionReason{0});
  EXPECT_FALSE(client_->hasLocalApClientForTest());
  EXPECT_TRUE(localAp().released);
}

// A local answer has been heard and the call is joined, so a mere change of the list gives the
// running client new addresses and leaves the call alone. The same signal with true asks for a
// reconnection, reason 8.
TEST_F(VocsLocalApTest, LocalUpdateOnlyRepointsAfterALocalAnswerWhileJoined) {
  call_.local.entryList = {"10.2.2.2"};
  make();
  call_.bank.joinChannel.emit(protocol::CmdJoinChannel{});
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1, {{505, ""}}))), &done);
  call_.isJoined = true;
  call_.local.entryList = {"10.3.3.3"};
  call_.bank.localApUpdate.emit(false);
  EXPECT_EQ(std::vector<std::string>{"10.3.3.3"}, localAp().servers);
  EXPECT_EQ(0, localAp().port);
  EXPECT_TRUE(heavy_.empty());
  call_.bank.localApUpdate.emit(true);
  EXPECT_EQ(std::vector<int>{8}, heavy_);
}

// `codes` lists the reasons reported for leaving multipath off; it is empty when `on` is true.
struct VocsMultipathCase {
  const char* name;
  bool enabled;
  bool ipv4;
  std::vector<std::string> interfaces;
  std::vector<std::string> expected;
  std::vector<int> codes;
  bool on;
};

class VocsMultipath : public VocsFixture,
                      public ::testing::WithParamInterface<VocsMultipathCase> {};

// Multipath needs two usable addresses of the family used towards the access point. If it stays
// off, the list holds one empty text and not nothing.
TEST_P(VocsMultipath, LocalAddressesOfTheAccessPointsFamily) {
  const VocsMultipathCase& c = GetParam();
  set(kRtcEnableMultipath, c.enabled);
  VocsFixtureOptions options;
  options.localAddresses = c.interfaces;
  make(options);
  client_->setupMultipath(c.ipv4);
  EXPECT_EQ(c.expected, client_->localAddresses());
  EXPECT_EQ(c.codes, multipathCodes_);
  EXPECT_EQ(c.on, client_->multipathOn());
}

INSTANTIATE_TEST_SUITE_P(
    VocsLocalAp, VocsMultipath,
    ::testing::Values(
        VocsMultipathCase{"Off", false, true, {"192.0.2.1", "192.0.2.2"}, {""}, {1}, false},
        VocsMultipathCase{"OneUsableIpv4", true, true, {"192.0.2.1", "169.254.3.4"}, {""}, {2},
                          false},
        VocsMultipathCase{"TwoIpv4", true, true, {"192.0.2.1", "fe80::1", "192.0.2.2"},
                          {"192.0.2.1", "192.0.2.2"}, {}, true},
        VocsMultipathCase{"Ipv6KeepsEvenPositions", true, false,
                          {"2001:db8::c", "2001:db8::a", "fe80::9", "fec0::1", "2001:db8::b",
                           "10.0.0.1"},
                          {"2001:db8::a", "2001:db8::c"}, {}, true}),
    [](const ::testing::TestParamInfo<VocsMultipathCase>& info) { return info.param.name; });

// The two interfaces would be enough for multipath, so the empty list in the event comes from the
// proxy, reported as code 10.
TEST_F(VocsLocalApTest, LookupAnswerThroughAProxySkipsMultipath) {
  set(kRtcEnableMultipath, true);
  VocsFixtureOptions options;
  options.proxy = true;
  options.localAddresses = {"192.0.2.1", "192.0.2.2"};
  make(options);
  bool done = false;
  client_->OnPacket(nullptr, vocsAnswer(17, 2, vocsLbsBody(vocsLookup(1))), &done);
  EXPECT_EQ(std::vector<int>{10}, multipathCodes_);
  EXPECT_TRUE(events_.at(0).data.localAddresses.empty());
}

TEST(VocsLocalAp, RebuildPutsResolvedAddressesBeforeConfiguredOnes) {
  ap::ApServerConfig config;
  config.domains = {"10.0.0.1", "10.0.0.2"};
  config.secondSet = {"10.0.0.2", "10.0.0.3"};
  config.entryList = {"stale"};
  ap::ApServerConfig::rebuildAddressList(config);
  ASSERT_EQ(3u, config.entryList.size());
  // The first two entries are counted and not compared by position, so the test holds for either
  // order of them.
  const std::vector<std::string> resolved(config.entryList.begin(), config.entryList.begin() + 2);
  EXPECT_EQ(1, std::count(resolved.begin(), resolved.end(), "10.0.0.2"));
  EXPECT_EQ(1, std::count(resolved.begin(), resolved.end(), "10.0.0.3"));
  EXPECT_EQ("10.0.0.1", config.entryList[2]);
}

}  // namespace
}  // namespace zorva::rtc
