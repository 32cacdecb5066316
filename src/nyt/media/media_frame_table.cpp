#include "nyt/media/media_frame_table.h"

#include <utility>

namespace zorva::nyt {

MediaFrameState* MediaFrameTable::Find(uint32_t id) {
  if (size_ == 0) return nullptr;
  const size_t mask = capacity_ - 1;
  size_t i = Home(id);
  for (uint32_t distance = 1;; ++distance, i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.distance < distance) return nullptr;
    if (s.id == id) return &s.state;
  }
}

MediaFrameState* MediaFrameTable::FindOrInsert(uint32_t id, const MediaFrameState& fresh,
                                               bool* inserted) {
  if (MediaFrameState* found = Find(id)) {
    if (inserted != nullptr) *inserted = false;
    return found;
  }
  if ((size_ + 1) * 2 > capacity_) Grow();
  Place(id, fresh);
  ++size_;
  if (inserted != nullptr) *inserted = true;
  return Find(id);
}

void MediaFrameTable::Place(uint32_t id, const MediaFrameState& state) {
  const size_t mask = capacity_ - 1;
  size_t i = Home(id);
  Slot carry{id, 1, state};
  for (;; i = (i + 1) & mask, ++carry.distance) {
    Slot& s = slots_[i];
    if (s.distance == 0) {
      s = carry;
      return;
    }
    // The entry closer to its home gives way and moves on.
    if (s.distance < carry.distance) std::swap(s, carry);
  }
}

void MediaFrameTable::Grow() {
  size_t wanted = capacity_ * 2 + 2;
  size_t capacity = 2;
  uint32_t shift = 31;
  while (capacity < wanted) {
    capacity *= 2;
    --shift;
  }
  std::unique_ptr<Slot[]> old = std::move(slots_);
  const size_t old_capacity = capacity_;
  slots_ = std::make_unique<Slot[]>(capacity);
  capacity_ = capacity;
  shift_ = shift;
  for (size_t i = 0; i < old_capacity; ++i) {
    if (old[i].distance != 0) Place(old[i].id, old[i].state);
  }
}

bool MediaFrameTable::Erase(uint32_t id) {
  if (size_ == 0) return false;
  const size_t mask = capacity_ - 1;
  size_t i = Home(id);
  for (uint32_t distance = 1;; ++distance, i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.distance < distance) return false;
    if (s.id == id) {
      EraseSlot(i);
      return true;
    }
  }
}

void MediaFrameTable::EraseSlot(size_t i) {
  const size_t mask = capacity_ - 1;
  size_t next = (i + 1) & mask;
  while (slots_[next].distance > 1) {
    slots_[i] = slots_[next];
    --slots_[i].distance;
    i = next;
    next = (next + 1) & mask;
  }
  slots_[i].distance = 0;
  --size_;
}

void MediaFrameTable::Clear() {
  for (size_t i = 0; i < capacity_; ++i) slots_[i].distance = 0;
  size_ = 0;
}

}  // namespace zorva::nyt
