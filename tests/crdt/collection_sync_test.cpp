// Collection sync: the type-69 message, its failures, and collections that
// converge through a service replica.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "collection_test_support.h"
#include "crdt/collection.h"
#include "crdt/collection_sync.h"
#include "crdt/transaction.h"
#include "crdt_test_support.h"
#include "sync_test_support.h"

namespace crdt_test {
namespace {

using zorva::crdt::CollectionSyncState;
using zorva::crdt::decodeFolderMessage;
using zorva::crdt::FolderMessage;
using zorva::crdt::generateFolderMessage;
using zorva::crdt::kRootObj;
using zorva::crdt::MstCollection;
using zorva::crdt::MstEntry;
using zorva::crdt::receiveFolderMessage;
using zorva::crdt::ScalarValue;
using zorva::crdt::Transaction;

int receive(CollectionSyncState& s, const Bytes& bytes) {
  return receiveFolderMessage(s, bytes.data(), bytes.size());
}

// A collection "src" with two documents and a state towards a peer known
// empty, whose first message carries a tree part and both entries.
struct Sender {
  Sender() : c("A", "src"), peer(c, "dst") {
    c.setReadAll(true);
    c.markInitialized();
    putInt(createLocal(c, "a"), "k", 1);
    putInt(createLocal(c, "b"), "k", 2);
    peer.markPeerTreeEmpty();
  }
  MstCollection c;
  CollectionSyncState peer;
};

TEST(FolderMessage, EmptyMessageIsRefusedWith12) {
  MstCollection c("A", "c");
  CollectionSyncState s(c, "p");
  LogRecorder logs;
  EXPECT_EQ(receive(s, hex("45 00 00")), 12);
  ASSERT_EQ(logs.texts().size(), 1u);
  EXPECT_EQ(logs.texts()[0], "c recv err msg");
  EXPECT_EQ(logs.levels[0], 3);
}

TEST(FolderMessage, WrongTypeOrEmptyInputReturns9) {
  MstCollection c("A", "c");
  CollectionSyncState s(c, "p");
  LogRecorder logs;
  EXPECT_EQ(receive(s, hex("42 00 00")), 9);
  ASSERT_EQ(logs.texts().size(), 1u);
  EXPECT_EQ(logs.texts()[0], "c coll msg type does not match!");
  EXPECT_EQ(receive(s, Bytes{}), 9);
  // A tree length past the end, an entry count past the end.
  EXPECT_EQ(receive(s, hex("45 05 00")), 9);
  EXPECT_EQ(receive(s, hex("45 00 03 01 61")), 9);
}

TEST(FolderMessage, RoundTripAndEveryStrictPrefixFails) {
  Sender src;
  const Bytes bytes = generateFolderMessage(src.peer);
  ASSERT_FALSE(bytes.empty());
  std::optional<FolderMessage> m = decodeFolderMessage(bytes.data() + 1, bytes.size() - 1);
  ASSERT_TRUE(m.has_value());
  ASSERT_TRUE(m->tree.has_value());
  EXPECT_EQ(m->tree->liveEntries.size(), 2u);
  ASSERT_EQ(m->entries.size(), 2u);
  EXPECT_EQ(zorva::crdt::encodeFolderMessage(*m), bytes);

  MstCollection dst("B", "dst");
  dst.setReadAll(true);
  CollectionSyncState s(dst, "src");
  for (size_t n = 1; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(receiveFolderMessage(s, bytes.data(), n), 9);
    EXPECT_FALSE(dst.tree.rootHash().has_value());
    EXPECT_TRUE(dst.documents.empty());
    EXPECT_FALSE(s.initialNames.has_value());
  }
  EXPECT_EQ(receive(s, bytes), 0);
  EXPECT_EQ(CollectionStar::differenceOf(src.c, dst), "");
  EXPECT_TRUE(dst.initialized());
}

TEST(CrdtCollectionSync, NothingToSayGivesAnEmptyMessage) {
  Sender src;
  ASSERT_FALSE(generateFolderMessage(src.peer).empty());
  src.peer.treeState.roundInProgress = false;
  EXPECT_TRUE(generateFolderMessage(src.peer).empty());
}

// A message generated into the caller's buffer replaces what the buffer
// held, keeps its storage, and leaves it empty when there is nothing to say.
TEST(CrdtCollectionSync, MessageIntoACallersBufferReplacesItsContent) {
  Sender src;
  Bytes buffer(5000, 0xEE);
  const uint8_t* storage = buffer.data();
  generateFolderMessage(src.peer, buffer);
  EXPECT_EQ(buffer.data(), storage);
  ASSERT_FALSE(buffer.empty());
  EXPECT_EQ(buffer[0], zorva::crdt::kFolderMessageType);
  std::optional<FolderMessage> m = decodeFolderMessage(buffer.data() + 1, buffer.size() - 1);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->entries.size(), 2u);

  src.peer.treeState.roundInProgress = false;
  generateFolderMessage(src.peer, buffer);
  EXPECT_TRUE(buffer.empty());
  // The peer never answered: the next call repeats what may have been lost.
  EXPECT_FALSE(generateFolderMessage(src.peer).empty());

  putInt(*src.c.document("a"), "k", 3);
  src.c.touch(*src.c.document("a"), "a", {});
  generateFolderMessage(src.peer, buffer);
  EXPECT_EQ(buffer.data(), storage);
  m = decodeFolderMessage(buffer.data() + 1, buffer.size() - 1);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->entries.size(), 1u);
  EXPECT_EQ(m->entries[0].name, "a");
}

TEST(CrdtCollectionSync, PeerKnownEmptyReceivesEverything) {
  Sender src;
  src.c.tree.removeLocal("gone", "");
  const Bytes bytes = generateFolderMessage(src.peer);
  std::optional<FolderMessage> m = decodeFolderMessage(bytes.data() + 1, bytes.size() - 1);
  ASSERT_TRUE(m && m->tree);
  EXPECT_EQ(m->tree->liveEntries.size(), 2u);
  EXPECT_EQ(m->tree->tombstones.size(), 1u);
  EXPECT_EQ(m->tree->fullStateFloor, 0u);
  // Each document sends its whole history to a peer known empty.
  for (const auto& e : m->entries) EXPECT_EQ(e.message.changes.size(), 1u) << e.name;
}

// Generated messages are written straight from each document's message as
// it is made; they must be exactly the codec's encoding of what they carry:
// with a tree part, without one, and for a document the tree has no entry
// for.
TEST(CrdtCollectionSync, GeneratedMessagesAreTheCodecsEncoding) {
  Sender src;
  auto expectCodecBytes = [](const Bytes& bytes, size_t entries, bool tree) {
    ASSERT_FALSE(bytes.empty());
    std::optional<FolderMessage> m = decodeFolderMessage(bytes.data() + 1, bytes.size() - 1);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->entries.size(), entries);
    EXPECT_EQ(m->tree.has_value(), tree);
    EXPECT_EQ(zorva::crdt::encodeFolderMessage(*m), bytes);
  };
  expectCodecBytes(generateFolderMessage(src.peer), 2, true);
  src.peer.treeState.roundInProgress = false;
  // Documents edited since, one of them without a tree entry.
  for (int i = 0; i < 3; ++i) putInt(*src.c.document("a"), "k", 10 + i);
  src.c.touch(*src.c.document("a"), "a", {});
  putInt(*src.c.document("b"), "j", 5);
  src.c.touch(*src.c.document("b"), "b", {});
  zorva::crdt::Document& loose = src.c.createDocument("loose");
  putInt(loose, "k", 7);
  src.c.touch(loose, "loose", {});
  ASSERT_EQ(src.c.tree.entryOf(false, "loose"), nullptr);
  const Bytes bytes = generateFolderMessage(src.peer);
  expectCodecBytes(bytes, 3, false);
  std::optional<FolderMessage> m = decodeFolderMessage(bytes.data() + 1, bytes.size() - 1);
  ASSERT_TRUE(m);
  // Newest touch first, and no tree entry is an empty one.
  EXPECT_EQ(m->entries[0].name, "loose");
  EXPECT_EQ(m->entries[0].entry, MstEntry{});
  EXPECT_EQ(m->entries[1].name, "b");
  EXPECT_EQ(m->entries[2].name, "a");
}

TEST(CrdtCollectionSync, OlderEntryIsSkippedAndUnchangedDocumentOfferedAgain) {
  Sender src;
  Bytes first = generateFolderMessage(src.peer);
  MstCollection dst("B", "dst");
  dst.setReadAll(true);
  CollectionSyncState s(dst, "src");
  // dst already holds a newer "a" of its own.
  dst.tree.put("a", MstEntry{50, ""}, &dst);
  putInt(*dst.document("a"), "mine", 9);
  std::optional<FolderMessage> m = decodeFolderMessage(first.data() + 1, first.size() - 1);
  ASSERT_TRUE(m);
  m->tree.reset();
  ASSERT_EQ(zorva::crdt::processFolderEntries(s, m->entries), 0);
  EXPECT_EQ(dump(rootOf(*dst.document("a"))), "{mine:9,}");
  EXPECT_EQ(dump(rootOf(*dst.document("b"))), "{k:2,}");

  // A message that leaves a document unchanged lowers lastSeq below it.
  s.lastSeq = dst.changes().sequence();
  const uint64_t seqB = dst.sequenceOf(*dst.document("b"));
  std::vector<zorva::crdt::FolderEntry> again;
  again.push_back(zorva::crdt::FolderEntry{"b", *dst.tree.entryOf(false, "b"), {}});
  again.back().message = *dst.document("b")->generateSyncMessage(s.docState("b"));
  zorva::crdt::processFolderEntries(s, again);
  EXPECT_EQ(s.lastSeq, seqB - 1);
}

TEST(CrdtCollectionSync, FullStateFloorAppliesBeforeTheEntries) {
  Sender src;
  zorva::crdt::DocSyncState fresh;
  zorva::crdt::Document::markPeerEmpty(fresh);
  std::optional<zorva::crdt::DocSyncMessage> doc = src.c.document("b")->generateSyncMessage(fresh);
  ASSERT_TRUE(doc);
  for (uint64_t floor : {0u, 5u}) {
    SCOPED_TRACE(floor);
    FolderMessage m;
    m.tree.emplace();
    m.tree->clock = 5;
    m.tree->fullStateFloor = floor;
    m.entries.push_back(zorva::crdt::FolderEntry{"b", MstEntry{3, ""}, *doc});
    MstCollection dst("B", "dst");
    dst.setReadAll(true);
    CollectionSyncState s(dst, "src");
    EXPECT_EQ(receive(s, zorva::crdt::encodeFolderMessage(m)), 0);
    // A full state raises the outdated floor past the entry's version first.
    EXPECT_EQ(dst.document("b") != nullptr, floor == 0);
  }
}

// What a message may leave in a collection that accepts names from "a" on.
struct Receiver {
  Receiver() : c("A", "c"), s(c, "p") { c.addReadableInterval("a", "\x7f"); }
  bool untouched() {
    return c.documents.empty() && c.tree.live.empty() && c.tree.tombstones.empty() &&
           !c.tree.rootHash() && !c.tree.tombstoneRootHash() && c.changes().empty();
  }
  MstCollection c;
  CollectionSyncState s;
};

// A document message that a new document refuses (changes it cannot apply
// while it has no common point with the peer) refuses the whole message, and
// the collection holds nothing of it: no document, no tree entry, nothing of
// a valid entry before it or of the tree part.
TEST(CrdtCollectionSync, MessageRefusedByANewDocumentLeavesNoTrace) {
  const Bytes refused = hex(
      "4500010261620200ff004201d04aacab7d1aa47114573d089683396e59b90095f7a0536eb683253086000283"
      "01856f5459bc11061309151134034200150534014209560b57107002000c0004070000a7000000ffff000000"
      "6e016302000000000000000000000000ffffffffffffffffffffffffff7e00017f017f03007fffff7e00017f"
      "017f03007f");
  {
    Receiver r;
    EXPECT_EQ(receive(r.s, refused), 12);
    EXPECT_TRUE(r.untouched());
    EXPECT_EQ(r.c.generation, 0u);
  }
  std::optional<FolderMessage> bad = decodeFolderMessage(refused.data() + 1, refused.size() - 1);
  ASSERT_TRUE(bad && bad->entries.size() == 1);
  Sender src;
  const Bytes whole = generateFolderMessage(src.peer);
  std::optional<FolderMessage> good = decodeFolderMessage(whole.data() + 1, whole.size() - 1);
  ASSERT_TRUE(good && good->tree && good->entries.size() == 2);
  struct Case {
    const char* what;
    bool tree;
    uint64_t floor;
  };
  for (const Case& k : {Case{"entries only", false, 0}, Case{"with the tree part", true, 0},
                        Case{"with a full state", true, 1}}) {
    SCOPED_TRACE(k.what);
    // Two valid new documents, then the refused one.
    FolderMessage m;
    if (k.tree) {
      m.tree = good->tree;
      m.tree->fullStateFloor = k.floor;
    }
    m.entries = good->entries;
    m.entries.push_back(bad->entries[0]);
    Receiver r;
    r.c.markInitialized();
    EventLog events(r.c);
    EXPECT_EQ(receive(r.s, zorva::crdt::encodeFolderMessage(m)), 12);
    EXPECT_TRUE(r.untouched());
    EXPECT_TRUE(events.kinds.empty());
    // The same message without the refused entry is taken whole.
    m.entries.pop_back();
    EXPECT_EQ(receive(r.s, zorva::crdt::encodeFolderMessage(m)), 0);
    EXPECT_EQ(r.c.documents.size(), 2u);
    ASSERT_NE(r.c.document("b"), nullptr);
    EXPECT_EQ(stateOf(*r.c.document("b")), stateOf(*src.c.document("b")));
    EXPECT_EQ(r.c.tree.checkInvariantsForTest(), "");
  }
}

// A full-state floor above the sender's clock would raise the receiver's
// outdated floor past the versions of the names it creates itself: the
// message is refused whole, and the exchange that follows keeps them.
TEST(CrdtCollectionSync, FullStateFloorAboveTheSendersClockIsRefused) {
  MstCollection a("A", "a");
  MstCollection b("B", "b");
  for (MstCollection* c : {&a, &b}) c->setReadAll(true);
  a.markInitialized();
  putInt(createLocal(a, "d"), "k", 1);
  putInt(createLocal(a, "a"), "k", 2);
  CollectionSyncState toB(a, "b");
  CollectionSyncState toA(b, "a");
  toB.markPeerTreeEmpty();
  const Bytes first = generateFolderMessage(toB);
  // 45, the tree part's length, 52, its clock, its full-state floor.
  ASSERT_GT(first.size(), 4u);
  ASSERT_EQ(first[3], 2);
  ASSERT_EQ(first[4], 0);
  Bytes raised = first;
  raised[4] = 3;
  EXPECT_EQ(receive(toA, raised), 9);
  EXPECT_TRUE(b.documents.empty());
  EXPECT_FALSE(b.tree.rootHash());
  EXPECT_EQ(b.tree.outdatedFloor, 0u);

  putInt(createLocal(b, "b"), "k", 3);
  EXPECT_EQ(receive(toA, first), 0);
  for (int turn = 0; turn < 16; ++turn) {
    const Bytes toward_a = generateFolderMessage(toA);
    if (!toward_a.empty()) {
      EXPECT_EQ(receive(toB, toward_a), 0);
    }
    const Bytes toward_b = generateFolderMessage(toB);
    if (!toward_b.empty()) {
      EXPECT_EQ(receive(toA, toward_b), 0);
    }
    if (toward_a.empty() && toward_b.empty()) break;
  }
  EXPECT_NE(b.tree.entryOf(false, "b"), nullptr);
  EXPECT_EQ(b.tree.live.size(), 3u);
  EXPECT_EQ(a.tree.rootHash(), b.tree.rootHash());
  for (const char* name : {"a", "b", "d"}) {
    SCOPED_TRACE(name);
    ASSERT_NE(a.document(name), nullptr);
    ASSERT_NE(b.document(name), nullptr);
    EXPECT_EQ(stateOf(*a.document(name)), stateOf(*b.document(name)));
  }
}

// An entry taken from a message without a tree part moves the clock: the
// replica's next change to that name wins over it. Once, a removal made
// right after lost to the entry, and the document went while its live
// entry stayed.
TEST(CrdtCollectionSync, EntryWithoutTreePartMovesTheClock) {
  MstCollection a("A", "a");
  MstCollection b("B", "b");
  for (MstCollection* c : {&a, &b}) {
    c->setReadAll(true);
    c->markInitialized();
  }
  putInt(createLocal(a, "d"), "k", 1);
  putInt(createLocal(b, "c"), "k", 2);
  putInt(createLocal(b, "d"), "k", 3);
  CollectionSyncState toA(b, "a");
  CollectionSyncState toB(a, "b");
  const Bytes first = generateFolderMessage(toA);
  std::optional<FolderMessage> m = decodeFolderMessage(first.data() + 1, first.size() - 1);
  ASSERT_TRUE(m.has_value());
  m->tree.reset();
  EXPECT_EQ(receive(toB, zorva::crdt::encodeFolderMessage(*m)), 0);
  ASSERT_EQ(*a.tree.entryOf(false, "d"), (MstEntry{2, ""}));
  EXPECT_EQ(a.tree.clock, 2u);
  deleteLocal(a, "d");
  EXPECT_EQ(a.tree.entryOf(false, "d"), nullptr);
  ASSERT_NE(a.tree.entryOf(true, "d"), nullptr);
  EXPECT_EQ(a.tree.entryOf(true, "d")->version, 3u);
}

TEST(CrdtCollectionSync, UnacceptedNamesAreSkipped) {
  Sender src;
  const Bytes bytes = generateFolderMessage(src.peer);
  MstCollection dst("B", "dst");
  dst.addReadableName("b");
  CollectionSyncState s(dst, "src");
  EXPECT_EQ(receive(s, bytes), 0);
  EXPECT_EQ(dst.document("a"), nullptr);
  ASSERT_NE(dst.document("b"), nullptr);
  EXPECT_EQ(dump(rootOf(*dst.document("b"))), "{k:2,}");
}

TEST(CrdtCollectionSync, TreePartWithoutEntriesInitialises) {
  MstCollection src("A", "src");
  src.markInitialized();
  CollectionSyncState out(src, "dst");
  MstCollection dst("B", "dst");
  dst.setReadAll(true);
  int calls = 0;
  dst.setInitializedCallback([&calls](int) { ++calls; });
  CollectionSyncState in(dst, "src");
  LogRecorder logs;
  const Bytes bytes = generateFolderMessage(out);
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(receive(in, bytes), 0);
  EXPECT_TRUE(dst.initialized());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(in.initialNames.has_value());
  const std::vector<std::string> t = logs.texts();
  EXPECT_NE(std::find(t.begin(), t.end(), "dst initial docs: "), t.end());
  EXPECT_NE(std::find(t.begin(), t.end(), "dst initialized: B"), t.end());
}

TEST(CrdtCollectionSync, ResetForgetsAllButThePurgeFloor) {
  Sender src;
  generateFolderMessage(src.peer);
  src.peer.treeState.peerPurgeFloor = 4;
  src.peer.initialNames.emplace();
  LogRecorder logs;
  src.peer.reset();
  EXPECT_EQ(logs.texts().at(0), "reset state: src, dst");
  EXPECT_EQ(src.peer.treeState.peerPurgeFloor, 4u);
  EXPECT_FALSE(src.peer.treeState.sentRoot.has_value());
  EXPECT_FALSE(src.peer.treeState.roundInProgress);
  EXPECT_EQ(src.peer.treeState.tombstoneSeq, 0u);
  EXPECT_TRUE(src.peer.docStates.empty());
  EXPECT_EQ(src.peer.lastSeq, 0u);
  EXPECT_FALSE(src.peer.initialNames.has_value());
}

void editRound(CollectionStar& star, int round) {
  auto& c0 = *star.collections[0];
  auto& c1 = *star.collections[1];
  if (round == 0) {
    putInt(createLocal(c0, "m"), "k", 1);
    Transaction tx(createLocal(c1, "l"));
    zorva::crdt::OpId list;
    ASSERT_EQ(tx.put(kRootObj, "items", zorva::crdt::kObjList, &list), 0);
    ASSERT_EQ(tx.insert(zorva::crdt::ObjId{list}, 0, ScalarValue{std::string("x")}), 0);
    ASSERT_EQ(tx.put(kRootObj, "n", ScalarValue{zorva::crdt::CounterValue{3}}), 0);
    ASSERT_TRUE(tx.commit());
    c1.touch(*c1.document("l"), "l", {});
  } else if (round == 1) {
    ASSERT_NE(c1.document("m"), nullptr);
    putInt(*c1.document("m"), "other", 2);
    c1.touch(*c1.document("m"), "m", {});
    Transaction tx(*c0.document("l"));
    ASSERT_EQ(tx.increment(kRootObj, "n", 4), 0);
    ASSERT_TRUE(tx.commit());
    c0.touch(*c0.document("l"), "l", {});
    putInt(createLocal(c0, "gone"), "k", 0);
  } else {
    deleteLocal(c1, "gone");
  }
}

TEST(CrdtCollectionSync, ClientsConvergeThroughTheService) {
  for (size_t clients : {2u, 3u}) {
    SCOPED_TRACE(clients);
    CollectionStar star(clients);
    for (int r = 0; r < 3; ++r) {
      editRound(star, r);
      ASSERT_NE(star.settle(), SIZE_MAX);
      ASSERT_EQ(star.difference(), "");
    }
    for (auto& c : star.collections) EXPECT_TRUE(c->initialized());
    EXPECT_EQ(star.service.documents.size(), 2u);
    EXPECT_EQ(dump(rootOf(*star.service.document("m"))), "{k:1,other:2,}");
    for (int code : star.codes) EXPECT_EQ(code, 0);
  }
}

void compactAll(CollectionStar& star) {
  star.service.compact();
  star.service.createCheckpoint();
  for (auto& c : star.collections) {
    c->compact();
    c->createCheckpoint();
  }
}

TEST(CrdtCollectionSync, LossyShuttleCompactionAndResetStillConverge) {
  zorva::fakes::CrdtShuttle::Options lossy;
  lossy.seed = 7;
  lossy.lossPercent = 10;
  lossy.duplicatePercent = 10;
  lossy.reorderPercent = 30;
  lossy.maxDelayRounds = 2;
  CollectionStar star(3, lossy);
  for (int r = 0; r < 3; ++r) {
    editRound(star, r);
    star.settle();
    compactAll(star);
    // The connection drops: whatever was lost is recovered by a resync.
    star.shuttle.flush();
    for (auto& s : star.toService) s->reset();
    for (auto& s : star.toClient) s->reset();
    ASSERT_NE(star.settle(), SIZE_MAX);
    ASSERT_EQ(star.difference(), "") << "round " << r;
  }
  EXPECT_EQ(dump(rootOf(*star.service.document("m"))), "{k:1,other:2,}");
  EXPECT_EQ(star.service.document("gone"), nullptr);
}

TEST(CrdtCollectionSync, EventsFollowCreationAndChanges) {
  CollectionStar star(2);
  star.settle();
  auto& watcher = *star.collections[1];
  ASSERT_TRUE(watcher.initialized());
  EventLog events(watcher);
  putInt(createLocal(*star.collections[0], "d"), "k", 1);
  star.settle();
  EXPECT_EQ(events.kinds, (std::vector<int>{4, 1, 6, 4, 1, 7, 9, 8}));
  events.clear();
  zorva::crdt::Document& d = *star.collections[0]->document("d");
  putInt(d, "k", 2);
  star.collections[0]->touch(d, "d", {});
  star.settle();
  EXPECT_EQ(events.kinds, (std::vector<int>{6, 4, 1, 7, 8}));
  events.clear();
  deleteLocal(*star.collections[0], "d");
  star.settle();
  EXPECT_EQ(events.kinds, (std::vector<int>{5, 2}));
  EXPECT_EQ(star.difference(), "");
}

// The receiver starts on a message's later documents before their turn. An
// event callback that destroys some of them while an earlier entry is
// applied must leave the rest of the message sound (the sanitizers watch
// every read): the destroyed documents stay gone, the others take their
// changes.
TEST(CrdtCollectionSync, CallbackDestroyingLaterDocumentsOfTheMessage) {
  MstCollection src("A", "src");
  MstCollection dst("B", "dst");
  for (MstCollection* c : {&src, &dst}) {
    c->setReadAll(true);
    c->markInitialized();
  }
  CollectionSyncState up(src, "dst");
  CollectionSyncState down(dst, "src");
  auto exchange = [&] {
    for (int turn = 0; turn < 16; ++turn) {
      const Bytes a = generateFolderMessage(up);
      if (!a.empty()) {
        ASSERT_EQ(receive(down, a), 0);
      }
      const Bytes b = generateFolderMessage(down);
      if (!b.empty()) {
        ASSERT_EQ(receive(up, b), 0);
      }
      if (a.empty() && b.empty()) return;
    }
    FAIL() << "no quiet exchange";
  };
  constexpr int kDocs = 8;
  for (int i = 0; i < kDocs; ++i) putInt(createLocal(src, "d" + std::to_string(i)), "k", i);
  exchange();
  ASSERT_EQ(dst.documents.size(), static_cast<size_t>(kDocs));

  for (int i = 0; i < kDocs; ++i) {
    const std::string name = "d" + std::to_string(i);
    putInt(*src.document(name), "k", 100 + i);
    src.touch(*src.document(name), name, {});
  }
  const Bytes bytes = generateFolderMessage(up);
  std::optional<FolderMessage> m = decodeFolderMessage(bytes.data() + 1, bytes.size() - 1);
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->entries.size(), static_cast<size_t>(kDocs));
  std::vector<std::string> order;
  for (const auto& e : m->entries) order.push_back(e.name);
  // When the first entry changes its document, the next three go.
  bool destroyed = false;
  dst.setEventCallback([&](const std::string& name, const zorva::crdt::Path&, int kind, const zorva::crdt::Value&) {
    if (destroyed || kind != zorva::crdt::kCollectionDocChanged || name != order[0]) return;
    destroyed = true;
    for (int j = 1; j <= 3; ++j) dst.destroyDocument(order[j]);
  });
  ASSERT_EQ(receive(down, bytes), 0);
  ASSERT_TRUE(destroyed);
  for (int j = 0; j < kDocs; ++j) {
    SCOPED_TRACE(order[j]);
    const zorva::crdt::Document* doc = dst.document(order[j]);
    if (j >= 1 && j <= 3) {
      EXPECT_EQ(doc, nullptr);
      continue;
    }
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(stateOf(*doc), stateOf(*src.document(order[j])));
  }
}

TEST(CrdtCollectionSync, ClientWithNarrowIntervalsReachesAQuietExchange) {
  CollectionStar star(1);
  putInt(createLocal(star.service, "x"), "k", 1);
  putInt(createLocal(star.service, "y"), "k", 2);
  MstCollection narrow("N", "narrow");
  narrow.addReadableName("y");
  int calls = 0;
  narrow.setInitializedCallback([&calls](int) { ++calls; });
  CollectionSyncState up(narrow, "svc");
  CollectionSyncState down(star.service, "narrow");
  size_t messages = 0;
  size_t lastSpoken = 0;
  const size_t rounds = 400;
  for (size_t r = 1; r <= rounds; ++r) {
    const Bytes a = generateFolderMessage(up);
    const Bytes b = generateFolderMessage(down);
    messages += !a.empty() + !b.empty();
    if (!a.empty() || !b.empty()) lastSpoken = r;
    if (!a.empty()) {
      EXPECT_EQ(receive(down, a), 0);
    }
    if (!b.empty()) {
      EXPECT_EQ(receive(up, b), 0);
    }
  }
  // The trees never agree on the names the client refuses; a round that
  // only offers those ends, the repeats that find nothing moved stop, and
  // the exchange goes quiet.
  EXPECT_LT(lastSpoken + 2 * zorva::crdt::kMstMaxRetryPolls, rounds);
  EXPECT_LT(messages, 120u);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(narrow.document("x"), nullptr);
  ASSERT_NE(narrow.document("y"), nullptr);
  EXPECT_EQ(dump(rootOf(*narrow.document("y"))), "{k:2,}");
}

// ---- Lossy links without a reconnect

uint32_t lossyCollectionSeeds() {
  const char* env = std::getenv("ZP_CRDT_LOSSY_SEEDS");
  return env ? static_cast<uint32_t>(std::atoi(env)) : 1000;
}

// Rounds until nothing has been said for longer than any repeat waits; the
// rounds taken, or SIZE_MAX past limit.
size_t lossySettle(CollectionStar& star, size_t limit = 1500) {
  const size_t quiet = std::max(zorva::crdt::kDocSyncMaxRetryPolls, zorva::crdt::kMstMaxRetryPolls);
  size_t silent = 0;
  for (size_t r = 1; r <= limit; ++r) {
    const size_t before = star.messages;
    star.round();
    silent = (star.messages == before && star.shuttle.idle()) ? silent + 1 : 0;
    if (silent > quiet) return r;
  }
  return SIZE_MAX;
}

// Client i creates the names i owns; anyone holding a document edits it.
void lossyCollectionEdits(CollectionStar& star, std::mt19937_64& rng, const std::vector<std::string>& names,
                          int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < star.collections.size(); ++i) {
      MstCollection& c = *star.collections[i];
      if (rng() % 2 != 0) continue;
      const std::string& name = names[rng() % names.size()];
      if (!c.accepts(name)) continue;
      zorva::crdt::Document* doc = c.document(name);
      if (doc == nullptr) {
        if (name[0] - 'a' != static_cast<int>(i % star.collections.size())) continue;
        doc = &createLocal(c, name);
      }
      putInt(*doc, std::string(1, static_cast<char>('k' + rng() % 4)), static_cast<int64_t>(rng() % 100));
      c.touch(*doc, name, c.watchersOf(name));
    }
    star.round();
  }
}

struct LossyCase {
  const char* what;
  size_t clients;
  // Client 0 reads only the names "a" and "b".
  bool refusing;
};

void lossyCollectionRun(const LossyCase& k, uint32_t seed, size_t& messages) {
  zorva::fakes::CrdtShuttle::Options lossy;
  lossy.seed = seed;
  lossy.lossPercent = 10;
  lossy.duplicatePercent = 5;
  lossy.reorderPercent = 20;
  lossy.maxDelayRounds = 2;
  CollectionStar star(k.clients, lossy);
  if (k.refusing) {
    star.collections[0]->setReadAll(false);
    star.collections[0]->addReadableName("a");
    star.collections[0]->addReadableName("b");
  }
  std::mt19937_64 rng(seed * 104729u + k.clients);
  // Names starting with a, b, c, d are created by clients 0, 1, 2, 3 and
  // edited by every client that reads them.
  const std::vector<std::string> names = {"a", "b", "c", "d", "a2", "b2", "c2", "d2"};
  lossyCollectionEdits(star, rng, names, 10);
  const size_t before = star.messages;
  ASSERT_NE(lossySettle(star), SIZE_MAX) << k.what << ", seed " << seed;
  messages += star.messages - before;
  for (int code : star.codes) ASSERT_EQ(code, 0) << k.what << ", seed " << seed;
  for (size_t i = 0; i < star.collections.size(); ++i) {
    MstCollection& c = *star.collections[i];
    if (!c.readAll) {
      // The refusing client holds exactly the names it reads, as the service does.
      for (auto& [name, doc] : star.service.documents) {
        zorva::crdt::Document* mine = c.document(name);
        ASSERT_EQ(mine != nullptr, c.accepts(name)) << k.what << ", seed " << seed << ": " << name;
        if (mine == nullptr) continue;
        ASSERT_EQ(mine->sortedHeads(), doc.sortedHeads()) << k.what << ", seed " << seed << ": " << name;
        ASSERT_EQ(stateOf(*mine), stateOf(doc)) << k.what << ", seed " << seed << ": " << name;
      }
      continue;
    }
    ASSERT_EQ(CollectionStar::differenceOf(c, star.service), "")
        << k.what << ", seed " << seed << ", client " << i;
  }
}

TEST(CollectionSyncLossyNoReconnect, ClientsAndAFourPeerDocumentConverge) {
  const LossyCase cases[] = {
      {"two clients", 2, false},
      {"four clients on every document", 4, false},
      {"a client refusing names", 3, true},
  };
  for (const LossyCase& k : cases) {
    size_t messages = 0;
    const uint32_t seeds = lossyCollectionSeeds();
    const char* from = std::getenv("ZP_CRDT_LOSSY_FROM");
    for (uint32_t seed = from ? static_cast<uint32_t>(std::atoi(from)) : 1; seed <= seeds; ++seed) {
      lossyCollectionRun(k, seed, messages);
      if (HasFailure()) return;
    }
    std::printf("%s: %.1f messages to quiescence on average\n", k.what,
                static_cast<double>(messages) / seeds);
  }
}

}  // namespace
}  // namespace crdt_test
