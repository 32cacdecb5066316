// The collection: which names it accepts, how tree puts and removals make
// and destroy documents, the change list, events and compaction.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "collection_test_support.h"
#include "crdt/collection.h"
#include "crdt/collection_sync.h"
#include "crdt_test_support.h"
#include "sync_test_support.h"

namespace crdt_test {
namespace {

using zorva::crdt::CollectionSyncState;
using zorva::crdt::MstCollection;
using zorva::crdt::MstEntry;

TEST(MstCollection, WithoutIntervalsEveryPutIsRefused) {
  MstCollection c("A", "c");
  c.tree.put("a", MstEntry{1, ""}, &c);
  c.tree.put("", MstEntry{1, ""}, &c);
  EXPECT_TRUE(c.documents.empty());
  EXPECT_EQ(c.tree.live.size(), 0u);
}

TEST(MstCollection, NameIntervalAcceptsExactlyThatName) {
  MstCollection c("A", "c");
  c.addReadableName("a");
  struct Case {
    std::string name;
    bool accepted;
  };
  const std::vector<Case> cases = {{"a", true}, {"aa", false}, {"b", false}, {"", false},
                                   {std::string("a\0", 2), false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(c.accepts(k.name), k.accepted);
    c.tree.put(k.name, MstEntry{1, "v"}, &c);
    EXPECT_EQ(c.document(k.name) != nullptr, k.accepted);
    EXPECT_EQ(c.tree.entryOf(false, k.name) != nullptr, k.accepted);
  }
}

TEST(MstCollection, NewerPutReportsBeforeAndAfterAndStartsEmpty) {
  MstCollection c("A", "c");
  c.setReadAll(true);
  c.markInitialized();
  EventLog events(c);
  c.tree.put("d", MstEntry{1, ""}, &c);
  putInt(*c.document("d"), "k", 5);
  ASSERT_EQ(c.document("d")->history().size(), 1u);
  events.clear();
  c.tree.put("d", MstEntry{2, ""}, &c);
  EXPECT_EQ(events.kinds, (std::vector<int>{4, 1}));
  ASSERT_NE(c.document("d"), nullptr);
  EXPECT_TRUE(c.document("d")->history().empty());
  EXPECT_EQ(c.document("d")->logLabel, "c/d ");
  // An equal or older entry changes nothing.
  events.clear();
  c.tree.put("d", MstEntry{1, ""}, &c);
  EXPECT_TRUE(events.kinds.empty());
}

TEST(MstCollection, RemovalReportsOnlyForAnExistingDocument) {
  MstCollection c("A", "c");
  c.addReadableName("d");
  c.markInitialized();
  EventLog events(c);
  c.tree.remove("x", MstEntry{1, ""}, &c);
  EXPECT_TRUE(events.kinds.empty());
  c.tree.put("d", MstEntry{1, ""}, &c);
  events.clear();
  c.tree.remove("d", MstEntry{2, ""}, &c);
  EXPECT_EQ(events.kinds, (std::vector<int>{5, 2}));
  EXPECT_EQ(c.document("d"), nullptr);
  EXPECT_TRUE(c.changes().nodes().empty());
}

TEST(MstCollection, TwoTouchesLeaveOneFrontNode) {
  MstCollection c("A", "c");
  c.setReadAll(true);
  c.tree.put("a", MstEntry{1, ""}, &c);
  c.tree.put("b", MstEntry{1, ""}, &c);
  zorva::crdt::Document& a = *c.document("a");
  c.touch(a, "a", {});
  c.touch(a, "a", {});
  const auto nodes = c.changes().nodes();
  ASSERT_EQ(nodes.size(), 2u);
  EXPECT_EQ(nodes.front().name, "a");
  EXPECT_EQ(nodes.front().seq, 4u);
  EXPECT_EQ(nodes.back().name, "b");
  EXPECT_EQ(c.sequenceOf(a), 4u);
  c.untouch(a, {});
  EXPECT_EQ(c.sequenceOf(a), 0u);
  EXPECT_EQ(c.changes().nodes().size(), 1u);
}

TEST(MstCollection, NothingIsCompactedBeforeInitialisation) {
  MstCollection c("A", "c");
  c.setReadAll(true);
  c.tree.put("a", MstEntry{1, ""}, &c);
  c.tree.remove("a", MstEntry{2, ""}, &c);
  c.tree.checkpoint();
  LogRecorder logs;
  c.compact();
  c.createCheckpoint();
  EXPECT_TRUE(logs.lines.empty());
  EXPECT_EQ(c.tree.tombstones.size(), 1u);
  EXPECT_EQ(c.tree.purgeFloor, 0u);

  c.markInitialized();
  c.compact();
  EXPECT_EQ(c.tree.tombstones.size(), 0u);
  logs.clear();
  c.createCheckpoint();
  ASSERT_FALSE(logs.texts().empty());
  EXPECT_EQ(logs.texts().front(), "c create checkpoint");
}

TEST(MstCollection, WithoutCallbackDocumentsAreMadeAndPeerStatesReset) {
  MstCollection c("A", "c");
  c.setReadAll(true);
  CollectionSyncState peer(c, "svc");
  peer.initialNames.emplace(std::set<std::string>{"a", "b"});
  c.tree.put("a", MstEntry{1, ""}, &c);
  ASSERT_NE(c.document("a"), nullptr);
  EXPECT_EQ(peer.docStates.at("a").peerLabel, "svc");
  EXPECT_EQ(*peer.initialNames, (std::set<std::string>{"b"}));
  peer.docStates.at("a").generation = 7;
  c.tree.put("a", MstEntry{2, ""}, &c);
  EXPECT_EQ(peer.docStates.at("a").generation, -1);
  c.tree.remove("a", MstEntry{3, ""}, &c);
  EXPECT_EQ(c.document("a"), nullptr);
  EXPECT_EQ(peer.docStates.count("a"), 0u);
}

// A document's sync state is held by reference while its message is applied,
// and an event callback may add or drop other names' states meanwhile.
TEST(MstCollection, PeerSyncStatesStayPutWhileOtherNamesComeAndGo) {
  MstCollection c("A", "c");
  CollectionSyncState peer(c, "svc");
  zorva::crdt::DocSyncState& a = peer.docState("a");
  a.generation = 5;
  for (int i = 0; i < 1000; ++i) peer.docState("n" + std::to_string(i));
  for (int i = 0; i < 1000; i += 3) peer.docStates.erase("n" + std::to_string(i));
  EXPECT_EQ(&peer.docState("a"), &a);
  EXPECT_EQ(a.generation, 5);
  EXPECT_EQ(a.peerLabel, "svc");
  EXPECT_EQ(peer.docStates.size(), 1u + 1000u - 334u);
  EXPECT_THROW(peer.docStates.at("n0"), std::out_of_range);
}

// The change list against a plain model: touches move a name to the front,
// removals drop it, and the order, sequence numbers and count survive the
// log being rewritten many times over.
TEST(MstCollection, ChangeListKeepsTouchOrderThroughRewrites) {
  MstCollection c("A", "c");
  c.setReadAll(true);
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) {
    names.push_back("d" + std::to_string(i));
    c.tree.put(names.back(), MstEntry{1, ""}, &c);
  }
  // Newest first, with each name's last sequence number.
  std::vector<std::pair<std::string, uint64_t>> model;
  for (auto it = names.rbegin(); it != names.rend(); ++it) model.emplace_back(*it, 0);
  for (const auto& node : c.changes().nodes()) {
    for (auto& [name, seq] : model) {
      if (name == node.name) seq = node.seq;
    }
  }
  uint64_t x = 12345;
  for (int step = 0; step < 3000; ++step) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    const std::string& name = names[(x >> 33) % names.size()];
    zorva::crdt::Document* doc = c.document(name);
    ASSERT_NE(doc, nullptr);
    std::erase_if(model, [&](const auto& m) { return m.first == name; });
    if ((x >> 20) % 7 == 0) {
      c.untouch(*doc, {});
      EXPECT_EQ(c.sequenceOf(*doc), 0u);
    } else {
      c.touch(*doc, name, {});
      model.emplace(model.begin(), name, c.changes().sequence());
      EXPECT_EQ(c.sequenceOf(*doc), c.changes().sequence());
    }
    if (step % 250 != 0) continue;
    const auto nodes = c.changes().nodes();
    ASSERT_EQ(nodes.size(), model.size());
    ASSERT_EQ(c.changes().size(), model.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
      EXPECT_EQ(nodes[i].name, model[i].first) << "at " << i << ", step " << step;
      EXPECT_EQ(nodes[i].seq, model[i].second);
      EXPECT_EQ(nodes[i].doc, c.document(model[i].first));
    }
  }
  // A removed document leaves nothing behind, not even after a rewrite.
  c.tree.remove(model.front().first, MstEntry{2, ""}, &c);
  for (int i = 0; i < 200; ++i) c.touch(*c.document(model.back().first), model.back().first, {});
  for (const auto& node : c.changes().nodes()) EXPECT_NE(node.name, model.front().first);
  EXPECT_EQ(c.changes().size(), model.size() - 1);
}

// A document's record remembers its peers' sync states; what it remembers
// must never outlive the state: a dropped or reset state, a third peer and
// a peer gone and replaced all lead back to the table.
TEST(MstCollection, RecordedSyncStatesNeverOutliveTheirTable) {
  MstCollection c("A", "c");
  c.setReadAll(true);
  c.tree.put("a", MstEntry{1, ""}, &c);
  c.tree.put("b", MstEntry{1, ""}, &c);
  zorva::crdt::Document& a = *c.document("a");
  auto p1 = std::make_unique<CollectionSyncState>(c, "p1");
  CollectionSyncState p2(c, "p2");
  CollectionSyncState p3(c, "p3");
  EXPECT_EQ(&p1->docState(a, "a"), &p1->docState("a"));
  EXPECT_EQ(&p2.docState(a, "a"), &p2.docState("a"));
  // A third peer takes a slot; each still gets its own state.
  EXPECT_EQ(&p3.docState(a, "a"), &p3.docState("a"));
  for (CollectionSyncState* p : {p1.get(), &p2, &p3}) {
    EXPECT_EQ(p->docState(a, "a").peerLabel, p->label);
    EXPECT_EQ(&p->docState(a, "a"), &p->docState("a"));
  }
  // Dropping another name's state, then this one's, then a reset.
  p2.docState(a, "a").generation = 9;
  p2.docStates.erase("b");
  EXPECT_EQ(p2.docState(a, "a").generation, 9);
  p2.docStates.erase("a");
  EXPECT_EQ(p2.docState(a, "a").generation, -1);
  EXPECT_EQ(&p2.docState(a, "a"), &p2.docState("a"));
  p2.docState(a, "a").generation = 9;
  p2.reset();
  EXPECT_EQ(p2.docState(a, "a").generation, -1);
  EXPECT_EQ(&p2.docState(a, "a"), &p2.docState("a"));
  // A peer replaced by another, maybe at the same address.
  p1->docState(a, "a").generation = 4;
  p1.reset();
  p1 = std::make_unique<CollectionSyncState>(c, "p4");
  EXPECT_EQ(p1->docState(a, "a").generation, -1);
  EXPECT_EQ(p1->docState(a, "a").peerLabel, "p4");
  EXPECT_EQ(&p1->docState(a, "a"), &p1->docState("a"));
  // A recreated document starts with nothing remembered and a fresh state.
  p3.docState(a, "a").generation = 6;
  c.tree.put("a", MstEntry{2, ""}, &c);
  zorva::crdt::Document& again = *c.document("a");
  EXPECT_EQ(p3.docState(again, "a").generation, -1);
  EXPECT_EQ(&p3.docState(again, "a"), &p3.docState("a"));
}

// A document's record remembers where its tree entry is; names added and
// removed move the tree's entries, newer versions rewrite them, and the
// record must always lead to the entry the tree itself would find.
TEST(MstCollection, RecordedTreeEntriesFollowTheTree) {
  MstCollection c("A", "c");
  c.setReadAll(true);
  zorva::crdt::Document& loose = c.createDocument("loose");
  EXPECT_EQ(c.liveEntry(loose), nullptr);
  // These stay while the others come and go around them.
  for (int i = 0; i < 10; ++i) c.tree.put("s" + std::to_string(i), MstEntry{1, "s"}, &c);
  const zorva::crdt::Document* s3 = c.document("s3");
  auto expectRecordsFollow = [&c](const char* step) {
    for (auto& [name, doc] : c.documents) {
      EXPECT_EQ(c.liveEntry(doc), c.tree.entryOf(false, name)) << name << " after " << step;
      // Asked again without a change in between: the same answer.
      EXPECT_EQ(c.liveEntry(doc), c.tree.entryOf(false, name));
    }
  };
  expectRecordsFollow("the first names");
  uint64_t version = 1;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 40; ++i) c.tree.put("n" + std::to_string(i), MstEntry{version, "x"}, &c);
    expectRecordsFollow("puts");
    for (int i = round % 3; i < 40; i += 3) {
      c.tree.remove("n" + std::to_string(i), MstEntry{version + 1, ""}, &c);
    }
    expectRecordsFollow("removals");
    c.tree.put("n5", MstEntry{version + 2, "y"}, &c);
    expectRecordsFollow("a newer version");
    version += 3;
  }
  EXPECT_EQ(c.document("s3"), s3);
  ASSERT_NE(c.document("n5"), nullptr);
  EXPECT_EQ(*c.liveEntry(*c.document("n5")), (MstEntry{version - 1, "y"}));
}

TEST(MstCollection, InitializedCallbackFiresOnceAndEventsWaitForIt) {
  MstCollection c("A", "c");
  int calls = 0;
  EXPECT_FALSE(c.setEventCallback([](auto&&...) {}));
  ASSERT_TRUE(c.setInitializedCallback([&calls](int code) {
    EXPECT_EQ(code, 0);
    ++calls;
  }));
  c.setReadAll(true);
  c.tree.put("a", MstEntry{1, ""}, &c);
  c.markInitialized();
  c.markInitialized();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(c.document("a")->initialized());
  EXPECT_FALSE(c.setInitializedCallback([](int) {}));
  EXPECT_TRUE(c.setEventCallback([](auto&&...) {}));
}

TEST(MstCollection, WatchHandlesFollowPutsAndRemovals) {
  MstCollection c("A", "c");
  c.setReadAll(true);
  CollectionSyncState peer(c, "svc");
  zorva::crdt::WatchHandle h;
  h.peers.push_back(&peer);
  c.addWatcher("a", &h);
  c.tree.put("a", MstEntry{3, "x"}, &c);
  ASSERT_NE(h.tree.entryOf(false, "a"), nullptr);
  EXPECT_EQ(*h.tree.entryOf(false, "a"), (MstEntry{3, "x"}));
  ASSERT_EQ(h.changes.nodes().size(), 1u);
  EXPECT_EQ(h.changes.nodes().front().doc, c.document("a"));
  c.tree.remove("a", MstEntry{4, ""}, &c);
  EXPECT_TRUE(h.changes.nodes().empty());
  EXPECT_NE(h.tree.entryOf(true, "a"), nullptr);
  EXPECT_EQ(peer.docStates.count("a"), 0u);
  c.removeWatcher("a", &h);
  EXPECT_TRUE(c.watchersOf("a").empty());
}

}  // namespace
}  // namespace crdt_test
