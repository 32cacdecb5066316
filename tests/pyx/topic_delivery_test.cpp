// Topic messages reach the application through delivery records that the
// notifier reuses: a record is only reused once every handler's task for it
// is over, a handler removed while its deliveries are queued never sees them,
// and a warm stream of messages allocates nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/alloc_counting.h"
#include "base/xpal_wrappers.h"
#include "event_notifier_fixture.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "pyx/core/event_notifier.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx {
namespace {

using testing::PyxEventRecorder;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;

// A payload whose every byte depends on the message's number, so that bytes
// left from another message in a reused record show.
std::string topicDeliveryPayload(size_t size, int number) {
  std::string out(size, '\0');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>((number * 31 + i * 7) & 0xff);
  return out;
}

class TopicDeliveryTest : public EventNotifierFixture {
 protected:
  void publish(int number, size_t size) {
    const std::string custom = "type-" + std::to_string(number);
    notifier_->onTopicMessage("stream", "topic-" + std::to_string(number % 3),
                              "publisher-with-a-long-id-" + std::to_string(number),
                              topicDeliveryPayload(size, number), number % 2 == 0 ? 0 : 1,
                              custom.c_str(), static_cast<uint64_t>(1000 + number));
  }

  // The recorded message event of `number` as publish() made it.
  static void expectMessage(const PyxRecordedEvent& e, int number, size_t size) {
    SCOPED_TRACE(number);
    EXPECT_EQ("onMessageEvent", e.op);
    EXPECT_EQ("stream", e.channel);
    EXPECT_EQ(kPyxChannelStream, e.channelType);
    EXPECT_EQ("topic-" + std::to_string(number % 3), e.name);
    EXPECT_TRUE(e.text == topicDeliveryPayload(size, number)) << "payload of " << size << " bytes";
    ASSERT_EQ(2u, e.numbers.size());
    EXPECT_EQ(number % 2 == 0 ? 0 : 1, e.numbers[0]);
    EXPECT_EQ(1000 + number, e.numbers[1]);
    ASSERT_EQ(2u, e.list1.size());
    EXPECT_EQ("publisher-with-a-long-id-" + std::to_string(number), e.list1[0]);
    EXPECT_EQ("type-" + std::to_string(number), e.list1[1]);
  }
};

TEST_F(TopicDeliveryTest, DeliveriesQueuedForARemovedHandlerNeverReachItAndTheirRecordsComeBack) {
  PyxEventRecorder removed;
  ASSERT_EQ(0, notifier_->addHandler(&removed));
  std::promise<void> release = queue_->block();
  for (int i = 0; i < 5; ++i) publish(i, 100);
  ASSERT_EQ(0, notifier_->removeHandler(&removed));
  publish(5, 100);
  // Nothing ran yet: every record is still held by a queued task.
  EXPECT_EQ(0u, notifier_->pooledTopicDeliveriesForTest());
  release.set_value();
  drain();

  EXPECT_EQ(0u, removed.count());
  const auto events = recorder_.events();
  ASSERT_EQ(6u, events.size());
  for (int i = 0; i < 6; ++i) expectMessage(events[static_cast<size_t>(i)], i, 100);
  // The removed handler's free-only runs gave their holds back too.
  EXPECT_EQ(6u, notifier_->pooledTopicDeliveriesForTest());

  // The notifier itself released with deliveries queued: none is delivered,
  // and the records go with the last task (a record kept would be a leak).
  recorder_.clear();
  release = queue_->block();
  publish(6, 10);
  publish(7, 10);
  notifier_.reset();
  release.set_value();
  drain();
  EXPECT_EQ(0u, recorder_.count());
}

TEST_F(TopicDeliveryTest, RecordsReusedAcrossManyMessagesKeepEachPayloadIntact) {
  PyxEventRecorder second;
  ASSERT_EQ(0, notifier_->addHandler(&second));
  // Sizes that shrink and grow across rounds: a reused record never shows
  // the tail of a longer earlier payload, and an empty one stays empty.
  const size_t sizes[] = {1024, 3, 0, 64, 65536, 16, 1, 2000, 15};
  int number = 0;
  std::vector<size_t> sent;
  for (int round = 0; round < 12; ++round) {
    // Up to 40 messages queued at once: more than 64 KiB records than the
    // pool keeps payload bytes for, and in the last rounds more records
    // than it keeps.
    std::promise<void> release = queue_->block();
    const int burst = round < 10 ? 20 : 90;
    for (int i = 0; i < burst; ++i) {
      const size_t size = sizes[static_cast<size_t>(number + round) % std::size(sizes)];
      publish(number++, size);
      sent.push_back(size);
    }
    release.set_value();
    drain();
    EXPECT_LE(notifier_->pooledTopicDeliveriesForTest(), 64u);
  }
  for (PyxEventRecorder* handler : {&recorder_, &second}) {
    const auto events = handler->events();
    ASSERT_EQ(sent.size(), events.size());
    for (size_t i = 0; i < sent.size(); ++i) expectMessage(events[i], static_cast<int>(i), sent[i]);
  }
}

// A handler that looks at every byte without allocating.
class TopicDeliveryChecksumHandler final : public IPyxEventHandler {
 public:
  void onMessageEvent(const PyxMessageEvent* e) override {
    uint64_t sum = 0;
    for (size_t i = 0; i < e->messageLength; ++i) sum += static_cast<uint8_t>(e->message[i]);
    sum += e->publisher[0] + e->customType[0] + e->channelTopic[0];
    checksum.fetch_add(sum);
    received.fetch_add(1);
  }
  std::atomic<uint64_t> checksum{0};
  std::atomic<int> received{0};
};

// Real queue threads, no virtual clock: its run loop is not the path under
// test. Each burst is queued behind a task that holds the queue until the
// burst is in, so that the number of records in flight is the same each time.
TEST(TopicDeliveryAllocTest, WarmTopicDeliveriesAllocateNothing) {
  ScopedEventQueue queue;
  TopicDeliveryChecksumHandler handler;
  PyxEventNotifier notifier(&handler);
  const std::string payload(1024, 'p');
  const std::string channel = "a-stream-channel-name";
  const std::string topic = "a-topic-name-over-sso";
  const std::string publisher = "publisher-with-a-long-id";
  int expected = 0;
  const auto burst = [&](int n) {
    std::atomic<bool> go{false};
    if (base::runOnQueue(queue.id(), 0, "hold", [&go](uint64_t, void*) {
          while (!go.load()) std::this_thread::yield();
        }) != 0) {
      return false;
    }
    for (int i = 0; i < n; ++i) {
      notifier.onTopicMessage(channel, topic, publisher, payload, 1, "custom-type-text", 7);
    }
    go = true;
    expected += n;
    while (handler.received.load() < expected) std::this_thread::yield();
    return true;
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(burst(32));

  testing_alloc::startCounting();
  bool ok = true;
  for (int i = 0; i < 20; ++i) ok = burst(32) && ok;
  const long allocations = testing_alloc::stopCounting();
  EXPECT_TRUE(ok);
  EXPECT_EQ(0, allocations);
  const uint64_t perMessage = 1024u * 'p' + 'p' + 'c' + 'a';
  EXPECT_EQ(perMessage * static_cast<uint64_t>(expected), handler.checksum.load());
}

}  // namespace
}  // namespace zorva::pyx
