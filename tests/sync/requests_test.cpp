// Database and document requests through the CRDT client, answered by the
// fake sync service.
#include <gtest/gtest.h>

#include <optional>

#include "crdt_client/proxy_client/crsync.pb-c.h"
#include "sync_test_support.h"

namespace zorva::crdt_client::test {
namespace {

using testing::FakeDoc;
using testing::ScriptedReply;

// What one call of the callback was given. The tests keep these in a vector, so its size also
// tells how often the callback ran.
struct ConnectResult {
  int32_t code;
  std::string options;
};
struct QueryResult {
  int32_t code;
  DocList docs;
  int64_t count;
  bool more;
};

// Starts each test with a connected session, and collects callback results in vectors that the
// tests read after stepping.
class RequestsTest : public VirtualClockTest {
 protected:
  void SetUp() override {
    VirtualClockTest::SetUp();
    // Built after the base set-up and dropped before the base tear-down, so the harness lives
    // wholly inside the base's virtual clock.
    h.emplace();
    h->session().setHeartbeatInterval(0);
    h->connect();
  }
  void TearDown() override {
    // Ending the harness here keeps `connects` and `queries` alive meanwhile. Left to member
    // destruction, the vectors would go first, and a callback run while the harness ends would
    // write into them.
    h.reset();
    VirtualClockTest::TearDown();
  }

  CrdtClient& client() { return *h->client; }
  void connectDb(const std::string& db, const std::string& options) {
    client().connectDatabase(db, options, [this](int32_t code, std::string o) {
      connects.push_back({code, std::move(o)});
    });
  }
  // The arguments are fixed, and the first test checks them on the service's side: limit 50, keys
  // only, not count only.
  void query() {
    client().queryDoc("db", "coll", "a", "z", 50, true, false,
                      [this](int32_t code, DocList docs, int64_t count, bool more) {
                        queries.push_back({code, std::move(docs), count, more});
                      });
  }

  SessionLogCapture log;
  std::optional<SyncHarness> h;
  std::vector<ConnectResult> connects;
  std::vector<QueryResult> queries;
};

TEST_F(RequestsTest, AQueryGetsThreeDocsInOrderWithCountAndMore) {
  // Replies are scripted before the request goes out. The values cover a zero byte, kept by giving
  // the length 2, and an empty value, which must still arrive as a document.
  h->service.scriptReply(306, {.docs = {{"d1", "v1"}, {"d2", std::string("\0\1", 2)}, {"d3", ""}},
                               .count = 42,
                               .more = true});
  query();
  EXPECT_EQ(h->step().code, kSessionOk);
  ASSERT_EQ(h->service.queries().size(), 1u);
  const testing::QuerySeen& q = h->service.queries()[0];
  EXPECT_EQ(q.database, "db");
  EXPECT_EQ(q.collection, "coll");
  EXPECT_EQ(q.start, "a");
  EXPECT_EQ(q.end, "z");
  EXPECT_EQ(q.limit, 50);
  EXPECT_TRUE(q.keys_only);
  EXPECT_FALSE(q.count_only);

  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].code, 0);
  EXPECT_EQ(queries[0].docs,
            (DocList{{"d1", "v1"}, {"d2", std::string("\0\1", 2)}, {"d3", ""}}));
  EXPECT_EQ(queries[0].count, 42);
  EXPECT_TRUE(queries[0].more);
}

TEST_F(RequestsTest, AQueryWithAServerCodeGetsTheCodeAndNoData) {
  // The body would decode to docs; with code 7 it is not read.
  h->service.scriptReply(306, {.code = 7, .body = testing::PbWriter().bytes(1, "").varint(3, 9).data()});
  query();
  h->step();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].code, 7);
  EXPECT_TRUE(queries[0].docs.empty());
  // The scripted body holds a 9 in field 3, so a 0 here shows that the body was passed over and
  // was not just empty.
  EXPECT_EQ(queries[0].count, 0);
  EXPECT_FALSE(queries[0].more);
}

TEST_F(RequestsTest, ConnectDatabaseHandsBackTheResponseOptions) {
  // Scripted replies for one uri are used up in the order of the requests: db-a gets the plain one
  // and db-b the one with options.
  h->service.scriptReply(303, {});
  h->service.scriptReply(303, {.options = std::string("opt\0x", 5)});
  connectDb("db-a", "");
  connectDb("db-b", "my-options");
  h->step();
  h->step();
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_EQ(connects[0].code, 0);
  EXPECT_EQ(connects[0].options, "") << "a 403 without Options";
  EXPECT_EQ(connects[1].code, 0);
  EXPECT_EQ(connects[1].options, std::string("opt\0x", 5));

  const auto& seen = h->service.databaseRequests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].uri, 303);
  EXPECT_EQ(seen[0].database, "db-a");
  // Nothing in this test moves the clock, so the request bears the start time.
  EXPECT_EQ(seen[0].ts, kStartWallMs);
  EXPECT_EQ(seen[1].options, "my-options");
  const auto frames = h->service.receivedOf(303);
  // The raw body is parsed because an absent field and one sent empty would both read as an empty
  // string in the decoded request.
  auto fields = testing::pbParse(frames[0].body);
  ASSERT_TRUE(fields);
  EXPECT_EQ(testing::pbFind(*fields, 3), nullptr) << "empty options are not set";
}

TEST_F(RequestsTest, DisconnectDatabaseGetsTheCode) {
  std::vector<int32_t> codes;
  h->service.scriptReply(305, {});
  h->service.scriptReply(305, {.code = 12});
  // The callbacks hold a reference to the local `codes`, so both must have run before the test
  // returns; the two steps below see to that.
  client().disconnectDatabase("db", [&](int32_t code) { codes.push_back(code); });
  client().disconnectDatabase("db", [&](int32_t code) { codes.push_back(code); });
  h->step();
  h->step();
  EXPECT_EQ(codes, (std::vector<int32_t>{0, 12}));
  ASSERT_EQ(h->service.databaseRequests().size(), 2u);
  EXPECT_EQ(h->service.databaseRequests()[0].uri, 305);
  EXPECT_EQ(h->service.databaseRequests()[0].database, "db");
}

// A code of 0 from the service is not enough for success: the reply must also hold the message
// type that this request expects.
TEST_F(RequestsTest, AResponseWithoutTheExpectedMessageGives303) {
  // A success whose body does not decode, and a success of another kind
  // (a 403 DatabaseRequest for a query's seq).
  h->service.scriptReply(306, {.body = std::string("\x0a\x09", 2)});
  // The uri of the reply is swapped: the query gets the answer meant for a database request, and
  // below the connect gets 406, the query's kind.
  h->service.scriptReply(306, {.uri = 403});
  h->service.scriptReply(303, {.uri = 406});
  query();
  query();
  connectDb("db", "");
  h->step();
  h->step();
  h->step();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].code, kReplyNotDecodable);
  EXPECT_EQ(queries[1].code, kReplyNotDecodable);
  EXPECT_TRUE(queries[1].docs.empty());
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].code, kReplyNotDecodable);
}

TEST_F(RequestsTest, ResponsesWithoutABodyCompleteWithTheirCode) {
  h->service.scriptReply(306, {.code = 0, .uri = 407});
  // With a code of its own the reply passes that code on, here 3; the lack of a body matters only
  // when the code is 0.
  h->service.scriptReply(306, {.code = 3, .uri = 413});
  query();
  query();
  h->step();
  h->step();
  ASSERT_EQ(queries.size(), 2u);
  EXPECT_EQ(queries[0].code, kReplyNotDecodable) << "a 407 holds no docs to read";
  EXPECT_EQ(queries[1].code, 3);
}

// The 404 has code 0, so the caller gets kRequestReset in its place, while the 500 brings its own
// 8. Either way the request is finished and not left to time out.
TEST_F(RequestsTest, AnUnhandledUriAnswersTheRequestOnceWithItsCodeOr101) {
  h->service.scriptReply(306, {.uri = 404});
  h->service.scriptReply(303, {.code = 8, .uri = 500});
  query();
  connectDb("db", "");
  h->step();
  h->step();
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].code, kRequestReset);
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].code, 8);
  EXPECT_EQ(log.count("Unknown uri 404"), 1u);
  EXPECT_EQ(log.count("Unknown uri 500"), 1u);
  // Nothing is left waiting, so a later reset or timeout has no entry through which to call these
  // callbacks again.
  EXPECT_EQ(h->session().awaitingCountForTest(), 0u);
}

TEST_F(RequestsTest, PermissionEventsReachThePermissionCallback) {
  std::vector<std::string> perms;
  // None installed: consumed silently.
  h->service.injectPermissionEvent("{\"x\":0}");
  h->pipe.deliver();
  EXPECT_EQ(h->receive_codes.back(), kSessionOk);
  EXPECT_EQ(log.count("Unknown uri"), 0u);

  client().setPermissionCallback([&](std::span<const uint8_t> p) {
    // The callback receives a view, so the bytes are copied into a string to be compared after the
    // call.
    perms.emplace_back(reinterpret_cast<const char*>(p.data()), p.size());
  });
  h->service.injectPermissionEvent("{\"x\":1}");
  h->service.injectPermissionEvent("{\"x\":2}", 0, 5);   // a code: no PermJson
  h->service.injectUndecodable(302, 0);                  // no PermJson either
  h->pipe.deliver();
  // One entry out of four events: the first came before the callback was installed and is not
  // replayed, and the last two bring no PermJson.
  EXPECT_EQ(perms, (std::vector<std::string>{"{\"x\":1}"}));

  // The callback also gets the PermJson of the next establishment.
  h->session().reset();
  h->step();
  EXPECT_EQ(perms.size(), 2u);
  EXPECT_EQ(perms[1], "{\"db\":\"rw\"}");
}

TEST_F(RequestsTest, TimeoutsAndResetsReachTheCallers) {
  h->service.setSilent(true);
  // The connection's own timeout must not run out during the wait below, or the query would end
  // for another reason than its age.
  h->session().setConnectionTimeout(60);
  query();
  h->step();
  // One millisecond past 15 seconds, counted from the step that sent the query.
  advanceMs(15001);
  // Issued after the clock has moved, so its waiting time starts now and the tick that expires the
  // query leaves it pending.
  connectDb("db", "");
  h->session().tick();  // the query expires, the connect goes out
  ASSERT_EQ(queries.size(), 1u);
  EXPECT_EQ(queries[0].code, kRequestTimedOut);
  EXPECT_TRUE(connects.empty());
  // The reset itself answers what is still waiting; no further tick is needed for the callback to
  // run.
  h->session().reset();
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0].code, kRequestReset);
}

}  // namespace
}  // namespace zorva::crdt_client::test
