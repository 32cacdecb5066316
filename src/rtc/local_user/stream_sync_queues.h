// The hold-back queues of the stream messages a local user receives on
// streams synchronised with the sender's audio: one queue per (user id,
// stream id), kept sorted by the sender's timestamp at insertion so that a
// tick only ever looks at each queue's oldest message. A queue's first
// message fixes its time origin (sent time and local arrival); a message is
// due once the queue's delay plus its offset from the origin has passed.
// Offsets are signed: a message sent before the origin is due at once and
// leaves the origin where it is. A sender clock running ahead moves the
// origin so that the message is not held for longer than its offset.
//
// Queues are never removed: a stream that falls silent keeps its origin and
// delay for its later messages.
//
// Threading: none of its own; the local user runs it on the main queue.
#ifndef ZP_RTC_LOCAL_USER_STREAM_SYNC_QUEUES_H
#define ZP_RTC_LOCAL_USER_STREAM_SYNC_QUEUES_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <utility>

namespace zorva::rtc {

class StreamSyncQueues {
 public:
  struct Message {
    int64_t sentMs = 0;
    int64_t arrivalMs = 0;
    std::string data;
  };
  struct Queue {
    bool hasOrigin = false;
    int64_t baseSentMs = 0;
    int64_t baseLocalMs = 0;
    int64_t delayMs = 0;
    int64_t lastRefreshMs = 0;  // 0: never
    // Newest sent time at the front; among equal sent times the later
    // arrival stands nearer the back.
    std::deque<Message> messages;
  };
  using Key = std::pair<std::string, uint16_t>;

  // Copies `length` bytes into the queue of (userId, streamId), made on
  // first use.
  void insert(const std::string& userId, uint16_t streamId, const char* data, size_t length, int64_t sentMs,
              int64_t arrivalMs);

  // Delivers every message due at `nowMs`, queue by queue in (user id,
  // stream id) order and oldest first within a queue. Before a queue's
  // message is judged, `refresh(key, queue)` runs when the queue's delay was
  // never refreshed or `refreshMs` have passed since (it sets delayMs and
  // lastRefreshMs). `deliver(key, queue, message)` then gets each due
  // message before it is dropped.
  template <typename Refresh, typename Deliver>
  void tick(int64_t nowMs, int64_t refreshMs, Refresh&& refresh, Deliver&& deliver);

  size_t queueCount() const { return queues_.size(); }
  size_t heldCount() const;
  const Queue* find(const std::string& userId, uint16_t streamId) const;

 private:
  std::map<Key, Queue> queues_;
};

template <typename Refresh, typename Deliver>
void StreamSyncQueues::tick(int64_t nowMs, int64_t refreshMs, Refresh&& refresh, Deliver&& deliver) {
  for (auto& [key, queue] : queues_) {
    while (!queue.messages.empty()) {
      const Message& oldest = queue.messages.back();
      if (!queue.hasOrigin) {
        queue.hasOrigin = true;
        queue.baseLocalMs = oldest.arrivalMs;
        queue.baseSentMs = oldest.sentMs;
      }
      if (queue.lastRefreshMs == 0 || nowMs - queue.lastRefreshMs > refreshMs) refresh(key, queue);
      const int64_t sentOffset = oldest.sentMs - queue.baseSentMs;
      int64_t elapsed = nowMs - queue.baseLocalMs;
      if (sentOffset > elapsed) {
        // The sender's clock ran ahead of ours: its time line starts later.
        queue.baseLocalMs = nowMs - sentOffset;
        elapsed = sentOffset;
      }
      if (sentOffset >= 0 && elapsed <= queue.delayMs + sentOffset) break;
      // Out of the queue first: an observer may hand in more messages.
      const Message due = std::move(queue.messages.back());
      queue.messages.pop_back();
      deliver(key, queue, due);
    }
  }
}

}  // namespace zorva::rtc

#endif  // ZP_RTC_LOCAL_USER_STREAM_SYNC_QUEUES_H
