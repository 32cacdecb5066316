// Helpers of the compaction and sync tests: one-key edits and handing a
// document's whole history to another.
#ifndef ZP_TESTS_CRDT_SYNC_TEST_SUPPORT_H
#define ZP_TESTS_CRDT_SYNC_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <string>

#include "crdt/document.h"
#include "crdt/transaction.h"
#include "doc_test_support.h"

namespace crdt_test {

// One change putting an Int under a root key.
inline void putInt(zorva::crdt::Document& doc, const std::string& key, int64_t v) {
  zorva::crdt::Transaction tx(doc);
  ASSERT_EQ(tx.put(zorva::crdt::kRootObj, key, zorva::crdt::ScalarValue{v}), 0);
  ASSERT_TRUE(tx.commit());
}

// Hands every change of from to to; all must apply.
inline void sendHistory(const zorva::crdt::Document& from, zorva::crdt::Document& to) {
  zorva::crdt::PendingChanges pending;
  ASSERT_EQ(to.applyChanges(changesOf(from), pending, nullptr), 0);
  ASSERT_TRUE(pending.queue.empty());
}

inline std::string stateOf(const zorva::crdt::Document& doc) { return dump(rootOf(doc)); }

}  // namespace crdt_test

#endif  // ZP_TESTS_CRDT_SYNC_TEST_SUPPORT_H
