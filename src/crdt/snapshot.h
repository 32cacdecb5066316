// The snapshot of a document: its objects and the ops holding their current
// values at a set of heads, in one byte string. Integers are LEB128, unsigned
// unless marked signed; "bytes" is an unsigned length and that many bytes.
//
// | # | field        | form                                                   |
// |---|--------------|--------------------------------------------------------|
// | 1 | heads        | count, then 32-byte change hashes                      |
// | 2 | actor count  | unsigned                                               |
// | 3 | each actor   | actor number, then the actor id as bytes               |
// | 4 | object count | unsigned                                               |
// | 5 | each object  | id counter, id actor; for all but the root: parent     |
// |   |              | counter, parent actor, parent key as bytes; kind (0    |
// |   |              | map, 1 list); body                                     |
// | 6 | maxOp        | unsigned; may be absent                                |
//
// Map body: value count, (key as bytes, op) per value, tombstone count
// (absent when the snapshot ends there), (key as bytes, deleting op counter,
// deleting op actor) per tombstone. List body: op count, then the ops in
// list order.
//
// Op: id counter, id actor, action number, value type (0 Int, 1 Uint, 2 F64,
// 3 Boolean, 4 Str, 5 Counter, 6 Null, 7 Char), value (signed, unsigned,
// 8 bytes little-endian, unsigned 0/1, bytes, signed current value, unsigned
// 0, one raw byte), key kind (0 map key as bytes, else counter and actor of
// an element), insert (0/1), pred flag (exactly 1: counter and actor follow).
// Increments carry type 0 and the delta, text runs type 4 and the text,
// deletes and makes type 1 and 0.
//
// Actor numbers are the writer's actor indexes; an actor beside a counter of
// 0 is 0 and needs no table entry. The bytes follow the writer's object,
// actor and map order: peers read them as they stand.
#ifndef ZP_CRDT_SNAPSHOT_H
#define ZP_CRDT_SNAPSHOT_H

#include <cstdint>
#include <optional>
#include <vector>

#include "crdt/columns.h"
#include "crdt/dense_map.h"
#include "crdt/types.h"

namespace zorva::crdt {

class Document;

// Actor numbers met while writing, in the order first met.
using SnapshotActorSet = DenseSet<uint64_t>;
// Snapshot actor number -> the reading document's actor index. Small
// numbers, which writers use, are looked up in a plain table.
class SnapshotActorMap {
 public:
  // The first entry for a number holds.
  void insert(uint64_t number, uint64_t index) {
    if (number < kDense) {
      if (dense_.size() <= number) dense_.resize(number + 1, kAbsent);
      if (dense_[number] == kAbsent) dense_[number] = index;
      return;
    }
    sparse_.insert(number, index);
  }
  // Null when the number has no entry.
  const uint64_t* find(uint64_t number) const {
    if (number < kDense) return number < dense_.size() && dense_[number] != kAbsent ? &dense_[number] : nullptr;
    return sparse_.find(number);
  }

 private:
  static constexpr uint64_t kDense = 1024;
  static constexpr uint64_t kAbsent = UINT64_MAX;
  std::vector<uint64_t> dense_;
  DenseMap<uint64_t, uint64_t> sparse_;
};

// Appends one op and notes its id actor, its element key's actor and its
// pred's actor (when the pred counter is not 0).
void writeSnapshotOp(const Op& op, Bytes& out, SnapshotActorSet& actors);

// One op, its actors translated; raises doc's snapshotMaxOp to the last
// counter the op uses. Nothing on truncated input, a value type above 7, an
// action that does not fit its value, an empty text run, an op counter of 0
// or an actor number the map does not hold.
std::optional<Op> readSnapshotOp(Document& doc, ByteCursor& cursor, const SnapshotActorMap& actors);

// The snapshot of doc's current objects, announced at heads. Without
// tombstones maps carry none and lists leave their deleted elements out.
Bytes writeSnapshot(const Document& doc, const std::vector<ChangeHash>& heads, bool withTombstones,
                    uint64_t maxOp);

// Loads a snapshot into a document that holds only its root map and appends
// the snapshot's heads to headsOut. False on any read failure or when an
// object's parent chain does not reach the root; the document is then
// half-loaded and must be thrown away (Document::receiveSnapshotData loads
// into a scratch document for this reason).
bool readSnapshot(Document& doc, ByteCursor& cursor, std::vector<ChangeHash>& headsOut);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_SNAPSHOT_H
