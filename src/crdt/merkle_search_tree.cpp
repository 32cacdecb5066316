/*
 * Keeps live entries and tombstones in maps and mirrors them in two search trees whose shape
 * depends only on the names, so equal contents give equal root hashes. put and remove settle
 * conflicts by comparing entries, then update map and tree together, and for tombstones also the
 * list and byVersion. A tree change clears hashValid on the path down from the root, and hash()
 * later recomputes just the cleared nodes. checkpoint marks the tombstones that a later
 * purgePending drops. Item and node digests share the tree's one hasher, so they must be computed
 * one after the other.
 */
#include "crdt/merkle_search_tree.h"

#include <algorithm>
#include <cassert>

#include "crdt/columns.h"
#include "crdt/crdt_log.h"
#include "crdt/mst_sync.h"

namespace zorva::crdt {

namespace {

// The first entry at or above name.
size_t mstLowerBound(const MstNode& n, const std::string& name) {
  auto it = std::lower_bound(n.entries.begin(), n.entries.end(), name,
                             [](const auto& e, const std::string& v) { return e.first < v; });
  return static_cast<size_t>(it - n.entries.begin());
}

// A node has one slot more than it has entries, hence one slot here. The caller must insert a name
// at once, as a node without entries is not allowed to stay in the tree.
MstNodePtr mstNewNode(MerkleSearchTree& tree, uint8_t level) {
  auto node = std::make_unique<MstNode>(tree, level);
  if (level > 0) node->children.resize(1);
  return node;
}

// Splits slot around name (which it does not hold): returns the part below
// the name and leaves the part above it in slot.
MstNodePtr mstSplit(MstNodePtr& slot, const std::string& name) {
  if (!slot) return nullptr;
  MstNode& c = *slot;
  c.hashValid = false;
  const size_t n = c.entries.size();
  const size_t p = mstLowerBound(c, name);
  // All entries are above the name: the node stays in slot, and only its leftmost child can hold
  // smaller names.
  if (p == 0) return c.level > 0 ? mstSplit(c.children[0], name) : nullptr;
  // All entries are below the name: the node itself is returned, and slot keeps just the upper
  // part of its last child, which is of a lower level or null.
  if (p == n) {
    MstNodePtr right;
    if (c.level > 0) {
      MstNodePtr left = mstSplit(c.children[n], name);
      right = std::move(c.children[n]);
      c.children[n] = std::move(left);
    }
    MstNodePtr whole = std::move(slot);
    slot = std::move(right);
    return whole;
  }
  // With entries a, c, e and the name d, p is 2: the old node keeps a and c, the new one takes e.
  // The child between c and e moves along as the new node's first slot and is split in turn, its
  // lower part becoming the old node's last slot. Both nodes so end with one slot more than
  // entries.
  auto r = std::make_unique<MstNode>(*c.tree, c.level);
  r->entries.assign(std::make_move_iterator(c.entries.begin() + static_cast<ptrdiff_t>(p)),
                    std::make_move_iterator(c.entries.end()));
  c.entries.resize(p);
  if (c.level > 0) {
    r->children.assign(std::make_move_iterator(c.children.begin() + static_cast<ptrdiff_t>(p)),
                       std::make_move_iterator(c.children.end()));
    c.children.resize(p);
    c.children.push_back(mstSplit(r->children[0], name));
  }
  MstNodePtr whole = std::move(slot);
  slot = std::move(r);
  return whole;
}

// One slot from two adjacent ones, a below b.
MstNodePtr mstMerge(MstNodePtr a, MstNodePtr b) {
  if (!a) return b;
  if (!b) return a;
  if (a->level == b->level) {
    a->hashValid = false;
    if (a->level > 0) {
      // The last child of a and the first of b are now neighbours and must become one slot: nodes
      // with 2 and 3 entries have 3 + 4 slots, and the result needs 6 for its 5 entries.
      MstNodePtr middle = mstMerge(std::move(a->children.back()), std::move(b->children.front()));
      a->children.back() = std::move(middle);
      a->children.insert(a->children.end(), std::make_move_iterator(b->children.begin() + 1),
                         std::make_move_iterator(b->children.end()));
    }
    a->entries.insert(a->entries.end(), std::make_move_iterator(b->entries.begin()),
                      std::make_move_iterator(b->entries.end()));
    return a;
  }
  // The lower node goes into the border slot of the higher one, merging with whatever is there.
  // The higher level is above 0, so that slot exists.
  if (a->level > b->level) {
    a->hashValid = false;
    a->children.back() = mstMerge(std::move(a->children.back()), std::move(b));
    return a;
  }
  b->hashValid = false;
  b->children.front() = mstMerge(std::move(a), std::move(b->children.front()));
  return b;
}

// False (and nothing changed) when the name's level is above the node's.
bool mstInsert(MstNode& n, const std::string& name, const Digest256& itemHash, unsigned level) {
  if (level > n.level) return false;
  const size_t p = mstLowerBound(n, name);
  if (level == n.level) {
    if (p < n.entries.size() && n.entries[p].first == name) {
      // The same name keeps the same place, so only its hash is replaced. remove relies on this
      // when it renews a tombstone that is already in the tree.
      n.entries[p].second = itemHash;
    } else {
      if (n.level > 0) {
        // The child in this gap spans the new name: its lower part gets a new slot p, and the
        // upper part shifts to p + 1.
        MstNodePtr left = mstSplit(n.children[p], name);
        n.children.insert(n.children.begin() + static_cast<ptrdiff_t>(p), std::move(left));
      }
      n.entries.insert(n.entries.begin() + static_cast<ptrdiff_t>(p), {name, itemHash});
    }
  } else {
    MstNodePtr& child = n.children[p];
    if (!child) child = mstNewNode(*n.tree, static_cast<uint8_t>(level));
    // The child sits below the name's level, so a node of that level is put between: it holds the
    // name alone, with the two parts of the split child on either side.
    if (!mstInsert(*child, name, itemHash, level)) {
      MstNodePtr left = mstSplit(child, name);
      MstNodePtr node = std::make_unique<MstNode>(*n.tree, static_cast<uint8_t>(level));
      node->entries.emplace_back(name, itemHash);
      node->children.push_back(std::move(left));
      node->children.push_back(std::move(child));
      child = std::move(node);
    }
  }
  // Reached at each level on the way back up, so no ancestor keeps a hash from before the change.
  n.hashValid = false;
  return true;
}

void mstRemove(MstNodePtr& slot, const std::string& name) {
  if (!slot) return;
  MstNode& n = *slot;
  const size_t p = mstLowerBound(n, name);
  if (p < n.entries.size() && n.entries[p].first == name) {
    if (n.level > 0) {
      // The two slots around the removed entry become one, which keeps the slot count at entries +
      // 1.
      MstNodePtr merged = mstMerge(std::move(n.children[p]), std::move(n.children[p + 1]));
      n.children[p] = std::move(merged);
      n.children.erase(n.children.begin() + static_cast<ptrdiff_t>(p) + 1);
    }
    n.entries.erase(n.entries.begin() + static_cast<ptrdiff_t>(p));
    n.hashValid = false;
    // An emptied node gives way to its one remaining child, or to null, so a root can drop several
    // levels at once. The child is moved out first because assigning slot destroys n.
    if (n.entries.empty()) {
      MstNodePtr rest = n.level > 0 ? std::move(n.children[0]) : nullptr;
      slot = std::move(rest);
    }
    return;
  }
  if (n.level == 0) return;
  mstRemove(n.children[p], name);
  n.hashValid = false;
}

// Visits names in ascending order from lo on and returns false once visitor has asked to stop.
// After the first visit all later names are above lo, so started spares the remaining nodes the
// search. The tree must not change during the walk.
bool mstWalk(MstNode& n, const std::string& lo, bool& started,
             const std::function<bool(const std::string&)>& visitor) {
  size_t i = (started || lo.empty()) ? 0 : mstLowerBound(n, lo);
  for (; i < n.entries.size(); ++i) {
    // Slot i lies before entry i, so even the first child looked at may hold names at or above lo.
    if (n.level > 0 && n.children[i] && !mstWalk(*n.children[i], lo, started, visitor)) {
      return false;
    }
    started = true;
    if (!visitor(n.entries[i].first)) return false;
  }
  if (n.level > 0 && n.children.back()) return mstWalk(*n.children.back(), lo, started, visitor);
  return true;
}

}  // namespace

// Counts the leading zero hex digits: a digest starting 00 07 gives 2 + 1 = 3, one starting 10
// gives 0. Only 32 zero bytes would reach the maximum, 64, so a level fits a node's uint8_t.
unsigned mstLevelOfDigest(const Digest256& digest) {
  unsigned level = 0;
  for (uint8_t byte : digest) {
    if (byte == 0) {
      level += 2;
      continue;
    }
    if (byte < 0x10) ++level;
    break;
  }
  return level;
}

unsigned mstLevel(const std::string& name) {
  return mstLevelOfDigest(sha256(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

// Digest of a 0 byte, the name's length, the name, the version and the value. The length fixes
// where the name ends, so two different entries cannot run together into the same input; the value
// comes last and needs no length.
Digest256 mstItemHash(Sha256Context& hasher, const std::string& name, const MstEntry& entry) {
  // Seven bits go into each byte, so a 64-bit number takes at most 10.
  uint8_t buf[10];
  hasher.begin();
  const uint8_t zero = 0;
  hasher.update(&zero, 1);
  size_t k = 0;
  uint64_t len = name.size();
  // Unsigned LEB128, lowest group first: 300 becomes AC 02. The loop tests at its end so that 0
  // still writes one byte.
  do {
    buf[k++] = static_cast<uint8_t>((len & 0x7F) | (len >= 0x80 ? 0x80 : 0));
    len >>= 7;
  } while (len != 0);
  hasher.update(buf, k);
  hasher.update(reinterpret_cast<const uint8_t*>(name.data()), name.size());
  k = 0;
  uint64_t v = entry.version;
  do {
    buf[k++] = static_cast<uint8_t>((v & 0x7F) | (v >= 0x80 ? 0x80 : 0));
    v >>= 7;
  } while (v != 0);
  hasher.update(buf, k);
  hasher.update(reinterpret_cast<const uint8_t*>(entry.value.data()), entry.value.size());
  return hasher.finish();
}

// Children start empty: whoever makes a node above level 0 must give it its slots.
MstNode::MstNode(MerkleSearchTree& t, uint8_t l) : tree(&t), level(l) {}

// Digest of a 1 byte, then child and item hashes in name order; the first byte keeps node input
// apart from the 0 that starts an item's. A valid hash is returned without looking below, which is
// why a change must clear the flag in all ancestors as well.
const Digest256& MstNode::hash() {
  if (hashValid) return hash_;
  // Children first: the tree's one context serves one digest at a time.
  if (level > 0) {
    for (auto& child : children) {
      if (child) child->hash();
    }
  }
  Sha256Context& h = tree->hasher;
  h.begin();
  const uint8_t tag = 1;
  h.update(&tag, 1);
  for (size_t i = 0; i < entries.size(); ++i) {
    // hash_ is read directly because the loop above has just brought it up to date. An empty slot
    // adds nothing to the input.
    if (level > 0 && children[i]) h.update(children[i]->hash_.data(), 32);
    h.update(entries[i].second.data(), 32);
  }
  if (level > 0 && children.back()) h.update(children.back()->hash_.data(), 32);
  hash_ = h.finish();
  hashValid = true;
  return hash_;
}

MstNodeDescription MstNode::describe(bool tombstoneTree) {
  MstNodeDescription d;
  d.tombstoneTree = tombstoneTree;
  d.level = level;
  d.entries.reserve(entries.size());
  for (const auto& [name, itemHash] : entries) {
    // A node stores only names and item hashes, so version and value are looked up in the map.
    const MstEntry* e = tree->entryOf(tombstoneTree, name);
    d.entries.emplace_back(name, e != nullptr ? *e : MstEntry{});
  }
  d.children.reserve(children.size());
  for (auto& child : children) {
    if (child) {
      d.children.emplace_back(MstChildRef{child->level, child->hash()});
    } else {
      // Empty slots are listed too, so that child i still lies before entry i.
      d.children.emplace_back(std::nullopt);
    }
  }
  return d;
}

MerkleSearchTree::MerkleSearchTree() = default;
MerkleSearchTree::~MerkleSearchTree() = default;

const MstEntry* MerkleSearchTree::entryOf(bool tombstoneTree, const std::string& name) const {
  if (!tombstoneTree) return live.find(name);
  const MstTombstone* t = tombstones.find(name);
  return t != nullptr ? &t->entry : nullptr;
}

void MerkleSearchTree::insertItem(MstNodePtr& root, const std::string& name,
                                  const Digest256& itemHash) {
  const unsigned level = mstLevel(name);
  if (!root) {
    root = std::make_unique<MstNode>(*this, static_cast<uint8_t>(level));
    root->entries.emplace_back(name, itemHash);
    // One entry needs a slot on either side, both empty for now.
    if (level > 0) root->children.resize(2);
    return;
  }
  if (mstInsert(*root, name, itemHash, level)) return;
  // The name outranks the root. The old root becomes the only slot of a new top, and the insert
  // splits it around the name; this second try cannot fail, as the levels are equal.
  auto top = std::make_unique<MstNode>(*this, static_cast<uint8_t>(level));
  top->children.push_back(std::move(root));
  mstInsert(*top, name, itemHash, level);
  root = std::move(top);
}

void MerkleSearchTree::removeItem(MstNodePtr& root, const std::string& name) {
  mstRemove(root, name);
}

void MerkleSearchTree::eraseTombstone(const std::string& name) {
  MstTombstone* t = tombstones.find(name);
  if (t == nullptr) return;
  // At or below the floor, the tree and byVersion are left to dropPurged, which clears them by
  // version.
  if (t->entry.version > purgeFloor) {
    removeItem(tombstoneRoot, name);
    auto it = byVersion.find(t->entry.version);
    if (it != byVersion.end()) {
      it->second.erase(name);
      if (it->second.empty()) byVersion.erase(it);
    }
  }
  // The position is read through t, so this has to come before the map entry is erased.
  tombstoneList.erase(t->listPosition);
  tombstones.erase(name);
}

// The result is kMstRefused for an outdated entry and 0 otherwise, also when e loses or the
// listener declines, so 0 does not prove that e was stored. If e is older than what is held, reply
// collects the newer entry; an equal one adds nothing.
int MerkleSearchTree::put(const std::string& name, const MstEntry& e, MstListener* listener,
                          MstSyncMessage* reply) {
  if (const MstEntry* l = live.find(name)) {
    if (!(*l < e)) {
      if (reply != nullptr && e < *l) reply->liveEntries.insert(name, *l);
      return 0;
    }
  } else if (const MstTombstone* t = tombstones.find(name)) {
    // A put wins a tie against a tombstone, and remove loses a tie against a live entry, so either
    // order of arrival leaves the name live.
    if (e < t->entry) {
      if (reply != nullptr) reply->tombstones.insert(name, t->entry);
      return 0;
    }
    eraseTombstone(name);
  } else if (rejectOutdated && e.version <= outdatedFloor) {
    CRDT_LOG(kCrdtError) << logPrefix << "put outdated value: " << e.version << ", " << e.value;
    return kMstRefused;
  }
  if (listener != nullptr && !listener->accepts(name)) return 0;
  // What this replica does to a name next must beat every entry it holds.
  clock = std::max(clock, e.version);
  live[name] = e;
  ++liveLayout_;
  insertItem(liveRoot, name, mstItemHash(hasher, name, e));
  if (listener != nullptr) listener->onPut(name);
  return 0;
}

void MerkleSearchTree::remove(const std::string& name, const MstEntry& e, MstListener* listener,
                              MstSyncMessage* reply) {
  if (MstTombstone* t = tombstones.find(name)) {
    if (t->entry < e) {
      // Has to run while t->entry still holds the old version, the key in byVersion. The tree
      // needs no removal, since insertItem overwrites the name's hash.
      if (t->entry.version > purgeFloor) {
        auto it = byVersion.find(t->entry.version);
        if (it != byVersion.end()) {
          it->second.erase(name);
          if (it->second.empty()) byVersion.erase(it);
        }
      }
      tombstoneList.erase(t->listPosition);
      tombstoneList.emplace_front(name, ++tombstoneCounter);
      clock = std::max(clock, e.version);
      t->entry = e;
      t->listPosition = tombstoneList.begin();
      // A renewed tombstone is no longer the one checkpoint marked, so the next purge must leave
      // it.
      t->purgeMark = false;
      if (e.version > purgeFloor) {
        insertItem(tombstoneRoot, name, mstItemHash(hasher, name, e));
        byVersion[e.version].insert(name);
      }
    } else if (reply != nullptr && e < t->entry) {
      reply->tombstones.insert(name, t->entry);
    }
    return;
  }
  bool removedLive = false;
  if (const MstEntry* l = live.find(name)) {
    if (!(*l < e)) {
      if (reply != nullptr && e < *l) reply->liveEntries.insert(name, *l);
      return;
    }
    removeItem(liveRoot, name);
    live.erase(name);
    ++liveLayout_;
    removedLive = true;
  }
  clock = std::max(clock, e.version);
  // At or below the floor no tombstone is recorded, but a beaten live entry is gone all the same
  // and the listener is still told.
  if (e.version > purgeFloor) {
    tombstoneList.emplace_front(name, ++tombstoneCounter);
    tombstones.insert(name, MstTombstone{e, tombstoneList.begin(), false});
    insertItem(tombstoneRoot, name, mstItemHash(hasher, name, e));
    byVersion[e.version].insert(name);
  }
  if (removedLive && listener != nullptr) listener->onRemove(name);
}

// True also when the very same entry is already held; false when a live entry or tombstone is
// newer, or when put refuses e as outdated.
bool MerkleSearchTree::putIfNewer(const std::string& name, uint64_t version,
                                  const std::string& value, MstListener* listener) {
  const MstEntry e{version, value};
  if (const MstEntry* l = live.find(name)) {
    if (*l == e) return true;
    if (e < *l) return false;
  } else if (const MstTombstone* t = tombstones.find(name); t != nullptr && e < t->entry) {
    return false;
  }
  return put(name, e, listener, nullptr) == 0;
}

// Predicts put without changing anything, so its tests must stay in step with put's, ties
// included: an equal live entry means no, an equal tombstone does not. A null listener accepts any
// name.
bool MerkleSearchTree::wouldStore(const std::string& name, const MstEntry& e,
                                  MstListener* listener) const {
  if (const MstEntry* l = live.find(name)) {
    if (!(*l < e)) return false;
  } else if (const MstTombstone* t = tombstones.find(name)) {
    if (e < t->entry) return false;
  } else if (rejectOutdated && e.version <= outdatedFloor) {
    return false;
  }
  return listener == nullptr || listener->accepts(name);
}

void MerkleSearchTree::putLocal(const std::string& name, const std::string& value) {
  // Storing an entry raises clock to at least its version, so one step more is above what is held:
  // after a peer's 41, the local write gets 42.
  ++clock;
  put(name, MstEntry{clock, value});
}

void MerkleSearchTree::removeLocal(const std::string& name, const std::string& value) {
  ++clock;
  remove(name, MstEntry{clock, value});
}

void MerkleSearchTree::checkpoint() {
  // Tombstones made or renewed after this point carry no mark and outlive the purge.
  for (auto& [name, t] : tombstones) t.purgeMark = true;
  checkpointVersion = clock;
  CRDT_LOG(kCrdtInfo) << logPrefix << "checkpoint: " << checkpointVersion;
}

void MerkleSearchTree::purgePending() {
  outdatedFloor = checkpointVersion;
  purgeFloor = std::max(purgeFloor, checkpointVersion);
  // Names are collected first because the second loop erases from the map being read.
  std::vector<std::string> marked;
  for (const auto& [name, t] : tombstones) {
    if (t.purgeMark) marked.push_back(name);
  }
  for (const std::string& name : marked) {
    MstTombstone* t = tombstones.find(name);
    // A stamp above the new floor (a peer may send versions beyond its
    // clock) would stay hashed after its tombstone is gone: drop it here.
    if (t->entry.version > purgeFloor) {
      eraseTombstone(name);
      continue;
    }
    // Only list and map are cleared here; dropPurged below still finds the name through byVersion
    // and takes it out of the tree.
    tombstoneList.erase(t->listPosition);
    tombstones.erase(name);
  }
  dropPurged();
  CRDT_LOG(kCrdtInfo) << logPrefix << "purged to " << outdatedFloor;
}

void MerkleSearchTree::dropPurged() {
  // Versions ascend, so the loop can stop at the first one above the floor: with a floor of 40 and
  // versions 38, 40 and 41, the first two go. An unmarked tombstone that old leaves the tree but
  // stays in the map.
  while (!byVersion.empty() && byVersion.begin()->first <= purgeFloor) {
    for (const std::string& name : byVersion.begin()->second) removeItem(tombstoneRoot, name);
    byVersion.erase(byVersion.begin());
  }
}

// An empty tree has no hash, which nullopt tells apart from any digest.
std::optional<Digest256> MerkleSearchTree::rootHash() {
  if (!liveRoot) return std::nullopt;
  return liveRoot->hash();
}

std::optional<Digest256> MerkleSearchTree::tombstoneRootHash() {
  if (!tombstoneRoot) return std::nullopt;
  return tombstoneRoot->hash();
}

void MerkleSearchTree::forEachFrom(bool tombstoneTree, const std::string& lo,
                                   const std::function<bool(const std::string&)>& visitor) {
  MstNodePtr& root = tombstoneTree ? tombstoneRoot : liveRoot;
  if (!root) return;
  bool started = false;
  mstWalk(*root, lo, started, visitor);
}

// ---- invariants ---------------------------------------------------------------

namespace {

// Checks one tree from scratch. walk has to succeed before recompute runs, because recompute
// relies on the slot counts that walk verifies.
struct MstChecker {
  MerkleSearchTree& tree;
  bool tombstoneTree;
  std::vector<std::string> names;
  std::string error;

  Digest256 recompute(MstNode& n) {
    std::vector<Digest256> childHashes;
    // The zero digest for an empty slot only keeps the indexes aligned; it is not added to the
    // input.
    for (auto& c : n.children) childHashes.push_back(c ? recompute(*c) : Digest256{});
    Bytes buf = {1};
    for (size_t i = 0; i < n.entries.size(); ++i) {
      if (n.level > 0 && n.children[i]) {
        buf.insert(buf.end(), childHashes[i].begin(), childHashes[i].end());
      }
      buf.insert(buf.end(), n.entries[i].second.begin(), n.entries[i].second.end());
    }
    if (n.level > 0 && n.children.back()) {
      buf.insert(buf.end(), childHashes.back().begin(), childHashes.back().end());
    }
    Digest256 h = sha256(buf.data(), buf.size());
    // A node with a cleared flag may hold an old hash, so only valid ones are compared.
    if (n.hashValid && h != n.hash_ && error.empty()) error = "stale cached hash";
    return h;
  }

  // lo and hi are the names on either side of the node's slot, both exclusive, with null for no
  // bound. The root is passed a parentLevel of -1, which skips the level comparison.
  void walk(MstNode& n, int parentLevel, const std::string* lo, const std::string* hi) {
    if (!error.empty()) return;
    if (n.entries.empty()) error = "empty node";
    if (parentLevel >= 0 && n.level >= parentLevel) error = "child level not below parent";
    if (n.level > 0 && n.children.size() != n.entries.size() + 1) error = "slot count";
    if (n.level == 0 && !n.children.empty()) error = "children at level 0";
    if (!error.empty()) return;
    for (size_t i = 0; i < n.entries.size(); ++i) {
      const std::string& name = n.entries[i].first;
      if (mstLevel(name) != n.level) error = "name at wrong level: " + name;
      if (i > 0 && !(n.entries[i - 1].first < name)) error = "entries not ascending";
      if ((lo != nullptr && !(*lo < name)) || (hi != nullptr && !(name < *hi))) {
        error = "name outside its slot: " + name;
      }
      const MstEntry* e = tree.entryOf(tombstoneTree, name);
      if (e == nullptr) {
        error = "name not in the map: " + name;
      } else if (mstItemHash(tree.hasher, name, *e) != n.entries[i].second) {
        error = "item hash: " + name;
      }
    }
    if (n.level > 0) {
      for (size_t s = 0; s <= n.entries.size(); ++s) {
        if (!n.children[s]) continue;
        const std::string* l = s > 0 ? &n.entries[s - 1].first : lo;
        const std::string* h = s < n.entries.size() ? &n.entries[s].first : hi;
        walk(*n.children[s], n.level, l, h);
      }
    }
    for (auto& e : n.entries) names.push_back(e.first);
  }
};

}  // namespace

std::string MerkleSearchTree::checkInvariantsForTest() {
  for (bool tomb : {false, true}) {
    MstNodePtr& root = tomb ? tombstoneRoot : liveRoot;
    MstChecker c{*this, tomb, {}, {}};
    if (root) {
      c.walk(*root, -1, nullptr, nullptr);
      if (c.error.empty()) c.recompute(*root);
    }
    if (!c.error.empty()) return (tomb ? "tombstone tree: " : "live tree: ") + c.error;
    std::sort(c.names.begin(), c.names.end());
    std::vector<std::string> expected;
    if (!tomb) {
      for (const auto& [name, e] : live) expected.push_back(name);
    } else {
      for (const auto& [name, t] : tombstones) {
        // Tombstones at or below the floor stay in the map without being in the tree, so they are
        // not expected here.
        if (t.entry.version > purgeFloor) expected.push_back(name);
      }
    }
    std::sort(expected.begin(), expected.end());
    if (c.names != expected) return tomb ? "tombstone tree names" : "live tree names";
  }
  size_t inByVersion = 0;
  for (const auto& [version, names] : byVersion) {
    if (version <= purgeFloor) return "byVersion at or below the floor";
    for (const std::string& name : names) {
      const MstTombstone* t = tombstones.find(name);
      if (t == nullptr || t->entry.version != version) return "byVersion entry: " + name;
      ++inByVersion;
    }
  }
  size_t above = 0;
  for (const auto& [name, t] : tombstones) {
    if (t.entry.version > purgeFloor) ++above;
    if (live.contains(name)) return "both live and tombstone: " + name;
  }
  // Each byVersion name was matched to a tombstone of that version, so equal counts show that no
  // tombstone above the floor is absent from byVersion.
  if (above != inByVersion) return "byVersion count";
  if (tombstoneList.size() != tombstones.size()) return "tombstone list size";
  return {};
}

}  // namespace zorva::crdt
