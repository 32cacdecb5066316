/*
 * Keeps a collection's documents in step with its merkle search tree and passes the changes on to
 * peers and watchers. A put for a name destroys the old document and creates a fresh one, a
 * removal destroys it; both then reset or drop the sync state kept for the name. Change lists
 * order documents by last touch and hold plain pointers, so a document leaves them before it is
 * destroyed. Compacting, checkpoints and event reports do nothing until the collection is
 * initialized.
 */
#include "crdt/collection.h"

#include <algorithm>

#include "crdt/collection_sync.h"
#include "crdt/crdt_log.h"
#include "crdt/transaction.h"

namespace zorva::crdt {

void DocChangeList::touch(Document& doc, const std::string& name) {
  ++sequence_;
  std::list<Node>::iterator* at = index_.find(&doc);
  if (at == nullptr) {
    nodes_.push_front(Node{name, &doc, sequence_});
    index_.insert(&doc, nodes_.begin());
    return;
  }
  // Splicing relinks the node without invalidating list iterators, so the one in index_ stays
  // good.
  nodes_.splice(nodes_.begin(), nodes_, *at);
  (*at)->seq = sequence_;
}

void DocChangeList::remove(const Document& doc) {
  std::list<Node>::iterator* at = index_.find(&doc);
  if (at == nullptr) return;
  // The iterator is reached through index_, so the node has to go before the index entry that
  // leads to it.
  nodes_.erase(*at);
  index_.erase(&doc);
}

uint64_t DocChangeList::sequenceOf(const Document& doc) const {
  const std::list<Node>::iterator* at = index_.find(&doc);
  return at == nullptr ? 0 : (*at)->seq;
}

// place.seq doubles as the sign of membership: 0 means not in the log, which works because the
// first number handed out is 1.
void DocChangeLog::touch(Document& doc) {
  DocPlace& p = doc.place;
  if (p.seq > 0) {
    entries_[p.logIndex].doc = nullptr;
  } else {
    ++live_;
  }
  p.seq = ++sequence_;
  p.logIndex = entries_.size();
  entries_.push_back(Entry{&doc, p.seq});
  // With 10 live documents the 105th entry triggers the rewrite, down to 10; the 64 spares small
  // logs from frequent rewrites.
  if (entries_.size() > 4 * live_ + 64) rewrite();
}

void DocChangeLog::remove(Document& doc) {
  DocPlace& p = doc.place;
  if (p.seq == 0) return;
  entries_[p.logIndex].doc = nullptr;
  p.seq = 0;
  --live_;
  if (live_ == 0) entries_.clear();
}

// Compacts in place and keeps the order: kept never passes the entry being read. A, empty, B, C
// becomes A, B, C, and B's logIndex goes from 2 to 1, without which its next touch would empty the
// wrong entry.
void DocChangeLog::rewrite() {
  size_t kept = 0;
  for (const Entry& e : entries_) {
    if (e.doc == nullptr) continue;
    e.doc->place.logIndex = kept;
    entries_[kept++] = e;
  }
  entries_.resize(kept);
}

std::vector<DocChangeList::Node> DocChangeLog::nodes() const {
  std::vector<DocChangeList::Node> out;
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
    if (it->doc == nullptr) continue;
    out.push_back(DocChangeList::Node{*it->doc->place.name, it->doc, it->seq});
  }
  return out;
}

void WatchHandle::put(const std::string& name, const MstEntry& entry) {
  tree.put(name, entry);
  for (CollectionSyncState* peer : peers) peer->docStates[name] = peer->freshDocState();
}

void WatchHandle::putAsNew(const std::string& name, const MstEntry& entry) {
  tree.put(name, entry);
  for (CollectionSyncState* peer : peers) {
    DocSyncState& s = peer->docStates[name] = peer->freshDocState();
    Document::markPeerEmpty(s);
  }
}

void WatchHandle::remove(const std::string& name, const MstEntry& tombstone) {
  tree.remove(name, tombstone);
  for (CollectionSyncState* peer : peers) peer->docStates.erase(name);
}

MstCollection::MstCollection(ActorId actor, std::string logLabel)
    : actorId(std::move(actor)), label(std::move(logLabel)) {}

MstCollection::~MstCollection() = default;

bool MstCollection::accepts(const std::string& name) {
  if (readAll) return true;
  return std::any_of(readable.begin(), readable.end(), [&](const auto& interval) {
    // Half-open: the interval from a to c takes a and b but not c.
    return interval.first <= name && name < interval.second;
  });
}

void MstCollection::report(const std::string& name, int kind) {
  if (eventCallback_) eventCallback_(name, Path{}, kind, Value{ScalarValue{NullValue{}}});
}

void MstCollection::forgetInitialName(const std::string& name) {
  if (initialized_) return;
  for (CollectionSyncState* peer : peers_) {
    if (peer->initialNames) peer->initialNames->erase(name);
  }
}

size_t DetachedDocuments::add(const MstCollection& c, const std::string& name, const MstEntry& entry) {
  // A throwaway map builds the node: extract detaches it with the Document inside, and
  // createDocument can later link it into documents without copying or moving the Document.
  std::map<std::string, Document> maker;
  Document& doc = maker.try_emplace(name, c.actorId).first->second;
  doc.logLabel = c.label + "/" + name + " ";
  Detached d;
  d.entry = entry;
  d.node = maker.extract(maker.begin());
  // Read before latest_ is updated, or the entry would name itself as its predecessor and untaken
  // could loop.
  d.previous = latest(name);
  docs_.push_back(std::move(d));
  latest_[name] = docs_.size() - 1;
  return docs_.size() - 1;
}

size_t DetachedDocuments::latest(const std::string& name) const {
  const size_t* at = latest_.find(name);
  return at == nullptr ? kNone : *at;
}

// Walks from the newest to the oldest made for name. The pointer returned goes into docs_, so a
// later add may invalidate it.
DetachedDocuments::Detached* DetachedDocuments::untaken(const std::string& name, const MstEntry& entry) {
  for (size_t i = latest(name); i != kNone; i = docs_[i].previous) {
    if (!docs_[i].node.empty() && docs_[i].entry == entry) return &docs_[i];
  }
  return nullptr;
}

Document& MstCollection::createDocument(const std::string& name) {
  DetachedDocuments::Detached* detached = nullptr;
  if (offered_ != nullptr && !offered_->empty()) {
    if (const MstEntry* live = tree.entryOf(false, name)) detached = offered_->untaken(name, *live);
  }
  std::map<std::string, Document>::iterator it;
  if (detached != nullptr) {
    auto inserted = documents.insert(std::move(detached->node));
    it = inserted.position;
    // The name was already present: the existing document stays, and the detached one must not be
    // recorded as taken.
    if (!inserted.inserted) detached = nullptr;
  } else {
    it = documents.try_emplace(name, actorId).first;
  }
  Document& doc = it->second;
  byName_[name] = &doc;
  doc.place.name = &it->first;
  doc.place.generation = ++generation;
  doc.owner = this;
  doc.logLabel = label + "/" + name + " ";
  if (detached != nullptr) {
    detached->taken = &doc;
    detached->takenGeneration = doc.place.generation;
  }
  return doc;
}

// The order matters: the change lists and an open transaction let go while the document still
// exists, and only then do byName_ and documents drop it. generation moves here too, so a removal
// shows even without a new document.
void MstCollection::destroyDocument(const std::string& name) {
  auto it = documents.find(name);
  if (it == documents.end()) return;
  untouch(it->second, watchersOf(name));
  const Document* gone = &it->second;
  if (auto tx = std::find_if(transactions_.begin(), transactions_.end(),
                             [gone](const auto& open) { return open.first == gone; });
      tx != transactions_.end()) {
    tx->second->discard();
    transactions_.erase(tx);
  }
  byName_.erase(name);
  documents.erase(it);
  ++generation;
}

// The first event comes while an old document is still there, the last once the new document, the
// peers' states and the watchers' trees are in place. Peers get a fresh state because the old one
// described the destroyed document.
void MstCollection::onPut(const std::string& name) {
  report(name, kCollectionDocBeforeCreate);
  const std::vector<WatchHandle*> handles = watchersOf(name);
  destroyDocument(name);
  Document& doc = createDocument(name);
  forgetInitialName(name);
  touch(doc, name, handles);
  for (CollectionSyncState* peer : peers_) peer->docStates[name] = peer->freshDocState();
  if (!handles.empty()) {
    const MstEntry* entry = tree.entryOf(false, name);
    const MstEntry e = entry != nullptr ? *entry : MstEntry{};
    for (WatchHandle* h : handles) h->put(name, e);
  }
  report(name, kCollectionDocCreated);
}

void MstCollection::onRemove(const std::string& name) {
  if (document(name) == nullptr) return;
  report(name, kCollectionDocBeforeRemove);
  const std::vector<WatchHandle*> handles = watchersOf(name);
  destroyDocument(name);
  forgetInitialName(name);
  for (CollectionSyncState* peer : peers_) peer->docStates.erase(name);
  if (!handles.empty()) {
    const MstEntry* entry = tree.entryOf(true, name);
    const MstEntry e = entry != nullptr ? *entry : MstEntry{};
    for (WatchHandle* h : handles) h->remove(name, e);
  }
  report(name, kCollectionDocRemoved);
}

void MstCollection::touch(Document& doc, const std::string& name,
                          const std::vector<WatchHandle*>& handles) {
  changes_.touch(doc);
  for (WatchHandle* h : handles) h->attach(doc, name);
}

void MstCollection::untouch(Document& doc, const std::vector<WatchHandle*>& handles) {
  changes_.remove(doc);
  for (WatchHandle* h : handles) h->detach(doc);
}

void MstCollection::compact() {
  if (!initialized_) return;
  CRDT_LOG(kCrdtInfo) << label << " compact";
  // Tombstones go in two steps: createCheckpoint marks them, and a later compact purges the marked
  // ones.
  tree.purgePending();
  for (auto& [name, doc] : documents) doc.compact();
}

void MstCollection::createCheckpoint() {
  if (!initialized_) return;
  CRDT_LOG(kCrdtInfo) << label << " create checkpoint";
  tree.checkpoint();
  for (auto& [name, doc] : documents) doc.snapshot();
}

void MstCollection::setReadAll(bool value) {
  readAll = value;
  tree.rejectOutdated = value;
}

void MstCollection::addReadableName(const std::string& name) {
  // No string sorts between name and name plus a zero byte, so the interval holds just name. The
  // byte is built by count, since a zero in a plain literal would end it and append nothing.
  addReadableInterval(name, name + std::string(1, '\0'));
}

void MstCollection::addReadableInterval(std::string first, std::string last) {
  readable.emplace_back(std::move(first), std::move(last));
}

void MstCollection::markInitialized() {
  // Documents first, so that the initialized callback finds them all marked. A repeated call marks
  // documents created since but fires nothing.
  for (auto& [name, doc] : documents) doc.setInitialized(true);
  if (!initialized_) finishInitialization();
}

void MstCollection::finishInitialization() {
  initialized_ = true;
  for (CollectionSyncState* peer : peers_) peer->initialNames.reset();
  if (initializedCallback_) {
    // Moved out and cleared before the call, so it fires once; initialized_ is already set, so the
    // callback can itself install an event callback.
    std::function<void(int)> callback = std::move(initializedCallback_);
    initializedCallback_ = nullptr;
    callback(0);
  }
}

bool MstCollection::setInitializedCallback(std::function<void(int)> callback) {
  if (initialized_) return false;
  initializedCallback_ = std::move(callback);
  return true;
}

bool MstCollection::setEventCallback(EventCallback callback) {
  if (!initialized_) return false;
  eventCallback_ = std::move(callback);
  return true;
}

Document* MstCollection::document(const std::string& name) {
  Document* const* doc = byName_.find(name);
  return doc == nullptr ? nullptr : *doc;
}

const MstEntry* MstCollection::liveEntry(Document& doc) {
  DocPlace& place = doc.place;
  // A null result is remembered too, until the tree's live layout changes; an entry pointer kept
  // across such a change could dangle.
  if (place.treeLayout != tree.liveLayout()) {
    place.treeEntry = tree.entryOf(false, *place.name);
    place.treeLayout = tree.liveLayout();
  }
  return place.treeEntry;
}

void MstCollection::addWatcher(const std::string& name, WatchHandle* handle) {
  watchers_[name].push_back(handle);
}

void MstCollection::removeWatcher(const std::string& name, WatchHandle* handle) {
  auto it = watchers_.find(name);
  if (it == watchers_.end()) return;
  std::erase(it->second, handle);
  if (it->second.empty()) watchers_.erase(it);
}

std::vector<WatchHandle*> MstCollection::watchersOf(const std::string& name) const {
  auto it = watchers_.find(name);
  return it == watchers_.end() ? std::vector<WatchHandle*>{} : it->second;
}

uint64_t MstCollection::generationOf(const std::string& name) const {
  Document* const* doc = byName_.find(name);
  return doc == nullptr ? 0 : (*doc)->place.generation;
}

// Holds one transaction per document; a second registration replaces the first. The pointers are
// not owned.
void MstCollection::registerTransaction(const Document& doc, Transaction* tx) {
  for (auto& open : transactions_) {
    if (open.first == &doc) {
      open.second = tx;
      return;
    }
  }
  transactions_.emplace_back(&doc, tx);
}

void MstCollection::unregisterTransaction(const Document& doc) {
  std::erase_if(transactions_, [&doc](const auto& open) { return open.first == &doc; });
}

// The peer is not owned: it must be removed before it goes away, because onPut and onRemove write
// through the pointer.
void MstCollection::addPeer(CollectionSyncState* peer) { peers_.push_back(peer); }

void MstCollection::removePeer(CollectionSyncState* peer) { std::erase(peers_, peer); }

}  // namespace zorva::crdt
