// The flat value and document API: status codes, handles that outlive their
// document, iteration, and edits that reach other clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "collection_test_support.h"
#include "crdt/c_api.h"
#include "crdt/collection.h"
#include "crdt/transaction.h"
#include "crdt_test_support.h"
#include "sync_test_support.h"

namespace crdt_test {
namespace {

namespace z = zorva::crdt;

// A collection with document "d" holding {a: [1, 2, 3], s: "x"}.
struct ApiFixture {
  // Leaves the document with two changes in its history: one committed through the API, which
  // makes the empty list and the string, and one from the engine transaction that fills the list.
  // Tests that look at the history size build on that.
  ApiFixture() : c("A", "c") {
    c.setReadAll(true);
    c.markInitialized();
    z::crdt_collection_put_doc(&c, "d", 1);
    // The document has to be created first, because asking for a name the collection does not hold
    // gives a null handle.
    h = z::crdt_collection_get_doc(&c, "d", 1);
    EXPECT_EQ(z::crdt_doc_begin(h), 0u);
    z::CrdtValue* v = z::crdt_value_new();
    z::crdt_value_make_list(v);
    EXPECT_EQ(put({"a"}, v), 0u);
    // The value already used for "a" is turned from a list into a string here, before the commit.
    // "a" still reads as a list afterwards, so a put takes what the value holds at the time of the
    // call.
    z::crdt_value_set_string(z::crdt_value_make_scalar(v), "x", 1);
    EXPECT_EQ(put({"s"}, v), 0u);
    z::crdt_value_free(v);
    EXPECT_EQ(z::crdt_doc_commit(h), 0u);
    // The list items go in through a transaction of the engine.
    z::Transaction tx(*c.document("d"));
    // insert() addresses the list by its object id and not by a path, so the id is looked up
    // first.
    std::optional<z::ReadValue> list;
    c.document("d")->getValue(z::kRootObj, "a", &list);
    // Position i is the current end of the list in each round, so the values 1, 2, 3 are appended
    // in order at 0, 1, 2.
    for (uint64_t i = 0; i < 3; ++i) {
      EXPECT_EQ(tx.insert(list->obj, i, z::ScalarValue{int64_t(i + 1)}), 0);
    }
    EXPECT_TRUE(tx.commit());
  }
  // The destructor body runs before the members are destroyed, so the handle is freed while the
  // collection still exists.
  ~ApiFixture() { z::crdt_doc_free(h); }

  // The caller owns the result and must give it to crdt_path_free. An empty key list yields the
  // empty path, which stands for the root.
  static z::CrdtPath* path(const std::vector<std::string>& keys) {
    z::CrdtPath* p = z::crdt_path_new();
    for (const auto& k : keys) z::crdt_path_push_key(p, k.data(), k.size());
    return p;
  }
  // Returns the status instead of asserting on it, so tests can also expect refusals. The path is
  // freed whatever the outcome.
  uint32_t put(const std::vector<std::string>& keys, z::CrdtValue* v) {
    z::CrdtPath* p = path(keys);
    const uint32_t code = z::crdt_doc_put_value(h, nullptr, p, v);
    z::crdt_path_free(p);
    return code;
  }
  // Each call reads into a tree of its own, so nothing from an earlier read shows up in the text.
  // `code` is written unconditionally and must not be null.
  std::string read(const z::CrdtPath* p, uint32_t* code) {
    z::ValueTree* t = z::crdt_object_new();
    *code = z::crdt_doc_get(h, nullptr, p, t);
    std::string out = dump(canonical(*t));
    z::crdt_object_free(t);
    return out;
  }

  z::MstCollection c;
  z::CrdtDocHandle* h = nullptr;
};

// Walks one handle through closed, open and closed again. Edits and commits without a transaction
// answer 308, and a begin inside an open one answers 307.
TEST(CrdtValueApi, TransactionOrderingCodes) {
  ApiFixture f;
  z::CrdtValue* v = z::crdt_value_new();
  EXPECT_EQ(f.put({"k"}, v), 308u);
  z::CrdtPath* empty = z::crdt_path_new();
  // The empty path is refused for both edits in either state, but here the missing transaction is
  // reported first: 308 now, 309 once a transaction is open.
  EXPECT_EQ(z::crdt_doc_put_value(f.h, nullptr, empty, v), 308u);
  EXPECT_EQ(z::crdt_doc_delete(f.h, nullptr, empty), 308u);
  EXPECT_EQ(z::crdt_doc_begin(f.h), 0u);
  EXPECT_EQ(z::crdt_doc_begin(f.h), 307u);
  EXPECT_EQ(z::crdt_doc_put_value(f.h, nullptr, empty, v), 309u);
  EXPECT_EQ(z::crdt_doc_delete(f.h, nullptr, empty), 309u);
  // The refused second begin did not close the first transaction, so this commit succeeds even
  // though no edit went through. The next one finds nothing open.
  EXPECT_EQ(z::crdt_doc_commit(f.h), 0u);
  EXPECT_EQ(z::crdt_doc_commit(f.h), 308u);
  z::crdt_path_free(empty);
  z::crdt_value_free(v);
}

TEST(CrdtValueApi, RefusedEditsReportTheirCause) {
  ApiFixture f;
  z::CrdtValue* v = z::crdt_value_new();
  struct Case {
    const char* label;
    std::vector<std::string> keys;
    int index;  // -1: none
    uint32_t put;
    uint32_t del;
  };
  // The codes separate two causes. A step of the wrong kind for its container, such as a key on a
  // list, answers 306; a path that leads nowhere answers 309, and so does stepping through a
  // scalar.
  const std::vector<Case> cases = {
      {"key on a list", {"a", "k"}, -1, 306, 306},
      {"index on a map", {}, 0, 306, 306},
      {"empty key", {""}, -1, 309, 309},
      {"index past the end", {"a"}, 7, 309, 309},
      {"through a scalar", {"s", "k"}, -1, 309, 309},
      {"missing parent", {"none", "k"}, -1, 309, 309},
  };
  ASSERT_EQ(z::crdt_doc_begin(f.h), 0u);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.label);
    z::CrdtPath* p = ApiFixture::path(k.keys);
    // The index follows the keys, so {"a"} with 7 addresses item 7 of a list whose items are 0 to
    // 2. With no keys the index is applied to the root map.
    if (k.index >= 0) z::crdt_path_push_index(p, static_cast<uint64_t>(k.index));
    EXPECT_EQ(z::crdt_doc_put_value(f.h, nullptr, p, v), k.put);
    EXPECT_EQ(z::crdt_doc_delete(f.h, nullptr, p), k.del);
    z::crdt_path_free(p);
  }
  EXPECT_EQ(z::crdt_doc_commit(f.h), 0u);
  // Both changes are the fixture's. Refused edits leave nothing behind, and committing a
  // transaction that holds none adds no change.
  EXPECT_EQ(f.c.document("d")->history().size(), 2u);
  z::crdt_value_free(v);
}

TEST(CrdtValueApi, ReadsByPath) {
  ApiFixture f;
  uint32_t code = 0;
  z::CrdtPath* p = z::crdt_path_new();
  // Reading accepts the empty path and returns the whole document, whereas put and delete refuse
  // it.
  EXPECT_EQ(f.read(p, &code), "{a:[1,2,3,],s:\"x\",}");
  EXPECT_EQ(code, 0u);
  z::crdt_path_push_key(p, "a", 1);
  EXPECT_EQ(f.read(p, &code), "[1,2,3,]");
  // A clone grows independently: the index pushed onto `at` leaves `p` at /a, so the later push
  // makes /a/5 and not /a/1/5.
  z::CrdtPath* at = z::crdt_path_clone(p);
  z::crdt_path_push_index(at, 1);
  EXPECT_EQ(f.read(at, &code), "2");
  EXPECT_EQ(code, 0u);
  z::crdt_path_push_index(p, 5);
  f.read(p, &code);
  EXPECT_EQ(code, 309u);
  z::crdt_path_free(p);
  z::crdt_path_free(at);
}

TEST(CrdtValueApi, ValuesAndTrees) {
  z::CrdtValue* v = z::crdt_value_new();
  // Starts at a value other than 0, so the check below proves that the getter wrote the 0 of a new
  // value.
  int64_t i = 9;
  ASSERT_NE(z::crdt_value_scalar(v), nullptr);
  EXPECT_EQ(z::crdt_value_get_int(z::crdt_value_scalar(v), &i), 0u);
  EXPECT_EQ(i, 0);
  uint64_t u = 5;
  // A getter for another type answers 306 and leaves the output as it was.
  EXPECT_EQ(z::crdt_value_get_uint(z::crdt_value_scalar(v), &u), 306u);
  EXPECT_EQ(u, 5u);
  // Changing the kind drops the scalar, so the scalar accessor answers null from here on.
  z::crdt_value_make_map(v);
  EXPECT_EQ(z::crdt_value_scalar(v), nullptr);
  EXPECT_TRUE(z::crdt_value_is_map(v));
  EXPECT_FALSE(z::crdt_value_is_list(v));
  z::crdt_value_free(v);

  // This tree lives on the stack and is destroyed with the test, so only the iterator over it is
  // freed by a call.
  z::ValueTree tree;
  tree.kind = z::Materialized::kMap;
  tree.entries.emplace_back("k", z::Materialized{});
  z::CrdtObjectIter* it = z::crdt_object_iter(&tree);
  z::ValueTree* item = nullptr;
  // Asking a map for a list item is refused without using up the entry, which the next call still
  // returns. 305 then marks the end.
  EXPECT_EQ(z::crdt_object_iter_next_item(it, &item), 306u);
  const char* key = nullptr;
  size_t len = 0;
  EXPECT_EQ(z::crdt_object_iter_next_entry(it, &key, &len, &item), 0u);
  EXPECT_EQ(std::string(key, len), "k");
  EXPECT_EQ(z::crdt_object_iter_next_entry(it, &key, &len, &item), 305u);
  z::crdt_object_iter_free(it);
  z::ValueTree* fresh = z::crdt_object_new();
  // A new tree holds an int scalar and has nothing to iterate, so there is no iterator and nothing
  // to free.
  EXPECT_EQ(z::crdt_object_iter(fresh), nullptr);
  EXPECT_TRUE(z::crdt_value_is_int(z::crdt_object_scalar(fresh)));
  z::crdt_object_free(fresh);
}

TEST(CrdtValueApi, NullArgumentsAreRefused) {
  EXPECT_EQ(z::crdt_doc_begin(nullptr), 306u);
  EXPECT_EQ(z::crdt_doc_commit(nullptr), 306u);
  EXPECT_EQ(z::crdt_doc_get(nullptr, nullptr, nullptr, nullptr), 306u);
  EXPECT_EQ(z::crdt_object_iter_next_item(nullptr, nullptr), 306u);
  EXPECT_EQ(z::crdt_path_iter_next(nullptr, nullptr, nullptr, nullptr), 306u);
  EXPECT_EQ(z::crdt_collection_docs_next(nullptr, nullptr, nullptr), 306u);
  EXPECT_EQ(z::crdt_value_get_int(nullptr, nullptr), 306u);
  z::MstCollection c("A", "c");
  // Functions that return no status show a refused name through their effect: a null handle here,
  // and no new document below.
  EXPECT_EQ(z::crdt_collection_get_doc(&c, nullptr, 3), nullptr);
  z::crdt_collection_put_doc(&c, nullptr, 3);
  EXPECT_TRUE(c.documents.empty());
  z::CrdtPath* p = z::crdt_path_new();
  // There is no result to check for this call or for freeing a null handle; the test passes if
  // both simply return.
  z::crdt_path_push_key(p, nullptr, 2);
  z::crdt_path_free(p);
  z::crdt_doc_free(nullptr);
}

TEST(CrdtValueApi, HandlesOutlivingTheirDocumentAnswer309) {
  ApiFixture f;
  // A second handle on the same document, left with an open transaction and an uncommitted put
  // when the document is replaced.
  z::CrdtDocHandle* other = z::crdt_collection_get_doc(&f.c, "d", 1);
  ASSERT_EQ(z::crdt_doc_begin(other), 0u);
  z::CrdtValue* v = z::crdt_value_new();
  z::CrdtPath* p = ApiFixture::path({"n"});
  ASSERT_EQ(z::crdt_doc_put_value(other, nullptr, p, v), 0u);
  // put_doc replaces the document with an empty one.
  z::crdt_collection_put_doc(&f.c, "d", 1);
  EXPECT_TRUE(f.c.document("d")->history().empty());
  EXPECT_EQ(z::crdt_doc_put_value(other, nullptr, p, v), 309u);
  // The transaction ended with its document, so the commit reports the lost document and not
  // success or a missing transaction.
  EXPECT_EQ(z::crdt_doc_commit(other), 309u);
  uint32_t code = 0;
  f.read(p, &code);
  EXPECT_EQ(code, 309u);
  z::crdt_collection_delete_doc(&f.c, "d", 1);
  EXPECT_EQ(z::crdt_collection_get_doc(&f.c, "d", 1), nullptr);
  // Deleting removes the document from the collection, yet the tree keeps an entry under its name.
  EXPECT_NE(f.c.tree.entryOf(true, "d"), nullptr);
  // The handle belongs to the caller and still has to be freed after its document is gone.
  z::crdt_doc_free(other);
  z::crdt_path_free(p);
  z::crdt_value_free(v);
}

// A handle remembers the document it found; other documents created and
// destroyed in between must neither lose it nor hand it a stranger.
TEST(CrdtValueApi, HandlesKeepTheirDocumentWhileOthersComeAndGo) {
  ApiFixture f;
  z::CrdtDocHandle* h = z::crdt_collection_get_doc(&f.c, "d", 1);
  ASSERT_NE(h, nullptr);
  z::CrdtValue* v = z::crdt_value_new();
  z::crdt_value_set_uint(z::crdt_value_make_scalar(v), 5);
  z::CrdtPath* p = ApiFixture::path({"n"});
  // Taken before the edit so the check below is relative: the one commit must add exactly one
  // change.
  const size_t changes = f.c.document("d")->history().size();
  ASSERT_EQ(z::crdt_doc_begin(h), 0u);
  // "e" comes and goes between the begin, put and commit of `h`, so each of these calls meets a
  // changed set of documents.
  z::crdt_collection_put_doc(&f.c, "e", 1);
  ASSERT_EQ(z::crdt_doc_put_value(h, nullptr, p, v), 0u);
  z::crdt_collection_delete_doc(&f.c, "e", 1);
  ASSERT_EQ(z::crdt_doc_commit(h), 0u);
  EXPECT_EQ(f.c.document("d")->history().size(), changes + 1);
  EXPECT_EQ(f.c.document("e"), nullptr);
  // Recreated under the same name: a new document, which the old handle
  // does not reach.
  z::crdt_collection_put_doc(&f.c, "d", 1);
  EXPECT_EQ(z::crdt_doc_begin(h), 309u);
  z::crdt_doc_free(h);
  z::crdt_path_free(p);
  z::crdt_value_free(v);
}

TEST(CrdtValueApi, DocumentIterationStartsAtOrAfterTheName) {
  z::MstCollection c("A", "c");
  for (const char* n : {"b", "d", "f"}) z::crdt_collection_put_doc(&c, n, 1);
  struct Case {
    const char* start;
    std::string expected;
  };
  // "c" lies between two names and starts at "d", "d" includes itself, and "g" lies after the last
  // name and yields nothing. A null start lists them all.
  for (const Case& k : std::vector<Case>{{nullptr, "bdf"}, {"c", "df"}, {"d", "df"}, {"g", ""}}) {
    SCOPED_TRACE(k.start == nullptr ? "null" : k.start);
    z::CrdtDocIter* it = z::crdt_collection_docs(&c, k.start, k.start ? 1 : 0);
    std::string seen;
    const char* name = nullptr;
    size_t len = 0;
    while (z::crdt_collection_docs_next(it, &name, &len) == 0) seen += std::string(name, len);
    EXPECT_EQ(seen, k.expected);
    // The loop stops at any nonzero status. This confirms that it was the end, and that asking
    // again at the end gives the same answer.
    EXPECT_EQ(z::crdt_collection_docs_next(it, &name, &len), 305u);
    z::crdt_collection_docs_free(it);
  }
}

TEST(CrdtValueApi, EditsThroughTheApiReachEveryClient) {
  CollectionStar star(3);
  star.settle();
  z::MstCollection& a = *star.collections[0];
  z::crdt_collection_put_doc(&a, "p", 1);
  z::CrdtDocHandle* h = z::crdt_collection_get_doc(&a, "p", 1);
  ASSERT_EQ(z::crdt_doc_begin(h), 0u);
  z::CrdtValue* v = z::crdt_value_new();
  z::crdt_value_set_string(z::crdt_value_make_scalar(v), "on", 2);
  z::CrdtPath* p = ApiFixture::path({"state"});
  ASSERT_EQ(z::crdt_doc_put_value(h, nullptr, p, v), 0u);
  ASSERT_EQ(z::crdt_doc_commit(h), 0u);
  z::crdt_doc_free(h);
  ASSERT_NE(star.settle(), SIZE_MAX);
  ASSERT_EQ(star.difference(), "");
  // Creation, reading and deletion happen on clients 0, 2 and 1, so each step depends on the one
  // before having travelled. The path is reused because it is not tied to a document.
  z::CrdtDocHandle* remote = z::crdt_collection_get_doc(star.collections[2].get(), "p", 1);
  ASSERT_NE(remote, nullptr);
  z::ValueTree* t = z::crdt_object_new();
  ASSERT_EQ(z::crdt_doc_get(remote, nullptr, p, t), 0u);
  EXPECT_EQ(dump(*t), "\"on\"");
  z::crdt_object_free(t);
  z::crdt_doc_free(remote);
  z::crdt_collection_delete_doc(star.collections[1].get(), "p", 1);
  ASSERT_NE(star.settle(), SIZE_MAX);
  EXPECT_EQ(star.difference(), "");
  EXPECT_EQ(star.collections[0]->document("p"), nullptr);
  z::crdt_path_free(p);
  z::crdt_value_free(v);
}

struct SeenEvents {
  std::vector<std::string> lines;
};

// Turns an event into one line of name, kind, path keys and int value: kind 1 on key k of "q" with
// value 4 becomes "q 1 /k =4". Values that are not an int add no "=" part.
void recordEvent(const char* name, size_t nameLength, const z::CrdtPathIter* path, int kind,
                 const z::CrdtValue* value, void* userData) {
  std::string line = std::string(name, nameLength) + " " + std::to_string(kind);
  // Stepping advances an iterator and the one passed in is const, so a clone is walked and freed
  // here.
  z::CrdtPathIter* it = z::crdt_path_iter_clone(path);
  const char* key = nullptr;
  size_t len = 0;
  uint64_t index = 0;
  while (z::crdt_path_iter_next(it, &key, &len, &index) == 0) line += " /" + std::string(key, len);
  z::crdt_path_iter_free(it);
  int64_t i = 0;
  const z::ScalarValue* s = z::crdt_value_scalar(const_cast<z::CrdtValue*>(value));
  if (z::crdt_value_get_int(s, &i) == 0) line += " =" + std::to_string(i);
  static_cast<SeenEvents*>(userData)->lines.push_back(line);
}

TEST(CrdtValueApi, EventFunctionSeesNamesPathsAndValues) {
  CollectionStar star(2);
  int initialized = 0;
  z::crdt_collection_on_initialized(star.collections[1].get(), [&](int) { ++initialized; });
  star.settle();
  EXPECT_EQ(initialized, 1);
  SeenEvents seen;
  z::MstCollection& b = *star.collections[1];
  // Registered after the first settle, so the events of the initial synchronisation are not
  // recorded.
  ASSERT_EQ(z::crdt_collection_set_callback(&b, recordEvent, &seen), 0u);
  z::MstCollection& a = *star.collections[0];
  z::crdt_collection_put_doc(&a, "q", 1);
  putInt(*a.document("q"), "k", 4);
  a.touch(*a.document("q"), "q", {});
  star.settle();
  // Comparing whole vectors fixes the order and number of events as well: a missing, repeated or
  // swapped event fails.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{"q 4", "q 1", "q 6", "q 4 /k", "q 1 /k =4",
                                                  "q 7", "q 9", "q 8"}));
  // `seen` is declared after `star` and therefore destroyed before it, so the callback is removed
  // while its user data still exists.
  ASSERT_EQ(z::crdt_collection_set_callback(&b, nullptr, nullptr), 0u);
  EXPECT_FALSE(b.eventCallback());
}

}  // namespace
}  // namespace crdt_test
