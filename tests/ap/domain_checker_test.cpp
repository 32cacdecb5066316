/*
 * Checks how a DomainChecker decides that an IP address is usable: it resolves names built from
 * the address under several check suffixes and accepts the address when an answer contains it. The
 * fake resolver stores the queries, and a test answers them by index, which runs the checker's
 * callback and from there the visitors waiting for that address. Readiness expires after a period
 * taken from a setting, so the tests move a virtual clock to the exact millisecond. The suffix
 * list is shared by the whole process, so the fixture sets it before building a checker and clears
 * it afterwards.
 */
#include "ap/domain_checker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ap/ap_defaults.h"
#include "ap_test_support.h"
#include "base/address.h"
#include "recording_domain_resolver.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

using testing::ScopedConfig;
using testing::ServiceLogCapture;

constexpr int64_t kDomainCheckerWallMs = 1700000000000;

// Records every resolution asked for; the test answers them by hand.
class CheckerFakeResolver : public testing::RecordingDomainResolver {
 public:
  // The address a well-behaved check zone gives for a check domain.
  static std::string derivedAnswer(const std::string& domain) {
    return replaceAllSubstrings(domain.substr(0, domain.find('.')), "-", ".");
  }

  void answer(size_t i, int error, const std::vector<std::string>& addresses) {
    // A cancelled query must stay silent, because its callback may belong to a checker that has
    // been destroyed.
    if (!*queries[i].cancelled) queries[i].callback(error, addresses);
  }

  bool answerAtOnce = false;
  bool refuse = false;

 protected:
  std::unique_ptr<DnsRequestHandle> afterQuery() override {
    if (answerAtOnce) {
      // Runs the callback inside the query call, before the handle is returned, so the checker
      // gets the answer to a query whose handle it does not hold yet.
      queries.back().callback(0, {derivedAnswer(queries.back().domain)});
    }
    // A null handle stands for a resolver that did not take the query.
    if (refuse) return nullptr;
    return lastHandle();
  }
};

struct CheckerOptions {
  bool withResolver = true;
};

class DomainCheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(5000, kDomainCheckerWallMs);
    ASSERT_GT(xpal_main_get(), 0);
    setDomainCheckSuffixes({".check-a.test", ".check-b.test"});
    logs_ = std::make_unique<ServiceLogCapture>();
  }
  void TearDown() override {
    // The checker goes first, while the resolver, the settings and the log capture it works with
    // are still there. The queue is drained after that, so work left on it runs without a checker.
    checker_.reset();
    logs_.reset();
    // An empty list brings the built-in suffixes back, which DomainCheckSuffixesTest relies on
    // when it reads them at its start.
    setDomainCheckSuffixes({});
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  DomainChecker& make(const CheckerOptions& options = {}) {
    const bool with = options.withResolver;
    // The checker gets a function, not a pointer, and a null result means there is no resolver.
    // The lambda refers to resolver_, which is declared before checker_ and so is destroyed after
    // it.
    checker_ = std::make_unique<DomainChecker>(
        [this, with]() -> IDomainResolver* { return with ? &resolver_ : nullptr; });
    return *checker_;
  }

  // Advances the virtual clock (both the tick and the wall clock).
  static void advance(uint64_t ms) { xpal_vclock_advance(ms); }

  std::unique_ptr<ServiceLogCapture> logs_;
  CheckerFakeResolver resolver_;
  ScopedConfig config_;
  std::unique_ptr<DomainChecker> checker_;
  // Visitors are identified by address alone. The values of these two ints are never read.
  int visitorA_ = 0;
  int visitorB_ = 0;
};

TEST_F(DomainCheckerTest, ReadyForTheTimeoutPeriod) {
  DomainChecker& c = make();
  EXPECT_EQ(60u, c.getTimeoutSeconds());
  EXPECT_EQ(1, logs_->count("[domain] current domain check timeout: 60"));
  EXPECT_FALSE(c.isReady("127.0.0.1"));
  EXPECT_EQ(1, logs_->count("[domain] ip:127.0.0.1 is not ready"));
  c.markReady("127.0.0.1");
  // The period ends exactly at 60000 ms: at 59999 the address is still ready, one millisecond
  // later it is not.
  advance(59999);
  EXPECT_TRUE(c.isReady("127.0.0.1"));
  advance(1);
  EXPECT_FALSE(c.isReady("127.0.0.1"));
  EXPECT_EQ(1, logs_->count("[domain] ip:127.0.0.1 is timeout, need query DNS again, timeout "
                            "seconds: 60"));
  EXPECT_FALSE(c.isReadyAddress(ip::parseAddress("127.0.0.1", 1)));
  c.markReady("127.0.0.1");
  // Marked without a port but found with port 8000, so readiness belongs to the IP address and not
  // to the endpoint.
  EXPECT_TRUE(c.isReadyAddress(ip::parseAddress("127.0.0.1", 8000)));
}

TEST_F(DomainCheckerTest, QueryResolvesEveryCheckDomainWithoutCache) {
  DomainChecker& c = make();
  c.queryDns(&visitorA_, "127.0.0.2");
  ASSERT_EQ(2u, resolver_.queries.size());
  // The dots of the address become dashes so that it fits into one label, and a suffix, which
  // starts with its own dot, is appended.
  EXPECT_EQ("127-0-0-2.check-a.test", resolver_.queries[0].domain);
  EXPECT_EQ("127-0-0-2.check-b.test", resolver_.queries[1].domain);
  for (const auto& q : resolver_.queries) {
    EXPECT_FALSE(q.useCache);
    EXPECT_EQ(xpal_mpq_main(), q.qid);
  }
  EXPECT_EQ(1, logs_->count("[domain] queryDns 127-0-0-2.check-a.test"));
  EXPECT_TRUE(c.isWaitingForTest(&visitorA_, "127.0.0.2"));
  EXPECT_EQ(2u, c.outstandingQueriesForTest());
  // A second call for an address that is not ready queries again.
  c.queryDns(&visitorA_, "127.0.0.2");
  EXPECT_EQ(4u, resolver_.queries.size());
}

TEST_F(DomainCheckerTest, MatchingAnswerMakesTheAddressReadyAndCallsVisitors) {
  DomainChecker& c = make();
  std::vector<std::string> calledA;
  std::vector<std::string> calledB;
  c.addVisitor(&visitorA_, [&](const std::string& a) { calledA.push_back(a); });
  c.addVisitor(&visitorB_, [&](const std::string& a) { calledB.push_back(a); });
  c.queryDns(&visitorA_, "127.0.0.2");
  c.queryDns(&visitorB_, "127.0.0.3");
  resolver_.answer(0, 0, {"127.0.0.9", "127.0.0.2"});
  EXPECT_TRUE(c.isReady("127.0.0.2"));
  EXPECT_FALSE(c.isReady("127.0.0.3"));
  EXPECT_EQ((std::vector<std::string>{"127.0.0.2"}), calledA);
  EXPECT_TRUE(calledB.empty());
  EXPECT_EQ(1, logs_->count("[domain] OnParsedDns 127-0-0-2.check-a.test with err 0, "
                            "127.0.0.9 ,127.0.0.2"));
  // Visitors stay in the waiting set; the answered query left the list.
  EXPECT_TRUE(c.isWaitingForTest(&visitorA_, "127.0.0.2"));
  EXPECT_EQ(3u, c.outstandingQueriesForTest());
  // A query for a ready address registers nobody.
  c.queryDns(&visitorB_, "127.0.0.2");
  EXPECT_EQ(1, logs_->count("[domain] ip 127.0.0.2 is already queryed"));
  EXPECT_FALSE(c.isWaitingForTest(&visitorB_, "127.0.0.2"));
  EXPECT_EQ(4u, resolver_.queries.size());
}

TEST_F(DomainCheckerTest, ErrorsAndMismatchesChangeNothing) {
  DomainChecker& c = make();
  int calls = 0;
  c.addVisitor(&visitorA_, [&](const std::string&) { ++calls; });
  c.queryDns(&visitorA_, "127.0.0.2");
  // The right address comes with error 3 here: a non-zero error outweighs the addresses.
  resolver_.answer(0, 3, {"127.0.0.2"});
  EXPECT_FALSE(c.isReady("127.0.0.2"));
  resolver_.answer(1, 0, {"127.0.0.4"});
  EXPECT_FALSE(c.isReady("127.0.0.2"));
  EXPECT_EQ(0, calls);
  EXPECT_EQ(1, logs_->count("[domain] OnParsedDns 127-0-0-2.check-b.test not match ip"));
  // These go straight to the handler. The first name has no dot to cut at; the second has one, but
  // its label turns into "not.an.ip", which is no address.
  c.onParsedDns("nodots", 0, {"127.0.0.1"});
  c.onParsedDns("not-an-ip.check-a.test", 0, {"127.0.0.1"});
  EXPECT_EQ(1, logs_->count("[domain] unexpected domain nodots"));
  EXPECT_EQ(1, logs_->count("[domain] unexpected domain not-an-ip.check-a.test"));
  EXPECT_EQ(0, calls);
}

TEST_F(DomainCheckerTest, Ipv6AddressesRegisterButQueryNothing) {
  DomainChecker& c = make();
  c.queryDns(&visitorA_, "::1");
  EXPECT_TRUE(resolver_.queries.empty());
  // The visitor is registered although no check name is queried for an IPv6 address, so an empty
  // query list does not mean that nobody waits.
  EXPECT_TRUE(c.isWaitingForTest(&visitorA_, "::1"));
  c.queryDns(nullptr, "127.0.0.1");
  EXPECT_TRUE(resolver_.queries.empty());
  EXPECT_EQ(1, logs_->count("[domain] visitor is nullptr"));
}

TEST_F(DomainCheckerTest, RemovedVisitorsAreSkipped) {
  DomainChecker& c = make();
  int a = 0;
  int b = 0;
  c.addVisitor(&visitorA_, [&](const std::string&) { ++a; });
  c.addVisitor(&visitorB_, [&](const std::string&) { ++b; });
  c.queryDns(&visitorA_, "127.0.0.2");
  c.queryDns(&visitorB_, "127.0.0.2");
  // This takes away the callback but leaves the visitor's waiting entry, so an answer finds the
  // entry and has nothing to call. removeVisitorEverywhere below clears the entry as well.
  c.removeVisitor(&visitorA_);
  EXPECT_TRUE(c.isWaitingForTest(&visitorA_, "127.0.0.2"));
  resolver_.answer(0, 0, {"127.0.0.2"});
  EXPECT_EQ(0, a);
  EXPECT_EQ(1, b);
  c.removeVisitorEverywhere(&visitorB_);
  EXPECT_FALSE(c.isWaitingForTest(&visitorB_, "127.0.0.2"));
  // This answer matches too, but no visitor is left to be told, so b stays at 1.
  resolver_.answer(1, 0, {"127.0.0.2"});
  EXPECT_EQ(1, b);
  // Null visitors are accepted by all three calls and must not crash.
  c.addVisitor(nullptr, [](const std::string&) {});
  c.removeVisitor(nullptr);
  c.removeVisitorEverywhere(nullptr);
}

TEST_F(DomainCheckerTest, TimeoutFollowsTheSettingWhileRunning) {
  config_.set(kDomainTimeoutPeriodKey, "30");
  DomainChecker& c = make();
  EXPECT_EQ(30u, c.getTimeoutSeconds());
  config_.set(kDomainTimeoutPeriodKey, "5");
  // The new value is looked at after the queue has been drained; the assertion does not expect it
  // straight after set().
  xpal_vclock_run_until_idle();
  EXPECT_EQ(5u, c.getTimeoutSeconds());
  EXPECT_EQ(1, logs_->count("[domain] current domain check timeout: 5"));
  c.markReady("127.0.0.1");
  advance(4999);
  EXPECT_TRUE(c.isReady("127.0.0.1"));
  advance(1);
  EXPECT_FALSE(c.isReady("127.0.0.1"));
  // A value that is not a number leaves the period as it is.
  config_.set(kDomainTimeoutPeriodKey, "\"later\"");
  xpal_vclock_run_until_idle();
  EXPECT_EQ(5u, c.getTimeoutSeconds());
}

TEST_F(DomainCheckerTest, DestructionCancelsOutstandingQueries) {
  DomainChecker& c = make();
  c.queryDns(&visitorA_, "127.0.0.2");
  // A wrong address still finishes the query, so it leaves the outstanding list and the destructor
  // has just query 1 to cancel.
  resolver_.answer(0, 0, {"127.0.0.8"});
  checker_.reset();
  EXPECT_FALSE(*resolver_.queries[0].cancelled);  // answered: nothing to cancel
  EXPECT_TRUE(*resolver_.queries[1].cancelled);
  // A change of the setting after the end reaches nobody.
  config_.set(kDomainTimeoutPeriodKey, "9");
  // Nothing is asserted here: the test passes if draining the queue does not touch the destroyed
  // checker.
  xpal_vclock_run_until_idle();
}

TEST_F(DomainCheckerTest, AnswersGivenAtOnceAndRefusedQueries) {
  resolver_.answerAtOnce = true;
  DomainChecker& c = make();
  int calls = 0;
  c.addVisitor(&visitorA_, [&](const std::string&) { ++calls; });
  c.queryDns(&visitorA_, "127.0.0.6");
  EXPECT_TRUE(c.isReady("127.0.0.6"));
  // The first answer makes the address ready in the middle of queryDns, yet the second check
  // domain is still queried and notifies again.
  EXPECT_EQ(2, calls);  // one call per matching check domain
  // Each answer came before its handle, so the checker must not file that handle as outstanding
  // afterwards.
  EXPECT_EQ(0u, c.outstandingQueriesForTest());

  resolver_.answerAtOnce = false;
  resolver_.refuse = true;
  c.queryDns(&visitorA_, "127.0.0.7");
  // A refused query has no handle to cancel and must not be counted.
  EXPECT_EQ(0u, c.outstandingQueriesForTest());
}

TEST_F(DomainCheckerTest, NoEnvironmentMeansNoQueries) {
  DomainChecker& c = make({.withResolver = false});
  c.queryDns(&visitorA_, "127.0.0.2");
  EXPECT_TRUE(resolver_.queries.empty());
  // The name is logged and the visitor registered even though there is no resolver to ask.
  EXPECT_EQ(1, logs_->count("[domain] queryDns 127-0-0-2.check-a.test"));
  EXPECT_TRUE(c.isWaitingForTest(&visitorA_, "127.0.0.2"));
}

TEST_F(DomainCheckerTest, VisitorMayDestroyTheChecker) {
  DomainChecker& c = make();
  int later = 0;
  // The checker dies inside its own notification loop. After a visitor returns, the loop must not
  // touch members before knowing that the checker still exists.
  c.addVisitor(&visitorA_, [&](const std::string&) { checker_.reset(); });
  c.addVisitor(&visitorB_, [&](const std::string&) { ++later; });
  c.queryDns(&visitorA_, "127.0.0.2");
  c.queryDns(&visitorB_, "127.0.0.2");
  resolver_.answer(0, 0, {"127.0.0.2"});
  EXPECT_EQ(nullptr, checker_);
  // The order of the visitors is not fixed: B may have been called before A destroyed the checker,
  // or not at all.
  EXPECT_LE(later, 1);
  EXPECT_TRUE(*resolver_.queries[1].cancelled);
}

TEST(ReplaceAllSubstringsTest, ReplacesLeftToRightWithoutOverlap) {
  EXPECT_EQ("127-0-0-1", replaceAllSubstrings("127.0.0.1", ".", "-"));
  // The scan takes the first "aa" and goes on behind it: "aaa-a" gives "b", then "a-a" is copied,
  // which makes "ba-a".
  EXPECT_EQ("ba-a", replaceAllSubstrings("aaa-a", "aa", "b"));
  // An empty pattern leaves the text unchanged; it would match at every position without moving
  // forward.
  EXPECT_EQ("xx", replaceAllSubstrings("xx", "", "y"));
  EXPECT_EQ("", replaceAllSubstrings("", ".", "-"));
  // Inserted text is not scanned again, otherwise a replacement that contains the pattern would
  // never end.
  EXPECT_EQ("a..b", replaceAllSubstrings("a.b", ".", ".."));
}

TEST(DomainCheckSuffixesTest, SettableWithBuiltInFallback) {
  const std::vector<std::string> builtIn = domainCheckSuffixes();
  ASSERT_EQ(2u, builtIn.size());
  for (const std::string& s : builtIn) EXPECT_EQ('.', s.front());
  // "bad.test" lacks the leading dot and "." has nothing behind it. Both are dropped, and the
  // valid entries keep their order.
  setDomainCheckSuffixes({".one.test", "bad.test", ".", ".two.test"});
  EXPECT_EQ((std::vector<std::string>{".one.test", ".two.test"}), domainCheckSuffixes());
  setDomainCheckSuffixes({});
  EXPECT_EQ(builtIn, domainCheckSuffixes());
}

}  // namespace
}  // namespace zorva::ap
