// Data channels between two connections made by the service, joined to one
// channel through the fake access point and the fake media edge's multipath
// listener on loopback: alice (a broadcaster) publishes, bob (an audience
// member) subscribes and hears her messages through his local user's
// data-channel observer. Every library call and every look at what bob heard
// runs on the main queue.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "data_channel_test_support.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/service_log_capture.h"
#include "rtc/data_channel/data_channel_manager.h"
#include "rtc/data_channel/remote_data_channel.h"

namespace zorva::testing {
namespace {

constexpr const char* kDceAlice = "1001";
constexpr const char* kDceBob = "1002";
constexpr uint32_t kDceAliceUid = 1001;
constexpr uint32_t kDceBobUid = 1002;

struct DceOptions {
  bool lossyBob = false;  // 5 % loss and reordering between bob and the edge
};

class DataChannelEndToEnd : public ::testing::Test {
 protected:
  void start(const DceOptions& o = {}) {
    RtcLoopbackOptions options;
    options.multipath = true;
    options.lossy.seed = 29;
    options.lossy.loss = 0.05;
    options.lossy.reorder = 0.05;
    options.lossy.reorderMs = 20;
    channel_ = std::make_unique<RtcLoopbackChannel>(options);
    channel_->start();
    alice_ = channel_->addConnection({kDceAlice, 1});
    bob_ = channel_->addConnection({kDceBob, 2, o.lossyBob});
    ASSERT_TRUE(channel_->connectAll(30000));
    onMain([&] { ASSERT_EQ(0, channel_->localUser(bob_).registerDataChannelObserverBody(&bobSees_)); });
  }
  void TearDown() override {
    if (channel_) {
      onMain([&] {
        if (auto* user = channel_->connection(bob_).localUserForTest()) user->unregisterDataChannelObserverBody(nullptr);
      });
      channels_.clear();
      channel_->stop();
    }
    if (HasFailure()) {
      for (const std::string& line : logs_.lines()) std::cerr << line << "\n";
    }
  }

  static void onMain(const std::function<void()>& fn) { RtcLoopbackChannel::onMain(fn); }
  bool step(const std::function<bool()>& done, int limitMs) { return channel_->step(done, limitMs); }

  rtc::ILocalDataChannel* makeChannel(int32_t id, bool sync, int32_t threshold, const std::string& meta) {
    rtc::DataChannelConfig config;
    config.channelId = id;
    // Only unordered sync channels go through the receiver's message
    // buffer; ordered ones hand their frames over as they come.
    config.ordered = !sync;
    config.syncWithAudio = sync;
    config.compressionLength = threshold;
    zorva_refptr<rtc::ILocalDataChannel> ch(channel_->api()->createLocalDataChannel(config));
    EXPECT_TRUE(ch);
    if (!ch) return nullptr;
    base::XpalAres ares;
    EXPECT_EQ(0, ch->setMetaData(meta.data(), meta.size(), ares.id()));
    int64_t out = -100;
    EXPECT_TRUE(step([&] { return xpal_ares_wait(ares.id(), 0, &out) == 0; }, 1000));
    EXPECT_EQ(0, out);
    channels_.push_back(ch);
    return ch.get();
  }
  int publish(rtc::ILocalDataChannel* ch) {
    int rc = -100;
    onMain([&] { rc = channel_->localUser(alice_).publishDataChannelBody(ch); });
    return rc;
  }
  int subscribe(int32_t id) {
    int rc = -100;
    onMain([&] { rc = channel_->localUser(bob_).subscribeDataChannelBody(kDceAlice, id); });
    return rc;
  }
  // True once bob's stream status at the edge asks for alice's channels
  // `ids` (and no others): the edge copies her next frames to him.
  bool edgeCarries(const std::set<int32_t>& ids, int limitMs = 3000) {
    uint32_t bits = 0;
    for (int32_t id : ids) bits |= 256u << id;
    return step([&] { return (channel_->listener().statusFor(kDceBobUid, kDceAliceUid) & 0xFF00u) == bits; }, limitMs);
  }
  // What bob heard, copied on the main queue.
  DataChannelEventRecorder bobHeard() {
    DataChannelEventRecorder copy;
    onMain([&] {
      copy.events = bobSees_.events;
      copy.added = bobSees_.added;
      copy.removed = bobSees_.removed;
      copy.messages = bobSees_.messages;
      copy.updates = bobSees_.updates;
    });
    return copy;
  }
  // Channel ids of alice's that bob's updates list as added, less those
  // listed as removed since, in order of the updates.
  std::set<int32_t> announced() {
    std::set<int32_t> ids;
    onMain([&] {
      for (const std::string& u : bobSees_.updates) {
        const size_t minus = u.find(" -");
        for (int32_t id = 0; id < 8; ++id) {
          const std::string tag = std::to_string(id) + ":";
          const size_t at = u.find(tag);
          if (at == std::string::npos) continue;
          if (at < minus) {
            ids.insert(id);
          } else {
            ids.erase(id);
          }
        }
      }
    });
    return ids;
  }
  size_t messagesOn(int32_t id) {
    size_t n = 0;
    onMain([&] {
      n = static_cast<size_t>(std::count_if(bobSees_.messages.begin(), bobSees_.messages.end(),
                                            [&](const auto& m) { return m.channelId == id; }));
    });
    return n;
  }
  size_t addedCount() {
    size_t n = 0;
    onMain([&] { n = bobSees_.added.size(); });
    return n;
  }
  size_t removedCount() {
    size_t n = 0;
    onMain([&] { n = bobSees_.removed.size(); });
    return n;
  }

  // Message `index` of `length` bytes: every other one text that
  // compresses well, the rest random bytes that do not.
  static std::string message(uint32_t index, size_t length) {
    std::string out = std::to_string(index) + ":";
    std::mt19937 gen(index);
    if (index % 2 == 0) {
      static const char* const kWords[] = {"alpha ", "bravo ", "charlie ", "delta ", "echo "};
      while (out.size() < length) out += kWords[gen() % 5];
    } else {
      while (out.size() < length) out.push_back(static_cast<char>(gen() & 0xFF));
    }
    out.resize(std::max<size_t>(length, 1));
    return out;
  }

  // `count` messages of 1 to `longest` bytes. The random ones longer than
  // about 2000 bytes do not fit one transport stream frame and travel in
  // pieces.
  static std::vector<std::string> messages(uint32_t count, uint32_t longest, uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::string> out;
    for (uint32_t i = 0; i < count; ++i) out.push_back(message(i, 1 + gen() % longest));
    return out;
  }

  // Sends `sent` on `ch`, one message per step, each send's own result
  // checked; true once bob heard as many on `id` within `limitMs`.
  bool sendAll(rtc::ILocalDataChannel* ch, int32_t id, const std::vector<std::string>& sent, int limitMs) {
    const size_t before = messagesOn(id);
    std::vector<std::unique_ptr<base::XpalAres>> results;
    size_t next = 0;
    size_t settled = 0;
    const bool done = step(
        [&] {
          for (; settled < results.size(); ++settled) {
            int64_t out = -100;
            if (xpal_ares_wait(results[settled]->id(), 0, &out) != 0) break;
            EXPECT_EQ(0, out) << "message " << settled << " of " << sent[settled].size() << " bytes";
          }
          if (next < sent.size()) {
            results.push_back(std::make_unique<base::XpalAres>());
            EXPECT_EQ(0, ch->sendDataPacket(sent[next].data(), sent[next].size(), 0, results.back()->id()));
            ++next;
          }
          size_t heard = 0;
          for (const auto& m : bobSees_.messages) heard += m.channelId == id ? 1 : 0;
          return settled == sent.size() && heard >= before + sent.size();
        },
        limitMs);
    return done;
  }

  ServiceLogCapture logs_;
  DataChannelEventRecorder bobSees_;
  std::unique_ptr<RtcLoopbackChannel> channel_;
  std::vector<zorva_refptr<rtc::ILocalDataChannel>> channels_;
  size_t alice_ = 0;
  size_t bob_ = 0;
};

TEST_F(DataChannelEndToEnd, ChannelsReachBobAndMessagesArriveOnceInOrderAndByteExact) {
  start();
  rtc::ILocalDataChannel* ordered = makeChannel(0, false, 256, "chat");
  rtc::ILocalDataChannel* synced = makeChannel(5, true, 64, "captions");
  ASSERT_TRUE(ordered != nullptr && synced != nullptr);
  ASSERT_EQ(0, publish(ordered));
  ASSERT_EQ(0, publish(synced));
  // The edge learns of a stream with its first frame, which reaches no one
  // yet: bob has asked for none.
  ASSERT_EQ(0, ordered->sendDataPacket("unheard", 7));
  ASSERT_EQ(0, synced->sendDataPacket("unheard", 7));
  ASSERT_TRUE(step([&] { return announced() == std::set<int32_t>{0, 5}; }, 3000));
  {
    const DataChannelEventRecorder heard = bobHeard();
    std::string all;
    for (const std::string& u : heard.updates) all += u + "\n";
    EXPECT_NE(std::string::npos, all.find(std::string(kDceAlice) + "[")) << all;
    EXPECT_NE(std::string::npos, all.find("0:chat")) << all;
    EXPECT_NE(std::string::npos, all.find("5:captions")) << all;
  }

  ASSERT_EQ(0, subscribe(0));
  ASSERT_EQ(0, subscribe(5));
  ASSERT_TRUE(edgeCarries({0, 5}));
  ASSERT_EQ(0, synced->sendDataPacket("first", 5));
  ASSERT_EQ(0, ordered->sendDataPacket("first", 5));
  ASSERT_TRUE(step([&] { return bobSees_.added.size() == 2; }, 3000)) << addedCount();
  {
    const DataChannelEventRecorder heard = bobHeard();
    std::set<int32_t> ids;
    onMain([&] {
      for (rtc::IRemoteDataChannel* ch : heard.added) {
        ids.insert(ch->channelId());
        EXPECT_EQ(kDceAlice, dcText(ch->userId()));
      }
    });
    EXPECT_EQ((std::set<int32_t>{0, 5}), ids);
  }

  const std::vector<std::string> sent = messages(500, 4000, 77);
  ASSERT_TRUE(sendAll(ordered, 0, sent, 20000)) << messagesOn(0);
  channel_->run(300);
  const DataChannelEventRecorder heard = bobHeard();
  std::vector<std::string> got;
  for (const auto& m : heard.messages) {
    if (m.channelId != 0) continue;
    EXPECT_EQ(kDceAlice, m.userId);
    EXPECT_EQ("chat", m.meta);
    got.push_back(m.payload);
  }
  ASSERT_EQ(sent.size() + 1, got.size());
  EXPECT_EQ("first", got[0]);
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], got[i + 1]) << i;
  EXPECT_EQ(1u, messagesOn(5));
  EXPECT_EQ(2u, heard.added.size());
}

TEST_F(DataChannelEndToEnd, SyncMessagesReachBobNoEarlierThanTheirRenderTimeInCaptureOrder) {
  start();
  rtc::ILocalDataChannel* synced = makeChannel(5, true, 64, "captions");
  ASSERT_NE(nullptr, synced);
  ASSERT_EQ(0, publish(synced));
  ASSERT_EQ(0, synced->sendDataPacket("unheard", 7));
  ASSERT_TRUE(step([&] { return announced() == std::set<int32_t>{5}; }, 3000));
  ASSERT_EQ(0, subscribe(5));
  rtc::data_channel::RemoteDataChannelImpl* remote = nullptr;
  onMain([&] { remote = channel_->localUser(bob_).dataChannelManager().subscribedChannel(kDceAlice, 5); });
  ASSERT_NE(nullptr, remote);
  ASSERT_TRUE(edgeCarries({5}));
  // Steered as the media synchronisation would, once the stream is there;
  // bob's own pass, with no audio of alice's to line up with, would set
  // the delay back to 0.
  std::vector<int64_t> renderAt;
  onMain([&] {
    channel_->localUser(bob_).stopAvSyncTimerForTest();
    bobSees_.onAdded = [remote](rtc::IRemoteDataChannel*) { remote->setMinimumPlayout(150); };
    bobSees_.onMessage = [&renderAt, remote](const DataChannelEventRecorder::Message&) {
      renderAt.push_back(remote->lastDeliveredTime());
    };
  });
  // Captured 40 ms before they are handed over, one every 20 ms; every
  // fourth long enough to be compressed.
  std::vector<uint64_t> sentAt;
  uint32_t next = 0;
  uint64_t due = 0;
  ASSERT_TRUE(step(
      [&] {
        const uint64_t now = xpal_tick_now();
        if (next < 40 && now >= due) {
          const std::string text = "caption " + std::to_string(next) + std::string(next % 4 == 0 ? 100 : 0, '.');
          EXPECT_EQ(0, synced->sendDataPacket(text.data(), text.size(), now - 40));
          sentAt.push_back(now);
          ++next;
          due = now + 20;
        }
        return bobSees_.messages.size() == 40;
      },
      5000))
      << messagesOn(5);
  channel_->run(200);
  const DataChannelEventRecorder heard = bobHeard();
  ASSERT_EQ(1u, heard.added.size());
  ASSERT_EQ(40u, heard.messages.size());
  std::vector<int64_t> render;
  onMain([&] { render = renderAt; });
  ASSERT_EQ(40u, render.size());
  for (size_t i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(0u, heard.messages[i].payload.rfind("caption " + std::to_string(i), 0));
    EXPECT_GE(static_cast<int64_t>(heard.messages[i].atMs), render[i]);
    // Held for the playout delay past its capture, not handed over on
    // arrival.
    EXPECT_GE(heard.messages[i].atMs + 40, sentAt[i] + 150);
  }
  rtc::DataSyncInfo info{};
  onMain([&] {
    info = remote->syncInfo();
    bobSees_.onAdded = nullptr;
    bobSees_.onMessage = nullptr;
  });
  EXPECT_TRUE(info.valid);
  EXPECT_GE(info.delayMs, 150);
}

TEST_F(DataChannelEndToEnd, UnpublishLeaveAndRejoinKeepBobsChannelObjects) {
  start();
  rtc::ILocalDataChannel* ordered = makeChannel(0, false, 256, "chat");
  rtc::ILocalDataChannel* synced = makeChannel(5, true, 64, "captions");
  ASSERT_TRUE(ordered != nullptr && synced != nullptr);
  ASSERT_EQ(0, publish(ordered));
  ASSERT_EQ(0, publish(synced));
  ASSERT_EQ(0, subscribe(0));
  ASSERT_EQ(0, subscribe(5));
  ASSERT_TRUE(edgeCarries({0, 5}));
  ASSERT_EQ(0, ordered->sendDataPacket("a", 1));
  ASSERT_EQ(0, synced->sendDataPacket("b", 1));
  ASSERT_TRUE(step([&] { return bobSees_.added.size() == 2; }, 3000)) << addedCount();
  rtc::IRemoteDataChannel* bob0 = nullptr;
  rtc::IRemoteDataChannel* bob5 = nullptr;
  onMain([&] {
    for (rtc::IRemoteDataChannel* ch : bobSees_.added) (ch->channelId() == 0 ? bob0 : bob5) = ch;
  });
  ASSERT_TRUE(bob0 != nullptr && bob5 != nullptr);

  onMain([&] { EXPECT_EQ(0, channel_->localUser(alice_).unpublishDataChannelBody(ordered)); });
  ASSERT_TRUE(step([&] { return bobSees_.removed.size() == 1; }, 3000)) << removedCount();
  EXPECT_EQ(bob0, bobHeard().removed[0]);
  // The status and the stream's end come their own ways, in either order.
  EXPECT_TRUE(step([&] { return announced() == std::set<int32_t>{5}; }, 3000));

  // Alice leaves: her channels go on bob's side, his subscriptions stay.
  ASSERT_TRUE(channel_->leave(alice_));
  ASSERT_TRUE(step([&] { return bobSees_.removed.size() == 2; }, 5000)) << removedCount();
  EXPECT_EQ(bob5, bobHeard().removed[1]);
  EXPECT_TRUE(step([&] { return announced().empty(); }, 3000));
  size_t subscribed = 0;
  onMain([&] { subscribed = channel_->localUser(bob_).dataChannelManager().subscribedCount(); });
  EXPECT_EQ(2u, subscribed);

  // She rejoins and publishes again: the same channel objects come back and
  // messages flow. Sent until they arrive: bob's status reaches the edge
  // again in its own time.
  ASSERT_TRUE(channel_->rejoin(alice_));
  ASSERT_EQ(0, publish(ordered));
  ASSERT_EQ(0, publish(synced));
  const size_t before = bobHeard().messages.size();
  const std::string text(1000, 'r');
  ASSERT_TRUE(step(
      [&] {
        if (bobSees_.added.size() < 4) {
          EXPECT_EQ(0, ordered->sendDataPacket(text.data(), text.size()));
          EXPECT_EQ(0, synced->sendDataPacket("again", 5));
        }
        bool on0 = false;
        bool on5 = false;
        for (size_t i = before; i < bobSees_.messages.size(); ++i) {
          (bobSees_.messages[i].channelId == 0 ? on0 : on5) = true;
        }
        return bobSees_.added.size() == 4 && on0 && on5;
      },
      5000))
      << addedCount();
  const DataChannelEventRecorder heard = bobHeard();
  EXPECT_EQ((std::set<rtc::IRemoteDataChannel*>{bob0, bob5}),
            (std::set<rtc::IRemoteDataChannel*>{heard.added[2], heard.added[3]}));
  for (size_t i = before; i < heard.messages.size(); ++i) {
    EXPECT_EQ(heard.messages[i].channelId == 0 ? text : std::string("again"), heard.messages[i].payload);
  }
}

TEST_F(DataChannelEndToEnd, OrderedChannelDeliversEverythingInOrderUnderLossAndReordering) {
  start({.lossyBob = true});
  rtc::ILocalDataChannel* ordered = makeChannel(0, false, 256, "chat");
  ASSERT_NE(nullptr, ordered);
  ASSERT_EQ(0, publish(ordered));
  ASSERT_EQ(0, ordered->sendDataPacket("unheard", 7));
  ASSERT_TRUE(step([&] { return announced() == std::set<int32_t>{0}; }, 5000));
  ASSERT_EQ(0, subscribe(0));
  ASSERT_TRUE(edgeCarries({0}, 5000));
  const std::vector<std::string> sent = messages(300, 4000, 5);
  ASSERT_TRUE(sendAll(ordered, 0, sent, 30000)) << messagesOn(0);
  const DataChannelEventRecorder heard = bobHeard();
  ASSERT_EQ(sent.size(), heard.messages.size());
  for (size_t i = 0; i < sent.size(); ++i) ASSERT_EQ(sent[i], heard.messages[i].payload) << i;
  EXPECT_EQ(1u, heard.added.size());
  const LossyUdpRelay::Counts counts = channel_->lossyRelay()->counts();
  EXPECT_GT(counts.dropped, 0u);
  EXPECT_GT(counts.reordered, 0u);
}

}  // namespace
}  // namespace zorva::testing
