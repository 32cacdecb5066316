/*
 * Tests EventBus: typed events are posted and reach subscribed handlers later, on the queue named
 * at subscription. The fixture runs everything on the virtual clock, so a test posts, calls
 * xpal_vclock_run_until_idle() and then checks what the recording handlers received. The tests
 * hold the handlers in shared_ptrs, and dropping the last one ends delivery without an
 * unsubscribe. The bus keeps its subscribers apart by the event type's kEventKind.
 */
#include "base/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::base {
namespace {

// The two test event types need different kEventKind values, as EventTypesDoNotCross relies on 901
// and 902 being separate lists.
struct TextEvent {
  static constexpr int kEventKind = 901;
  static constexpr char kEventName[] = "zorva::utils::TextEvent";
  std::string text;
};

struct NumberEvent {
  static constexpr int kEventKind = 902;
  static constexpr char kEventName[] = "zorva::utils::NumberEvent";
  int value = 0;
};

// Records what it receives and on which queue.
template <typename E>
class BusRecorder : public EventBusHandler<E> {
 public:
  void onEvent(const E& event) override {
    // onEvent() may run on another queue while the test calls count(), hence the lock. The tests
    // read the vectors directly only after the queues have gone idle.
    std::lock_guard<std::mutex> lock(mu);
    events.push_back(event);
    queues.push_back(xpal_mpq_this());
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu);
    return events.size();
  }
  std::mutex mu;
  std::vector<E> events;
  std::vector<int> queues;
};

class EventBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    // Pending deliveries run while the main queue and bus_ still exist; the rest undoes SetUp() in
    // reverse order.
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Runs `fn` as one task of the main queue, so that whatever it posts there
  // runs only after it returns.
  void onMainQueue(const std::function<void()>& fn) {
    // The task holds `fn` by reference, so this relies on callOnQueue() returning only after the
    // task has run.
    ASSERT_EQ(0, callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  EventBus bus_;
};

TEST_F(EventBusTest, DeliversCopyOnTheNamedQueueNeverInsidePost) {
  const int queue = xpal_mpq_create(0, 0, "bus_test_q", nullptr, nullptr, nullptr);
  ASSERT_GT(queue, 0);
  auto on_main = std::make_shared<BusRecorder<TextEvent>>();
  auto on_queue = std::make_shared<BusRecorder<TextEvent>>();
  bus_.subscribe<TextEvent>(on_main, 0);  // 0: the main queue
  bus_.subscribe<TextEvent>(on_queue, queue);

  onMainQueue([&] {
    TextEvent event{"hello"};
    bus_.post(event);
    event.text = "changed after post";
    // Only on_main is checked here: its queue is busy with this very task, so a count above zero
    // could only come from a call made inside post().
    EXPECT_EQ(on_main->count(), 0u) << "handlers never run inside post";
  });
  xpal_vclock_run_until_idle();

  ASSERT_EQ(on_main->count(), 1u);
  EXPECT_EQ(on_main->events[0].text, "hello");
  EXPECT_EQ(on_main->queues[0], xpal_mpq_main());
  ASSERT_EQ(on_queue->count(), 1u);
  EXPECT_EQ(on_queue->events[0].text, "hello");
  EXPECT_EQ(on_queue->queues[0], queue);
  xpal_mpq_destroy_wait(queue);
}

TEST_F(EventBusTest, SameLiveHandlerIsSubscribedOnce) {
  auto handler = std::make_shared<BusRecorder<TextEvent>>();
  bus_.subscribe<TextEvent>(handler, 0);
  bus_.subscribe<TextEvent>(handler, 0);
  EXPECT_EQ(bus_.subscriberCountForTest(TextEvent::kEventKind), 1u);
  bus_.post(TextEvent{"once"});
  xpal_vclock_run_until_idle();
  EXPECT_EQ(handler->count(), 1u);
}

TEST_F(EventBusTest, EventTypesDoNotCross) {
  auto text = std::make_shared<BusRecorder<TextEvent>>();
  auto number = std::make_shared<BusRecorder<NumberEvent>>();
  bus_.subscribe<TextEvent>(text, 0);
  bus_.subscribe<NumberEvent>(number, 0);
  bus_.post(NumberEvent{7});
  xpal_vclock_run_until_idle();
  EXPECT_EQ(text->count(), 0u);
  ASSERT_EQ(number->count(), 1u);
  EXPECT_EQ(number->events[0].value, 7);
}

TEST_F(EventBusTest, DroppedHandlerGetsNothingAndIsSweptAtNextPost) {
  auto kept = std::make_shared<BusRecorder<TextEvent>>();
  auto dropped = std::make_shared<BusRecorder<TextEvent>>();
  std::weak_ptr<BusRecorder<TextEvent>> watch = dropped;
  bus_.subscribe<TextEvent>(dropped, 0);
  bus_.subscribe<TextEvent>(kept, 0);
  // This is the last strong reference: the bus must not keep the handler alive, which the expired
  // weak_ptr proves.
  dropped.reset();
  ASSERT_TRUE(watch.expired());
  // The dead entry is still counted, as nothing has swept the list yet.
  EXPECT_EQ(bus_.subscriberCountForTest(TextEvent::kEventKind), 2u);

  bus_.post(TextEvent{"x"});
  // Checked before the queue runs, so it is post() itself that removes the dead entry, not the
  // delivery.
  EXPECT_EQ(bus_.subscriberCountForTest(TextEvent::kEventKind), 1u);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(kept->count(), 1u);

  kept.reset();
  bus_.post(TextEvent{"y"});
  EXPECT_EQ(bus_.subscriberCountForTest(TextEvent::kEventKind), 0u) << "empty list dropped";
}

// Counts its calls in a counter that outlives it.
class CountingHandler : public EventBusHandler<TextEvent> {
 public:
  explicit CountingHandler(std::atomic<int>* calls) : calls_(calls) {}
  void onEvent(const TextEvent&) override { ++*calls_; }

 private:
  std::atomic<int>* calls_;
};

TEST_F(EventBusTest, EventQueuedBeforeHandlerIsDroppedDoesNothing) {
  std::atomic<int> calls{0};
  auto handler = std::make_shared<CountingHandler>(&calls);
  bus_.subscribe<TextEvent>(handler, 0);
  onMainQueue([&] {
    bus_.post(TextEvent{"late"});
    // The delivery is queued behind this task; the handler goes first.
    handler.reset();
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(calls.load(), 0);

  // A live handler on the same counter shows that deliveries do arrive, so the zero above is not
  // just a silent bus.
  auto live = std::make_shared<CountingHandler>(&calls);
  bus_.subscribe<TextEvent>(live, 0);
  bus_.post(TextEvent{"now"});
  xpal_vclock_run_until_idle();
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(EventBusTest, UnsubscribeRemovesOnlyThatHandler) {
  auto a = std::make_shared<BusRecorder<TextEvent>>();
  auto b = std::make_shared<BusRecorder<TextEvent>>();
  bus_.subscribe<TextEvent>(a, 0);
  bus_.subscribe<TextEvent>(b, 0);
  bus_.unsubscribe<TextEvent>(a.get());
  bus_.post(TextEvent{"z"});
  xpal_vclock_run_until_idle();
  EXPECT_EQ(a->count(), 0u);
  EXPECT_EQ(b->count(), 1u);
  // Unsubscribing is not final: `a` can come back, and its count of 1 shows that it got "again"
  // but not the earlier "z".
  bus_.subscribe<TextEvent>(a, 0);
  bus_.post(TextEvent{"again"});
  xpal_vclock_run_until_idle();
  EXPECT_EQ(a->count(), 1u);
}

TEST_F(EventBusTest, PostsFromManyThreadsAreAllDelivered) {
  auto handler = std::make_shared<BusRecorder<NumberEvent>>();
  bus_.subscribe<NumberEvent>(handler, 0);
  constexpr int kThreads = 4;
  constexpr int kPosts = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop goes on changing it while the threads run. It
    // gives each post its own number: thread 2 at i = 7 posts 107.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPosts; ++i) {
        bus_.post(NumberEvent{t * kPosts + i});
        // Extra subscriptions of short-lived handlers race with the posts.
        auto transient = std::make_shared<BusRecorder<NumberEvent>>();
        // The handler dies at the end of this round, so later posts meet expired entries while
        // other threads are still adding new ones.
        bus_.subscribe<NumberEvent>(transient, 0);
      }
    });
  }
  // All posts must be made before the queue is drained, or late ones could be missing from the
  // expected 4 * 50 = 200.
  for (auto& th : threads) th.join();
  xpal_vclock_run_until_idle();
  EXPECT_EQ(handler->count(), static_cast<size_t>(kThreads * kPosts));
}

}  // namespace
}  // namespace zorva::base
