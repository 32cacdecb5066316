// The CRDT client's databases, collections, folder and keep-alive entries,
// and its compaction.
#include <gtest/gtest.h>

#include "crdt/transaction.h"
#include "crdt_client_test_support.h"

namespace zorva::crdt_client::test {
namespace {

// The fixture drives a single client through the flat functions and then reads the client object's
// own state back. No peer or service takes part, so the collections here never go through a sync
// exchange. The log capture is a member, so it exists before SetUp creates the client and outlives
// the client's destruction in TearDown.
class CrdtClientFolderTest : public VirtualClockTest {
 protected:
  void SetUp() override {
    VirtualClockTest::SetUp();
    const char* tickets[] = {"t1"};
    client = crdt_client_create("device-1", tickets, 1);
  }
  void TearDown() override {
    crdt_client_destroy(client);
    VirtualClockTest::TearDown();
  }

  // An empty list may hand over a null pointer together with the count 0. The 7 is the length of
  // "actor-1", and the last two arguments are the completion callback and its user pointer, unused
  // here.
  void add(const char* db, const char* coll, std::vector<const char*> readable) {
    crdt_client_add_collection(client, db, coll, readable.data(), static_cast<unsigned>(readable.size()),
                               "actor-1", 7, nullptr, nullptr);
  }
  // The tests take this count before and after a call to prove that the call committed nothing. A
  // missing document counts as 0.
  size_t folderChanges(const std::string& db) {
    crdt::Document* d = client->folder().document(db);
    return d == nullptr ? 0 : d->history().size();
  }
  // The strings of the list under key `coll` of folder document `db`.
  std::vector<std::string> readers(const std::string& db, const std::string& coll) {
    std::vector<std::string> out;
    auto root = rootMap(client->folder(), db);
    // A missing document and a missing key both give an empty list, so tests that need the
    // collection to exist check that separately.
    if (!root) return out;
    const crdt::Materialized* list = entryOf(*root, coll);
    if (list == nullptr) return out;
    for (const auto& item : list->items) out.push_back(std::get<std::string>(item.scalar));
    return out;
  }
  // The ttl entry _ephemeral/coll/doc of folder document db.
  std::optional<uint64_t> ttl(const std::string& db, const std::string& coll, const std::string& doc) {
    auto root = rootMap(client->folder(), db);
    if (!root) return std::nullopt;
    const crdt::Materialized* eph = entryOf(*root, kEphemeralKey);
    const crdt::Materialized* c = eph == nullptr ? nullptr : entryOf(*eph, coll);
    const crdt::Materialized* d = c == nullptr ? nullptr : entryOf(*c, doc);
    // A gap at any of the three levels ends up here, so nullopt means no entry, whichever level is
    // absent.
    if (d == nullptr) return std::nullopt;
    // std::get throws unless the entry was stored as an unsigned 64-bit value, so a signed integer
    // would fail the test too.
    return std::get<uint64_t>(d->scalar);
  }

  CrdtLogCapture log;
  CrdtClient* client = nullptr;
};

TEST_F(CrdtClientFolderTest, AFirstAddGivesVersionOneReversedReadersAndItsLogLines) {
  add("D", "C", {"a", "b"});
  ASSERT_NE(client->findCollection("D", "C"), nullptr);
  EXPECT_EQ(client->collectionVersion("D", "C"), 1);
  // The folder list holds the readers back to front, while the log lines below keep the order in
  // which they were given.
  EXPECT_EQ(readers("D", "C"), (std::vector<std::string>{"b", "a"}));
  EXPECT_TRUE(client->findCollection("D", "C")->readAll);
  EXPECT_EQ(log.matching({"update folder: ", "readable: "}),
            (std::vector<std::string>{"[CRDT]update folder: D, C", "[CRDT]readable: a", "[CRDT]readable: b"}));
  EXPECT_EQ(crdt_client_get_collection(client, "D", "C"), client->findCollection("D", "C"));
}

TEST_F(CrdtClientFolderTest, AddingTheSameCollectionAgainChangesNothing) {
  add("D", "C", {"a"});
  crdt::MstCollection* first = client->findCollection("D", "C");
  const size_t changes = folderChanges("D");
  // Different readers are passed on purpose: had the second add rewritten the list, it would read
  // y, x instead of a.
  add("D", "C", {"x", "y"});
  EXPECT_EQ(client->findCollection("D", "C"), first);
  EXPECT_EQ(client->collectionVersion("D", "C"), 1);
  EXPECT_EQ(folderChanges("D"), changes);
  EXPECT_EQ(readers("D", "C"), (std::vector<std::string>{"a"}));
}

TEST_F(CrdtClientFolderTest, DeleteAndAddAgainGivesVersionThree) {
  add("D", "C", {"a"});
  crdt_client_delete_collection(client, "D", "C");
  EXPECT_EQ(client->findCollection("D", "C"), nullptr);
  // The version outlives the collection and counts both adds and deletes: 1 after the add, 2 after
  // the delete, 3 after the next add. Starting again at 1 would make the new collection look older
  // than the deleted one.
  EXPECT_EQ(client->collectionVersion("D", "C"), 2);
  add("D", "C", {"a"});
  EXPECT_EQ(client->collectionVersion("D", "C"), 3);
  EXPECT_EQ(log.count("delete db: D, coll: C"), 1u);
}

TEST_F(CrdtClientFolderTest, DeletingACollectionNeverAddedStillRemovesItsFolderKey) {
  add("D", "C", {"a"});
  // Key X as another replica of the folder might have written it.
  {
    // The key is written straight into the folder document, so the client knows no collection X.
    // The block ends the transaction before the client works on the same document.
    crdt::Document* doc = client->folder().document("D");
    crdt::Transaction tx(*doc);
    tx.put(crdt::kRootObj, std::string("X"), crdt::ObjType{crdt::kObjList});
    ASSERT_TRUE(tx.commit());
  }
  crdt_client_delete_collection(client, "D", "X");
  auto root = rootMap(client->folder(), "D");
  ASSERT_TRUE(root);
  EXPECT_EQ(entryOf(*root, "X"), nullptr);
  EXPECT_NE(entryOf(*root, "C"), nullptr);
  // Removing the folder key does not count as a version step, because the client never held X.
  EXPECT_EQ(client->collectionVersion("D", "X"), 0);
  ASSERT_NE(client->findCollection("D", "C"), nullptr);

  // Without a folder document only the line is written.
  crdt_client_delete_collection(client, "E", "X");
  EXPECT_EQ(client->folder().document("E"), nullptr);
  EXPECT_EQ(client->collectionVersion("E", "X"), 0);
  EXPECT_EQ(log.count("delete db: E, coll: X"), 1u);
}

TEST_F(CrdtClientFolderTest, DeletingTheLastCollectionRemovesTheDatabaseAndItsFolderDocument) {
  add("D", "C1", {"a"});
  add("D", "C2", {"a"});
  crdt_client_delete_collection(client, "D", "C1");
  // C2 still keeps the database and its folder document alive; both go with the last collection.
  EXPECT_EQ(client->databases().count("D"), 1u);
  EXPECT_NE(client->folder().document("D"), nullptr);
  crdt_client_delete_collection(client, "D", "C2");
  EXPECT_EQ(client->databases().count("D"), 0u);
  EXPECT_EQ(client->folder().document("D"), nullptr);

  // A folder document with keep-alive entries stays.
  add("E", "C", {"a"});
  crdt_client_keep_alive_doc(client, "E", "C", "n", 5000);
  crdt_client_delete_collection(client, "E", "C");
  EXPECT_EQ(client->databases().count("E"), 0u);
  ASSERT_NE(client->folder().document("E"), nullptr);
  EXPECT_EQ(ttl("E", "C", "n"), 5000u);
}

TEST_F(CrdtClientFolderTest, KeepAliveTakesThreeCommitsThenOneAndZeroRemovesTheEntry) {
  // Removing an entry that does not exist must not create the document on the way.
  crdt_client_keep_alive_doc(client, "D", "C", "N", 0);
  EXPECT_EQ(client->folder().document("D"), nullptr);

  crdt_client_keep_alive_doc(client, "D", "C", "N", 5000);
  // The three changes match the three levels written: the "_ephemeral" map, the map for C and the
  // entry N. The next call finds both maps in place and adds one change, giving 4.
  EXPECT_EQ(folderChanges("D"), 3u);
  EXPECT_EQ(ttl("D", "C", "N"), 5000u);
  crdt_client_keep_alive_doc(client, "D", "C", "N", 7000);
  EXPECT_EQ(folderChanges("D"), 4u);
  EXPECT_EQ(ttl("D", "C", "N"), 7000u);
  crdt_client_keep_alive_doc(client, "D", "C", "N", 0);
  EXPECT_EQ(folderChanges("D"), 5u);
  // Removal takes away the entry alone. The maps above it stay, so C must still be there as an
  // empty map.
  EXPECT_EQ(ttl("D", "C", "N"), std::nullopt);
  auto root = rootMap(client->folder(), "D");
  ASSERT_TRUE(root);
  const crdt::Materialized* eph = entryOf(*root, kEphemeralKey);
  ASSERT_NE(eph, nullptr);
  const crdt::Materialized* c = entryOf(*eph, "C");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->kind, crdt::Materialized::kMap);
  EXPECT_TRUE(c->entries.empty());
}

// An "_ephemeral" entry, or a collection entry under it, that is not a map
// counts as absent and is never written over.
TEST_F(CrdtClientFolderTest, KeepAliveLeavesEntriesThatAreNotMapsAlone) {
  struct Case {
    const char* name;
    bool nested;  // the collection entry, not "_ephemeral", is the scalar
  };
  for (const Case& k : {Case{"top", false}, Case{"nested", true}}) {
    SCOPED_TRACE(k.name);
    const std::string db = k.name;
    // This call makes the document and its "_ephemeral" map. The nested case also needs the map C,
    // which the block below replaces with a string; the other case replaces "_ephemeral" itself
    // with the integer 3.
    crdt_client_keep_alive_doc(client, db.c_str(), k.nested ? "C" : "other", "n", 1);
    crdt::Document* doc = client->folder().document(db);
    ASSERT_NE(doc, nullptr);
    {
      crdt::Transaction tx(*doc);
      if (k.nested) {
        std::optional<crdt::ReadValue> eph;
        // The put below needs the object id of the nested map, which getValue supplies; 0 is its
        // success code.
        ASSERT_EQ(doc->getValue(crdt::kRootObj, kEphemeralKey, &eph), 0);
        tx.put(eph->obj, std::string("C"), crdt::ScalarValue{std::string("scalar")});
      } else {
        tx.put(crdt::kRootObj, std::string(kEphemeralKey), crdt::ScalarValue{int64_t{3}});
      }
      ASSERT_TRUE(tx.commit());
    }
    // Counted after the setup commit, so a change from either the setting or the removing call
    // would show.
    const size_t changes = folderChanges(db);
    crdt_client_keep_alive_doc(client, db.c_str(), "C", "N", 5000);
    crdt_client_keep_alive_doc(client, db.c_str(), "C", "N", 0);
    EXPECT_EQ(folderChanges(db), changes);
  }
}

TEST_F(CrdtClientFolderTest, AnEmptyReadableListLeavesTheAllDocumentsFlagClear) {
  add("D", "C", {});
  ASSERT_NE(client->findCollection("D", "C"), nullptr);
  // The flag depends on the list having readers: two of them set it in the first test, none leaves
  // it clear.
  EXPECT_FALSE(client->findCollection("D", "C")->readAll);
  EXPECT_TRUE(readers("D", "C").empty());
}

TEST_F(CrdtClientFolderTest, SubscribingBeforeTheCollectionIsInitializedHasNoEffect) {
  add("D", "C", {"a"});
  auto callback = [](const char*, const char*, const char*, const crdt::CrdtPathIter*, int,
                     const crdt::CrdtValue*, void*) {};
  // The call returns 0 although nothing is attached, so the code alone tells nothing and the entry
  // and the collection are inspected instead.
  EXPECT_EQ(crdt_client_subscribe(client, "D", "C", callback, nullptr), 0);
  EXPECT_EQ(client->findEntry("D", "C")->eventAdapter, nullptr);
  EXPECT_FALSE(client->findCollection("D", "C")->eventCallback());
  EXPECT_EQ(crdt_client_subscribe(client, "D", "missing", callback, nullptr), 0);
  EXPECT_EQ(crdt_client_get_collection(client, "D", "missing"), nullptr);
}

// ---- compaction ----

TEST_F(CrdtClientFolderTest, TheFirstCompactionPurgesNothingAndTheSecondWhatTheFirstMarked) {
  add("D", "C", {"a"});
  crdt_client_delete_collection(client, "D", "C");  // leaves a tombstone for D in the folder
  ASSERT_EQ(client->folder().tree.tombstones.size(), 1u);
  crdt_client_compact(client);
  EXPECT_EQ(client->folder().tree.tombstones.size(), 1u);
  EXPECT_EQ(log.count("[CRDT] create checkpoint"), 1u);
  // A tombstone made after the checkpoint waits for the next one.
  add("E", "C", {"a"});
  crdt_client_delete_collection(client, "E", "C");
  ASSERT_EQ(client->folder().tree.tombstones.size(), 2u);
  // The second run purges the tombstone of D, which the first checkpoint covered, so the count
  // falls from 2 to 1. The one for E is covered by this run's checkpoint and goes in the third.
  crdt_client_compact(client);
  EXPECT_EQ(client->folder().tree.tombstones.size(), 1u);
  crdt_client_compact(client);
  EXPECT_EQ(client->folder().tree.tombstones.size(), 0u);
}

TEST_F(CrdtClientFolderTest, CompactionLeavesUninitializedCollectionsAlone) {
  add("D", "C", {"a"});
  crdt_client_compact(client);
  EXPECT_EQ(log.count("C compact"), 0u);
  EXPECT_EQ(log.count("C create checkpoint"), 0u);
}

TEST_F(CrdtClientFolderTest, AnEmptyClientStillCheckpointsItsFolder) {
  crdt_client_compact(client);
  EXPECT_EQ(log.count("[CRDT] compact"), 1u);
  EXPECT_EQ(log.count("[CRDT] create checkpoint"), 1u);
}

TEST_F(CrdtClientFolderTest, CompactionSnapshotsLocalFolderDocumentsAndDropsTheirHistory) {
  crdt_client_keep_alive_doc(client, "D", "C", "N", 5000);
  ASSERT_EQ(folderChanges("D"), 3u);
  crdt_client_compact(client);
  EXPECT_FALSE(client->folder().document("D")->checkpointHeads().empty());
  // This run starts from a document that already has checkpoint heads, and the entry must still
  // read 5000 afterwards.
  crdt_client_compact(client);
  EXPECT_EQ(ttl("D", "C", "N"), 5000u);
}

TEST_F(CrdtClientFolderTest, ALogCallbackOfNullSilencesTheLibrary) {
  // The function takes no client, so it replaces the callback that the fixture's capture relied
  // on, even though the client already exists.
  crdt_set_log_callback(nullptr, nullptr);
  add("D", "C", {"a"});
  EXPECT_TRUE(log.lines().empty());
}

}  // namespace
}  // namespace zorva::crdt_client::test
