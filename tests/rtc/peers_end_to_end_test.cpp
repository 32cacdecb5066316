// Remote users coming and going as the local user's peer book sees them,
// across three connections joined to one multipath edge on loopback: a
// user's first packet brings it online at the others, a user leaving goes
// offline at once with its reason.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "base/signal.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_context.h"
#include "rtc/call/call_manager_receive.h"

namespace zorva::testing {
namespace {

// The peer signals one call raised, recorded on the main queue.
struct PeersSeen {
  base::SignalReceiver receiver;
  std::vector<std::pair<uint32_t, int>> online;
  std::vector<std::tuple<uint32_t, std::string, int>> offline;

  void attach(rtc::CallContext& call) {
    call.callSignals().peerOnline.connect(
        &receiver, [this](uint32_t uid, int ms) { online.emplace_back(uid, ms); });
    call.callSignals().peerOffline.connect(
        &receiver, [this](uint32_t uid, const std::string& text, int reason) {
          offline.emplace_back(uid, text, reason);
        });
  }
  size_t onlineCount(uint32_t uid) const {
    size_t n = 0;
    for (const auto& [u, ms] : online) n += u == uid ? 1 : 0;
    return n;
  }
};

class PeersEndToEndFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    RtcLoopbackOptions o;
    o.multipath = true;
    channel_ = std::make_unique<RtcLoopbackChannel>(o);
    channel_->start();
  }
  void TearDown() override {
    RtcLoopbackChannel::onMain([&] { seen_.clear(); });
    channel_->stop();
    if (HasFailure()) {
      for (const std::string& line : logs_.lines()) std::cerr << line << "\n";
    }
  }
  rtc::CallContext* call(size_t c) {
    return dynamic_cast<rtc::CallContext*>(channel_->connection(c).getCallContext());
  }
  void watch(size_t c) {
    RtcLoopbackChannel::onMain([&] {
      rtc::CallContext* context = call(c);
      ASSERT_NE(context, nullptr);
      seen_.push_back(std::make_unique<PeersSeen>());
      seen_.back()->attach(*context);
    });
  }
  int send(size_t c, int stream, const std::string& text) {
    return channel_->connection(c).sendStreamMessage(stream, text.data(), text.size(), 0);
  }

  ServiceLogCapture logs_;
  std::unique_ptr<RtcLoopbackChannel> channel_;
  std::vector<std::unique_ptr<PeersSeen>> seen_;
};

}  // namespace

namespace peers_suite {
namespace {

class PeersEndToEnd : public PeersEndToEndFixture {};

TEST_F(PeersEndToEnd, DISABLED_FirstPacketBringsAUserOnlineAtTheOthersOnce) {
  const size_t alice = channel_->addConnection({"3001", 1});
  const size_t bob = channel_->addConnection({"3002", 1});
  const size_t carol = channel_->addConnection({"3003", 1});
  ASSERT_TRUE(channel_->connectAll());
  watch(bob);
  watch(carol);
  PeersSeen& atBob = *seen_[0];
  PeersSeen& atCarol = *seen_[1];
  int stream = 0;
  RtcLoopbackChannel::onMain([&] {
    ASSERT_EQ(channel_->connection(alice).createDataStreamInternal(&stream, true, true, false), 0);
  });
  ASSERT_EQ(send(alice, stream, "hello"), 0);
  ASSERT_TRUE(channel_->step(
      [&] { return atBob.onlineCount(3001) > 0 && atCarol.onlineCount(3001) > 0; }, 3000));
  ASSERT_EQ(send(alice, stream, "again"), 0);
  ASSERT_TRUE(channel_->step([&] { return channel_->log(bob).messages().size() >= 2; }, 3000));
  RtcLoopbackChannel::onMain([&] {
    EXPECT_EQ(atBob.onlineCount(3001), 1u);
    EXPECT_EQ(atCarol.onlineCount(3001), 1u);
    for (const auto& [uid, ms] : atBob.online) EXPECT_GE(ms, 0) << uid;
  });
}

TEST_F(PeersEndToEnd, DISABLED_AUserWhoLeavesIsOfflineAtOnceWithReasonQuit) {
  const size_t alice = channel_->addConnection({"3101", 1});
  const size_t bob = channel_->addConnection({"3102", 1});
  ASSERT_TRUE(channel_->connectAll());
  watch(bob);
  PeersSeen& atBob = *seen_[0];
  int stream = 0;
  RtcLoopbackChannel::onMain([&] {
    ASSERT_EQ(channel_->connection(alice).createDataStreamInternal(&stream, true, true, false), 0);
  });
  ASSERT_EQ(send(alice, stream, "hello"), 0);
  ASSERT_TRUE(channel_->step([&] { return atBob.onlineCount(3101) > 0; }, 3000));
  EXPECT_EQ(channel_->connection(alice).disconnect(0), 0);
  ASSERT_TRUE(channel_->step([&] { return !atBob.offline.empty(); }, 5000));
  RtcLoopbackChannel::onMain([&] {
    ASSERT_EQ(atBob.offline.size(), 1u);
    EXPECT_EQ(std::get<0>(atBob.offline[0]), 3101u);
    EXPECT_EQ(std::get<2>(atBob.offline[0]), 0);
    EXPECT_EQ(std::get<1>(atBob.offline[0]), "quit");
  });
  RtcLoopbackChannel::onMain([&] { EXPECT_EQ(atBob.onlineCount(3101), 1u); });
}

}  // namespace
}  // namespace peers_suite
}  // namespace zorva::testing
