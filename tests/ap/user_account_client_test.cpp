// The user account client against a scripted request client: what it sends,
// how it treats each answer form and code, who is told, and the cache.
#include "ap/user_account_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap_test_support.h"
#include "base/packer.h"
#include "base/signal.h"

namespace zorva::ap {
namespace {

using testing::LibraryLogCapture;
using testing::ScopedConfig;

struct SentRequest {
  uint16_t uri = 0;
  uint32_t serviceId = 0;
  std::string body;
  std::string appId;
  std::string sid;
};

// Records what the user account code asks of its request clients.
struct AccountClientLog {
  std::vector<SentRequest> sent;
  std::vector<IAccessPointVisitor*> visitors;
  int created = 0;
  int released = 0;
  int policy = -1;
  // The server list last given, and the link settings.
  std::vector<std::string> servers;
  uint16_t port = 0;
  int32_t linkType = -1;
  bool tcpOnly = false;
  std::string sni;
  std::string verifyDomain;
};

class AccountFakeClient : public IAccessPointClient {
 public:
  explicit AccountFakeClient(AccountClientLog& log) : log_(log) {}
  void Release() override {
    ++log_.released;
    delete this;
  }
  void SendRequest(uint16_t uri, uint32_t serviceId, const std::string& body,
                   const std::string& appId, const std::string& sid, int32_t) override {
    log_.sent.push_back(SentRequest{uri, serviceId, body, appId, sid});
  }
  void SendRequest(const std::vector<AccessPointGenericRequest>&, const std::string&,
                   const std::string&, int32_t) override {}
  void StopRequest() override {}
  bool IsLongConnection() const override { return false; }
  void SetRequestTimeout(int32_t) override {}
  void SetDnsAddresses(const std::vector<std::string>& servers, uint16_t port) override {
    log_.servers = servers;
    log_.port = port;
  }
  void SetTcpOnly(bool tcpOnly) override { log_.tcpOnly = tcpOnly; }
  void SetBypassProxy(bool) override {}
  void SetNetworkId(int32_t) override {}
  void SetRequestPolicy(uint8_t mode) override { log_.policy = mode; }
  void SetCustomRequestPolicy(int32_t, int32_t, int32_t, int32_t, int32_t) override {}
  void SetManager(AccessPointManager*) override {}
  void SetVisitor(IAccessPointVisitor*) override {}
  void SetSniDomain(const std::string& domain) override { log_.sni = domain; }
  void SetVerifyDomain(const std::string& domain) override { log_.verifyDomain = domain; }
  void OnSetDnsResult(int) override {}
  void SetTlsOption(uint8_t) override {}
  void SetLinkType(int32_t linkType) override { log_.linkType = linkType; }

 private:
  ~AccountFakeClient() override = default;
  AccountClientLog& log_;
};

struct Result {
  uint32_t uid = 0;
  std::string account;
  std::string appId;
  std::string ticket;
  uint32_t code = 0;
};

std::string packed(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

class UserAccountClientTest : public ::testing::Test {
 protected:
  UserAccountClientTest() {
    UserAccountEnvironment env;
    env.createClient = [this](IAccessPointVisitor* visitor, const std::string&) {
      ++log_.created;
      log_.visitors.push_back(visitor);
      return ApClientPtr(new AccountFakeClient(log_));
    };
    env.initializeApList = [this] { ++apListInits_; };
    env.networkChanged = &networkChanged_;
    env.facilityChanged = &facilityChanged_;
    env.installId = [] { return std::string("install-1"); };
    env.now = [this] { return now_; };
    env.localAccessPoint = [this] { return localAp_; };
    env.localApCrypto = [this] { return localApCrypto_; };
    client_ = std::make_unique<UserAccountClient>(std::move(env));
  }

  UserAccountCallbacks recorder(int32_t key = 0) {
    UserAccountCallbacks cb;
    cb.key = key;
    cb.onResult = [this, key](uint32_t uid, const std::string& account, const std::string& appId,
                              const std::string& ticket, uint32_t code) {
      results_.push_back(Result{uid, account, appId, ticket, code});
      resultKeys_.push_back(key);
    };
    cb.onOutcome = [this](const std::string& sid, const ApResponse& r) {
      outcomes_.push_back(r);
      outcomeSids_.push_back(sid);
    };
    return cb;
  }

  // Answers through the visitor of the last client made.
  bool answer(bool v3, uint32_t uid, const std::string& ticket, uint32_t code,
              const std::string& account = "alice") {
    SuaResponse r(v3);
    r.appId = "app.test";
    r.userAccount = account;
    r.uid = uid;
    r.ticket = ticket;
    AccessPointGenericResponse g;
    g.serviceId = kSuaServiceId;
    g.uri = r.uri();
    g.body = packed(r);
    g.errorServiceType = code / 10000;
    g.errorCode = code % 10000;
    bool done = true;
    log_.visitors.back()->OnPacket(nullptr, g, &done);
    return done;
  }

  LibraryLogCapture logs_;
  AccountClientLog log_;
  int apListInits_ = 0;
  uint64_t now_ = 5000;
  ApServerConfig localAp_;
  bool localApCrypto_ = false;
  base::Signal<> networkChanged_;
  base::Signal<int> facilityChanged_;
  std::unique_ptr<UserAccountClient> client_;
  std::vector<Result> results_;
  std::vector<int32_t> resultKeys_;
  std::vector<ApResponse> outcomes_;
  std::vector<std::string> outcomeSids_;
};

TEST_F(UserAccountClientTest, ArgumentsAreCheckedInOrder) {
  struct Case {
    const char* sid;
    const char* appId;
    std::string account;
    int expected;
  };
  for (const Case& c : {Case{"", "", "", -2}, Case{"s", "", "", -134},
                        Case{"s", "app", std::string(256, 'a'), -134}, Case{"s", "", "alice", -101},
                        Case{"s", "app", std::string(255, 'a'), 0}}) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(c.expected, client_->requestUid(c.sid, c.appId, c.account, recorder()));
  }
  // Only the valid call made a request; nothing was delivered.
  EXPECT_EQ(1, log_.created);
  EXPECT_TRUE(results_.empty());
}

TEST_F(UserAccountClientTest, TwoCallersShareOneRequestAndBothGetTheV2Answer) {
  ASSERT_EQ(0, client_->requestUid("sid-1", "app.test", "alice", recorder(1)));
  ASSERT_EQ(0, client_->requestUid("sid-2", "app.test", "alice", recorder(2)));
  ASSERT_EQ(1u, log_.sent.size());
  EXPECT_EQ(2, log_.policy);
  EXPECT_EQ(1, apListInits_);
  const SentRequest& s = log_.sent[0];
  EXPECT_EQ(kSuaV2RequestUri, s.uri);
  EXPECT_EQ(kSuaServiceId, s.serviceId);
  EXPECT_EQ("app.test", s.appId);
  EXPECT_EQ("sid-1", s.sid);
  SuaRequest decoded(false);
  ::commons::unpacker up(s.body.data(), s.body.size());
  uint16_t service = 0;
  uint16_t uri = 0;
  ASSERT_TRUE(up.readHeader(service, uri));
  decoded.unmarshall(up);
  ASSERT_TRUE(up.ok());
  EXPECT_EQ("alice", decoded.userAccount);

  EXPECT_TRUE(answer(false, 4242, "", 0));
  ASSERT_EQ(2u, results_.size());
  EXPECT_EQ((std::vector<int32_t>{1, 2}), resultKeys_);
  for (const Result& r : results_) {
    EXPECT_EQ(4242u, r.uid);
    EXPECT_EQ("alice", r.account);
    EXPECT_EQ("", r.ticket);
    EXPECT_EQ(0u, r.code);
  }
  ASSERT_EQ(2u, outcomes_.size());
  EXPECT_EQ("sid-1", outcomeSids_[0]);
  EXPECT_EQ(1u, outcomes_[0].linkClass);

  // Cached: answered synchronously, no new request.
  uint32_t uid = 0;
  std::string ticket = "x";
  EXPECT_TRUE(client_->getUid("app.test", "alice", uid, ticket));
  EXPECT_EQ(4242u, uid);
  results_.clear();
  EXPECT_EQ(0, client_->requestUid("sid-3", "app.test", "alice", recorder(3)));
  ASSERT_EQ(1u, results_.size());
  EXPECT_EQ(4242u, results_[0].uid);
  EXPECT_EQ(1u, log_.sent.size());
}

// Whom a request asks: a configured access-point list first, else the
// application's private access points (plain or over TLS), else the
// built-in ones.
TEST_F(UserAccountClientTest, RequestsAskPrivateAccessPointsWhenConfigured) {
  struct Case {
    const char* name;
    std::vector<std::string> privateAps;
    bool crypto;
    const char* configuredList;  // JSON of "rtc.ap_list", or null
    std::vector<std::string> servers;
    uint16_t port;
    int32_t linkType;
    int apListInits;
  };
  const Case cases[] = {
      {"none", {}, false, nullptr, {}, 0, -1, 1},
      {"private, plain", {"127.0.0.1", "127.0.0.2"}, false, nullptr, {"127.0.0.1", "127.0.0.2"},
       kLocalApPlainPort, -1, 0},
      {"private, tls", {"127.0.0.1"}, true, nullptr, {"127.0.0.1"}, kLocalApCryptoPort, 3, 0},
      {"configured list first", {"127.0.0.1"}, false, R"(["127.0.0.9"])", {"127.0.0.9"}, 9000,
       -1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedConfig config;
    if (c.configuredList != nullptr) {
      config.set("rtc.ap_list", c.configuredList);
      config.set("rtc.ap_port", "9000");
    }
    log_ = AccountClientLog();
    apListInits_ = 0;
    localAp_ = ApServerConfig();
    localAp_.entryList = c.privateAps;
    localAp_.verifyDomain = "ap.example.test";
    localApCrypto_ = c.crypto;
    ASSERT_EQ(0, client_->requestUid("sid", "app.test", "user-" + std::to_string(n++), recorder()));
    ASSERT_EQ(1u, log_.sent.size());
    EXPECT_EQ(c.servers, log_.servers);
    EXPECT_EQ(c.port, log_.port);
    EXPECT_EQ(c.linkType, log_.linkType);
    EXPECT_EQ(c.crypto, log_.tcpOnly);
    EXPECT_EQ(c.crypto ? "ap.example.test" : "", log_.verifyDomain);
    EXPECT_EQ(c.crypto ? "ap.example.test" : "", log_.sni);
    EXPECT_EQ(c.apListInits, apListInits_);
  }
}

TEST_F(UserAccountClientTest, V3AnswerCarriesTheTicket) {
  client_->SetUseSuaV3Protocol(true);
  ASSERT_EQ(0, client_->requestUid("sid-1", "app.test", "alice", recorder()));
  ASSERT_EQ(1u, log_.sent.size());
  EXPECT_EQ(kSuaV3RequestUri, log_.sent[0].uri);
  EXPECT_TRUE(answer(true, 77, "ticket-secret", 0));
  ASSERT_EQ(1u, results_.size());
  EXPECT_EQ(77u, results_[0].uid);
  EXPECT_EQ("ticket-secret", results_[0].ticket);
  uint32_t uid = 0;
  std::string ticket;
  EXPECT_TRUE(client_->getUid("app.test", "alice", uid, ticket));
  EXPECT_EQ("ticket-secret", ticket);
}

TEST_F(UserAccountClientTest, CodesAboveTwoAreNotAcceptedButStillReported) {
  struct Case {
    uint32_t code;
    bool accepted;
    uint32_t resultCode;
    int32_t outcome;
  };
  for (const Case& c : {Case{3, false, 0, 105}, Case{10009, false, 0, 110},
                        Case{20002, true, 20002, 105}, Case{10000, true, 0, 0}}) {
    SCOPED_TRACE(c.code);
    results_.clear();
    outcomes_.clear();
    const std::string account = "user" + std::to_string(c.code);
    ASSERT_EQ(0, client_->requestUid("sid", "app.test", account, recorder()));
    EXPECT_EQ(c.accepted, answer(false, 9, "", c.code, account));
    EXPECT_EQ(c.accepted ? 1u : 0u, results_.size());
    if (c.accepted) {
      EXPECT_EQ(c.resultCode, results_[0].code);
    }
    ASSERT_EQ(1u, outcomes_.size());
    EXPECT_EQ(c.code, outcomes_[0].errorCode);
    EXPECT_EQ(c.outcome, outcomes_[0].eventCode);
    uint32_t uid = 0;
    std::string ticket;
    EXPECT_EQ(c.accepted, client_->getUid("app.test", account, uid, ticket));
  }
}

TEST_F(UserAccountClientTest, ForeignServicesAndUrisAreIgnored) {
  ASSERT_EQ(0, client_->requestUid("sid", "app.test", "alice", recorder()));
  SuaResponse r(false);
  r.uid = 5;
  AccessPointGenericResponse g;
  g.serviceId = 9;
  g.uri = kSuaV2ResponseUri;
  g.body = packed(r);
  bool done = true;
  log_.visitors.back()->OnPacket(nullptr, g, &done);
  g.serviceId = kSuaServiceId;
  g.uri = 77;
  log_.visitors.back()->OnPacket(nullptr, g, &done);
  // A body cut short is dropped too.
  g.uri = kSuaV2ResponseUri;
  g.body.resize(g.body.size() - 1);
  log_.visitors.back()->OnPacket(nullptr, g, &done);
  EXPECT_TRUE(results_.empty());
  EXPECT_TRUE(outcomes_.empty());
}

TEST_F(UserAccountClientTest, ChangesResendPendingRequestsInTheCurrentFormat) {
  ASSERT_EQ(0, client_->requestUid("sid", "app.test", "alice", recorder()));
  ASSERT_EQ(0, client_->requestUid("sid", "app.test", "bob", recorder()));
  answer(false, 8, "", 0, "bob");  // bob's client is the last one made
  client_->SetUseSuaV3Protocol(true);
  now_ = 9000;
  networkChanged_.emit();
  ASSERT_EQ(3u, log_.sent.size());
  EXPECT_EQ(kSuaV3RequestUri, log_.sent[2].uri);
  EXPECT_EQ(9000u, client_->findRequestForTest("app.test", "alice")->requestTime);
  facilityChanged_.emit(1);
  EXPECT_EQ(4u, log_.sent.size());
}

TEST_F(UserAccountClientTest, RemovedCallersAreNotTold) {
  ASSERT_EQ(0, client_->requestUid("sid", "app.test", "alice", recorder(1)));
  ASSERT_EQ(0, client_->requestUid("sid", "app.test", "alice", recorder(2)));
  ASSERT_EQ(0, client_->requestUid("sid", "app.test", "alice", recorder(3)));
  client_->removeCallbacks(2);
  answer(false, 1, "", 0);
  EXPECT_EQ((std::vector<int32_t>{1, 3}), resultKeys_);
}

TEST_F(UserAccountClientTest, CacheInsertReplacesAndUnknownAccountsAreNotReady) {
  testing::ServiceLogCapture serviceLogs;
  uint32_t uid = 0;
  std::string ticket;
  EXPECT_FALSE(client_->getUid("app.test", "nobody", uid, ticket));
  client_->insertCache("app.test", "carol", 10, "");
  client_->insertCache("app.test", "carol", 11, "t");
  EXPECT_EQ(1, serviceLogs.count("duplicate uid[11] of user_account[carol], last one is 10"));
  EXPECT_TRUE(client_->getUid("app.test", "carol", uid, ticket));
  EXPECT_EQ(11u, uid);
  EXPECT_FALSE(client_->getUid("other.app", "carol", uid, ticket));
}

TEST_F(UserAccountClientTest, NativeRandomUidsDifferAndAvoidReservedValues) {
  ScopedConfig config;
  config.set("rtc.string_uid_native_random_int_uid", "true");
  uint32_t first = 0;
  uint32_t second = 0;
  std::string ticket = "kept";
  ASSERT_TRUE(client_->getUid("app.test", "alice", first, ticket));
  ASSERT_TRUE(client_->getUid("app.test", "alice", second, ticket));
  EXPECT_NE(first, second);
  for (uint32_t v : {first, second}) {
    EXPECT_NE(0u, v);
    EXPECT_NE(0xFFFFFFFFu, v);
  }
  EXPECT_EQ("kept", ticket);
}

}  // namespace
}  // namespace zorva::ap
