// A map from 32-bit keys (sequence numbers, uids) in one open-addressed
// array: a lookup costs a probe or two in memory already warm instead of a
// node, and a walk visits the array. Linear probing from a multiplicative
// hash, at most half full; erasing shifts the following run back, so no
// tombstones build up. The array keeps its room when emptied. Pointers to
// values hold until the next set of a new key, erase or clear.
#ifndef ZP_RTC_FLAT_U32_MAP_H
#define ZP_RTC_FLAT_U32_MAP_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zorva::rtc {

template <typename V>
class FlatU32Map {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // Null when the key is absent.
  V* find(uint32_t key) { return const_cast<V*>(static_cast<const FlatU32Map*>(this)->find(key)); }
  const V* find(uint32_t key) const {
    if (size_ == 0) return nullptr;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (s.key == key) return &s.value;
    }
  }
  bool contains(uint32_t key) const { return find(key) != nullptr; }

  // Sets the value of `key`, adding it if new.
  void set(uint32_t key, V value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      Slot& s = slots_[i];
      if (!s.used) {
        s = Slot{value, key, true};
        ++size_;
        return;
      }
      if (s.key == key) {
        s.value = value;
        return;
      }
    }
  }

  // False when the key was absent.
  bool erase(uint32_t key) {
    if (size_ == 0) return false;
    for (size_t i = home(key);; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.used) return false;
      if (s.key == key) {
        eraseAt(i);
        return true;
      }
    }
  }

  void clear() {
    if (size_ == 0) return;
    for (Slot& s : slots_) s.used = false;
    size_ = 0;
  }

  enum class Walk { kKeep, kErase, kStop };
  // Visits the entries in the array's order; `visit(key, value)` keeps the
  // entry, erases it, or ends the walk. Returns how many were erased.
  template <typename Visit>
  int walk(Visit&& visit) {
    int erased = 0;
    for (size_t i = 0; i < slots_.size() && size_ != 0;) {
      const Slot& s = slots_[i];
      if (!s.used) {
        ++i;
        continue;
      }
      const Walk w = visit(s.key, s.value);
      if (w == Walk::kStop) break;
      if (w == Walk::kErase) {
        // Another entry may move into this slot: look at it again.
        eraseAt(i);
        ++erased;
      } else {
        ++i;
      }
    }
    return erased;
  }

 private:
  struct Slot {
    V value{};
    uint32_t key = 0;
    bool used = false;
  };

  // Multiplicative hashing: neighbouring keys spread over the array and keys
  // a power of two apart do not pile up in one run.
  size_t home(uint32_t key) const {
    return static_cast<size_t>((key * 2654435769u) >> (32 - bits_)) & mask_;
  }
  void grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    bits_ = old.empty() ? 6 : bits_ + 1;
    slots_.assign(size_t{1} << bits_, Slot{});
    mask_ = slots_.size() - 1;
    size_ = 0;
    for (const Slot& s : old) {
      if (s.used) set(s.key, s.value);
    }
  }
  // Backward-shift deletion: the entries after the hole whose home is not
  // between the hole and themselves move up, so no lookup passes a gap.
  void eraseAt(size_t hole) {
    for (size_t j = (hole + 1) & mask_; slots_[j].used; j = (j + 1) & mask_) {
      const size_t h = home(slots_[j].key);
      if (((j - h) & mask_) >= ((j - hole) & mask_)) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole].used = false;
    --size_;
  }

  std::vector<Slot> slots_;
  size_t size_ = 0;
  size_t mask_ = 0;
  unsigned bits_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_FLAT_U32_MAP_H
