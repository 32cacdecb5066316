#include "pyx/message/message_history.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commons/compression.h"
#include "message_manager_support.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/message/message_codec.h"

namespace zorva::pyx {
namespace {

using testing::MessageManagerFixture;
using testing::PyxRecordedEvent;

TEST(HistoryRequestCheckTest, ValidatesInOrder) {
  struct Case {
    const char* label;
    const char* channel;
    int32_t type;
    uint16_t count;
    uint64_t start;
    uint64_t end;
    int32_t expected;
    const char* queried;
    uint32_t queriedCount;
  };
  const Case cases[] = {
      {"own history, null name", nullptr, 3, 0, 0, 0, 0, "alice", 100},
      {"own history, empty name", "", 3, 20, 0, 0, 0, "alice", 20},
      {"own history by name", "alice", 3, 500, 0, 0, 0, "alice", 100},
      {"channel", "room", 1, 100, 0, 0, 0, "room", 100},
      {"invalid name", "a.b", 1, 0, 0, 0, -10008, "", 0},
      {"empty channel name", "", 1, 0, 0, 0, -10008, "", 0},
      {"stream channel type", "room", 2, 0, 0, 0, -10019, "", 0},
      {"another user's history", "bob", 3, 0, 0, 0, -15004, "", 0},
      {"end just below start", "room", 1, 0, 1000, 999, 0, "room", 100},
      {"end equals start", "room", 1, 0, 1000, 1000, -15002, "", 0},
      {"end above start", "room", 1, 0, 1000, 2000, -15002, "", 0},
      {"exactly one day", "room", 1, 0, 86400000 + 5, 5, 0, "room", 100},
      {"one day and a ms", "room", 1, 0, 86400000 + 6, 5, -15002, "", 0},
      {"start only", "room", 1, 0, 5, 0, 0, "room", 100},
      {"end only", "room", 1, 0, 0, 5, 0, "room", 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PyxGetMessagesOptions options;
    options.messageCount = c.count;
    options.start = c.start;
    options.end = c.end;
    PyxHistoryQuery query;
    EXPECT_EQ(c.expected, checkHistoryRequest(c.channel, c.type, options, "alice", 100, 42, query));
    if (c.expected != 0) continue;
    EXPECT_EQ(c.queried, query.channel);
    EXPECT_EQ(c.queriedCount, query.count);
    EXPECT_EQ(42u, query.requestId);
    EXPECT_EQ(c.type, query.channelType);
    EXPECT_EQ(c.start, query.start);
    EXPECT_EQ(c.end, query.end);
  }
}

PyxHistoryEntry entry(const std::string& publisher, const std::string& payload, int32_t kind,
                      uint64_t timestamp) {
  PyxHistoryEntry e;
  e.publisher = publisher;
  e.payload = payload;
  e.flags = static_cast<uint64_t>(kind);
  e.timestamp = timestamp;
  e.properties["customType"] = "ct" + std::to_string(timestamp);
  return e;
}

class MessageHistoryTest : public MessageManagerFixture {
 protected:
  int32_t request(uint64_t requestId, const std::string& channel = "room", int32_t type = 1) {
    PyxHistoryQuery q;
    q.requestId = requestId;
    q.channel = channel;
    q.channelType = type;
    q.count = 30;
    q.start = 2000;
    q.end = 1000;
    int32_t code = 0;
    onMain([&] { code = manager_->getHistoryMessages(q); });
    return code;
  }
  void respond(PyxHistoryResponsePacket r) {
    onMain([&] { manager_->onHistoryResponse(r); });
  }
  static PyxHistoryResponsePacket response(uint64_t requestId, std::vector<PyxHistoryEntry> e,
                                           uint32_t code = 0, uint8_t hasMore = 0,
                                           uint64_t newStart = 0) {
    PyxHistoryResponsePacket r;
    r.requestKey = std::to_string(requestId) + "_5000000000";
    r.channel = "room";
    r.entries = std::move(e);
    r.code = code;
    r.hasMore = hasMore;
    r.newStart = newStart;
    return r;
  }
  std::vector<PyxRecordedEvent> results() {
    drain();
    return recorder_.eventsOf("onGetHistoryMessagesResult");
  }
};

TEST_F(MessageHistoryTest, RefusedWithoutLoginOrFeature) {
  start();
  host_.attached = false;
  EXPECT_EQ(-10002, request(3));
  host_.attached = true;
  host_.historyEnabled = false;
  EXPECT_EQ(-15005, request(4));
  EXPECT_TRUE(host_.historyRequests.empty());
  advanceTo(60000);
  EXPECT_TRUE(results().empty());
}

TEST_F(MessageHistoryTest, RequestPacketAndNewestFirstPage) {
  start();
  ASSERT_EQ(0, request(17, "alice", 3));
  ASSERT_EQ(1u, host_.historyRequests.size());
  const auto& req = host_.historyRequests[0];
  EXPECT_EQ("17_5000000000", req.requestKey);
  EXPECT_EQ("alice", req.channel);
  EXPECT_EQ(0u, req.channelKind);
  EXPECT_EQ(30u, req.count);
  EXPECT_EQ(2000u, req.start);
  EXPECT_EQ(1000u, req.end);

  respond(response(
      17,
      {entry("bob", "ten", 1, 10), entry("carol", "thirty", 4, 30), entry("bob", "twenty", 1, 20)},
      0, 1, 777));
  respond(response(17, {entry("bob", "again", 1, 40)}));  // a second response is ignored
  const auto got = results();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0, got[0].code);
  EXPECT_EQ(17u, got[0].requestId);
  EXPECT_EQ(std::vector<int64_t>{777}, got[0].numbers);
  EXPECT_EQ((std::vector<std::string>{"carol/thirty/ct30/0/30", "bob/twenty/ct20/1/20",
                                      "bob/ten/ct10/1/10"}),
            got[0].list1);
  advanceTo(60000);
  EXPECT_EQ(1u, results().size());
}

TEST_F(MessageHistoryTest, ServerCodesMapToErrors) {
  struct Case {
    uint32_t code;
    uint8_t hasMore;
    int32_t expected;
    int64_t newStart;
  };
  const Case cases[] = {{0, 0, 0, 0}, {4, 0, -15005, 0}, {9, 0, -15001, 0}, {0, 1, 0, 55}};
  uint64_t id = 100;
  start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    recorder_.clear();
    ASSERT_EQ(0, request(++id));
    respond(response(id, {}, c.code, c.hasMore, 55));
    const auto got = results();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.expected, got[0].code);
    EXPECT_EQ(std::vector<int64_t>{c.newStart}, got[0].numbers);
  }
}

TEST_F(MessageHistoryTest, TimeoutGivesOneResultAndLateResponsesAreIgnored) {
  start();
  ASSERT_EQ(0, request(21));
  advanceTo(60000);
  auto got = results();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(-15003, got[0].code);
  EXPECT_TRUE(got[0].list1.empty());
  // The tracker resent it within its retries.
  EXPECT_GE(host_.historyRequests.size(), 2u);
  EXPECT_LE(host_.historyRequests.size(), 3u);
  respond(response(21, {entry("bob", "late", 1, 1)}));
  EXPECT_EQ(1u, results().size());
}

TEST_F(MessageHistoryTest, CompressedAndEncryptedEntriesDecode) {
  host_.enableEncryption();
  start();
  // Built by publishing, so the entries carry what a peer stored.
  const std::string big(300, 'z');
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 1, "small"));
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 2, big));
  ASSERT_EQ(2u, host_.messages.size());
  std::vector<PyxHistoryEntry> entries;
  uint64_t ts = 10;
  for (const auto& m : host_.messages) {
    PyxHistoryEntry e = entry("bob", m.payload, 1, ts++);
    e.flags = m.flags;
    entries.push_back(e);
  }
  // Ciphertext goes out uncompressed; a peer that deflated its ciphertext
  // stored the big one as below, and it still decodes.
  ASSERT_EQ(0u, (entries[1].flags >> 12) & 3);
  std::string zipped;
  ASSERT_EQ(0, commons::compressBuffer(entries[1].payload, zipped));
  entries[1].payload = zipped;
  entries[1].flags |= 1ull << 12;
  ASSERT_EQ(0, request(31));
  respond(response(31, entries));
  const auto got = results();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0, got[0].code);
  EXPECT_EQ((std::vector<std::string>{"bob/" + big + "/ct11/1/11", "bob/small/ct10/1/10"}),
            got[0].list1);
}

TEST_F(MessageHistoryTest, UndecodableEntryFailsThePage) {
  struct Case {
    const char* label;
    uint64_t flags;
    bool encryptionOn;
  };
  const Case cases[] = {
      {"bad zlib", 1 | (1ull << 12), false},
      {"unknown compression", 1 | (2ull << 12), false},
      {"encrypted while encryption is off", 1 | (1ull << 24) | (16ull << 25), false},
      {"bad ciphertext", 1 | (1ull << 24) | (16ull << 25), true},
  };
  uint64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    recorder_.clear();
    if (c.encryptionOn) host_.enableEncryption();
    start();
    ASSERT_EQ(0, request(++id));
    PyxHistoryEntry bad = entry("bob", std::string(32, 'q'), 1, 5);
    bad.flags = c.flags;
    respond(response(id, {entry("bob", "fine", 1, 4), bad}, 0, 1, 9));
    const auto got = results();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(-15001, got[0].code);
    EXPECT_TRUE(got[0].list1.empty());
    EXPECT_EQ(std::vector<int64_t>{0}, got[0].numbers);
    onMain([&] { manager_.reset(); });
  }
}

}  // namespace
}  // namespace zorva::pyx

namespace zorva::pyx {
namespace {

using testing::MessageManagerFixture;

class FakeHistoryHost : public IPyxHistoryHost {
 public:
  PyxEventNotifier* notifierPtr = nullptr;
  std::vector<PyxHistoryQuery> queries;
  int32_t answer = 0;
  std::string localUserId() const override { return "alice"; }
  uint32_t historyCountLimit() override { return 50; }
  int32_t getHistoryMessages(const PyxHistoryQuery& query) override {
    queries.push_back(query);
    return answer;
  }
  PyxEventNotifier& notifier() override { return *notifierPtr; }
};

class HistoryReaderTest : public MessageManagerFixture {
 protected:
  void SetUp() override {
    MessageManagerFixture::SetUp();
    limiter_ = std::make_shared<PyxQpsLimiter>();
    limiter_->setLimit("pyx.qps.get_messages", 2, 1000);
    historyHost_.notifierPtr = notifier_.get();
    reader_ = std::make_unique<PyxHistoryImpl>(historyHost_, limiter_);
  }
  void TearDown() override {
    reader_.reset();
    MessageManagerFixture::TearDown();
  }
  FakeHistoryHost historyHost_;
  std::shared_ptr<PyxQpsLimiter> limiter_;
  std::unique_ptr<PyxHistoryImpl> reader_;
};

TEST_F(HistoryReaderTest, EveryRefusalIsAnsweredOnceWithItsCode) {
  PyxGetMessagesOptions options;
  uint64_t ok = 0, badName = 0, otherUser = 0, refusedByManager = 0, limited = 0;
  reader_->getMessages("a.b", 1, options, badName);
  reader_->getMessages("bob", 3, options, otherUser);
  reader_->getMessages("room", 1, options, ok);  // takes 1 of 2
  historyHost_.answer = -15005;
  reader_->getMessages(nullptr, 3, options, refusedByManager);  // takes 2 of 2
  reader_->getMessages("room", 1, options, limited);
  drain();
  ASSERT_EQ(2u, historyHost_.queries.size());
  EXPECT_EQ(ok, historyHost_.queries[0].requestId);
  EXPECT_EQ(50u, historyHost_.queries[0].count);
  EXPECT_EQ("alice", historyHost_.queries[1].channel);
  std::map<uint64_t, int32_t> codes;
  for (const auto& e : recorder_.eventsOf("onGetHistoryMessagesResult")) {
    EXPECT_TRUE(codes.emplace(e.requestId, e.code).second) << "two results for " << e.requestId;
  }
  // The accepted request's result comes from the manager later, not here.
  EXPECT_EQ(
      (std::map<uint64_t, int32_t>{
          {badName, -10008}, {otherUser, -15004}, {refusedByManager, -15005}, {limited, -10021}}),
      codes);
  EXPECT_NE(0u, ok);
}

}  // namespace
}  // namespace zorva::pyx
