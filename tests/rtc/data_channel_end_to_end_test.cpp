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
    onMain([&] { ASSERT_EQ(0, channel_->localUser(bob_).registerDataChannelObserver(&bobSees_)); });
  }
  void TearDown() override {
    if (channel_) {
      onMain([&] {
        if (auto* user = channel_->connection(bob_).localUserForTest()) user->unregisterDataChannelObserver(nullptr);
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
    zorva_refptr<rtc::ILocalDataChannel> ch(service::ZorvaService::instance()->createLocalDataChannel(config));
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
    onMain([&] { rc = channel_->localUser(alice_).publishDataChannel(ch); });
    return rc;
  }
  int subscribe(int32_t id) {
    int rc = -100;
    onMain([&] { rc = channel_->localUser(bob_).subscribeDataChannel(kDceAlice, id); });
    return rc;
  }
  // True once bob's stream status at the edge asks for alice's channels
  // `ids` (and no others): the edge copies her next frames to him.
  bool edgeCarries(const std::set<int32_t>& ids, int limitMs = 3000) {
    uint32_t bits = 0;
    for (int32_t id : ids) bits |= 256u << id;
    return step([&] { return (channel_->listener().statusFor(1002, 1001) & 0xFF00u) == bits; }, limitMs);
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

  std::mt19937 gen(77);
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 500; ++i) sent.push_back(message(i, 1 + gen() % 2000));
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

}  // namespace
}  // namespace zorva::testing
