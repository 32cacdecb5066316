/*
 * Hands out slot numbers for strings and recycles them by user count. A new entry starts in the
 * release set, acquire takes it out, the last release puts it back, and sweep removes what is
 * still there. index_ holds live values only, while values_ also keeps freed slots.
 */
#include "crdt/indexed_cache.h"

#include <cstdlib>

#include "crdt/crdt_log.h"

namespace zorva::crdt {

size_t IndexedCache::checked(uint64_t index) const {
  if (index >= values_.size()) {
    CRDT_LOG(kCrdtError) << "cache index out of range: " << index;
    std::abort();
  }
  return static_cast<size_t>(index);
}

uint64_t IndexedCache::lookupOrInsert(const std::string& value) {
  // The index and the live slots always agree; which one answers is a
  // question of size only.
  if (values_.size() <= kScanLimit) {
    for (size_t i = 0; i < values_.size(); ++i) {
      // A freed slot still holds its old string, so live must be tested too.
      if (values_[i].live && values_[i].value == value) return i;
    }
  } else if (const uint64_t* found = index_.find(value)) {
    return *found;
  }
  uint64_t slot;
  if (!freeSlots_.empty()) {
    slot = freeSlots_.front();
    freeSlots_.pop_front();
    values_[slot] = Slot{value, 0, true};
  } else {
    slot = values_.size();
    // Growing may move the slots, which ends references handed out by get.
    values_.push_back(Slot{value, 0, true});
  }
  index_.insert(value, slot);
  releaseSet_.insert(slot);
  CRDT_LOG(kCrdtDebug) << "cache: " << value << ", " << slot;
  return slot;
}

const std::string& IndexedCache::get(uint64_t index) const { return values_[checked(index)].value; }

void IndexedCache::acquire(uint64_t index) {
  Slot& entry = values_[checked(index)];
  // Only the step from 0 to 1 leaves the release set; release mirrors it with 1 to 0.
  if (entry.count++ == 0) releaseSet_.erase(index);
}

void IndexedCache::release(uint64_t index) {
  Slot& entry = values_[checked(index)];
  if (entry.count-- == 1) releaseSet_.insert(index);
}

void IndexedCache::remove(uint64_t index) {
  Slot& slot = values_[checked(index)];
  const std::string& value = slot.value;
  // A slot already freed must not be queued twice, nor its old value's new
  // entry forgotten.
  const uint64_t* present = index_.find(value);
  if (present == nullptr || *present != index) return;
  CRDT_LOG(kCrdtDebug) << "remove cache: " << value << ", " << index;
  index_.erase(value);
  slot.live = false;
  releaseSet_.erase(index);
  freeSlots_.push_back(index);
}

void IndexedCache::sweep() {
  // Copied first, because remove erases from releaseSet_ while the loop runs.
  const std::vector<uint64_t> candidates = releaseSet_.values();
  for (uint64_t index : candidates) remove(index);
  releaseSet_.clear();
}

}  // namespace zorva::crdt
