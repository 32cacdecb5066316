// The engine's hash map and set: iteration follows insertion order, and an
// erase moves the last entry into the erased entry's place. That order is
// visible in what writers produce (materialised maps, snapshots, tree
// messages), so every container of the engine that is walked uses these.
//
// Entries live in one vector; a hash index maps keys to positions. Pointers
// and references to entries are invalidated by any insert or erase.
#ifndef ZP_CRDT_DENSE_MAP_H
#define ZP_CRDT_DENSE_MAP_H

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorva::crdt {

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
    index_.reserve(n);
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
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }

  // Inserts (key, value) at the end when the key is absent. Returns the
  // value stored under the key and whether it was inserted.
  std::pair<V*, bool> insert(const K& key, V value) {
    auto [it, inserted] = index_.emplace(key, entries_.size());
    if (!inserted) return {&entries_[it->second].second, false};
    entries_.emplace_back(key, std::move(value));
    return {&entries_.back().second, true};
  }

  V& operator[](const K& key) { return *insert(key, V{}).first; }

  // Removes the key; the last entry takes its place. False when absent.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const size_t pos = it->second;
    index_.erase(it);
    const size_t last = entries_.size() - 1;
    if (pos != last) {
      entries_[pos] = std::move(entries_[last]);
      index_[entries_[pos].first] = pos;
    }
    entries_.pop_back();
    return true;
  }

 private:
  std::vector<value_type> entries_;
  std::unordered_map<K, size_t, Hash> index_;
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
    index_.reserve(n);
  }
  void clear() {
    keys_.clear();
    index_.clear();
  }
  const_iterator begin() const { return keys_.begin(); }
  const_iterator end() const { return keys_.end(); }
  const K& at(size_t i) const { return keys_[i]; }
  const std::vector<K>& values() const { return keys_; }

  bool contains(const K& key) const { return index_.count(key) != 0; }

  // True when the key was not present.
  bool insert(const K& key) {
    auto [it, inserted] = index_.emplace(key, keys_.size());
    if (inserted) keys_.push_back(key);
    return inserted;
  }

  // Removes the key; the last key takes its place. False when absent.
  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    const size_t pos = it->second;
    index_.erase(it);
    const size_t last = keys_.size() - 1;
    if (pos != last) {
      keys_[pos] = std::move(keys_[last]);
      index_[keys_[pos]] = pos;
    }
    keys_.pop_back();
    return true;
  }

 private:
  std::vector<K> keys_;
  std::unordered_map<K, size_t, Hash> index_;
};

}  // namespace zorva::crdt

#endif  // ZP_CRDT_DENSE_MAP_H
