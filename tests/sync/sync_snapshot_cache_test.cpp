// The snapshot through the cache of document texts: always the text a full
// rendering gives, re-reading only the documents whose heads moved.
#include <gtest/gtest.h>

#include <string>

#include "crdt/c_api.h"
#include "crdt/collection.h"
#include "sync/sync_json.h"
#include "xpal/xpal_clock.h"

namespace zorva::base {
namespace {

// On the virtual clock, which stands still: a change's hash covers its time
// in milliseconds, so on the real clock whether two changes made alike share a
// hash would depend on how fast the test runs.
class SyncSnapshotCacheTest : public ::testing::Test {
 protected:
  SyncSnapshotCacheTest() : collection("actor", "users") {
    collection.setReadAll(true);
    collection.markInitialized();
  }
  void SetUp() override { xpal_vclock_enable(100000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }
  // A new document (replacing any of that name) holding one key.
  void put(const std::string& doc, const std::string& key, const std::string& value) {
    crdt::crdt_collection_put_doc(&collection, doc.data(), doc.size());
    set(doc, key, value);
  }
  // One change to the document as it is.
  void set(const std::string& doc, const std::string& key, const std::string& value) {
    crdt::CrdtDocHandle* h = crdt::crdt_collection_get_doc(&collection, doc.data(), doc.size());
    ASSERT_NE(nullptr, h);
    crdt::crdt_doc_begin(h);
    crdt::CrdtPath* path = crdt::crdt_path_new();
    crdt::crdt_path_push_key(path, key.data(), key.size());
    crdt::CrdtValue* v = crdt::crdt_value_new();
    crdt::crdt_value_set_string(crdt::crdt_value_make_scalar(v), value.data(), value.size());
    crdt::crdt_doc_put_value(h, nullptr, path, v);
    crdt::crdt_value_free(v);
    crdt::crdt_path_free(path);
    crdt::crdt_doc_commit(h);
    crdt::crdt_doc_free(h);
  }
  // The cached snapshot, checked against a full rendering.
  std::string snapshot() {
    std::string cached;
    syncCollectionSnapshot(&collection, "users", cache, cached);
    EXPECT_EQ(syncCollectionSnapshot(&collection, "users"), cached);
    return cached;
  }

  crdt::MstCollection collection;
  SyncSnapshotCache cache;
};

TEST_F(SyncSnapshotCacheTest, OnlyChangedDocumentsAreRenderedAgain) {
  put("a", "k", "1");
  put("b", "k", "2");
  put("c", "k", "3");
  EXPECT_EQ(R"({"users":[{"a":{"k":"1"}},{"b":{"k":"2"}},{"c":{"k":"3"}}]})", snapshot());
  EXPECT_EQ(3u, cache.lastRendered);
  EXPECT_EQ(R"({"users":[{"a":{"k":"1"}},{"b":{"k":"2"}},{"c":{"k":"3"}}]})", snapshot());
  EXPECT_EQ(0u, cache.lastRendered);

  put("b", "k", "two\"");
  EXPECT_EQ(R"({"users":[{"a":{"k":"1"}},{"b":{"k":"two\""}},{"c":{"k":"3"}}]})", snapshot());
  EXPECT_EQ(1u, cache.lastRendered);
  // A new document between cached ones, then a value written back to what
  // it was: a new change, so the document is read again.
  put("ab", "x", "y");
  set("a", "k", "1");
  EXPECT_EQ(R"({"users":[{"a":{"k":"1"}},{"ab":{"x":"y"}},{"b":{"k":"two\""}},{"c":{"k":"3"}}]})", snapshot());
  EXPECT_EQ(2u, cache.lastRendered);
}

// A document put anew at the same instant: with the same content it is the
// same change, so its text stays right; with other content it must be read
// again although its actor, sequence number and time are all the same.
TEST_F(SyncSnapshotCacheTest, DocumentsPutAnewAtTheSameInstantAreReadAgainOnlyWhenTheyDiffer) {
  put("a", "k", "1");
  put("b", "k", "2");
  snapshot();
  put("a", "k", "1");
  EXPECT_EQ(R"({"users":[{"a":{"k":"1"}},{"b":{"k":"2"}}]})", snapshot());
  EXPECT_EQ(0u, cache.lastRendered);
  put("a", "k", "9");
  EXPECT_EQ(R"({"users":[{"a":{"k":"9"}},{"b":{"k":"2"}}]})", snapshot());
  EXPECT_EQ(1u, cache.lastRendered);
}

TEST_F(SyncSnapshotCacheTest, DeletedDocumentsLeaveTheCache) {
  put("a", "k", "1");
  put("b", "k", "2");
  put("c", "k", "3");
  snapshot();
  crdt::crdt_collection_delete_doc(&collection, "c", 1);
  crdt::crdt_collection_delete_doc(&collection, "a", 1);
  const std::string text = snapshot();
  EXPECT_EQ(text, syncCollectionSnapshot(&collection, "users"));
  EXPECT_EQ(0u, cache.lastRendered);
  EXPECT_EQ(collection.documents.size(), cache.docs.size());
  // An empty collection empties the cache.
  crdt::crdt_collection_delete_doc(&collection, "b", 1);
  snapshot();
  EXPECT_EQ(collection.documents.size(), cache.docs.size());
}

}  // namespace
}  // namespace zorva::base
