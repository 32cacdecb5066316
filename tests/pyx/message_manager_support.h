// A message manager on the virtual clock with a host double that records the
// packets it is handed; results reach a PyxEventRecorder on a "ZorvaEvent"
// queue.
#ifndef ZP_TESTS_PYX_MESSAGE_MANAGER_SUPPORT_H
#define ZP_TESTS_PYX_MESSAGE_MANAGER_SUPPORT_H

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/event_notifier.h"
#include "pyx/core/request_tracker.h"
#include "pyx/message/message_encryptor.h"
#include "pyx/message/message_packets.h"
#include "pyx/message/message_sender.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_config.h"

namespace zorva::pyx::testing {

constexpr uint64_t kStartTick = 100000;
constexpr int64_t kStartWall = 1700000000000;

class FakeMessageHost : public IPyxMessageHost {
 public:
  bool attached = true;
  bool historyEnabled = true;
  std::string userId = "alice";
  uint64_t instance = 5000000000ull;
  int32_t mode = 0;
  int64_t params = 0;
  std::set<std::string> joined;
  std::vector<PyxMessagePacket> messages;
  std::vector<PyxMessageAckPacket> acks;
  std::vector<PyxHistoryRequestPacket> historyRequests;
  std::vector<std::string> publishSignals;
  PyxEventNotifier* notifierPtr = nullptr;
  PyxRequestTracker* trackerPtr = nullptr;
  PyxMessageEncryptor encryptorObj;
  // Called with every packet as it is handed over, before it is recorded.
  std::function<void(const PyxPacket&)> onSend;

  bool isSessionAttached() const override { return attached; }
  bool isHistoryEnabled() const override { return historyEnabled; }
  std::string localUserId() const override { return userId; }
  uint64_t instanceId() const override { return instance; }
  void sendPacket(const PyxPacket& packet) override {
    if (onSend) onSend(packet);
    if (auto* m = dynamic_cast<const PyxMessagePacket*>(&packet)) messages.push_back(*m);
    if (auto* a = dynamic_cast<const PyxMessageAckPacket*>(&packet)) acks.push_back(*a);
    if (auto* h = dynamic_cast<const PyxHistoryRequestPacket*>(&packet))
      historyRequests.push_back(*h);
  }
  PyxEventNotifier& notifier() override { return *notifierPtr; }
  PyxRequestTracker& requestTracker() override { return *trackerPtr; }
  bool isChannelJoined(const std::string& channel) override { return joined.count(channel) != 0; }
  int32_t encryptionMode() const override { return mode; }
  PyxMessageEncryptor& encryptor() override { return encryptorObj; }
  int64_t messageParameterHandle() const override { return params; }
  void onPublishResultSignal(const PyxMessageKey&, int32_t code,
                             const std::string& target) override {
    publishSignals.push_back(target + ":" + std::to_string(code));
  }

  // Turns AES-256-GCM on with a fixed test key.
  void enableEncryption() {
    PyxEncryptionConfig config;
    config.encryptionMode = kPyxEncryptionAes256Gcm;
    config.encryptionKey = "test-key";
    std::memset(config.encryptionSalt, 3, sizeof config.encryptionSalt);
    ASSERT_TRUE(encryptorObj.initialize(config));
    mode = kPyxEncryptionAes256Gcm;
  }
};

class MessageManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kStartTick, kStartWall);
    ASSERT_GT(xpal_main_get(), 0);
    queue_ = std::make_unique<ScopedEventQueue>();
    onMain([this] {
      notifier_ = std::make_unique<PyxEventNotifier>(&recorder_);
      tracker_ = std::make_unique<PyxRequestTracker>();
    });
    host_.notifierPtr = notifier_.get();
    host_.trackerPtr = tracker_.get();
  }
  void TearDown() override {
    onMain([this] {
      manager_.reset();
      tracker_.reset();
      notifier_.reset();
    });
    xpal_vclock_run_until_idle();
    queue_.reset();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // Builds the manager and starts a session. Dialog ids come from a counter
  // so that tests can name them.
  void start(PyxMessageSettings settings = {}) {
    onMain([&] {
      manager_ = std::make_unique<PyxMessageManager>(
          host_, settings, [this](uint64_t lo, uint64_t) { return lo + ++draws_; });
      manager_->onSessionStart();
    });
  }

  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  static uint64_t elapsed() { return xpal_tick_now() - kStartTick; }
  // Moves virtual time to `ms` after the start, firing every due timer.
  static void advanceTo(uint64_t ms) {
    ASSERT_LE(elapsed(), ms);
    xpal_vclock_advance(ms - elapsed());
  }
  static void drain() { xpal_vclock_run_until_idle(); }

  int send(const std::string& target, uint32_t kind, uint64_t requestId,
           const std::string& text = "hello", bool storeInHistory = false) {
    PyxOutgoingMessage m;
    m.channel = target;
    m.kind = kind;
    m.requestId = requestId;
    m.text = text;
    m.binary = "bin:" + text;
    m.customType = "ct";
    m.storeInHistory = storeInHistory;
    int code = 0;
    onMain([&] { code = manager_->sendMessage(m); });
    return code;
  }

  void ack(const PyxMessagePacket& sent, uint32_t code) {
    PyxMessageAckPacket a;
    a.instanceId = sent.instanceId;
    a.dialogId = sent.dialogId;
    a.seq = sent.seq;
    a.code = code;
    onMain([&] { manager_->onMessageAck(a, "127.0.0.1:9000"); });
  }

  std::vector<PyxRecordedEvent> results() {
    drain();
    return recorder_.eventsOf("onPublishResult");
  }

  uint64_t draws_ = 0;
  PyxEventRecorder recorder_;
  std::unique_ptr<ScopedEventQueue> queue_;
  FakeMessageHost host_;
  std::unique_ptr<PyxEventNotifier> notifier_;
  std::unique_ptr<PyxRequestTracker> tracker_;
  std::unique_ptr<PyxMessageManager> manager_;
};

}  // namespace zorva::pyx::testing

#endif  // ZP_TESTS_PYX_MESSAGE_MANAGER_SUPPORT_H
