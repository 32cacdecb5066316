#include "pyx/core/qps_limiter.h"

#include <optional>
#include <utility>
#include <vector>

#include "commons/clock.h"
#include "commons/config/config_store.h"
#include "commons/json_value.h"

namespace zorva::pyx {

namespace {

// Keys given the default limit of 20 at construction, in this order.
constexpr const char* kDefaultLimitKeys[] = {
    kQpsRemoveLock,        kQpsSetLock,        kQpsReleaseLock,
    kQpsRevokeLock,        kQpsGetLock,        kQpsUserMetaModify,
    kQpsChannelMetaModify, kQpsUserMetaGet,    kQpsChannelMetaGet,
    kQpsUserMetaSubscribe, kQpsLogin,          kQpsRenewToken,
    kQpsPublish,           kQpsSubscribe,      kQpsJoinStreamChannel,
    kQpsJoinTopic,         kQpsSubscribeTopic, kQpsWhoNow,
    kQpsWhereNow,          kQpsModifyState,    kQpsGetState,
    kQpsGetMessages,
};
static_assert(std::size(kDefaultLimitKeys) == 22);

// Keys applyConfig reads, in this order.
constexpr const char* kConfigurableKeys[] = {
    kQpsRemoveLock,
    kQpsSetLock,
    kQpsAcquireLock,
    kQpsReleaseLock,
    kQpsRevokeLock,
    kQpsGetLock,
    kQpsUserMetaModify,
    kQpsChannelMetaModify,
    kQpsUserMetaGet,
    kQpsChannelMetaGet,
    kQpsUserMetaSubscribe,
    kQpsLogin,
    kQpsRenewToken,
    kQpsPublish,
    kQpsSubscribe,
    kQpsJoinStreamChannel,
    kQpsPublishTopicMessage,
    kQpsJoinTopic,
    kQpsSubscribeTopic,
    kQpsWhoNow,
    kQpsWhereNow,
    kQpsModifyState,
    kQpsGetState,
    kQpsGetMessages,
};
static_assert(std::size(kConfigurableKeys) == 24);

constexpr int32_t kDefaultLimit = 20;
constexpr int32_t kDefaultPublishLimit = 60;
constexpr int32_t kDefaultAcquireLockLimit = 10;

std::mutex g_instanceMu;
// Guarded by g_instanceMu.
std::shared_ptr<PyxQpsLimiter> g_instance;

}  // namespace

std::shared_ptr<PyxQpsLimiter> PyxQpsLimiter::instance() {
  std::lock_guard<std::mutex> lock(g_instanceMu);
  if (!g_instance) g_instance = std::make_shared<PyxQpsLimiter>();
  return g_instance;
}

void PyxQpsLimiter::destroyInstance() {
  std::shared_ptr<PyxQpsLimiter> old;
  {
    std::lock_guard<std::mutex> lock(g_instanceMu);
    old = std::move(g_instance);
  }
  // Freed here, outside the lock, unless a caller still holds it.
}

std::string PyxQpsLimiter::topicMessageKey(std::string_view channelName) {
  std::string key(kQpsPublishTopicMessage);
  key.append(channelName);
  return key;
}

PyxQpsLimiter::PyxQpsLimiter() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const char* key : kDefaultLimitKeys) setLimitLocked(key, kDefaultLimit, kQpsWindowMs);
  setLimitLocked(kQpsPublish, kDefaultPublishLimit, kQpsWindowMs);
  setLimitLocked(kQpsPublishTopicMessage, kDefaultTopicMessageLimit, kQpsWindowMs);
  setLimitLocked(kQpsAcquireLock, kDefaultAcquireLockLimit, kQpsWindowMs);
}

void PyxQpsLimiter::setLimit(std::string_view key, int32_t limit, int32_t windowMs) {
  std::lock_guard<std::mutex> lock(mu_);
  setLimitLocked(key, limit, windowMs);
}

void PyxQpsLimiter::setLimitLocked(std::string_view key, int32_t limit, int32_t windowMs) {
  // A negative value would act as a limit or window of about four billion,
  // switching the limit off; it is refused like 0.
  if (key.empty() || limit <= 0 || windowMs <= 0) return;
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    QpsWindow w;
    w.limit = static_cast<uint32_t>(limit);
    w.windowMs = static_cast<uint32_t>(windowMs);
    windows_.emplace(std::string(key), w);
    return;
  }
  it->second.limit = static_cast<uint32_t>(limit);
  it->second.windowMs = static_cast<uint32_t>(windowMs);
}

bool PyxQpsLimiter::tryAcquire(std::string_view key) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return false;
  QpsWindow& w = it->second;
  // Read under the lock, so that the windows only ever see time move forward.
  const uint64_t now = commons::tickNowMs();
  if (w.startMs != 0 && now - w.startMs < w.windowMs) {
    if (w.count >= w.limit) return false;
    ++w.count;
    return true;
  }
  w.startMs = now;
  w.count = 1;
  return true;
}

void PyxQpsLimiter::applyConfig(const std::string& text) {
  commons::JsonValue doc;
  if (!doc.parseText(text) || !doc.isObject()) return;

  // The configuration is read before the lock is taken: it goes to the
  // object store, and checks on other threads must not wait for that.
  struct Value {
    const char* key;
    int textValue;
    std::optional<int32_t> configValue;
  };
  std::vector<Value> values;
  values.reserve(std::size(kConfigurableKeys));
  for (const char* key : kConfigurableKeys) {
    values.push_back({key, doc.getInt(key, 0), commons::getConfigInt32(key)});
  }

  std::lock_guard<std::mutex> lock(mu_);
  for (const Value& v : values) {
    if (std::string_view(v.key) == kQpsPublishTopicMessage) {
      // Only stream channels created from now on take the new limit. A limit
      // of 0 or less would leave new channels without a window (every topic
      // message refused), so such a value counts as absent.
      if (v.configValue && *v.configValue > 0) {
        topicMessageLimit_ = *v.configValue;
      } else if (v.textValue > 0) {
        topicMessageLimit_ = v.textValue;
      } else {
        topicMessageLimit_ = kDefaultTopicMessageLimit;
      }
      continue;
    }
    const int32_t value = v.configValue ? *v.configValue : v.textValue;
    setLimitLocked(v.key, value, kQpsWindowMs);
  }
}

int32_t PyxQpsLimiter::topicMessageLimit() const {
  std::lock_guard<std::mutex> lock(mu_);
  return topicMessageLimit_;
}

bool PyxQpsLimiter::windowForTest(std::string_view key, QpsWindow& out) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = windows_.find(key);
  if (it == windows_.end()) return false;
  out = it->second;
  return true;
}

size_t PyxQpsLimiter::windowCountForTest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return windows_.size();
}

}  // namespace zorva::pyx
