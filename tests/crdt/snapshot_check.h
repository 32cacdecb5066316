// The save-and-load check shared by the snapshot tests and the convergence
// runs: a document's snapshot, written twice, gives the same bytes, and
// loaded into a fresh document it materialises to the same document.
#ifndef ZP_TESTS_CRDT_SNAPSHOT_CHECK_H
#define ZP_TESTS_CRDT_SNAPSHOT_CHECK_H

#include <gtest/gtest.h>

#include <string>

#include "crdt/document.h"
#include "crdt/snapshot.h"
#include "doc_test_support.h"

namespace crdt_test {

inline void expectSnapshotRoundTrip(const zorva::crdt::Document& doc, const std::string& what) {
  using namespace zorva::crdt;
  for (bool withTombstones : {true, false}) {
    const Bytes bytes = writeSnapshot(doc, doc.sortedHeads(), withTombstones, doc.maxOp());
    ASSERT_EQ(writeSnapshot(doc, doc.sortedHeads(), withTombstones, doc.maxOp()), bytes) << what;
    Document loaded("snapshot-reader");
    ASSERT_EQ(loaded.receiveSnapshotData(bytes), 0) << what;
    EXPECT_EQ(loaded.sortedHeads(), doc.sortedHeads()) << what;
    EXPECT_EQ(loaded.maxOp(), doc.maxOp()) << what;
    // Maps keep the writer's order, so no canonical form is needed.
    Materialized expected;
    Materialized got;
    doc.materialize(kRootObj, &expected);
    loaded.materialize(kRootObj, &got);
    ASSERT_EQ(dump(got), dump(expected)) << what << (withTombstones ? " with" : " without") << " tombstones";
  }
}

}  // namespace crdt_test

#endif  // ZP_TESTS_CRDT_SNAPSHOT_CHECK_H
