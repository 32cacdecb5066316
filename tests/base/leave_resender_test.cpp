#include "base/leave_resender.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::base {
namespace {

constexpr uint64_t kStartTick = 100000;

// What one sender saw: the decoded message and the virtual time of the send.
struct Sent {
  uint64_t atMs = 0;
  VosBroadcastPacket message;
  std::string wire;  // the whole packed message
};

class RecordingSender : public ILeaveMessageSender {
 public:
  void sendPacket(const commons::packet& message) override {
    commons::packer pk;
    message.pack(pk);
    Sent s;
    s.atMs = xpal_tick_now();
    s.wire.assign(reinterpret_cast<const char*>(pk.message()), pk.length());
    commons::unpacker up(pk.message(), pk.length());
    uint16_t service = 0;
    uint16_t uri = 0;
    EXPECT_TRUE(up.readHeader(service, uri));
    s.message.unmarshall(up);
    EXPECT_TRUE(up.ok());
    EXPECT_EQ(0u, up.remaining());
    sent.push_back(std::move(s));
    if (onSend) onSend();
  }

  std::vector<uint64_t> times() const {
    std::vector<uint64_t> out;
    for (const Sent& s : sent) out.push_back(s.atMs - kStartTick);
    return out;
  }

  std::vector<Sent> sent;
  std::function<void()> onSend;
};

class LeaveResenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(kStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    resender_ = std::make_unique<LeaveResender>();
  }
  void TearDown() override {
    onMain([this] { resender_.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  // The resender lives on the main queue; every call is made there.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }

  void add(const std::string& section, uint32_t channel, uint32_t user,
           const std::shared_ptr<RecordingSender>& sender, uint16_t sequence = 0) {
    onMain([&] { resender_->add(section, channel, user, {sender}, {}, sequence); });
  }
  void remove(const std::string& section, uint32_t channel, uint32_t user) {
    onMain([&] { resender_->remove(section, channel, user); });
  }
  // Moves the clock to `ms` after the start.
  static void advanceTo(uint64_t ms) { xpal_vclock_advance(kStartTick + ms - xpal_tick_now()); }

  std::unique_ptr<LeaveResender> resender_;
};

TEST_F(LeaveResenderTest, SendsAtOnceThenEvery80MsFiveTimesInAll) {
  auto sender = std::make_shared<RecordingSender>();
  add("global", 7, 42, sender, 1000);
  EXPECT_EQ(std::vector<uint64_t>{0}, sender->times());

  // Each later send is due 80 ms after the one before: not a tick earlier.
  for (uint64_t due : {80u, 160u, 240u, 320u}) {
    advanceTo(due - 1);
    EXPECT_EQ(sender->sent.size(), due / 80) << "before " << due;
    advanceTo(due);
    EXPECT_EQ(sender->sent.size(), due / 80 + 1) << "at " << due;
  }
  EXPECT_EQ(0u, resender_->entryCountForTest());
  EXPECT_FALSE(resender_->timerRunningForTest());
  advanceTo(2000);
  EXPECT_EQ((std::vector<uint64_t>{0, 80, 160, 240, 320}), sender->times());

  for (size_t i = 0; i < sender->sent.size(); ++i) {
    const Sent& s = sender->sent[i];
    EXPECT_EQ(VosBroadcastPacket::kService, s.message.service());
    EXPECT_EQ(VosBroadcastPacket::kUri, s.message.uri());
    EXPECT_EQ(7u, s.message.channelId);
    EXPECT_EQ(42u, s.message.userId);
    EXPECT_EQ(1000 + i, s.message.sequence);
    EXPECT_EQ(static_cast<uint16_t>(s.atMs & 0xffff), s.message.timestamp);
    // An empty message of service 5, uri 0, with its two-byte length prefix.
    EXPECT_EQ(std::string("\x06\x00\x05\x00\x00\x00", 6), s.message.payload);
  }
  // Byte layout of the first send: prefix, service, uri, ids, sequence, time
  // stamp, then the payload as a length-prefixed string.
  const std::string& wire = sender->sent[0].wire;
  ASSERT_EQ(2u + 4 + 4 + 4 + 2 + 2 + 2 + 6, wire.size());
  EXPECT_EQ(std::string("\x1a\x00\x01\x00\x61\x00\x07\x00\x00\x00\x2a\x00\x00\x00\xe8\x03", 16),
            wire.substr(0, 16));
  EXPECT_EQ(std::string("\x06\x00\x06\x00\x05\x00\x00\x00", 8), wire.substr(18));
}

TEST_F(LeaveResenderTest, EverySenderOfBothListsGetsEachSend) {
  auto a = std::make_shared<RecordingSender>();
  auto b = std::make_shared<RecordingSender>();
  auto c = std::make_shared<RecordingSender>();
  onMain([&] { resender_->add("s", 1, 2, {a, nullptr, b}, {c}, 65535); });
  advanceTo(1000);
  for (const auto& sender : {a, b, c}) {
    ASSERT_EQ(5u, sender->sent.size());
    // The sequence number wraps around at 16 bits.
    EXPECT_EQ(65535, sender->sent[0].message.sequence);
    EXPECT_EQ(0, sender->sent[1].message.sequence);
    EXPECT_EQ(3, sender->sent[4].message.sequence);
  }
}

TEST_F(LeaveResenderTest, EntryAddedWhileOthersRunWaitsForNextExpiry) {
  auto first = std::make_shared<RecordingSender>();
  auto second = std::make_shared<RecordingSender>();
  add("s", 1, 1, first);
  advanceTo(30);
  add("s", 2, 2, second);
  EXPECT_TRUE(second->sent.empty());
  advanceTo(79);
  EXPECT_TRUE(second->sent.empty());
  advanceTo(1000);
  EXPECT_EQ((std::vector<uint64_t>{0, 80, 160, 240, 320}), first->times());
  EXPECT_EQ((std::vector<uint64_t>{80, 160, 240, 320, 400}), second->times());
  EXPECT_FALSE(resender_->timerRunningForTest());
}

TEST_F(LeaveResenderTest, EntriesAreSentInKeyOrder) {
  std::vector<std::string> order;
  auto recordAs = [&](const std::string& name) {
    auto s = std::make_shared<RecordingSender>();
    s->onSend = [&order, name] { order.push_back(name); };
    return s;
  };
  auto b = recordAs("b");
  auto a = recordAs("a");
  add("s", 2, 1, b);   // key "s/2/1"
  add("s", 10, 1, a);  // key "s/10/1" sorts before "s/2/1"
  order.clear();
  advanceTo(80);
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), order);
}

TEST_F(LeaveResenderTest, RemovalStopsEntryAndLastRemovalStopsTimer) {
  auto kept = std::make_shared<RecordingSender>();
  auto removed = std::make_shared<RecordingSender>();
  add("s", 1, 1, kept);
  add("s", 2, 2, removed);
  advanceTo(160);
  remove("s", 2, 2);
  remove("s", 9, 9);  // unknown: nothing happens
  advanceTo(1000);
  EXPECT_EQ((std::vector<uint64_t>{80, 160}), removed->times());
  EXPECT_EQ(5u, kept->sent.size());

  add("t", 1, 1, kept);
  EXPECT_TRUE(resender_->timerRunningForTest());
  remove("t", 1, 1);
  EXPECT_FALSE(resender_->timerRunningForTest());
  advanceTo(2000);
  EXPECT_EQ(6u, kept->sent.size());
}

TEST_F(LeaveResenderTest, SameKeyReplacesEntry) {
  auto old = std::make_shared<RecordingSender>();
  auto other = std::make_shared<RecordingSender>();
  auto fresh = std::make_shared<RecordingSender>();
  add("s", 1, 1, old, 10);
  add("s", 5, 5, other);
  advanceTo(100);
  add("s", 1, 1, fresh, 50);
  EXPECT_EQ(2u, resender_->entryCountForTest());
  advanceTo(2000);
  EXPECT_EQ((std::vector<uint64_t>{0, 80}), old->times());
  // The new entry starts its own five sends from its own sequence number.
  EXPECT_EQ((std::vector<uint64_t>{160, 240, 320, 400, 480}), fresh->times());
  EXPECT_EQ(50, fresh->sent[0].message.sequence);
  // A different section is a different key.
  add("s", 1, 1, old);
  add("u", 1, 1, old);
  EXPECT_EQ(2u, resender_->entryCountForTest());
}

TEST_F(LeaveResenderTest, SenderMayRemoveOrAddEntriesWhileCalled) {
  auto first = std::make_shared<RecordingSender>();
  auto second = std::make_shared<RecordingSender>();
  auto late = std::make_shared<RecordingSender>();
  auto afterFirst = std::make_shared<RecordingSender>();
  add("s", 1, 1, first);
  onMain([&] { resender_->add("s", 2, 2, {second}, {}, 0); });
  // On its second send the first entry's sender removes itself and adds a
  // third entry; the rest of its senders are not called for that pass.
  first->onSend = [&] {
    if (first->sent.size() == 2) {
      resender_->remove("s", 1, 1);
      resender_->add("s", 3, 3, {late}, {}, 0);
    }
  };
  onMain([&] { resender_->add("s", 1, 1, {first, afterFirst}, {}, 0); });
  advanceTo(1000);
  EXPECT_EQ(2u, first->sent.size());
  EXPECT_TRUE(afterFirst->sent.empty());
  EXPECT_EQ(5u, second->sent.size());
  EXPECT_EQ(5u, late->sent.size());
  EXPECT_FALSE(resender_->timerRunningForTest());
}

TEST_F(LeaveResenderTest, ReleasedInsideSendOnExpiry) {
  auto sender = std::make_shared<RecordingSender>();
  auto never = std::make_shared<RecordingSender>();
  add("s", 1, 1, sender);
  add("s", 2, 2, never);
  sender->onSend = [&] {
    if (sender->sent.size() == 2) resender_.reset();
  };
  advanceTo(1000);
  EXPECT_EQ(nullptr, resender_);
  EXPECT_EQ(2u, sender->sent.size());
  EXPECT_TRUE(never->sent.empty());
}

TEST_F(LeaveResenderTest, ReleasedInsideFirstSend) {
  auto sender = std::make_shared<RecordingSender>();
  sender->onSend = [&] { resender_.reset(); };
  add("s", 1, 1, sender);
  EXPECT_EQ(nullptr, resender_);
  advanceTo(1000);
  EXPECT_EQ(1u, sender->sent.size());
}

TEST_F(LeaveResenderTest, DestroyedWithEntriesSendsNothingMore) {
  auto sender = std::make_shared<RecordingSender>();
  add("s", 1, 1, sender);
  onMain([this] { resender_.reset(); });
  advanceTo(1000);
  EXPECT_EQ(1u, sender->sent.size());
}

}  // namespace
}  // namespace zorva::base
