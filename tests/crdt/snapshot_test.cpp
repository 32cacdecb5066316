// The snapshot codec: byte vectors written by hand, op round trips, and
// loading into a document, including bytes a peer got wrong.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "crdt/columns.h"
#include "crdt/document.h"
#include "crdt/snapshot.h"
#include "crdt/transaction.h"
#include "crdt_test_support.h"
#include "doc_test_support.h"
#include "snapshot_check.h"

namespace zorva::crdt {
namespace {

ChangeHash snapTestHash(uint8_t fill) {
  ChangeHash h;
  h.fill(fill);
  return h;
}

// Bytes of a snapshot built field by field.
struct SnapBuilder {
  Bytes out;
  SnapBuilder& u(uint64_t v) {
    writeUleb128(out, v);
    return *this;
  }
  SnapBuilder& s(int64_t v) {
    writeSleb128(out, v);
    return *this;
  }
  SnapBuilder& str(const std::string& v) {
    writeBytes(out, v);
    return *this;
  }
  // A map value: key k, then a Set op of an Int: id {counter, actor}, no pred.
  SnapBuilder& intOp(uint64_t counter, uint64_t actor, const std::string& k, int64_t v) {
    // The key goes in twice: first as the entry's name in the map, then inside the op itself,
    // whose encoding starts at the counter. The value is signed LEB128, and the closing zero is
    // the pred flag.
    return str(k).u(counter).u(actor).u(kActionSet).u(0).s(v).u(0).str(k).u(0).u(0);
  }
};

// One actor "a" as number 0, no heads.
SnapBuilder snapPrologue() {
  SnapBuilder b;
  b.u(0).u(1).u(0).str("a");
  return b;
}

bool snapLoad(Document& doc, const Bytes& bytes) {
  // Calls readSnapshot itself instead of going through receiveSnapshotData. The decoded heads are
  // dropped, so callers judge a load by its result and by the document.
  ByteCursor cursor(bytes.data(), bytes.size());
  std::vector<ChangeHash> heads;
  return readSnapshot(doc, cursor, heads);
}

TEST(CrdtSnapshot, EmptyRootWritesHeadsObjectCountAndMaxOp) {
  Document doc("a");
  const ChangeHash h = snapTestHash(0xAB);
  Bytes expected = {0x01};
  expected.insert(expected.end(), h.begin(), h.end());
  // After the head count and the hash come no actors, one object, the root's id {0, 0}, its type,
  // no values, no tombstones, and 42 as 0x2A. The max op is the caller's argument, since the
  // document holds no op.
  const Bytes tail = crdt_test::hex("00 01 00 00 00 00 00 2A");
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(crdt_test::toHex(writeSnapshot(doc, {h}, true, 42)), crdt_test::toHex(expected));
  // With no tombstone to leave out, both encodings are the same.
  EXPECT_EQ(writeSnapshot(doc, {h}, false, 42), expected);
}

struct SnapOpCase {
  const char* name;
  Op op;
};

TEST(CrdtSnapshot, OpsRoundTripThroughTheOpEncoding) {
  const std::vector<SnapOpCase> cases = {
      {"null", Op{{3, 0}, SetAction{NullValue{}}, std::string("k"), false, std::nullopt}},
      {"int", Op{{4, 1}, SetAction{int64_t{-70}}, std::string("k"), false, OpId{2, 1}}},
      {"uint", Op{{5, 0}, SetAction{uint64_t{1} << 40}, std::string(""), false, std::nullopt}},
      {"f64", Op{{6, 0}, SetAction{-2.5}, std::string("k"), false, std::nullopt}},
      {"bool", Op{{7, 1}, SetAction{true}, std::string("k"), false, std::nullopt}},
      {"str", Op{{8, 0}, SetAction{std::string("text")}, ElemId{2, 1}, true, std::nullopt}},
      {"char", Op{{9, 0}, SetAction{CharValue{'x'}}, ElemId{0, 0}, true, std::nullopt}},
      {"make list", Op{{10, 1}, MakeAction{kObjList}, std::string("l"), false, std::nullopt}},
      {"make map", Op{{11, 0}, MakeAction{kObjMap}, ElemId{3, 0}, true, std::nullopt}},
      {"delete", Op{{12, 1}, DeleteAction{}, ElemId{9, 0}, false, OpId{0, 0}}},
      {"text run", Op{{13, 0}, TextRunAction{"abc"}, ElemId{5, 1}, true, std::nullopt}},
      {"increment", Op{{16, 0}, IncrementAction{-3}, std::string("z"), false, OpId{1, 0}}},
  };
  Document doc("a");
  doc.actors().lookupOrInsert("b");
  // Maps the snapshot's actor numbers 0 and 1 to themselves, so the decoded op can be compared
  // with the written one as it stands.
  SnapshotActorMap identity;
  identity.insert(0, 0);
  identity.insert(1, 1);
  for (const SnapOpCase& c : cases) {
    Bytes bytes;
    SnapshotActorSet actors;
    writeSnapshotOp(c.op, bytes, actors);
    ByteCursor cursor(bytes.data(), bytes.size());
    std::optional<Op> back = readSnapshotOp(doc, cursor, identity);
    ASSERT_TRUE(back.has_value()) << c.name;
    EXPECT_EQ(*back, c.op) << c.name;
    EXPECT_TRUE(cursor.empty()) << c.name;
    // Every strict prefix fails.
    for (size_t n = 0; n < bytes.size(); ++n) {
      ByteCursor cut(bytes.data(), n);
      EXPECT_FALSE(readSnapshotOp(doc, cut, identity).has_value()) << c.name << " prefix " << n;
    }
  }
  // The run's characters use counters 13 to 15.
  EXPECT_EQ(doc.snapshotMaxOp(), 16u);
}

TEST(CrdtSnapshot, CounterIsWrittenWithItsCurrentValue) {
  Document doc("a");
  {
    Transaction tx(doc);
    ASSERT_EQ(tx.put(kRootObj, std::string("c"), ScalarValue{CounterValue{5, 5}}), 0);
    ASSERT_TRUE(tx.commit());
  }
  {
    Transaction tx(doc);
    ASSERT_EQ(tx.increment(kRootObj, std::string("c"), 3), 0);
    ASSERT_TRUE(tx.commit());
  }
  doc.setInitialized(true);
  Document loaded("b");
  ASSERT_EQ(loaded.receiveSnapshotData(writeSnapshot(doc, doc.sortedHeads(), true, doc.maxOp())), 0);
  std::optional<ReadValue> v;
  ASSERT_EQ(loaded.getValue(kRootObj, "c", &v), 0);
  ASSERT_TRUE(v.has_value());
  // 5 + 3 = 8 sits in both fields: the loaded counter starts from the sum, and the increment must
  // not be applied on top of it, which would give 11.
  EXPECT_EQ(std::get<ScalarValue>(v->value), (ScalarValue{CounterValue{8, 8}}));
}

TEST(CrdtSnapshot, TombstonesOnlyInTheEncodingWithDeletions) {
  Document doc("a");
  OpId deleteId;
  {
    Transaction tx(doc);
    ASSERT_EQ(tx.put(kRootObj, std::string("gone"), ScalarValue{int64_t{1}}), 0);
    ASSERT_EQ(tx.put(kRootObj, std::string("kept"), ScalarValue{int64_t{2}}), 0);
    ASSERT_TRUE(tx.commit());
  }
  {
    Transaction tx(doc);
    ASSERT_EQ(tx.remove(kRootObj, std::string("gone")), 0);
    ASSERT_TRUE(tx.commit());
    // The two puts take counters 1 and 2, so the delete, the only op of this transaction, has
    // counter 3, which is maxOp.
    deleteId = OpId{doc.maxOp(), doc.actorIndex()};
  }
  const Bytes without = writeSnapshot(doc, {}, false, doc.maxOp());
  const Bytes with = writeSnapshot(doc, {}, true, doc.maxOp());
  // Without: "... values, tombstone count 0, maxOp 3".
  EXPECT_EQ(crdt_test::toHex(Bytes(without.end() - 2, without.end())), "00 03");

  Document a("reader");
  ASSERT_TRUE(snapLoad(a, without));
  EXPECT_TRUE(std::get<MapObject>(a.object(kRootObj)->state).tombstones.empty());
  Document b("reader");
  ASSERT_TRUE(snapLoad(b, with));
  const auto& tombstones = std::get<MapObject>(b.object(kRootObj)->state).tombstones;
  ASSERT_EQ(tombstones.size(), 1u);
  const Tombstone* t = tombstones.find("gone");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->id.counter, deleteId.counter);
  // Compared by name, because an actor's number belongs to one document's table and may differ
  // between writer and reader.
  EXPECT_EQ(b.actors().get(t->id.actor), "a");
  EXPECT_TRUE(t->checkpointed);  // read tombstones are purge candidates at once
}

TEST(CrdtSnapshot, SnapshotEndingAfterItsValuesIsRead) {
  SnapBuilder b = snapPrologue();
  // One object: the root with id {0, 0}, type 0 for a map, and one value. The bytes stop there,
  // with neither a tombstone count nor a max op, so the 4 expected below can only come from the
  // op's own counter.
  b.u(1).u(0).u(0).u(0).u(1).intOp(4, 0, "k", 7);
  Document doc("reader");
  ASSERT_TRUE(snapLoad(doc, b.out));
  std::optional<ReadValue> v;
  ASSERT_EQ(doc.getValue(kRootObj, "k", &v), 0);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(std::get<ScalarValue>(v->value), ScalarValue{int64_t{7}});
  EXPECT_EQ(doc.snapshotMaxOp(), 4u);
}

TEST(CrdtSnapshot, PredFlagOtherThanOneMeansNoPred) {
  SnapBuilder b;
  // The last field, 2, is the pred flag. The reader must not look for a pred id after it, or it
  // would run past the end of these bytes.
  b.u(4).u(0).u(kActionSet).u(6).u(0).u(0).str("k").u(0).u(2);
  Document doc("a");
  SnapshotActorMap identity;
  identity.insert(0, 0);
  ByteCursor cursor(b.out.data(), b.out.size());
  std::optional<Op> op = readSnapshotOp(doc, cursor, identity);
  ASSERT_TRUE(op.has_value());
  EXPECT_FALSE(op->ref.has_value());
  EXPECT_TRUE(cursor.empty());
}

struct SnapBadCase {
  const char* name;
  Bytes bytes;
};

TEST(CrdtSnapshot, InconsistentSnapshotsAreRefusedAndLeaveTheDocumentEmpty) {
  auto nested = [](uint64_t parentCounter, uint64_t parentActor) {
    // Builds a root holding a map made by op {5, 0} under "m", then that map's own entry, which
    // names its parent. Only the parent varies: {9, 0} exists nowhere, {5, 0} is the map itself,
    // and {0, 0} is the root, the one that loads.
    SnapBuilder b = snapPrologue();
    b.u(2);
    b.u(0).u(0).u(0).u(1).str("m").u(5).u(0).u(kActionMakeMap).u(1).u(0).u(0).str("m").u(0).u(0).u(0);
    b.u(5).u(0).u(parentCounter).u(parentActor).str("m").u(0).u(0).u(0);
    return b.out;
  };
  const std::vector<SnapBadCase> cases = {
      {"actor outside the table", [] {
         // Laid out like the snapshot that loads in SnapshotEndingAfterItsValuesIsRead, but with
         // actor 7, while the table holds only number 0.
         SnapBuilder b = snapPrologue();
         b.u(1).u(0).u(0).u(0).u(1).intOp(4, 7, "k", 1);
         return b.out;
       }()},
      {"value type 8", [] {
         SnapBuilder b = snapPrologue();
         b.u(1).u(0).u(0).u(0).u(1).str("k").u(4).u(0).u(kActionSet).u(8).u(0);
         return b.out;
       }()},
      {"root as a list", [] {
         // The root's type field is 1, where the snapshots that load have 0.
         SnapBuilder b = snapPrologue();
         b.u(1).u(0).u(0).u(1).u(0);
         return b.out;
       }()},
      {"object with an absent parent", nested(9, 0)},
      {"object that is its own parent", nested(5, 0)},
      {"op counter 0", [] {
         // The counter is 0 where the snapshot that loads has 4; the actor is one the table holds.
         SnapBuilder b = snapPrologue();
         b.u(1).u(0).u(0).u(0).u(1).intOp(0, 0, "k", 1);
         return b.out;
       }()},
      // Found by fuzzing: it loaded, and purging its tombstones then lost an
      // id the remaining op still carried.
      {"a list naming one id in two ops", crdt_test::hex(
                       "01 d0 4a ac ab 7d 1a a4 71 9d 02 76 a2 14 57 3d 08 96 83 38 6e b5 00 95 "
                       "f7 a0 53 6e 4f 83 25 30 86 02 01 05 61 6c 69 63 65 00 03 62 6f 62 03 00 "
                       "00 00 03 01 6c 04 01 02 01 00 00 01 6c 00 00 01 66 02 00 00 00 01 00 00 "
                       "00 00 01 63 03 01 01 05 05 00 01 01 6e 0c 00 04 01 00 00 01 6c 04 02 05 "
                       "01 04 04 07 61 62 04 63 50 64 65 01 00 01 01 00 0a 01 03 00 00 ff 00 00 "
                       "09 00 ff 01 01 00 00 00 01 00 00 00")},
      {"head count past the bytes", SnapBuilder().u(1000).out},
      {"empty", Bytes{}},
  };
  for (const SnapBadCase& c : cases) {
    Document doc("reader");
    EXPECT_EQ(doc.receiveSnapshotData(c.bytes), kCrdtSnapshotUndecodable) << c.name;
    EXPECT_TRUE(doc.heads().empty()) << c.name;
    // The one object is the root. In the nested cases the root and its value "m" come before the
    // entry that is refused, so nothing read earlier may remain after the failure.
    EXPECT_EQ(doc.objectCountForTest(), 1u) << c.name;
    EXPECT_TRUE(std::get<MapObject>(doc.object(kRootObj)->state).values.empty()) << c.name;
  }
  // The sound form of the nested case loads.
  Document doc("reader");
  // Same bytes as two of the refused cases except for the parent id, which shows that the parent
  // was the reason for refusing them. Root and map make 2.
  EXPECT_EQ(doc.receiveSnapshotData(nested(0, 0)), 0);
  EXPECT_EQ(doc.objectCountForTest(), 2u);
}

TEST(CrdtSnapshot, FailedLoadDoesNotBlockTheNextSnapshot) {
  Document source("a");
  {
    Transaction tx(source);
    OpId list;
    ASSERT_EQ(tx.put(kRootObj, std::string("l"), ObjType{kObjList}, &list), 0);
    for (uint64_t i = 0; i < 40; ++i) ASSERT_EQ(tx.insert(list, i, ScalarValue{CharValue{'a'}}), 0);
    ASSERT_EQ(tx.put(kRootObj, std::string("n"), ScalarValue{int64_t{3}}), 0);
    ASSERT_TRUE(tx.commit());
  }
  const Bytes bytes = writeSnapshot(source, source.sortedHeads(), true, source.maxOp());
  auto doc = std::make_unique<Document>("b");
  size_t failures = 0;
  // Failed prefixes go into the same document one after another, so anything a failed load left
  // behind would disturb the next attempt. n = 0 gives the empty snapshot, which fails as well.
  for (size_t n = 0; n < bytes.size(); ++n) {
    const int rc = doc->receiveSnapshotData(Bytes(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(n)));
    // A successful load leaves content in the document, and the checks for an empty one would then
    // fail at the next bad prefix.
    if (rc == 0) {
      // A cut right after the last object's ops reads; start over.
      doc = std::make_unique<Document>("b");
      continue;
    }
    ++failures;
    ASSERT_EQ(rc, kCrdtSnapshotUndecodable) << n;
    ASSERT_TRUE(doc->heads().empty()) << n;
    ASSERT_EQ(doc->objectCountForTest(), 1u) << n;
  }
  // Without this the test would pass even if most prefixes loaded and the failure path hardly ran.
  EXPECT_GT(failures, bytes.size() / 2);
  ASSERT_EQ(doc->receiveSnapshotData(bytes), 0);
  EXPECT_EQ(crdt_test::dump(crdt_test::rootOf(*doc)), crdt_test::dump(crdt_test::rootOf(source)));
  crdt_test::expectSnapshotRoundTrip(source, "text list");
}

}  // namespace
}  // namespace zorva::crdt
