#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/access_point_client_long_connection.h"
#include "ap/access_point_manager.h"
#include "ap/access_point_server_address.h"
#include "ap/access_point_transport_manager.h"
#include "ap_client_fakes.h"
#include "ap_test_support.h"
#include "commons/helpers.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using testing::ApAnswer;
using testing::FakeIpstack;
using testing::FakeKind;
using testing::FakeTransport;
using testing::FakeTransportCreator;
using testing::RecordingVisitor;

constexpr uint32_t kLongConnService = 5;

// A long-connection stack over fake transports: IPv4 lists of every plain
// kind on loopback; each client sends one datagram-family attempt per
// round unless a test says otherwise.
class LongConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    clients_.clear();
    manager_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  void build(int linkType = 3) {
    manager_ = std::make_unique<AccessPointManager>(&creator_, ApManagerConfig{});
    manager_->SetLinkType(linkType);
    manager_->SetLongConnection(true);
    const std::vector<std::string> v4 = {"127.0.0.1", "127.0.0.2"};
    manager_->AddBase(v4, {8000}, kApServerDefault);
    manager_->AddBase(v4, {6443}, kApServerNyt);
    manager_->AddBase(v4, {443}, kApServerTls);
    ipstack_.stack = kIpStackV4;
  }

  // A new client on the manager with `visitor`, sending (first, second)
  // on every attempt.
  AccessPointClientLongConnection* addClient(RecordingVisitor* visitor, int first = 1,
                                             int second = 0) {
    ApClientPtr client = manager_->CreateClient(visitor, &ipstack_, "app.test", "sid-1", 0);
    EXPECT_TRUE(client->IsLongConnection());
    client->SetCustomRequestPolicy(1000, first, second, first, second);
    clients_.push_back(std::move(client));
    return static_cast<AccessPointClientLongConnection*>(clients_.back().get());
  }
  void send(IAccessPointClient* client) {
    client->SendRequest(kUniLbsRequestUri, kLongConnService, "body", "", "", -1);
  }
  static uint64_t now() { return static_cast<uint64_t>(commons::steadyClockMs()); }
  void advance(uint64_t ms) { xpal_vclock_advance(ms); }
  void answer(FakeTransport* t, uint64_t opid, uint32_t code = 0) {
    ApAnswer reply;
    reply.opid = opid;
    reply.serviceId = kLongConnService;
    reply.code = code;
    t->deliverBytes(testing::answerBytes(reply));
  }
  uint64_t earlyOpid(FakeTransport* t) {
    const auto request = t->lastRequest();
    EXPECT_TRUE(request.has_value());
    return request ? request->opid : 0;
  }
  AccessPointTransportManager& tm() { return *manager_->transportManager(); }

  // A requester that records what the transport manager tells it.
  struct Sink : ILongConnectionRequester {
    void OnLongConnectionResponse(transport::INetworkTransport*, const AccessPointGenericResponse&,
                                  bool*) override {
      ++responses;
    }
    void OnLongConnectionWaitingTimeout(const std::vector<ip::sockaddr_t>& servers,
                                        int waitingMs) override {
      for (const ip::sockaddr_t& s : servers) waiting.push_back(ip::addressToString(s));
      EXPECT_EQ(waitingMs, 2000);
    }
    int responses = 0;
    std::vector<std::string> waiting;
  };
  // One datagram send over the IPv4 lists.
  LongConnectionRequest nytRequest() {
    LongConnectionRequest request;
    request.datagramCount = 1;
    request.sendTs = now();
    request.packet = std::make_shared<AccessPointRequestPacket>();
    request.servers = &manager_->serverLists()->at(kApFamilyIpv4);
    return request;
  }

  FakeTransportCreator creator_;
  FakeIpstack ipstack_;
  std::unique_ptr<AccessPointManager> manager_;
  std::vector<ApClientPtr> clients_;
};

TEST_F(LongConnectionTest, AnsweredNytLinkStaysAndCarriesTheNextRequest) {
  build();
  RecordingVisitor first;
  RecordingVisitor second;
  AccessPointClientLongConnection* a = addClient(&first);
  send(a);
  ASSERT_EQ(creator_.opened(FakeKind::kNyt).size(), 1u);
  FakeTransport* link = creator_.opened(FakeKind::kNyt)[0];
  EXPECT_EQ(ip::addressPort(link->remote()), 6443);
  const uint64_t opid = earlyOpid(link);
  answer(link, opid);
  ASSERT_EQ(first.packets.size(), 1u);
  EXPECT_TRUE(first.packets[0].isLongConnection);
  EXPECT_TRUE(a->finishedForTest());
  EXPECT_FALSE(link->released);
  EXPECT_EQ(tm().stateForTest(link), AccessPointTransportManager::kIdle);

  // The second request rides on the idle link: no new transport, next opid.
  AccessPointClientLongConnection* b = addClient(&second);
  send(b);
  EXPECT_EQ(creator_.all().size(), 1u);
  EXPECT_EQ(tm().stateForTest(link), AccessPointTransportManager::kBusy);
  answer(link, opid + 1);
  ASSERT_EQ(second.packets.size(), 1u);
  EXPECT_EQ(first.packets.size(), 1u);
  EXPECT_EQ(tm().stateForTest(link), AccessPointTransportManager::kIdle);
}

TEST_F(LongConnectionTest, ReuseTakesTheIdleLinkWithTheLowestRoundTrip) {
  build();
  RecordingVisitor v1, v2, v3;
  AccessPointClientLongConnection* a = addClient(&v1);
  AccessPointClientLongConnection* b = addClient(&v2);
  send(a);
  send(b);  // the first link is busy: a second one is made
  ASSERT_EQ(creator_.opened(FakeKind::kNyt).size(), 2u);
  FakeTransport* l1 = creator_.opened(FakeKind::kNyt)[0];
  FakeTransport* l2 = creator_.opened(FakeKind::kNyt)[1];
  answer(l1, earlyOpid(l1));
  answer(l2, earlyOpid(l2));
  ASSERT_EQ(tm().stateForTest(l1), AccessPointTransportManager::kIdle);
  ASSERT_EQ(tm().stateForTest(l2), AccessPointTransportManager::kIdle);

  struct Case {
    uint16_t rtt1, rtt2;
    bool firstWins;
  };
  // Table order of the links is their address order; the lower rtt wins,
  // and a link without a measured rtt replaces the one kept.
  FakeTransport* lower = l1 < l2 ? l1 : l2;
  FakeTransport* upper = l1 < l2 ? l2 : l1;
  for (const Case c : {Case{30, 20, false}, Case{20, 30, true}, Case{20, 0, false}}) {
    SCOPED_TRACE(std::to_string(c.rtt1) + "/" + std::to_string(c.rtt2));
    tm().setRttForTest(lower, c.rtt1);
    tm().setRttForTest(upper, c.rtt2);
    AccessPointClientLongConnection* client = addClient(&v3);
    send(client);
    FakeTransport* used = c.firstWins ? lower : upper;
    FakeTransport* other = c.firstWins ? upper : lower;
    EXPECT_EQ(tm().stateForTest(used), AccessPointTransportManager::kBusy);
    EXPECT_EQ(tm().stateForTest(other), AccessPointTransportManager::kIdle);
    // Back to idle for the next case.
    answer(used, manager_->NextOpId() - 1);
    ASSERT_EQ(tm().stateForTest(used), AccessPointTransportManager::kIdle);
  }
  EXPECT_EQ(creator_.all().size(), 2u);
}

TEST_F(LongConnectionTest, UnansweredRequestTimesOutAndIdleLinksClose) {
  build();
  Sink sink;
  LongConnectionRequest request = nytRequest();
  ASSERT_TRUE(tm().sendRequest(&sink, request));
  FakeTransport* link = creator_.opened(FakeKind::kNyt)[0];
  const std::string server = link->remoteText();
  advance(2000);
  EXPECT_TRUE(sink.waiting.empty());
  advance(200);
  ASSERT_EQ(sink.waiting.size(), 1u);
  EXPECT_EQ(sink.waiting[0], server);
  // The server counts one failure in its list.
  const auto& list = manager_->serverLists()->at(kApFamilyIpv4).at(kApServerNyt);
  int failures = 0;
  for (const ApServerAddressEntry& e : list->selectionForTest()) {
    if (ip::addressToString(e.address) == server) failures = e.failures;
  }
  EXPECT_EQ(failures, 1);
  // Reported once per timed-out link, not on every scan.
  advance(1000);
  EXPECT_EQ(sink.waiting.size(), 1u);

  // A late answer is still taken; the link then closes after 10 s idle.
  answer(link, request.packet->opid);
  EXPECT_EQ(sink.responses, 1);
  advance(10000);
  EXPECT_FALSE(link->released);
  advance(400);
  EXPECT_TRUE(link->released);
  EXPECT_EQ(tm().transportCountForTest(), 0u);
  advance(400);
  EXPECT_FALSE(tm().hasScanTimerForTest());
}

TEST_F(LongConnectionTest, EachAttemptTimesOutFromItsOwnSendTime) {
  build();
  Sink sink;
  LongConnectionRequest request = nytRequest();
  ASSERT_TRUE(tm().sendRequest(&sink, request));
  FakeTransport* first = creator_.opened(FakeKind::kNyt)[0];
  // The retry shares the request's packet but is sent later, on a new link.
  advance(1500);
  request.sendTs = now();
  ASSERT_TRUE(tm().sendRequest(&sink, request));
  ASSERT_EQ(creator_.opened(FakeKind::kNyt).size(), 2u);
  // 2200 ms after the first attempt and 700 ms after the second: only the
  // first link is overdue.
  advance(700);
  ASSERT_EQ(sink.waiting.size(), 1u);
  EXPECT_EQ(sink.waiting[0], first->remoteText());
}

TEST_F(LongConnectionTest, RetryLaterAnswersWaitAndTerminatingOnesReachTheVisitor) {
  struct Case {
    uint32_t code;
    bool delivered;
  };
  for (const Case c : {Case{101 * 10000 + 50, false}, Case{101 * 10000 + 101, true},
                       Case{102 * 10000 + 50, true}}) {
    SCOPED_TRACE(c.code);
    build();
    RecordingVisitor visitor;
    AccessPointClientLongConnection* a = addClient(&visitor);
    send(a);
    FakeTransport* link = creator_.opened(FakeKind::kNyt).back();
    answer(link, earlyOpid(link), c.code);
    EXPECT_EQ(visitor.packets.size(), c.delivered ? 1u : 0u);
    EXPECT_EQ(a->finishedForTest(), c.delivered);
    clients_.clear();
    manager_.reset();
  }
}

TEST_F(LongConnectionTest, LinkTypeChoosesTheKindsOfBothFamilies) {
  struct Case {
    int linkType;
    FakeKind datagram;
    FakeKind stream;
  };
  for (const Case c :
       {Case{0, FakeKind::kUdp, FakeKind::kTcp}, Case{3, FakeKind::kNyt, FakeKind::kTcpTls},
        Case{4, FakeKind::kUdp, FakeKind::kTcp}, Case{5, FakeKind::kUdp, FakeKind::kTcpTls}}) {
    SCOPED_TRACE(c.linkType);
    FakeTransportCreator creator;
    AccessPointManager manager(&creator, ApManagerConfig{});
    manager.SetLinkType(c.linkType);
    // Two servers each: UDP and TCP share the default list, and an address
    // is picked at most once per millisecond.
    const std::vector<std::string> v4 = {"127.0.0.1", "127.0.0.2"};
    manager.AddBase(v4, {8000}, kApServerDefault);
    manager.AddBase(v4, {6443}, kApServerNyt);
    manager.AddBase(v4, {443}, kApServerTls);
    LongConnectionRequest request;
    request.datagramCount = 1;
    request.streamCount = 1;
    request.sendTs = now();
    request.packet = std::make_shared<AccessPointRequestPacket>();
    request.servers = &manager.serverLists()->at(kApFamilyIpv4);
    Sink sink;
    EXPECT_TRUE(manager.transportManager()->sendRequest(&sink, request));
    EXPECT_EQ(creator.opened(c.datagram).size(), 1u);
    EXPECT_EQ(creator.opened(c.stream).size(), 1u);
    EXPECT_EQ(creator.all().size(), 2u);

    // Only TLS servers: the datagram family sends nothing.
    LongConnectionRequest tlsOnly = request;
    tlsOnly.serverKindFilter = kApServerTls;
    advance(1);
    tlsOnly.sendTs = now();
    const size_t before = creator.all().size();
    const bool sent = manager.transportManager()->sendRequest(&sink, tlsOnly);
    const bool tls = c.stream == FakeKind::kTcpTls;
    EXPECT_EQ(sent, tls);
    EXPECT_EQ(creator.all().size(), before + (tls ? 1u : 0u));
    manager.transportManager()->cancelRequester(&sink);
  }
}

TEST_F(LongConnectionTest, UnsentAttemptsFailFromTheThirdInARow) {
  build();
  creator_.failCreate = true;
  RecordingVisitor visitor;
  AccessPointClientLongConnection* a = addClient(&visitor);
  send(a);  // attempt 1 at once
  EXPECT_EQ(a->triesForTest(), 1);
  EXPECT_EQ(visitor.failed, 0);
  const uint64_t start = now();
  advance(a->nextProcessTsForTest() - start);  // attempt 2 after 2 s
  EXPECT_EQ(a->triesForTest(), 2);
  EXPECT_EQ(visitor.failed, 0);
  advance(a->nextProcessTsForTest() - now());  // attempt 3 after 4 s
  EXPECT_EQ(a->triesForTest(), 3);
  EXPECT_EQ(visitor.failed, 1);
  advance(a->nextProcessTsForTest() - now());
  EXPECT_EQ(visitor.failed, 2);
  EXPECT_EQ(a->nextProcessTsForTest() - now(), 2000u);  // still below 10 s

  // One sent attempt resets the count.
  creator_.failCreate = false;
  advance(a->nextProcessTsForTest() - now());
  EXPECT_EQ(a->unsentForTest(), 0);
  EXPECT_EQ(visitor.failed, 2);
}

TEST_F(LongConnectionTest, VerifyDomainReachesTheTransportsAndSniDoesNot) {
  build();
  RecordingVisitor visitor;
  AccessPointClientLongConnection* a = addClient(&visitor, 0, 1);
  a->SetSniDomain("sni.test");
  a->SetVerifyDomain("verify.test");
  send(a);
  ASSERT_EQ(creator_.opened(FakeKind::kTcpTls).size(), 1u);
  EXPECT_EQ(creator_.opened(FakeKind::kTcpTls)[0]->options().verifyDomain, "verify.test");
  EXPECT_EQ(creator_.opened(FakeKind::kTcpTls)[0]->options().sniDomain, "");
}

TEST_F(LongConnectionTest, ReleasedClientIsForgottenAndItsAnswerIgnored) {
  build();
  RecordingVisitor visitor;
  AccessPointClientLongConnection* a = addClient(&visitor);
  send(a);
  FakeTransport* link = creator_.opened(FakeKind::kNyt)[0];
  const uint64_t opid = earlyOpid(link);
  clients_.clear();
  EXPECT_EQ(tm().requestCountForTest(), 0u);
  answer(link, opid);  // no requester: taken as handled
  EXPECT_TRUE(visitor.packets.empty());
  EXPECT_EQ(tm().stateForTest(link), AccessPointTransportManager::kIdle);
}

TEST_F(LongConnectionTest, ClientOutlivingItsManagerSendsNothing) {
  build();
  RecordingVisitor visitor;
  AccessPointClientLongConnection* a = addClient(&visitor);
  send(a);
  FakeTransport* link = creator_.opened(FakeKind::kNyt)[0];
  manager_.reset();
  EXPECT_TRUE(link->released);
  send(a);
  EXPECT_EQ(creator_.all().size(), 1u);
  advance(5000);
}

}  // namespace
}  // namespace zorva::ap
