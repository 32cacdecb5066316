/*
 * Keeps the ready streams of every priority level in a queue and hands them out from the
 * lowest-numbered level that has one. A stream's record in streams_ holds its priority, ready flag
 * and byte total, while levels_ holds entries for ready streams. Enter and Leave move a record
 * into and out of its level, and their callers adjust ready_count_ to match. Marking, popping,
 * reprioritising and unregistering all have to keep the ready flag, the level entry and the count
 * in step.
 */
#include "nyt/network/priority_write_scheduler.h"

#include <algorithm>

#include "nyt/base/logging.h"

namespace zorva::nyt {

std::unique_ptr<PriorityWriteScheduler> PriorityWriteScheduler::Create(int kind) {
  if (kind != 0 && kind != 1) return nullptr;
  return std::make_unique<PriorityWriteScheduler>(kind);
}

PriorityWriteScheduler::PriorityWriteScheduler(int kind) : kind_(kind) { streams_.max_load_factor(1.0f); }

void PriorityWriteScheduler::RegisterStream(uint16_t id, uint8_t priority) {
  if (streams_.count(id) != 0) {
    NYT_LOG(4) << "Stream " << id << " already registered";
    return;
  }
  Record record;
  // A priority above 8 is clamped, so 200 is stored as 8 and the value can index levels_ directly.
  record.priority = std::min(priority, kLowestPriority);
  record.id = id;
  streams_.emplace(id, record);
}

void PriorityWriteScheduler::UnregisterStream(uint16_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  // The level entry goes before the record. An id left in a level after its record was erased
  // would be recreated by streams_[id] in PopNextReadyStream.
  if (it->second.ready && Leave(it->second)) --ready_count_;
  streams_.erase(it);
}

void PriorityWriteScheduler::UpdateStreamPriority(uint16_t id, uint8_t priority) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  Record& record = it->second;
  priority = std::min(priority, kLowestPriority);
  if (record.priority == priority) return;
  if (record.ready) {
    // Leave finds the level through record.priority, so it has to run before the new priority is
    // stored. In kind 0 the stream then joins the back of its new level; in kind 1 it gets a fresh
    // entry order and keeps its byte total.
    if (Leave(record)) --ready_count_;
    record.priority = priority;
    Enter(record, false);
    ++ready_count_;
  } else {
    record.priority = priority;
  }
}

uint16_t PriorityWriteScheduler::Front(const Level& level) const {
  return kind_ == 0 ? level.ring.front() : std::get<2>(*level.ordered.begin());
}

uint32_t PriorityWriteScheduler::PopNextReadyStream() {
  for (uint8_t p = 0; p < kLevels; ++p) {
    Level& level = levels_[p];
    if (level.empty()) continue;
    const uint16_t id = Front(level);
    if (kind_ == 0) {
      level.ring.pop_front();
    } else {
      level.spare = level.ordered.extract(level.ordered.begin());
    }
    --ready_count_;
    Record& record = streams_[id];
    record.ready = false;
    if (kind_ == 1) {
      // Lifts a stream that has been idle to within 1400 bytes of the high mark, so that it cannot
      // hold the level until it has caught up with everything the others wrote. With a high mark
      // of 10000, a stream at 2000 continues from 8600. A high mark below 1400 gives a floor of 0,
      // where the subtraction would wrap. The lifted total affects the order from the stream's
      // next entry on.
      const uint64_t floor = level.high_mark >= kCatchUpQuantum ? level.high_mark - kCatchUpQuantum : 0;
      record.written = std::max(record.written, floor);
      level.high_mark = std::max(level.high_mark, record.written);
    }
    // Stream 5 at priority 2 comes back as 0x20005, which is 131077.
    return id | (uint32_t{p} << 16);
  }
  NYT_LOG(4) << "No ready streams available";
  return uint32_t{kLowestPriority} << 16;
}

void PriorityWriteScheduler::MarkStreamReady(uint16_t id, uint64_t bytes, bool add_to_front) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    NYT_LOG(4) << "Stream " << id << " not registered";
    return;
  }
  Record& record = it->second;
  // The bytes count even if the stream is already ready, but its place does not move: the level is
  // ordered by the total saved at entry.
  record.written += bytes;
  if (record.ready) return;
  Enter(record, add_to_front);
  ++ready_count_;
}

void PriorityWriteScheduler::MarkStreamNotReady(uint16_t id) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    NYT_LOG(4) << "Stream " << id << " not registered";
    return;
  }
  if (!it->second.ready) return;
  if (Leave(it->second)) --ready_count_;
}

void PriorityWriteScheduler::Enter(Record& record, bool add_to_front) {
  Level& level = levels_[record.priority];
  if (kind_ == 0) {
    if (add_to_front) {
      level.ring.push_front(record.id);
    } else {
      level.ring.push_back(record.id);
    }
  } else {
    // The key is frozen here because written can grow while the stream waits, and Leave must
    // rebuild exactly this key to find the entry.
    record.ready_written = record.written;
    record.ready_order = entry_counter_++;
    const OrderedKey key(record.ready_written, record.ready_order, record.id);
    if (level.spare.empty()) {
      level.ordered.insert(key);
    } else {
      // A node's key may be changed only while it is outside the set, so the spare is rewritten
      // before it is inserted. Insertion empties the handle, and a refused node is put back.
      level.spare.value() = key;
      auto placed = level.ordered.insert(std::move(level.spare));
      if (!placed.inserted) level.spare = std::move(placed.node);
    }
  }
  record.ready = true;
}

// Clears the ready flag in either case, but returns true only if an entry was removed, which tells
// the caller whether to lower the count. Kind 0 scans the ring, at a cost linear in its length;
// kind 1 looks the entry up by its saved key.
bool PriorityWriteScheduler::Leave(Record& record) {
  Level& level = levels_[record.priority];
  record.ready = false;
  if (kind_ == 0) {
    auto it = std::find(level.ring.begin(), level.ring.end(), record.id);
    if (it == level.ring.end()) return false;
    level.ring.erase(it);
    return true;
  }
  auto it = level.ordered.find(OrderedKey(record.ready_written, record.ready_order, record.id));
  if (it == level.ordered.end()) return false;
  level.spare = level.ordered.extract(it);
  return true;
}

uint8_t PriorityWriteScheduler::GetStreamPriority(uint16_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? kLowestPriority : it->second.priority;
}

bool PriorityWriteScheduler::ShouldYield(uint16_t id) const {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    NYT_LOG(4) << "Stream " << id << " not registered";
    return false;
  }
  const uint8_t priority = it->second.priority;
  // A ready stream with a smaller priority number always wins. Within its own level the stream
  // yields only if another id is at the front.
  for (uint8_t p = 0; p < priority; ++p) {
    if (!levels_[p].empty()) return true;
  }
  const Level& own = levels_[priority];
  return !own.empty() && Front(own) != id;
}

bool PriorityWriteScheduler::IsStreamReady(uint16_t id) const {
  auto it = streams_.find(id);
  return it != streams_.end() && it->second.ready;
}

std::string PriorityWriteScheduler::ToString() const {
  return "PriorityWriteScheduler {num_streams=" + std::to_string(streams_.size()) +
         " num_ready_streams=" + std::to_string(ready_count_) + "}";
}

std::vector<uint16_t> PriorityWriteScheduler::GetStreamsInPriorityOrder() const {
  std::vector<uint16_t> out;
  out.reserve(streams_.size());
  for (uint8_t p = 0; p < kLevels; ++p) {
    // Each priority takes its own pass over the map, so the order within one priority is the map's
    // iteration order, not that of registration.
    for (const auto& [id, record] : streams_) {
      if (record.priority == p) out.push_back(id);
    }
  }
  return out;
}

void PriorityWriteScheduler::Clear() {
  ready_count_ = 0;
  streams_.clear();
  // Fresh levels also drop the spare nodes and high marks. entry_counter_ runs on, since only the
  // relative order of entries matters.
  for (Level& level : levels_) level = Level();
}

uint64_t PriorityWriteScheduler::written_bytes_for_test(uint16_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? 0 : it->second.written;
}

}  // namespace zorva::nyt
