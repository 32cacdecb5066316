// The pre-allocation manager against scripted request clients, with its
// refresh timer on the virtual clock: argument checks, the hold limit, the
// requests it builds, how each answer moves an item, the rate window, and
// handing a completed item to a join.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/preallocation_manager.h"
#include "ap/user_account_client.h"
#include "ap_test_support.h"
#include "base/packer.h"
#include "commons/config/config_service.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using testing::ScopedConfig;

// Kept by the fixture, outside the clients, because a fake client deletes itself on Release and
// its counts must still be readable afterwards.
struct PreallocClientLog {
  std::vector<std::vector<AccessPointGenericRequest>> sent;
  int created = 0;
  int released = 0;
  int stops = 0;
  int policy = -1;
  std::vector<int32_t> custom;
};

// Records calls and sends nothing. No answer arrives by itself; the tests feed answers to the
// manager through OnPacket.
class PreallocFakeClient : public IAccessPointClient {
 public:
  explicit PreallocFakeClient(PreallocClientLog& log) : log_(log) {}
  // The count is raised before the delete, since log_ is a member and may not be touched once the
  // object is gone.
  void Release() override {
    ++log_.released;
    delete this;
  }
  // Leaves no trace in the log, so a request sent through this single-request overload would show
  // up as a missing entry in sent.
  void SendRequest(uint16_t, uint32_t, const std::string&, const std::string&, const std::string&,
                   int32_t) override {}
  // One entry is added per call: sent.size() counts the sends, and sent[i].size() counts the inner
  // requests of send i.
  void SendRequest(const std::vector<AccessPointGenericRequest>& requests, const std::string&,
                   const std::string&, int32_t) override {
    log_.sent.push_back(requests);
  }
  void StopRequest() override { ++log_.stops; }
  bool IsLongConnection() const override { return false; }
  void SetRequestTimeout(int32_t) override {}
  void SetDnsAddresses(const std::vector<std::string>&, uint16_t) override {}
  void SetTcpOnly(bool) override {}
  void SetBypassProxy(bool) override {}
  void SetNetworkId(int32_t) override {}
  void SetRequestPolicy(uint8_t mode) override { log_.policy = mode; }
  void SetCustomRequestPolicy(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) override {
    log_.custom = {a, b, c, d, e};
  }
  void SetManager(AccessPointManager*) override {}
  void SetVisitor(IAccessPointVisitor*) override {}
  void SetSniDomain(const std::string&) override {}
  void SetVerifyDomain(const std::string&) override {}
  void OnSetDnsResult(int) override {}
  void SetTlsOption(uint8_t) override {}
  void SetLinkType(int32_t) override {}

 private:
  // Private, so code outside the class can't delete a client directly or place one on the stack;
  // Release is the way to end it.
  ~PreallocFakeClient() override = default;
  PreallocClientLog& log_;
};

// Returns a copy of the packed bytes, because the buffer belongs to the local packer and ends with
// this function.
std::string packedPacket(const ::commons::packet& p) {
  ::commons::packer pk;
  p.pack(pk);
  return std::string(reinterpret_cast<const char*>(pk.message()), pk.length());
}

// Drives the manager by hand: answer() plays the server and the virtual clock plays time, so no
// network or real waiting is involved.
class PreAllocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The virtual clock is switched on before the main queue is taken, and TearDown undoes the two
    // in reverse order.
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // The manager goes first, then the queue is drained, so work left behind by its destruction
    // still runs while the main queue and the virtual clock exist.
    manager_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Kept out of SetUp so that a test can set configuration first. The rate limit, for instance, is
  // set before build() in the test that needs it.
  void build() {
    PreAllocateEnvironment env;
    env.createClient = [this](IAccessPointVisitor*, const std::string&) {
      ++log_.created;
      return ApClientPtr(new PreallocFakeClient(log_));
    };
    // Merely records the values and enforces nothing, so a rate refusal seen in these tests comes
    // from the manager's own accounting.
    env.setRateLimit = [this](uint64_t window, uint32_t max) {
      limit_ = {static_cast<uint32_t>(window), max};
    };
    env.takeSessionId = [this] { return "sid-" + std::to_string(++sidCounter_); };
    env.areaName = [] { return std::string("GLOBAL"); };
    env.cacheUid = [this](const std::string&, const std::string& account, uint32_t uid) {
      cached_.emplace_back(account, uid);
    };
    env.report = [this](const PreAllocateReportEvent& e) { reports_.push_back(e); };
    env.networkChanged = &networkChanged_;
    env.tickNow = [] { return xpal_tick_now(); };
    env.timeMs = [] { return xpal_time_ms(); };
    env.timers = makeQueueTimerFactory();
    manager_ = std::make_unique<PreAllocateApManager>(std::move(env));
  }

  // An answer for the item of session `sid`.
  bool answer(const std::string& sid, uint32_t service, const ::commons::packet& body,
              uint32_t code = 0) {
    // The uri is taken from the packet itself, so the response's uri and body agree whatever type
    // is passed in.
    AccessPointGenericResponse r;
    r.serviceId = service;
    r.uri = body.uri();
    r.body = packedPacket(body);
    r.errorCode = code;
    r.sid = sid;
    r.wanIp = "127.0.0.7";
    // Starts as true, so a false result proves that OnPacket cleared it. A true result means the
    // request may end.
    bool done = true;
    manager_->OnPacket(nullptr, r, &done);
    return done;
  }
  // With withServers false the answer still has a uid, ticket and detail, so the empty server list
  // is the sole difference from a usable one.
  bool answerVos(const std::string& sid, bool withServers = true, uint32_t code = 0) {
    UniLbsResponse lbs;
    lbs.uid = 77;
    lbs.ticket = "t";
    if (withServers) lbs.servers = {{"127.0.0.8", 4000}};
    lbs.detail[8] = "12";
    return answer(sid, 1, lbs, code);
  }
  bool answerTds(const std::string& sid, uint32_t code = 0) {
    commons::TdsResponse tds;
    tds.entries["k"] = "v";
    return answer(sid, 6, tds, code);
  }
  bool answerSua(const std::string& sid, uint32_t uid, uint32_t code = 0) {
    SuaResponse sua(false);
    sua.appId = "app";
    sua.userAccount = "alice";
    sua.uid = uid;
    return answer(sid, kSuaServiceId, sua, code);
  }

  ScopedConfig config_;
  PreallocClientLog log_;
  std::pair<uint32_t, uint32_t> limit_;
  int sidCounter_ = 0;
  std::vector<std::pair<std::string, uint32_t>> cached_;
  std::vector<PreAllocateReportEvent> reports_;
  base::Signal<> networkChanged_;
  // Declared last, hence destroyed first: its callbacks and clients refer to log_, reports_ and
  // the other members above.
  std::unique_ptr<PreAllocateApManager> manager_;
};

// Two held channels fill the limit of 2, so a refused call that evicted first would show as a lost
// c1.
TEST_F(PreAllocationTest, ArgumentsAreCheckedBeforeAnythingIsEvicted) {
  config_.set("rtc.pre_allocate_max_hold_number", "2");
  build();
  EXPECT_EQ(60000u, limit_.first);
  EXPECT_EQ(240u, limit_.second);
  ASSERT_EQ(0, manager_->preAllocate("tok", "c1", "1", false));
  ASSERT_EQ(0, manager_->preAllocate("tok", "c2", "1", false));
  // Three refusals on a full list: empty token, empty channel, and a token and channel already
  // held. The list must still start with c1 afterwards.
  EXPECT_EQ(kPreAllocateInvalidToken, manager_->preAllocate("", "c3", "1", false));
  EXPECT_EQ(kPreAllocateInvalidChannel, manager_->preAllocate("tok", "", "1", false));
  EXPECT_EQ(kPreAllocateRepeated, manager_->preAllocate("tok", "c1", "1", false));
  EXPECT_EQ(2u, manager_->itemCount());
  EXPECT_EQ("c1", manager_->itemForTest(0)->channelName);

  // A third channel evicts the oldest; another token replaces an item.
  ASSERT_EQ(0, manager_->preAllocate("tok", "c3", "1", false));
  // The list went from c1, c2 to c2, c3. The next call has a new token for c2, so the old c2 is
  // dropped and the new one is appended, giving c3, c2.
  EXPECT_EQ("c2", manager_->itemForTest(0)->channelName);
  ASSERT_EQ(0, manager_->preAllocate("tok2", "c2", "1", false));
  EXPECT_EQ(2u, manager_->itemCount());
  EXPECT_EQ("c3", manager_->itemForTest(0)->channelName);
  EXPECT_EQ("tok2", manager_->itemForTest(1)->token);
  // Two items are still held, so the clients created for evicted or replaced items must all have
  // been released.
  EXPECT_EQ(log_.created - 2, log_.released);

  // Changed after build() and still effective on the next call, so the hold limit is not fixed
  // when the manager is constructed.
  config_.set("rtc.pre_allocate_max_hold_number", "0");
  EXPECT_EQ(kPreAllocateNoHold, manager_->preAllocate("tok", "c9", "1", false));
}

// Walks one string-account item through its three answers in a mixed order, with two unusable ones
// in between, and then hands it to a join.
TEST_F(PreAllocationTest, UserAccountItemNeedsEveryAnswerBeforeAJoinTakesIt) {
  build();
  ASSERT_EQ(0, manager_->preAllocate("tok", "chan", "alice", true));
  EXPECT_EQ(5, log_.policy);
  EXPECT_EQ((std::vector<int32_t>{1, 1, 1, 0, 0}), log_.custom);
  ASSERT_EQ(1u, log_.sent.size());
  const auto& requests = log_.sent[0];
  ASSERT_EQ(3u, requests.size());
  EXPECT_EQ(1u, requests[0].serviceId);
  UniLbsRequest lbs;
  ::commons::unpacker up(requests[0].body.data(), requests[0].body.size());
  // The body begins with a packet header, which has to be read before unmarshall can take the
  // fields that follow.
  uint16_t s = 0, u = 0;
  ASSERT_TRUE(up.readHeader(s, u));
  lbs.unmarshall(up);
  EXPECT_EQ(0u, lbs.uid);  // a string account never goes into the uid field
  EXPECT_EQ("alice", lbs.detail[6]);
  EXPECT_EQ("GLOBAL", lbs.detail[22]);
  EXPECT_EQ(kSuaServiceId, requests[1].serviceId);
  EXPECT_EQ(6u, requests[2].serviceId);

  const std::string sid = manager_->itemForTest(0)->sessionId;
  PreAllocateItem taken;
  EXPECT_FALSE(answerVos(sid, /*withServers=*/false));  // pending
  // A uid of 0 with code 5 leaves the item waiting, while uid 1 with code 2 in the failure test
  // below erases it.
  EXPECT_FALSE(answerSua(sid, 0, 5));                   // ignored
  // The earlier answer without servers did not fail the item, so a later one can still fill in the
  // edge addresses.
  EXPECT_FALSE(answerVos(sid));
  EXPECT_FALSE(answerTds(sid));
  // The edge and configuration answers are in but the account answer is not, so the item is
  // incomplete and the join gets nothing.
  EXPECT_FALSE(manager_->getPreAllocateItem(&taken, "chan", "alice", true));
  EXPECT_TRUE(answerSua(sid, 4242));
  // Holds a single entry: the ignored account answer above must not have cached its uid of 0.
  EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"alice", 4242}}), cached_);
  ASSERT_EQ(1u, reports_.size());
  EXPECT_EQ(0, reports_[0].errorCode);
  EXPECT_EQ(12u, reports_[0].vid);
  EXPECT_EQ("alice", reports_[0].strUid);
  // An answer for a completed item ends that request.
  EXPECT_TRUE(answerTds(sid));
  EXPECT_TRUE(answer("unknown-sid", 6, commons::TdsResponse{}));

  // A null destination is refused without consuming the item, as the successful take two lines
  // further on shows.
  EXPECT_FALSE(manager_->getPreAllocateItem(nullptr, "chan", "alice", true));
  EXPECT_FALSE(manager_->getPreAllocateItem(&taken, "chan", "alice", false));
  ASSERT_TRUE(manager_->getPreAllocateItem(&taken, "chan", "alice", true));
  EXPECT_EQ(0u, manager_->itemCount());
  // The account answer's uid wins over the 77 that came with the edge servers.
  EXPECT_EQ(4242u, taken.vosEvent.uid);
  EXPECT_EQ(std::vector<std::string>{"127.0.0.8:4000"}, taken.vosEvent.addresses);
  EXPECT_EQ(&taken.server, taken.vosEvent.server);
  using Entries = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ((Entries{{"k", "v"}}), taken.configuration);
}

// The reported code names the kind of request that failed, not the server's code: a configuration
// answer with code 9 is reported as -3.
TEST_F(PreAllocationTest, FailedAnswersReportAndEraseTheItem) {
  struct Case {
    const char* name;
    uint32_t service;
    uint32_t code;
    int32_t reported;
  };
  const std::vector<Case> cases = {{"vos", 1, 3, -1}, {"tds", 6, 9, -3}, {"sua", 10, 2, -2}};
  build();
  for (const auto& c : cases) {
    reports_.clear();
    const int released = log_.released;
    ASSERT_EQ(0, manager_->preAllocate("tok", c.name, "bob", true)) << c.name;
    // Index 0 is this case's item, because the previous case's failure erased its own. The id is
    // copied, since the item is about to go.
    const std::string sid = manager_->itemForTest(0)->sessionId;
    // The servers are included here and the account uid below is nonzero, so the error code is
    // what makes each answer fail.
    if (c.service == 1) answerVos(sid, true, c.code);
    if (c.service == 6) answerTds(sid, c.code);
    if (c.service == 10) answerSua(sid, 1, c.code);
    EXPECT_EQ(0u, manager_->itemCount()) << c.name;
    ASSERT_EQ(1u, reports_.size()) << c.name;
    EXPECT_EQ(c.reported, reports_[0].errorCode) << c.name;
    // Erasing the item must release its one client, no more and no fewer.
    EXPECT_EQ(released + 1, log_.released) << c.name;
  }
}

TEST_F(PreAllocationTest, RateWindowRefusalKeepsNothingReleasesTheClientAndSaysSo) {
  config_.set("rtc.pre_allocate_rate_limit", "1");
  build();
  ASSERT_EQ(0, manager_->preAllocate("tok", "c1", "1", false));
  // The second client is created before the window refuses it, hence two created, one released and
  // one list of requests sent.
  EXPECT_EQ(kPreAllocateRateLimited, manager_->preAllocate("tok", "c2", "1", false));
  EXPECT_EQ(1u, manager_->itemCount());
  EXPECT_EQ(2, log_.created);
  EXPECT_EQ(1, log_.released);
  EXPECT_EQ(1u, log_.sent.size());
  // A minute later the window admits again.
  xpal_vclock_advance(60000);
  // The clock has moved exactly 60000 ms, the window length handed to setRateLimit, so the first
  // request no longer counts.
  EXPECT_EQ(0, manager_->preAllocate("tok", "c2", "1", false));
  EXPECT_EQ(2u, manager_->itemCount());
}

TEST_F(PreAllocationTest, StaleCompletedItemsAndNetworkChangesRequestAgain) {
  // With the configuration request off and a numeric uid that needs no account lookup, just the
  // edge request remains, so one answer completes the item.
  config_.set("rtc.enable_tds_request_on_join", "false");
  config_.set("rtc.pre_allocate_refresh_time", "5000");
  build();
  ASSERT_EQ(0, manager_->preAllocate("tok", "chan", "9", false));
  ASSERT_EQ(1u, log_.sent[0].size());  // vos only
  EXPECT_TRUE(answerVos(manager_->itemForTest(0)->sessionId));
  EXPECT_TRUE(manager_->itemForTest(0)->completed);
  // At 4000 ms the item is younger than the 5000 ms refresh time and nothing is sent. At 6000 ms
  // it is stale: it loses its completed state and is requested again.
  xpal_vclock_advance(4000);
  EXPECT_EQ(1u, log_.sent.size());
  xpal_vclock_advance(2000);
  EXPECT_EQ(2u, log_.sent.size());
  EXPECT_FALSE(manager_->itemForTest(0)->completed);
  EXPECT_EQ(1, log_.stops);

  // The item is still waiting for its second answer here, so a network change restarts a pending
  // request as well as a completed one.
  networkChanged_.emit();
  EXPECT_EQ(3u, log_.sent.size());
  EXPECT_EQ(2, log_.stops);
}

}  // namespace
}  // namespace zorva::ap
