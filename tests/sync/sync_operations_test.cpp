// The sync client's operations on databases, collections and documents, its
// JSON and its change events, against the fake sync service.
#include <gtest/gtest.h>

#include "crdt/c_api.h"
#include "crdt_client/crdt_client_api.h"
#include "sync/sync_json.h"
#include "sync_client_fixture.h"

namespace zorva::crdt_client::test {
namespace {

// A logged-in client with an established session. The helpers run each client call on the main
// queue and hand its result back as an int, so that a test can check it in one line.
class SyncOperationsTest : public SyncClientTest {
 protected:
  void SetUp() override {
    SyncClientTest::SetUp();
    useTransport();
    std::vector<int> results;
    loginWith(&results);
    settle();
  }
  int connectDb(const char* db) {
    std::vector<int> r;
    onMain([&] { client->connectDatabaseInternal(db, [&](int c) { r.push_back(c); }); });
    settle();
    // 1 stands for a callback that never ran; the results expected from a connect are 0 or
    // negative, so the two cannot be mixed up.
    return r.empty() ? 1 : r[0];
  }
  int create(const char* db, const char* coll) {
    std::vector<int> r;
    int rc = 0;
    const char* readable[] = {"u"};
    onMain([&] { rc = client->createCollectionInternal(db, coll, readable, 1, nullptr, 0, [&](int c) { r.push_back(c); }); });
    // A refusal comes back from the call itself; otherwise the outcome reaches the callback after
    // the service has answered.
    if (rc != 0) return rc;
    settle();
    return r.empty() ? 1 : r[0];
  }
  // A connected database "db" with the created collection "c".
  void ready() {
    ASSERT_EQ(connectDb("db"), 0);
    ASSERT_EQ(create("db", "c"), 0);
  }
  template <typename F>
  int main(F&& f) {
    int rc = 0;
    onMain([&] { rc = f(); });
    return rc;
  }
  crdt::MstCollection* handle() { return crdt_client_get_collection(client->crdtClientForTest(), "db", "c"); }
};

TEST_F(SyncOperationsTest, CollectionsNeedAConnectedDatabaseAndGetCountedIdentities) {
  EXPECT_EQ(create("db", "c"), -5);  // not connected
  service.scriptReply(303, {.code = 4});
  EXPECT_EQ(connectDb("db"), -3);
  EXPECT_EQ(create("db", "c"), -5);  // only pending
  // The scripted refusal served one request only, so this second attempt gets the normal answer
  // and the database becomes connected, which is what a create needs.
  EXPECT_EQ(connectDb("db"), 0);
  EXPECT_EQ(create("db", "c1"), 0);
  EXPECT_EQ(create("db", "c2"), 0);
  EXPECT_EQ(create("db", "c1"), -8);
  EXPECT_EQ(create("db", "c3"), 0);
  // Actors device id + 1024, 1025, then 1026: the refused create took none.
  const std::string device = client->crdtClientForTest()->folder().actorId;
  auto actor = [&](const char* coll) {
    return crdt_client_get_collection(client->crdtClientForTest(), "db", coll)->actorId;
  };
  EXPECT_EQ(actor("c1"), device + "1024");
  EXPECT_EQ(actor("c2"), device + "1025");
  EXPECT_EQ(actor("c3"), device + "1026");
}

TEST_F(SyncOperationsTest, ALostLinkAnswersPendingCollectionsOnceWithMinusSix) {
  ASSERT_EQ(connectDb("db"), 0);
  std::vector<int> r;
  const char* readable[] = {"u"};
  transport.connected = false;  // the service never answers the collection
  onMain([&] { client->createCollectionInternal("db", "c", readable, 1, nullptr, 0, [&](int c) { r.push_back(c); }); });
  EXPECT_EQ(client->pendingCollectionsForTest().count("c"), 1u);
  client->onError(3);  // an error keeps pending collections
  xpal_vclock_run_until_idle();
  EXPECT_EQ(client->pendingCollectionsForTest().count("c"), 1u);
  EXPECT_TRUE(r.empty());
  client->onDisconnected();
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(client->pendingCollectionsForTest().empty());
  EXPECT_EQ(r, (std::vector<int>{-6}));
  EXPECT_EQ(crdt_client_get_collection(client->crdtClientForTest(), "db", "c"), nullptr);
}

TEST_F(SyncOperationsTest, DocumentsValuesAndTheirTexts) {
  ready();
  // Put out of order, so that the sorted names below cannot come from the order of insertion.
  for (const char* d : {"d3", "d1", "d5", "d2", "d4"}) EXPECT_EQ(main([&] { return client->putDocInternal("db", "c", d); }), 0);
  util::AString names[8];
  // The size goes in as the room in the array and comes out as the number of names written. Room
  // for 2 of the five documents answers 5 but still fills in the first two names; room for 8
  // answers 0 and sets the size to 5.
  uint32_t size = 2;
  EXPECT_EQ(main([&] { return client->getDocsInternal("db", "c", names, &size); }), 5);
  EXPECT_EQ(size, 2u);
  EXPECT_STREQ(names[0]->c_str(), "d1");
  size = 8;
  EXPECT_EQ(main([&] { return client->getDocsInternal("db", "c", names, &size); }), 0);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(names[4]->c_str(), "d5");
  EXPECT_EQ(main([&] { return client->getDocsInternal("db", "c", nullptr, &size); }), 5);

  EXPECT_EQ(main([&] { return client->putDocValueInternal("db", "c", "d1", R"({"name":"bob","n":-1,"f":2.5,"ok":true,"tags":["x"],"m":{"k":"v"}})"); }), 0);
  util::AString value;
  EXPECT_EQ(main([&] { return client->getDocValueInternal("db", "c", "d1", &value); }), 0);
  // Every value as written: numbers of their own kind, the array whole.
  EXPECT_STREQ(value->c_str(), R"({"name":"bob","n":-1,"f":2.5,"ok":true,"tags":["x"],"m":{"k":"v"}})");
  util::AString untouched;
  EXPECT_EQ(main([&] { return client->getDocValueInternal("db", "c", "missing", &untouched); }), -12);
  EXPECT_FALSE(untouched);

  // Bad JSON and null write nothing and say so; so does an update.
  EXPECT_EQ(main([&] { return client->putDocValueInternal("db", "c", "d1", "{oops"); }), -9);
  EXPECT_EQ(main([&] { return client->putDocValueInternal("db", "c", "d1", "null"); }), -9);
  EXPECT_EQ(main([&] { return client->updateDocValueInternal("db", "c", "d1", "m", "{oops"); }), -9);
  EXPECT_EQ(main([&] { return client->putDocValueInternal("db", "c", "missing", "{}"); }), -12);
  EXPECT_EQ(main([&] { return client->putDocValueInternal("db", "nope", "d1", "{}"); }), -7);
  // Forty nested objects around the number 1 parse as valid JSON, so this refusal is for the depth
  // and not for the syntax.
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += "{\"a\":";
  deep += "1";
  for (int i = 0; i < 40; ++i) deep += "}";
  EXPECT_EQ(main([&] { return client->putDocValueInternal("db", "c", "d1", deep.c_str()); }), -9);

  bool has = true;
  // The call answers 0 whether or not the path exists; the finding is only in the output flag. The
  // empty path names the document itself and counts as present, while a null path is an error.
  auto hasPath = [&](const char* p) {
    EXPECT_EQ(main([&] { return client->hasPathInternal("db", "c", "d1", p, &has); }), 0);
    return has;
  };
  EXPECT_TRUE(hasPath(""));
  EXPECT_TRUE(hasPath("m.k"));
  EXPECT_TRUE(hasPath("m."));
  EXPECT_FALSE(hasPath("x"));
  EXPECT_FALSE(hasPath("name.more"));  // a scalar has no members
  EXPECT_FALSE(hasPath("tags[0]"));    // nor does a list here
  EXPECT_EQ(main([&] { return client->hasPathInternal("db", "c", "d1", nullptr, &has); }), -9);
  EXPECT_FALSE(has);

  EXPECT_EQ(main([&] { return client->deleteDocValueInternal("db", "c", "d1", "name"); }), 0);
  const char* paths[] = {"n", "f"};
  EXPECT_EQ(main([&] { return client->deleteDocValuesInternal("db", "c", "d1", paths, 2); }), 0);
  EXPECT_FALSE(hasPath("name"));
  EXPECT_FALSE(hasPath("n"));
  EXPECT_FALSE(hasPath("f"));
  EXPECT_TRUE(hasPath("ok"));
  EXPECT_TRUE(hasPath("m.k"));
}

TEST_F(SyncOperationsTest, TextsFromOtherUsersAreEscaped) {
  ready();
  EXPECT_EQ(main([&] { return client->putDocInternal("db", "c", "d\"1"); }), 0);
  // The value is a single string containing quotes, a comma and a final backslash. Written out
  // unescaped it would end early and add a second member named evil. The escaping must hold in the
  // document's text and in the snapshot, where the document name with its quote needs it too.
  EXPECT_EQ(main([&] { return client->putDocValueInternal("db", "c", "d\"1", R"({"k\"ey":"v\",\"evil\":\"1\\"})"); }), 0);
  util::AString value;
  EXPECT_EQ(main([&] { return client->getDocValueInternal("db", "c", "d\"1", &value); }), 0);
  EXPECT_STREQ(value->c_str(), R"({"k\"ey":"v\",\"evil\":\"1\\"})");
  EXPECT_EQ(base::syncCollectionSnapshot(handle(), "c"), R"({"c":[{"d\"1":{"k\"ey":"v\",\"evil\":\"1\\"}}]})");
  std::string plain;
  base::appendSyncEscaped(plain, "plain text: a.b[0]");
  EXPECT_EQ(plain, "plain text: a.b[0]");
}

TEST_F(SyncOperationsTest, SubscribeGivesTheSnapshotAndBatchesBecomeOneEvent) {
  ready();
  util::AString snapshot;
  EXPECT_EQ(main([&] { return client->subscribeInternal("db", "c", &snapshot); }), 0);
  EXPECT_STREQ(snapshot->c_str(), R"({"c":[]})");
  EXPECT_EQ(main([&] { return client->subscribeInternal("db", "none", &snapshot); }), -7);
  EXPECT_EQ(main([&] { return client->subscribeInternal(nullptr, "c", &snapshot); }), -9);

  // Kinds 6, 0, 0, 7 from one received change: one event, two changes.
  crdt::MstCollection* c = handle();
  ASSERT_TRUE(c->eventCallback());
  // The callback is invoked directly, so no document changes and only the batching is exercised.
  // The path of key a and index 2 is rendered as a[2], and the string value as JSON with its
  // quotes.
  auto fire = [&](int kind) {
    onMain([&] {
      c->eventCallback()("doc", crdt::Path{std::string("a"), uint64_t{2}}, kind,
                         crdt::Value{crdt::ScalarValue{std::string("v")}});
    });
  };
  // Kind 6 opens a batch and kind 7 closes it: the changes in between are held back, and the
  // observer hears nothing until the close.
  fire(6);
  fire(0);
  fire(0);
  EXPECT_TRUE(observer.events.empty());
  fire(7);
  ASSERT_EQ(observer.events.size(), 1u);
  EXPECT_EQ(observer.events[0].changes, (std::vector<std::string>{"0 a[2] \"v\"", "0 a[2] \"v\""}));
  EXPECT_EQ(observer.events[0].previous, R"({"c":[]})");
  EXPECT_EQ(observer.events[0].collection, "c");
  // Outside a batch a change raises its own event at once. A close without an open still raises an
  // event, with no changes in it.
  fire(3);
  ASSERT_EQ(observer.events.size(), 2u);
  EXPECT_EQ(observer.events[1].changes.size(), 1u);
  fire(7);
  ASSERT_EQ(observer.events.size(), 3u);
  EXPECT_TRUE(observer.events[2].changes.empty());
  EXPECT_EQ(observer.offMain, 0);
}

TEST_F(SyncOperationsTest, QueriesAnswerThroughTheirCallback) {
  ready();
  // The replies are used in order, one per query. The first has a document without a name, which
  // is left out of the text, and one without a value, which is written as {}; the number passed on
  // is still 3. The second has no documents, so the text is [] and the number 0 although count
  // says 7. The failure code of the third becomes -11 with an empty text.
  service.scriptReply(306, {.docs = {{"a", "{\"x\":1}"}, {"", "skip"}, {"b", ""}}, .count = 3, .more = true});
  service.scriptReply(306, {.count = 7});
  service.scriptReply(306, {.code = 5});
  std::vector<std::string> seen;
  auto q = [&] {
    return client->queryDocInternal("db", "c", nullptr, nullptr, 10, false, false,
                                    [&](int32_t e, const char* text, size_t n, bool more) {
                                      seen.push_back(std::to_string(e) + " " + text + " " + std::to_string(n) + " " +
                                                     std::to_string(more));
                                    });
  };
  EXPECT_EQ(main(q), 0);
  EXPECT_EQ(main(q), 0);
  EXPECT_EQ(main(q), 0);
  settle();
  EXPECT_EQ(seen, (std::vector<std::string>{R"(0 [{"a":{"x":1}},{"b":{}}] 3 1)", "0 [] 0 0", "-11  0 0"}));
  EXPECT_EQ(main([&] { return client->queryDocInternal("other", "c", "", "", 1, false, false, nullptr); }), -5);
}

TEST_F(SyncOperationsTest, OperationsAfterLogoutAnswerMinusTen) {
  ready();
  // Logout drops the CRDT client, so the operations below answer -10 and not a code about a
  // missing database, collection or document.
  EXPECT_EQ(main([&] { return client->logoutInternal(); }), 0);
  util::AString s;
  bool b = false;
  uint32_t size = 1;
  EXPECT_EQ(main([&] { return client->putDocInternal("db", "c", "d"); }), -10);
  EXPECT_EQ(main([&] { return client->getDocValueInternal("db", "c", "d", &s); }), -10);
  EXPECT_EQ(main([&] { return client->hasPathInternal("db", "c", "d", "x", &b); }), -10);
  EXPECT_EQ(main([&] { return client->getDocsInternal("db", "c", &s, &size); }), -10);
  EXPECT_EQ(main([&] { return client->subscribeInternal("db", "c", &s); }), -10);
  EXPECT_EQ(main([&] { return client->deleteCollectionInternal("db", "c", nullptr, false); }), -10);
}

TEST_F(SyncOperationsTest, TwoClientsSeeEachOthersDocumentValues) {
  ready();
  // A second client on the same service.
  testing::FakeSyncTransport transport2{service, service.addClient()};
  ObserverLog observer2;
  std::unique_ptr<SyncClient> other = secondClient(transport2, "db", &observer2);
  auto settleTwo = [&] { settleBoth(*other, transport2); };
  settleTwo();
  const char* readable[] = {"u"};
  onMain([&] { other->createCollectionInternal("db", "c", readable, 1, nullptr, 0, nullptr); });
  settleTwo();
  util::AString snap;
  // Both clients subscribe before the write, so that the change raises an event on the reading
  // side.
  EXPECT_EQ(main([&] { return client->subscribeInternal("db", "c", &snap); }), 0);
  EXPECT_EQ(main([&] { return other->subscribeInternal("db", "c", &snap); }), 0);
  EXPECT_EQ(main([&] { return client->putDocInternal("db", "c", "alice"); }), 0);
  EXPECT_EQ(main([&] { return client->putDocValueInternal("db", "c", "alice", R"({"state":"online"})"); }), 0);
  settleTwo();
  util::AString value;
  EXPECT_EQ(main([&] { return other->getDocValueInternal("db", "c", "alice", &value); }), 0);
  EXPECT_STREQ(value->c_str(), R"({"state":"online"})");
  ASSERT_FALSE(observer2.events.empty());
  // The last event is the one checked, since putting the document and giving it a value are
  // separate changes and may raise more than one.
  EXPECT_EQ(observer2.events.back().current, R"({"c":[{"alice":{"state":"online"}}]})");
  EXPECT_EQ(observer2.events.back().doc, "alice");
  // Reset here and not left to the end of the scope, so that the client is destroyed on the main
  // queue.
  onMain([&] { other.reset(); });
}

}  // namespace
}  // namespace zorva::crdt_client::test
