// The engine's typed publish/subscribe bus: a component subscribes a handler
// for one event type on a queue of its choice; a publisher posts an event
// value and the bus queues one task per live subscriber on that subscriber's
// queue. Handlers are held weakly: a subscriber that drops its handler needs
// no unsubscription, its entry is swept at the next post of that type.
//
// An event type E is a copyable struct with
//   static constexpr int kEventKind;      // unique per type
//   static constexpr char kEventName[];   // its qualified name, for task names
//
// Threads: subscribe, unsubscribe and post may be called from any thread; mu_
// guards the subscriber lists. Handlers run only on the queue they named,
// never inside post.
#ifndef ZP_BASE_EVENT_BUS_H
#define ZP_BASE_EVENT_BUS_H

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorva::base {

// The handler a subscriber owns (through a shared pointer) for events of
// type E. Called on the subscriber's queue with the bus's copy of the event.
template <typename E>
class EventBusHandler {
 public:
  virtual void onEvent(const E& event) = 0;
  virtual ~EventBusHandler() = default;
};

// The video sender's statistics, read by the network tactics.
struct VideoSentStatEvent {
  static constexpr int kEventKind = 8;
  static constexpr char kEventName[] = "zorva::utils::VideoSentStatEvent";
  uint32_t value0 = 0;
  uint32_t bandwidthEstimate = 0;
  uint32_t targetBitrate = 0;
  uint32_t mediaBitrate = 0;
  uint32_t quantiser = 0;
};

// An engine notice for the application's service observer: sub-kind 0
// carries a value and a text; sub-kinds 1 to 3 report the engine states 0 to
// 2. No engine component publishes it yet.
struct EngineNoticeEvent {
  static constexpr int kEventKind = 6;
  static constexpr char kEventName[] = "zorva::utils::EngineNoticeEvent";
  int32_t subKind = 0;
  uint32_t value = 0;
  std::string text;
};

// A value the service keeps (the last three) for the call management to
// take when it starts a call.
struct QueuedValueEvent {
  static constexpr int kEventKind = 13;
  static constexpr char kEventName[] = "zorva::utils::QueuedValueEvent";
  int32_t value = 0;
};

class EventBus {
 public:
  EventBus();
  ~EventBus();
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Registers `handler` for E on `qid` (0 or less: the main queue). A handler
  // already subscribed for E is not added again. A null handler is ignored.
  template <typename E>
  void subscribe(const std::shared_ptr<EventBusHandler<E>>& handler, int qid) {
    if (handler) subscribeKind(E::kEventKind, handler, handler.get(), qid);
  }

  // Removes `handler` from E's subscribers; nothing when it is not there.
  template <typename E>
  void unsubscribe(const EventBusHandler<E>* handler) {
    unsubscribeKind(E::kEventKind, handler);
  }

  // Queues, for every subscriber of E whose handler is still alive, a task on
  // its queue that calls onEvent with a copy of `event` if the handler is
  // still alive when the task runs.
  template <typename E>
  void post(const E& event) {
    postKind(E::kEventKind, postTaskName<E>(), [&event](std::weak_ptr<void> weak) {
      return Delivery([weak = std::move(weak), copy = E(event)]() {
        if (std::shared_ptr<void> alive = weak.lock()) {
          static_cast<EventBusHandler<E>*>(alive.get())->onEvent(copy);
        }
      });
    });
  }

  // Subscriptions currently listed for an event kind (live or not yet swept).
  size_t subscriberCountForTest(int kind);

 private:
  using Delivery = std::function<void()>;
  using DeliveryFactory = std::function<Delivery(std::weak_ptr<void>)>;

  struct Subscription {
    std::weak_ptr<void> handler;
    const void* identity = nullptr;
    int qid = 0;
  };

  // The task name of E's deliveries; built once per type, lives for the
  // process.
  template <typename E>
  static const char* postTaskName() {
    static const std::string name = taskNameFor(E::kEventName);
    return name.c_str();
  }
  static std::string taskNameFor(const char* event_name);

  void subscribeKind(int kind, std::weak_ptr<void> handler, const void* identity, int qid);
  void unsubscribeKind(int kind, const void* identity);
  void postKind(int kind, const char* task_name, const DeliveryFactory& make);

  std::mutex mu_;
  // Guarded by mu_.
  std::unordered_map<int, std::vector<Subscription>> subscribers_;
};

}  // namespace zorva::base

#endif  // ZP_BASE_EVENT_BUS_H
