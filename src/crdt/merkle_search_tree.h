// The index of a collection: an ordered last-writer-wins map from names to
// versioned entries, kept as a merkle search tree so that two replicas find
// the names on which they differ by comparing node hashes. Removed names
// leave tombstones, indexed by a second tree of the same shape, until a purge
// floor passes them. Used by one thread; nothing here locks.
#ifndef ZP_CRDT_MERKLE_SEARCH_TREE_H
#define ZP_CRDT_MERKLE_SEARCH_TREE_H

#include <compare>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crdt/dense_map.h"
#include "crdt/sha256.h"

namespace zorva::crdt {

// Ordered by version, then by value byte-wise.
struct MstEntry {
  uint64_t version = 0;
  std::string value;
  std::strong_ordering operator<=>(const MstEntry& o) const {
    if (auto c = version <=> o.version; c != 0) return c;
    const int v = value.compare(o.value);
    return v < 0 ? std::strong_ordering::less
                 : (v > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
  }
  bool operator==(const MstEntry&) const = default;
};

class MerkleSearchTree;
struct MstNodeDescription;
struct MstSyncMessage;
struct MstRangeRequest;
struct MstPeerState;
struct MstApplyResult;

// The number of leading zero hex digits of a digest (0..64).
unsigned mstLevelOfDigest(const Digest256& digest);
// The level of a name: mstLevelOfDigest of the name's SHA-256.
unsigned mstLevel(const std::string& name);
// SHA-256 of 00, LEB128 name length, name, LEB128 version, value.
Digest256 mstItemHash(Sha256Context& hasher, const std::string& name, const MstEntry& entry);

// One node: names of one level, ascending, with child slots between them
// (one more slot than entries above level 0, none at level 0).
class MstNode {
 public:
  MstNode(MerkleSearchTree& tree, uint8_t level);
  MstNode(const MstNode&) = delete;
  MstNode& operator=(const MstNode&) = delete;

  // The cached hash, recomputed (children first) when invalid.
  const Digest256& hash();
  // A snapshot with full entries and child hashes.
  MstNodeDescription describe(bool tombstoneTree);

  MerkleSearchTree* tree;
  uint8_t level;
  Digest256 hash_{};
  bool hashValid = false;
  std::vector<std::unique_ptr<MstNode>> children;
  std::vector<std::pair<std::string, Digest256>> entries;
};

using MstNodePtr = std::unique_ptr<MstNode>;

// The collection's hooks. A tree without listener accepts every name and
// notifies nothing.
class MstListener {
 public:
  virtual ~MstListener() = default;
  // Asked before a newer live entry is stored for a name; false stores nothing.
  virtual bool accepts(const std::string& name) = 0;
  // After a newer live entry was stored.
  virtual void onPut(const std::string& name) = 0;
  // After a live entry was removed by a newer removal.
  virtual void onRemove(const std::string& name) = 0;
};

struct MstTombstone {
  MstEntry entry;
  std::list<std::pair<std::string, uint64_t>>::iterator listPosition;
  bool purgeMark = false;
};

inline constexpr int kMstRefused = 12;

class MerkleSearchTree {
 public:
  MerkleSearchTree();
  ~MerkleSearchTree();
  MerkleSearchTree(const MerkleSearchTree&) = delete;
  MerkleSearchTree& operator=(const MerkleSearchTree&) = delete;

  // 0, or kMstRefused for a name the tree does not hold at or below
  // outdatedFloor while rejectOutdated is set. Local entries that beat e go
  // into reply when given.
  int put(const std::string& name, const MstEntry& e, MstListener* listener = nullptr,
          MstSyncMessage* reply = nullptr);
  void remove(const std::string& name, const MstEntry& e, MstListener* listener = nullptr,
              MstSyncMessage* reply = nullptr);
  // False when the stored state is newer or the put is refused.
  bool putIfNewer(const std::string& name, uint64_t version, const std::string& value,
                  MstListener* listener);
  // Whether putIfNewer would store a new live entry (and tell the listener);
  // changes nothing.
  bool wouldStore(const std::string& name, const MstEntry& e, MstListener* listener) const;
  void putLocal(const std::string& name, const std::string& value);
  void removeLocal(const std::string& name, const std::string& value);
  void checkpoint();
  void purgePending();
  void dropPurged();
  std::optional<Digest256> rootHash();
  std::optional<Digest256> tombstoneRootHash();
  // Names of one tree in ascending order from the first at or above lo (from
  // the smallest for an empty lo) until the visitor returns false.
  void forEachFrom(bool tombstoneTree, const std::string& lo,
                   const std::function<bool(const std::string&)>& visitor);

  // ---- sync (message type 82) ----
  MstApplyResult applyMessage(const MstSyncMessage& message, MstListener* listener);
  void receiveMessage(MstPeerState& state, const MstSyncMessage& message, MstSyncMessage reply);
  void syncRound(MstPeerState& state, const MstSyncMessage& message, MstSyncMessage& reply);
  size_t compareNode(MstNode& node, bool tombstoneTree, const MstNodeDescription& d, size_t a,
                     const std::string& lo, const std::string& hi, MstSyncMessage& reply);
  void answerRange(const MstRangeRequest& request, MstSyncMessage& reply);
  void sendRange(bool tombstoneTree, const std::string& lo, const std::string& hi,
                 MstSyncMessage& reply);
  void addRecentTombstones(MstPeerState& state, MstSyncMessage& reply);

  // The full entry of a name in one tree; null when absent.
  const MstEntry* entryOf(bool tombstoneTree, const std::string& name) const;
  // Changes whenever a live entry is added or removed, which may move the
  // others: an entry's address stays good while this stays the same.
  uint64_t liveLayout() const { return liveLayout_; }
  // Empty when every invariant holds, else a description of the first broken one.
  std::string checkInvariantsForTest();

  MstNodePtr liveRoot;
  MstNodePtr tombstoneRoot;
  DenseMap<std::string, MstEntry> live;
  DenseMap<std::string, MstTombstone> tombstones;
  std::map<uint64_t, DenseSet<std::string>> byVersion;
  std::list<std::pair<std::string, uint64_t>> tombstoneList;  // newest first
  uint64_t tombstoneCounter = 1;
  // The one context for item and node hashes of this tree.
  Sha256Context hasher;
  uint64_t clock = 0;
  uint64_t checkpointVersion = 0;
  uint64_t outdatedFloor = 0;
  uint64_t purgeFloor = 0;
  std::string logPrefix;
  bool rejectOutdated = false;

 private:
  uint64_t liveLayout_ = 1;
  void insertItem(MstNodePtr& root, const std::string& name, const Digest256& itemHash);
  void removeItem(MstNodePtr& root, const std::string& name);
  void eraseTombstone(const std::string& name);
};

}  // namespace zorva::crdt

#endif  // ZP_CRDT_MERKLE_SEARCH_TREE_H
