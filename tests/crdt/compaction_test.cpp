// Checkpoints and compaction: what is dropped, what is served to peers,
// how long deletions live, and what a compacted document refuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "crdt/document.h"
#include "crdt/snapshot.h"
#include "crdt/transaction.h"
#include "crdt_test_support.h"
#include "doc_test_support.h"
#include "sync_test_support.h"

namespace zorva::crdt {
namespace {

// Runs documents through the checkpoint cycle: commit changes, take a checkpoint with snapshot(),
// then let compact() fold what it covers into a base and drop those changes from the history.
// Between the steps the tests read counters, indexes and encoded bytes through the ForTest
// accessors, and compare document contents as text with stateOf. Order matters throughout: a
// change or deletion made after snapshot() but before compact() is treated differently from one
// the checkpoint already covers. Several tests then hand the base to a second document to see that
// it can load it and continue from there.
void compRemove(Document& doc, const Transaction::Prop& key, const ObjId& obj = kRootObj) {
  Transaction tx(doc);
  ASSERT_EQ(tx.remove(obj, key), 0);
  ASSERT_TRUE(tx.commit());
}

std::vector<ChangeHash> compHistoryHashes(const Document& doc) {
  std::vector<ChangeHash> out;
  for (const HistoryEntry& h : doc.history()) out.push_back(h.hash);
  return out;
}

TEST(CrdtCompaction, NothingPendingChangesNothing) {
  Document doc("a");
  crdt_test::putInt(doc, "k", 1);
  // The change is committed and would qualify, so the missing setInitialized(true) is the one
  // thing that keeps this checkpoint from being taken; the second half has the flag but no
  // history.
  doc.snapshot();  // not initialized: no checkpoint
  EXPECT_EQ(doc.compactNum(), 0u);
  EXPECT_TRUE(doc.compact().empty());
  EXPECT_EQ(doc.history().size(), 1u);
  EXPECT_TRUE(doc.baseHeads().empty());

  Document empty("b");
  empty.setInitialized(true);
  empty.snapshot();  // no history
  EXPECT_EQ(empty.compactNum(), 0u);
  EXPECT_TRUE(empty.compact().empty());
}

TEST(CrdtCompaction, SnapshotCompactSnapshotCompact) {
  Document doc("a");
  doc.setInitialized(true);
  crdt_test::putInt(doc, "x", 1);
  crdt_test::putInt(doc, "y", 2);
  // Gives the third change and leaves a deletion behind, so that the encodings with and without
  // deletions have something to differ in.
  compRemove(doc, std::string("x"));
  // Hashes and heads are copied before compact(), because afterwards the history is empty and
  // could not supply the expected values.
  const std::vector<ChangeHash> before = compHistoryHashes(doc);
  const std::vector<ChangeHash> heads = doc.sortedHeads();

  doc.snapshot();
  EXPECT_EQ(doc.compactNum(), 3u);
  const Bytes withoutDeletions = doc.checkpointSnapshotForTest(false);
  EXPECT_EQ(withoutDeletions, writeSnapshot(doc, heads, false, doc.maxOp()));
  EXPECT_FALSE(doc.checkpointSnapshotForTest(true).empty());

  EXPECT_EQ(doc.compact(), before);
  EXPECT_TRUE(doc.history().empty());
  EXPECT_EQ(doc.sortedHeads(), heads);
  // A compacted head stays known under the marker index UINT64_MAX, as later changes name it as
  // their predecessor. The two older changes here are forgotten entirely, so looking them up gives
  // no index.
  for (const ChangeHash& h : heads) EXPECT_EQ(doc.historyIndexForTest(h), UINT64_MAX);
  for (const ChangeHash& h : before) {
    if (std::find(heads.begin(), heads.end(), h) == heads.end()) {
      EXPECT_FALSE(doc.historyIndexForTest(h));
    }
  }
  EXPECT_TRUE(doc.snapshotChanges().empty());
  // With no change after the checkpoint, the base is the encoding without deletions; the
  // concurrent case in the next test keeps the full one. Both checkpoint encodings are then
  // cleared.
  EXPECT_EQ(doc.snapshotBytes(), withoutDeletions);
  EXPECT_TRUE(doc.checkpointSnapshotForTest(false).empty());
  EXPECT_TRUE(doc.checkpointSnapshotForTest(true).empty());
  EXPECT_EQ(doc.compactNum(), 0u);
  EXPECT_EQ(doc.checkpointHeads().size(), heads.size());

  // Nothing new: the second cycle has nothing to do.
  doc.snapshot();
  EXPECT_TRUE(doc.compact().empty());
  EXPECT_EQ(doc.snapshotBytes(), withoutDeletions);

  // The base serves a blank replica, and later changes build on it there.
  Document blank("b");
  ASSERT_EQ(blank.receiveSnapshotData(doc.snapshotBytes()), 0);
  EXPECT_EQ(crdt_test::stateOf(blank), crdt_test::stateOf(doc));
  crdt_test::putInt(doc, "z", 3);
  // Indexes count from the start of the remaining history, so the first change after a compaction
  // is 0 again although three came before it.
  EXPECT_EQ(doc.historyIndexForTest(doc.history().back().hash), 0u);
  crdt_test::sendHistory(doc, blank);
  EXPECT_EQ(crdt_test::stateOf(blank), crdt_test::stateOf(doc));
  // Both continue from the same op counters.
  crdt_test::putInt(blank, "w", 4);
  crdt_test::sendHistory(blank, doc);
  EXPECT_EQ(crdt_test::stateOf(blank), crdt_test::stateOf(doc));
  EXPECT_EQ(blank.sortedHeads(), doc.sortedHeads());
}

TEST(CrdtCompaction, ConcurrentChangeTravelsWithTheFullEncoding) {
  Document a("a");
  Document b("b");
  a.setInitialized(true);
  crdt_test::putInt(a, "base", 1);
  // Gives b the first change as common ground; what a and b commit after this is unknown to the
  // other side, hence concurrent.
  crdt_test::sendHistory(a, b);
  crdt_test::putInt(a, "a1", 1);
  Transaction::Prop gone = std::string("base");
  compRemove(a, gone);
  crdt_test::putInt(b, "b1", 2);
  a.snapshot();
  const Bytes full = a.checkpointSnapshotForTest(true);
  // b's change arrives after the checkpoint and is concurrent with it.
  PendingChanges pending;
  ASSERT_EQ(a.applyChanges({crdt_test::lastChange(b)}, pending, nullptr), 0);
  // Three changes are covered: base, a1 and the removal. The one from b came after the checkpoint,
  // so it survives as the sole history entry, at index 0.
  EXPECT_EQ(a.compact().size(), 3u);
  ASSERT_EQ(a.history().size(), 1u);
  EXPECT_EQ(a.history()[0].hash, crdt_test::lastChange(b).hash());
  // Holds history indexes, not hashes: entry 0 has to be sent along with the snapshot, since the
  // base does not contain it and it does not build on the base's heads.
  EXPECT_EQ(a.snapshotChanges(), std::vector<uint64_t>{0});
  EXPECT_EQ(a.snapshotBytes(), full);

  // A blank replica takes the snapshot and the change that goes with it.
  Document c("c");
  ASSERT_EQ(c.receiveSnapshotData(a.snapshotBytes()), 0);
  bool changed = false;
  c.applySnapshotChanges(crdt_test::changesOf(a), &changed);
  EXPECT_TRUE(changed);
  EXPECT_EQ(crdt_test::stateOf(c), crdt_test::stateOf(a));
  EXPECT_EQ(c.sortedHeads(), a.sortedHeads());
  EXPECT_EQ(c.snapshotChanges(), std::vector<uint64_t>{0});

  // A later change of b's that builds only on its concurrent change is
  // behind the base now.
  crdt_test::putInt(b, "b2", 3);
  // Must be alive before applyChanges, since it records log lines just while it exists.
  crdt_test::LogRecorder log;
  PendingChanges more;
  EXPECT_EQ(a.applyChanges({crdt_test::lastChange(b)}, more, nullptr), kCrdtCannotMerge);
  const auto texts = log.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "change cannot be merged: b"), texts.end());
}

TEST(CrdtCompaction, SnapshotRefusedOrUndecodable) {
  Document source("a");
  source.setInitialized(true);
  crdt_test::putInt(source, "k", 1);
  const Bytes bytes = writeSnapshot(source, source.sortedHeads(), true, source.maxOp());

  Document withHeads("b");
  crdt_test::putInt(withHeads, "other", 2);
  // A snapshot is taken in only by a document with neither heads nor the initialized flag. The two
  // refusals are tested apart, and each must leave the contents as they were.
  EXPECT_EQ(withHeads.receiveSnapshotData(bytes), kCrdtCannotMerge);
  EXPECT_EQ(crdt_test::stateOf(withHeads), "{other:2,}");

  Document initialized("c");
  initialized.setInitialized(true);
  EXPECT_EQ(initialized.receiveSnapshotData(bytes), kCrdtCannotMerge);
  EXPECT_TRUE(initialized.heads().empty());

  Document blank("d");
  // An undecodable snapshot has its own error code and must leave the document blank, which the
  // successful load of good bytes into the same document confirms.
  EXPECT_EQ(blank.receiveSnapshotData(crdt_test::hex("01 02 03")), kCrdtSnapshotUndecodable);
  EXPECT_TRUE(blank.heads().empty());
  EXPECT_TRUE(blank.snapshotBytes().empty());
  ASSERT_EQ(blank.receiveSnapshotData(bytes), 0);
  EXPECT_EQ(blank.snapshotBytes(), bytes);
  EXPECT_EQ(blank.baseHeads().size(), 1u);
  // One actor with one change gives a base clock with the single entry 1.
  EXPECT_EQ(blank.baseClock(), std::vector<uint64_t>{1});
}

TEST(CrdtCompaction, DeletionsLiveUntilTheCompactionAfterTheirCheckpoint) {
  Document doc("a");
  doc.setInitialized(true);
  OpId list;
  {
    Transaction tx(doc);
    ASSERT_EQ(tx.put(kRootObj, std::string("x"), ScalarValue{int64_t{1}}), 0);
    ASSERT_EQ(tx.put(kRootObj, std::string("y"), ScalarValue{int64_t{2}}), 0);
    ASSERT_EQ(tx.put(kRootObj, std::string("l"), ObjType{kObjList}, &list), 0);
    for (uint64_t i = 0; i < 3; ++i) ASSERT_EQ(tx.insert(list, i, ScalarValue{int64_t(i)}), 0);
    ASSERT_TRUE(tx.commit());
  }
  // These references point into the document's own objects, so the checks below see the effect of
  // later removals and compactions without fetching again. They rely on both objects staying in
  // place.
  const auto& root = std::get<MapObject>(doc.object(kRootObj)->state);
  const auto& tree = std::get<ListObject>(doc.object(list)->state).tree;
  compRemove(doc, std::string("x"));
  // Position 0 counts visible elements: this removes value 0 from [0,1,2], and the same call after
  // the checkpoint removes value 1. Deleted elements stay in the tree, so length() is still 3
  // while visible() is 1.
  compRemove(doc, uint64_t{0}, list);
  doc.snapshot();
  ASSERT_NE(root.tombstones.find("x"), nullptr);
  EXPECT_TRUE(root.tombstones.find("x")->checkpointed);
  compRemove(doc, std::string("y"));
  compRemove(doc, uint64_t{0}, list);
  EXPECT_EQ(tree.length(), 3u);
  EXPECT_EQ(tree.visible(), 1u);

  ASSERT_FALSE(doc.compact().empty());
  // Only deletions marked by the checkpoint are purged: x and the first list element go, while y
  // and the second element were deleted after it and wait for the next cycle.
  EXPECT_EQ(root.tombstones.find("x"), nullptr);
  ASSERT_NE(root.tombstones.find("y"), nullptr);
  EXPECT_FALSE(root.tombstones.find("y")->checkpointed);
  EXPECT_EQ(tree.length(), 2u);  // the first deleted element is gone
  EXPECT_EQ(tree.visible(), 1u);

  doc.snapshot();
  ASSERT_FALSE(doc.compact().empty());
  EXPECT_TRUE(root.tombstones.empty());
  EXPECT_EQ(tree.length(), 1u);
  EXPECT_EQ(crdt_test::stateOf(doc), "{l:[2,],}");
}

TEST(CrdtCompaction, MismatchedCheckpointLeavesTheDocumentUnchanged) {
  Document doc("a");
  doc.setInitialized(true);
  crdt_test::putInt(doc, "x", 1);
  crdt_test::putInt(doc, "y", 2);
  doc.snapshot();
  // The checkpoint covers two changes; forcing the count to 1 makes it disagree with the
  // checkpoint, and the log line shows both numbers.
  doc.setCompactNumForTest(1);
  const auto clock = doc.clockForTest(doc.history().back().hash);
  crdt_test::LogRecorder log;
  EXPECT_TRUE(doc.compact().empty());
  const auto texts = log.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "compact num does not match: 1, 2"), texts.end());
  EXPECT_EQ(doc.history().size(), 2u);
  // Checks that the attempt stopped before touching the change graph: clocks, indexes and base are
  // as they were, not just the history length.
  EXPECT_EQ(doc.clockForTest(doc.history().back().hash), clock);
  EXPECT_EQ(doc.historyIndexForTest(doc.history()[0].hash), 0u);
  EXPECT_TRUE(doc.baseHeads().empty());
  EXPECT_TRUE(doc.snapshotBytes().empty());
  // The checkpoint stays pending and applies once it matches.
  doc.setCompactNumForTest(2);
  EXPECT_EQ(doc.compact().size(), 2u);
}

TEST(CrdtCompaction, DiscardedTransactionKeepsTheCompactedState) {
  Document doc("a");
  doc.setInitialized(true);
  crdt_test::putInt(doc, "x", 1);
  doc.snapshot();
  ASSERT_FALSE(doc.compact().empty());
  // x now lives in the base and y in the history, so undoing the next transaction must bring back
  // both; a rollback that knew just the history would lose x.
  crdt_test::putInt(doc, "y", 2);
  {
    Transaction tx(doc);
    ASSERT_EQ(tx.put(kRootObj, std::string("z"), ScalarValue{int64_t{3}}), 0);
    tx.discard();
  }
  EXPECT_EQ(crdt_test::stateOf(doc), "{x:1,y:2,}");
}

}  // namespace
}  // namespace zorva::crdt
