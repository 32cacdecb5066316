// The pre-allocation manager against the fake access point over loopback UDP:
// an item's request carries its inner requests, the answers complete it, and
// a join takes it.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ap/preallocation_manager.h"
#include "ap/user_account_client.h"
#include "ap_loopback_support.h"
#include "commons/config/config_service.h"

namespace zorva::ap {
namespace {

using testing::LoopbackApAnswer;

// Given both to createClient and to the limiter's setLimit, so the limit is stored under the key
// the clients are created with.
constexpr uint16_t kLimiterKey = 1;

// Runs the manager with real request clients against the fake access point. The callbacks write
// into sids_, cached_ and reports_, and the tests read the last two back through onMain or
// waitOnMain.
class PreAllocationLoopbackTest : public testing::ApLoopbackFixture {
 protected:
  void SetUp() override {
    ApLoopbackFixture::SetUp();
    scriptAnswers();
    // The answers are scripted before this block, so they are in place when the first request goes
    // out. The manager is built on the main queue, where the tests also call it.
    onMain([&] {
      PreAllocateEnvironment env;
      env.createClient = [this](IAccessPointVisitor* visitor, const std::string& sid) {
        return createClient(visitor, sid, kLimiterKey);
      };
      env.setRateLimit = [this](uint64_t windowMs, uint32_t maxRequests) {
        manager_->GetRateLimiter()->setLimit(kLimiterKey, windowMs, maxRequests);
      };
      // The increment comes first, so the ids run sid-1, sid-2 and so on, and no two sessions of
      // one fixture share an id.
      env.takeSessionId = [this] { return "sid-" + std::to_string(++sids_); };
      env.areaName = [] { return std::string("GLOBAL"); };
      env.cacheUid = [this](const std::string&, const std::string& account, uint32_t uid) {
        cached_.emplace_back(account, uid);
      };
      env.report = [this](const PreAllocateReportEvent& e) { reports_.push_back(e); };
      env.tickNow = [] { return xpal_tick_now(); };
      env.timeMs = [] { return xpal_time_ms(); };
      env.timers = makeQueueTimerFactory();
      pam_ = std::make_unique<PreAllocateApManager>(std::move(env));
    });
  }
  // The environment's callbacks capture this fixture and reach its manager_, so the pre-allocation
  // manager has to go while both still exist.
  void releaseUsers() override { pam_.reset(); }

  // Edge servers, a uid for any account and one configuration entry.
  void scriptAnswers() {
    // The uid 77 differs from the 4242 of the account answer below, which lets the test tell which
    // answer supplied the final uid. The text "12" in detail[8] comes back as the number 12 in the
    // report's vid.
    UniLbsResponse lbs;
    lbs.uid = 77;
    lbs.ticket = "edge-ticket";
    lbs.servers = {{"127.0.0.8", 4000}, {"127.0.0.9", 4001}};
    lbs.detail[8] = "12";
    LoopbackApAnswer vos;
    vos.serviceId = 1;
    vos.innerUri = kUniLbsResponseUri;
    vos.innerBody = testing::packedText(lbs);
    ap_.script(kUniLbsRequestUri, vos);

    SuaResponse sua(false);
    sua.appId = "app.test";
    sua.userAccount = "alice";
    sua.uid = 4242;
    LoopbackApAnswer suaAnswer;
    suaAnswer.serviceId = kSuaServiceId;
    suaAnswer.innerUri = kSuaV2ResponseUri;
    suaAnswer.innerBody = testing::packedText(sua);
    ap_.script(kSuaV2RequestUri, suaAnswer);

    commons::TdsResponse tds;
    tds.entries["rtc.key"] = "value";
    LoopbackApAnswer tdsAnswer;
    tdsAnswer.serviceId = 6;
    tdsAnswer.innerUri = commons::kTdsResponseUri;
    tdsAnswer.innerBody = testing::packedText(tds);
    ap_.script(commons::kRemoteConfigRequestUri, tdsAnswer);
  }

  std::unique_ptr<PreAllocateApManager> pam_;
  int sids_ = 0;
  std::vector<std::pair<std::string, uint32_t>> cached_;
  std::vector<PreAllocateReportEvent> reports_;
};

TEST_F(PreAllocationLoopbackTest, ItemCompletesAndAJoinTakesIt) {
  struct Case {
    const char* name;
    std::string uidText;
    bool isUserAccount;
    size_t innerRequests;
    uint32_t uid;
  };
  // A string account sends three inner requests and takes its uid, 4242, from the account answer.
  // A numeric uid sends two and ends with the 77 of the edge answer, not with the 1234 it asked
  // for.
  for (const Case& c :
       {Case{"user account", "alice", true, 3, 4242}, Case{"int uid", "1234", false, 2, 77}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one fixture. A report left from the first case would end the second case's
    // wait at once.
    reports_.clear();
    cached_.clear();
    // The fake access point keeps the requests of earlier cases, so this count is the index of the
    // first packet this case sends.
    const size_t before = ap_.requests().size();
    onMain([&] { ASSERT_EQ(0, pam_->preAllocate("tok", "chan", c.uidText, c.isUserAccount)); });
    ASSERT_TRUE(waitOnMain([&] { return !reports_.empty(); }));

    const auto requests = ap_.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(c.innerRequests, requests[before].requests.size());
    onMain([&] {
      ASSERT_EQ(1u, reports_.size());
      EXPECT_EQ(0, reports_[0].errorCode);
      EXPECT_EQ("chan", reports_[0].cname);
      EXPECT_EQ(12u, reports_[0].vid);
      if (c.isUserAccount) {
        EXPECT_EQ((std::vector<std::pair<std::string, uint32_t>>{{"alice", 4242}}), cached_);
      } else {
        EXPECT_TRUE(cached_.empty());
      }

      // A join for another channel, or the other id form, takes nothing.
      PreAllocateItem taken;
      // The two misses run before the successful take, which shows that a miss also leaves the
      // item in place for the matching join.
      EXPECT_FALSE(pam_->getPreAllocateItem(&taken, "other", c.uidText, c.isUserAccount));
      EXPECT_FALSE(pam_->getPreAllocateItem(&taken, "chan", c.uidText, !c.isUserAccount));
      ASSERT_TRUE(pam_->getPreAllocateItem(&taken, "chan", c.uidText, c.isUserAccount));
      EXPECT_EQ(0u, pam_->itemCount());
      EXPECT_TRUE(taken.completed);
      EXPECT_EQ(c.uid, taken.vosEvent.uid);
      EXPECT_EQ((std::vector<std::string>{"127.0.0.8:4000", "127.0.0.9:4001"}),
                taken.vosEvent.addresses);
      EXPECT_EQ("edge-ticket", taken.vosEvent.ticket);
      // The held item is gone by now, so the pointer must refer to the address inside the taken
      // copy; one into the old item would dangle.
      EXPECT_EQ(&taken.server, taken.vosEvent.server);
      // This is the loopback address of the access point that answered, not one of the edge
      // servers listed in the answer.
      EXPECT_EQ("127.0.0.1", ip::socketAddressToString(taken.server));
      using Entries = std::vector<std::pair<std::string, std::string>>;
      EXPECT_EQ((Entries{{"rtc.key", "value"}}), taken.configuration);
      // Taken once only.
      EXPECT_FALSE(pam_->getPreAllocateItem(&taken, "chan", c.uidText, c.isUserAccount));
    });
  }
}

}  // namespace
}  // namespace zorva::ap
