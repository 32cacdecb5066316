// A named set of documents kept in step with one peer as a whole. The
// collection indexes its documents in a merkle search tree keyed by name and
// is that tree's listener: a newer entry for a name starts a fresh document,
// a removal destroys it. A change list, newest first, tells the collection
// sync which documents to offer next. Used by one thread; nothing here locks.
#ifndef ZP_CRDT_COLLECTION_H
#define ZP_CRDT_COLLECTION_H

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crdt/doc_sync.h"
#include "crdt/document.h"
#include "crdt/merkle_search_tree.h"
#include "crdt/mst_sync.h"

namespace zorva::crdt {

class MstCollection;
class Transaction;
class WatchHandle;
struct CollectionSyncState;

// Event kinds the collection reports beside the documents' patch events.
enum CollectionEvent : int {
  kCollectionDocCreated = 1,
  kCollectionDocRemoved = 2,
  kCollectionDocBeforeCreate = 4,
  kCollectionDocBeforeRemove = 5,
  kCollectionDocChanged = 8,
  kCollectionDocInitialized = 9,
};

// Documents by their last touch, most recent first, each with the sequence
// number of that touch.
class DocChangeList {
 public:
  struct Node {
    std::string name;
    Document* doc = nullptr;
    uint64_t seq = 0;
  };
  // Moves (or adds) the document to the front with the next sequence number.
  void touch(Document& doc, const std::string& name);
  void remove(const Document& doc);
  // The sequence number of the document's node; 0 when it has none.
  uint64_t sequenceOf(const Document& doc) const;
  const std::list<Node>& nodes() const { return nodes_; }
  uint64_t sequence() const { return sequence_; }

 private:
  std::list<Node> nodes_;
  // Looked up for every document sent or received: one probe of a flat
  // index, where a node table cost a miss per node in collections of
  // thousands.
  DenseMap<const Document*, std::list<Node>::iterator, std::hash<const Document*>> index_;
  uint64_t sequence_ = 0;
};

// The documents of a collection by their last touch. A touch appends an
// entry to a log and empties the document's previous one (the document's
// record says where it is), so it writes the log's end and one earlier
// entry, where a linked list rewrote three neighbouring nodes of documents
// that are otherwise cold. Walks start at the end, newest first, and skip
// emptied entries; the log is rewritten once emptied entries outnumber the
// live ones three to one.
class DocChangeLog {
 public:
  struct Entry {
    Document* doc;  // null once emptied
    uint64_t seq;
  };
  // Moves (or adds) the document to the front with the next sequence number.
  void touch(Document& doc);
  void remove(Document& doc);
  uint64_t sequence() const { return sequence_; }
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }
  // The entries oldest first; emptied ones have no document.
  const std::vector<Entry>& entries() const { return entries_; }
  // The live documents newest first, as copies.
  std::vector<DocChangeList::Node> nodes() const;

 private:
  void rewrite();

  std::vector<Entry> entries_;
  size_t live_ = 0;
  uint64_t sequence_ = 0;
};

// Documents made outside a collection for names that a received message is
// about to bring in, each fed the message's part for it first: a part the
// document refuses is refused before the collection or its tree changes.
// While offered to the collection, createDocument takes the untaken one of
// its name that was made for the tree's live entry of that name, in place of
// a new empty document. Used by one thread, like the collection.
class DetachedDocuments {
 public:
  using Node = std::map<std::string, Document>::node_type;
  struct Detached {
    MstEntry entry;  // the tree entry it was made for
    Node node;       // empty once taken
    DocSyncState state;
    bool changed = false;
    // Where it went, and the collection's generation then: it is still
    // there while both hold.
    Document* taken = nullptr;
    uint64_t takenGeneration = 0;
    size_t previous = kNone;  // the one made before it for the same name
    bool settled = false;     // for its owner's use
  };
  static constexpr size_t kNone = SIZE_MAX;

  // A new document for name, labelled as the collection labels its own.
  size_t add(const MstCollection& c, const std::string& name, const MstEntry& entry);
  // The one made last for name; kNone when none.
  size_t latest(const std::string& name) const;
  // The untaken one of name made for entry; null when none.
  Detached* untaken(const std::string& name, const MstEntry& entry);
  Detached& operator[](size_t i) { return docs_[i]; }
  bool empty() const { return docs_.empty(); }

 private:
  std::vector<Detached> docs_;
  DenseMap<std::string, size_t, std::hash<std::string>> latest_;
};

// A watcher of some names of a collection, owned by whoever registers it.
// It keeps its own change list, its own tree and its own peers.
class WatchHandle {
 public:
  void attach(Document& doc, const std::string& name) { changes.touch(doc, name); }
  void detach(Document& doc) { changes.remove(doc); }
  void put(const std::string& name, const MstEntry& entry);
  void putAsNew(const std::string& name, const MstEntry& entry);
  void remove(const std::string& name, const MstEntry& tombstone);

  DocChangeList changes;
  MerkleSearchTree tree;
  std::vector<CollectionSyncState*> peers;
};

class MstCollection : public MstListener {
 public:
  using EventCallback = PatchSink::Callback;

  MstCollection(ActorId actorId, std::string label);
  ~MstCollection() override;
  MstCollection(const MstCollection&) = delete;
  MstCollection& operator=(const MstCollection&) = delete;

  bool accepts(const std::string& name) override;
  void onPut(const std::string& name) override;
  void onRemove(const std::string& name) override;

  void touch(Document& doc, const std::string& name, const std::vector<WatchHandle*>& handles);
  void untouch(Document& doc, const std::vector<WatchHandle*>& handles);
  // Purges the tree's pending tombstones and compacts every document.
  void compact();
  // Marks the tree's tombstones for the next purge and takes a checkpoint of
  // every document, in name order.
  void createCheckpoint();

  // "*" of a folder: every name, and the tree refuses outdated entries.
  void setReadAll(bool value);
  // Accepts exactly this name: the interval [name, name 00).
  void addReadableName(const std::string& name);
  void addReadableInterval(std::string first, std::string last);

  // Marks the collection and every document initialized, as the owner does
  // when it needs no first exchange; fires the initialized callback.
  void markInitialized();
  bool initialized() const { return initialized_; }
  // Stored only while the collection is not initialized; false otherwise.
  bool setInitializedCallback(std::function<void(int)> callback);
  // Accepted only once the collection is initialized; false otherwise.
  bool setEventCallback(EventCallback callback);
  const EventCallback& eventCallback() const { return eventCallback_; }

  Document* document(const std::string& name);
  // The tree's live entry for a document of this collection, found through
  // its record while the tree's live entries have not moved; null when none.
  const MstEntry* liveEntry(Document& doc);
  // Creates the document of a name without touching the tree; the caller
  // stores the name. Takes an offered detached document (see
  // DetachedDocuments) when one fits.
  Document& createDocument(const std::string& name);
  // Offers detached documents to createDocument until withdrawn with null;
  // they must outlive the offer.
  void offerDetached(DetachedDocuments* offered) { offered_ = offered; }
  void destroyDocument(const std::string& name);
  uint64_t sequenceOf(const Document& doc) const { return doc.place.seq; }
  // The generation at which the document of a name was created; 0 when none.
  uint64_t generationOf(const std::string& name) const;
  // A transaction open on a document is rolled back before the document goes.
  void registerTransaction(const Document& doc, Transaction* tx);
  void unregisterTransaction(const Document& doc);
  const DocChangeLog& changes() const { return changes_; }

  void addWatcher(const std::string& name, WatchHandle* handle);
  void removeWatcher(const std::string& name, WatchHandle* handle);
  std::vector<WatchHandle*> watchersOf(const std::string& name) const;

  void addPeer(CollectionSyncState* peer);
  void removePeer(CollectionSyncState* peer);
  const std::vector<CollectionSyncState*>& peers() const { return peers_; }

  // Called once by the collection sync when the first exchange completes.
  void finishInitialization();
  void report(const std::string& name, int kind);

  const ActorId actorId;
  const std::string label;
  MerkleSearchTree tree;
  std::map<std::string, Document> documents;
  bool readAll = false;
  std::vector<std::pair<std::string, std::string>> readable;
  // Bumped whenever a document is created or destroyed, so that handles
  // tell a recreated document from the one they saw.
  uint64_t generation = 0;

 private:
  void forgetInitialName(const std::string& name);

  bool initialized_ = false;
  std::function<void(int)> initializedCallback_;
  EventCallback eventCallback_;
  std::vector<CollectionSyncState*> peers_;
  DocChangeLog changes_;
  std::map<std::string, std::vector<WatchHandle*>> watchers_;
  // Every document by name: the ordered map above serves walks in name
  // order, this flat one the lookups of each changed document, which a tree
  // of thousands of names makes slow. What else the collection keeps about
  // a name is in the document's record (Document::place).
  DenseMap<std::string, Document*, std::hash<std::string>> byName_;
  // The open transactions of handles: few at a time, so a vector that keeps
  // its storage, not a node per transaction.
  std::vector<std::pair<const Document*, Transaction*>> transactions_;
  DetachedDocuments* offered_ = nullptr;
};

}  // namespace zorva::crdt

#endif  // ZP_CRDT_COLLECTION_H
