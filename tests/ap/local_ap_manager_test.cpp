/*
 * Tests the manager of a locally configured access point list: configured addresses are published
 * at once, while configured domains go through a resolving pass that retries, times out and merges
 * its results in front of those addresses. The manager reaches the outside through a host of
 * callables, which the fixture fills with a scripted resolver and recording lists. A configuration
 * leaves it in two ways, the reportConfig callable and the localApConfigChanged signal, kept in
 * reported_ and published_. Tests set a configuration, answer resolutions by domain and move the
 * virtual clock to trigger retries.
 */
#include "ap/local_ap_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ap_test_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::ap {
namespace {

// Resolutions the test answers by hand; cancelled ones never answer.
class ScriptedResolver {
 public:
  // Shared by the list and the handle, so the test can look at a resolution after the manager has
  // dropped its handle. Only cancel() sets the flag; dropping the handle does not.
  struct Pending {
    std::string domain;
    DomainResolveCallback callback;
    bool cancelled = false;
  };
  class Handle : public DnsRequestHandle {
   public:
    explicit Handle(std::shared_ptr<Pending> p) : pending_(std::move(p)) {}
    void cancel() override { pending_->cancelled = true; }

   private:
    std::shared_ptr<Pending> pending_;
  };

  std::unique_ptr<DnsRequestHandle> resolve(const std::string& domain,
                                            DomainResolveCallback callback) {
    auto p = std::make_shared<Pending>(Pending{domain, std::move(callback)});
    pending.push_back(p);
    return std::make_unique<Handle>(p);
  }
  int issued(const std::string& domain) const {
    int n = 0;
    // Counts resolutions ever asked for, including answered and cancelled ones.
    for (const auto& p : pending) n += p->domain == domain ? 1 : 0;
    return n;
  }
  // Answers the oldest live resolution of `domain`; false when none.
  bool answer(const std::string& domain, int error, std::vector<std::string> addresses) {
    for (auto& p : pending) {
      if (p->domain != domain || p->cancelled || !p->callback) continue;
      // The callback is taken out before it runs, so a resolution is answered once. Running it may
      // add to `pending` and invalidate the loop, which is why the function returns right
      // afterwards.
      DomainResolveCallback cb = std::move(p->callback);
      p->callback = nullptr;
      cb(error, addresses);
      return true;
    }
    return false;
  }

  std::vector<std::shared_ptr<Pending>> pending;
};

class LocalApManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    LocalApManagerHost host;
    host.timers = makeQueueTimerFactory();
    host.resolve = [this](const std::string& d, DomainResolveCallback cb) {
      return resolver_.resolve(d, std::move(cb));
    };
    host.reportConfig = [this](const ApServerConfig& c) { reported_.push_back(c); };
    host.resetFallbackConnector = [this] { ++resets_; };
    // The manager holds a pointer to this signal, so the signal is declared before manager_ and
    // outlives it.
    host.networkTypeChanged = &networkTypeChanged_;
    manager_ = std::make_unique<LocalApManager>(std::move(host));
    manager_->localApConfigChanged.connect(
        &receiver_,
        [this](ApServerConfig c, commons::JsonValue) { published_.push_back(std::move(c)); });
  }
  void TearDown() override {
    manager_.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  static LocalApConfig config(std::vector<std::string> ips, std::vector<std::string> domains,
                              uint8_t localOnly = 0) {
    LocalApConfig c;
    c.ipList = std::move(ips);
    for (auto& d : domains) c.serverConfig.domains.insert(d);
    c.serverConfig.localOnly = localOnly;
    c.serverConfig.verifyDomain = "verify.test";
    return c;
  }

  testing::ServiceLogCapture log_;
  base::SignalReceiver receiver_;
  base::Signal<bool, int, int> networkTypeChanged_;
  ScriptedResolver resolver_;
  std::vector<ApServerConfig> reported_;
  std::vector<ApServerConfig> published_;
  int resets_ = 0;
  std::unique_ptr<LocalApManager> manager_;
};

TEST_F(LocalApManagerTest, ConfiguredAddressesApplyAtOnceWithoutDns) {
  manager_->setLocalApConfig(config({"10.0.0.1", "10.0.0.2"}, {}, 1));
  ASSERT_EQ(published_.size(), 1u);
  EXPECT_EQ(published_[0].entryList, (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));
  EXPECT_EQ(published_[0].lastFlag, 1);
  EXPECT_EQ(reported_.back(), published_[0]);
  EXPECT_EQ(resets_, 1);
  EXPECT_TRUE(resolver_.pending.empty());
  // Without domains there is no resolving pass, hence neither a query nor a timer.
  EXPECT_FALSE(manager_->hasDnsTimerForTest());
  EXPECT_TRUE(manager_->isLocalApEnabled());
  EXPECT_EQ(log_.count("local ap list: ["), 1);
  EXPECT_EQ(log_.count("local ap mode: local only, verifydomain: verify.test"), 1);
}

TEST_F(LocalApManagerTest, EmptyConfigurationClosesAndClearsTheMode) {
  manager_->setLocalApConfig(config({}, {}, 1));
  ASSERT_EQ(published_.size(), 1u);
  // The whole configuration falls back to defaults: the localOnly flag and the verify domain that
  // came with the empty lists are discarded too.
  EXPECT_EQ(published_[0], ApServerConfig());
  EXPECT_EQ(reported_.back(), ApServerConfig());
  EXPECT_EQ(manager_->getApServerConfig().localOnly, 0);
  EXPECT_FALSE(manager_->isLocalApEnabled());
  EXPECT_EQ(log_.count("local ap mode close"), 1);
  EXPECT_EQ(resets_, 0);
}

TEST_F(LocalApManagerTest, FailingDomainIsRetriedAndReportedAtTheFourthFailure) {
  manager_->setLocalApConfig(config({}, {"bad.test"}));
  // Setting the configuration may publish by itself, so the checks below count from here.
  const size_t before = published_.size();
  // Once at once and after 3, 6 and 9 s; the first three failures are
  // only counted.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(resolver_.issued("bad.test"), i + 1);
    ASSERT_TRUE(resolver_.answer("bad.test", 1, {}));
    // The retries are spaced by 3000 ms, so each round ends with the next query issued: 1, 2, 3
    // and, after the loop, 4.
    xpal_vclock_advance(3000);
  }
  EXPECT_EQ(resolver_.issued("bad.test"), 4);
  EXPECT_EQ(log_.count("fail to parse bad.test"), 0);
  EXPECT_EQ(published_.size(), before);
  ASSERT_TRUE(resolver_.answer("bad.test", 1, {}));
  EXPECT_EQ(log_.count("fail to parse bad.test"), 1);
  EXPECT_EQ(log_.count("success parsed cnt: 0, failed cnt: 1, fail dns:bad.test,"), 1);
  EXPECT_EQ(published_.size(), before + 1);
  // The fourth failure settles the last open domain, so the pass ends without waiting for its
  // timeout.
  EXPECT_FALSE(manager_->hasDnsTimerForTest());
}

TEST_F(LocalApManagerTest, FirstAddressesApplyAtOnceAndThePassEndsAtTheTimeout) {
  manager_->setLocalApConfig(config({}, {"a.test", "b.test"}));
  const size_t before = published_.size();
  ASSERT_TRUE(resolver_.answer("a.test", 0, {"10.1.1.1"}));
  ASSERT_EQ(published_.size(), before + 1);
  EXPECT_EQ(published_.back().entryList, std::vector<std::string>{"10.1.1.1"});
  xpal_vclock_advance(10000);
  // One publication for the first address and one for the end of the pass at 10000 ms, where the
  // unanswered b.test counts as failed.
  EXPECT_EQ(published_.size(), before + 2);
  EXPECT_EQ(log_.count("success parsed cnt: 1, failed cnt: 1, fail dns:b.test,"), 1);
  // Outstanding resolutions of the ended pass were cancelled.
  EXPECT_FALSE(resolver_.answer("b.test", 0, {"10.2.2.2"}));
}

TEST_F(LocalApManagerTest, ResolvedAddressesComeBeforeConfiguredOnes) {
  manager_->setLocalApConfig(config({"10.0.0.9", "10.0.0.1"}, {"a.test"}));
  ASSERT_TRUE(resolver_.answer("a.test", 0, {"10.0.0.1"}));
  // Resolved first, then the configured ones not yet listed, each once.
  EXPECT_EQ(published_.back().entryList, (std::vector<std::string>{"10.0.0.1", "10.0.0.9"}));
}

TEST_F(LocalApManagerTest, NetworkChangeRepublishesAndResolvesAgainOnlyWithDomains) {
  manager_->setLocalApConfig(config({"10.0.0.1"}, {}));
  const size_t before = published_.size();
  networkTypeChanged_.emit(false, 1, 2);
  // With no domains there is nothing to resolve again, so the network change publishes nothing.
  EXPECT_EQ(published_.size(), before);

  manager_->setLocalApConfig(config({"10.0.0.1"}, {"a.test"}));
  ASSERT_TRUE(resolver_.answer("a.test", 1, {}));
  // Retries go out even while earlier ones are unanswered, which leaves three live queries after
  // 9000 ms, still short of the 10000 ms timeout.
  for (int i = 0; i < 3; ++i) xpal_vclock_advance(3000);
  // With the failure above these make four, which ends the first pass.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(resolver_.answer("a.test", 1, {}));
  const size_t mid = published_.size();
  networkTypeChanged_.emit(false, 1, 2);
  EXPECT_EQ(published_.size(), mid + 1);
  EXPECT_EQ(published_.back().entryList, std::vector<std::string>{"10.0.0.1"});
  EXPECT_TRUE(manager_->hasDnsTimerForTest());
  // The failure of the earlier pass does not end this one.
  ASSERT_TRUE(resolver_.answer("a.test", 0, {"10.1.1.1"}));
  // The failure count starts again with the new pass; a count kept from the old one would show up
  // here as failed.
  EXPECT_EQ(log_.count("success parsed cnt: 1, failed cnt: 0"), 1);
}

}  // namespace
}  // namespace zorva::ap
