#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/sim_platform.h"
#include "nyt/crypto/key_exchange_manager.h"
#include "nyt/crypto/random_source.h"
#include "nyt_log_capture.h"

namespace zorva::nyt {
namespace {

constexpr uint32_t kManagerTestGateTag = 0x45544147;  // "GATE"

// Holds every worker that reaches it until opened, so the test decides
// when (on the virtual clock) the jobs queued behind it are reached.
struct ManagerTestLatch {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int arrived = 0;

  void Pass() {
    std::unique_lock<std::mutex> lock(mutex);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [this] { return open; });
  }
  bool WaitArrived(int count) {
    std::unique_lock<std::mutex> lock(mutex);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived >= count; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex);
    open = true;
    cv.notify_all();
  }
};

class ManagerTestGateExchange : public KeyExchange {
 public:
  explicit ManagerTestGateExchange(ManagerTestLatch* latch) : latch_(latch) {}
  uint32_t type() const override { return kManagerTestGateTag; }
  std::string_view public_value() const override { return "gate"; }
  bool CalculateSharedKeySync(std::string_view, SharedKey* out) const override {
    latch_->Pass();
    out->Assign("gate");
    return true;
  }

 private:
  ManagerTestLatch* latch_;
};

class ManagerTestGateKey : public KeyExchangePrivateKey {
 public:
  explicit ManagerTestGateKey(ManagerTestLatch* latch) : latch_(latch) {}
  bool IsEmpty() const override { return false; }
  std::unique_ptr<KeyExchange> CreateKeyExchange() const override {
    return std::make_unique<ManagerTestGateExchange>(latch_);
  }

 private:
  ManagerTestLatch* latch_;
};

PrivateKeySourceRef ManagerTestSource(ManagerTestLatch* latch, RandomSource* random) {
  auto source = std::make_shared<KeyExchangePrivateKeySource>();
  source->keys.emplace_back(kManagerTestGateTag, std::make_unique<ManagerTestGateKey>(latch));
  source->keys.emplace_back(kTagMECC, CreatePrivateKey(kTagMECC, random));
  return source;
}

struct ManagerTestResult {
  bool ok;
  std::string key;  // "<none>" without a key
};

class ManagerTestCallback : public SharedKeyCallback {
 public:
  ManagerTestCallback(std::map<std::string, ManagerTestResult>* results, std::string label)
      : results_(results), label_(std::move(label)) {}
  void Run(bool ok, std::unique_ptr<SharedKey> key) override {
    (*results_)[label_] = ManagerTestResult{ok, key ? key->bytes() : "<none>"};
  }

 private:
  std::map<std::string, ManagerTestResult>* results_;
  std::string label_;
};

struct ManagerTestRig {
  SeededRandomSource random{77};
  ManagerTestLatch latch;
  sim::SimPlatform platform{sim::SimPlatformOptions{.offer_sentinel = true}};
  FixedKeySource source{ManagerTestSource(&latch, &random), std::string(32, 'n')};
  std::map<std::string, ManagerTestResult> results;

  std::unique_ptr<SharedKeyCallback> Callback(const std::string& label) {
    return std::make_unique<ManagerTestCallback>(&results, label);
  }
  bool WaitForResults(size_t count) {
    for (int i = 0; i < 200 && results.size() < count; ++i) platform.DrainNotices(50);
    return results.size() >= count;
  }
};

TEST(NytCrypto, ManagerWithoutWorkersAnswersBeforeReturning) {
  ManagerTestRig rig;
  rig.latch.Open();
  {
    KeyExchangeManager manager(&rig.platform, 0, 10, &rig.source);
    EXPECT_EQ(0u, manager.worker_count());
    manager.ComputeSharedKey(kManagerTestGateTag, "x", rig.Callback("sync"));
    ASSERT_EQ(1u, rig.results.count("sync"));
    EXPECT_TRUE(rig.results["sync"].ok);
    manager.ComputeSharedKey(kTagTIDH, "x", rig.Callback("absent"));
    EXPECT_FALSE(rig.results["absent"].ok);
    EXPECT_EQ("<none>", rig.results["absent"].key);
  }
  testing::NytLogCapture log;
  sim::SimPlatform no_sentinel;
  KeyExchangeManager manager(&no_sentinel, 2, 10, &rig.source);
  EXPECT_EQ(0u, manager.worker_count());
  EXPECT_TRUE(log.Contains(2, "[NYT][Config] The provided platform interface does not "
                              "support thread safe sentinel, back to single thread"));
  manager.ComputeSharedKey(kManagerTestGateTag, "x", rig.Callback("fallback"));
  EXPECT_EQ(1u, rig.results.count("fallback"));
}

// Jobs queued behind a held worker: reached 9 ms after queueing they are
// computed, 10 ms after they are refused without a key.
TEST(NytCrypto, ManagerWorkersTimeOutWaitingJobs) {
  for (int64_t wait_us : {int64_t{9000}, int64_t{10000}}) {
    ManagerTestRig rig;
    KeyExchangeManager manager(&rig.platform, 2, 10, &rig.source);
    ASSERT_EQ(2u, manager.worker_count());
    auto peer = CreateKeyExchange(kTagMECC, &rig.random);
    manager.ComputeSharedKey(kManagerTestGateTag, "", rig.Callback("gate1"));
    manager.ComputeSharedKey(kManagerTestGateTag, "", rig.Callback("gate2"));
    ASSERT_TRUE(rig.latch.WaitArrived(2));
    manager.ComputeSharedKey(kTagMECC, peer->public_value(), rig.Callback("job1"));
    manager.ComputeSharedKey(kTagMECC, peer->public_value(), rig.Callback("job2"));
    rig.platform.RunFor(wait_us);
    EXPECT_TRUE(rig.results.empty());  // nothing arrives before the workers are released
    rig.latch.Open();
    ASSERT_TRUE(rig.WaitForResults(4));
    const bool computed = wait_us < 10000;
    for (const char* job : {"job1", "job2"}) {
      EXPECT_EQ(computed, rig.results[job].ok) << wait_us << " " << job;
      EXPECT_EQ(computed ? 32u : 6u, rig.results[job].key.size()) << wait_us << " " << job;
    }
  }
}

// Jobs queued before a refresh use the old keys, those after it the new.
TEST(NytCrypto, ManagerRefreshReachesWorkersInOrder) {
  ManagerTestRig rig;
  KeyExchangeManager manager(&rig.platform, 2, 1000, &rig.source);
  auto peer = CreateKeyExchange(kTagMECC, &rig.random);
  const PrivateKeySourceRef old_source = rig.source.GetPrivateKeySource();
  const PrivateKeySourceRef new_source = ManagerTestSource(&rig.latch, &rig.random);
  SharedKey expect_old, expect_new;
  ASSERT_TRUE(peer->CalculateSharedKeySync(old_source->keys[1].second->CreateKeyExchange()->public_value(),
                                           &expect_old));
  ASSERT_TRUE(peer->CalculateSharedKeySync(new_source->keys[1].second->CreateKeyExchange()->public_value(),
                                           &expect_new));
  ASSERT_NE(expect_old.bytes(), expect_new.bytes());

  manager.ComputeSharedKey(kManagerTestGateTag, "", rig.Callback("gate1"));
  manager.ComputeSharedKey(kManagerTestGateTag, "", rig.Callback("gate2"));
  ASSERT_TRUE(rig.latch.WaitArrived(2));
  manager.ComputeSharedKey(kTagMECC, peer->public_value(), rig.Callback("before1"));
  manager.ComputeSharedKey(kTagMECC, peer->public_value(), rig.Callback("before2"));
  manager.OnPrivateKeySourceChanged(new_source);
  EXPECT_EQ(new_source->keys[1].second->CreateKeyExchange()->public_value(), manager.GetPublicValue(kTagMECC));
  manager.ComputeSharedKey(kTagMECC, peer->public_value(), rig.Callback("after1"));
  manager.ComputeSharedKey(kTagMECC, peer->public_value(), rig.Callback("after2"));
  rig.latch.Open();
  ASSERT_TRUE(rig.WaitForResults(6));
  for (const char* job : {"before1", "before2"}) EXPECT_EQ(expect_old.bytes(), rig.results[job].key) << job;
  for (const char* job : {"after1", "after2"}) EXPECT_EQ(expect_new.bytes(), rig.results[job].key) << job;
}

}  // namespace
}  // namespace zorva::nyt
