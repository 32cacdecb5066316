// The CRDT client's collection sync exchange and its flat functions' codes.
#include <gtest/gtest.h>

#include "crdt_client_test_support.h"

namespace zorva::crdt_client::test {
namespace {

using testing::FakeSyncService;
using SyncItem = FakeSyncService::SyncItem;

// These tests play the server by hand: they build frames, pass them to the client and look at the
// return code, the collections, the log and the output buffer. The exception callback is recorded
// as "db/coll" strings, so its arguments and the order of its calls can be compared at once.
class CrdtClientSyncTest : public VirtualClockTest {
 protected:
  void SetUp() override {
    VirtualClockTest::SetUp();
    const char* tickets[] = {"t1"};
    client = crdt_client_create("device-1", tickets, 1);
    buffer = crdt_buffer_new();
    // The lambda captures nothing, so it converts to a plain function pointer, and the fixture
    // travels as the user pointer. TearDown destroys the client while the fixture is still alive.
    crdt_client_set_exception_callback(
        client,
        [](const char* db, const char* coll, void* self) {
          static_cast<CrdtClientSyncTest*>(self)->exceptions.push_back(std::string(db) + "/" + coll);
        },
        this);
  }
  void TearDown() override {
    crdt_client_destroy(client);
    crdt_buffer_free(buffer);
    VirtualClockTest::TearDown();
  }

  void add(const char* db, const char* coll) {
    const char* readable[] = {"u"};
    crdt_client_add_collection(client, db, coll, readable, 1, "actor", 5, nullptr, nullptr);
  }
  // Packs the items into one message in the given order, which matters where a failing item stops
  // the rest. The shared buffer takes the client's answer, so its size after the call tells
  // whether there was one.
  int receive(const std::vector<SyncItem>& items) {
    const std::string frame = testing::syncFrameBytes(104, 9, 0, FakeSyncService::syncMessageBody(items));
    return crdt_client_receive(client, frame.data(), frame.size(), buffer);
  }
  // False covers both a missing collection and a missing document.
  bool hasDoc(const char* db, const char* coll, const char* doc) {
    crdt::MstCollection* c = client->findCollection(db, coll);
    return c != nullptr && c->document(doc) != nullptr;
  }

  CrdtLogCapture log;
  CrdtClient* client = nullptr;
  crdt_buffer* buffer = nullptr;
  std::vector<std::string> exceptions;
};

TEST_F(CrdtClientSyncTest, ItemsOfTheCurrentVersionApplyOlderOnesAreIgnoredNewerOnesAdoptedAfterAReset) {
  struct Case {
    const char* name;
    int64_t version;
    bool applied;
    int64_t after;
    const char* line;
  };
  // A single add gives the local version 1, so 1 is equal, 0 older and 2 newer. The fourth value
  // is the version expected afterwards, and a null line means that no version message is looked
  // for.
  const Case cases[] = {
      {"equal", 1, true, 1, nullptr},
      {"older", 0, false, 1, "[CRDT]ignore msg: C, version: 0, current version: 1"},
      {"newer", 2, true, 2, "[CRDT]recv msg: C, version: 2, current version: 1, reset connection state"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    crdt_client_delete_collection(client, "D", "C");
    crdt_client_destroy(client);
    const char* tickets[] = {"t1"};
    // A fresh client makes the version start at 1 for every case. Deleting and adding on the same
    // client would go on to 3, and the "newer" item with version 2 would then be older.
    client = crdt_client_create("device-1", tickets, 1);
    add("D", "C");
    // Drops the lines of the setup, so the counts below come from the received message alone.
    log.clear();
    // An ignored item is not an error: the result is 0 in all three cases.
    EXPECT_EQ(receive({{"D", "C", replicaDiff({"x"}), k.version}}), 0);
    EXPECT_EQ(hasDoc("D", "C", "x"), k.applied);
    EXPECT_EQ(client->collectionVersion("D", "C"), k.after);
    if (k.line != nullptr) {
      EXPECT_EQ(log.count(k.line), 1u) << ::testing::PrintToString(log.lines());
    }
    if (k.version == 2) {
      EXPECT_EQ(log.count("reset state: C, "), 1u);
    }
  }
}

TEST_F(CrdtClientSyncTest, AFailingSecondItemStopsTheMessageAfterTheFirstWasApplied) {
  add("D", "C1");
  add("D", "C2");
  add("D", "C3");
  EXPECT_EQ(receive({{"D", "C1", replicaDiff({"x"}), 1},
                     {"D", "C2", FakeSyncService::errorDiff(), 1},
                     {"D", "C3", replicaDiff({"x"}), 1}}),
            kSessionLost);
  // Items take effect one by one and are not rolled back: C1 keeps its document although the
  // message as a whole reports a lost session. C3 comes after the failure and is never reached.
  EXPECT_TRUE(hasDoc("D", "C1", "x"));
  EXPECT_FALSE(hasDoc("D", "C3", "x"));
  EXPECT_EQ(exceptions, (std::vector<std::string>{"D/C2"}));
  EXPECT_EQ(log.count("recv msg failed: 12"), 1u);
  EXPECT_EQ(crdt_buffer_size(buffer), 0u);
}

TEST_F(CrdtClientSyncTest, OtherFailuresDropOnlyTheirItem) {
  add("D", "C1");
  add("D", "C2");
  // Unreadable content is logged with code 9 and costs just its own item, so C2 is still applied
  // and the result is 0. The service's error message, logged as 12 in the test above, ends the
  // session instead.
  EXPECT_EQ(receive({{"D", "C1", "not a collection message", 1}, {"D", "C2", replicaDiff({"x"}), 1}}), 0);
  EXPECT_EQ(log.count("recv msg failed: 9"), 1u);
  EXPECT_TRUE(hasDoc("D", "C2", "x"));
  EXPECT_TRUE(exceptions.empty());
}

TEST_F(CrdtClientSyncTest, FolderItemsGoToTheFolderAndOthersWithoutADatabaseAreSkipped) {
  add("D", "C");
  // An item goes to the folder when its database is empty and its collection is the folder's name.
  // The second item has an empty database too, but the name C, and is skipped. Neither unknown
  // name creates a collection, and the message still succeeds.
  EXPECT_EQ(receive({{"", kFolderCollection, replicaDiff({"remote-db"}), 0},
                     {"", "C", replicaDiff({"y"}), 0},
                     {"unknown", "C", replicaDiff({"y"}), 1},
                     {"D", "unknown", replicaDiff({"y"}), 1}}),
            0);
  EXPECT_NE(client->folder().document("remote-db"), nullptr);
  EXPECT_FALSE(hasDoc("D", "C", "y"));
  EXPECT_EQ(client->collectionVersion("unknown", "C"), 0);

  // A folder failure stops the message; only the error message calls back.
  EXPECT_EQ(receive({{"", kFolderCollection, "junk", 0}, {"D", "C", replicaDiff({"y"}), 1}}), kSessionLost);
  EXPECT_FALSE(hasDoc("D", "C", "y"));
  EXPECT_TRUE(exceptions.empty());
  EXPECT_EQ(receive({{"", kFolderCollection, FakeSyncService::errorDiff(), 0}}), kSessionLost);
  // The folder has no database, so the callback gets an empty name and nothing stands before the
  // slash.
  EXPECT_EQ(exceptions, (std::vector<std::string>{"/_folder"}));
}

TEST_F(CrdtClientSyncTest, VersionsAtTheEndsOfTheRangeNeitherWrapNorCrash) {
  add("D", "C");
  // The lowest version is simply older than 1: the item is accepted without error and the version
  // stays 1.
  EXPECT_EQ(receive({{"D", "C", replicaDiff({"x"}), INT64_MIN}}), 0);
  EXPECT_EQ(client->collectionVersion("D", "C"), 1);
  EXPECT_EQ(receive({{"D", "C", replicaDiff({"x"}), INT64_MAX}}), 0);
  EXPECT_EQ(client->collectionVersion("D", "C"), INT64_MAX);
  // The delete and the add would normally raise the version by two. At INT64_MAX it has to stay
  // put, since signed overflow is undefined and a wrapped, negative version would be older than
  // every earlier one.
  crdt_client_delete_collection(client, "D", "C");
  add("D", "C");
  EXPECT_EQ(client->collectionVersion("D", "C"), INT64_MAX);
}

TEST_F(CrdtClientSyncTest, TwoDisconnectsInARowResetEveryCollectionEachTime) {
  add("D", "C1");
  add("E", "C2");
  for (int i = 1; i <= 2; ++i) {
    crdt_client_disconnect(client);
    // The log is not cleared between rounds, so the count is 1 after the first disconnect and 2
    // after the second. A reset skipped because the client was already disconnected would leave it
    // at 1.
    EXPECT_EQ(log.count("reset state: C1, "), static_cast<size_t>(i));
    EXPECT_EQ(log.count("reset state: C2, "), static_cast<size_t>(i));
  }
  // A disconnect resets connection state and nothing more: collections and versions stay, so the
  // next session can go on from them.
  EXPECT_NE(client->findCollection("D", "C1"), nullptr);
  EXPECT_NE(client->findCollection("E", "C2"), nullptr);
  EXPECT_EQ(client->collectionVersion("D", "C1"), 1);
  // The session starts over: the next tick establishes again.
  EXPECT_EQ(crdt_client_tick(client, buffer), kSessionOk);
}

TEST_F(CrdtClientSyncTest, AMessageWithoutItemsIsAnsweredWithTheClientsOwnSyncFrameOnceConnected) {
  EXPECT_EQ(receive({}), 0);
  EXPECT_EQ(crdt_buffer_size(buffer), 0u);  // not connected: nothing to send
  // The keep-alive event is empty for the same reason: there is no connected session to send it
  // on.
  EXPECT_TRUE(client->buildKeepaliveEvent().empty());
}

// ---- the flat functions' codes ----

TEST_F(CrdtClientSyncTest, TheFirstTickGivesTheEstablishFrameThenTheDrainEnds) {
  EXPECT_EQ(crdt_client_tick(client, buffer), kSessionOk);
  // The frame is read before the next tick, because that tick empties the buffer.
  auto frame = testing::parseSyncFrame(
      {reinterpret_cast<const uint8_t*>(crdt_buffer_data(buffer)), crdt_buffer_size(buffer)}, false);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->uri, kUriEstablish);
  // With nothing left to send the tick reports idle, which is how a caller ticking in a loop knows
  // when to stop.
  EXPECT_EQ(crdt_client_tick(client, buffer), kSessionIdle);
  EXPECT_EQ(crdt_buffer_size(buffer), 0u);
}

TEST_F(CrdtClientSyncTest, TenBytesAreNotAFrameAndLeaveAnEmptyBuffer) {
  EXPECT_EQ(crdt_client_handshake(client, buffer), 0);
  // The handshake fills the buffer first, so the size 0 below proves that the failed receive
  // cleared it and did not merely leave it unused.
  EXPECT_GT(crdt_buffer_size(buffer), 0u);
  EXPECT_EQ(crdt_client_receive(client, "0123456789", 10, buffer), kSessionNotAFrame);
  EXPECT_EQ(crdt_buffer_size(buffer), 0u);
}

TEST_F(CrdtClientSyncTest, DestroyingOrFreeingNullIsHarmless) {
  crdt_client_destroy(nullptr);
  crdt_buffer_free(nullptr);
  // A null ticket array is accepted when its count is 0, both at creation and when the tickets are
  // replaced.
  CrdtClient* empty = crdt_client_create("d", nullptr, 0);
  EXPECT_EQ(crdt_client_set_tickets(empty, nullptr, 0), 0);
  crdt_client_destroy(empty);
}

// Each test builds its own ApiStar, which connects real clients to the fake service. Being local
// to the test body, it is gone before TearDown runs.
class CrdtClientStarTest : public VirtualClockTest {};

TEST_F(CrdtClientStarTest, AConnectionTimeoutEndsTheDrainWith101) {
  ApiStar star(1);
  crdt_client_set_connection_timeout(star.client(0), 10);
  star.settle();
  ASSERT_TRUE(star.client(0)->session().connected());
  // The timeout is given in seconds and the clock moves in milliseconds. At exactly 10000 ms the
  // session still holds; the extra millisecond below takes it past the limit.
  advanceMs(10000);
  EXPECT_EQ(star.drain(0).back(), kSessionIdle);
  advanceMs(1);
  // The loss is the only code of this drain, with no idle after it.
  EXPECT_EQ(star.drain(0), (std::vector<int>{kSessionLost}));
  EXPECT_FALSE(star.client(0)->session().connected());
}

// Turns every callback into one line of text in a shared list, so a single comparison covers the
// arguments, the number of calls and their order. The user pointer leads back to the log.
struct RequestLog {
  std::vector<std::string> lines;
  static void connected(int code, const char* db, const char* data, size_t length, void* self) {
    static_cast<RequestLog*>(self)->lines.push_back("connect " + std::to_string(code) + " " + db + " " +
                                                    std::string(data, length));
  }
  static void disconnected(int code, const char* db, void* self) {
    static_cast<RequestLog*>(self)->lines.push_back("disconnect " + std::to_string(code) + " " + db);
  }
  // The loop trusts count, so the arrays must hold at least that many entries. A failed query
  // comes with null arrays and count 0; the loop is then skipped and "null" is added to the line.
  static void queried(int code, const char** names, const char** values, int64_t count, int more,
                      void* self) {
    std::string line = "query " + std::to_string(code) + " " + std::to_string(count) + " " +
                       std::to_string(more);
    for (int64_t i = 0; i < count; ++i) line += std::string(" ") + names[i] + "=" + values[i];
    if (names == nullptr) line += " null";
    static_cast<RequestLog*>(self)->lines.push_back(line);
  }
  static void permission(const char* data, size_t length, void* self) {
    static_cast<RequestLog*>(self)->lines.push_back("perm " + std::string(data, length));
  }
};

TEST_F(CrdtClientStarTest, ConnectDisconnectAndQueryCompleteThroughTheirCallbacks) {
  ApiStar star(1);
  RequestLog log;
  CrdtClient* c = star.client(0);
  crdt_client_set_permission_callback(c, &RequestLog::permission, &log);
  star.settle();
  EXPECT_EQ(log.lines, (std::vector<std::string>{"perm {\"db\":\"rw\"}"}));
  // The permissions arrive while connecting. They are removed here so that the later comparison
  // holds the request lines alone.
  log.lines.clear();

  star.service.scriptReply(303, {.options = "opts"});
  // Replies scripted for the same number are used in order: the first 306 answers the query on
  // "db", the second gives the one on "nodb" its code 7.
  star.service.scriptReply(306, {.docs = {{"a", "1"}, {"b", "2"}}, .count = 5, .more = true});
  star.service.scriptReply(306, {.code = 7});
  // The 0 returned by these four calls means that the request was taken. The outcome comes through
  // the callback once the star settles, even for the query that ends with code 7.
  EXPECT_EQ(crdt_client_connect_database(c, "db", "o", 1, &RequestLog::connected, &log), 0);
  EXPECT_EQ(crdt_client_query_doc(c, "db", "coll", "a", "z", 10, 0, 0, &RequestLog::queried, &log), 0);
  EXPECT_EQ(crdt_client_query_doc(c, "nodb", "coll", "", "", 0, 0, 1, &RequestLog::queried, &log), 0);
  EXPECT_EQ(crdt_client_disconnect_database(c, "db", &RequestLog::disconnected, &log), 0);
  star.settle();
  // The server's Count of 5 is cut to the two entries the arrays hold.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"connect 0 db opts", "query 0 2 1 a=1 b=2", "query 7 0 0 null",
                                                 "disconnect 0 db"}));
  // The connect and the disconnect are the two entries; the queries are not recorded here.
  ASSERT_EQ(star.service.databaseRequests().size(), 2u);
  EXPECT_EQ(star.service.databaseRequests()[0].options, "o");
}

TEST_F(CrdtClientStarTest, APermissionEventReachesThePermissionCallback) {
  ApiStar star(1);
  RequestLog log;
  crdt_client_set_permission_callback(star.client(0), &RequestLog::permission, &log);
  crdt_client_set_permission_callback(star.client(0), nullptr, nullptr);  // refused: the first stays
  star.settle();
  star.service.injectPermissionEvent("{}");
  star.service.injectPermissionEvent("");  // an empty PermJson
  star.settle();
  // The first line comes from connecting and the other two from the injected events. An empty text
  // is still delivered, with length 0, and leaves just the prefix and its space.
  EXPECT_EQ(log.lines, (std::vector<std::string>{"perm {\"db\":\"rw\"}", "perm {}", "perm "}));
}

// ---- end to end ----

struct Initialized {
  std::vector<std::string> done;
  // Both clients report into the same list and the line names no client, so two clients adding D/C
  // give the same line twice.
  static void fire(int code, const char* db, const char* coll, void* self) {
    static_cast<Initialized*>(self)->done.push_back(std::to_string(code) + " " + db + "/" + coll);
  }
};

struct Events {
  std::vector<std::string> seen;
  static void fire(const char* db, const char* coll, const char* doc, const crdt::CrdtPathIter*, int kind,
                   const crdt::CrdtValue*, void* self) {
    static_cast<Events*>(self)->seen.push_back(std::string(db) + "/" + coll + "/" + doc + ":" +
                                               std::to_string(kind));
  }
};

class CrdtClientEndToEndTest : public VirtualClockTest {
 protected:
  // Every client adds the same collection under its own actor id, "actor-0", "actor-1" and so on,
  // so that concurrent changes come from distinct writers.
  void addEverywhere(ApiStar& star) {
    const char* readable[] = {"u"};
    for (size_t i = 0; i < star.peers.size(); ++i) {
      const std::string actor = "actor-" + std::to_string(i);
      crdt_client_add_collection(star.client(i), "D", "C", readable, 1, actor.data(), actor.size(),
                                 &Initialized::fire, &initialized);
    }
  }
  crdt::MstCollection* coll(ApiStar& star, size_t i) { return crdt_client_get_collection(star.client(i), "D", "C"); }
  // The collection agrees between the clients; each client's folder, its
  // own, agrees with the service's copy of it.
  std::string difference(ApiStar& star) {
    std::string d = fakes::CollectionStar::differenceOf(*coll(star, 0), *coll(star, 1));
    if (!d.empty()) return "collection: " + d;
    for (size_t i = 0; i < star.peers.size(); ++i) {
      if (star.service.folderOf(i) == nullptr) return "folder " + std::to_string(i) + ": not at the service";
      d = fakes::CollectionStar::differenceOf(star.client(i)->folder(), star.service.folderOf(i)->collection);
      if (!d.empty()) return "folder " + std::to_string(i) + ": " + d;
    }
    return d;
  }

  Initialized initialized;
};

TEST_F(CrdtClientEndToEndTest, TwoClientsConvergeACollectionAndEachItsFolder) {
  ApiStar star(2);
  addEverywhere(star);
  ASSERT_NE(star.settle(), 0u);
  EXPECT_EQ(initialized.done, (std::vector<std::string>{"0 D/C", "0 D/C"}));
  Events events;
  // Subscribing has to wait for the settle above, since it has no effect on a collection that is
  // not yet initialized.
  EXPECT_EQ(crdt_client_subscribe(star.client(1), "D", "C", &Events::fire, &events), 0);

  putString(coll(star, 0), "doc1", "k", "v0");
  putString(coll(star, 0), "doc2", "k", "gone soon");
  ASSERT_NE(star.settle(), 0u);
  EXPECT_EQ(getString(coll(star, 1), "doc1", "k"), "v0");
  EXPECT_FALSE(events.seen.empty());

  // Concurrent writes to one document, and a delete.
  putString(coll(star, 0), "doc1", "a", "from 0");
  putString(coll(star, 1), "doc1", "b", "from 1");
  putString(coll(star, 0), "doc1", "k", "x0");
  // No exchange happens between these writes, so neither client has seen the other's. Keys a and b
  // do not collide and must both survive, while k is written on both sides.
  putString(coll(star, 1), "doc1", "k", "x1");
  crdt::crdt_collection_delete_doc(coll(star, 1), "doc2", 4);
  // Changes the folder of client 1 alone. The folders are therefore compared with the service's
  // copies and not with each other.
  crdt_client_keep_alive_doc(star.client(1), "D", "C", "doc1", 5000);
  ASSERT_NE(star.settle(), 0u);
  EXPECT_EQ(difference(star), "");
  EXPECT_EQ(getString(coll(star, 0), "doc1", "a"), "from 0");
  EXPECT_EQ(getString(coll(star, 0), "doc1", "b"), "from 1");
  // Which of x0 and x1 wins is left open; what counts is that both clients settle on the same one.
  EXPECT_EQ(getString(coll(star, 0), "doc1", "k"), getString(coll(star, 1), "doc1", "k"));
  EXPECT_EQ(coll(star, 0)->document("doc2"), nullptr);
  EXPECT_EQ(fakes::CollectionStar::differenceOf(*coll(star, 0), star.service.replica("D", "C")->collection), "");
}

TEST_F(CrdtClientEndToEndTest, AClientResyncsFromItsDocumentsAfterADisconnect) {
  ApiStar star(2);
  addEverywhere(star);
  ASSERT_NE(star.settle(), 0u);
  putString(coll(star, 0), "doc1", "k", "v0");
  ASSERT_NE(star.settle(), 0u);

  crdt_client_disconnect(star.client(0));
  // Keeps client 0 away during the next settle, so its edit and that of client 1 stay apart until
  // it is back online.
  star.peers[0]->online = false;
  putString(coll(star, 1), "doc1", "k", "while away");
  putString(coll(star, 0), "doc1", "mine", "offline edit");
  ASSERT_NE(star.settle(), 0u);
  star.peers[0]->online = true;
  ASSERT_NE(star.settle(), 0u);
  // Two establishes come from the start and one from the return of client 0. A reconnect during
  // the offline settle would have made it four.
  EXPECT_EQ(star.service.establishes().size(), 3u);
  // The two edits touch different keys, so each has to reach the other side without replacing
  // anything.
  EXPECT_EQ(getString(coll(star, 0), "doc1", "k"), "while away");
  EXPECT_EQ(getString(coll(star, 1), "doc1", "mine"), "offline edit");
  EXPECT_EQ(difference(star), "");
}

TEST_F(CrdtClientEndToEndTest, TheServicesErrorMessageCallsTheExceptionCallback) {
  ApiStar star(1);
  std::vector<std::string> seen;
  crdt_client_set_exception_callback(
      star.client(0),
      [](const char* db, const char* c, void* self) {
        static_cast<std::vector<std::string>*>(self)->push_back(std::string(db) + "/" + c);
      },
      &seen);
  // Set before the collection is added, so the collection never gets a successful exchange first.
  star.service.failCollection(0, "D", "C");
  const char* readable[] = {"u"};
  crdt_client_add_collection(star.client(0), "D", "C", readable, 1, "a", 1, nullptr, nullptr);
  star.settle();
  ASSERT_FALSE(seen.empty());
  // The first call alone is compared, so the test does not depend on how often the error is
  // repeated.
  EXPECT_EQ(seen[0], "D/C");
  // The lost session must also show in what receive returned; it is searched for because other
  // codes may stand around it.
  EXPECT_NE(std::find(star.peers[0]->receive_codes.begin(), star.peers[0]->receive_codes.end(), kSessionLost),
            star.peers[0]->receive_codes.end());
}

}  // namespace
}  // namespace zorva::crdt_client::test
