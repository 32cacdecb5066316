// A map from 16-bit keys that keeps its entries in insertion order and may
// be changed while it is being walked: a walk survives the erasure of any
// entry, the one it stands on included, and walks may nest.
//
//   streams.Walk([&](uint16_t id, StreamRef& s) { Close(id); });  // may erase
#ifndef ZP_NYT_NETWORK_LIST_TRAVERSAL_MAP_H
#define ZP_NYT_NETWORK_LIST_TRAVERSAL_MAP_H

#include <algorithm>
#include <cstdint>
#include <list>
#include <optional>
#include <utility>
#include <vector>

#include "nyt/base/logging.h"
#include "nyt/base/small_map.h"

namespace zorva::nyt {

template <typename V>
class ListTraversalMap {
 public:
  using Entry = std::pair<uint16_t, V>;
  using List = std::list<Entry>;

  ListTraversalMap() = default;
  ListTraversalMap(const ListTraversalMap&) = delete;
  ListTraversalMap& operator=(const ListTraversalMap&) = delete;

  // Replaces an entry of the same key; the entry goes to the end.
  void Insert(uint16_t key, V value) {
    Erase(key);
    entries_.emplace_back(key, std::move(value));
    index_[key] = std::prev(entries_.end());
  }

  // True when the key was present.
  bool Erase(uint16_t key) {
    auto* found = index_.find(key);
    if (found == nullptr) return false;
    typename List::iterator position = found->second;
    if (!NYT_CHECK(position != entries_.end() && position->first == key)) {
      NYT_LOG(4) << "Inconsisent iterator for map and list, or the iterator is invalid.";
      // The recorded position is not this key's: find the entry itself so
      // that no cursor is left on a removed entry.
      position = std::find_if(entries_.begin(), entries_.end(), [key](const Entry& e) { return e.first == key; });
      index_.erase(key);
      if (position == entries_.end()) return false;
    }
    Remove(position);
    index_.erase(key);
    return true;
  }

  // Moves the value out and erases the key; none for a missing key.
  std::optional<V> Take(uint16_t key) {
    auto* found = index_.find(key);
    if (found == nullptr) return std::nullopt;
    std::optional<V> value;
    if (found->second != entries_.end() && found->second->first == key) value = std::move(found->second->second);
    Erase(key);
    return value;
  }

  V* Find(uint16_t key) {
    auto* found = index_.find(key);
    if (found == nullptr || found->second->first != key) return nullptr;
    return &found->second->second;
  }
  bool Contains(uint16_t key) const { return index_.find(key) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // Calls fn(key, value) for every entry in insertion order. `fn` may erase
  // any entry; once it erased the current one it must not touch `value`.
  template <typename Fn>
  void Walk(Fn&& fn) {
    Cursor cursor{entries_.begin(), false};
    cursors_.push_back(&cursor);
    struct Unregister {
      std::vector<Cursor*>& cursors;
      Cursor* cursor;
      ~Unregister() { cursors.erase(std::find(cursors.begin(), cursors.end(), cursor)); }
    } unregister{cursors_, &cursor};
    while (cursor.position != entries_.end()) {
      cursor.moved = false;
      fn(cursor.position->first, cursor.position->second);
      if (!cursor.moved) ++cursor.position;
    }
  }

  // Destroys every entry, walking cursors included.
  void Clear() {
    while (!entries_.empty()) Erase(entries_.front().first);
  }

  size_t cursor_count_for_test() const { return cursors_.size(); }
  // Points the key's recorded position elsewhere, to exercise the check.
  void CorruptForTest(uint16_t key, uint16_t other) {
    auto* a = index_.find(key);
    auto* b = index_.find(other);
    if (a != nullptr && b != nullptr) a->second = b->second;
  }

 private:
  struct Cursor {
    typename List::iterator position;
    bool moved;
  };

  void Remove(typename List::iterator position) {
    for (Cursor* c : cursors_) {
      if (c->position == position) {
        ++c->position;
        c->moved = true;
      }
    }
    entries_.erase(position);
  }

  List entries_;
  SmallMap<typename List::iterator> index_;
  std::vector<Cursor*> cursors_;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_LIST_TRAVERSAL_MAP_H
