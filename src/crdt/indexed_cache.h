// Small, stable numbers for byte strings, with a user count per number. A
// document numbers its actor ids here. An entry whose count is 0 (new, or
// released by its last user) is removed by the next sweep(); the slots of
// removed entries are reused oldest first. Used by one thread.
#ifndef ZP_CRDT_INDEXED_CACHE_H
#define ZP_CRDT_INDEXED_CACHE_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "crdt/dense_map.h"
#include "crdt/ring_queue.h"

namespace zorva::crdt {

class IndexedCache {
 public:
  // The value's index; a new entry (count 0, removed by the next sweep
  // unless acquired) when absent.
  uint64_t lookupOrInsert(const std::string& value);
  // The value in slot index. A removed slot keeps its value until reused.
  // index < slotCount(), else the process aborts.
  const std::string& get(uint64_t index) const;
  // Count up / down. index < slotCount(), else the process aborts; callers
  // release only what they acquired.
  void acquire(uint64_t index);
  void release(uint64_t index);
  // Forgets the entry and queues its slot for reuse.
  void remove(uint64_t index);
  // Removes every entry whose count is 0, in release order.
  void sweep();

  uint64_t slotCount() const { return values_.size(); }
  // A hint: asks for the first slots, which every op's counts touch.
  void prefetch() const {
    __builtin_prefetch(values_.data());
    __builtin_prefetch(reinterpret_cast<const char*>(values_.data()) + 64);
  }
  bool contains(const std::string& value) const { return index_.contains(value); }
  uint64_t countForTest(uint64_t index) const { return values_[checked(index)].count; }
  bool isReleaseCandidateForTest(uint64_t index) const { return releaseSet_.contains(index); }

 private:
  size_t checked(uint64_t index) const;

  struct Slot {
    std::string value;
    uint64_t count = 0;
    bool live = false;  // false once removed: the value stays until reused
  };
  // A cache this small is searched slot by slot: the slots are what the
  // counts touch anyway, where the index costs lines of its own.
  static constexpr size_t kScanLimit = 8;

  std::vector<Slot> values_;
  RingQueue<uint64_t> freeSlots_;
  DenseSet<uint64_t> releaseSet_;
  DenseMap<std::string, uint64_t> index_;
};

}  // namespace zorva::crdt

#endif  // ZP_CRDT_INDEXED_CACHE_H
