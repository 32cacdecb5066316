// Remote users coming and going as the local user's peer book sees them,
// across connections joined to one multipath edge on loopback, with the call
// parameter set's defaults unless a case says otherwise: a user's first
// packet brings it online at the others, its own word on its media wins over
// the edge's notice for a while, a silent user is dropped only when the
// notices are off, and a user leaving goes offline at once with its reason.
#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/signal.h"
#include "fakes/rtc_loopback_channel.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_context.h"
#include "rtc/signaling/vos_media_messages.h"

namespace zorva::testing {
namespace {

// The peer signals one call raised, recorded on the main queue.
struct PeersSeen {
  base::SignalReceiver receiver;
  std::vector<std::pair<uint32_t, int>> online;
  std::vector<std::tuple<uint32_t, std::string, int>> offline;
  std::vector<std::pair<uint32_t, bool>> audioMuted;

  void attach(rtc::CallContext& call) {
    call.callSignals().peerOnline.connect(
        &receiver, [this](uint32_t uid, int ms) { online.emplace_back(uid, ms); });
    call.callSignals().peerOffline.connect(
        &receiver, [this](uint32_t uid, const std::string& text, int reason) {
          offline.emplace_back(uid, text, reason);
        });
    call.callSignals().peerAudioMuted.connect(
        &receiver, [this](uint32_t uid, bool muted) { audioMuted.emplace_back(uid, muted); });
  }
  size_t onlineCount(uint32_t uid) const {
    size_t n = 0;
    for (const auto& [u, ms] : online) n += u == uid ? 1 : 0;
    return n;
  }
  size_t offlineCount(uint32_t uid) const {
    size_t n = 0;
    for (const auto& entry : offline) n += std::get<0>(entry) == uid ? 1 : 0;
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
  // The peer signals of connection `c`'s call, from now on.
  PeersSeen& watch(size_t c) {
    RtcLoopbackChannel::onMain([&] {
      rtc::CallContext* context = call(c);
      ASSERT_NE(context, nullptr);
      seen_.push_back(std::make_unique<PeersSeen>());
      seen_.back()->attach(*context);
    });
    return *seen_.back();
  }
  int sendText(size_t c, int stream, const std::string& text) {
    int result = -1;
    RtcLoopbackChannel::onMain([&] {
      result = channel_->connection(c).sendStreamMessage(stream, text.data(), text.size(), 0);
    });
    return result;
  }
  ServiceLogCapture logs_;
  std::unique_ptr<RtcLoopbackChannel> channel_;
  std::vector<std::unique_ptr<PeersSeen>> seen_;
};

}  // namespace

namespace peers_suite {
namespace {

class PeersEndToEnd : public PeersEndToEndFixture {};

// Bob and carol are in the channel when alice joins: her first packets (her
// state broadcast, then her data) bring her online at each of them once,
// with the time since their own join, and the edge's notice of her arrival
// keeps her there once her broadcast's hold ends.
TEST_F(PeersEndToEnd, AJoinerComesOnlineAtTheOthersOnceAndStays) {
  const size_t bob = channel_->addConnection({"3002", 1});
  const size_t carol = channel_->addConnection({"3003", 1});
  ASSERT_TRUE(channel_->connectAll());
  PeersSeen& atBob = watch(bob);
  PeersSeen& atCarol = watch(carol);
  channel_->run(300);
  const size_t alice = channel_->addConnection({"3001", 1});
  ASSERT_TRUE(channel_->connectAll());
  ASSERT_TRUE(channel_->step(
      [&] { return atBob.onlineCount(3001) > 0 && atCarol.onlineCount(3001) > 0; }, 3000));
  int stream = 0;
  RtcLoopbackChannel::onMain([&] {
    ASSERT_EQ(channel_->connection(alice).createDataStreamInternal(&stream, true, true, false), 0);
  });
  ASSERT_EQ(sendText(alice, stream, "hello"), 0);
  ASSERT_TRUE(channel_->step([&] { return channel_->log(bob).messages().size() >= 1; }, 3000));
  // Past the broadcast hold: the edge's word on her is in by then.
  channel_->run(2500);
  RtcLoopbackChannel::onMain([&] {
    for (const PeersSeen* seen : {&atBob, &atCarol}) {
      EXPECT_EQ(seen->onlineCount(3001), 1u);
      EXPECT_EQ(seen->offlineCount(3001), 0u);
      for (const auto& [uid, ms] : seen->online) {
        if (uid != 3001) continue;
        // Since the observer's own join, which came at least 300 ms earlier.
        EXPECT_GE(ms, 300);
        EXPECT_LT(ms, 10000);
      }
    }
    EXPECT_TRUE(channel_->localUser(bob).peerManager().isPeerOnline(3001));
    EXPECT_TRUE(channel_->localUser(carol).peerManager().isPeerOnline(3001));
  });
  const std::vector<LoopbackConnectionLog::Message> got = channel_->log(bob).messages();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].payload, "hello");
}

// Carol quits: bob has her offline with reason 0 as soon as the edge's
// notice may count (at once, or when her own last broadcast's hold ends),
// and a message of hers that the edge relays 500 ms later is refused ("too
// quickly") without bringing her back.
TEST_F(PeersEndToEnd, AUserWhoQuitsGoesOfflineWithReasonQuitAndHerLatePacketsAreRefused) {
  const size_t bob = channel_->addConnection({"3102", 1});
  const size_t carol = channel_->addConnection({"3103", 1});
  ASSERT_TRUE(channel_->connectAll());
  PeersSeen& atBob = watch(bob);
  int stream = 0;
  RtcLoopbackChannel::onMain([&] {
    ASSERT_EQ(channel_->connection(carol).createDataStreamInternal(&stream, true, true, false), 0);
  });
  ASSERT_EQ(sendText(carol, stream, "hello"), 0);
  ASSERT_TRUE(channel_->step([&] { return channel_->log(bob).messages().size() >= 1; }, 3000));
  RtcLoopbackChannel::onMain([&] {
    ASSERT_TRUE(channel_->localUser(bob).peerManager().isPeerOnline(3103));
    EXPECT_EQ(channel_->connection(carol).disconnect(0), 0);
  });
  ASSERT_TRUE(channel_->step([&] { return !atBob.offline.empty(); }, 1600));
  RtcLoopbackChannel::onMain([&] {
    ASSERT_EQ(atBob.offline.size(), 1u);
    EXPECT_EQ(std::get<0>(atBob.offline[0]), 3103u);
    EXPECT_EQ(std::get<1>(atBob.offline[0]), "quit");
    EXPECT_EQ(std::get<2>(atBob.offline[0]), 0);
  });
  channel_->run(500);
  logs_.clear();
  // Whether bob was watching when carol first came online depends on the
  // timing of her join: what counts is that the late packet adds nothing.
  size_t onlineBefore = 0;
  RtcLoopbackChannel::onMain([&] { onlineBefore = atBob.onlineCount(3103); });
  rtc::protocol::VosStreamMessage late;
  late.cid = RtcLoopbackChannel::kChannelCid;
  late.uid = 3103;
  late.streamWord = static_cast<uint16_t>(stream);
  late.seq = 2;
  late.payload = "late";
  ASSERT_TRUE(channel_->listener().sendSignalling(3102, late));
  ASSERT_TRUE(channel_->step([&] { return logs_.count("too quickly") > 0; }, 300));
  channel_->run(100);
  RtcLoopbackChannel::onMain([&] {
    EXPECT_FALSE(channel_->localUser(bob).peerManager().isPeerOnline(3103));
    EXPECT_EQ(atBob.onlineCount(3103), onlineBefore);
    EXPECT_EQ(atBob.offline.size(), 1u);
  });
  EXPECT_EQ(channel_->log(bob).messages().size(), 1u);
}

}  // namespace
}  // namespace peers_suite
}  // namespace zorva::testing
