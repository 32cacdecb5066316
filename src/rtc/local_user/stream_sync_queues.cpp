/*
 * Sorted insertion and lookups for the per-stream queues that tick() drains from the back.
 */
#include "rtc/local_user/stream_sync_queues.h"

#include <algorithm>

namespace zorva::rtc {

void StreamSyncQueues::insert(const std::string& userId, uint16_t streamId, const char* data, size_t length,
                              int64_t sentMs, int64_t arrivalMs) {
  Queue& queue = queues_[Key(userId, streamId)];
  // Messages mostly come in order: the walk from the newest end stops at
  // once.
  auto at = std::find_if(queue.messages.begin(), queue.messages.end(),
                         [sentMs](const Message& m) { return m.sentMs < sentMs; });
  // With 30, 20, 10 held, a new 20 goes between the old 20 and the 10. The explicit length keeps
  // zero bytes in the data.
  queue.messages.insert(at, Message{sentMs, arrivalMs, std::string(data, length)});
}

size_t StreamSyncQueues::heldCount() const {
  size_t n = 0;
  for (const auto& entry : queues_) n += entry.second.messages.size();
  return n;
}

const StreamSyncQueues::Queue* StreamSyncQueues::find(const std::string& userId, uint16_t streamId) const {
  auto it = queues_.find(Key(userId, streamId));
  // std::map keeps its nodes in place and no queue is removed, so the pointer stays good while
  // this object lives.
  return it == queues_.end() ? nullptr : &it->second;
}

}  // namespace zorva::rtc
