#include "crdt/collection_sync.h"

#include <algorithm>
#include <atomic>
#include <iterator>

#include "crdt/columns.h"
#include "crdt/crdt_log.h"

namespace zorva::crdt {

CollectionSyncState::CollectionSyncState(MstCollection& c, std::string peerLabel)
    : collection(c), label(std::move(peerLabel)) {
  collection.addPeer(this);
}

CollectionSyncState::~CollectionSyncState() { collection.removePeer(this); }

void CollectionSyncState::reset() {
  CRDT_LOG(kCrdtInfo) << "reset state: " << collection.label << ", " << label;
  MstPeerState fresh;
  fresh.peerPurgeFloor = treeState.peerPurgeFloor;
  treeState = std::move(fresh);
  initialNames.reset();
  docStates.clear();
  lastSeq = 0;
  unsettled.clear();
}

void CollectionSyncState::markPeerTreeEmpty() {
  treeState.peerRoot = std::optional<Digest256>{};
  treeState.peerTombstoneRoot = std::optional<Digest256>{};
  treeState.peerPurgeFloor = 0;
}

bool CollectionSyncState::peerTreeKnownEmpty() const {
  return treeState.peerRoot.has_value() && !treeState.peerRoot->has_value() &&
         treeState.peerTombstoneRoot.has_value() && !treeState.peerTombstoneRoot->has_value() &&
         treeState.peerPurgeFloor == 0;
}

DocSyncState CollectionSyncState::freshDocState() const {
  DocSyncState s;
  s.peerLabel = label;
  return s;
}

uint64_t DocStateTable::nextStamp() {
  static std::atomic<uint64_t> counter{0};
  return counter.fetch_add(1, std::memory_order_relaxed) + 1;
}

DocSyncState& CollectionSyncState::docState(const std::string& name) {
  if (DocSyncState* s = docStates.find(name)) return *s;
  DocSyncState& s = docStates[name];
  s.peerLabel = label;
  return s;
}

DocSyncState& CollectionSyncState::docState(Document& doc, const std::string& name) {
  DocPlace& place = doc.place;
  const uint64_t stamp = docStates.stamp();
  for (const DocPlace::PeerState& known : place.peerStates) {
    if (known.table == &docStates && known.stamp == stamp) return *known.state;
  }
  DocSyncState& s = docState(name);
  // This table's slot when it has one, else a free one, else the last.
  DocPlace::PeerState* slot = &place.peerStates[std::size(place.peerStates) - 1];
  for (DocPlace::PeerState& known : place.peerStates) {
    if (known.table == &docStates || known.table == nullptr) {
      slot = &known;
      break;
    }
  }
  *slot = DocPlace::PeerState{&docStates, stamp, &s};
  return s;
}

namespace {

void folderWriteBytes(Bytes& out, const uint8_t* data, size_t size) {
  writeUleb128(out, size);
  out.insert(out.end(), data, data + size);
}

void folderWriteString(Bytes& out, const std::string& s) {
  folderWriteBytes(out, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

Bytes encodeFolderMessage(const FolderMessage& message) {
  Bytes docs;
  std::vector<size_t> ends;
  Bytes out;
  out.push_back(kFolderMessageType);
  if (message.tree) {
    const Bytes tree = encodeMstSyncMessage(*message.tree);
    folderWriteBytes(out, tree.data(), tree.size());
  } else {
    writeUleb128(out, 0);
  }
  writeUleb128(out, message.entries.size());
  // The document messages are written once into one scratch buffer, so the
  // output is sized once and no buffer is made per entry.
  docs.clear();
  ends.clear();
  ends.reserve(message.entries.size());
  size_t total = out.size();
  for (const FolderEntry& e : message.entries) {
    appendDocSyncMessage(docs, e.message);
    total += e.name.size() + e.entry.value.size() + 30;
    ends.push_back(docs.size());
  }
  out.reserve(total + docs.size());
  size_t start = 0;
  for (size_t i = 0; i < message.entries.size(); ++i) {
    const FolderEntry& e = message.entries[i];
    folderWriteString(out, e.name);
    writeUleb128(out, e.entry.version);
    folderWriteString(out, e.entry.value);
    folderWriteBytes(out, docs.data() + start, ends[i] - start);
    start = ends[i];
  }
  return out;
}

namespace {

// Decodes into message, whose entries vector keeps its storage; false as
// decodeFolderMessage answers nothing.
bool folderDecodeInto(const uint8_t* data, size_t size, FolderMessage& message) {
  ByteCursor c(data, size);
  message.tree.reset();
  message.entries.clear();
  std::optional<uint64_t> treeLength = readUleb128(c);
  if (!treeLength) return false;
  if (*treeLength > 0) {
    std::optional<ByteCursor> part = c.split(*treeLength);
    if (!part) return false;
    message.tree = decodeMstSyncMessage(part->data, part->size);
    if (!message.tree) {
      CRDT_LOG(kCrdtError) << "parse folder msg failed";
      return false;
    }
  }
  std::optional<uint64_t> count = readUleb128(c);
  // Every entry takes at least four bytes: no count past that is believable.
  if (!count || *count > c.remaining() / 4) return false;
  message.entries.reserve(*count);
  for (uint64_t i = 0; i < *count; ++i) {
    std::optional<std::string_view> name = readBytes(c);
    if (!name) return false;
    std::optional<uint64_t> version = readUleb128(c);
    if (!version) return false;
    std::optional<std::string_view> value = readBytes(c);
    if (!value) return false;
    std::optional<uint64_t> docLength = readUleb128(c);
    if (!docLength) return false;
    std::optional<ByteCursor> part = c.split(*docLength);
    if (!part) return false;
    std::optional<DocSyncMessage> doc = decodeDocSyncMessage(part->data, part->size);
    if (!doc) {
      CRDT_LOG(kCrdtError) << "parse doc msg failed: " << *name;
      return false;
    }
    message.entries.push_back(
        FolderEntry{std::string(*name), MstEntry{*version, std::string(*value)}, std::move(*doc)});
  }
  return true;
}

}  // namespace

std::optional<FolderMessage> decodeFolderMessage(const uint8_t* data, size_t size) {
  FolderMessage message;
  if (!folderDecodeInto(data, size, message)) return std::nullopt;
  return message;
}

namespace {

// Called when the tree has nothing new to say to the peer.
bool mstRepeatDue(MstPeerState& s, const std::optional<Digest256>& root,
                  const std::optional<Digest256>& tombstoneRoot) {
  const bool agreed = s.peerRoot && *s.peerRoot == root && s.peerTombstoneRoot &&
                      *s.peerTombstoneRoot == tombstoneRoot;
  // Compared as reported roots: an empty tree's root is a known nothing.
  const std::optional<std::optional<Digest256>> ours{root};
  const bool moved = s.repeatRoot != ours || s.repeatPeerRoot != s.peerRoot;
  if (agreed || (s.fruitlessRepeats >= kMstMaxFruitlessRepeats && !moved)) {
    s.quietPolls = 0;
    return false;
  }
  if (++s.quietPolls < s.retryAfter) return false;
  s.quietPolls = 0;
  s.retryAfter = std::min(s.retryAfter * 2, kMstMaxRetryPolls);
  s.fruitlessRepeats = moved ? 0 : s.fruitlessRepeats + 1;
  s.repeatRoot = ours;
  s.repeatPeerRoot = s.peerRoot;
  return true;
}

}  // namespace

std::optional<MstSyncMessage> generateTreeMessage(MerkleSearchTree& tree, MstPeerState& s) {
  if (s.pendingReply) {
    MstSyncMessage reply = std::move(*s.pendingReply);
    s.pendingReply.reset();
    s.sentRoot = reply.liveRoot;
    s.sentTombstoneRoot = reply.tombstoneRoot;
    return reply;
  }
  const std::optional<Digest256> root = tree.rootHash();
  const std::optional<Digest256> tombstoneRoot = tree.tombstoneRootHash();
  const bool said = s.sentRoot && *s.sentRoot == root && s.sentTombstoneRoot &&
                    *s.sentTombstoneRoot == tombstoneRoot;
  if (s.roundInProgress || said) {
    if (!mstRepeatDue(s, root, tombstoneRoot)) return std::nullopt;
    // What was said may be lost: the round starts over from the roots.
    s.roundInProgress = false;
  }
  s.sentRoot = root;
  s.sentTombstoneRoot = tombstoneRoot;
  s.roundInProgress = !(s.peerRoot && *s.peerRoot == root && s.peerTombstoneRoot &&
                        *s.peerTombstoneRoot == tombstoneRoot);
  if (s.tombstoneSeq == 0) s.tombstoneSeq = tree.tombstoneCounter;
  MstSyncMessage m;
  m.clock = tree.clock;
  m.liveRoot = root;
  m.purgeFloor = tree.purgeFloor;
  m.tombstoneRoot = tombstoneRoot;
  const bool peerEmpty = s.peerRoot && !s.peerRoot->has_value() && s.peerTombstoneRoot &&
                         !s.peerTombstoneRoot->has_value() && s.peerPurgeFloor == 0;
  if (peerEmpty) {
    for (const auto& [name, e] : tree.live) m.liveEntries.insert(name, e);
    for (const auto& [name, t] : tree.tombstones) {
      if (t.entry.version > tree.purgeFloor) m.tombstones.insert(name, t.entry);
    }
    m.fullStateFloor = tree.purgeFloor;
  } else {
    tree.addRecentTombstones(s, m);
  }
  return m;
}

namespace {
void folderPrefetchState(CollectionSyncState& state, const Document& doc, int stage);
}  // namespace

Bytes generateFolderMessage(CollectionSyncState& state) {
  Bytes out;
  generateFolderMessage(state, out);
  return out;
}

namespace {

// Generates one document's message for the peer into the state's scratch
// and notes whether the document must be asked again.
void folderGenerateDoc(CollectionSyncState& state, Document& doc, const std::string& name, bool peerEmpty,
                       size_t& total) {
  DocSyncState& ds = state.docState(doc, name);
  if (peerEmpty) Document::markPeerEmpty(ds);
  std::optional<DocSyncMessage> m = doc.generateSyncMessage(ds);
  if (!ds.listedUnsettled && !doc.syncSettled(ds)) {
    ds.listedUnsettled = true;
    state.unsettled.push_back(name);
  }
  if (!m) return;
  appendDocSyncMessage(state.encodeScratch, *m);
  const MstEntry* entry = state.collection.liveEntry(doc);
  state.pendingEntries.push_back(CollectionSyncState::PendingEntry{&name, entry, state.encodeScratch.size()});
  total += name.size() + (entry != nullptr ? entry->value.size() : 0) + 30;
}

}  // namespace

void generateFolderMessage(CollectionSyncState& state, Bytes& out) {
  out.clear();
  MstCollection& c = state.collection;
  const std::optional<MstSyncMessage> tree = generateTreeMessage(c.tree, state.treeState);
  const bool peerEmpty = state.peerTreeKnownEmpty();
  uint64_t highest = state.lastSeq;
  // Each document's message is encoded as soon as it is made and then
  // dropped, while it is still in cache: made all first and encoded in a
  // second pass, a batch of a hundred documents left the first ones' heap
  // objects cold by the time they were written and again when destroyed.
  // The output is assembled once the entry count is known; nothing runs
  // callbacks meanwhile, so names and tree entries stay where they are.
  Bytes& docs = state.encodeScratch;
  std::vector<CollectionSyncState::PendingEntry>& entries = state.pendingEntries;
  docs.clear();
  entries.clear();
  size_t total = 1 + 10 + 10;
  const bool walkUnsettled = !state.unsettled.empty();
  std::vector<const Document*>& visited = state.visitedScratch;
  visited.clear();
  // Newest first: the log's entries run oldest first.
  const std::vector<DocChangeLog::Entry>& log = c.changes().entries();
  size_t first = log.size();
  while (first > 0 && log[first - 1].seq > state.lastSeq) --first;
  for (size_t i = log.size(); i > first; --i) {
    // The peer's sync states of the next documents, cold since their last
    // exchange, are asked for ahead, in two stages.
    if (i >= first + 3 && log[i - 3].doc != nullptr) folderPrefetchState(state, *log[i - 3].doc, 1);
    if (i >= first + 2 && log[i - 2].doc != nullptr) folderPrefetchState(state, *log[i - 2].doc, 2);
    const DocChangeLog::Entry& node = log[i - 1];
    if (node.doc == nullptr) continue;
    highest = std::max(highest, node.seq);
    const std::string& name = *node.doc->place.name;
    if (walkUnsettled) visited.push_back(node.doc);
    folderGenerateDoc(state, *node.doc, name, peerEmpty, total);
  }
  state.lastSeq = highest;
  // The documents listed before this message that the walk above did not
  // ask; those that settled leave the list.
  if (walkUnsettled) {
    std::sort(visited.begin(), visited.end());
    const size_t listed = state.unsettled.size();
    size_t kept = 0;
    for (size_t i = 0; i < listed; ++i) {
      Document* doc = c.document(state.unsettled[i]);
      // The name lives in the document's record, which outlives this call.
      if (doc == nullptr || doc->place.name == nullptr) continue;
      const std::string& name = *doc->place.name;
      DocSyncState& ds = state.docState(*doc, name);
      if (!std::binary_search(visited.begin(), visited.end(), doc)) {
        ds.listedUnsettled = true;  // a state made anew must not list itself twice
        folderGenerateDoc(state, *doc, name, peerEmpty, total);
      }
      if (doc->syncSettled(ds)) {
        ds.listedUnsettled = false;
        continue;
      }
      ds.listedUnsettled = true;
      if (kept != i) state.unsettled[kept] = std::move(state.unsettled[i]);
      ++kept;
    }
    // Names listed while this walk ran stay after the kept ones.
    state.unsettled.erase(state.unsettled.begin() + static_cast<ptrdiff_t>(kept),
                          state.unsettled.begin() + static_cast<ptrdiff_t>(listed));
    visited.clear();
  }
  if (tree || !entries.empty()) {
    Bytes treeBytes;
    if (tree) treeBytes = encodeMstSyncMessage(*tree);
    out.reserve(total + treeBytes.size() + docs.size());
    out.push_back(kFolderMessageType);
    folderWriteBytes(out, treeBytes.data(), treeBytes.size());
    writeUleb128(out, entries.size());
    static const MstEntry kNoEntry;
    size_t start = 0;
    for (const CollectionSyncState::PendingEntry& e : entries) {
      const MstEntry& entry = e.entry != nullptr ? *e.entry : kNoEntry;
      folderWriteString(out, *e.name);
      writeUleb128(out, entry.version);
      folderWriteString(out, entry.value);
      folderWriteBytes(out, docs.data() + start, e.docEnd - start);
      start = e.docEnd;
    }
  }
  entries.clear();
  // A first exchange of a whole collection leaves large buffers: not kept.
  if (docs.capacity() > (size_t{1} << 20)) Bytes().swap(docs);
  if (entries.capacity() > 4096) std::vector<CollectionSyncState::PendingEntry>().swap(entries);
}

namespace {

// Asks for a document's sync state with this peer (stage 1) and the lists
// it points to (stage 2), when the document's record knows the state.
void folderPrefetchState(CollectionSyncState& state, const Document& doc, int stage) {
  const uint64_t stamp = state.docStates.stamp();
  for (const DocPlace::PeerState& known : doc.place.peerStates) {
    if (known.table != &state.docStates || known.stamp != stamp) continue;
    const DocSyncState* s = known.state;
    if (stage == 1) {
      const char* p = reinterpret_cast<const char*>(s);
      for (size_t i = 0; i < sizeof(DocSyncState); i += 64) __builtin_prefetch(p + i);
    } else {
      __builtin_prefetch(s->sharedHeads.data());
      __builtin_prefetch(s->lastSentHeads.data());
      __builtin_prefetch(s->sentFrontier.data());
      __builtin_prefetch(s->lastSentNeeds.data());
      __builtin_prefetch(s->probeHeads.data());
      if (s->theirHeads) __builtin_prefetch(s->theirHeads->data());
      if (s->theirNeed) __builtin_prefetch(s->theirNeed->data());
      if (s->theirHave && !s->theirHave->empty()) {
        __builtin_prefetch(s->theirHave->data());
      }
    }
  }
}

// Documents of the entries a few places ahead of the one being processed,
// fetched in stages so that each stage reads only what the previous one
// brought in: a message's documents are cold in a large collection, and
// one after the other each waited for memory a dozen times. Entries may
// create or destroy documents (and their callbacks anything), so a slot is
// good only while the collection's generation is the one it was made at.
class FolderPrefetch {
 public:
  static constexpr size_t kAhead = 3;

  FolderPrefetch(CollectionSyncState& state, const std::vector<FolderEntry>& entries)
      : state_(state), entries_(entries) {
    for (size_t j = 0; j < kAhead && j < entries.size(); ++j) look(j);
  }

  // Called before entry i is processed.
  void advance(size_t i) {
    MstCollection& c = state_.collection;
    if (c.generation != generation_) {
      for (Slot& s : slots_) s = Slot{};
      generation_ = c.generation;
      return;
    }
    if (i + kAhead < entries_.size()) look(i + kAhead);
    if (Slot& s = slots_[(i + 2) % kSlots]; s.doc != nullptr && s.index == i + 2) {
      s.doc->prefetch(1);
      folderPrefetchState(state_, *s.doc, 1);
    }
    if (Slot& s = slots_[(i + 1) % kSlots]; s.doc != nullptr && s.index == i + 1) {
      s.doc->prefetch(2);
      folderPrefetchState(state_, *s.doc, 2);
    }
  }

 private:
  static constexpr size_t kSlots = kAhead + 1;
  struct Slot {
    Document* doc = nullptr;
    size_t index = 0;
  };

  void look(size_t j) {
    MstCollection& c = state_.collection;
    generation_ = c.generation;
    Document* doc = c.document(entries_[j].name);
    slots_[j % kSlots] = Slot{doc, j};
    if (doc != nullptr) doc->prefetch(0);
  }

  CollectionSyncState& state_;
  const std::vector<FolderEntry>& entries_;
  Slot slots_[kSlots];
  uint64_t generation_ = 0;
};

}  // namespace

namespace {

// A patch of a detached document, held until the document is in the
// collection and its creation has been reported.
struct FolderHeldPatch {
  Path path;
  int kind;
  Value value;
};

// The first pass over a message's entries: every entry that brings a new
// document (a name the collection lacks, or a newer entry that replaces
// one) gets a detached document fed its part, and a later entry of the same
// name and tree entry feeds that document too (it is marked with the
// document's index in `fedInto`). Nothing of the collection changes. 0, or
// the code of the first part a new document refused.
int folderDetachNew(CollectionSyncState& state, std::vector<FolderEntry>& entries,
                    DetachedDocuments& detached, std::vector<size_t>& fedInto,
                    std::vector<std::vector<FolderHeldPatch>>& held) {
  MstCollection& c = state.collection;
  for (size_t i = 0; i < entries.size(); ++i) {
    FolderEntry& e = entries[i];
    size_t d = detached.latest(e.name);
    if (d != DetachedDocuments::kNone) {
      // Once taken, the earlier document holds this entry or an older one.
      if (e.entry < detached[d].entry) continue;
      if (!(e.entry == detached[d].entry)) d = DetachedDocuments::kNone;
    } else {
      Document* doc = c.document(e.name);
      const MstEntry* live = doc != nullptr ? c.liveEntry(*doc) : nullptr;
      if (live != nullptr && *live == e.entry) continue;
      if (!c.tree.wouldStore(e.name, e.entry, &c)) continue;
    }
    if (d == DetachedDocuments::kNone) {
      d = detached.add(c, e.name, e.entry);
      detached[d].state = state.freshDocState();
      held.emplace_back();
    }
    if (fedInto.empty()) fedInto.assign(entries.size(), DetachedDocuments::kNone);
    fedInto[i] = d;
    DetachedDocuments::Detached& target = detached[d];
    Document& doc = target.node.mapped();
    std::optional<PatchSink> sink;
    if (c.eventCallback() && (c.readAll || doc.initialized())) {
      std::vector<FolderHeldPatch>& patches = held[d];
      sink.emplace(e.name, [&patches](const std::string&, const Path& path, int kind, const Value& value) {
        patches.push_back(FolderHeldPatch{path, kind, value});
      });
    }
    const int code =
        doc.receiveSyncMessage(target.state, std::move(e.message), &target.changed, sink ? &*sink : nullptr);
    if (code != 0) {
      CRDT_LOG(kCrdtError) << c.label << " process doc sync failed: " << e.name;
      return code;
    }
  }
  return 0;
}

// Where a document of the collection stands after one entry was applied:
// the entry's changes touch it, or an unchanged one is offered again.
void folderAfterEntry(CollectionSyncState& state, Document& doc, const std::string& name, bool changed) {
  MstCollection& c = state.collection;
  if (changed) {
    c.touch(doc, name, c.watchersOf(name));
  } else if (const uint64_t seq = c.sequenceOf(doc); seq > 0) {
    state.lastSeq = std::min(state.lastSeq, seq - 1);
  }
}

// Offers the detached documents to the collection for as long as it lives,
// so that a document created for one of their names takes it.
class FolderOffer {
 public:
  FolderOffer(MstCollection& collection, DetachedDocuments& detached) : collection_(collection) {
    collection_.offerDetached(&detached);
  }
  ~FolderOffer() { collection_.offerDetached(nullptr); }
  FolderOffer(const FolderOffer&) = delete;
  FolderOffer& operator=(const FolderOffer&) = delete;

 private:
  MstCollection& collection_;
};

// The second pass: entries in order. A detached document goes in with its
// entry, its sync state and its held patches; other entries are applied to
// the collection's documents as they come.
int folderApplyEntries(CollectionSyncState& state, std::vector<FolderEntry>& entries,
                       DetachedDocuments& detached, const std::vector<size_t>& fedInto,
                       std::vector<std::vector<FolderHeldPatch>>& held) {
  MstCollection& c = state.collection;
  FolderPrefetch ahead(state, entries);
  for (size_t i = 0; i < entries.size(); ++i) {
    ahead.advance(i);
    FolderEntry& e = entries[i];
    if (!fedInto.empty() && fedInto[i] != DetachedDocuments::kNone) {
      const size_t index = fedInto[i];
      DetachedDocuments::Detached& d = detached[index];
      // Settled by its first entry; the later ones were fed into it already.
      if (d.settled) continue;
      d.settled = true;
      // The tree's full state may have brought it in before the entries.
      if (d.taken == nullptr) c.tree.putIfNewer(e.name, e.entry.version, e.entry.value, &c);
      Document* doc = c.document(e.name);
      if (doc == nullptr || doc != d.taken || doc->place.generation != d.takenGeneration) continue;
      state.docState(*doc, e.name) = std::move(d.state);
      const size_t patches = held[index].size();
      if (c.eventCallback()) {
        for (const FolderHeldPatch& p : held[index]) c.eventCallback()(e.name, p.path, p.kind, p.value);
        // A callback may have replaced or removed it.
        doc = c.document(e.name);
        if (doc == nullptr || doc != d.taken || doc->place.generation != d.takenGeneration) continue;
      }
      folderAfterEntry(state, *doc, e.name, d.changed);
      if (c.eventCallback()) {
        if (doc->initialized()) c.report(e.name, kCollectionDocInitialized);
        if (d.changed && patches > 0) c.report(e.name, kCollectionDocChanged);
      }
      continue;
    }
    // An entry the tree already holds changes nothing there: the document's
    // record answers that without a lookup in the tree.
    Document* doc = c.document(e.name);
    const MstEntry* live = doc != nullptr ? c.liveEntry(*doc) : nullptr;
    if (live == nullptr || *live != e.entry) {
      if (!c.tree.putIfNewer(e.name, e.entry.version, e.entry.value, &c)) continue;
      // A name the collection does not accept has no document.
      doc = c.document(e.name);
    }
    if (doc == nullptr) continue;
    const bool wasInitialized = doc->initialized();
    DocSyncState& ds = state.docState(*doc, e.name);
    size_t patches = 0;
    std::optional<PatchSink> sink;
    if (c.eventCallback() && (c.readAll || wasInitialized)) {
      sink.emplace(e.name, [&c, &patches](const std::string& docName, const Path& path, int kind,
                                         const Value& value) {
        ++patches;
        c.eventCallback()(docName, path, kind, value);
      });
    }
    bool changed = false;
    const int code =
        doc->receiveSyncMessage(ds, std::move(e.message), &changed, sink ? &*sink : nullptr);
    folderAfterEntry(state, *doc, e.name, changed);
    if (c.eventCallback()) {
      if (!wasInitialized && doc->initialized()) c.report(e.name, kCollectionDocInitialized);
      if (changed && (wasInitialized || c.readAll) && patches > 0) {
        c.report(e.name, kCollectionDocChanged);
      }
    }
    if (code != 0) {
      CRDT_LOG(kCrdtError) << c.label << " process doc sync failed: " << e.name;
      return code;
    }
  }
  return 0;
}

}  // namespace

namespace {

// A tree part that only offers names this collection refuses leaves the
// roots as they were; answering it would start the same round again, and
// the two sides would trade those names for ever. The round ends instead.
void folderEndRefusedRound(CollectionSyncState& state, const MstSyncMessage& m) {
  MstCollection& c = state.collection;
  MstPeerState& s = state.treeState;
  if (!s.roundInProgress || !s.pendingReply || !m.nodes.empty() || !m.requests.empty() ||
      (m.liveEntries.empty() && m.tombstones.empty())) {
    return;
  }
  for (const auto& [name, e] : m.liveEntries) {
    if (c.accepts(name)) return;
  }
  for (const auto& [name, e] : m.tombstones) {
    if (c.accepts(name)) return;
  }
  const MstSyncMessage& reply = *s.pendingReply;
  if (!reply.liveEntries.empty() || !reply.tombstones.empty() || !reply.requests.empty()) return;
  s.roundInProgress = false;
  s.pendingReply.reset();
}

}  // namespace

int processFolderEntries(CollectionSyncState& state, std::vector<FolderEntry>& entries) {
  DetachedDocuments detached;
  std::vector<size_t> fedInto;
  std::vector<std::vector<FolderHeldPatch>> held;
  if (const int code = folderDetachNew(state, entries, detached, fedInto, held); code != 0) return code;
  const FolderOffer offer(state.collection, detached);
  return folderApplyEntries(state, entries, detached, fedInto, held);
}

int receiveFolderMessage(CollectionSyncState& state, const uint8_t* data, size_t size) {
  MstCollection& c = state.collection;
  if (size == 0) return kFolderUndecodable;
  if (data[0] != kFolderMessageType) {
    CRDT_LOG(kCrdtError) << c.label << " coll msg type does not match!";
    return kFolderUndecodable;
  }
  // The entries take the peer's reused storage and give it back on every
  // way out, emptied.
  struct EntryStorage {
    std::vector<FolderEntry>& keep;
    FolderMessage message;
    explicit EntryStorage(std::vector<FolderEntry>& k) : keep(k) { message.entries.swap(keep); }
    ~EntryStorage() {
      message.entries.clear();
      if (message.entries.capacity() <= 4096) message.entries.swap(keep);
    }
    EntryStorage(const EntryStorage&) = delete;
    EntryStorage& operator=(const EntryStorage&) = delete;
  } storage(state.receiveScratch);
  FolderMessage* message = &storage.message;
  if (!folderDecodeInto(data + 1, size - 1, *message)) return kFolderUndecodable;
  // New documents are fed aside first: a part one of them refuses refuses
  // the message before anything of it is applied.
  DetachedDocuments detached;
  std::vector<size_t> fedInto;
  std::vector<std::vector<FolderHeldPatch>> held;
  if (const int code = folderDetachNew(state, message->entries, detached, fedInto, held); code != 0) {
    return code;
  }
  const FolderOffer offer(c, detached);
  int entriesCode = 0;
  bool entriesDone = false;
  if (!message->tree || message->tree->fullStateFloor == 0) {
    entriesCode = folderApplyEntries(state, message->entries, detached, fedInto, held);
    entriesDone = true;
    // Nor does a refused message's tree part go further.
    if (entriesCode != 0) return entriesCode;
  }
  if (!message->tree) {
    if (message->entries.empty()) {
      CRDT_LOG(kCrdtError) << c.label << " recv err msg";
      return kFolderEmpty;
    }
  } else {
    MstApplyResult applied = c.tree.applyMessage(*message->tree, &c);
    int code = 0;
    if (applied.status == 0) {
      if (applied.reply) {
        c.tree.receiveMessage(state.treeState, *message->tree, std::move(*applied.reply));
        folderEndRefusedRound(state, *message->tree);
      }
      state.treeState.quietPolls = 0;
      state.treeState.retryAfter = kMstFirstRetryPolls;
    } else {
      state.treeState.roundInProgress = false;
      code = applied.status;
    }
    if (code != 0) {
      CRDT_LOG(kCrdtError) << c.label << " process folder sync failed: " << code;
      return code;
    }
    if (!entriesDone) entriesCode = folderApplyEntries(state, message->entries, detached, fedInto, held);
  }
  if (entriesCode != 0) return entriesCode;
  if (!c.initialized()) {
    if (!state.initialNames) {
      state.initialNames.emplace();
      std::string names;
      for (const FolderEntry& e : message->entries) {
        // A refused name never gets a document and could never complete.
        if (!c.accepts(e.name)) continue;
        state.initialNames->insert(e.name);
        names += e.name + ", ";
      }
      CRDT_LOG(kCrdtInfo) << c.label << " initial docs: " << names;
    }
    const bool ready = std::all_of(state.initialNames->begin(), state.initialNames->end(),
                                   [&c](const std::string& name) {
                                     const Document* doc = c.document(name);
                                     return doc != nullptr && doc->initialized();
                                   });
    if (ready) {
      CRDT_LOG(kCrdtInfo) << c.label << " initialized: " << c.actorId;
      c.finishInitialization();
    }
  }
  return 0;
}

}  // namespace zorva::crdt
