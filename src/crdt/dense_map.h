// The engine's hash map and set: iteration follows insertion order, and an
// erase moves the last entry into the erased entry's place. That order is
// visible in what writers produce (materialised maps, snapshots, tree
// messages), so every container of the engine that is walked uses these.
//
// Entries live in one vector; an open-addressing index (linear probing,
// backward-shift deletion) maps keys to positions, so a lookup touches the
// index and one entry, and an insert allocates nothing but amortised growth.
// Up to kScanLimit entries there is no index: a lookup compares the entries
// in turn. Most containers of a document stay that small (a head or two, a
// handful of keys, the root object), and an index of their own cost each
// one a heap block and a cache miss per lookup; the index is built when the
// entries first outnumber the limit and kept until clear().
// Pointers and references to entries are invalidated by any insert or erase.
#ifndef ZP_CRDT_DENSE_MAP_H
#define ZP_CRDT_DENSE_MAP_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace zorva::crdt {

// Entries a map or set holds before it builds an index.
inline constexpr size_t kDenseScanLimit = 8;

// The index shared by the map and the set. KeyOf(i) gives the key of entry i.
template <class K, class Hash>
class DenseIndex {
 public:
  static constexpr size_t kNone = SIZE_MAX;

  // Position of the key's entry, or kNone.
  template <class KeyOf>
  size_t find(const K& key, const KeyOf& keyOf) const {
    if (slots_.empty()) return kNone;
    const uint32_t tag = tagOf(key);
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.pos == 0) return kNone;
      if (s.tag == tag && keyOf(s.pos - 1) == key) return s.pos - 1;
    }
  }

  // Records position pos for a key known to be absent; count is the number
  // of entries including the new one.
  template <class KeyOf>
  void add(const K& key, size_t pos, size_t count, const KeyOf& keyOf) {
    if (count * 4 > slots_.size() * 3) grow(count, keyOf);
    place(tagOf(key), pos);
  }

  // Forgets the key at position pos; then, when last != pos, the entry at
  // last (whose key is lastKey) is recorded at pos.
  void remove(const K& key, size_t pos, const K* lastKey, size_t last) {
    size_t hole = slotOf(tagOf(key), pos);
    for (size_t k = (hole + 1) & mask_; slots_[k].pos != 0; k = (k + 1) & mask_) {
      const size_t home = slots_[k].tag & mask_;
      // The entry at k may move back into the hole unless its home lies
      // cyclically in (hole, k].
      const bool stays = hole <= k ? (home > hole && home <= k) : (home > hole || home <= k);
      if (!stays) {
        slots_[hole] = slots_[k];
        hole = k;
      }
    }
    slots_[hole] = Slot{};
    if (lastKey != nullptr && last != pos) slots_[slotOf(tagOf(*lastKey), last)].pos = pos + 1;
  }

  void clear() {
    slots_.clear();
    mask_ = 0;
  }
  template <class KeyOf>
  void reserve(size_t n, const KeyOf& keyOf) {
    if (n * 4 > slots_.size() * 3) grow(n, keyOf);
  }

  // Whether there is an index at all; without one, find, add and remove
  // must not be called.
  bool active() const { return !slots_.empty(); }
  // Builds the index over the count entries there are, with room for n.
  template <class KeyOf>
  void activate(size_t count, size_t n, const KeyOf& keyOf) {
    size_t size = 16;
    while (std::max(count, n) * 4 > size * 3) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (size_t i = 0; i < count; ++i) place(tagOf(keyOf(i)), i);
  }

 private:
  struct Slot {
    uint32_t pos = 0;  // entry position + 1; 0: empty
    uint32_t tag = 0;  // high bits of the mixed hash; its low bits pick the home slot
  };

  static uint32_t tagOf(const K& key) {
    const uint64_t h = static_cast<uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32);
  }

  size_t slotOf(uint32_t tag, size_t pos) const {
    for (size_t i = tag & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].pos == pos + 1) return i;
    }
  }

  void place(uint32_t tag, size_t pos) {
    size_t i = tag & mask_;
    while (slots_[i].pos != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{static_cast<uint32_t>(pos + 1), tag};
  }

  template <class KeyOf>
  void grow(size_t count, const KeyOf& keyOf) {
    size_t size = 16;
    while (count * 4 > size * 3) size *= 2;
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (const Slot& s : old) {
      if (s.pos != 0) place(s.tag, s.pos - 1);
    }
    (void)keyOf;
  }

  std::vector<Slot> slots_;
  size_t mask_ = 0;
};

template <class K, class V, class Hash = std::hash<K>>
class DenseMap {
 public:
  using value_type = std::pair<K, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void reserve(size_t n) {
    entries_.reserve(n);
    if (index_.active()) {
      index_.reserve(n, keyOf());
    } else if (n > kDenseScanLimit) {
      index_.activate(entries_.size(), n, keyOf());
    }
  }
  void clear() {
    entries_.clear();
    index_.clear();
  }

  iterator begin() { return entries_.begin(); }
  iterator end() { return entries_.end(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  // Entry i in iteration order; i < size().
  const value_type& at(size_t i) const { return entries_[i]; }

  // Null when absent.
  V* find(const K& key) {
    const size_t pos = positionOf(key);
    return pos == Index::kNone ? nullptr : &entries_[pos].second;
  }
  const V* find(const K& key) const {
    const size_t pos = positionOf(key);
    return pos == Index::kNone ? nullptr : &entries_[pos].second;
  }
  bool contains(const K& key) const { return positionOf(key) != Index::kNone; }

  // Inserts (key, value) at the end when the key is absent. Returns the
  // value stored under the key and whether it was inserted.
  std::pair<V*, bool> insert(const K& key, V value) {
    const size_t pos = positionOf(key);
    if (pos != Index::kNone) return {&entries_[pos].second, false};
    entries_.emplace_back(key, std::move(value));
    if (index_.active()) {
      index_.add(key, entries_.size() - 1, entries_.size(), keyOf());
    } else if (entries_.size() > kDenseScanLimit) {
      index_.activate(entries_.size(), entries_.size(), keyOf());
    }
    return {&entries_.back().second, true};
  }

  V& operator[](const K& key) { return *insert(key, V{}).first; }

  // Removes the key; the last entry takes its place. False when absent.
  bool erase(const K& key) {
    const size_t pos = positionOf(key);
    if (pos == Index::kNone) return false;
    const size_t last = entries_.size() - 1;
    if (index_.active()) index_.remove(key, pos, pos != last ? &entries_[last].first : nullptr, last);
    if (pos != last) entries_[pos] = std::move(entries_[last]);
    entries_.pop_back();
    return true;
  }

 private:
  using Index = DenseIndex<K, Hash>;
  auto keyOf() const {
    return [this](size_t i) -> const K& { return entries_[i].first; };
  }
  size_t positionOf(const K& key) const {
    if (index_.active()) return index_.find(key, keyOf());
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return Index::kNone;
  }

  std::vector<value_type> entries_;
  Index index_;
};

// A set with the same ordering rules.
template <class K, class Hash = std::hash<K>>
class DenseSet {
 public:
  using const_iterator = typename std::vector<K>::const_iterator;

  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }
  void reserve(size_t n) {
    keys_.reserve(n);
    if (index_.active()) {
      index_.reserve(n, keyOf());
    } else if (n > kDenseScanLimit) {
      index_.activate(keys_.size(), n, keyOf());
    }
  }
  void clear() {
    keys_.clear();
    index_.clear();
  }
  const_iterator begin() const { return keys_.begin(); }
  const_iterator end() const { return keys_.end(); }
  const K& at(size_t i) const { return keys_[i]; }
  const std::vector<K>& values() const { return keys_; }

  bool contains(const K& key) const { return positionOf(key) != Index::kNone; }

  // True when the key was not present.
  bool insert(const K& key) {
    if (positionOf(key) != Index::kNone) return false;
    keys_.push_back(key);
    if (index_.active()) {
      index_.add(key, keys_.size() - 1, keys_.size(), keyOf());
    } else if (keys_.size() > kDenseScanLimit) {
      index_.activate(keys_.size(), keys_.size(), keyOf());
    }
    return true;
  }

  // Removes the key; the last key takes its place. False when absent.
  bool erase(const K& key) {
    const size_t pos = positionOf(key);
    if (pos == Index::kNone) return false;
    const size_t last = keys_.size() - 1;
    if (index_.active()) index_.remove(key, pos, pos != last ? &keys_[last] : nullptr, last);
    if (pos != last) keys_[pos] = std::move(keys_[last]);
    keys_.pop_back();
    return true;
  }

 private:
  using Index = DenseIndex<K, Hash>;
  auto keyOf() const {
    return [this](size_t i) -> const K& { return keys_[i]; };
  }
  size_t positionOf(const K& key) const {
    if (index_.active()) return index_.find(key, keyOf());
    for (size_t i = 0; i < keys_.size(); ++i) {
      if (keys_[i] == key) return i;
    }
    return Index::kNone;
  }

  std::vector<K> keys_;
  Index index_;
};

}  // namespace zorva::crdt

#endif  // ZP_CRDT_DENSE_MAP_H
