// A replicated document: a tree of map and list objects under a root map,
// built from a history of changes that every replica applies in causal
// order and converges on. Used by one thread; nothing here takes a lock.
#ifndef ZP_CRDT_DOCUMENT_H
#define ZP_CRDT_DOCUMENT_H

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crdt/change_decoder.h"
#include "crdt/dense_map.h"
#include "crdt/indexed_cache.h"
#include "crdt/op_tree.h"
#include "crdt/ring_queue.h"
#include "crdt/types.h"

namespace zorva::crdt {

class Document;
struct ByteCursor;
struct DocSyncMessage;
struct DocSyncState;
struct MstEntry;
struct SyncHave;

struct ChangeHashHash {
  size_t operator()(const ChangeHash& h) const;
};
using ChangeHashSet = DenseSet<ChangeHash, ChangeHashHash>;

// Result codes of documents, reads and transactions.
enum CrdtResult : int {
  kCrdtOk = 0,
  kCrdtNotMap = 1,
  kCrdtNotList = 2,
  kCrdtNoObject = 3,
  kCrdtEmptyKey = 4,
  kCrdtOutOfRange = 7,
  kCrdtSnapshotUndecodable = 9,
  kCrdtSnapshotRefused = 11,
  kCrdtCannotMerge = 12,
  kCrdtFinished = 13,
};

// A list index or a map key, from the root down.
using PathElement = std::variant<uint64_t, std::string>;
using Path = std::vector<PathElement>;

// Event kinds handed to a PatchSink's callback.
enum PatchKind : int {
  kPatchInserted = 0,
  kPatchPut = 1,
  kPatchDeleted = 2,
  kPatchBeforeInsert = 3,
  kPatchBeforePut = 4,
  kPatchBeforeDelete = 5,
  kPatchBegin = 6,
  kPatchEnd = 7,
};

// Receives the edits of one change application, in order: 6 once, then per
// op 3/0 (insert), 4/1 (put) or 5/2 (delete), then 7. Kinds without a value
// pass the scalar Null. A TextRun insert gives one 3/0 pair per character,
// each with its Char, as reads return them.
class PatchSink {
 public:
  using Callback =
      std::function<void(const std::string& docName, const Path& path, int kind, const Value& value)>;
  PatchSink(std::string docName, Callback callback)
      : docName_(std::move(docName)), callback_(std::move(callback)) {}

 private:
  friend class Document;
  void emit(const Path& path, int kind, const Value& value);
  const Path& pathFor(const Document& doc, const ObjId& obj);

  std::string docName_;
  Callback callback_;
  std::optional<ObjId> cachedObj_;
  Path cachedPath_;
  bool began_ = false;
};

struct Tombstone {
  OpId id;
  bool checkpointed = false;
};

struct MapObject {
  DenseMap<std::string, Op> values;
  DenseMap<std::string, Tombstone> tombstones;
  OpIdSet children;
};

struct ListObject {
  explicit ListObject(IndexedCache* actors) : tree(actors) {}
  OpTree tree;  // its children set lists the nested objects
};

struct ObjectParent {
  ObjId obj;
  std::string key;  // empty when the parent is a list
};

struct DocObject {
  std::variant<MapObject, ListObject> state;
  std::optional<ObjectParent> parent;
};

// A value as reads return it: a scalar, or an object marker with its type
// and id.
struct ReadValue {
  Value value;
  ObjId obj{};
  bool operator==(const ReadValue&) const = default;
};

// A nested value: a scalar, a map (entries in the map's order) or a list.
struct Materialized {
  enum Kind { kScalar, kMap, kList } kind = kScalar;
  ScalarValue scalar;
  std::vector<std::pair<std::string, Materialized>> entries;
  std::vector<Materialized> items;
  bool operator==(const Materialized&) const = default;
};

struct HistoryEntry {
  std::vector<uint8_t> bytes;
  ChangeHash hash{};
  uint64_t depsOffset = 0;
};

struct ChangeIndexEntry {
  std::string clock;  // LEB128 u64 per chain
  uint64_t historyIndex = UINT64_MAX;
};

struct DocumentSettings {
  // Changes one peer may keep waiting for their dependencies, and their
  // bytes. Past either bound the apply fails with 12.
  size_t maxPendingChanges = 4096;
  size_t maxPendingBytes = 16u << 20;
  CodecSettings codec;
};

// Changes of one peer waiting for their dependencies, with their hashes.
struct PendingChanges {
  RingQueue<Change> queue;
  ChangeHashSet hashes;
  size_t bytes = 0;
  void clear() {
    queue.clear();
    hashes.clear();
    bytes = 0;
  }
};

// What an owning collection keeps about one of its documents, held beside
// the document so that a name costs one lookup and the document, its
// generation, its place in the change list and its peers' sync states then
// share one record. The document itself never reads it.
struct DocPlace {
  // The name, as the collection stores it; null outside a collection.
  const std::string* name = nullptr;
  // The collection's generation when the document was made.
  uint64_t generation = 0;
  // The sequence number of its last touch; 0 while not in the change list.
  uint64_t seq = 0;
  // Its entry in the collection's change log, valid while seq > 0.
  size_t logIndex = 0;
  // Its live entry in the collection's tree (null: none), good while the
  // tree's live layout is the one recorded.
  const MstEntry* treeEntry = nullptr;
  uint64_t treeLayout = 0;
  // The sync states of the last peers that asked, each good while its
  // table's stamp is unchanged (the table changes it whenever it drops a
  // state).
  struct PeerState {
    const void* table = nullptr;
    uint64_t stamp = 0;
    DocSyncState* state = nullptr;
  };
  PeerState peerStates[2];
};

class Document {
 public:
  explicit Document(ActorId actor, DocumentSettings settings = {});
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // True when every dependency is known; else logs "dep not met: <hex>".
  bool checkDependencies(const Change& change) const;
  // Merges one change whose dependencies are known: 0, or 12 when its
  // dependencies are older than or concurrent with the compaction base, or
  // its ops cannot be decoded. A change without ops is recorded only.
  int applyChange(Change change, PatchSink* sink = nullptr);
  // Applies what can be applied, in order, and queues the rest in pending
  // until their dependencies arrive. changed is set when anything was
  // applied. 0, or the first error of applyChange, or 12 when the queue
  // would pass its bounds.
  int applyChanges(std::vector<Change> changes, PendingChanges& pending, bool* changed,
                   PatchSink* sink = nullptr);
  // 0, or 12 with a logged error when the change reuses the actor and
  // sequence number of a recorded change with other content, or works on an
  // object that no change of its past made: applied, either would make the
  // replicas' documents depend on the order changes arrive in.
  int checkChangeOrigin(const Change& change, const std::vector<std::pair<ObjId, Op>>& entries,
                        uint64_t lastOp) const;
  // Adds a change to history, heads, chains and the change index. With
  // clockReady the clock of its dependencies is already in the scratch
  // clock; with strict every dependency must be known.
  void recordChange(Change change, uint64_t lastOp, bool clockReady, bool strict);

  const HistoryEntry* getChangeByHash(const ChangeHash& hash) const;
  // The element-wise maximum of the hashes' clocks; nothing when one is
  // unknown unless lenient.
  std::optional<std::vector<uint64_t>> clockOf(const std::vector<ChangeHash>& hashes,
                                               bool lenient);
  // 0 equal, 1 a ahead, 2 b ahead, 3 concurrent; a missing entry is shorter.
  static int compareClocks(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b);
  static std::string encodeClock(const std::vector<uint64_t>& clock);
  static std::vector<uint64_t> decodeClock(const std::string& clock);
  // Raises `into` to the element-wise maximum with an encoded clock,
  // extending it with zeros: no vector per clock read.
  static void mergeClock(std::vector<uint64_t>& into, const std::string& encoded);

  // Reads: codes 1, 2, 3 and 7; nothing for a key without a value.
  int getValue(const ObjId& obj, const std::string& key, std::optional<ReadValue>* out) const;
  int getValue(const ObjId& obj, uint64_t index, std::optional<ReadValue>* out) const;
  int getObject(const ObjId& obj, Materialized* out) const;  // one level deep
  int materialize(const ObjId& obj, Materialized* out) const;

  // Object-level operations shared with transactions.
  bool opIdLess(const OpId& a, const OpId& b) const;
  Path pathOf(const ObjId& obj) const;
  void deleteObjectTree(const ObjId& obj);
  void applyOp(const ObjId& obj, Op op, PatchSink* sink);
  const DocObject* object(const ObjId& obj) const;
  DocObject* object(const ObjId& obj);
  void releaseUnusedActors() { actors_.sweep(); }
  // Hints for a caller about to work on many cold documents in turn, a few
  // documents ahead: stage 0 asks for the fields a change touches, stage 1
  // (once those have arrived) for the root object and the blocks those
  // fields point to, stage 2 for the root map's entries. Reads only what
  // the previous stage brought in; changes nothing.
  void prefetch(int stage) const;

  // ---- Snapshots and compaction

  // Takes a checkpoint: the heads, the history length and two encodings of
  // the current objects (with and without deletions), then marks every
  // deletion as checkpointed. Does nothing unless the document is
  // initialized and has history.
  void snapshot();
  // Drops the history up to the pending checkpoint, which becomes the base,
  // purges the checkpointed deletions and readies the snapshot served to
  // peers. The dropped hashes; empty, with nothing changed, when no
  // checkpoint is pending or it cannot be applied (logged).
  std::vector<ChangeHash> compact();
  // Loads a peer's snapshot into this empty document: 0; 12 when the
  // document is initialized or has heads; 9 when the bytes do not decode,
  // in which case the document stays as it was.
  int receiveSnapshotData(const std::vector<uint8_t>& bytes);
  // Applies the changes that came with a snapshot, without the dependency
  // and base checks; they are served with the snapshot from then on. Sets
  // changed when one was applied. Ends with a purge.
  void applySnapshotChanges(std::vector<Change> changes, bool* changed, PatchSink* sink = nullptr);
  // Removes the checkpointed deletions of every object and releases unused
  // actors.
  void purge();

  bool initialized() const { return initialized_; }
  void setInitialized(bool value) { initialized_ = value; }
  const ChangeHashSet& baseHeads() const { return baseHeads_; }
  const std::vector<uint64_t>& baseClock() const { return baseClock_; }
  const ChangeHashSet& checkpointHeads() const { return checkpointHeads_; }
  uint64_t compactNum() const { return compactNum_; }
  // The snapshot served to peers and the history positions sent with it.
  const std::vector<uint8_t>& snapshotBytes() const { return snapshot_; }
  const std::vector<uint64_t>& snapshotChanges() const { return snapshotChanges_; }
  const std::vector<uint8_t>& checkpointSnapshotForTest(bool full) const {
    return full ? checkpointSnapshotFull_ : checkpointSnapshot_;
  }
  uint64_t snapshotMaxOp() const { return snapshotMaxOp_; }
  void raiseSnapshotMaxOp(uint64_t counter) { snapshotMaxOp_ = std::max(snapshotMaxOp_, counter); }
  // History position of a known change: UINT64_MAX when it was compacted.
  std::optional<uint64_t> historyIndexForTest(const ChangeHash& hash) const;
  size_t chainCountForTest() const { return chains_.size(); }
  void setCompactNumForTest(uint64_t n) { compactNum_ = n; }

  // ---- Synchronisation with one peer (doc_sync.cpp)

  // Applies one message from the peer: 0; 9 an undecodable snapshot; 11 a
  // snapshot refused by an empty document; 12 a failure. changed is set when
  // the document changed.
  int receiveSyncMessage(DocSyncState& state, DocSyncMessage message, bool* changed,
                         PatchSink* sink = nullptr);
  // The next message for the peer, or nothing when there is nothing to say.
  // budget, when given, is the byte budget shared by one outgoing batch;
  // counter, when given, is told how many changes the message carries.
  std::optional<DocSyncMessage> generateSyncMessage(DocSyncState& state, uint32_t* budget = nullptr,
                                                    const std::function<void(size_t)>* counter = nullptr);
  // Lets the next message send everything when the peer is known empty.
  static void markPeerEmpty(DocSyncState& state);
  std::optional<SyncHave> makeHave(DocSyncState& state);
  DocSyncMessage makeProbeMessage(DocSyncState& state);
  // History positions to send: the needed changes, then the candidates.
  std::optional<std::vector<uint64_t>> getChangesToSend(DocSyncState& state, bool strict);
  std::vector<ChangeHash> getMissingDeps(const DocSyncState& state) const;
  bool peerHasOurHeads(DocSyncState& state);
  // Called when a generate finds nothing new to say: true when the pair is
  // not known to agree and the last message has waited long enough, in
  // generate calls, to go again.
  bool repeatDue(DocSyncState& state) const;
  // True when the pair agrees on this document, or the peer never answered
  // any of our repeats: nothing will be repeated until something changes.
  bool syncSettled(const DocSyncState& state) const;
  bool baseIsBefore(const std::vector<ChangeHash>& hashes);

  std::vector<ChangeHash> sortedHeads() const;
  // sortedHeads() == list, without building the vector.
  bool headsEqual(const std::vector<ChangeHash>& list) const;
  const std::vector<HistoryEntry>& history() const { return history_; }
  const ChangeHashSet& heads() const { return heads_; }
  const ActorId& actorId() const { return actorId_; }
  uint64_t actorIndex() const { return actorIndex_; }
  IndexedCache& actors() { return actors_; }
  const IndexedCache& actors() const { return actors_; }
  uint64_t maxOp() const { return maxOp_; }
  uint64_t ownSeq() const { return ownSeq_; }
  uint64_t txCounter() const { return txCounter_; }
  std::optional<std::vector<uint64_t>> clockForTest(const ChangeHash& hash) const;
  size_t objectCountForTest() const { return objects_.size(); }

  void* owner = nullptr;  // the owning collection, or null
  DocPlace place;

 private:
  friend class Transaction;
  friend class PatchSink;
  friend bool readSnapshot(Document& doc, ByteCursor& cursor, std::vector<ChangeHash>& headsOut);
  friend std::vector<uint8_t> writeSnapshot(const Document& doc, const std::vector<ChangeHash>& heads,
                                            bool withTombstones, uint64_t maxOp);

  // Every object's parent exists and its chain reaches the root, and every
  // child an object names has that object as its parent.
  bool objectTreeSound() const;
  // Takes over the objects and actors of a freshly loaded document.
  void adoptObjects(Document& loaded);
  // History positions of the retained members of every chain beyond clock,
  // in history order.
  std::vector<uint64_t> positionsBeyond(const std::vector<uint64_t>& clock) const;
  // For each chain, the hash of the latest member clock covers, when that
  // member is still in history.
  std::vector<ChangeHash> frontierOf(const std::vector<uint64_t>& clock) const;
  std::vector<ChangeHash> depsOfEntry(const HistoryEntry& entry) const;
  int applyChangeChecked(Change change, PatchSink* sink, bool checkBase);
  std::string syncPrefix(const DocSyncState& state) const;
  DocSyncMessage syncErrorMessage(const DocSyncState& state) const;

  void applyMapOp(const ObjId& objId, MapObject& map, Op op, PatchSink* sink);
  void applyListOp(const ObjId& objId, ListObject& list, Op op, PatchSink* sink);
  void createObject(const ObjId& id, ObjType type, const ObjId& parent, std::string key);
  void sinkBegin(PatchSink* sink);
  // The change's ops with document actor numbers; false (logged) when they
  // cannot be decoded or name actors the change does not list.
  bool expandChange(const Change& change, std::vector<std::pair<ObjId, Op>>& entries,
                    uint64_t* opCount);
  // Rebuilds every object from the recorded history; used to roll back a
  // discarded transaction.
  void rebuildObjectsFromHistory();
  void acquireMapOp(const Op& op);
  void releaseMapOp(const Op& op);

  // clockOf into scratchClock_ (left partial on a missing hash), without
  // copying it out; false when a hash is missing and not lenient.
  bool fillScratchClock(const std::vector<ChangeHash>& hashes, bool lenient);

  // What a change made or received reads and writes comes first, together
  // with the collection's record above: in a collection of thousands of
  // documents each one is cold when it next changes, and every further
  // cache line it spans is a miss on both replicas.
  // The root object, which nearly every edit starts from, without a lookup.
  // Set wherever objects_ is made anew; the root itself is never erased.
  DocObject* root_ = nullptr;
  uint64_t actorIndex_ = 0;
  uint64_t maxOp_ = 0;
  uint64_t txCounter_ = 0;
  uint64_t ownSeq_ = 0;
  bool initialized_ = false;
  ChangeHashSet heads_;
  DenseMap<ChangeHash, ChangeIndexEntry, ChangeHashHash> changeIndex_;
  // Appended to, and cut at the front only by a compaction. A vector: a
  // document's few entries in one block, where a deque took a 512-byte
  // node and its map up front even for a document with one change.
  std::vector<HistoryEntry> history_;
  std::vector<std::vector<uint64_t>> chains_;
  std::vector<uint64_t> chainLengths_;
  std::vector<uint64_t> scratchClock_;
  // A second clock for comparisons of two sets of heads.
  std::vector<uint64_t> otherClock_;
  std::vector<uint64_t> baseClock_;
  ChangeHashSet baseHeads_;
  DocumentSettings settings_;
  IndexedCache actors_;
  // The changes recorded per actor, ascending by sequence number: a change
  // that reuses an actor's sequence number with other content, or whose op
  // works on an object made outside its past, is found here and refused.
  struct ActorChange {
    uint64_t seq;
    uint64_t startOp;
    uint64_t lastOp;
    ChangeHash hash;
  };
  DenseMap<ActorId, std::vector<ActorChange>> actorChanges_;

  // Read by object lookups below the root, by writers of snapshots and by
  // logs only.
  DenseMap<ObjId, std::unique_ptr<DocObject>, OpIdHash> objects_;
  ActorId actorId_;
  // Snapshots and checkpoints: untouched while changes come and go.
  uint64_t snapshotMaxOp_ = 0;
  ChangeHashSet checkpointHeads_;
  uint64_t compactNum_ = 0;
  std::vector<uint8_t> checkpointSnapshotFull_;
  std::vector<uint8_t> checkpointSnapshot_;
  std::vector<uint8_t> snapshot_;
  std::vector<uint64_t> snapshotChanges_;

 public:
  // Names the document in log lines.
  std::string logLabel;
};

// The scalar of a stored op as events and reads return it.
Value valueOfOp(const Op& op);

std::string hashToHex(const ChangeHash& hash);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_DOCUMENT_H
