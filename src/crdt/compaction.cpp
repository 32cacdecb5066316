// Checkpoints, compaction, snapshot reception and the purge of checkpointed
// deletions: the Document members that replace history by a snapshot.
#include <utility>

#include "crdt/columns.h"
#include "crdt/crdt_log.h"
#include "crdt/document.h"
#include "crdt/snapshot.h"

namespace zorva::crdt {

namespace {

// The first n LEB128 values of an encoded clock, cut in place.
void compactCutClock(std::string& clock, size_t n) {
  // A value ends at the first byte with its high bit clear, so nothing needs decoding: with n = 2,
  // AC 02 05 07 is cut to AC 02 05. A clock with fewer values stays whole.
  size_t pos = 0;
  for (size_t i = 0; i < n && pos < clock.size(); ++i) {
    while (pos < clock.size() && (static_cast<uint8_t>(clock[pos]) & 0x80) != 0) ++pos;
    if (pos < clock.size()) ++pos;
  }
  clock.resize(pos);
}

std::string compactClockText(const std::vector<uint64_t>& clock) {
  std::string out = "[";
  for (size_t i = 0; i < clock.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(clock[i]);
  }
  return out + "]";
}

}  // namespace

// Records where compact() will cut and writes both forms of the snapshot, since which one is
// needed is known only then. History stays untouched, and another call before compact() replaces
// the checkpoint.
void Document::snapshot() {
  if (!initialized_ || history_.empty()) return;
  CRDT_LOG(kCrdtDebug) << logLabel << "snapshotting, change num: " << uint64_t{history_.size()};
  checkpointHeads_ = heads_;
  compactNum_ = history_.size();
  const std::vector<ChangeHash> heads = sortedHeads();
  checkpointSnapshotFull_ = writeSnapshot(*this, heads, true, maxOp_);
  checkpointSnapshot_ = writeSnapshot(*this, heads, false, maxOp_);
  for (auto& [id, obj] : objects_) {
    if (auto* map = std::get_if<MapObject>(&obj->state)) {
      // Marks only the deletions present now, so that later ones survive the purge() in compact().
      for (auto& [key, t] : map->tombstones) t.checkpointed = true;
    } else {
      std::get<ListObject>(obj->state).tree.movePendingDeletes();
    }
  }
}

// Drops the first compactNum_ changes and returns their hashes. The result is empty both when
// there is nothing to do and when the checkpoint does not fit the history.
std::vector<ChangeHash> Document::compact() {
  // A compaction leaves checkpointHeads_ set but compactNum_ at 0, so a second call stops here
  // until snapshot() records a new checkpoint.
  if (checkpointHeads_.empty() || compactNum_ == 0) return {};
  const std::vector<ChangeHash> checkpoint(checkpointHeads_.begin(), checkpointHeads_.end());
  std::optional<std::vector<uint64_t>> found = clockOf(checkpoint, false);
  if (!found) {
    CRDT_LOG(kCrdtError) << logLabel << "checkpoint not found";
    return {};
  }
  const std::vector<uint64_t> clock = std::move(*found);
  CRDT_LOG(kCrdtDebug) << logLabel << "compact clock: " << compactClockText(clock);

  // The new chains are computed aside: a checkpoint that does not match the
  // history leaves the document as it is.
  const uint64_t k = compactNum_;
  const size_t n = chains_.size();
  std::vector<std::vector<uint64_t>> kept(n);
  uint64_t dropped = 0;
  bool positionsMatch = k <= history_.size();
  for (size_t i = n; i-- > 0;) {
    const std::vector<uint64_t>& members = chains_[i];
    const uint64_t length = chainLengths_[i];
    const uint64_t h = i < clock.size() ? clock[i] : 0;
    // chainLengths_ also counts members dropped earlier. With length 5, three members left and
    // clock value 4, firstRetained is 2 and p is 2: two members go and the last stays.
    const uint64_t firstRetained = length - members.size();
    const uint64_t p = (h != 0 && h > firstRetained) ? std::min<uint64_t>(h - firstRetained, members.size()) : 0;
    for (size_t j = 0; j < members.size(); ++j) {
      if (j < p) {
        // History is cut as one prefix, so each covered member must lie before k and each kept one
        // at k or later.
        positionsMatch = positionsMatch && members[j] < k;
        ++dropped;
      } else {
        positionsMatch = positionsMatch && members[j] >= k;
        kept[i].push_back(members[j] - k);
      }
    }
  }
  // Only trailing chains are removed, because a chain's index is its position in every clock; a
  // covered chain before a kept one stays.
  size_t keepChains = n;
  while (keepChains > 0) {
    const size_t i = keepChains - 1;
    const bool covered = i < clock.size() && clock[i] == chainLengths_[i];
    const bool endsInCheckpoint =
        !chains_[i].empty() && chains_[i].back() < history_.size() &&
        checkpointHeads_.contains(history_[chains_[i].back()].hash);
    if (!covered || endsInCheckpoint) break;
    --keepChains;
  }
  if (dropped != k || !positionsMatch) {
    CRDT_LOG(kCrdtError) << logLabel << "compact num does not match: " << k << ", " << dropped;
    return {};
  }
  CRDT_LOG(kCrdtDebug) << logLabel << "compact num: " << dropped;

  std::vector<ChangeHash> droppedHashes;
  droppedHashes.reserve(k);
  for (uint64_t i = 0; i < k; ++i) {
    const ChangeHash& h = history_[i].hash;
    droppedHashes.push_back(h);
    if (!checkpointHeads_.contains(h)) {
      changeIndex_.erase(h);
    } else if (ChangeIndexEntry* e = changeIndex_.find(h)) {
      // A checkpoint head stays known by hash and clock; UINT64_MAX marks that it has no place in
      // history_.
      e->historyIndex = UINT64_MAX;
    }
  }
  // The previous base heads have no history position, so the loop above cannot reach them. This
  // must run before baseHeads_ is replaced.
  for (const ChangeHash& h : baseHeads_) {
    if (!checkpointHeads_.contains(h)) changeIndex_.erase(h);
  }
  history_.erase(history_.begin(), history_.begin() + static_cast<ptrdiff_t>(k));
  kept.resize(keepChains);
  chains_ = std::move(kept);
  chainLengths_.resize(keepChains);
  // Clocks lose the removed chains, and positions move with the history: with k = 7, 9 becomes 2.
  // No position below k is left, since those entries were erased or marked above.
  for (auto& [hash, e] : changeIndex_) {
    compactCutClock(e.clock, keepChains);
    if (e.historyIndex != UINT64_MAX) e.historyIndex -= k;
  }

  purge();

  baseClock_.assign(clock.begin(), clock.begin() + static_cast<ptrdiff_t>(std::min(clock.size(), keepChains)));
  baseHeads_ = checkpointHeads_;
  compactNum_ = 0;
  snapshotChanges_.clear();
  // Needs the shortened history, the cut clocks and the new baseClock_, as pos is stored in the
  // new numbering.
  for (uint64_t pos = 0; pos < history_.size(); ++pos) {
    const ChangeIndexEntry* e = changeIndex_.find(history_[pos].hash);
    if (e != nullptr && compareClocks(decodeClock(e->clock), baseClock_) == 3) snapshotChanges_.push_back(pos);
  }
  // Peers that must also apply concurrent changes need the deletions.
  snapshot_ = snapshotChanges_.empty() ? std::move(checkpointSnapshot_) : std::move(checkpointSnapshotFull_);
  checkpointSnapshot_.clear();
  checkpointSnapshotFull_.clear();
  return droppedHashes;
}

// Follows parent links from each object to the root, remembering finished paths in reaches so that
// shared ancestors are walked once. It then checks that children name their holder as parent.
bool Document::objectTreeSound() const {
  DenseSet<ObjId, OpIdHash> reaches;
  reaches.insert(kRootObj);
  std::vector<ObjId> path;
  for (const auto& [id, obj] : objects_) {
    path.clear();
    ObjId cur = id;
    while (!reaches.contains(cur)) {
      const DocObject* o = object(cur);
      // A path longer than the object count must repeat an object, so a cycle ends here instead of
      // looping forever.
      if (o == nullptr || !o->parent || path.size() > objects_.size()) return false;
      path.push_back(cur);
      cur = o->parent->obj;
    }
    for (const ObjId& p : path) reaches.insert(p);
    const OpIdSet& children = std::holds_alternative<MapObject>(obj->state)
                                  ? std::get<MapObject>(obj->state).children
                                  : std::get<ListObject>(obj->state).tree.children;
    for (const OpId& c : children) {
      const DocObject* child = object(c);
      // Child ids without an object are passed over.
      if (child != nullptr && !(child->parent && child->parent->obj == id)) return false;
    }
  }
  return true;
}

void Document::adoptObjects(Document& loaded) {
  std::swap(actors_, loaded.actors_);
  std::swap(objects_, loaded.objects_);
  std::swap(root_, loaded.root_);
  std::swap(actorIndex_, loaded.actorIndex_);
  for (auto& [id, obj] : objects_) {
    // Lists keep a pointer to an actor table, and swapping the contents does not change the
    // tables' addresses. Without rebinding, adopted lists would point into the scratch document,
    // which is destroyed when receiveSnapshotData returns.
    if (auto* list = std::get_if<ListObject>(&obj->state)) list->tree.rebindActors(&actors_);
  }
  for (auto& [id, obj] : loaded.objects_) {
    if (auto* list = std::get_if<ListObject>(&obj->state)) list->tree.rebindActors(&loaded.actors_);
  }
  snapshotMaxOp_ = loaded.snapshotMaxOp_;
}

int Document::receiveSnapshotData(const std::vector<uint8_t>& bytes) {
  CRDT_LOG(kCrdtInfo) << logLabel << "receiving snapshot, size: " << uint64_t{bytes.size()};
  if (initialized_ || !heads_.empty()) return kCrdtCannotMerge;
  // A failed read leaves half an object table behind: read aside and take
  // the result only when all of it loaded.
  Document scratch(actorId_, settings_);
  ByteCursor cursor(bytes.data(), bytes.size());
  std::vector<ChangeHash> heads;
  if (!readSnapshot(scratch, cursor, heads)) {
    CRDT_LOG(kCrdtWarning) << logLabel << "snapshot cannot be decoded";
    return kCrdtSnapshotUndecodable;
  }
  scratch.actors_.sweep();
  adoptObjects(scratch);
  // Relies on adoptObjects having just copied snapshotMaxOp_.
  maxOp_ = snapshotMaxOp_;
  snapshot_ = bytes;
  heads_.clear();
  for (const ChangeHash& h : heads) heads_.insert(h);
  baseHeads_ = heads_;
  checkpointHeads_ = heads_;
  chains_.clear();
  chainLengths_.clear();
  baseClock_.clear();
  // Each head gets its own chain of length 1 with no members, which compact() reads as one change
  // already dropped. Two heads get the clocks [1] and [0, 1], and baseClock_ becomes [1, 1].
  for (size_t i = 0; i < heads_.size(); ++i) {
    std::vector<uint64_t> clock(i + 1, 0);
    clock[i] = 1;
    changeIndex_.insert(heads_.at(i), ChangeIndexEntry{encodeClock(clock), UINT64_MAX});
    chains_.emplace_back();
    chainLengths_.push_back(1);
    baseClock_.push_back(1);
  }
  return kCrdtOk;
}

// Known changes are skipped, and one that fails does not stop the rest. changed is only ever set
// to true, so the caller must initialise it.
void Document::applySnapshotChanges(std::vector<Change> changes, bool* changed, PatchSink* sink) {
  const size_t n = changes.size();
  for (Change& change : changes) {
    if (changeIndex_.contains(change.hash())) continue;
    if (applyChangeChecked(std::move(change), sink, false) == kCrdtOk && changed != nullptr) *changed = true;
  }
  snapshotChanges_.clear();
  for (uint64_t i = 0; i < n && i < history_.size(); ++i) snapshotChanges_.push_back(i);
  // Runs after the changes are applied, since concurrent ones may still need the deletions it
  // drops.
  purge();
}

void Document::purge() {
  std::vector<std::string> keys;
  for (auto& [id, obj] : objects_) {
    if (auto* map = std::get_if<MapObject>(&obj->state)) {
      keys.clear();
      for (const auto& [key, t] : map->tombstones) {
        if (t.checkpointed) keys.push_back(key);
      }
      // Keys are gathered first because erasing would disturb the walk over tombstones. The actor
      // is released before the erase, while its tombstone can still be read.
      for (const std::string& key : keys) {
        actors_.release(map->tombstones.find(key)->id.actor);
        map->tombstones.erase(key);
      }
    } else {
      std::get<ListObject>(obj->state).tree.processPendingRemovals();
    }
  }
  // One sweep follows all the releases.
  actors_.sweep();
}

// Gives nullopt for an unknown hash, but UINT64_MAX for a head known only through a snapshot.
std::optional<uint64_t> Document::historyIndexForTest(const ChangeHash& hash) const {
  const ChangeIndexEntry* e = changeIndex_.find(hash);
  if (e == nullptr) return std::nullopt;
  return e->historyIndex;
}

}  // namespace zorva::crdt
