/*
 * Checks that replicas agree, from single ops up to whole documents. Ops with hand-picked ids go
 * straight into a document and are judged by the values read back and the events recorded. Whole
 * changes then pass between documents, some of them late, repeated, damaged or contradictory, and
 * at the end local transactions are committed, discarded or misused. A change travels by being
 * decoded from one document's history and given to another's applyChanges, while a PendingChanges
 * holds those whose dependencies are absent. Documents number actors on their own, so an object id
 * is translated by actor name before it is used in another document.
 */
#include "crdt/document.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "crdt/change_encoder.h"
#include "crdt/transaction.h"
#include "crdt_test_support.h"
#include "doc_test_support.h"
#include "xpal/xpal_clock.h"

namespace zorva::crdt {
namespace {

using crdt_test::changesOf;
using crdt_test::EventRecorder;
using crdt_test::lastChange;
using crdt_test::rootOf;

const Value kNull = ScalarValue{NullValue{}};

// The argument is int64_t on purpose: variants compare equal only when they hold the same
// alternative, so a 7 stored as uint64_t would not match.
Value intValue(int64_t v) { return ScalarValue{v}; }

// Ops placed straight into a document, with ids chosen by the test.
struct OpApplyFixture {
  // Must stay the first member. Default initialisers run in declaration order, and the two actor
  // indexes below are read from this document.
  Document doc{"a"};
  uint64_t a = doc.actorIndex();
  uint64_t b = doc.actors().lookupOrInsert("b");
  EventRecorder rec;

  // For a list, the key names the element to insert after when insert is true (kListHead for the
  // front) and the element to overwrite or delete when it is false. The ref is left at its
  // default, so increments set it themselves.
  static Op op(uint64_t counter, uint64_t actor, Key key, OpAction action, bool insert = false) {
    Op o;
    o.id = OpId{counter, actor};
    o.key = std::move(key);
    o.action = std::move(action);
    o.insert = insert;
    return o;
  }
  // Goes directly to applyOp, so no change, dependency or history entry is involved and a test can
  // deliver ops in whatever order it likes.
  void apply(const ObjId& obj, Op o) { doc.applyOp(obj, std::move(o), &rec.sink); }
  // An empty result means that the key has no value. The return code is dropped, so use this only
  // on maps that exist.
  std::optional<ReadValue> key(const std::string& k, const ObjId& obj = kRootObj) {
    std::optional<ReadValue> v;
    doc.getValue(obj, k, &v);
    return v;
  }
  std::vector<Materialized> items(const ObjId& list) {
    Materialized m;
    doc.getObject(list, &m);
    return m.items;
  }
};

// The same id in another document's actor numbering.
OpId inDoc(Document& to, const Document& from, const OpId& id) {
  // An actor index has meaning only within one document, so the actor is carried over by name. The
  // name is registered in the target if it is new there, which is why that document is not const.
  return OpId{id.counter, to.actors().lookupOrInsert(from.actors().get(id.actor))};
}

// Leaves kind at its default, which is how a plain list item reads back.
Materialized scalarItem(ScalarValue v) {
  Materialized m;
  m.scalar = std::move(v);
  return m;
}

TEST(CrdtOpApply, ConcurrentPutsKeepTheGreaterOpId) {
  struct Case {
    // The first op writes 1 and the second writes 2, so the winner column names both the expected
    // value and the op that wrote it.
    uint64_t cx;
    bool xByB;
    uint64_t cy;
    bool yByB;
    int64_t winner;
  };
  const Case cases[] = {
      {3, false, 5, false, 2},  // greater counter
      {5, false, 3, true, 1},   // greater counter beats greater actor
      {4, false, 4, true, 2},   // equal counters: actor "b" > "a"
      {4, true, 4, false, 1},
  };
  for (const Case& c : cases) {
    // Both arrival orders are tried because replicas may receive concurrent ops either way round.
    // With ids 5@a and 3@b the value must be 1 in both runs.
    for (int order = 0; order < 2; ++order) {
      OpApplyFixture f;
      Op x = f.op(c.cx, c.xByB ? f.b : f.a, std::string("k"), SetAction{int64_t{1}});
      Op y = f.op(c.cy, c.yByB ? f.b : f.a, std::string("k"), SetAction{int64_t{2}});
      if (order == 0) {
        f.apply(kRootObj, x);
        f.apply(kRootObj, y);
      } else {
        f.apply(kRootObj, y);
        f.apply(kRootObj, x);
      }
      ASSERT_TRUE(f.key("k"));
      EXPECT_EQ(f.key("k")->value, intValue(c.winner)) << c.cx << "/" << c.cy << " order " << order;
    }
  }
}

TEST(CrdtOpApply, DeleteAgainstConcurrentPut) {
  OpApplyFixture f;
  f.apply(kRootObj, f.op(1, f.a, std::string("k"), SetAction{int64_t{1}}));
  f.apply(kRootObj, f.op(3, f.b, std::string("k"), DeleteAction{}));
  EXPECT_FALSE(f.key("k"));
  f.rec.events.clear();
  // The delete with counter 3 still counts after the value is gone. A late put with counter 2
  // ranks below it, so the key stays absent and no event is sent.
  f.apply(kRootObj, f.op(2, f.a, std::string("k"), SetAction{int64_t{2}}));
  EXPECT_FALSE(f.key("k"));
  EXPECT_TRUE(f.rec.events.empty());
  // Counter 4 ranks above the delete, so this put brings the key back and sends the usual pair of
  // events.
  f.apply(kRootObj, f.op(4, f.a, std::string("k"), SetAction{int64_t{3}}));
  EXPECT_EQ(f.key("k")->value, intValue(3));
  EXPECT_EQ(f.rec.kinds(), (std::vector<int>{kPatchBeforePut, kPatchPut}));
  // A delete of a key that never had a value changes nothing and says nothing.
  f.rec.events.clear();
  f.apply(kRootObj, f.op(9, f.b, std::string("never"), DeleteAction{}));
  EXPECT_TRUE(f.rec.events.empty());
}

TEST(CrdtOpApply, IncrementsAndTheirEvents) {
  struct Case {
    const char* name;
    ScalarValue initial;
    bool deleteFirst;
    // Counter part of the id that the increment names as its target. The initial value is written
    // by op 1 of actor a, so 1 matches and 9 does not.
    uint64_t refCounter;
    // A present key gets both events even if the increment leaves its value alone. A deleted key
    // gets the before event alone.
    std::vector<int> kinds;
    std::optional<Value> after;
  };
  const Case cases[] = {
      {"matching counter", CounterValue{0, 0}, false, 1, {kPatchBeforePut, kPatchPut},
       Value(ScalarValue{CounterValue{0, 5}})},
      {"ref names another op", CounterValue{0, 0}, false, 9, {kPatchBeforePut, kPatchPut},
       Value(ScalarValue{CounterValue{0, 0}})},
      {"not a counter", int64_t{7}, false, 1, {kPatchBeforePut, kPatchPut}, intValue(7)},
      {"deleted key", CounterValue{0, 0}, true, 1, {kPatchBeforePut}, std::nullopt},
  };
  for (const Case& c : cases) {
    OpApplyFixture f;
    f.apply(kRootObj, f.op(1, f.a, std::string("n"), SetAction{c.initial}));
    // Counter 2 lies between the put and the increment, so the increment meets a key that is
    // already deleted.
    if (c.deleteFirst) f.apply(kRootObj, f.op(2, f.a, std::string("n"), DeleteAction{}));
    f.rec.events.clear();
    Op inc = f.op(3, f.b, std::string("n"), IncrementAction{5});
    // An increment adds only to the counter written by the op it names. In the first case 0 + 5
    // gives 5; with a ref of 9 the value stays 0.
    inc.ref = OpId{c.refCounter, f.a};
    f.apply(kRootObj, inc);
    EXPECT_EQ(f.rec.kinds(), c.kinds) << c.name;
    if (c.after) {
      ASSERT_TRUE(f.key("n")) << c.name;
      EXPECT_EQ(f.key("n")->value, *c.after) << c.name;
      // The last event must carry the value that a read returns, unchanged values included, or a
      // listener would drift from the document.
      EXPECT_EQ(f.rec.events.back().value, *c.after) << c.name;
    } else {
      EXPECT_FALSE(f.key("n")) << c.name;
    }
  }
}

TEST(CrdtOpApply, CounterAtTheLimitWrapsWithoutOverflow) {
  OpApplyFixture f;
  f.apply(kRootObj, f.op(1, f.a, std::string("n"), SetAction{CounterValue{0, INT64_MAX}}));
  Op inc = f.op(2, f.b, std::string("n"), IncrementAction{1});
  inc.ref = OpId{1, f.a};
  f.apply(kRootObj, inc);
  // INT64_MAX + 1 is expected to come out as INT64_MIN. Plain signed addition would be undefined
  // behaviour here, so the sum must be formed in a way that wraps.
  EXPECT_EQ(f.key("n")->value, Value(ScalarValue{CounterValue{0, INT64_MIN}}));
}

TEST(CrdtOpApply, InsertsAfterOneElementAndRunSplits) {
  OpApplyFixture f;
  f.apply(kRootObj, f.op(1, f.a, std::string("l"), MakeAction{kObjList}));
  // An object's id is the id of the op that made it, here 1@a.
  const ObjId list{1, f.a};
  f.apply(list, f.op(2, f.a, kListHead, SetAction{int64_t{10}}, true));
  f.apply(list, f.op(3, f.a, OpId{2, f.a}, SetAction{int64_t{11}}, true));
  // Cleared so that the event indexes below count from the op under test.
  f.rec.events.clear();
  f.apply(list, f.op(3, f.b, OpId{2, f.a}, SetAction{int64_t{12}}, true));
  // {3, b} > {3, a}: the later arrival still goes first after the reference.
  EXPECT_EQ(f.items(list), (std::vector<Materialized>{scalarItem(int64_t{10}), scalarItem(int64_t{12}),
                                                       scalarItem(int64_t{11})}));
  ASSERT_EQ(f.rec.events.size(), 2u);  // the begin event came with the first op
  EXPECT_EQ(f.rec.events[0], (crdt_test::Event{{std::string("l"), uint64_t{1}}, kPatchBeforeInsert, kNull}));
  EXPECT_EQ(f.rec.events[1], (crdt_test::Event{{std::string("l"), uint64_t{1}}, kPatchInserted, intValue(12)}));

  // A typed run "xyz" at the head, then an insert after its x by a later op.
  f.apply(kRootObj, f.op(20, f.a, std::string("t"), MakeAction{kObjList}));
  const ObjId text{20, f.a};
  f.rec.events.clear();
  // One op carries three characters. They take consecutive counters from 21 on, so x can be named
  // as 21@a by a later op.
  f.apply(text, f.op(21, f.a, kListHead, TextRunAction{"xyz"}, true));
  // Three characters with a before and an after event each make six, although a single op was
  // applied.
  ASSERT_EQ(f.rec.events.size(), 6u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f.rec.events[2 * i], (crdt_test::Event{{std::string("t"), i}, kPatchBeforeInsert, kNull}));
    EXPECT_EQ(f.rec.events[2 * i + 1],
              (crdt_test::Event{{std::string("t"), i}, kPatchInserted, Value(ScalarValue{CharValue{static_cast<uint8_t>("xyz"[i])}})}));
  }
  f.apply(text, f.op(30, f.b, OpId{21, f.a}, SetAction{CharValue{'!'}}, true));
  const auto& tree = std::get<ListObject>(f.doc.object(text)->state).tree;
  // length() counts stored entries and visible() counts elements. The insert after x cuts the run
  // into x, ! and yz, which is three entries for four characters.
  EXPECT_EQ(tree.length(), 3u);
  EXPECT_EQ(f.items(text), (std::vector<Materialized>{scalarItem(CharValue{'x'}), scalarItem(CharValue{'!'}),
                                                       scalarItem(CharValue{'y'}), scalarItem(CharValue{'z'})}));
  // An insert after an element that is absent changes nothing.
  f.rec.events.clear();
  // No op made an element 99@b, so there is no place to insert at, and both the visible count and
  // the event list must stay as they are.
  f.apply(text, f.op(40, f.b, OpId{99, f.b}, SetAction{CharValue{'?'}}, true));
  EXPECT_TRUE(f.rec.events.empty());
  EXPECT_EQ(tree.visible(), 4u);
}

TEST(CrdtOpApply, PutOnDeletedElementHasNoEffectAndDeleteAlwaysApplies) {
  OpApplyFixture f;
  f.apply(kRootObj, f.op(1, f.a, std::string("l"), MakeAction{kObjList}));
  const ObjId list{1, f.a};
  f.apply(list, f.op(2, f.a, kListHead, SetAction{int64_t{1}}, true));
  f.apply(list, f.op(3, f.a, OpId{2, f.a}, SetAction{int64_t{2}}, true));
  // Removes the first element, the one holding 1; the element with id 3@a keeps its value 2.
  f.apply(list, f.op(4, f.b, OpId{2, f.a}, DeleteAction{}));
  f.rec.events.clear();
  // Counter 9 is greater than the delete's 4, yet the element stays deleted. This differs from a
  // map key, which a greater put brings back.
  f.apply(list, f.op(9, f.b, OpId{2, f.a}, SetAction{int64_t{5}}));
  EXPECT_TRUE(f.rec.events.empty());
  EXPECT_EQ(f.items(list), (std::vector<Materialized>{scalarItem(int64_t{2})}));
  // Element 3 was overwritten by a greater op; a delete with a smaller id still wins.
  f.apply(list, f.op(8, f.b, OpId{3, f.a}, SetAction{int64_t{6}}));
  f.rec.events.clear();
  // Counter 5 is below the overwrite's 8, so comparing ids would keep the value. For list elements
  // the delete wins regardless, which leaves the list empty.
  f.apply(list, f.op(5, f.a, OpId{3, f.a}, DeleteAction{}));
  EXPECT_TRUE(f.items(list).empty());
  EXPECT_EQ(f.rec.kinds(), (std::vector<int>{kPatchBeforeDelete, kPatchDeleted}));
  // The index counts visible elements. The first element is already gone, so the second one is
  // deleted at index 0.
  EXPECT_EQ(f.rec.events[0].path, (Path{std::string("l"), uint64_t{0}}));
}

TEST(CrdtOpApply, OverwritingANestedObjectRemovesItsSubtree) {
  OpApplyFixture f;
  f.apply(kRootObj, f.op(1, f.a, std::string("m"), MakeAction{kObjMap}));
  f.apply(ObjId{1, f.a}, f.op(2, f.a, std::string("n"), MakeAction{kObjList}));
  f.apply(ObjId{2, f.a}, f.op(3, f.a, kListHead, MakeAction{kObjMap}, true));
  f.apply(ObjId{3, f.a}, f.op(4, f.b, std::string("deep"), SetAction{int64_t{1}}));
  // The root, the map m, the list n and the map inside that list.
  EXPECT_EQ(f.doc.objectCountForTest(), 4u);
  // The path is built from keys and list positions on the way down, so the innermost map is found
  // at index 0 of n.
  EXPECT_EQ(f.doc.pathOf(ObjId{3, f.a}), (Path{std::string("m"), std::string("n"), uint64_t{0}}));
  // Replacing m by a number must drop the list and the inner map along with it, not just m. Only
  // the root is left of the four objects.
  f.apply(kRootObj, f.op(5, f.b, std::string("m"), SetAction{int64_t{0}}));
  EXPECT_EQ(f.doc.objectCountForTest(), 1u);
  // Ops on the removed objects are skipped without events.
  f.rec.events.clear();
  f.apply(ObjId{3, f.a}, f.op(6, f.b, std::string("deep"), SetAction{int64_t{2}}));
  EXPECT_TRUE(f.rec.events.empty());
}

// ---- Document

Change commitPut(Document& doc, const std::string& key, int64_t v) {
  // Each call is a transaction and a change of its own, so repeated calls on one document build a
  // chain in which each change follows the one before.
  Transaction tx(doc);
  EXPECT_EQ(tx.put(kRootObj, key, ScalarValue{v}), 0);
  tx.commit();
  // The change is decoded from the stored history bytes, so tests hand other documents what the
  // encoder really wrote.
  return lastChange(doc);
}

TEST(CrdtDocument, ClocksOfChainsAndTheirOrder) {
  Document a("a"), b("b"), c("c");
  const Change c1 = commitPut(a, "x", 1);
  const Change c2 = commitPut(b, "y", 2);
  PendingChanges pending;
  bool changed = false;
  ASSERT_EQ(c.applyChanges({c1, c2}, pending, &changed), 0);
  EXPECT_TRUE(changed);
  // A clock slot stands for a chain of changes, not for an actor. The first change starts slot 0;
  // the second does not depend on it and so starts slot 1, with 0 for the chain it has not seen.
  EXPECT_EQ(c.clockForTest(c1.hash()), (std::vector<uint64_t>{1}));
  EXPECT_EQ(c.clockForTest(c2.hash()), (std::vector<uint64_t>{0, 1}));
  // Result 0 means equal, 1 that the first clock is ahead, 2 that the second is, and 3 that each
  // has something the other lacks.
  EXPECT_EQ(Document::compareClocks({1}, {0, 1}), 3);
  const Change c3 = commitPut(c, "z", 3);
  // Both received changes are heads at this point, so the local commit depends on both and merges
  // them.
  EXPECT_EQ(c3.deps.size(), 2u);
  // The merging change was written by a third actor, yet it opens no slot: it extends the first
  // chain from 1 to 2 and takes over the 1 of the second. Afterwards it is the sole head.
  EXPECT_EQ(c.clockForTest(c3.hash()), (std::vector<uint64_t>{2, 1}));
  EXPECT_EQ(c.sortedHeads(), (std::vector<ChangeHash>{c3.hash()}));

  struct Cmp {
    std::vector<uint64_t> a, b;
    int want;
  };
  // Length counts as well: {1} against {1, 0} gives 2, so a slot that is absent ranks below one
  // that holds 0.
  const Cmp cmps[] = {{{1}, {1}, 0},       {{2, 1}, {1, 1}, 1}, {{1}, {1, 0}, 2},
                      {{2}, {1, 1}, 3},    {{1, 1}, {2}, 3},    {{1, 0}, {0, 1}, 3},
                      {{2, 1}, {1}, 1},    {{}, {}, 0}};
  for (const Cmp& x : cmps) EXPECT_EQ(Document::compareClocks(x.a, x.b), x.want);
}

TEST(CrdtDocument, LateDependenciesAndDuplicates) {
  Document a("a");
  commitPut(a, "k", 1);
  commitPut(a, "k", 2);
  commitPut(a, "j", 3);
  const std::vector<Change> all = changesOf(a);
  {
    Document b("b");
    PendingChanges pending;
    bool changed = false;
    // The two later changes arrive without the first. Both wait, nothing is applied, and the call
    // still reports success.
    ASSERT_EQ(b.applyChanges({all[2], all[1]}, pending, &changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(pending.queue.size(), 2u);
    // The first change unblocks the second, and that one the third, so a single call must keep
    // draining until nothing more can be applied.
    ASSERT_EQ(b.applyChanges({all[0]}, pending, &changed), 0);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(pending.queue.empty());
    // The hash set has to empty together with the queue; a hash left behind would describe a
    // change that no longer waits.
    EXPECT_TRUE(pending.hashes.empty());
    EXPECT_EQ(rootOf(b), rootOf(a));
    // Reset because the previous call set it. The check after the next call is then about the
    // duplicates alone.
    changed = false;
    ASSERT_EQ(b.applyChanges(all, pending, &changed), 0);
    EXPECT_FALSE(changed);
    EXPECT_EQ(b.history().size(), 3u);
  }
  {
    Document b("b");
    PendingChanges pending;
    // Here the repeat lies within one batch and is met while its first copy still waits. It must
    // be recorded once, giving three history entries from four changes.
    ASSERT_EQ(b.applyChanges({all[2], all[2], all[1], all[0]}, pending, nullptr), 0);
    EXPECT_EQ(b.history().size(), 3u);
    EXPECT_EQ(b.sortedHeads(), a.sortedHeads());
  }
}

// Changes written elsewhere that no sound writer makes. Whichever order
// they arrive in, the replica refuses them with a logged error and reads
// the same document.
struct BadChanges {
  // Actor "w", sequence number 1: put k = 1, and again with k = 2 (a writer
  // id reused after a device restore).
  const Change w1 = crdt_test::changeFromBytes(crdt_test::hex(
      "85 6F 4A 83 A8 4B B7 27 01 2D 00 01 77 01 01 80 D0 95 FF BC 31 00 00 0A 01 00 02 00 11 00 13 00 15 03 34 01 "
      "42 02 56 02 57 01 70 02 7F 01 6B 01 7F 01 7F 14 01 7F 00"));
  const Change w2 = crdt_test::changeFromBytes(crdt_test::hex(
      "85 6F 4A 83 AB D9 C5 D7 01 2D 00 01 77 01 01 80 D0 95 FF BC 31 00 00 0A 01 00 02 00 11 00 13 00 15 03 34 01 "
      "42 02 56 02 57 01 70 02 7F 01 6B 01 7F 01 7F 14 02 7F 00"));
  // Actor "m" makes the list "list" (object 1@m); actor "z", with no
  // dependencies, inserts 7 into that list.
  const Change m1 = crdt_test::changeFromBytes(crdt_test::hex(
      "85 6F 4A 83 30 6D 94 78 01 2D 00 01 6D 01 01 80 D0 95 FF BC 31 00 00 09 01 00 02 00 11 00 13 00 15 06 34 01 "
      "42 02 56 02 70 02 7F 04 6C 69 73 74 01 7F 02 7F 00 7F 00"));
  const Change z = crdt_test::changeFromBytes(crdt_test::hex(
      "85 6F 4A 83 4D 42 31 C8 01 33 00 01 7A 01 01 80 D0 95 FF BC 31 00 01 01 6D 0A 01 02 02 02 11 00 13 02 15 00 "
      "34 02 42 02 56 02 57 01 70 02 7F 01 7F 01 7F 00 00 01 7F 01 7F 14 07 7F 00"));

  static bool logged(const crdt_test::LogRecorder& log, const std::string& what) {
    for (size_t i = 0; i < log.lines.size(); ++i) {
      // The text and the error level must belong to the same entry; lines and levels are read as
      // parallel arrays.
      if (log.lines[i].find(what) != std::string::npos && log.levels[i] == kCrdtError) return true;
    }
    return false;
  }
};

TEST(CrdtBadChanges, ReusedActorAndSequenceNumberIsRefused) {
  const BadChanges bad;
  // These checks guard the data. With equal hashes the second change would be a mere duplicate,
  // and with different numbers an ordinary change, and neither reaches the refusal.
  ASSERT_EQ(bad.w1.actor, bad.w2.actor);
  ASSERT_EQ(bad.w1.seq, bad.w2.seq);
  ASSERT_NE(bad.w1.hash(), bad.w2.hash());
  // Each of the two changes gets a turn as the one that arrives first. The earlier arrival stays
  // and the later one is refused.
  for (bool firstFirst : {true, false}) {
    SCOPED_TRACE(firstFirst);
    const Change& applied = firstFirst ? bad.w1 : bad.w2;
    const Change& reused = firstFirst ? bad.w2 : bad.w1;
    Document d("r");
    PendingChanges pending;
    ASSERT_EQ(d.applyChanges({applied}, pending, nullptr), 0);
    const std::string before = crdt_test::dump(rootOf(d));
    crdt_test::LogRecorder log;
    EXPECT_EQ(d.applyChanges({reused}, pending, nullptr), kCrdtCannotMerge);
    EXPECT_TRUE(BadChanges::logged(log, "reuses sequence number 1"));
    // A refusal must leave no trace: the change cannot be found by hash, the heads do not move and
    // the values read as before.
    EXPECT_EQ(d.getChangeByHash(reused.hash()), nullptr);
    EXPECT_EQ(d.sortedHeads(), (std::vector<ChangeHash>{applied.hash()}));
    EXPECT_EQ(crdt_test::dump(rootOf(d)), before);
    // The applied one, sent again, is a duplicate and no error.
    EXPECT_EQ(d.applyChanges({applied}, pending, nullptr), 0);
  }
}

TEST(CrdtBadChanges, OpOnAnObjectOutsideTheChangesPastIsRefused) {
  const BadChanges bad;
  // Without dependencies the change's past is empty, so the list it edits cannot have been made
  // there.
  ASSERT_TRUE(bad.z.deps.empty());
  std::string first;
  for (bool makerFirst : {true, false}) {
    SCOPED_TRACE(makerFirst);
    Document d("r");
    PendingChanges pending;
    crdt_test::LogRecorder log;
    if (makerFirst) {
      ASSERT_EQ(d.applyChanges({bad.m1}, pending, nullptr), 0);
      // The list already exists in this replica, and the change is refused all the same. Deciding
      // by what exists locally would make the result depend on arrival order.
      EXPECT_EQ(d.applyChanges({bad.z}, pending, nullptr), kCrdtCannotMerge);
    } else {
      EXPECT_EQ(d.applyChanges({bad.z}, pending, nullptr), kCrdtCannotMerge);
      ASSERT_EQ(d.applyChanges({bad.m1}, pending, nullptr), 0);
    }
    EXPECT_TRUE(BadChanges::logged(log, "works on an object made outside its past"));
    EXPECT_EQ(d.getChangeByHash(bad.z.hash()), nullptr);
    EXPECT_EQ(d.sortedHeads(), (std::vector<ChangeHash>{bad.m1.hash()}));
    const std::string state = crdt_test::dump(rootOf(d));
    // The first pass stores its state and the second is compared with it, so both arrival orders
    // must read the same.
    if (first.empty()) first = state;
    EXPECT_EQ(state, first);
  }
  // The same insert made by another writer on top of the list is applied.
  Document maker("q");
  PendingChanges pending;
  ASSERT_EQ(maker.applyChanges({bad.m1}, pending, nullptr), 0);
  std::optional<ReadValue> list;
  maker.getValue(kRootObj, "list", &list);
  ASSERT_TRUE(list.has_value());
  {
    Transaction tx(maker);
    // This writer has already applied the change that made the list, so its commit depends on that
    // change and the insert is within its past.
    ASSERT_EQ(tx.insert(list->obj, 0, ScalarValue{int64_t{7}}), 0);
    tx.commit();
  }
  Document d("r");
  ASSERT_EQ(d.applyChanges(changesOf(maker), pending, nullptr), 0);
  EXPECT_EQ(crdt_test::dump(rootOf(d)), crdt_test::dump(rootOf(maker)));
  // Shows that the accepted insert is visible, so the refusals above come from the missing
  // dependency and not from the edit itself.
  EXPECT_NE(crdt_test::dump(rootOf(d)), first);
}

TEST(CrdtDocument, PendingQueueIsBounded) {
  Document a("a");
  for (int i = 0; i < 4; ++i) commitPut(a, "k", i);
  const std::vector<Change> all = changesOf(a);
  DocumentSettings settings;
  settings.maxPendingChanges = 2;
  Document b("b", settings);
  PendingChanges pending;
  // Both changes lack the first one, so they fill the queue to its limit of 2 without an error.
  EXPECT_EQ(b.applyChanges({all[1], all[2]}, pending, nullptr), 0);
  // A third waiting change exceeds the limit. The call fails and the queue keeps the two it had.
  EXPECT_EQ(b.applyChanges({all[3]}, pending, nullptr), kCrdtCannotMerge);
  EXPECT_EQ(pending.queue.size(), 2u);
  // The missing change still drains what waits.
  EXPECT_EQ(b.applyChanges({all[0]}, pending, nullptr), 0);
  // Three and not four: the refused change was not kept, so it would have to be sent again.
  EXPECT_EQ(b.history().size(), 3u);
}

TEST(CrdtDocument, UndecodableChangeFailsAndEmptyChangeIsRecorded) {
  Document a("a");
  Change good = commitPut(a, "k", 1);
  Change bad = good;
  // Overwriting starts at opsOffset, so the header fields stay readable and the failure arises
  // while the ops are decoded.
  for (size_t i = bad.opsOffset; i < bad.bytes.size(); ++i) bad.bytes[i] = 0xFF;
  Document b("b");
  crdt_test::LogRecorder log;
  EXPECT_EQ(b.applyChange(bad), kCrdtCannotMerge);
  // The failed change must not be recorded; otherwise the intact one, applied further down, would
  // meet leftovers of it.
  EXPECT_TRUE(b.history().empty());
  EXPECT_TRUE(b.heads().empty());

  // Builds a change without ops that depends on the current head of a, which is the intact change.
  ChangeBuilder builder(a.actorIndex(), 2, 2, 0, {}, a.sortedHeads(), a.actors(), false);
  const Change empty = encodeChange(std::move(builder));
  PendingChanges pending;
  // The empty change comes before its dependency, so it has to wait within this call until the
  // other is applied.
  EXPECT_EQ(b.applyChanges({empty, good}, pending, nullptr), 0);
  EXPECT_EQ(b.history().size(), 2u);
  EXPECT_EQ(b.sortedHeads(), (std::vector<ChangeHash>{empty.hash()}));
  // It has no ops but still counts as the second change of the chain, hence 2.
  EXPECT_EQ(b.clockForTest(empty.hash()), (std::vector<uint64_t>{2}));
  EXPECT_EQ(rootOf(b), rootOf(a));
}

TEST(CrdtDocument, ReadCodes) {
  Document d("a");
  // Stays open until the end of the test, so the reads below also show that uncommitted edits are
  // visible in the document.
  Transaction tx(d);
  OpId list;
  ASSERT_EQ(tx.put(kRootObj, std::string("l"), ObjType{kObjList}, &list), 0);
  ASSERT_EQ(tx.insert(list, 0, ScalarValue{int64_t{1}}), 0);
  std::optional<ReadValue> v;
  // The key type decides the code: a string key on a list gives kCrdtNotMap, and an index on a map
  // gives kCrdtNotList.
  EXPECT_EQ(d.getValue(list, std::string("x"), &v), kCrdtNotMap);
  EXPECT_EQ(d.getValue(kRootObj, uint64_t{0}, &v), kCrdtNotList);
  // The list has one element, so index 1 is just past the end. Unlike an absent map key, that is
  // an error.
  EXPECT_EQ(d.getValue(list, uint64_t{1}, &v), kCrdtOutOfRange);
  EXPECT_EQ(d.getValue(list, uint64_t{0}, &v), kCrdtOk);
  EXPECT_EQ(v->value, intValue(1));
  // An absent key is a success with an empty result. The variable still holds 1 from the read
  // above, so the call has to clear it.
  EXPECT_EQ(d.getValue(kRootObj, std::string("absent"), &v), kCrdtOk);
  EXPECT_FALSE(v);
  EXPECT_EQ(d.getValue(kRootObj, std::string("l"), &v), kCrdtOk);
  EXPECT_EQ(v->value, Value(ObjType{kObjList}));
  // Reading a nested object gives its type as the value and its id in obj, which is what further
  // calls on that object need.
  EXPECT_EQ(v->obj, list);
  Materialized m;
  EXPECT_EQ(d.getObject(ObjId{77, 0}, &m), kCrdtNoObject);
  EXPECT_EQ(d.materialize(ObjId{77, 0}, &m), kCrdtNoObject);
  tx.commit();
}

TEST(CrdtDocument, ReceiverEventsDescribeTheCommittedEdits) {
  Document a("a");
  Transaction tx(a);
  OpId list;
  ASSERT_EQ(tx.put(kRootObj, std::string("n"), ScalarValue{int64_t{4}}), 0);
  ASSERT_EQ(tx.put(kRootObj, std::string("l"), ObjType{kObjList}, &list), 0);
  ASSERT_EQ(tx.insert(list, 0, ScalarValue{CharValue{'h'}}), 0);
  ASSERT_EQ(tx.insert(list, 1, ScalarValue{CharValue{'i'}}), 0);
  ASSERT_TRUE(tx.commit());
  Document b("b");
  EventRecorder rec;
  ASSERT_EQ(b.applyChange(lastChange(a), &rec.sink), 0);
  const Path l{std::string("l")};
  // Begin and end enclose the whole change, with a before and an after event per edit between
  // them. Before events carry null, and an insert's path ends in the index at which the element
  // lands.
  const std::vector<crdt_test::Event> want = {
      {{}, kPatchBegin, kNull},
      {{std::string("n")}, kPatchBeforePut, kNull},
      {{std::string("n")}, kPatchPut, intValue(4)},
      {l, kPatchBeforePut, kNull},
      {l, kPatchPut, Value(ObjType{kObjList})},
      {{std::string("l"), uint64_t{0}}, kPatchBeforeInsert, kNull},
      {{std::string("l"), uint64_t{0}}, kPatchInserted, Value(ScalarValue{CharValue{'h'}})},
      {{std::string("l"), uint64_t{1}}, kPatchBeforeInsert, kNull},
      {{std::string("l"), uint64_t{1}}, kPatchInserted, Value(ScalarValue{CharValue{'i'}})},
      {{}, kPatchEnd, kNull},
  };
  EXPECT_EQ(rec.events, want);
  EXPECT_EQ(rootOf(b), rootOf(a));
  // Both sides keep the typed characters as one run.
  EXPECT_EQ(std::get<ListObject>(b.object(inDoc(b, a, list))->state).tree.length(), 1u);
  EXPECT_EQ(std::get<ListObject>(a.object(list)->state).tree.length(), 1u);
}

// ---- Transactions

struct TxFixture {
  Document doc{"a"};
  ObjId list;
  // Commits the list as the first change, so each test starts with sequence number 1 already used.
  TxFixture() {
    Transaction tx(doc);
    tx.put(kRootObj, std::string("l"), ObjType{kObjList}, &list);
    tx.commit();
  }
  std::string text() {
    Materialized m;
    doc.getObject(list, &m);
    std::string out;
    for (const auto& item : m.items) {
      // Items that are not characters are skipped, so compare the items themselves when a test
      // mixes types.
      if (const auto* c = std::get_if<CharValue>(&item.scalar)) out.push_back(static_cast<char>(c->byte));
    }
    return out;
  }
  const OpTree& tree() { return std::get<ListObject>(doc.object(list)->state).tree; }
};

TEST(CrdtTransaction, ChecksAndCodes) {
  TxFixture f;
  Transaction tx(f.doc);
  // Removing an absent key succeeds but records no op, as the pending count shows.
  EXPECT_EQ(tx.remove(kRootObj, std::string("absent")), 0);
  EXPECT_EQ(tx.pendingCount(), 0u);
  // An empty commit returns no hash and leaves the transaction usable: the insert further down
  // succeeds on this same object.
  EXPECT_FALSE(tx.commit());
  EXPECT_EQ(tx.insert(f.list, 1, ScalarValue{int64_t{1}}), kCrdtOutOfRange);
  EXPECT_EQ(tx.put(f.list, std::string("k"), ScalarValue{int64_t{1}}), kCrdtNotMap);
  EXPECT_EQ(tx.put(kRootObj, uint64_t{0}, ScalarValue{int64_t{1}}), kCrdtNotList);
  // An unknown object is reported by put as kCrdtNotMap, not as kCrdtNoObject.
  EXPECT_EQ(tx.put(ObjId{99, 0}, std::string("k"), ScalarValue{int64_t{1}}), kCrdtNotMap);
  EXPECT_EQ(tx.put(kRootObj, std::string(""), ScalarValue{int64_t{1}}), kCrdtEmptyKey);
  // A put needs an existing element, so index 0 of an empty list is out of range, whereas an
  // insert at 0 is allowed.
  EXPECT_EQ(tx.put(f.list, uint64_t{0}, ScalarValue{int64_t{1}}), kCrdtOutOfRange);
  EXPECT_EQ(tx.increment(kRootObj, std::string("l"), 1), kCrdtNoObject);
  // None of the refused calls may leave an op behind, or the commit below would carry it to other
  // replicas.
  EXPECT_EQ(tx.pendingCount(), 0u);
  EXPECT_EQ(tx.insert(f.list, 0, ScalarValue{int64_t{1}}), 0);
  const auto hash = tx.commit();
  ASSERT_TRUE(hash);
  EXPECT_EQ(f.doc.sortedHeads(), (std::vector<ChangeHash>{*hash}));
  // The fixture's commit took 1 and this one takes 2. The empty commit used no number.
  EXPECT_EQ(f.doc.ownSeq(), 2u);
  EXPECT_EQ(tx.put(kRootObj, std::string("k"), ScalarValue{int64_t{1}}), kCrdtFinished);
  EXPECT_EQ(tx.insert(f.list, 0, ScalarValue{int64_t{1}}), kCrdtFinished);
  EXPECT_EQ(tx.remove(kRootObj, std::string("l")), kCrdtFinished);
}

TEST(CrdtTransaction, TypedCharactersAndAPutInsideARun) {
  TxFixture f;
  Transaction tx(f.doc);
  OpId first, second;
  ASSERT_EQ(tx.insert(f.list, 0, ScalarValue{CharValue{'a'}}, &first), 0);
  ASSERT_EQ(tx.insert(f.list, 1, ScalarValue{CharValue{'b'}}, &second), 0);
  ASSERT_EQ(tx.insert(f.list, 2, ScalarValue{CharValue{'c'}}), 0);
  // Consecutive counters are what allow typed characters to be stored as one run.
  EXPECT_EQ(second.counter, first.counter + 1);
  EXPECT_EQ(f.text(), "abc");
  EXPECT_EQ(f.tree().length(), 1u);
  // Replacing the last character takes it out of the run: "abc" becomes the run "ab" and a
  // separate C, which makes two entries.
  ASSERT_EQ(tx.put(f.list, uint64_t{2}, ScalarValue{CharValue{'C'}}), 0);
  EXPECT_EQ(f.text(), "abC");
  ASSERT_EQ(f.tree().length(), 2u);
  EXPECT_EQ(f.tree().at(0).action, OpAction(TextRunAction{"ab"}));
  ASSERT_TRUE(tx.commit());
  Document b("b");
  PendingChanges pending;
  ASSERT_EQ(b.applyChanges(changesOf(f.doc), pending, nullptr), 0);
  EXPECT_EQ(rootOf(b), rootOf(f.doc));
}

TEST(CrdtTransaction, RunContinuesAcrossTransactionsWithExplicitCounters) {
  TxFixture f;
  {
    Transaction tx(f.doc);
    tx.insert(f.list, 0, ScalarValue{CharValue{'a'}});
    tx.insert(f.list, 1, ScalarValue{CharValue{'b'}});
    tx.commit();
  }
  Document b("b");
  PendingChanges pb, pa;
  ASSERT_EQ(b.applyChanges(changesOf(f.doc), pb, nullptr), 0);
  // Five puts by the other replica raise the highest counter known to the document once they are
  // merged back.
  for (int i = 0; i < 5; ++i) commitPut(b, "k" + std::to_string(i), i);
  ASSERT_EQ(f.doc.applyChanges(changesOf(b), pa, nullptr), 0);
  // Taken before the insert, as the value that the new character's counter must follow directly.
  const uint64_t lastOp = f.doc.txCounter();
  OpId c;
  {
    Transaction tx(f.doc);
    ASSERT_EQ(tx.insert(f.list, 2, ScalarValue{CharValue{'c'}}, &c), 0);
    tx.commit();
  }
  EXPECT_EQ(c.counter, lastOp + 1);
  // The new counter follows this writer's own last op and not the document's highest one. The run
  // therefore continues, and a, b and c remain one entry.
  EXPECT_LT(c.counter, f.doc.maxOp());
  EXPECT_EQ(f.tree().length(), 1u);
  ASSERT_EQ(b.applyChanges(changesOf(f.doc), pb, nullptr), 0);
  EXPECT_EQ(rootOf(b), rootOf(f.doc));
  EXPECT_EQ(std::get<ListObject>(b.object(inDoc(b, f.doc, f.list))->state).tree.length(), 1u);
}

TEST(CrdtTransaction, DiscardRollsBackAndCountersStayUnique) {
  TxFixture f;
  {
    Transaction tx(f.doc);
    tx.insert(f.list, 0, ScalarValue{CharValue{'x'}});
    tx.insert(f.list, 1, ScalarValue{CharValue{'y'}});
    tx.commit();
  }
  const auto before = rootOf(f.doc);
  EventRecorder none;
  {
    Transaction tx(f.doc);
    ASSERT_EQ(tx.put(kRootObj, std::string("p"), ScalarValue{int64_t{1}}), 0);
    // Removing the list takes its characters with it, so the discard has to restore a whole object
    // and not just a key.
    ASSERT_EQ(tx.remove(kRootObj, std::string("l")), 0);
    tx.discard();
    EXPECT_EQ(tx.put(kRootObj, std::string("p"), ScalarValue{int64_t{1}}), kCrdtFinished);
  }
  EXPECT_EQ(rootOf(f.doc), before);
  {
    Transaction tx(f.doc);
    // The insert splits the run to give x!y, and the removal then leaves !y. The rollback must
    // undo both to get back to xy.
    ASSERT_EQ(tx.insert(f.list, 1, ScalarValue{CharValue{'!'}}), 0);
    ASSERT_EQ(tx.remove(f.list, uint64_t{0}), 0);
  }  // destroyed without commit
  EXPECT_EQ(rootOf(f.doc), before);
  EXPECT_EQ(f.text(), "xy");
  {
    // This commit follows two rollbacks. A counter used twice or out of place would show when the
    // other replica replays the history below.
    Transaction tx(f.doc);
    ASSERT_EQ(tx.put(kRootObj, std::string("q"), ScalarValue{int64_t{2}}), 0);
    ASSERT_EQ(tx.insert(f.list, 2, ScalarValue{CharValue{'z'}}), 0);
    ASSERT_TRUE(tx.commit());
  }
  Document b("b");
  PendingChanges pending;
  ASSERT_EQ(b.applyChanges(changesOf(f.doc), pending, nullptr), 0);
  EXPECT_EQ(rootOf(b), rootOf(f.doc));
  EXPECT_EQ(f.text(), "xyz");
  EXPECT_FALSE(rootOf(f.doc).entries.empty());
}

TEST(CrdtTransaction, CommitTimeComesFromTheVirtualWallClock) {
  // Sets a fixed wall time. With the real clock the two commits below could carry different times
  // and so get different hashes.
  xpal_vclock_enable(1000, 1700000000123);
  std::vector<ChangeHash> hashes;
  for (int i = 0; i < 2; ++i) {
    // A new document with the same actor name each time, so both rounds write the same change from
    // the same starting point.
    Document d("writer");
    Transaction tx(d);
    tx.put(kRootObj, std::string("k"), ScalarValue{std::string("v")});
    tx.increment(kRootObj, std::string("k"), 1);
    hashes.push_back(*tx.commit());
    EXPECT_EQ(lastChange(d).time, 1700000000123);
  }
  // Switched off so that later tests do not run on the fixed time.
  xpal_vclock_disable();
  EXPECT_EQ(hashes[0], hashes[1]);
}

TEST(CrdtTransaction, IncrementsACounter) {
  Document a("a");
  {
    Transaction tx(a);
    // The first number is the start and the second the current value. An increment of 3 moves only
    // the second, giving 5 and 8.
    tx.put(kRootObj, std::string("n"), ScalarValue{CounterValue{5, 5}});
    tx.commit();
  }
  {
    Transaction tx(a);
    ASSERT_EQ(tx.increment(kRootObj, std::string("n"), 3), 0);
    tx.commit();
  }
  std::optional<ReadValue> v;
  a.getValue(kRootObj, std::string("n"), &v);
  EXPECT_EQ(v->value, Value(ScalarValue{CounterValue{5, 8}}));
  // A new counter holds its start, the value peers read from the change.
  {
    Transaction tx(a);
    // The 9 is not kept: the stored counter is 3 and 3. Holding 9 here would leave this document 6
    // ahead of the replicas that replay its change.
    tx.put(kRootObj, std::string("m"), ScalarValue{CounterValue{3, 9}});
    tx.commit();
  }
  a.getValue(kRootObj, std::string("m"), &v);
  EXPECT_EQ(v->value, Value(ScalarValue{CounterValue{3, 3}}));
  Document b("b");
  PendingChanges pending;
  ASSERT_EQ(b.applyChanges(changesOf(a), pending, nullptr), 0);
  EXPECT_EQ(rootOf(b), rootOf(a));
}

}  // namespace
}  // namespace zorva::crdt
