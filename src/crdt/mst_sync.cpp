/*
 * Turns the exchange message into bytes and back, and runs one step of reconciling two replicas. A
 * decoded message first goes through applyMessage, which merges the entries it carries and
 * collects the local entries that beat them; receiveMessage then takes that reply, so its root
 * comparisons see the merged trees. If the roots still differ, syncRound answers the peer's range
 * requests, and compareNode walks the local tree beside each node description, adding entries,
 * descriptions and requests to the reply. The result waits in the peer state as pendingReply, and
 * each exchange narrows the difference until both roots match.
 */
#include "crdt/mst_sync.h"

#include <algorithm>
#include <cstring>

#include "crdt/crdt_log.h"

namespace zorva::crdt {

// ---- codec ----------------------------------------------------------------------

namespace {

void mstWriteEntry(Bytes& out, const std::string& name, const MstEntry& e) {
  writeBytes(out, name);
  writeUleb128(out, e.version);
  writeBytes(out, e.value);
}

void mstWriteRoot(Bytes& out, const std::optional<Digest256>& root) {
  writeUleb128(out, root ? 1 : 0);
  if (root) out.insert(out.end(), root->begin(), root->end());
}

// Any non-zero flag counts as present. An absent root leaves the output as it was, which is unset
// because the decoder passes a fresh message.
bool mstReadRoot(ByteCursor& c, std::optional<Digest256>& root) {
  std::optional<uint64_t> present = readUleb128(c);
  if (!present) return false;
  if (*present == 0) return true;
  const uint8_t* p = c.take(32);
  if (p == nullptr) return false;
  Digest256 h;
  std::memcpy(h.data(), p, 32);
  root = h;
  return true;
}

bool mstReadEntry(ByteCursor& c, std::string& name, MstEntry& e) {
  std::optional<std::string_view> n = readBytes(c);
  if (!n) return false;
  std::optional<uint64_t> version = readUleb128(c);
  if (!version) return false;
  std::optional<std::string_view> value = readBytes(c);
  if (!value) return false;
  // The outputs are written only after all three fields were read, so a truncated entry changes
  // neither of them.
  name.assign(n->data(), n->size());
  e.version = *version;
  e.value.assign(value->data(), value->size());
  return true;
}

// Counts announced by the peer reserve no more than the input can hold:
// every element takes at least one byte.
size_t mstReserve(uint64_t count, const ByteCursor& c) {
  // A count of 1000000 with 40 bytes left reserves 40 elements; the caller's loop then fails as
  // soon as a field can't be read.
  return static_cast<size_t>(std::min<uint64_t>(count, c.remaining()));
}

bool mstReadEntries(ByteCursor& c, DenseMap<std::string, MstEntry>& out) {
  std::optional<uint64_t> count = readUleb128(c);
  if (!count) return false;
  out.reserve(mstReserve(*count, c));
  for (uint64_t i = 0; i < *count; ++i) {
    std::string name;
    MstEntry e;
    if (!mstReadEntry(c, name, e)) return false;
    out.insert(name, std::move(e));  // a repeated name keeps its first entry
  }
  return true;
}

bool mstReadNode(ByteCursor& c, MstNodeDescription& d) {
  std::optional<uint64_t> tomb = readUleb128(c);
  if (!tomb) return false;
  std::optional<uint64_t> level = readUleb128(c);
  if (!level) return false;
  d.tombstoneTree = *tomb != 0;
  d.level = static_cast<uint8_t>(*level);
  std::optional<uint64_t> count = readUleb128(c);
  if (!count) return false;
  d.entries.reserve(mstReserve(*count, c));
  for (uint64_t i = 0; i < *count; ++i) {
    std::pair<std::string, MstEntry> entry;
    if (!mstReadEntry(c, entry.first, entry.second)) return false;
    d.entries.push_back(std::move(entry));
  }
  std::optional<uint64_t> slots = readUleb128(c);
  if (!slots) return false;
  d.children.reserve(mstReserve(*slots, c));
  for (uint64_t i = 0; i < *slots; ++i) {
    std::optional<uint64_t> present = readUleb128(c);
    if (!present) return false;
    if (*present == 0) {
      // An absent child still takes its slot, because position carries the meaning: slot i lies
      // just before entry i, and the last slot lies after the last entry.
      d.children.emplace_back(std::nullopt);
      continue;
    }
    std::optional<uint64_t> childLevel = readUleb128(c);
    if (!childLevel) return false;
    const uint8_t* p = c.take(32);
    if (p == nullptr) return false;
    MstChildRef ref;
    ref.level = static_cast<uint8_t>(*childLevel);
    std::memcpy(ref.hash.data(), p, 32);
    d.children.emplace_back(ref);
  }
  return true;
}

}  // namespace

// The field order must match decodeMstSyncMessage exactly, since nothing in the bytes names a
// field; purgeFloor, for one, sits between the two roots. A default message encodes to ten bytes:
// 0x52, then nine zero bytes for the clock, two floors, two root flags and four counts.
Bytes encodeMstSyncMessage(const MstSyncMessage& m) {
  Bytes out;
  out.push_back(kMstMessageType);
  writeUleb128(out, m.clock);
  writeUleb128(out, m.fullStateFloor);
  mstWriteRoot(out, m.liveRoot);
  writeUleb128(out, m.purgeFloor);
  mstWriteRoot(out, m.tombstoneRoot);
  writeUleb128(out, m.nodes.size());
  for (const MstNodeDescription& d : m.nodes) {
    writeUleb128(out, d.tombstoneTree ? 1 : 0);
    writeUleb128(out, d.level);
    writeUleb128(out, d.entries.size());
    for (const auto& [name, e] : d.entries) mstWriteEntry(out, name, e);
    writeUleb128(out, d.children.size());
    for (const auto& child : d.children) {
      writeUleb128(out, child ? 1 : 0);
      if (!child) continue;
      writeUleb128(out, child->level);
      out.insert(out.end(), child->hash.begin(), child->hash.end());
    }
  }
  writeUleb128(out, m.liveEntries.size());
  for (const auto& [name, e] : m.liveEntries) mstWriteEntry(out, name, e);
  writeUleb128(out, m.tombstones.size());
  for (const auto& [name, e] : m.tombstones) mstWriteEntry(out, name, e);
  writeUleb128(out, m.requests.size());
  for (const MstRangeRequest& r : m.requests) {
    writeUleb128(out, r.tombstoneTree ? 1 : 0);
    writeBytes(out, r.lo);
    writeBytes(out, r.hi);
  }
  return out;
}

std::optional<MstSyncMessage> decodeMstSyncMessage(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  if (data[0] != kMstMessageType) {
    CRDT_LOG(kCrdtError) << "msg type does not match!";
    return std::nullopt;
  }
  ByteCursor c(data, size);
  // The type byte was checked above, so reading starts behind it.
  c.pos = 1;
  MstSyncMessage m;
  std::optional<uint64_t> clock = readUleb128(c);
  if (!clock) return std::nullopt;
  std::optional<uint64_t> full = readUleb128(c);
  if (!full) return std::nullopt;
  if (!mstReadRoot(c, m.liveRoot)) return std::nullopt;
  std::optional<uint64_t> floor = readUleb128(c);
  if (!floor) return std::nullopt;
  if (!mstReadRoot(c, m.tombstoneRoot)) return std::nullopt;
  // A sender's floors never pass its clock. One that did would raise the
  // receiver's floors past the receiver's own clock, which then refuses or
  // purges the entries it makes itself.
  if (*full > *clock || *floor > *clock) {
    CRDT_LOG(kCrdtError) << "floor above the clock: " << *full << ", " << *floor << ", " << *clock;
    return std::nullopt;
  }
  // Floors equal to the clock pass: clock 10 with purge floor 10 is taken, with purge floor 11 the
  // whole message is dropped.
  m.clock = *clock;
  m.fullStateFloor = *full;
  m.purgeFloor = *floor;

  std::optional<uint64_t> nodes = readUleb128(c);
  if (!nodes) return std::nullopt;
  m.nodes.reserve(mstReserve(*nodes, c));
  for (uint64_t i = 0; i < *nodes; ++i) {
    MstNodeDescription d;
    if (!mstReadNode(c, d)) return std::nullopt;
    m.nodes.push_back(std::move(d));
  }
  if (!mstReadEntries(c, m.liveEntries)) return std::nullopt;
  if (!mstReadEntries(c, m.tombstones)) return std::nullopt;
  std::optional<uint64_t> requests = readUleb128(c);
  if (!requests) return std::nullopt;
  m.requests.reserve(mstReserve(*requests, c));
  for (uint64_t i = 0; i < *requests; ++i) {
    std::optional<uint64_t> tomb = readUleb128(c);
    if (!tomb) return std::nullopt;
    std::optional<std::string_view> lo = readBytes(c);
    if (!lo) return std::nullopt;
    std::optional<std::string_view> hi = readBytes(c);
    if (!hi) return std::nullopt;
    // lo and hi are views, so they are copied into strings the message owns.
    m.requests.push_back({*tomb != 0, std::string(*lo), std::string(*hi)});
  }
  return m;
}

// ---- the exchange ------------------------------------------------------------------

MstApplyResult MerkleSearchTree::applyMessage(const MstSyncMessage& message,
                                              MstListener* listener) {
  MstApplyResult result;
  // A full state is taken only by a replica with neither tree and no outdated floor. Otherwise the
  // message is ignored as a whole: status 0, no reply, and the clock stays where it was.
  const bool blank = !liveRoot && !tombstoneRoot && outdatedFloor == 0;
  if (message.fullStateFloor != 0 && !blank) return result;
  MstSyncMessage reply;
  clock = std::max(clock, message.clock);
  reply.clock = clock;
  int status = 0;
  for (const auto& [name, e] : message.liveEntries) {
    // A refusal doesn't end the loop. The remaining entries are still merged, and the last
    // non-zero status is the one reported.
    if (int s = put(name, e, listener, &reply); s != 0) status = s;
  }
  for (const auto& [name, e] : message.tombstones) remove(name, e, listener, &reply);
  for (const MstNodeDescription& d : message.nodes) {
    // Node descriptions carry full entries, so their names are merged here as well. compareNode
    // relies on this: it never asks for a name that a description already lists.
    for (const auto& [name, e] : d.entries) {
      if (d.tombstoneTree) {
        remove(name, e, listener, &reply);
      } else if (int s = put(name, e, listener, &reply); s != 0) {
        status = s;
      }
    }
  }
  // After a refusal the collected reply is discarded and the outdated floor isn't raised.
  if (status != 0) {
    result.status = status;
    return result;
  }
  // Set only after the entries are in. With rejectOutdated set, put refuses unknown names at or
  // below this floor, so with floor 50 raised earlier, a version 30 entry of this same full state
  // would be refused.
  if (message.fullStateFloor != 0) outdatedFloor = message.fullStateFloor;
  result.reply = std::move(reply);
  return result;
}

void MerkleSearchTree::receiveMessage(MstPeerState& state, const MstSyncMessage& message,
                                      MstSyncMessage reply) {
  // The floor is raised and purged tombstones are dropped before any root is compared, so that
  // tombstones the peer has already purged don't count as a difference.
  if (message.purgeFloor > purgeFloor) {
    purgeFloor = message.purgeFloor;
    dropPurged();
  }
  // addRecentTombstones reads peerTombstoneRoot during syncRound, so the peer's roots must be
  // recorded first.
  state.peerRoot = message.liveRoot;
  state.peerTombstoneRoot = message.tombstoneRoot;
  state.peerPurgeFloor = message.purgeFloor;
  // Two absent roots count as equal. When both trees agree the round ends and the reply passed in
  // is dropped unsent.
  if (message.liveRoot == rootHash() && message.tombstoneRoot == tombstoneRootHash()) {
    state.roundInProgress = false;
    return;
  }
  state.roundInProgress = true;
  syncRound(state, message, reply);
  state.pendingReply = std::move(reply);
}

void MerkleSearchTree::syncRound(MstPeerState& state, const MstSyncMessage& message,
                                 MstSyncMessage& reply) {
  const bool liveEqual = message.liveRoot == rootHash();
  // Tombstone trees are compared only when the live trees agree and both sides purge at the same
  // floor; under different floors they can differ merely by purged names.
  const bool tombstonesComparable = liveEqual && message.purgeFloor == purgeFloor;
  for (const MstRangeRequest& r : message.requests) {
    if (!r.tombstoneTree ? liveRoot != nullptr : (tombstonesComparable && tombstoneRoot)) {
      answerRange(r, reply);
    }
  }
  for (const MstNodeDescription& d : message.nodes) {
    if (!d.tombstoneTree) {
      if (liveRoot) compareNode(*liveRoot, false, d, 0, {}, {}, reply);
    } else if (tombstonesComparable && tombstoneRoot) {
      compareNode(*tombstoneRoot, true, d, 0, {}, {}, reply);
    }
  }
  reply.liveRoot = rootHash();
  reply.purgeFloor = purgeFloor;
  reply.tombstoneRoot = tombstoneRootHash();
  // Zero means no position yet for this peer. Starting at the current counter keeps older
  // tombstones out of addRecentTombstones; they are left to the tree comparison.
  if (state.tombstoneSeq == 0) state.tombstoneSeq = tombstoneCounter;
  // A peer that reports no root and no purge floor has nothing to compare with, so it gets the
  // complete state. fullStateFloor tells it the floor below which tombstones were left out, and
  // becomes its outdated floor.
  if (message.liveRoot || message.tombstoneRoot || message.purgeFloor != 0) {
    addRecentTombstones(state, reply);
  } else {
    for (const auto& [name, e] : live) reply.liveEntries.insert(name, e);
    for (const auto& [name, t] : tombstones) {
      if (t.entry.version > purgeFloor) reply.tombstones.insert(name, t.entry);
    }
    reply.fullStateFloor = purgeFloor;
  }
  // Only when there is nothing more specific to send does a round start from the top, with a
  // description of one root. The live tree goes first; tombstones follow once it matches or when
  // there is no live tree here.
  if (!reply.empty()) return;
  if (!liveEqual && liveRoot) {
    CRDT_LOG(kCrdtDebug) << logPrefix << "start a round of sync";
    reply.nodes.push_back(liveRoot->describe(false));
  } else if (message.tombstoneRoot != tombstoneRootHash() && tombstoneRoot) {
    CRDT_LOG(kCrdtDebug) << logPrefix << "start a round of tombstone sync";
    reply.nodes.push_back(tombstoneRoot->describe(true));
  }
}

namespace {

// Relies on entries being ascending. Returns the entry count when every name is below the given
// one, which is then the index of the last child slot.
size_t mstLowerBoundForSync(const MstNode& n, const std::string& name) {
  auto it = std::lower_bound(n.entries.begin(), n.entries.end(), name,
                             [](const auto& e, const std::string& v) { return e.first < v; });
  return static_cast<size_t>(it - n.entries.begin());
}

void mstSendEntry(MerkleSearchTree& tree, bool tombstoneTree, const std::string& name,
                  MstSyncMessage& reply) {
  const MstEntry* e = tree.entryOf(tombstoneTree, name);
  if (e == nullptr) return;
  (tombstoneTree ? reply.tombstones : reply.liveEntries).insert(name, *e);
}

}  // namespace

// Walks this subtree beside the peer's node d. The index a is the next entry of d not yet handled;
// the return value is that index moved past the names this subtree covered, so the caller
// continues with the next child. lo and hi are the exclusive bounds of the node's names, empty
// meaning unbounded.
size_t MerkleSearchTree::compareNode(MstNode& node, bool tombstoneTree,
                                     const MstNodeDescription& d, size_t a, const std::string& lo,
                                     const std::string& hi, MstSyncMessage& reply) {
  const size_t n = node.entries.size();
  const size_t m = d.entries.size();
  bool matched = false;
  bool sendSelf = false;
  auto name = [&](size_t i) -> const std::string& { return node.entries[i].first; };
  auto send = [&](size_t i) { mstSendEntry(*this, tombstoneTree, name(i), reply); };
  // Local slot s against remote slot r; (lo2, hi2) bounds the slot's names,
  // (reqLo, reqHi) is asked for when only the peer has a subtree there.
  auto compareSlots = [&](size_t s, size_t r, const std::string& lo2, const std::string& hi2,
                          const std::string& reqLo, const std::string& reqHi) {
    // A slot index past the end counts as no child. The decoder accepts any slot count, so d may
    // have fewer slots than its entries call for.
    MstNode* local = s < node.children.size() ? node.children[s].get() : nullptr;
    const std::optional<MstChildRef>* remote = r < d.children.size() ? &d.children[r] : nullptr;
    const bool remotePresent = remote != nullptr && remote->has_value();
    if (local != nullptr && !remotePresent) {
      sendRange(tombstoneTree, lo2, hi2, reply);
    } else if (local != nullptr) {
      if (local->level < (*remote)->level) {
        // The peer's subtree is the higher one. Describing this node lets the peer make the same
        // comparison from its side, where its child is the higher and gets described. The flag
        // keeps this to one description however many slots need it.
        sendSelf = true;
      } else if (local->hash() != (*remote)->hash) {
        reply.nodes.push_back(local->describe(tombstoneTree));
      }
    } else if (remotePresent) {
      reply.requests.push_back({tombstoneTree, reqLo, reqHi});
    }
  };

  size_t i = 0;
  if (a == 0 && d.level < node.level) {
    // Without a first name there is nothing to start from.
    if (m == 0) return a;
    // Names below d's first one lie outside what d describes and say nothing about the peer, so
    // they are skipped.
    i = mstLowerBoundForSync(node, d.entries[0].first);
  }
  while (i < n && a < m) {
    // d belongs further down, so each child takes its share of d's names. With local names d, m, t
    // and d listing f and p, the walk starts at m: the child before m handles f, m is sent, the
    // child before t handles p, and t isn't sent because no name of d is left.
    if (d.level < node.level) {
      if (node.children[i]) {
        a = compareNode(*node.children[i], tombstoneTree, d, a, i > 0 ? name(i - 1) : lo, name(i),
                        reply);
      }
      // Names of d remain beyond name(i), so the peer's node spans it. A node can't span a name of
      // a higher level, hence the peer lacks it.
      if (a < m) send(i);
      ++i;
      continue;
    }
    if (d.level > node.level) return a;
    const std::string& dn = d.entries[a].first;
    if (dn < name(i)) {
      ++a;
      matched = false;
    } else if (name(i) < dn) {
      send(i);
      ++i;
      matched = false;
    } else {
      if (node.level > 0) {
        // Slots are comparable only when they cover the same range: both neighbours matched, or
        // both slots are the first of their node. If a is already above 0 at i 0, d's slot began
        // under an earlier child and is skipped.
        if (matched || (a == 0 && i == 0)) {
          compareSlots(i, a, a > 0 ? d.entries[a - 1].first : lo, dn, i > 0 ? name(i - 1) : lo,
                       name(i));
        }
        matched = true;
      }
      ++a;
      ++i;
    }
  }
  // The slots behind the last names are compared only when both lists ended on a shared name.
  // matched is never set at level 0, where there are no slots, and it implies n and m are at least
  // 1.
  if (matched && i == n && a == m) {
    compareSlots(n, m, d.entries[m - 1].first, hi, name(n - 1), hi);
  }
  if (sendSelf) reply.nodes.push_back(node.describe(tombstoneTree));
  if (d.level == node.level) {
    // Local names after d's last one, which the peer's node doesn't list.
    for (; i < n; ++i) send(i);
  }
  // Names of d left over here lie above the last local name, so they belong to the last child.
  if (d.level < node.level && i < node.children.size() && node.children[i] && a < m) {
    return compareNode(*node.children[i], tombstoneTree, d, a, i > 0 ? name(i - 1) : lo,
                       i < n ? name(i) : hi, reply);
  }
  return a;
}

void MerkleSearchTree::answerRange(const MstRangeRequest& request, MstSyncMessage& reply) {
  sendRange(request.tombstoneTree, request.lo, request.hi, reply);
}

void MerkleSearchTree::sendRange(bool tombstoneTree, const std::string& lo, const std::string& hi,
                                 MstSyncMessage& reply) {
  forEachFrom(tombstoneTree, lo, [&](const std::string& name) {
    // forEachFrom starts at lo itself, but the range excludes both ends: lo b and hi d over b, c,
    // d sends only c. An empty lo is no bound, so nothing is skipped for it.
    if (!lo.empty() && name == lo) return true;
    if (!hi.empty() && !(name < hi)) return false;
    mstSendEntry(*this, tombstoneTree, name, reply);
    return true;
  });
}

void MerkleSearchTree::addRecentTombstones(MstPeerState& state, MstSyncMessage& reply) {
  const std::optional<Digest256> local = tombstoneRootHash();
  // Until the peer has reported a root, the trees count as equal only if there is no tombstone
  // tree here. A reported but absent root never counts as equal.
  const bool equal = state.peerTombstoneRoot ? (state.peerTombstoneRoot->has_value() &&
                                                *state.peerTombstoneRoot == local)
                                             : !local.has_value();
  if (equal) {
    state.tombstoneSeq = tombstoneCounter;
    return;
  }
  uint64_t seen = state.tombstoneSeq;
  // The list is newest first, so the walk ends at the first number already covered. With
  // tombstoneSeq 5 and numbers 9, 7, 5, 3 it considers 9 and 7, and the position becomes 9.
  // Tombstones at or below the purge floor are passed over but still advance it.
  for (const auto& [name, seq] : tombstoneList) {
    if (seq <= state.tombstoneSeq) break;
    const MstTombstone* t = tombstones.find(name);
    if (t != nullptr && t->entry.version > purgeFloor) reply.tombstones.insert(name, t->entry);
    seen = std::max(seen, seq);
  }
  // Stored only after the loop, whose stop test reads the old position; updating it inside would
  // end the walk after the newest tombstone.
  state.tombstoneSeq = seen;
}

}  // namespace zorva::crdt
