// A map from 16-bit keys that keeps up to 4 entries inline, in insertion
// order, and spills into an open-addressing hash table (Fibonacci hashing,
// load factor at most 0.5) on the fifth key. A spilled map stays spilled
// until Clear.
#ifndef ZP_NYT_BASE_SMALL_MAP_H
#define ZP_NYT_BASE_SMALL_MAP_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace zorva::nyt {

template <typename V>
class SmallMap {
 public:
  static constexpr int64_t kInlineEntries = 4;
  using Entry = std::pair<uint16_t, V>;

  SmallMap() = default;
  SmallMap(const SmallMap& other) { CopyFrom(other); }
  SmallMap& operator=(const SmallMap& other) {
    if (this != &other) {
      clear();
      CopyFrom(other);
    }
    return *this;
  }
  SmallMap(SmallMap&& other) noexcept { *this = std::move(other); }
  SmallMap& operator=(SmallMap&& other) noexcept {
    if (this == &other) return *this;
    clear();
    count_ = other.count_;
    for (int64_t i = 0; i < kInlineEntries; ++i) inline_[i] = std::move(other.inline_[i]);
    table_ = std::move(other.table_);
    used_ = std::move(other.used_);
    table_slots_ = other.table_slots_;
    table_size_ = other.table_size_;
    shift_ = other.shift_;
    other.clear();
    return *this;
  }

  // The entry of `key`, or null.
  Entry* find(uint16_t key) {
    if (count_ >= 0) {
      for (int64_t i = 0; i < count_; ++i) {
        if (inline_[i].first == key) return &inline_[i];
      }
      return nullptr;
    }
    const size_t slot = Probe(key);
    return used_[slot] ? &table_[slot] : nullptr;
  }
  const Entry* find(uint16_t key) const { return const_cast<SmallMap*>(this)->find(key); }

  // The value of `key`, inserted default-constructed when absent.
  V& operator[](uint16_t key) {
    if (Entry* e = find(key)) return e->second;
    if (count_ >= 0 && count_ < kInlineEntries) {
      inline_[count_] = Entry(key, V());
      return inline_[count_++].second;
    }
    if (count_ >= 0) Spill();
    return InsertIntoTable(key, V())->second;
  }

  // True when the key was present.
  bool erase(uint16_t key) {
    if (count_ >= 0) {
      for (int64_t i = 0; i < count_; ++i) {
        if (inline_[i].first != key) continue;
        for (int64_t j = i + 1; j < count_; ++j) inline_[j - 1] = std::move(inline_[j]);
        inline_[--count_] = Entry();
        return true;
      }
      return false;
    }
    size_t hole = Probe(key);
    if (!used_[hole]) return false;
    // Backward-shift deletion keeps every probe chain unbroken.
    used_[hole] = false;
    table_[hole] = Entry();
    --table_size_;
    for (size_t next = (hole + 1) & Mask(); used_[next]; next = (next + 1) & Mask()) {
      const size_t home = Home(table_[next].first);
      const bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
      if (!movable) continue;
      table_[hole] = std::move(table_[next]);
      used_[hole] = true;
      used_[next] = false;
      table_[next] = Entry();
      hole = next;
    }
    return true;
  }

  void clear() {
    for (int64_t i = 0; i < kInlineEntries; ++i) inline_[i] = Entry();
    table_.reset();
    used_.reset();
    table_slots_ = 0;
    table_size_ = 0;
    count_ = 0;
  }

  size_t size() const { return count_ >= 0 ? static_cast<size_t>(count_) : table_size_; }
  bool empty() const { return size() == 0; }
  bool spilled() const { return count_ < 0; }

  // Inline entries in insertion order, else the table's order.
  template <typename Fn>
  void ForEach(Fn&& fn) {
    if (count_ >= 0) {
      for (int64_t i = 0; i < count_; ++i) fn(inline_[i]);
      return;
    }
    for (size_t i = 0; i < table_slots_; ++i) {
      if (used_[i]) fn(table_[i]);
    }
  }
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    const_cast<SmallMap*>(this)->ForEach([&](const Entry& e) { fn(e); });
  }

 private:
  size_t Mask() const { return table_slots_ - 1; }
  size_t Home(uint16_t key) const {
    return static_cast<size_t>((static_cast<uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> (64 - shift_));
  }
  // The slot holding `key`, or the empty slot where it would go.
  size_t Probe(uint16_t key) const {
    size_t i = Home(key);
    while (used_[i] && table_[i].first != key) i = (i + 1) & Mask();
    return i;
  }

  void Rehash(size_t slots, int shift) {
    std::unique_ptr<Entry[]> old_table = std::move(table_);
    std::unique_ptr<bool[]> old_used = std::move(used_);
    const size_t old_slots = table_slots_;
    table_.reset(new Entry[slots]);
    used_.reset(new bool[slots]());
    table_slots_ = slots;
    shift_ = shift;
    table_size_ = 0;
    for (size_t i = 0; i < old_slots; ++i) {
      if (old_used[i]) InsertIntoTable(old_table[i].first, std::move(old_table[i].second));
    }
  }

  Entry* InsertIntoTable(uint16_t key, V value) {
    if ((table_size_ + 1) * 2 > table_slots_) Rehash(table_slots_ * 2, shift_ + 1);
    const size_t slot = Probe(key);
    table_[slot] = Entry(key, std::move(value));
    used_[slot] = true;
    ++table_size_;
    return &table_[slot];
  }

  void Spill() {
    table_.reset(new Entry[16]);
    used_.reset(new bool[16]());
    table_slots_ = 16;
    shift_ = 4;
    table_size_ = 0;
    for (int64_t i = 0; i < count_; ++i) {
      InsertIntoTable(inline_[i].first, std::move(inline_[i].second));
      inline_[i] = Entry();
    }
    count_ = -1;
  }

  void CopyFrom(const SmallMap& other) {
    count_ = other.count_;
    for (int64_t i = 0; i < kInlineEntries; ++i) inline_[i] = other.inline_[i];
    if (other.count_ < 0) {
      table_.reset(new Entry[other.table_slots_]);
      used_.reset(new bool[other.table_slots_]());
      for (size_t i = 0; i < other.table_slots_; ++i) {
        table_[i] = other.table_[i];
        used_[i] = other.used_[i];
      }
      table_slots_ = other.table_slots_;
      table_size_ = other.table_size_;
      shift_ = other.shift_;
    }
  }

  int64_t count_ = 0;  // inline entries, or -1 once spilled
  Entry inline_[kInlineEntries] = {};
  std::unique_ptr<Entry[]> table_;
  std::unique_ptr<bool[]> used_;
  size_t table_slots_ = 0;
  size_t table_size_ = 0;
  int shift_ = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_BASE_SMALL_MAP_H
