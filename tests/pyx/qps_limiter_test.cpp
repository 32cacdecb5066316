#include "pyx/core/qps_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commons/config/config_store.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

constexpr uint64_t kQpsStartTick = 500000;

struct LimitCase {
  const char* key;
  uint32_t limit;
};

// Every key with a window from the start, and its limit per 1000 ms.
const LimitCase kDefaults[] = {
    {kQpsRemoveLock, 20},
    {kQpsSetLock, 20},
    {kQpsAcquireLock, 10},
    {kQpsReleaseLock, 20},
    {kQpsRevokeLock, 20},
    {kQpsGetLock, 20},
    {kQpsUserMetaModify, 20},
    {kQpsChannelMetaModify, 20},
    {kQpsUserMetaGet, 20},
    {kQpsChannelMetaGet, 20},
    {kQpsUserMetaSubscribe, 20},
    {kQpsLogin, 20},
    {kQpsRenewToken, 20},
    {kQpsPublish, 60},
    {kQpsSubscribe, 20},
    {kQpsJoinStreamChannel, 20},
    {kQpsPublishTopicMessage, 200},
    {kQpsJoinTopic, 20},
    {kQpsSubscribeTopic, 20},
    {kQpsWhoNow, 20},
    {kQpsWhereNow, 20},
    {kQpsModifyState, 20},
    {kQpsGetState, 20},
    {kQpsGetMessages, 20},
};

class QpsLimiterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kQpsStartTick, 1700000000000);
    PyxQpsLimiter::destroyInstance();
  }
  void TearDown() override {
    PyxQpsLimiter::destroyInstance();
    // Global-layer values some tests set.
    const int64_t global = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
    if (global > 0) {
      for (const LimitCase& c : kDefaults) xpal_value_rm(global, c.key);
      xpal_kobj_close(global);
    }
    xpal_vclock_disable();
  }

  static uint64_t elapsed() { return xpal_tick_now() - kQpsStartTick; }
  static void advanceTo(uint64_t ms) { xpal_vclock_advance(ms - elapsed()); }

  // Calls tryAcquire `n` times; the number that passed.
  static uint32_t acquire(PyxQpsLimiter& limiter, std::string_view key, uint32_t n) {
    uint32_t passed = 0;
    for (uint32_t i = 0; i < n; ++i) passed += limiter.tryAcquire(key) ? 1 : 0;
    return passed;
  }

  static uint32_t limitOf(const PyxQpsLimiter& limiter, std::string_view key) {
    QpsWindow w;
    return limiter.windowForTest(key, w) ? w.limit : 0;
  }

  static void setGlobal(const std::string& json) {
    ASSERT_EQ(0, commons::setGlobalParameters(json.c_str(), commons::kLocalParameterPriority));
  }
};

TEST_F(QpsLimiterTest, DefaultsGiveEachKeyItsLimitPerSecond) {
  PyxQpsLimiter limiter;
  EXPECT_EQ(24u, limiter.windowCountForTest());
  EXPECT_EQ(200, limiter.topicMessageLimit());
  for (const LimitCase& c : kDefaults) {
    SCOPED_TRACE(c.key);
    QpsWindow w;
    ASSERT_TRUE(limiter.windowForTest(c.key, w));
    EXPECT_EQ(0u, w.startMs);
    EXPECT_EQ(1000u, w.windowMs);
    EXPECT_EQ(c.limit, acquire(limiter, c.key, c.limit + 5));
  }
}

TEST_F(QpsLimiterTest, FixedWindowOpensAtTheFirstCallAfterItRanOut) {
  PyxQpsLimiter limiter;
  advanceTo(100);
  EXPECT_EQ(60u, acquire(limiter, kQpsPublish, 60));
  EXPECT_FALSE(limiter.tryAcquire(kQpsPublish));
  // Refused calls up to the window's last millisecond neither count nor
  // extend it.
  advanceTo(100 + 999);
  EXPECT_EQ(0u, acquire(limiter, kQpsPublish, 50));
  advanceTo(100 + 1000);
  EXPECT_TRUE(limiter.tryAcquire(kQpsPublish));
  QpsWindow w;
  ASSERT_TRUE(limiter.windowForTest(kQpsPublish, w));
  EXPECT_EQ(kQpsStartTick + 1100, w.startMs);
  EXPECT_EQ(1u, w.count);
  // The new window is not aligned to a grid: it lasts until 2100.
  EXPECT_EQ(59u, acquire(limiter, kQpsPublish, 100));
  advanceTo(2099);
  EXPECT_FALSE(limiter.tryAcquire(kQpsPublish));
  advanceTo(2100);
  EXPECT_TRUE(limiter.tryAcquire(kQpsPublish));

  // An idle gap of many windows: the next call just opens a new one.
  advanceTo(60000);
  EXPECT_EQ(60u, acquire(limiter, kQpsPublish, 61));
}

TEST_F(QpsLimiterTest, KeysWithoutAWindowAreRefusedAndNotCreated) {
  PyxQpsLimiter limiter;
  const std::string channelKey = PyxQpsLimiter::topicMessageKey("room");
  EXPECT_EQ("pyx.qps.publish_topic_messageroom", channelKey);
  for (std::string_view key :
       {std::string_view("pyx.qps.unknown"), std::string_view(), std::string_view(channelKey)}) {
    EXPECT_FALSE(limiter.tryAcquire(key));
    EXPECT_FALSE(limiter.tryAcquire(key));
  }
  EXPECT_EQ(24u, limiter.windowCountForTest());

  // The stream channel's own window, made when the channel is built.
  limiter.setLimit(channelKey, limiter.topicMessageLimit(), 1000);
  EXPECT_EQ(200u, acquire(limiter, channelKey, 250));
  // The bare key's window is a window of its own.
  EXPECT_EQ(200u, acquire(limiter, kQpsPublishTopicMessage, 250));
}

TEST_F(QpsLimiterTest, SetLimitRules) {
  PyxQpsLimiter limiter;
  struct Case {
    const char* label;
    std::string key;
    int32_t limit;
    int32_t windowMs;
  };
  const Case ignored[] = {
      {"limit 0", kQpsLogin, 0, 1000},
      {"window 0", kQpsLogin, 5, 0},
      {"negative limit", kQpsLogin, -1, 1000},
      {"negative window", kQpsLogin, 5, -1000},
      {"empty key", "", 5, 1000},
      {"new key, limit 0", "pyx.qps.x", 0, 1000},
  };
  for (const Case& c : ignored) {
    SCOPED_TRACE(c.label);
    limiter.setLimit(c.key, c.limit, c.windowMs);
    EXPECT_EQ(20u, limitOf(limiter, kQpsLogin));
    EXPECT_EQ(24u, limiter.windowCountForTest());
  }

  // Raising the limit of an open window lets the difference through in it.
  EXPECT_EQ(20u, acquire(limiter, kQpsSubscribe, 25));
  limiter.setLimit(kQpsSubscribe, 30, 1000);
  EXPECT_EQ(10u, acquire(limiter, kQpsSubscribe, 25));
  // Lowering it below the count refuses the rest of the window.
  limiter.setLimit(kQpsSubscribe, 5, 1000);
  EXPECT_FALSE(limiter.tryAcquire(kQpsSubscribe));
  advanceTo(1000);
  EXPECT_EQ(5u, acquire(limiter, kQpsSubscribe, 25));

  // A longer window keeps its start.
  limiter.setLimit(kQpsLogin, 1, 5000);
  EXPECT_TRUE(limiter.tryAcquire(kQpsLogin));
  advanceTo(5999);
  EXPECT_FALSE(limiter.tryAcquire(kQpsLogin));
  advanceTo(6000);
  EXPECT_TRUE(limiter.tryAcquire(kQpsLogin));
}

TEST_F(QpsLimiterTest, ApplyConfigFromTextAndConfiguration) {
  PyxQpsLimiter limiter;
  limiter.applyConfig(R"({"pyx.qps.login": 5})");
  EXPECT_EQ(5u, limitOf(limiter, kQpsLogin));
  for (const LimitCase& c : kDefaults) {
    if (std::string_view(c.key) != kQpsLogin) {
      EXPECT_EQ(c.limit, limitOf(limiter, c.key)) << c.key;
    }
  }

  // A configuration value wins over the text; the text fills in where the
  // configuration has nothing; values of another type read as absent.
  setGlobal(R"({"pyx.qps.subscribe": 7, "pyx.qps.get_state": 0})");
  limiter.applyConfig(R"({"pyx.qps.subscribe": 3, "pyx.qps.publish": 90, "pyx.qps.get_state": 40,)"
                      R"( "pyx.qps.who_now": "50", "pyx.qps.where_now": -4})");
  EXPECT_EQ(7u, limitOf(limiter, kQpsSubscribe));
  EXPECT_EQ(90u, limitOf(limiter, kQpsPublish));
  EXPECT_EQ(20u, limitOf(limiter, kQpsGetState));  // configured 0: unchanged
  EXPECT_EQ(20u, limitOf(limiter, kQpsWhoNow));    // a string is no number
  EXPECT_EQ(20u, limitOf(limiter, kQpsWhereNow));  // negative: unchanged
  EXPECT_EQ(5u, limitOf(limiter, kQpsLogin));      // kept from before
}

TEST_F(QpsLimiterTest, ApplyConfigSetsTheTopicMessageLimitForNewChannelsOnly) {
  PyxQpsLimiter limiter;
  const std::string before = PyxQpsLimiter::topicMessageKey("early");
  limiter.setLimit(before, limiter.topicMessageLimit(), 1000);

  struct Case {
    const char* label;
    const char* text;
    const char* global;  // null: no configuration value
    int32_t expected;
  };
  const Case cases[] = {
      {"text 500", R"({"pyx.qps.publish_topic_message": 500})", nullptr, 500},
      {"text 0 gives the default", R"({"pyx.qps.publish_topic_message": 0})", nullptr, 200},
      {"absent gives the default", R"({})", nullptr, 200},
      {"text -3 gives the default", R"({"pyx.qps.publish_topic_message": -3})", nullptr, 200},
      {"configuration wins", R"({"pyx.qps.publish_topic_message": 500})",
       R"({"pyx.qps.publish_topic_message": 40})", 40},
      {"configuration 0 counts as absent", R"({"pyx.qps.publish_topic_message": 500})",
       R"({"pyx.qps.publish_topic_message": 0})", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.global) setGlobal(c.global);
    limiter.applyConfig(c.text);
    EXPECT_EQ(c.expected, limiter.topicMessageLimit());
    // No window changes: neither the bare key's nor an existing channel's.
    EXPECT_EQ(200u, limitOf(limiter, kQpsPublishTopicMessage));
    EXPECT_EQ(200u, limitOf(limiter, before));
    const int64_t global = xpal_kobj_open(0, commons::kGlobalConfigPath, XPAL_KOBJ_OPEN);
    if (global > 0) {
      xpal_value_rm(global, kQpsPublishTopicMessage);
      xpal_kobj_close(global);
    }
  }

  limiter.applyConfig(R"({"pyx.qps.publish_topic_message": 500})");
  const std::string after = PyxQpsLimiter::topicMessageKey("late");
  limiter.setLimit(after, limiter.topicMessageLimit(), 1000);
  EXPECT_EQ(500u, acquire(limiter, after, 600));
}

TEST_F(QpsLimiterTest, ApplyConfigIgnoresTextThatIsNoObject) {
  PyxQpsLimiter limiter;
  setGlobal(R"({"pyx.qps.login": 3, "pyx.qps.publish_topic_message": 9})");
  for (const char* text : {"", "not json", "[1,2]", "42", "\"pyx.qps.login\"", "null"}) {
    SCOPED_TRACE(text);
    limiter.applyConfig(text);
    EXPECT_EQ(20u, limitOf(limiter, kQpsLogin));
    EXPECT_EQ(200, limiter.topicMessageLimit());
  }
  // An object, even empty, takes the configuration.
  limiter.applyConfig("{}");
  EXPECT_EQ(3u, limitOf(limiter, kQpsLogin));
  EXPECT_EQ(9, limiter.topicMessageLimit());
}

TEST_F(QpsLimiterTest, InstanceIsSharedUntilDestroyedThenStartsFromDefaults) {
  const auto first = PyxQpsLimiter::instance();
  EXPECT_EQ(first, PyxQpsLimiter::instance());
  first->applyConfig(R"({"pyx.qps.login": 2, "pyx.qps.publish_topic_message": 7})");
  EXPECT_TRUE(first->tryAcquire(kQpsLogin));

  PyxQpsLimiter::destroyInstance();
  const auto second = PyxQpsLimiter::instance();
  EXPECT_NE(first, second);
  EXPECT_EQ(20u, limitOf(*second, kQpsLogin));
  EXPECT_EQ(200, second->topicMessageLimit());
  QpsWindow w;
  ASSERT_TRUE(second->windowForTest(kQpsLogin, w));
  EXPECT_EQ(0u, w.startMs);
  // A holder of the old limiter may finish its check safely.
  EXPECT_TRUE(first->tryAcquire(kQpsLogin));
  EXPECT_FALSE(first->tryAcquire(kQpsLogin));
}

TEST_F(QpsLimiterTest, ConcurrentChecksCountEveryCallOnce) {
  // Time stands still, so all calls fall into one window: exactly `limit`
  // of them pass, whatever the interleaving, while the configuration
  // changes other keys and the process-wide instance is replaced.
  const auto limiter = PyxQpsLimiter::instance();
  limiter->setLimit(kQpsPublish, 5000, 1000);
  std::atomic<uint32_t> passed{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (limiter->tryAcquire(kQpsPublish)) ++passed;
        PyxQpsLimiter::instance()->tryAcquire(kQpsLogin);
      }
    });
  }
  std::thread churn([&] {
    while (!stop) {
      limiter->applyConfig(R"({"pyx.qps.login": 30, "pyx.qps.subscribe": 40})");
      limiter->setLimit(PyxQpsLimiter::topicMessageKey("c"), 10, 1000);
      PyxQpsLimiter::destroyInstance();
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  churn.join();
  EXPECT_EQ(5000u, passed.load());
}

}  // namespace
}  // namespace zorva::pyx
