/*
 * Drives an access-point client through complete requests on a virtual clock, with fakes in place
 * of the network transports, the IP stack selector and the visitor that receives results. A
 * typical test builds a manager with loopback server lists, sends one request, moves the clock to
 * an exact offset after the send, and plays the server by delivering connects, answers or errors
 * on the fake transports. It then checks which transports were opened, what reached the visitor,
 * what the server lists recorded and which log lines appeared. Time offsets count from the last
 * call of send(), so that call has to come before the clock helper is used. Two tests at
 * fixture-free level check the retry interval and the choice of server kind as plain functions.
 */
#include "ap/access_point_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ap/access_point_manager.h"
#include "ap/access_point_server_address.h"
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
using testing::LibraryLogCapture;
using testing::RecordingVisitor;

constexpr uint32_t kApClientService = 5;  // "report"

// The tests fill this with designated initializers, which C++ accepts only in declaration order,
// so a new field has to be placed with the existing uses in mind. The defaults give the widest
// first attempt: both address families, with universal and TLS transports in each.
struct ClientOptions {
  int linkType = 3;
  int stack = kIpStackBoth;
  bool ipv6Lists = true;
};

// A manager with lists of every plain kind in both families (loopback
// only), a client on it, and a packed load-balancing query to send.
class AccessPointClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  // The client goes before its manager, the usual order; ClientOutlivesItsManager covers the
  // reverse. Work still queued is run while the main queue is held and the virtual clock is on, so
  // nothing is left over for the next test.
  void TearDown() override {
    client_.reset();
    manager_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Addresses and ports multiply: the three IPv4 addresses with two ports make six default
  // servers. IPv6 has just one loopback address, so three ports stand in for three servers and a
  // first attempt can still open three universal transports there. May be called again within a
  // test; the fakes keep their addresses, but their records accumulate unless the test resets
  // them.
  void build(const ClientOptions& options = {}) {
    manager_ = std::make_unique<AccessPointManager>(&creator_, ApManagerConfig{});
    manager_->SetLinkType(options.linkType);
    const std::vector<std::string> v4 = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
    manager_->AddBase(v4, {8000, 8001}, kApServerDefault);
    manager_->AddBase(v4, {8443}, kApServerNyt);
    manager_->AddBase(v4, {443}, kApServerTls);
    if (options.ipv6Lists) {
      manager_->AddBase({"::1"}, {8000, 8001, 8002}, kApServerDefault);
      manager_->AddBase({"::1"}, {8443, 8444, 8445}, kApServerNyt);
      manager_->AddBase({"::1"}, {443}, kApServerTls);
    }
    ipstack_.stack = options.stack;
    client_ = manager_->CreateClient(&visitor_, &ipstack_, "app.test", "sid-1", 0);
  }

  // The manager hands out an interface pointer; the cast reaches the ForTest accessors of the
  // concrete class. The reference is invalid once client_ is reset.
  AccessPointClient& client() { return *static_cast<AccessPointClient*>(client_.get()); }

  // Builds the same bytes on each call, which lets a test compare a captured request body with a
  // fresh call instead of storing the one it sent.
  static std::string lbsBody() {
    UniLbsRequest lbs;
    lbs.serviceIds = {kApClientService};
    lbs.token = "app.test";
    lbs.channelName = "report_lbs_1";
    const std::vector<uint8_t> bytes = testing::packedBytes(lbs);
    return std::string(bytes.begin(), bytes.end());
  }

  // Notes the start time before sending, because the first attempt is made inside SendRequest and
  // the captured requests carry this time as sendTs. A second call moves the origin that at()
  // measures from.
  void send() {
    t0_ = static_cast<uint64_t>(commons::steadyClockMs());
    client_->SendRequest(kUniLbsRequestUri, kApClientService, lbsBody(), "", "", -1);
  }

  // Moves the virtual clock to `offset` ms after the send.
  void at(uint64_t offset) {
    // The check guards the unsigned subtraction below: an offset already passed would wrap to a
    // huge advance. A failed ASSERT leaves only this helper, so the calling test goes on with the
    // clock unmoved.
    const uint64_t now = static_cast<uint64_t>(commons::steadyClockMs());
    ASSERT_GE(t0_ + offset, now);
    xpal_vclock_advance(t0_ + offset - now);
  }

  // Answers on `t` the request it carried.
  void answer(FakeTransport* t, ApAnswer reply = {}) {
    // Zero in opid or serviceId means "take it from the request", so a test that wants a mismatch
    // sets a non-zero value. The transport must have carried a request, either as early data or by
    // a send; a TLS transport has none until it connects.
    const auto request = t->lastRequest();
    ASSERT_TRUE(request.has_value()) << "nothing was sent on " << t->remoteText();
    if (reply.opid == 0) reply.opid = request->opid;
    if (reply.serviceId == 0) reply.serviceId = kApClientService;
    t->deliverBytes(testing::answerBytes(reply));
  }

  // Looks a server up by its "address:port" text and gives null when the family, the kind or the
  // address is not listed. The result points into snapshot_, a copy that the next successful list
  // lookup replaces: fetch the entry again after moving the clock, and do not keep an older
  // pointer across calls.
  const ApServerAddressEntry* entry(int family, int kind, const std::string& address) {
    const auto& lists = *manager_->serverLists();
    const auto f = lists.find(family);
    if (f == lists.end()) return nullptr;
    const auto k = f->second.find(kind);
    if (k == f->second.end()) return nullptr;
    snapshot_ = k->second->selectionForTest();
    for (const ApServerAddressEntry& e : snapshot_) {
      if (ip::addressToString(e.address) == address) return &e;
    }
    return nullptr;
  }

  // Makes every transport still held fail, so that no server is counted
  // as unanswered.
  void failAllLive() {
    // Transports that are held but were not opened are skipped, since no request or connect is
    // under way on them. Tests about timing call this so that server back-off does not change
    // which servers an attempt can pick.
    for (FakeTransport* t : creator_.live()) {
      if (t->opened()) t->deliverError();
    }
  }

  // The fakes are declared before the manager and the client, which hold pointers to them. Members
  // are destroyed in reverse order, so the fakes outlive both even if TearDown did not get to
  // reset them.
  LibraryLogCapture logs_;
  FakeTransportCreator creator_;
  FakeIpstack ipstack_;
  RecordingVisitor visitor_;
  std::unique_ptr<AccessPointManager> manager_;
  ApClientPtr client_;
  uint64_t t0_ = 0;
  std::vector<ApServerAddressEntry> snapshot_;
};

size_t countIn(const std::vector<FakeTransport*>& ts, bool ipv6) {
  return static_cast<size_t>(std::count_if(ts.begin(), ts.end(), [&](FakeTransport* t) {
    return (t->remote().sa.sa_family == AF_INET6) == ipv6;
  }));
}

// Each family gets three universal transports and one TLS transport, so two families make 2 * (3 +
// 1) = 8. The lists from build() hold just enough universal servers for this, three in each
// family.
TEST_F(AccessPointClientTest, FirstAttemptGoesOverSeveralTransportsOfBothFamilies) {
  build();
  send();
  const auto nyt = creator_.opened(FakeKind::kNyt);
  const auto tls = creator_.opened(FakeKind::kTcpTls);
  ASSERT_EQ(6u, nyt.size());
  ASSERT_EQ(2u, tls.size());
  EXPECT_EQ(3u, countIn(nyt, false));
  EXPECT_EQ(3u, countIn(nyt, true));
  EXPECT_EQ(1u, countIn(tls, false));
  EXPECT_EQ(1u, countIn(tls, true));
  EXPECT_EQ(8u, creator_.openedCount());

  // The universal transports carry the request as early data, each with
  // an opid of its own; the TLS transports only connect.
  std::set<uint64_t> opids;
  for (FakeTransport* t : nyt) {
    ASSERT_TRUE(t->hasEarlyData);
    const auto request = t->lastRequest();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ("app.test", request->appId);
    EXPECT_EQ("sid-1", request->sid);
    EXPECT_EQ(t0_, request->sendTs);
    ASSERT_EQ(1u, request->requests.size());
    EXPECT_EQ(kUniLbsRequestUri, request->requests[0].uri);
    EXPECT_EQ(lbsBody(), request->requests[0].body);
    opids.insert(request->opid);
  }
  EXPECT_EQ(6u, opids.size());
  for (FakeTransport* t : tls) {
    EXPECT_FALSE(t->hasEarlyData);
    EXPECT_TRUE(t->sent.empty());
    EXPECT_EQ(443, ip::addressPort(t->remote()));
  }
  // A TLS transport sends once it is connected.
  tls[0]->deliverConnect(true);
  // The request sent after the connect has an opid of its own, not one of the six used as early
  // data, so an answer can be matched to the exact send it belongs to.
  ASSERT_EQ(1u, tls[0]->sent.size());
  EXPECT_EQ(0u, opids.count(tls[0]->lastRequest()->opid));
  EXPECT_EQ(1, client().triesForTest());
  EXPECT_EQ(1, logs_.count("client: SendRequest"));
}

// A later attempt adds one universal and one TLS transport per family: 8 + 2 * 2 = 12, that is 6 +
// 2 universal and 2 + 2 TLS. The check at 1999 shows that nothing opens a millisecond early.
TEST_F(AccessPointClientTest, LaterAttemptsOpenOneOfEachPerFamily) {
  build();
  send();
  ASSERT_EQ(8u, creator_.openedCount());
  at(1999);
  EXPECT_EQ(8u, creator_.openedCount());
  at(2000);
  EXPECT_EQ(12u, creator_.openedCount());
  EXPECT_EQ(8u, creator_.opened(FakeKind::kNyt).size());
  EXPECT_EQ(4u, creator_.opened(FakeKind::kTcpTls).size());
  EXPECT_EQ(2, client().triesForTest());
}

// The wait after an attempt depends on the time elapsed at that attempt. At 18 s it is still 4 s,
// giving 22; at 22 s it is 8 s, giving 30; at 46 s it is 16 s, giving 62; from 94 s on it is 30 s.
TEST_F(AccessPointClientTest, AttemptsFollowTheGrowingInterval) {
  build({.stack = kIpStackV4});
  send();
  // Attempt start times in seconds after the send, then every 30 s.
  const std::vector<uint64_t> starts = {0,  2,  4,  6,  8,  10, 14,  18,  22,
                                        30, 38, 46, 62, 78, 94, 124, 154, 184};
  for (size_t i = 1; i < starts.size(); ++i) {
    // Every transport fails at once, so no server is ever disabled and
    // only the interval decides.
    failAllLive();
    // Stops one millisecond before the attempt is due, where the count must still be i, then steps
    // onto the due time, where it must be i + 1. Both an early and a late attempt would fail here.
    at(starts[i] * 1000 - 1);
    failAllLive();
    EXPECT_EQ(static_cast<int>(i), client().triesForTest()) << "before " << starts[i] << " s";
    at(starts[i] * 1000);
    EXPECT_EQ(static_cast<int>(i + 1), client().triesForTest()) << "at " << starts[i] << " s";
  }
}

// Each step begins exactly at its bound: 9999 ms elapsed still waits 2000, 10000 already waits
// 4000. The wait stops growing at 30000, however long the request has run.
TEST(ApRequestIntervalTest, TableSteps) {
  struct Case {
    uint64_t elapsed;
    uint64_t wait;
  };
  for (const Case& c :
       {Case{0, 2000}, Case{9999, 2000}, Case{10000, 4000}, Case{19999, 4000}, Case{20000, 8000},
        Case{40000, 16000}, Case{80000, 30000}, Case{160000, 30000}, Case{10000000, 30000}}) {
    EXPECT_EQ(c.wait, apRequestIntervalMs(c.elapsed)) << c.elapsed;
  }
}

// The request went out as early data at offset 0 and is answered at 150, so the visitor's elapsed
// time and the server's stored round trip must both be 150.
TEST_F(AccessPointClientTest, FirstAcceptedAnswerWinsAndIsReportedToTheLists) {
  build();
  send();
  const auto nyt = creator_.opened(FakeKind::kNyt);
  at(150);
  ApAnswer reply;
  reply.detail = {{kApDomainDetailKey, "127.0.0.2"}};
  reply.serverTs = 77;
  answer(nyt[1], reply);
  ASSERT_EQ(1u, visitor_.packets.size());
  const AccessPointGenericResponse& r = visitor_.packets[0];
  EXPECT_EQ("127.0.0.9", r.wanIp);
  EXPECT_EQ(kApClientService, r.serviceId);
  EXPECT_EQ(77u, r.serverTs);
  EXPECT_EQ(150u, r.elapsedMs);
  EXPECT_EQ(kUniLbsResponseUri, r.uri);
  EXPECT_EQ("inner", r.body);
  EXPECT_EQ(0u, r.errorServiceType);
  EXPECT_EQ(0u, r.errorCode);
  EXPECT_EQ("127.0.0.2", r.apDomain);
  EXPECT_TRUE(r.isKnownApDomain);
  EXPECT_EQ("sid-1", r.sid);
  EXPECT_FALSE(r.isLongConnection);
  EXPECT_EQ(nyt[1], visitor_.packetTransports[0]);
  EXPECT_TRUE(client().finishedForTest());
  EXPECT_EQ(0u, client().pendingRequestCountForTest());

  // The answering server's RTT is kept and its counters cleared.
  const ApServerAddressEntry* e = entry(kApFamilyIpv4, kApServerNyt, nyt[1]->remoteText());
  // The lookup names the IPv4 lists, so it depends on the second universal transport being an IPv4
  // one; the null check catches a change in the opening order.
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(150, e->rttMs);
  EXPECT_EQ(0, e->failures);

  // A later answer to another send of the same request is not handed on.
  answer(nyt[2]);
  // This second answer carries a valid opid of another send, so what keeps it from the visitor is
  // that the request has already been finished.
  EXPECT_EQ(1u, visitor_.packets.size());
  // No further attempt; the next tick drops the process timer.
  at(5000);
  EXPECT_EQ(8u, creator_.openedCount());
  EXPECT_FALSE(client().hasProcessTimerForTest());
}

// The codes surround the boundaries: 1010105 and 1019999 mean retry later, while their neighbours
// 1010100, 1010101 and 1020000 end the request. Even a terminating error is handed to the visitor,
// which sees it split into two numbers.
TEST_F(AccessPointClientTest, ResponseCodesAreClassified) {
  struct Case {
    uint32_t code;
    bool visitorCalled;
    const char* cls;
  };
  for (const Case& c : {Case{1010105, false, "retry later"}, Case{1019999, false, "retry later"},
                        Case{1010101, true, "terminated"}, Case{1010100, true, "terminated"},
                        Case{1020000, true, "terminated"}, Case{12, true, "terminated"}}) {
    SCOPED_TRACE(c.code);
    build();
    // Assigning over the visitor keeps its address, which the client already holds. The creator is
    // not reset between passes, so the transport to answer is taken from the end of its list.
    visitor_ = RecordingVisitor{};
    logs_.clear();
    send();
    ApAnswer reply;
    reply.code = c.code;
    answer(creator_.opened(FakeKind::kNyt).back(), reply);
    EXPECT_EQ(1, logs_.count(std::string("failed, code: ") + std::to_string(c.code) + ", " + c.cls +
                             ", opid: "));
    ASSERT_EQ(c.visitorCalled ? 1u : 0u, visitor_.packets.size());
    if (c.visitorCalled) {
      // The last four decimal digits are the error code and the rest is the service type: 1010101
      // gives 101 and 101, 1020000 gives 102 and 0, and 12 gives 0 and 12.
      EXPECT_EQ(c.code / 10000, visitor_.packets[0].errorServiceType);
      EXPECT_EQ(c.code % 10000, visitor_.packets[0].errorCode);
    }
    // A terminated answer ends the request unless the visitor objects; a
    // retry-later one keeps it going on the normal interval.
    EXPECT_EQ(c.visitorCalled, client().finishedForTest());
    client_.reset();
    manager_.reset();
  }
}

// Neither a retry-later answer nor a visitor that objects shifts the schedule: the attempts still
// start at 2000 and 4000 after the send.
TEST_F(AccessPointClientTest, RetryLaterKeepsTheScheduleAndAVisitorMayKeepTheRequestGoing) {
  build({.stack = kIpStackV4});
  send();
  ApAnswer retry;
  retry.code = 1010105;
  answer(creator_.opened(FakeKind::kNyt)[0], retry);
  EXPECT_FALSE(client().finishedForTest());
  failAllLive();
  at(2000);
  EXPECT_EQ(2, client().triesForTest());

  // The visitor clears done: the request goes on and the server is not
  // credited with a success.
  visitor_.keepGoing = true;
  // Takes the newest transport, opened by the attempt at 2000, because those of the first attempt
  // have just been made to fail.
  FakeTransport* t = creator_.opened(FakeKind::kNyt).back();
  answer(t);
  ASSERT_EQ(1u, visitor_.packets.size());
  EXPECT_FALSE(client().finishedForTest());
  const ApServerAddressEntry* e = entry(kApFamilyIpv4, kApServerNyt, t->remoteText());
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(ApServerAddressEntry::kRttUnknown, e->rttMs);
  EXPECT_EQ(1u, client().pendingRequestCountForTest());
  failAllLive();
  at(4000);
  EXPECT_EQ(3, client().triesForTest());
}

// Goes through the refusals from the outside in: wrong uri, unknown opid or service id, truncated
// body, random body. The request has to survive them all, which the good answer at the end proves.
TEST_F(AccessPointClientTest, MalformedAnswersAreRefused) {
  build({.stack = kIpStackV4});
  send();
  FakeTransport* t = creator_.opened(FakeKind::kNyt)[0];
  const uint64_t opid = t->lastRequest()->opid;

  // Wrong uri: a request packet echoed back.
  t->deliverBytes(t->earlyData);
  EXPECT_EQ(1, logs_.count("invalid uri or no activate transport, uri: 88"));

  // Unknown opid, and a service id the request does not carry.
  ApAnswer stranger;
  stranger.opid = opid + 1000;
  answer(t, stranger);
  ApAnswer otherService;
  otherService.serviceId = 7;
  answer(t, otherService);
  EXPECT_EQ(2, logs_.count("invalid opid or service_id"));

  // Every strict prefix of a valid answer, framed as a whole message.
  ApAnswer good;
  good.opid = opid;
  good.serviceId = kApClientService;
  const std::vector<uint8_t> full = testing::answerBytes(good);
  // The loop below rewrites the length as two plain bytes, which needs a message this short.
  ASSERT_LT(full.size(), 0x7fffu);
  // Six bytes hold the length, the service and the uri, so from there on the header is whole and
  // only the body is cut. The length bytes are set to n, low byte first; otherwise the framing
  // would wait for the missing bytes and the packet reader would not run.
  for (size_t n = 6; n < full.size(); ++n) {
    std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(n));
    cut[0] = static_cast<uint8_t>(n & 0xff);
    cut[1] = static_cast<uint8_t>(n >> 8);
    t->deliverBytes(cut);
  }
  EXPECT_EQ(static_cast<int>(full.size() - 6), logs_.count("invalid packet"));

  // Seeded random bodies behind a valid header.
  std::mt19937 rng(1234);
  // Bodies are 0 to 63 bytes long, and the fixed seed repeats the same ones on each run. Which
  // refusal a body meets is left open; the checks after the loop only require that nothing reached
  // the visitor and the request is still going.
  for (int i = 0; i < 200; ++i) {
    std::vector<uint8_t> body(rng() % 64);
    for (uint8_t& b : body) b = static_cast<uint8_t>(rng());
    ::commons::packer pk;
    pk.pushUint16(kApService);
    pk.pushUint16(kApResponseUri);
    pk.pushRaw(body.data(), body.size());
    pk.pack();
    t->deliverBytes(std::vector<uint8_t>(pk.message(), pk.message() + pk.length()));
  }
  EXPECT_TRUE(visitor_.packets.empty());
  EXPECT_FALSE(client().finishedForTest());

  // The request still takes a good answer.
  answer(t, good);
  EXPECT_EQ(1u, visitor_.packets.size());
}

// The attempt at 46 s leaves the first send in place and the one at 62 s drops it. Between the
// two, at 61.8 s, its answer is still recognised.
TEST_F(AccessPointClientTest, AnswersToPurgedSendsAreRefused) {
  build({.stack = kIpStackV4});
  // Direct addresses keep the schedule free of server back-off: attempts at
  // 46 s and 62 s, and sends are purged only when an attempt is due.
  client_->SetDnsAddresses({"127.0.0.41", "127.0.0.42", "127.0.0.43", "127.0.0.44"}, 0);
  send();
  FakeTransport* first = creator_.opened(FakeKind::kNyt)[0];
  const uint64_t opid = first->lastRequest()->opid;
  at(61800);
  ApAnswer late;
  late.opid = opid;
  late.code = 1010105;  // still known: logged as retry later
  answer(first, late);
  EXPECT_EQ(1, logs_.count("retry later"));
  at(62000);
  // Code 0 would be accepted and reach the visitor if the opid were still known, so the empty
  // packet list shows that the purge, not the code, stops this answer.
  late.code = 0;
  answer(first, late);
  EXPECT_EQ(1, logs_.count("invalid opid or service_id, opid: " + std::to_string(opid)));
  EXPECT_TRUE(visitor_.packets.empty());
}

TEST_F(AccessPointClientTest, UnansweredServersAreReportedAndBackOff) {
  build({.linkType = 0, .stack = kIpStackV4, .ipv6Lists = false});
  // With a single UDP transport at the start there is one server to wait for, so the first waiting
  // report can be compared with a one-entry list.
  client_->SetCustomRequestPolicy(100, 1, 0, 1, 0);
  send();
  const auto udp = creator_.opened(FakeKind::kUdp);
  ASSERT_EQ(1u, udp.size());
  const std::string server = udp[0]->remoteText();
  EXPECT_EQ("127.0.0.1:8000", server);
  // The UDP transport connects, then sends; nobody answers.
  udp[0]->deliverConnect(true);
  ASSERT_EQ(1u, udp[0]->sent.size());

  at(2199);
  EXPECT_TRUE(visitor_.waiting.empty());
  // The back-off doubles with each counted failure and starts when the failure is counted: 2200 +
  // 2000 = 4200, then 4200 + 4000 = 8200, then 8200 + 8000 = 16200.
  at(2200);
  ASSERT_EQ(1u, visitor_.waiting.size());
  EXPECT_EQ(std::vector<std::string>{server}, visitor_.waiting[0]);
  EXPECT_EQ(2000, visitor_.waitingTimes[0]);
  const ApServerAddressEntry* e = entry(kApFamilyIpv4, kApServerDefault, server);
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(1, e->failures);
  EXPECT_EQ(t0_ + 4200, e->disabledUntil);
  EXPECT_EQ(1, logs_.count("failed 1 times, will be disabled for 2000 ms"));

  // Reported again on every step, but counted only once it is usable again.
  at(4000);
  // The entry is fetched anew after each step, because entry() returns a copy of the list as it
  // was at the call.
  e = entry(kApFamilyIpv4, kApServerDefault, server);
  EXPECT_EQ(1, e->failures);
  at(4200);
  e = entry(kApFamilyIpv4, kApServerDefault, server);
  EXPECT_EQ(2, e->failures);
  EXPECT_EQ(t0_ + 8200, e->disabledUntil);
  at(8200);
  e = entry(kApFamilyIpv4, kApServerDefault, server);
  EXPECT_EQ(3, e->failures);
  EXPECT_EQ(t0_ + 16200, e->disabledUntil);

  // A new network makes every server usable at once.
  client_->SetNetworkId(7);
  // Only the disabling is checked here; the test says nothing about what happens to the failure
  // count.
  e = entry(kApFamilyIpv4, kApServerDefault, server);
  EXPECT_EQ(0u, e->disabledUntil);
}

TEST_F(AccessPointClientTest, FailedConnectsAreNotWaitedForAndCertFailuresReachTheVisitor) {
  build({.stack = kIpStackV4});
  send();
  FakeTransport* tls = creator_.opened(FakeKind::kTcpTls)[0];
  tls->certVerifyResult = 8;  // host name mismatch
  tls->deliverConnect(false);
  ASSERT_EQ(1u, visitor_.certFailures.size());
  EXPECT_EQ(tls->remoteText(), visitor_.certFailures[0].first);
  EXPECT_EQ(8, visitor_.certFailures[0].second);
  // Results outside 1..11 are not certificate failures.
  for (int result : {0, 12}) {
    // One attempt has been made on the first pass, giving 2000, and two on the second, giving
    // 4000. Each pass therefore lands on the next attempt and finds a TLS transport that has not
    // connected yet.
    at(2000 * static_cast<uint64_t>(client().triesForTest() - 1) + 2000);
    FakeTransport* next = creator_.opened(FakeKind::kTcpTls).back();
    next->certVerifyResult = result;
    next->deliverConnect(false);
  }
  EXPECT_EQ(1u, visitor_.certFailures.size());
  // The first TLS transport was not waited for: its server was never
  // counted as unanswered.
  const ApServerAddressEntry* e = entry(kApFamilyIpv4, kApServerTls, tls->remoteText());
  ASSERT_NE(nullptr, e);
  EXPECT_EQ(0, e->failures);
}

// The timeout is noticed on a timer step after the limit has passed: a limit of 5000 is reported
// at 5200, not at 5000 or 5199. The following step removes the timer, and the visitor is not told
// twice.
TEST_F(AccessPointClientTest, RequestTimeoutEndsTheRequest) {
  build({.stack = kIpStackV4});
  client_->SetRequestTimeout(5000);
  send();
  at(5000);
  EXPECT_EQ(0, visitor_.timeouts);
  at(5199);
  EXPECT_EQ(0, visitor_.timeouts);
  at(5200);
  EXPECT_EQ(1, visitor_.timeouts);
  EXPECT_EQ(1, logs_.count("request timeout"));
  EXPECT_EQ(0u, client().pendingRequestCountForTest());
  at(5400);
  EXPECT_FALSE(client().hasProcessTimerForTest());
  EXPECT_EQ(1, visitor_.timeouts);
}

// "Family" in the attempts field means the kind of transport, UDP first and TCP second, not the IP
// version. A null stopLog marks a policy for which the test does not look for a stop.
struct PolicyCase {
  const char* name;
  int mode;  // -1: custom (1, 1, 1, 0, 0)
  bool tcpOnly;
  // Transports per attempt: first family, second family.
  std::vector<std::pair<size_t, size_t>> attempts;
  const char* stopLog;
};

TEST_F(AccessPointClientTest, AttemptPolicies) {
  const PolicyCase cases[] = {
      {"mode 4", 4, false, {{3, 1}, {3, 1}, {3, 1}}, "already try 3 times, will stop."},
      {"mode 3", 3, false, {{1, 1}, {1, 1}, {1, 1}, {1, 1}}, nullptr},
      {"custom", -1, false, {{1, 1}}, "already try 1 times, will stop."},
      {"tcp only", 0, true, {{0, 3}, {0, 1}}, nullptr},
  };
  for (const PolicyCase& c : cases) {
    SCOPED_TRACE(c.name);
    creator_ = FakeTransportCreator{};
    logs_.clear();
    build({.linkType = 0, .stack = kIpStackV4, .ipv6Lists = false});
    if (c.mode < 0) {
      client_->SetCustomRequestPolicy(1, 1, 1, 0, 0);
    } else {
      client_->SetRequestPolicy(static_cast<uint8_t>(c.mode));
    }
    client_->SetTcpOnly(c.tcpOnly);
    send();
    size_t udp = 0;
    size_t tcp = 0;
    for (size_t i = 0; i < c.attempts.size(); ++i) {
      if (i > 0) at(2000 * i);
      // Fails the new transports before counting them: opened() also lists failed ones, so the
      // totals are unaffected, and no server is disabled for the next attempt.
      failAllLive();
      udp += c.attempts[i].first;
      tcp += c.attempts[i].second;
      EXPECT_EQ(udp, creator_.opened(FakeKind::kUdp).size()) << "attempt " << i;
      EXPECT_EQ(tcp, creator_.opened(FakeKind::kTcp).size()) << "attempt " << i;
    }
    if (c.stopLog != nullptr) {
      // The stop shows where the next attempt would have been due. Mode 4 makes attempts at 0,
      // 2000 and 4000 and stops at 6000 with 9 + 3 = 12 transports opened, without reporting a
      // timeout or a failure to the visitor.
      at(2000 * c.attempts.size());
      EXPECT_EQ(1, logs_.count(c.stopLog));
      EXPECT_EQ(udp + tcp, creator_.openedCount());
      EXPECT_FALSE(client().hasProcessTimerForTest());
      EXPECT_EQ(0, visitor_.timeouts);
      EXPECT_EQ(0, visitor_.failed);
    }
    client_.reset();
    manager_.reset();
  }
}

struct LinkCase {
  int linkType;
  bool obfuscated;
  FakeKind first;
  uint16_t firstPort;
  bool zeroRtt;
  FakeKind second;
  uint16_t secondPort;
};

TEST_F(AccessPointClientTest, LinkTypesChooseTransportsAndServerKinds) {
  const LinkCase cases[] = {
      // UDP and TCP share the kind-0 list: TCP takes the next server.
      {0, false, FakeKind::kUdp, 1080, false, FakeKind::kTcp, 8000},
      {0, true, FakeKind::kUdp, 1001, false, FakeKind::kTcp, 1080},
      {1, false, FakeKind::kNyt, 8443, false, FakeKind::kTcp, 1080},
      {1, true, FakeKind::kNyt, 7712, false, FakeKind::kTcp, 1080},
      {2, false, FakeKind::kUdp, 1080, false, FakeKind::kTcpTls, 8443},
      {3, false, FakeKind::kNyt, 8443, false, FakeKind::kTcpTls, 8443},
      {4, true, FakeKind::kNyt, 8443, true, FakeKind::kTcp, 1080},
      {5, false, FakeKind::kNyt, 8443, true, FakeKind::kTcpTls, 8443},
      {9, false, FakeKind::kUdp, 1080, false, FakeKind::kTcp, 8000},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "link " << c.linkType << " obf " << c.obfuscated);
    creator_ = FakeTransportCreator{};
    manager_ = std::make_unique<AccessPointManager>(&creator_, ApManagerConfig{});
    // A single address with the default ports of each kind 0 to 4, so the port alone identifies
    // the server chosen.
    for (int kind = 0; kind <= 4; ++kind) manager_->AddBase({"127.0.0.1"}, kind);
    if (c.obfuscated) {
      ApObfuscatorConfig obf;
      obf.settings.key = 99;
      manager_->SetObfuscator(obf);
    }
    ipstack_.stack = kIpStackV4;
    client_ = manager_->CreateClient(&visitor_, &ipstack_, "app.test", "sid", 0);
    client_->SetRequestPolicy(3);  // one of each
    client_->SetLinkType(c.linkType);
    send();
    const auto first = creator_.opened(c.first);
    const auto second = creator_.opened(c.second);
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    EXPECT_EQ(2u, creator_.openedCount());
    EXPECT_EQ(c.firstPort, ip::addressPort(first[0]->remote()));
    EXPECT_EQ(c.secondPort, ip::addressPort(second[0]->remote()));
    EXPECT_EQ(c.zeroRtt ? std::vector<uint32_t>{0} : std::vector<uint32_t>{}, first[0]->featureIds);
    EXPECT_EQ(c.first == FakeKind::kNyt, first[0]->hasEarlyData);
    const bool obfuscatedKind = c.firstPort == 1001 || c.firstPort == 7712;
    EXPECT_EQ(obfuscatedKind, first[0]->obfuscator.has_value());
    if (obfuscatedKind) {
      EXPECT_EQ(99u, first[0]->obfuscator->key);
      EXPECT_EQ(c.firstPort, manager_->GetObfuscator()->port);
    }
    client_.reset();
    manager_.reset();
  }
}

TEST(ApServerKindOfTransportTest, ByTransportAndStack) {
  EXPECT_EQ(kApServerTls, apServerKindOfTransport(transport::kLinkTcp, 3, false));
  EXPECT_EQ(kApServerTls, apServerKindOfTransport(transport::kLinkTcpHttpProxy, 2, true));
  EXPECT_EQ(kApServerDefault, apServerKindOfTransport(transport::kLinkTcpTcpProxy, 1, false));
  EXPECT_EQ(kApServerNyt, apServerKindOfTransport(transport::kLinkNyt, 3, false));
  EXPECT_EQ(kApServerObfuscatedNyt, apServerKindOfTransport(transport::kLinkNyt, 3, true));
  EXPECT_EQ(kApServerObfuscatedUdp, apServerKindOfTransport(transport::kLinkUdp, 0, true));
  EXPECT_EQ(kApServerDefault, apServerKindOfTransport(transport::kLinkUdpProxy, 0, false));
}

// A family in use contributes four transports, three universal and one TLS. An active proxy limits
// a dual-stack request to IPv4 unless the client bypasses it.
TEST_F(AccessPointClientTest, IpStackSelectionDecidesTheFamilies) {
  struct Case {
    int stack;
    bool proxy;
    bool bypass;
    size_t v4;
    size_t v6;
  };
  for (const Case& c :
       {Case{kIpStackV4, false, false, 4, 0}, Case{kIpStackV6, false, false, 0, 4},
        Case{kIpStackBoth, false, false, 4, 4}, Case{kIpStackBoth, true, false, 4, 0},
        Case{kIpStackBoth, true, true, 4, 4}}) {
    SCOPED_TRACE(::testing::Message() << "stack " << c.stack << " proxy " << c.proxy);
    creator_ = FakeTransportCreator{};
    creator_.proxyActive = c.proxy;
    // Has to come before build(), which writes the stack of this case into the fake.
    ipstack_ = FakeIpstack{};
    build({.stack = c.stack});
    client_->SetBypassProxy(c.bypass);
    send();
    std::vector<FakeTransport*> all;
    for (FakeKind k : {FakeKind::kNyt, FakeKind::kTcpTls}) {
      for (FakeTransport* t : creator_.opened(k)) all.push_back(t);
    }
    EXPECT_EQ(c.v4, countIn(all, false));
    EXPECT_EQ(c.v6, countIn(all, true));
    // Behind a proxy the selector is not asked.
    EXPECT_EQ(c.proxy && !c.bypass ? 0 : 1, ipstack_.selectCalls);
    client_.reset();
    manager_.reset();
  }
}

TEST_F(AccessPointClientTest, AnswersFeedTheIpStackSelector) {
  build();
  ipstack_.preferredHost = false;
  send();
  FakeTransport* v6 = nullptr;
  for (FakeTransport* t : creator_.opened(FakeKind::kNyt)) {
    if (t->remote().sa.sa_family == AF_INET6) v6 = t;
  }
  ASSERT_NE(nullptr, v6);
  // In a NAT64 address the IPv4 part fills the last 4 of 16 bytes, so the prefix handed to the
  // visitor is the first 16 - 4 = 12 bytes of the server's address.
  answer(v6);  // wanIp 127.0.0.9 over IPv6: a NAT64 network
  ASSERT_EQ(1u, ipstack_.reports.size());
  EXPECT_EQ(v6->remoteText(), ipstack_.reports[0].first);
  EXPECT_EQ("127.0.0.9", ipstack_.reports[0].second);
  ASSERT_EQ(1u, visitor_.packets.size());
  EXPECT_FALSE(visitor_.packets[0].isPreferredHost);
  // The first 12 bytes of ::1.
  EXPECT_EQ(std::string(12, '\0'), visitor_.packets[0].nat64Prefix);
  // An IPv6 wanIp gives no prefix; an unreadable one an empty text.
  build();
  send();
  ApAnswer reply;
  // Five bytes fit neither an IPv4 nor an IPv6 address. The answer is still delivered; only its
  // address text is empty.
  reply.wanIp = std::string(5, '\x01');
  answer(creator_.opened(FakeKind::kNyt).back(), reply);
  ASSERT_EQ(2u, visitor_.packets.size());
  EXPECT_EQ("", visitor_.packets[1].wanIp);
}

TEST_F(AccessPointClientTest, FinishedRequestsStillServeThePreferredStack) {
  build({.stack = kIpStackV4});
  send();
  answer(creator_.opened(FakeKind::kNyt)[0]);
  ASSERT_TRUE(client().finishedForTest());
  FakeTransport* tls = creator_.opened(FakeKind::kTcpTls)[0];
  // The same transport is connected twice with only the selector's reply changed, so the
  // difference in what is sent comes from that reply alone.
  ipstack_.preferredAddress = false;
  tls->deliverConnect(true);
  EXPECT_TRUE(tls->sent.empty());
  ipstack_.preferredAddress = true;
  tls->deliverConnect(true);
  ASSERT_EQ(1u, tls->sent.size());
  // Its answer reaches the selector, not the visitor.
  const size_t reports = ipstack_.reports.size();
  answer(tls);
  EXPECT_EQ(reports + 1, ipstack_.reports.size());
  EXPECT_EQ(1u, visitor_.packets.size());
}

// Both families are configured, yet one set of four transports is made and the IP stack selector
// is not consulted. Port 0 selects the default port of the transport's kind.
TEST_F(AccessPointClientTest, DirectAddressesReplaceTheLists) {
  build();
  client_->SetDnsAddresses({"127.0.0.21", "127.0.0.22"}, 0);
  send();
  // Two addresses for four transports: two are used, in order, with the
  // default port of their kind; the others are released unused.
  const auto nyt = creator_.opened(FakeKind::kNyt);
  ASSERT_EQ(2u, nyt.size());
  EXPECT_EQ("127.0.0.21:8443", nyt[0]->remoteText());
  EXPECT_EQ("127.0.0.22:8443", nyt[1]->remoteText());
  EXPECT_TRUE(creator_.opened(FakeKind::kTcpTls).empty());
  EXPECT_EQ(2u, creator_.live().size());
  EXPECT_EQ(0, ipstack_.selectCalls);
  // Each attempt starts at the first address again; a port is kept.
  client_->SetDnsAddresses({"127.0.0.21"}, 9999);
  at(2000);
  // This attempt wants one universal and one TLS transport but has a single address, which the
  // universal one takes: 2 + 1 = 3.
  ASSERT_EQ(3u, creator_.opened(FakeKind::kNyt).size());
  EXPECT_EQ("127.0.0.21:9999", creator_.opened(FakeKind::kNyt).back()->remoteText());
}

TEST_F(AccessPointClientTest, FreshResolvedServersGetAnExtraAttempt) {
  build({.stack = kIpStackV4});
  client_->OnSetDnsResult(kApServerNyt);  // before any attempt: nothing
  EXPECT_EQ(0u, creator_.openedCount());
  send();
  const size_t before = creator_.openedCount();
  // Adding a resolved server opens a transport at once, without waiting for the 2000 mark, and the
  // attempt count stays at 1, so the extra one does not use up an attempt.
  manager_->AddResolved({"127.0.0.31"}, kApServerNyt);
  EXPECT_EQ(before + 1, creator_.openedCount());
  EXPECT_EQ(FakeKind::kNyt, creator_.all().back()->kind());
  EXPECT_EQ(1, client().triesForTest());
  // The same addresses again change nothing.
  manager_->AddResolved({"127.0.0.31"}, kApServerNyt);
  EXPECT_EQ(before + 1, creator_.openedCount());
  // A kind the attempt's first family does not use opens nothing.
  client_->OnSetDnsResult(kApServerTls);
  EXPECT_EQ(before + 1, creator_.openedCount());
}

TEST_F(AccessPointClientTest, InnerRequestsKeepTheirOrderAndTheDefaultsApply) {
  build({.stack = kIpStackV4});
  // In the braces the service id comes before the uri, while the single-request overload further
  // down takes the uri first. The sent messages keep only uri and body; the first service id
  // appears in the log prefix.
  client_->SendRequest({{1, 12, "a"}, {17, 12, "b"}, {5, 16, "c"}}, "other.app", "sid-2", 42);
  const auto request = creator_.opened(FakeKind::kNyt)[0]->lastRequest();
  ASSERT_TRUE(request.has_value());
  ASSERT_EQ(3u, request->requests.size());
  EXPECT_EQ((ApInnerMessage{12, "a"}), request->requests[0]);
  EXPECT_EQ((ApInnerMessage{12, "b"}), request->requests[1]);
  EXPECT_EQ((ApInnerMessage{16, "c"}), request->requests[2]);
  EXPECT_EQ("other.app", request->appId);
  EXPECT_EQ("sid-2", request->sid);
  EXPECT_GE(logs_.count("[CONN-42][ap-1][voice] client: SendRequest"), 1);
  // An empty sid keeps the last one; an empty app id takes the default.
  // (A millisecond later: no server is picked twice within one.)
  xpal_vclock_advance(1);
  client_->SendRequest(12, 17, "d", "", "", -1);
  const auto again = creator_.opened(FakeKind::kNyt).back()->lastRequest();
  EXPECT_EQ("sid-2", again->sid);
  EXPECT_EQ("app.test", again->appId);
  // The connection number was given as -1 in this call, and the log still shows 42: like an empty
  // sid, -1 keeps the value used before.
  EXPECT_GE(logs_.count("[CONN-42][ap-17][nyt-voice] client: SendRequest"), 1);
  // An empty list does nothing.
  const size_t opened = creator_.openedCount();
  client_->SendRequest(std::vector<AccessPointGenericRequest>{}, "", "", -1);
  EXPECT_EQ(opened, creator_.openedCount());
}

// A second send replaces the request instead of adding to it: the attempt count starts at 1 again
// and the four earlier transports are released. With four new ones the total is 8, and it stays 8
// for ten seconds after the stop.
TEST_F(AccessPointClientTest, RestartAndStopDropTheTransportsOfTheRequest) {
  build({.stack = kIpStackV4});
  send();
  const auto firstRound = creator_.live();
  ASSERT_EQ(4u, firstRound.size());
  xpal_vclock_advance(1);
  send();
  // Reading the flag after the release works because the creator keeps its fakes, released ones
  // included, until it is replaced itself.
  for (FakeTransport* t : firstRound) EXPECT_TRUE(t->released);
  EXPECT_EQ(1, client().triesForTest());
  client_->StopRequest();
  EXPECT_TRUE(creator_.live().empty());
  EXPECT_FALSE(client().hasProcessTimerForTest());
  EXPECT_FALSE(client().hasCleanupTimerForTest());
  at(10000);
  EXPECT_EQ(8u, creator_.openedCount());
  EXPECT_TRUE(visitor_.packets.empty());
}

// Cleanup runs in steps of 5 s. A failed transport goes at the first step, at 5000; one still
// waiting is exactly a minute old at 60000, which is not yet too old, and goes at 65000.
TEST_F(AccessPointClientTest, CleanupDropsAnsweredAndOldTransports) {
  build({.stack = kIpStackV4});
  client_->SetRequestPolicy(3);
  send();
  FakeTransport* failed = creator_.opened(FakeKind::kTcpTls)[0];
  failed->deliverError();
  EXPECT_FALSE(failed->released);
  at(4999);
  EXPECT_FALSE(failed->released);
  at(5000);
  EXPECT_TRUE(failed->released);
  // A transport still waiting stays until it is a minute old.
  FakeTransport* waiting = creator_.opened(FakeKind::kNyt)[0];
  at(60000);
  EXPECT_FALSE(waiting->released);
  at(65000);
  EXPECT_TRUE(waiting->released);
}

TEST_F(AccessPointClientTest, RateLimiterRefusesSends) {
  build({.stack = kIpStackV4});
  // Allows two sends per 60000 ms for key 0, the key build() gives its client. The IPv4-only first
  // attempt would open four transports, so two are left over.
  manager_->GetRateLimiter()->setLimit(0, 60000, 2);
  send();
  // Two sends allowed; the other transports are released unused.
  EXPECT_EQ(2u, creator_.openedCount());
  EXPECT_EQ(2u, creator_.live().size());
  // A client under a key without a limit sends nothing at all.
  ApClientPtr other = manager_->CreateClient(&visitor_, &ipstack_, "app.test", "sid", 9);
  const size_t opened = creator_.openedCount();
  other->SendRequest(12, kApClientService, "x", "", "", -1);
  EXPECT_EQ(opened, creator_.openedCount());
}

// Each pass covers another callback: packet, waiting servers, timeout and certificate failure. The
// client must not touch its own state after the callback returns, unless its destruction has been
// put off until then.
TEST_F(AccessPointClientTest, ReleaseInsideCallbacksIsDeferred) {
  // Each callback releases the client from inside; ASan reports any use
  // after the release.
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    creator_ = FakeTransportCreator{};
    // Clears the callback of the previous pass, so that only the one under test releases the
    // client.
    visitor_ = RecordingVisitor{};
    build({.stack = kIpStackV4});
    auto release = [this] { client_.reset(); };
    switch (which) {
      case 0:
        visitor_.onPacket = release;
        send();
        answer(creator_.opened(FakeKind::kNyt)[0]);
        EXPECT_EQ(1u, visitor_.packets.size());
        break;
      case 1:
        visitor_.onWaiting = release;
        send();
        at(2200);
        EXPECT_EQ(1u, visitor_.waiting.size());
        break;
      case 2:
        client_->SetRequestTimeout(100);
        visitor_.onTimeout = release;
        send();
        at(200);
        EXPECT_EQ(1, visitor_.timeouts);
        break;
      case 3: {
        visitor_.onCertFailure = release;
        send();
        FakeTransport* tls = creator_.opened(FakeKind::kTcpTls)[0];
        tls->certVerifyResult = 3;
        tls->deliverConnect(false);
        EXPECT_EQ(1u, visitor_.certFailures.size());
        break;
      }
    }
    EXPECT_EQ(nullptr, client_.get());
    // The manager is still alive here, so this shows that the released client has also left the
    // manager's count.
    EXPECT_EQ(0u, manager_->clientCount());
    EXPECT_TRUE(creator_.live().empty());
    // Nothing fires any more.
    at(30000);
    manager_.reset();
  }
}

TEST_F(AccessPointClientTest, ClientOutlivesItsManager) {
  build({.stack = kIpStackV4});
  send();
  const size_t opened = creator_.openedCount();
  manager_.reset();
  // Detached: no opid source, nothing more is sent, nothing breaks.
  at(10000);
  EXPECT_EQ(opened, creator_.openedCount());
  client_.reset();
}

}  // namespace
}  // namespace zorva::ap
