// Posting an engine object's call to the main queue under the caller's
// asynchronous result: the result gets the body's answer, and an owner that
// dies while the call waits in the queue never has its body run.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/xpal_wrappers.h"
#include "service/main_queue_calls.h"
#include "xpal/xpal.h"

namespace zorva::service {
namespace {

// Holds the main queue until opened, so tasks posted meanwhile wait.
class MainQueueGate {
 public:
  MainQueueGate() {
    auto* opened = &opened_;
    base::runOnQueue(xpal_mpq_main(), 0, "gate", [opened](uint64_t, void*) { opened->wait(); });
  }
  void open() { promise_.set_value(); }
  // Returns once everything queued before it has run.
  static void drain() {
    std::promise<void> done;
    base::runOnQueue(xpal_mpq_main(), 0, "drain", [&done](uint64_t, void*) { done.set_value(); });
    done.get_future().wait();
  }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
};

class MainQueueCalls : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_GT(xpal_main_get(), 0); }
  void TearDown() override { xpal_main_put(); }
};

TEST_F(MainQueueCalls, TheCallersResultGetsTheBodysAnswer) {
  auto* owner = new base::XpalRefObject();
  base::XpalAres ares;
  ASSERT_EQ(0, postOnMainWithAres(owner->refId(), "answer", ares.id(), [] { return 42; }));
  int64_t out = 0;
  ASSERT_EQ(0, xpal_ares_wait(ares.id(), 5000, &out));
  EXPECT_EQ(42, out);
  owner->destroy(true);
}

TEST_F(MainQueueCalls, NoBodyRunsOnceItsOwnerIsGone) {
  for (const bool withAres : {true, false}) {
    SCOPED_TRACE(withAres ? "under the caller's result" : "under the owner");
    auto* owner = new base::XpalRefObject();
    base::XpalAres ares;
    std::atomic<int> ran{0};
    MainQueueGate gate;
    ASSERT_EQ(0, postOnMainWithAres(owner->refId(), "late", withAres ? ares.id() : 0, [&ran] {
                ++ran;
                return 0;
              }));
    owner->destroy(true);
    gate.open();
    MainQueueGate::drain();
    EXPECT_EQ(0, ran.load());
    if (withAres) {
      int64_t out = 0;
      EXPECT_EQ(-ECANCELED, xpal_ares_wait(ares.id(), 0, &out));
    }
  }
}

}  // namespace
}  // namespace zorva::service
