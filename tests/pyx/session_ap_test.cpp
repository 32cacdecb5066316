#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/ap_protocol.h"
#include "ap/ap_records.h"
#include "base/packer.h"
#include "commons/config/config_store.h"
#include "commons/config/param_config.h"
#include "fakes/service_log_capture.h"
#include "pyx/core/config_keys.h"
#include "ap/ap_edge_packets.h"
#include "pyx/link/session_ap_exchange.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

// Records what the exchange asks of its access-point client.
class FakeApClient : public ap::IAccessPointClient {
 public:
  struct Sent {
    uint16_t uri;
    uint32_t serviceId;
    std::string body;
    std::string appId;
    std::string sid;
  };
  explicit FakeApClient(int* releases = nullptr) : releases_(releases) {}
  ~FakeApClient() override = default;
  void Release() override {
    if (releases_) ++*releases_;
    delete this;
  }
  void SendRequest(uint16_t uri, uint32_t serviceId, const std::string& body,
                   const std::string& appId, const std::string& sid, int32_t) override {
    sent.push_back({uri, serviceId, body, appId, sid});
  }
  void SendRequest(const std::vector<ap::AccessPointGenericRequest>&, const std::string&,
                   const std::string&, int32_t) override {}
  void StopRequest() override { ++stops; }
  bool IsLongConnection() const override { return false; }
  void SetRequestTimeout(int32_t) override {}
  void SetDnsAddresses(const std::vector<std::string>& a, uint16_t p) override {
    dnsAddresses = a;
    dnsPort = p;
  }
  void SetTcpOnly(bool) override {}
  void SetBypassProxy(bool) override {}
  void SetNetworkId(int32_t) override {}
  void SetRequestPolicy(uint8_t) override {}
  void SetCustomRequestPolicy(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  void SetManager(ap::AccessPointManager*) override {}
  void SetVisitor(ap::IAccessPointVisitor* v) override { visitor = v; }
  void SetSniDomain(const std::string&) override {}
  void SetVerifyDomain(const std::string&) override {}
  void OnSetDnsResult(int) override {}
  void SetTlsOption(uint8_t) override {}
  void SetLinkType(int32_t) override {}

  std::vector<Sent> sent;
  int stops = 0;
  std::vector<std::string> dnsAddresses;
  uint16_t dnsPort = 0;
  ap::IAccessPointVisitor* visitor = nullptr;

 private:
  int* releases_;
};

struct FakeSessionApHost : IPyxSessionApHost {
  std::string apUserId() override { return "user-1"; }
  std::string apConfiguredAppId() override { return "app-configured"; }
  std::string apEffectiveAppId() override { return "app-effective"; }
  std::string apAreaName() override { return "GLOBAL"; }
  std::string apSessionId() override { return "sid-1"; }
  int64_t apParameterHandle() override { return handle; }
  int applyContextParameters(const std::string& json) override {
    applied.push_back(json);
    commons::JsonValue v(json);
    if (!v.isObject()) return -1;
    return commons::setParamJson(config::kRegApAddress.key(), handle, v.children()) ? 0 : -1;
  }
  bool isLinkEncryption() override { return encryption; }
  bool isLocalApConfigInUse() override { return localInUse; }
  uint32_t contextVid() override { return vid; }
  void storeVid(uint32_t v) override { vid = v; }
  void storeTicket(const std::string& t) override { tickets.push_back(t); }
  void initializeApList(bool force) override { initForced.push_back(force); }
  ap::ApClientPtr createLocalApClient() override {
    auto* c = new FakeApClient(&localReleases);
    lastLocal = c;
    return ap::ApClientPtr(c);
  }
  void applyLocalApEncryption(ap::IAccessPointClient&, const std::string& domain) override {
    ++encryptionApplied;
    verifyDomain = domain;
  }
  void emitEdgeRequest(int32_t tick) override { edgeRequests.push_back(tick); }
  void emitApResponse(const PyxApResponseRecord& r) override { responses.push_back(r); }
  void emitRenewToken(const std::string& appId) override { renewTokens.push_back(appId); }
  void emitRenewTicket(const std::string&, int32_t code) override {
    renewTicketCodes.push_back(code);
  }
  PyxLinkState serviceLinkState() override { return state; }
  void onApServers(const PyxApResponseRecord& r) override { servers.push_back(r); }
  void renewLinkTicket(const std::string& t) override { linkTickets.push_back(t); }
  void stopLoginTimers() override { ++loginTimerStops; }
  void onLoginRegistrarFailed(int32_t e) override { loginFailures.push_back(e); }
  void shutdownLinks() override { ++shutdowns; }
  void onLinksDisconnected(uint8_t op, uint8_t reason) override {
    disconnects.push_back({op, reason});
  }
  void changeLinkState(PyxLinkState s, uint8_t op, uint8_t reason) override {
    stateChanges.push_back({static_cast<uint8_t>(s), op, reason});
  }
  void startLoginCheck() override { ++loginChecks; }

  int64_t handle = 0;
  bool encryption = true;
  bool localInUse = false;
  uint32_t vid = 0;
  PyxLinkState state = PyxLinkState::CONNECTING;
  std::vector<std::string> applied;
  std::vector<std::string> tickets;
  std::vector<bool> initForced;
  int localReleases = 0;
  FakeApClient* lastLocal = nullptr;
  int encryptionApplied = 0;
  std::string verifyDomain;
  std::vector<int32_t> edgeRequests;
  std::vector<PyxApResponseRecord> responses;
  std::vector<std::string> renewTokens;
  std::vector<int32_t> renewTicketCodes;
  std::vector<PyxApResponseRecord> servers;
  std::vector<std::string> linkTickets;
  int loginTimerStops = 0;
  std::vector<int32_t> loginFailures;
  int shutdowns = 0;
  std::vector<std::vector<uint8_t>> disconnects;
  std::vector<std::vector<uint8_t>> stateChanges;
  int loginChecks = 0;
};

std::string packedInner(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

std::string v4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

class PyxSessionApTest : public ::testing::Test {
 protected:
  static constexpr uint64_t kStartTick = 10000;

  void SetUp() override {
    xpal_vclock_enable(kStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    xpal_kobj_rm(0, "/uw/pyx");
    host_.handle = xpal_kobj_open(0, "/uw/pyx/config/PyxContext-session-ap", XPAL_KOBJ_CREATE);
    ASSERT_GT(host_.handle, 0);
    config::registerMessagingDefaults(host_.handle, "");
    client_ = std::make_unique<FakeApClient>();
    exchange_ = std::make_unique<PyxSessionApExchange>(host_, client_.get());
  }
  void TearDown() override {
    exchange_.reset();
    xpal_vclock_run_until_idle();
    xpal_kobj_close(host_.handle);
    xpal_kobj_rm(0, "/uw/pyx");
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // An edge answer with `servers` (raw address bytes, port) and details.
  static ap::AccessPointGenericResponse edgeAnswer(uint32_t code,
                                                   std::vector<ap::EdgeServiceAddress> servers,
                                                   ap::ApDetailMap details = {{9, "GLOBAL"}}) {
    ap::UniLbsResponse lbs;
    lbs.ticket = "ticket-1";
    lbs.servers = std::move(servers);
    lbs.detail = std::move(details);
    ap::AccessPointGenericResponse r;
    r.serviceId = kPyxApServiceType;
    r.uri = ap::kUniLbsResponseUri;
    r.body = packedInner(lbs);
    r.errorServiceType = code / 10000;
    r.errorCode = code % 10000;
    return r;
  }
  bool deliver(const ap::AccessPointGenericResponse& r) {
    bool done = true;
    exchange_->OnPacket(nullptr, r, &done);
    return done;
  }

  FakeSessionApHost host_;
  std::unique_ptr<FakeApClient> client_;
  std::unique_ptr<PyxSessionApExchange> exchange_;
};

TEST_F(PyxSessionApTest, ApCodesMapToClientErrors) {
  struct Case {
    uint32_t code;
    int32_t error;
  };
  for (const Case c :
       {Case{5, -10003}, Case{11, -10003}, Case{14, -10003}, Case{9, -10005}, Case{12, -10005},
        Case{15, -10005}, Case{10, -10009}, Case{13, -10009}, Case{19, -10010}, Case{23, -10016},
        Case{4, -10012}, Case{24, -10012}, Case{0, -10012}, Case{10005, -10012}}) {
    EXPECT_EQ(c.error, apCodeToError(c.code)) << c.code;
  }
}

TEST_F(PyxSessionApTest, EdgeRequestCarriesTheMessagingServiceAndDetails) {
  xpal_vclock_advance(5);
  exchange_->refetchEdgeAddresses();
  ASSERT_EQ(1u, client_->sent.size());
  const auto& s = client_->sent[0];
  EXPECT_EQ(ap::kUniLbsRequestUri, s.uri);
  EXPECT_EQ(kPyxApServiceType, s.serviceId);
  EXPECT_EQ("app-configured", s.appId);
  EXPECT_EQ("sid-1", s.sid);
  ap::UniLbsRequest request;
  ::commons::unpacker up(s.body.data(), s.body.size());
  uint16_t service = 0, uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  request.unmarshall(up);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ(std::vector<uint32_t>{7}, request.serviceIds);
  EXPECT_EQ("app-effective", request.token);
  EXPECT_EQ("user-1", request.channelName);
  EXPECT_EQ(static_cast<uint32_t>(kStartTick + 5), request.uid);
  const ap::ApDetailMap expected = {
      {11, "GLOBAL"}, {12, "1"}, {14, "1"}, {25, "app-configured"}, {26, "PYX2"}};
  EXPECT_EQ(expected, request.detail);
  EXPECT_EQ(std::vector<int32_t>{static_cast<int32_t>(kStartTick + 5)}, host_.edgeRequests);
}

TEST_F(PyxSessionApTest, EdgeRequestLogsTheUserIdMasked) {
  zorva::testing::ServiceLogCapture capture;
  exchange_->refetchEdgeAddresses();
  ASSERT_EQ(1u, client_->sent.size());
  EXPECT_EQ(1, capture.count("request edge address, with user id: u****1"));
  EXPECT_EQ(0, capture.count("user-1"));
}

TEST_F(PyxSessionApTest, LocalConfigurationInUseHoldsRequestsUntilTheLocalClientExists) {
  host_.localInUse = true;
  exchange_->refetchEdgeAddresses();
  EXPECT_TRUE(client_->sent.empty());
  ap::LocalApConfig config;
  config.ipList = {"127.0.0.1"};
  exchange_->onLocalApConfig(config);
  ASSERT_NE(nullptr, host_.lastLocal);
  EXPECT_EQ(1u, host_.lastLocal->sent.size());
  EXPECT_EQ(exchange_.get(), host_.lastLocal->visitor);
  EXPECT_TRUE(client_->sent.empty());
  // The local client is used from now on, for refreshes too.
  EXPECT_EQ(0, exchange_->renewToken("token"));
  EXPECT_EQ(2u, host_.lastLocal->sent.size());
}

TEST_F(PyxSessionApTest, LocalApPortFollowsLinkEncryptionAndEmptyConfigDropsTheClient) {
  ap::LocalApConfig config;
  config.ipList = {"127.0.0.1", "127.0.0.2"};
  exchange_->onLocalApConfig(config);
  EXPECT_EQ(8003, host_.lastLocal->dnsPort);
  EXPECT_EQ(config.ipList, host_.lastLocal->dnsAddresses);
  EXPECT_EQ(1, host_.encryptionApplied);
  host_.encryption = false;
  exchange_->onLocalApConfig(config);
  EXPECT_EQ(8004, host_.lastLocal->dnsPort);
  EXPECT_EQ(1, host_.encryptionApplied);
  EXPECT_EQ(0, host_.localReleases);
  exchange_->onLocalApConfig(ap::LocalApConfig{});
  EXPECT_EQ(1, host_.localReleases);
  EXPECT_EQ(nullptr, exchange_->localApClientForTest());
  // Requests go to the main client again.
  exchange_->refetchEdgeAddresses();
  EXPECT_EQ(1u, client_->sent.size());
}

TEST_F(PyxSessionApTest, EdgeAnswerWithServersReachesTheLinkController) {
  host_.vid = 0;
  const auto r =
      edgeAnswer(0, {{v4("10.0.0.1"), 9130}, {"bad", 1}, {std::string(16, '\0'), 9131}},
                 {{1, "203.0.113.9"}, {2, "two"}, {3, "CN"}, {5, ""}, {8, "77"}, {9, "ASIA"}});
  EXPECT_TRUE(deliver(r));
  ASSERT_EQ(1u, host_.servers.size());
  const PyxApResponseRecord& rec = host_.servers[0];
  ASSERT_EQ(2u, rec.servers.size());
  EXPECT_EQ("10.0.0.1", rec.servers[0].ip);
  EXPECT_EQ(9130, rec.servers[0].port);
  EXPECT_EQ("ticket-1", rec.servers[0].ticket);
  EXPECT_EQ("::", rec.servers[1].ip);
  EXPECT_EQ(0, rec.code);
  EXPECT_EQ(1u, rec.count);
  EXPECT_TRUE(rec.areaCn);
  EXPECT_TRUE(rec.detail5);
  EXPECT_EQ("two", rec.detail2);
  EXPECT_EQ("203.0.113.9", rec.wanIp);
  EXPECT_FALSE(rec.multipleWanIps);
  EXPECT_EQ(77u, rec.vid);
  EXPECT_EQ("ASIA", rec.area);
  EXPECT_EQ(std::vector<std::string>{"ticket-1"}, host_.tickets);
  ASSERT_EQ(1u, host_.responses.size());

  // The same WAN address again is still one address.
  EXPECT_TRUE(deliver(edgeAnswer(0, {{v4("10.0.0.3"), 9130}}, {{1, "203.0.113.9"}})));
  EXPECT_FALSE(host_.servers[1].multipleWanIps);
  host_.servers.pop_back();
  // Another WAN address counts on; the vid stays.
  const auto again = edgeAnswer(0, {{v4("10.0.0.2"), 9130}}, {{1, "198.51.100.1"}, {8, "99"}});
  EXPECT_TRUE(deliver(again));
  EXPECT_EQ(3u, host_.servers[1].count);
  EXPECT_TRUE(host_.servers[1].multipleWanIps);
  EXPECT_EQ(77u, host_.servers[1].vid);
}

TEST_F(PyxSessionApTest, RetryAndEmptyAnswersKeepAsking) {
  struct Case {
    const char* what;
    ap::AccessPointGenericResponse answer;
  };
  const std::vector<Case> cases = {
      {"retry code with key 14", edgeAnswer(1000, {{v4("10.0.0.1"), 9130}}, {{14, "1"}})},
      {"no servers", edgeAnswer(0, {})},
      {"only addresses of other lengths", edgeAnswer(0, {{"abc", 1}, {"12345", 2}})},
  };
  for (const Case& c : cases) {
    host_.responses.clear();
    EXPECT_FALSE(deliver(c.answer)) << c.what;
    ASSERT_EQ(1u, host_.responses.size()) << c.what;
    EXPECT_EQ(kPyxApKeepAsking, host_.responses[0].code) << c.what;
  }
  EXPECT_TRUE(host_.servers.empty());
  EXPECT_TRUE(host_.loginFailures.empty());
}

TEST_F(PyxSessionApTest, ErrorAnswersEndTheLogin) {
  struct Case {
    uint32_t code;
    int32_t error;
  };
  // A code of 1000 or more without key 14 is an error, not a retry.
  for (const Case c : {Case{1000, -10012}, Case{5, -10003}, Case{23, -10016}}) {
    host_.responses.clear();
    host_.loginFailures.clear();
    EXPECT_TRUE(deliver(edgeAnswer(c.code, {{v4("10.0.0.1"), 9130}}))) << c.code;
    ASSERT_EQ(1u, host_.responses.size());
    EXPECT_EQ(-c.error, host_.responses[0].code);
    EXPECT_EQ(std::vector<int32_t>{c.error}, host_.loginFailures);
  }
  EXPECT_EQ(3, host_.loginTimerStops);
  EXPECT_TRUE(host_.servers.empty());
}

TEST_F(PyxSessionApTest, AnswersOfOtherServicesOrBrokenBodiesAreIgnored) {
  auto other = edgeAnswer(0, {{v4("10.0.0.1"), 9130}});
  other.serviceId = 8;
  EXPECT_TRUE(deliver(other));
  auto empty = edgeAnswer(0, {});
  empty.body.clear();
  EXPECT_TRUE(deliver(empty));
  EXPECT_TRUE(host_.responses.empty());
  // Every strict prefix of a good body is refused without a result.
  const auto good = edgeAnswer(0, {{v4("10.0.0.1"), 9130}});
  for (size_t n = 1; n < good.body.size(); ++n) {
    auto cut = good;
    cut.body.resize(n);
    deliver(cut);
  }
  EXPECT_TRUE(host_.servers.empty());
  EXPECT_TRUE(host_.tickets.empty());
}

TEST_F(PyxSessionApTest, RefreshTicketAnswers) {
  EXPECT_EQ(0, exchange_->renewToken("new-token"));
  ASSERT_EQ(1u, client_->sent.size());
  EXPECT_EQ(ap::kUriApEdgeRequest, client_->sent[0].uri);
  EXPECT_EQ(std::vector<std::string>{"app-effective"}, host_.renewTokens);
  ap::ApEdgeRequestPacket request;
  ::commons::unpacker up(client_->sent[0].body.data(), client_->sent[0].body.size());
  uint16_t service = 0, uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  request.unmarshall(up);
  EXPECT_EQ("new-token", request.token);
  EXPECT_EQ("user-1", request.user);

  ap::ApEdgeResponsePacket answer;
  answer.code = 3;  // the packet's own code is not the one tested
  answer.ticket = "fresh";
  ap::AccessPointGenericResponse r;
  r.serviceId = kPyxApServiceType;
  r.uri = ap::kUriApEdgeResponse;
  r.body = packedInner(answer);
  deliver(r);
  EXPECT_EQ(std::vector<std::string>{"fresh"}, host_.tickets);
  EXPECT_EQ(std::vector<std::string>{"fresh"}, host_.linkTickets);

  r.errorCode = 9;
  deliver(r);
  EXPECT_EQ(std::vector<int32_t>{9}, host_.renewTicketCodes);
  EXPECT_EQ(1u, host_.linkTickets.size());
}

TEST_F(PyxSessionApTest, WaitingTimeoutOnlyReports104) {
  exchange_->OnWaitingTimeout({ip::parseAddress("127.0.0.1", 1)}, 2000);
  ASSERT_EQ(1u, host_.responses.size());
  EXPECT_EQ(kPyxApWaitingTimeout, host_.responses[0].code);
  EXPECT_TRUE(host_.loginFailures.empty());
}

TEST_F(PyxSessionApTest, NetworkChangeReconnectsOnceAfterTwoSeconds) {
  host_.state = PyxLinkState::CONNECTED;
  exchange_->onNetworkChanged(true, 1, 2);
  EXPECT_EQ(1, client_->stops);
  EXPECT_EQ(1, host_.shutdowns);
  ASSERT_EQ(1u, host_.disconnects.size());
  EXPECT_EQ((std::vector<uint8_t>{9, 32}), host_.disconnects[0]);
  // A second change inside the 2000 ms is ignored.
  xpal_vclock_advance(1000);
  exchange_->onNetworkChanged(true, 2, 1);
  EXPECT_EQ(1, host_.shutdowns);
  xpal_vclock_advance(999);
  EXPECT_TRUE(client_->sent.empty());
  EXPECT_TRUE(exchange_->networkChangeTimerArmedForTest());
  xpal_vclock_advance(1);
  EXPECT_FALSE(exchange_->networkChangeTimerArmedForTest());
  EXPECT_EQ(std::vector<bool>{true}, host_.initForced);
  EXPECT_EQ(1u, client_->sent.size());
  ASSERT_EQ(1u, host_.stateChanges.size());
  EXPECT_EQ((std::vector<uint8_t>{1, 5, 8}), host_.stateChanges[0]);
  EXPECT_EQ(1, host_.loginChecks);
}

TEST_F(PyxSessionApTest, NetworkChangesThatChangeNothing) {
  struct Case {
    PyxLinkState state;
    int oldType;
    int newType;
  };
  for (const Case c : {Case{PyxLinkState::CONNECTED, 0, 1}, Case{PyxLinkState::CONNECTED, 0, 5},
                       Case{PyxLinkState::FAILED, 1, 2}}) {
    host_.state = c.state;
    exchange_->onNetworkChanged(false, c.oldType, c.newType);
    EXPECT_FALSE(exchange_->networkChangeTimerArmedForTest());
  }
  EXPECT_EQ(0, host_.shutdowns);
  EXPECT_EQ(0, client_->stops);
}

TEST_F(PyxSessionApTest, SuspendedStaysAndIdleIgnoresTheTimer) {
  host_.state = PyxLinkState::SUSPENDED;
  exchange_->onNetworkChanged(false, 1, 2);
  EXPECT_EQ(1, host_.shutdowns);
  EXPECT_TRUE(host_.disconnects.empty());
  host_.state = PyxLinkState::IDLE;
  xpal_vclock_advance(PyxSessionApExchange::kNetworkChangeDelayMs);
  EXPECT_FALSE(exchange_->networkChangeTimerArmedForTest());
  EXPECT_TRUE(client_->sent.empty());
  EXPECT_TRUE(host_.stateChanges.empty());
}

TEST_F(PyxSessionApTest, RegApAddressFromRemoteThenLocal) {
  // Without either value the main client keeps its lists.
  exchange_->applyRegApAddress();
  EXPECT_TRUE(host_.applied.empty());
  EXPECT_TRUE(client_->dnsAddresses.empty());

  ASSERT_EQ(0, commons::setGlobalParameters(R"({"pyx.reg_ap_address": ["10.9.9.9", 8443]})",
                                            commons::kDefaultRemotePriority));
  exchange_->applyRegApAddress();
  ASSERT_EQ(1u, host_.applied.size());
  EXPECT_EQ(std::vector<std::string>{"10.9.9.9"}, client_->dnsAddresses);
  EXPECT_EQ(8443, client_->dnsPort);
}

TEST_F(PyxSessionApTest, RemoteRegApAddressCannotSmuggleOtherKeys) {
  ASSERT_EQ(0, commons::setGlobalParameters(
                   R"({"pyx.reg_ap_address": "1, \"pyx.link_encryption\": false"})",
                   commons::kDefaultRemotePriority));
  ASSERT_TRUE(config::kRegApAddress.write(host_.handle, commons::HostPort{"10.1.1.1", 8000}));
  exchange_->applyRegApAddress();
  EXPECT_TRUE(host_.applied.empty());
  // The local value is read as usual.
  EXPECT_EQ(std::vector<std::string>{"10.1.1.1"}, client_->dnsAddresses);
  EXPECT_EQ(8000, client_->dnsPort);
}

}  // namespace
}  // namespace zorva::pyx
