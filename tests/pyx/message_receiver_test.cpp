#include "pyx/message/message_receiver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "message_manager_support.h"
#include "packet_test_support.h"
#include "commons/globals/process_globals.h"
#include "fakes/service_log_capture.h"
#include "pyx/message/message_codec.h"

namespace zorva::pyx {
namespace {

using testing::MessageManagerFixture;

constexpr uint64_t kPeer = 7000000000ull;
constexpr uint64_t kDialogA = 8000000001ull;
constexpr uint64_t kDialogB = 8000000002ull;
constexpr uint64_t kOfflineBit = 1ull << 11;

PyxMessagePacket packet(uint64_t dialog, uint64_t seq, int32_t kind, const std::string& payload,
                        uint64_t timestamp = 0, uint64_t extraFlags = 0) {
  PyxMessagePacket p;
  p.instanceId = kPeer;
  p.dialogId = dialog;
  p.seq = seq;
  p.flags = static_cast<uint64_t>(kind) | extraFlags;
  p.publisher = "bob";
  p.target = (kind == kPyxKindUserString || kind == kPyxKindUserBinary) ? "alice" : "room";
  p.payload = payload;
  p.timestamp = timestamp;
  return p;
}

class MessageReceiverTest : public MessageManagerFixture {
 protected:
  void SetUp() override {
    MessageManagerFixture::SetUp();
    host_.joined.insert("room");
  }
  int32_t receive(const PyxMessagePacket& p) {
    int32_t code = 0;
    onMain([&] { code = manager_->onMessage(p, "127.0.0.1:9000"); });
    return code;
  }
  // Payloads delivered so far, in order.
  std::vector<std::string> delivered() {
    drain();
    std::vector<std::string> out;
    for (const auto& e : recorder_.eventsOf("onMessageEvent")) out.push_back(e.text);
    return out;
  }
  using Strings = std::vector<std::string>;
};

TEST_F(MessageReceiverTest, GapFilledLaterDeliversInOrder) {
  start();
  receive(packet(kDialogA, 1, kPyxKindChannelString, "1"));
  receive(packet(kDialogA, 3, kPyxKindChannelString, "3"));
  EXPECT_EQ(Strings{"1"}, delivered());
  receive(packet(kDialogA, 2, kPyxKindChannelString, "2"));
  EXPECT_EQ((Strings{"1", "2", "3"}), delivered());
}

TEST_F(MessageReceiverTest, GapIsSkippedAfterTheWaitAndALateMessageDropped) {
  struct Case {
    int32_t kind;
    uint64_t releasedAt;  // the first reorder tick after the wait
  };
  for (const Case& c : {Case{kPyxKindChannelString, 2000}, Case{kPyxKindUserString, 3000}}) {
    SCOPED_TRACE(c.kind);
    recorder_.clear();
    start();
    const uint64_t t0 = elapsed();
    const uint64_t dialog = kDialogA + static_cast<uint64_t>(c.kind);
    receive(packet(dialog, 1, c.kind, "1"));
    receive(packet(dialog, 3, c.kind, "3"));
    advanceTo(t0 + c.releasedAt - 1);
    EXPECT_EQ(Strings{"1"}, delivered());
    advanceTo(t0 + c.releasedAt);
    EXPECT_EQ((Strings{"1", "3"}), delivered());
    EXPECT_EQ(0, receive(packet(dialog, 2, c.kind, "2")));
    EXPECT_EQ((Strings{"1", "3"}), delivered());
    onMain([&] { manager_.reset(); });
  }
}

TEST_F(MessageReceiverTest, NewDialogAndDuplicates) {
  start();
  const auto first = packet(kDialogA, 1, kPyxKindUserString, "a1");
  EXPECT_EQ(0, receive(first));
  EXPECT_EQ(1, receive(first));
  receive(packet(kDialogA, 2, kPyxKindUserString, "a2"));
  // A sender's new dialog starts at seq 1 and is delivered at once.
  receive(packet(kDialogB, 1, kPyxKindUserString, "b1"));
  EXPECT_EQ((Strings{"a1", "a2", "b1"}), delivered());
  ASSERT_EQ(3u, host_.acks.size());  // the duplicate was not acknowledged again
  EXPECT_EQ(kDialogA, host_.acks[0].dialogId);
  EXPECT_EQ(1u, host_.acks[0].seq);
  EXPECT_EQ(0u, host_.acks[0].code);
  // Channel messages are never acknowledged by the receiver.
  receive(packet(kDialogA + 9, 1, kPyxKindChannelString, "c"));
  EXPECT_EQ(3u, host_.acks.size());
}

// The acknowledgement goes out after the message was handed to the
// application's event queue: writing it (and waking the server) does not
// hold the event back. Also for a message that releases held ones. The event
// queue is kept busy meanwhile, so what it was handed is still queued.
TEST_F(MessageReceiverTest, EventIsHandedOnBeforeTheAcknowledgementIsSent) {
  start();
  const int eventQueue = commons::getEventQueueId();
  std::atomic<bool> blocking{false};
  std::atomic<bool> released{false};
  ASSERT_EQ(0, base::runOnQueue(eventQueue, 0, "block", [&](uint64_t, void*) {
              blocking = true;
              while (!released) std::this_thread::yield();
            }));
  while (!blocking) std::this_thread::yield();
  std::vector<int> queuedAtAck;
  host_.onSend = [&](const PyxPacket& p) {
    if (dynamic_cast<const PyxMessageAckPacket*>(&p) != nullptr) {
      queuedAtAck.push_back(xpal_mpq_pending_count(eventQueue));
    }
  };
  receive(packet(kDialogA, 1, kPyxKindUserString, "1"));
  receive(packet(kDialogA, 3, kPyxKindUserString, "3"));  // held
  receive(packet(kDialogA, 2, kPyxKindUserString, "2"));  // releases 2 and 3
  released = true;
  EXPECT_EQ((std::vector<int>{1, 1, 3}), queuedAtAck);
  EXPECT_EQ((Strings{"1", "2", "3"}), delivered());
}

TEST_F(MessageReceiverTest, UserMessageBehindItsDialogIsNeitherAckedNorDelivered) {
  start();
  receive(packet(kDialogA, 1, kPyxKindUserString, "1"));
  receive(packet(kDialogA, 2, kPyxKindUserString, "2"));
  receive(packet(kDialogA, 4, kPyxKindUserString, "4"));  // held
  receive(packet(kDialogA, 3, kPyxKindUserString, "3"));  // fills: 3, 4
  EXPECT_EQ((Strings{"1", "2", "3", "4"}), delivered());
  const size_t acks = host_.acks.size();
  EXPECT_EQ(4u, acks);
  // seq 5 skipped by expiry, then 6 delivered; a late 5 is below lastSeq.
  const uint64_t t0 = elapsed();
  receive(packet(kDialogA, 6, kPyxKindUserString, "6"));
  advanceTo(t0 + 3000);
  EXPECT_EQ((Strings{"1", "2", "3", "4", "6"}), delivered());
  receive(packet(kDialogA, 5, kPyxKindUserString, "5"));
  EXPECT_EQ(acks + 1, host_.acks.size());  // 6 was acked, 5 was not
  EXPECT_EQ(5u, delivered().size());
}

TEST_F(MessageReceiverTest, FilteredMessagesAreDroppedWithoutAcknowledgement) {
  start();
  struct Case {
    const char* label;
    PyxMessagePacket p;
  };
  auto self = packet(kDialogA, 1, kPyxKindUserString, "self");
  self.publisher = "alice";
  auto selfChannel = packet(kDialogA + 1, 1, kPyxKindChannelString, "self");
  selfChannel.publisher = "alice";
  auto anonymous = packet(kDialogA + 2, 1, kPyxKindChannelString, "anon");
  anonymous.publisher = "";
  auto notJoined = packet(kDialogA + 3, 1, kPyxKindChannelBinary, "x");
  notJoined.target = "elsewhere";
  // Encrypted while this client has encryption off: cannot be read.
  auto encrypted = packet(kDialogA + 4, 1, kPyxKindUserString, "????", 0, 1ull << 24);
  // Marked zlib but not a zlib stream.
  auto badZip = packet(kDialogA + 5, 1, kPyxKindUserString, "not zlib", 0, 1ull << 12);
  // Compression values that are neither none nor zlib.
  auto zip2 = packet(kDialogA + 6, 1, kPyxKindUserString, "x", 0, 2ull << 12);
  auto zip3 = packet(kDialogA + 7, 1, kPyxKindChannelString, "x", 0, 3ull << 12);
  // Kinds that are neither channel nor user kinds, for a channel never joined
  // and for a joined one.
  auto kind2 = packet(kDialogA + 8, 1, 2, "x");
  kind2.target = "elsewhere";
  auto kind5 = packet(kDialogA + 9, 1, 5, "x");
  auto kind200 = packet(kDialogA + 10, 1, 200, "x");
  const Case cases[] = {{"own user message", self},
                        {"own channel message", selfChannel},
                        {"empty publisher", anonymous},
                        {"channel not joined", notJoined},
                        {"undecryptable", encrypted},
                        {"bad compression", badZip},
                        {"compression 2", zip2},
                        {"compression 3", zip3},
                        {"kind 2", kind2},
                        {"kind 5", kind5},
                        {"kind 200", kind200}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(1, receive(c.p));
    // Its key is remembered: the same packet later is a duplicate.
    EXPECT_EQ(1, receive(c.p));
  }
  EXPECT_TRUE(delivered().empty());
  // A receiver that could not deliver does not tell the sender it did.
  EXPECT_TRUE(host_.acks.empty());
}

TEST_F(MessageReceiverTest, OfflineBatchIsSortedByDialogThenSeq) {
  start();
  // Dialog A starts at 200, dialog B at 100: B first, each by seq.
  receive(packet(kDialogA, 2, kPyxKindUserString, "A2", 250, kOfflineBit));
  receive(packet(kDialogA, 1, kPyxKindUserString, "A1", 200, kOfflineBit));
  receive(packet(kDialogB, 1, kPyxKindUserString, "B1", 100, kOfflineBit));
  advanceTo(1499);
  EXPECT_TRUE(delivered().empty());
  advanceTo(1500);
  EXPECT_EQ((Strings{"B1", "A1", "A2"}), delivered());
  // Offline user messages are acknowledged like any other.
  EXPECT_EQ(3u, host_.acks.size());
}

TEST_F(MessageReceiverTest, OfflineBatchOrderIsTotalWhenDialogsShareATimestamp) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed);
    recorder_.clear();
    start();
    const uint64_t t0 = elapsed();
    const uint64_t base = reversed ? 100 : 200;  // distinct keys per round
    auto a = packet(kDialogA + base, 1, kPyxKindUserString, "A", 500, kOfflineBit);
    auto b = packet(kDialogB + base, 1, kPyxKindUserString, "B", 500, kOfflineBit);
    receive(reversed ? b : a);
    receive(reversed ? a : b);
    advanceTo(t0 + 1500);
    EXPECT_EQ((Strings{"A", "B"}), delivered());
    onMain([&] { manager_.reset(); });
  }
}

TEST_F(MessageReceiverTest, ChannelMessagesJoinAPendingOfflineBatch) {
  start();
  receive(packet(kDialogA, 5, kPyxKindChannelString, "off", 10, 1ull << 18));
  receive(packet(kDialogB, 1, kPyxKindChannelString, "live"));
  receive(packet(kDialogA + 7, 1, kPyxKindUserString, "user"));
  EXPECT_EQ(Strings{"user"}, delivered());
  advanceTo(1500);
  EXPECT_EQ((Strings{"user", "live", "off"}), delivered());
  // After the flush, channel messages are live again.
  receive(packet(kDialogA + 20, 1, kPyxKindChannelString, "live2"));
  EXPECT_EQ(4u, delivered().size());
  // Offline deliveries did not move their dialog: its next seq waits for
  // the gap like that of an unknown dialog.
  receive(packet(kDialogB, 2, kPyxKindChannelString, "live3"));
  EXPECT_EQ(4u, delivered().size());
}

TEST_F(MessageReceiverTest, IdleDialogStatesAreReleased) {
  start();
  receive(packet(kDialogA, 1, kPyxKindChannelString, "1"));
  // An offline user message makes a state that never delivers.
  receive(packet(kDialogB, 1, kPyxKindUserString, "off", 5, kOfflineBit));
  onMain([&] { EXPECT_EQ(2u, manager_->reorderStateCountForTest()); });
  advanceTo(30000);
  onMain([&] { EXPECT_EQ(2u, manager_->reorderStateCountForTest()); });
  advanceTo(31000);  // first reorder tick more than 30000 ms after
  onMain([&] { EXPECT_EQ(0u, manager_->reorderStateCountForTest()); });
  // The released dialog starts over: seq 3 waits, as for an unknown dialog.
  receive(packet(kDialogA, 3, kPyxKindChannelString, "3"));
  EXPECT_EQ((Strings{"1", "off"}), delivered());
}

TEST_F(MessageReceiverTest, PayloadsRoundTripAroundTheCompressionThreshold) {
  for (bool encrypted : {false, true}) {
    if (encrypted) host_.enableEncryption();
    start();
    for (size_t size : {1u, 127u, 128u, 129u, 32768u, 0u}) {
      SCOPED_TRACE(::testing::Message() << "encrypted " << encrypted << " size " << size);
      std::string payload(size, 'p');
      for (size_t i = 0; i < size; ++i) payload[i] = static_cast<char>('a' + i % 23);
      recorder_.clear();
      host_.messages.clear();
      if (encrypted && size == 0) {
        // An empty payload cannot be encrypted: the send is refused. (Last:
        // the refused message has used up a seq of its dialog.)
        EXPECT_EQ(-11023, send("bob", kPyxKindUserString, size + 1, payload));
        continue;
      }
      ASSERT_EQ(0, send("bob", kPyxKindUserString, size + 1, payload));
      ASSERT_EQ(1u, host_.messages.size());
      PyxMessagePacket wire = host_.messages[0];
      EXPECT_EQ(encrypted, (wire.flags >> 24 & 1) != 0);
      const uint64_t comp = (wire.flags >> 12) & 3;
      // Ciphertext is never deflated; plain payloads from the threshold on.
      EXPECT_EQ(!encrypted && size >= 128 ? 1u : 0u, comp);
      // Played back as if a peer had sent it.
      wire.publisher = "bob";
      EXPECT_EQ(0, receive(wire));
      drain();
      const auto events = recorder_.eventsOf("onMessageEvent");
      ASSERT_EQ(1u, events.size());
      EXPECT_EQ(payload, events[0].text);
    }
    onMain([&] { manager_.reset(); });
  }
}

TEST_F(MessageReceiverTest, PacketsArriveThroughTheModuleDispatch) {
  start();
  const testing::Bytes framed = testing::packed(packet(kDialogA, 1, kPyxKindUserString, "wire"));
  struct Case {
    const char* label;
    size_t length;
    uint16_t uri;
    bool taken;
  };
  const Case cases[] = {
      {"cut short", framed.size() - 1, kUriMessage, false},
      {"unknown uri", framed.size(), 555, false},
      {"whole", framed.size(), kUriMessage, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::commons::unpacker up(framed.data(), c.length);
    up.rewind();
    bool taken = false;
    onMain([&] { taken = manager_->onPacket(up, kPyxService, c.uri, 0, "127.0.0.1:9000"); });
    EXPECT_EQ(c.taken, taken);
  }
  EXPECT_EQ(Strings{"wire"}, delivered());
  EXPECT_EQ(1u, host_.acks.size());
}

// Each message comes over every link. A copy whose key was received already
// ends at its key and publisher: nothing after them is read, so even a copy
// cut short there is taken (and dropped) as a duplicate. A copy of a key not
// seen yet is read whole, and one that does not parse is not remembered.
TEST_F(MessageReceiverTest, CopiesOfAReceivedMessageEndAtTheirKey) {
  start();
  const testing::Bytes first = testing::packed(packet(kDialogA, 1, kPyxKindUserString, "first"));
  const testing::Bytes second =
      testing::packed(packet(kDialogA, 2, kPyxKindUserString, "second"));
  // Prefix, service and uri, the key and flags, the publisher "bob", then
  // one byte of the target's length.
  const size_t intoTheTarget = testing::prefixSize(first) + 4 + 32 + 2 + 3 + 1;
  // Key and flags whole, one byte of the publisher's length.
  const size_t intoThePublisher = testing::prefixSize(first) + 4 + 32 + 1;
  struct Case {
    const char* label;
    const testing::Bytes* bytes;
    size_t length;
    bool taken;
  };
  const Case cases[] = {
      {"first, whole", &first, first.size(), true},
      {"first again, whole", &first, first.size(), true},
      {"first again, cut in its target", &first, intoTheTarget, true},
      {"first again, cut in its publisher", &first, intoThePublisher, true},
      {"second, cut in its target", &second, intoTheTarget, false},
      {"second, whole", &second, second.size(), true},
      {"second again, whole", &second, second.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::commons::unpacker up(c.bytes->data(), c.length);
    up.rewind();
    bool taken = false;
    onMain([&] { taken = manager_->onPacket(up, kPyxService, kUriMessage, 0, "127.0.0.1:9000"); });
    EXPECT_EQ(c.taken, taken);
  }
  EXPECT_EQ((Strings{"first", "second"}), delivered());
  ASSERT_EQ(2u, host_.acks.size());
  EXPECT_EQ(1u, host_.acks[0].seq);
  EXPECT_EQ(2u, host_.acks[1].seq);
}

// With info and debug lines on, the receiver reads a duplicate's publisher
// for its log line; a copy cut short there is still a duplicate, as it is
// with those lines off.
TEST_F(MessageReceiverTest, ACopyCutInItsPublisherIsADuplicateWithLoggingOn) {
  ::zorva::testing::ServiceLogCapture logging;
  start();
  const testing::Bytes first = testing::packed(packet(kDialogA, 1, kPyxKindUserString, "first"));
  const size_t intoThePublisher = testing::prefixSize(first) + 4 + 32 + 1;
  for (const size_t length : {first.size(), intoThePublisher}) {
    SCOPED_TRACE(length);
    ::commons::unpacker up(first.data(), length);
    up.rewind();
    bool taken = false;
    onMain([&] { taken = manager_->onPacket(up, kPyxService, kUriMessage, 0, "127.0.0.1:9000"); });
    EXPECT_TRUE(taken);
  }
  EXPECT_EQ((Strings{"first"}), delivered());
  EXPECT_EQ(1u, host_.acks.size());
}

TEST(OfflineOrderTest, StrictWeakOrdering) {
  const std::map<uint64_t, uint64_t> earliest{{1, 100}, {2, 100}, {3, 50}};
  PyxMessage a, b, c;
  a.dialogId = 1;
  a.seq = 2;
  b.dialogId = 2;
  b.seq = 1;
  c.dialogId = 3;
  c.seq = 9;
  EXPECT_TRUE(compareOfflineMessages(c, a, earliest));
  EXPECT_TRUE(compareOfflineMessages(a, b, earliest));
  EXPECT_FALSE(compareOfflineMessages(b, a, earliest));
  EXPECT_FALSE(compareOfflineMessages(a, a, earliest));
}

}  // namespace
}  // namespace zorva::pyx
