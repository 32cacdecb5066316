#include "pyx/message/message_sender.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "commons/config/param_config.h"
#include "message_manager_support.h"
#include "pyx/core/config_keys.h"
#include "pyx/message/message_codec.h"
#include "pyx/message/message_receiver.h"

namespace zorva::pyx {
namespace {

using testing::MessageManagerFixture;

class MessageSenderTest : public MessageManagerFixture {};

uint32_t iterationOf(const PyxMessagePacket& p) {
  return static_cast<uint32_t>((p.flags >> 14) & 0xf);
}

TEST_F(MessageSenderTest, RefusalsSendNothingAndReportNothingLater) {
  struct Case {
    const char* label;
    bool attached;
    bool history;
    bool store;
    bool brokenEncryption;
    int expected;
  };
  const Case cases[] = {
      {"no link ready", false, true, false, false, -10002},
      {"history switched off", true, false, true, false, -15005},
      {"encryption filter refuses", true, true, false, true, -11023},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    host_.attached = c.attached;
    host_.historyEnabled = c.history;
    // Mode on without a key: the encryption filter fails.
    host_.mode = c.brokenEncryption ? kPyxEncryptionAes256Gcm : 0;
    start();
    EXPECT_EQ(c.expected, send("room", kPyxKindChannelString, 7, "x", c.store));
    onMain([&] {
      EXPECT_EQ(0u, manager_->txCacheSizeForTest());
      EXPECT_FALSE(manager_->hasRefexTimerForTest());
    });
    EXPECT_TRUE(host_.messages.empty());
    advanceTo(elapsed() + 20000);
    EXPECT_TRUE(results().empty());
    onMain([&] { manager_.reset(); });
  }
}

TEST_F(MessageSenderTest, HistoryFlagGoesOutWhenTheFeatureIsOn) {
  start();
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 7, "x", true));
  ASSERT_EQ(1u, host_.messages.size());
  EXPECT_NE(0u, host_.messages[0].flags & (1ull << 30));
}

TEST_F(MessageSenderTest, AcknowledgementCodesMapToOneResult) {
  struct Case {
    uint32_t kind;
    uint32_t code;
    std::optional<int32_t> atOnce;  // none: no result until the timeout
  };
  const Case cases[] = {
      {kPyxKindChannelString, 0, 0},
      {kPyxKindChannelString, 8, -11033},
      {kPyxKindChannelString, 2, -11024},
      {kPyxKindChannelString, 1, -11024},
      {kPyxKindUserString, 0, 0},
      {kPyxKindUserBinary, 8, -11033},
      {kPyxKindUserString, 1, std::nullopt},
  };
  start();
  uint64_t requestId = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " code " << c.code);
    recorder_.clear();
    host_.messages.clear();
    const uint64_t sentAt = elapsed();
    ASSERT_EQ(0, send("bob", c.kind, ++requestId));
    ASSERT_EQ(1u, host_.messages.size());
    const PyxMessagePacket sent = host_.messages[0];
    ack(sent, c.code);
    ack(sent, c.code);  // a duplicate acknowledgement changes nothing
    auto got = results();
    if (c.atOnce) {
      ASSERT_EQ(1u, got.size());
      EXPECT_EQ(requestId, got[0].requestId);
      EXPECT_EQ(*c.atOnce, got[0].code);
    } else {
      EXPECT_TRUE(got.empty());
    }
    // Whatever happened, nothing more arrives for this request.
    advanceTo(sentAt + 15000);
    got = results();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(c.atOnce.value_or(-11026), got[0].code);
  }
}

TEST_F(MessageSenderTest, OneResendThenTimeoutOnTheRefexTicks) {
  start();
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 9));
  onMain([&] { EXPECT_TRUE(manager_->hasRefexTimerForTest()); });
  advanceTo(5999);
  ASSERT_EQ(1u, host_.messages.size());
  EXPECT_EQ(0u, iterationOf(host_.messages[0]));
  advanceTo(6000);
  ASSERT_EQ(2u, host_.messages.size());
  EXPECT_EQ(1u, iterationOf(host_.messages[1]));
  EXPECT_EQ(host_.messages[0].seq, host_.messages[1].seq);
  advanceTo(13999);
  EXPECT_EQ(2u, host_.messages.size());
  EXPECT_TRUE(results().empty());
  advanceTo(14000);
  auto got = results();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(-11026, got[0].code);
  EXPECT_EQ(9u, got[0].requestId);
  EXPECT_EQ(std::vector<std::string>{"room:-11026"}, host_.publishSignals);
  onMain([&] {
    EXPECT_EQ(0u, manager_->txCacheSizeForTest());
    EXPECT_FALSE(manager_->hasRefexTimerForTest());
  });
  // An acknowledgement after the timeout is ignored.
  ack(host_.messages[0], 0);
  EXPECT_EQ(1u, results().size());
}

TEST_F(MessageSenderTest, ReconnectionResendsYoungMessagesAtMostFourSendsInAll) {
  start();
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 1));
  advanceTo(3000);
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 2));
  advanceTo(5500);
  // Only the second message is younger than 5000 ms.
  onMain([&] { manager_->onConnectionStateChanged(2, 3, 0, 0); });
  ASSERT_EQ(3u, host_.messages.size());
  EXPECT_EQ(2u, host_.messages[2].seq);
  // Other states do nothing.
  onMain([&] { manager_->onConnectionStateChanged(3, 1, 0, 0); });
  EXPECT_EQ(3u, host_.messages.size());
  for (int i = 0; i < 3; ++i) onMain([&] { manager_->onConnectionStateChanged(1, 3, 0, 0); });
  size_t second = 0;
  for (const auto& p : host_.messages) second += p.seq == 2 ? 1 : 0;
  EXPECT_EQ(4u, second);  // the fourth resend attempt is not sent
  advanceTo(20000);
  size_t first = 0;
  for (const auto& p : host_.messages) first += p.seq == 1 ? 1 : 0;
  EXPECT_EQ(2u, first);  // sent, and resent once in the 6000..7000 window
  EXPECT_EQ(2u, results().size());
}

TEST_F(MessageSenderTest, SessionStopDropsPendingWithoutResult) {
  start();
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 1));
  onMain([&] {
    uint8_t flags = 0;
    manager_->onSessionStop(flags);
    EXPECT_EQ(0u, flags);
    EXPECT_EQ(0u, manager_->txCacheSizeForTest());
    EXPECT_FALSE(manager_->hasRefexTimerForTest());
  });
  advanceTo(20000);
  EXPECT_TRUE(results().empty());
  EXPECT_EQ(1u, host_.messages.size());
}

// The tx cache keeps the message the first send went out with: every resend
// carries the same bytes, properties and numbers.
TEST_F(MessageSenderTest, ResendCarriesWhatTheFirstSendCarried) {
  start();
  std::string text;
  for (int i = 0; i < 300; ++i) text += static_cast<char>('a' + (i * 7) % 26);
  ASSERT_EQ(0, send("bob", kPyxKindUserBinary, 4, text));
  advanceTo(6000);
  ASSERT_EQ(2u, host_.messages.size());
  const PyxMessagePacket& first = host_.messages[0];
  const PyxMessagePacket& again = host_.messages[1];
  EXPECT_FALSE(first.payload.empty());
  EXPECT_EQ(first.payload, again.payload);
  EXPECT_EQ(first.properties, again.properties);
  EXPECT_EQ((PyxProperties{{"customType", "ct"}, {"description", text}}), again.properties);
  EXPECT_EQ(first.target, again.target);
  EXPECT_EQ(first.publisher, again.publisher);
  EXPECT_EQ(first.dialogId, again.dialogId);
  EXPECT_EQ(first.seq, again.seq);
  EXPECT_EQ(1u, iterationOf(again));
}

// A session that stops while the message is being handed to the links (a
// failing send) takes the message with it: no resend on the next session's
// reconnection, and no result.
TEST_F(MessageSenderTest, StopDuringTheSendLeavesNothingPending) {
  start();
  bool stopped = false;
  host_.onSend = [&](const PyxPacket& packet) {
    if (stopped || dynamic_cast<const PyxMessagePacket*>(&packet) == nullptr) return;
    stopped = true;
    uint8_t flags = 0;
    manager_->onSessionStop(flags);
  };
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 1));
  ASSERT_TRUE(stopped);
  onMain([&] {
    EXPECT_EQ(0u, manager_->txCacheSizeForTest());
    EXPECT_FALSE(manager_->hasRefexTimerForTest());
    manager_->onSessionStart();
    manager_->onConnectionStateChanged(2, 3, 0, 0);
  });
  advanceTo(20000);
  EXPECT_EQ(1u, host_.messages.size());
  EXPECT_TRUE(results().empty());
}

TEST_F(MessageSenderTest, DialogsNumberPerTargetAndRestartAfterIdle) {
  start();
  ASSERT_EQ(0, send("bob", kPyxKindUserString, 1));
  ASSERT_EQ(0, send("bob", kPyxKindUserString, 2));
  ASSERT_EQ(0, send("bob", kPyxKindChannelString, 3));  // a channel called "bob"
  ASSERT_EQ(3u, host_.messages.size());
  const auto& m = host_.messages;
  EXPECT_EQ(1u, m[0].seq);
  EXPECT_EQ(2u, m[1].seq);
  EXPECT_EQ(m[0].dialogId, m[1].dialogId);
  EXPECT_GE(m[0].dialogId, 1ull << 32);
  EXPECT_NE(m[0].dialogId, m[2].dialogId);
  EXPECT_EQ(1u, m[2].seq);
  EXPECT_EQ(host_.instance, m[0].instanceId);
  advanceTo(13000);  // idle exactly the delivery timeout: same dialog
  ASSERT_EQ(0, send("bob", kPyxKindUserString, 4));
  EXPECT_EQ(3u, host_.messages.back().seq);
  const uint64_t dialog = host_.messages.back().dialogId;
  advanceTo(26001);  // idle longer than it: a new dialog
  ASSERT_EQ(0, send("bob", kPyxKindUserString, 5));
  EXPECT_EQ(1u, host_.messages.back().seq);
  EXPECT_NE(dialog, host_.messages.back().dialogId);
}

TEST_F(MessageSenderTest, PacketCarriesKindPropertiesAndPublisher) {
  start();
  ASSERT_EQ(0, send("bob", kPyxKindUserBinary, 1, "desc"));
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 2, "text"));
  ASSERT_EQ(2u, host_.messages.size());
  const auto& bin = host_.messages[0];
  EXPECT_EQ("alice", bin.publisher);
  EXPECT_EQ("bin:desc", bin.payload);
  EXPECT_EQ(3u, bin.flags & 0xff);
  EXPECT_EQ((PyxProperties{{"customType", "ct"}, {"description", "desc"}}), bin.properties);
  const auto& text = host_.messages[1];
  EXPECT_EQ("text", text.payload);
  EXPECT_EQ((PyxProperties{{"customType", "ct"}}), text.properties);
}

// The facade hands its record over (the rvalue form): the manager takes
// the bytes, keeps them in the tx cache and reuses the property storage of
// messages that left it. Each packet must carry its own message's fields,
// whatever the message before it carried, the first send as the resend.
TEST_F(MessageSenderTest, HandedOverMessagesCarryOnlyTheirOwnFieldsAcrossReuse) {
  host_.userId = "a-user-id-longer-than-sixteen";
  start();
  struct Case {
    const char* target;
    uint32_t kind;
    const char* text;
    const char* binary;
    const char* customType;
    PyxProperties properties;
    const char* payload;
  };
  const std::string longRoom = "a-room-name-longer-than-sixteen-bytes";
  const std::vector<Case> cases = {
      {"bob", kPyxKindUserBinary, "d1", "b1", "x", {{"customType", "x"}, {"description", "d1"}},
       "b1"},
      // After a binary message left the cache: no stale description.
      {longRoom.c_str(), kPyxKindChannelString, "t2", "", "", {{"customType", ""}}, "t2"},
      {"carol", kPyxKindUserBinary, "", "b3", "y", {{"customType", "y"}, {"description", ""}},
       "b3"},
      {longRoom.c_str(), kPyxKindChannelString, "t4", "", "zz", {{"customType", "zz"}}, "t4"},
  };
  uint64_t id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    PyxOutgoingMessage m;
    m.channel = c.target;
    m.kind = c.kind;
    m.requestId = ++id;
    m.text = c.text;
    m.binary = c.binary;
    m.customType = c.customType;
    int code = -1;
    onMain([&] { code = manager_->sendMessage(std::move(m)); });
    ASSERT_EQ(0, code);
    const PyxMessagePacket sent = host_.messages.back();
    EXPECT_EQ(c.target, sent.target);
    EXPECT_EQ(host_.userId, sent.publisher);
    EXPECT_EQ(c.payload, sent.payload);
    EXPECT_EQ(c.properties, sent.properties);
    // Every other message waits for its resend before it is acknowledged
    // (one refex tick falls in the age window [6000, 7000) ms).
    if (id % 2 == 0) {
      const size_t before = host_.messages.size();
      advanceTo(elapsed() + 6999);
      ASSERT_EQ(before + 1, host_.messages.size());
      const PyxMessagePacket& again = host_.messages.back();
      EXPECT_EQ(sent.target, again.target);
      EXPECT_EQ(sent.publisher, again.publisher);
      EXPECT_EQ(sent.payload, again.payload);
      EXPECT_EQ(sent.properties, again.properties);
    }
    ack(sent, 0);
    const auto got = results();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(id, got.back().requestId);
    EXPECT_EQ(0, got.back().code);
  }
  onMain([&] { EXPECT_EQ(0u, manager_->txCacheSizeForTest()); });
}

// Messages that time out on the same tick each get their one result, in
// the order they were sent, and leave the cache together; later messages
// are kept and still carry their own properties.
TEST_F(MessageSenderTest, MessagesExpiringTogetherEachGetOneTimeout) {
  start();
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 1));
  ASSERT_EQ(0, send("bob", kPyxKindUserBinary, 2, "two"));
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 3));
  advanceTo(1500);
  ASSERT_EQ(0, send("carol", kPyxKindUserString, 4));
  advanceTo(14000);
  auto got = results();
  ASSERT_EQ(3u, got.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(i + 1, got[i].requestId);
    EXPECT_EQ(-11026, got[i].code);
  }
  onMain([&] { EXPECT_EQ(1u, manager_->txCacheSizeForTest()); });
  ASSERT_EQ(0, send("dave", kPyxKindUserString, 5, "five"));
  EXPECT_EQ((PyxProperties{{"customType", "ct"}}), host_.messages.back().properties);
  advanceTo(15000);
  got = results();
  ASSERT_EQ(4u, got.size());
  EXPECT_EQ(4u, got[3].requestId);
  EXPECT_EQ(-11026, got[3].code);
}

// Parameters set after the client was made (setParameters) apply from the
// next session on, not only those present when the manager was made.
TEST_F(MessageSenderTest, SettingsFollowTheParametersAtEachSessionStart) {
  const std::string path = "/uw/pyx/config/PyxContext-msg-settings-test";
  const int64_t handle = xpal_kobj_open(0, path.c_str(), XPAL_KOBJ_CREATE);
  ASSERT_GT(handle, 0);
  config::registerMessageDefaults(handle);
  host_.params = handle;
  auto lastCompression = [&] {
    return host_.messages.empty() ? 99u : compressionOfFlags(host_.messages.back().flags);
  };
  const std::string payload(200, 'a');

  start();
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 1, payload));
  EXPECT_EQ(kPyxCompressionZlib, lastCompression()) << "default threshold 128";

  ASSERT_TRUE(commons::setParamInt(config::kMsgMinZipLength.key(), handle, 1000));
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 2, payload));
  EXPECT_EQ(kPyxCompressionZlib, lastCompression()) << "the running session keeps its filters";

  onMain([&] {
    uint8_t flags = 0;
    manager_->onSessionStop(flags);
    manager_->onSessionStart();
  });
  ASSERT_EQ(0, send("room", kPyxKindChannelString, 3, payload));
  EXPECT_EQ(kPyxCompressionNone, lastCompression());

  xpal_kobj_close(handle);
  xpal_kobj_rm(0, path.c_str());
}

TEST(PyxKeyDeduperTest, KeepsTheLastCapacityKeys) {
  PyxKeyDeduper d(2);
  const PyxMessageKey a{1, 2, 3}, b{1, 2, 4}, c{9, 2, 3};
  d.insert(a);
  d.insert(b);
  d.insert(c);
  EXPECT_FALSE(d.contains(a));
  EXPECT_TRUE(d.contains(b));
  EXPECT_TRUE(d.contains(c));
  d.insert(a);
  EXPECT_FALSE(d.contains(b));
  EXPECT_TRUE(d.contains(c));
  EXPECT_TRUE(d.contains(a));
  EXPECT_EQ(2u, d.size());
  PyxKeyDeduper zero(0);  // raised to one slot
  zero.insert(a);
  EXPECT_TRUE(zero.contains(a));
  EXPECT_EQ(1u, zero.capacity());
}

}  // namespace
}  // namespace zorva::pyx
