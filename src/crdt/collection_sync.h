// The collection sync message (type 69) and the per-peer state of a
// collection. One message carries an optional tree exchange part (type 82)
// and, per changed document, its name, the sender's tree entry and its
// document sync message (type 66).
//
// | # | field        | encoding                                             |
// |---|--------------|------------------------------------------------------|
// | 1 | type         | one byte 0x45                                        |
// | 2 | tree         | bytes: the type-82 encoding, length 0 when absent    |
// | 3 | entry count  | LEB128                                               |
// | 4 | each entry   | name (bytes), version (LEB128), value (bytes),       |
// |   |              | the type-66 encoding (bytes)                         |
#ifndef ZP_CRDT_COLLECTION_SYNC_H
#define ZP_CRDT_COLLECTION_SYNC_H

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "crdt/collection.h"
#include "crdt/doc_sync.h"
#include "crdt/doc_sync_message.h"
#include "crdt/mst_sync.h"

namespace zorva::crdt {

inline constexpr uint8_t kFolderMessageType = 69;
inline constexpr int kFolderUndecodable = 9;
inline constexpr int kFolderEmpty = 12;

struct FolderEntry {
  std::string name;
  MstEntry entry;
  DocSyncMessage message;
};

struct FolderMessage {
  std::optional<MstSyncMessage> tree;
  std::vector<FolderEntry> entries;
};

// The sync states of a peer's documents by name. A flat index: every changed
// document of every message is looked up here, and a node table cost a
// cache miss per node in collections of thousands. Each state has its own
// allocation, so a reference stays good while other names come and go.
// Documents' records remember their states' addresses together with the
// table's stamp, which changes whenever a state is dropped.
class DocStateTable {
 public:
  DocStateTable() : stamp_(nextStamp()) {}
  DocStateTable(const DocStateTable&) = delete;
  DocStateTable& operator=(const DocStateTable&) = delete;

  DocSyncState* find(const std::string& name) {
    std::unique_ptr<DocSyncState>* s = states_.find(name);
    return s == nullptr ? nullptr : s->get();
  }
  DocSyncState& at(const std::string& name) {
    DocSyncState* s = find(name);
    if (s == nullptr) throw std::out_of_range("no sync state: " + name);
    return *s;
  }
  size_t count(const std::string& name) const { return states_.contains(name) ? 1 : 0; }
  // The state of a name, made empty when it has none.
  DocSyncState& operator[](const std::string& name) {
    std::unique_ptr<DocSyncState>& s = *states_.insert(name, nullptr).first;
    if (!s) s = std::make_unique<DocSyncState>();
    return *s;
  }
  void erase(const std::string& name) {
    if (states_.erase(name)) stamp_ = nextStamp();
  }
  void clear() {
    states_.clear();
    stamp_ = nextStamp();
  }
  bool empty() const { return states_.empty(); }
  size_t size() const { return states_.size(); }
  // Unique among all tables for as long as every state it held is alive.
  uint64_t stamp() const { return stamp_; }

 private:
  static uint64_t nextStamp();

  DenseMap<std::string, std::unique_ptr<DocSyncState>, std::hash<std::string>> states_;
  uint64_t stamp_;
};

// Registers itself among the collection's peers for its whole life; it must
// go before its collection.
struct CollectionSyncState {
  CollectionSyncState(MstCollection& collection, std::string label);
  ~CollectionSyncState();
  CollectionSyncState(const CollectionSyncState&) = delete;
  CollectionSyncState& operator=(const CollectionSyncState&) = delete;

  // After a lost connection: everything but the peer's purge floor is
  // forgotten.
  void reset();
  // Starts with the peer's tree known empty, so the next message carries
  // the whole state.
  void markPeerTreeEmpty();
  bool peerTreeKnownEmpty() const;
  DocSyncState& docState(const std::string& name);
  // The same state, found through the document's record while the table has
  // dropped nothing since it was last asked: no lookup by name.
  DocSyncState& docState(Document& doc, const std::string& name);
  DocSyncState freshDocState() const;

  MstCollection& collection;
  const std::string label;
  MstPeerState treeState;
  std::optional<std::set<std::string>> initialNames;
  // Looked up for every changed document of every message; never walked in order.
  DocStateTable docStates;
  uint64_t lastSeq = 0;
  // Documents whose exchange with this peer is not known to have settled:
  // each message generated asks them again, so that a lost message is
  // repeated although the document did not change.
  // A list, not a set: a name is added once (its state says so) and the
  // list keeps its storage, so a message allocates nothing for it.
  std::vector<std::string> unsettled;
  std::vector<const Document*> visitedScratch;
  // Storage reused by every message generated for this peer: the entries
  // and the document messages are laid out here before the output is sized.
  // Buffers of a few kilobytes made per message cost the allocator a sweep
  // of its small free chunks each.
  struct PendingEntry {
    const std::string* name;
    const MstEntry* entry;  // null when the tree has none
    size_t docEnd;          // where its document message ends in encodeScratch
  };
  std::vector<PendingEntry> pendingEntries;
  std::vector<FolderEntry> receiveScratch;
  Bytes encodeScratch;
};

Bytes encodeFolderMessage(const FolderMessage& message);
// The bytes after the type byte; nothing when a field is truncated or an
// embedded message fails to decode.
std::optional<FolderMessage> decodeFolderMessage(const uint8_t* data, size_t size);

// The encoded next message for the peer; empty when there is nothing to say.
Bytes generateFolderMessage(CollectionSyncState& state);
// The same into out, which is emptied first and keeps its storage: a caller
// that sends one message at a time reuses one buffer, where a new one of a
// few kilobytes per message made the allocator sweep its small free chunks
// each time.
void generateFolderMessage(CollectionSyncState& state, Bytes& out);
std::optional<MstSyncMessage> generateTreeMessage(MerkleSearchTree& tree, MstPeerState& treeState);
// 0; 9 undecodable; 12 neither tree part nor entries; else the code of the
// tree exchange or of the first document that failed. The documents an
// entry would bring in new are fed their parts before anything else: when
// one of them refuses its part, the collection, its tree and its peer state
// are left as they were. A document already held applies what it can, as
// documents do, and a failure there keeps the tree part from being applied.
int receiveFolderMessage(CollectionSyncState& state, const uint8_t* data, size_t size);
// The entries alone, with the same rule for new documents.
int processFolderEntries(CollectionSyncState& state, std::vector<FolderEntry>& entries);

}  // namespace zorva::crdt

#endif  // ZP_CRDT_COLLECTION_SYNC_H
