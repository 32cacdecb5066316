// Two users in one channel through the fake media edge, on each edge, through
// the public interfaces: each user's connection observer hears the other
// join, leave and join again, and hears him dropped when his link goes
// silent without a quit; the edge reads every datagram the calls send as an
// edge frame (the voice engine's control packets included) over the call.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/audio_generators.h"
#include "fakes/started_call.h"
#include "xpal/xpal_clock.h"
#include "zorva/rtc_connection.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::rtc {
namespace {

constexpr char kTwoUserAlice[] = "2101";
constexpr char kTwoUserBob[] = "2102";
constexpr uint32_t kTwoUserBobUid = 2102;
// The peer manager's reasons for a user gone: a quit, and a dropped link.
constexpr int kLeftQuit = 0;
constexpr int kLeftDropped = 1;

// What one connection's observer heard of the other users, with the tick
// of each event.
class UserEventLog : public IRtcConnectionObserver {
 public:
  struct Event {
    bool joined = false;
    std::string user;
    int reason = 0;
    uint64_t tick = 0;
  };
  void onUserJoined(user_id_t userId) override { add(true, userId, 0); }
  void onUserLeft(user_id_t userId, int reason) override { add(false, userId, reason); }

  // The `n`th (from 0) join or leave event of `user`.
  std::optional<Event> find(bool joined, const std::string& user, size_t n = 0) const {
    std::lock_guard<std::mutex> lock(mu_);
    for (const Event& e : events_) {
      if (e.joined == joined && e.user == user && n-- == 0) return e;
    }
    return std::nullopt;
  }
  size_t count(bool joined, const std::string& user) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const Event& e : events_) n += e.joined == joined && e.user == user ? 1 : 0;
    return n;
  }

 private:
  void add(bool joined, user_id_t userId, int reason) {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(Event{joined, userId != nullptr ? userId : "", reason, xpal_tick_now()});
  }
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

class TwoUserCall : public testing::StartedCallTest {
 protected:
  void startOn(bool multipath) {
    CallOptions options;
    options.multipath = multipath;
    options.channel = multipath ? "two-user-multipath" : "two-user-classic";
    // Bob reaches the edge through a relay that can fall silent.
    options.relayedAccounts = {kTwoUserBob};
    startEngine(options);
  }
  void TearDown() override {
    if (alice_) alice_->unregisterObserver(&aliceLog_);
    if (bob_) bob_->unregisterObserver(&bobLog_);
    StartedCallTest::TearDown();
  }

  zorva_refptr<IRtcConnection> joinObserved(const char* account, UserEventLog& log) {
    zorva_refptr<IRtcConnection> conn = join(account, 1);
    if (conn) {
      EXPECT_EQ(0, conn->registerObserver(&log, nullptr, 0));
    }
    return conn;
  }
  // Moves the virtual clock until `done` holds, `limitMs` at most: in 10 ms
  // steps with alice sending her tone once she publishes and `audio` holds,
  // else in 50 ms steps with the loopback traffic settling between them.
  bool runUntil(const std::function<bool()>& done, int limitMs, bool audio = true) {
    const int stepMs = sender_ && audio ? 10 : 50;
    for (int t = 0; t <= limitMs; t += stepMs) {
      if (done()) return true;
      if (sender_ && audio) {
        stepOnce(nextToneFrame());
      } else {
        xpal_vclock_advance(stepMs);
        testing::waitFor([] { return false; }, std::chrono::milliseconds(1));
        testing::RtcLoopbackChannel::onMain([] {});
      }
    }
    return done();
  }
  std::vector<int16_t> nextToneFrame() {
    const size_t n = block();
    std::vector<int16_t> frame(n);
    for (size_t i = 0; i < n; ++i) frame[i] = tone_[(toneAt_ + i) % tone_.size()];
    toneAt_ = (toneAt_ + n) % tone_.size();
    return frame;
  }
  size_t undecodable() {
    return options_.multipath ? channel_->multipathEdge().undecodable() : channel_->edge().undecodable();
  }
  // The whole call: joins, 20 s of alice's tone, bob's leave, his return
  // and his link going silent; alice hears he dropped between
  // `dropAfterMinMs` and `dropAfterMaxMs` after the silence began.
  void runCall(uint64_t dropAfterMinMs, uint64_t dropAfterMaxMs) {
    const std::vector<double> tone = ::fakes::makeTone(1000.0, 48000, 48000, 8000.0, 0.0);
    for (double v : tone) tone_.push_back(static_cast<int16_t>(v));

    const uint64_t callStart = xpal_tick_now();
    alice_ = joinObserved(kTwoUserAlice, aliceLog_);
    ASSERT_TRUE(alice_);
    ASSERT_TRUE(runUntil([&] { return connected(alice_); }, 5000));
    publishPcmTrack();
    ASSERT_FALSE(HasFatalFailure());

    const uint64_t bobJoin = xpal_tick_now();
    bob_ = joinObserved(kTwoUserBob, bobLog_);
    ASSERT_TRUE(bob_);
    ASSERT_TRUE(runUntil([&] {
      return aliceLog_.find(true, kTwoUserBob) && bobLog_.find(true, kTwoUserAlice);
    }, 2000)) << "each hears of the other within 2 s of bob's join";
    EXPECT_LE(aliceLog_.find(true, kTwoUserBob)->tick - bobJoin, 2000u);
    EXPECT_LE(bobLog_.find(true, kTwoUserAlice)->tick - bobJoin, 2000u);

    // The call goes on to 20 s: no one joins or leaves again meanwhile.
    runUntil([] { return false; }, static_cast<int>(callStart + 20000 - xpal_tick_now()));
    EXPECT_EQ(1u, aliceLog_.count(true, kTwoUserBob));
    EXPECT_EQ(1u, bobLog_.count(true, kTwoUserAlice));
    EXPECT_EQ(0u, aliceLog_.count(false, kTwoUserBob));
    EXPECT_EQ(0u, undecodable()) << "over a 20 s call";

    // Bob leaves: alice hears he quit.
    const uint64_t bobLeave = xpal_tick_now();
    ASSERT_EQ(0, bob_->disconnect(0));
    ASSERT_TRUE(runUntil([&] { return aliceLog_.find(false, kTwoUserBob).has_value(); }, 2000));
    EXPECT_EQ(kLeftQuit, aliceLog_.find(false, kTwoUserBob)->reason);
    EXPECT_LE(aliceLog_.find(false, kTwoUserBob)->tick - bobLeave, 2000u);
    bob_->unregisterObserver(&bobLog_);
    bob_ = nullptr;

    // He comes back.
    const uint64_t bobBack = xpal_tick_now();
    bob_ = joinObserved(kTwoUserBob, bobLog_);
    ASSERT_TRUE(bob_);
    ASSERT_TRUE(runUntil([&] { return aliceLog_.count(true, kTwoUserBob) == 2; }, 2000));
    EXPECT_LE(aliceLog_.find(true, kTwoUserBob, 1)->tick - bobBack, 2000u);
    ASSERT_TRUE(runUntil([&] { return bobLog_.count(true, kTwoUserAlice) == 2; }, 2000));
    EXPECT_EQ(0u, undecodable());

    // He stays a while: his user-state broadcasts (one each 3 s) reach
    // alice, so that she has heard from him since his return. Then his link
    // goes silent without a quit, as when his process stops: nothing of his
    // reaches the edge and nothing reaches him. Alice hears he dropped.
    runUntil([] { return false; }, 4000);
    ASSERT_NE(nullptr, channel_->lossyRelay());
    ASSERT_GT(channel_->lossyRelay()->counts().forwarded, 0u) << "bob's link crosses the relay";
    const uint64_t cut = xpal_tick_now();
    channel_->lossyRelay()->setSilent(true);
    ASSERT_TRUE(runUntil([&] { return aliceLog_.count(false, kTwoUserBob) == 2; },
                         static_cast<int>(dropAfterMaxMs) + 1000, false))
        << "no leave " << dropAfterMaxMs + 1000 << " ms after the link went silent; the relay dropped "
        << channel_->lossyRelay()->counts().dropped << " datagrams";
    const UserEventLog::Event dropped = *aliceLog_.find(false, kTwoUserBob, 1);
    EXPECT_EQ(kLeftDropped, dropped.reason);
    EXPECT_GE(dropped.tick - cut, dropAfterMinMs);
    EXPECT_LE(dropped.tick - cut, dropAfterMaxMs);
    EXPECT_EQ(0u, undecodable());
  }

  UserEventLog aliceLog_;
  UserEventLog bobLog_;
  std::vector<int16_t> tone_;
  size_t toneAt_ = 0;
};

// The first 64 characters of the kernel's description, as the login sends
// it ("Linux" when the file cannot be read).
std::string kernelDescription64() {
  std::string text;
  if (FILE* f = std::fopen("/proc/version", "rb")) {
    char buf[256];
    const size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    text.assign(buf, n);
  }
  if (text.empty()) text = "Linux";
  return text.substr(0, 64);
}

class TwoUserClassicCall : public TwoUserCall {
 protected:
  void SetUp() override { startOn(false); }
};

class TwoUserMultipathCall : public TwoUserCall {
 protected:
  void SetUp() override { startOn(true); }
};

// The classic edge says nothing of who is in a channel: alice's peer manager
// drops bob once nothing of his came for "rtc.peer.offline_period" (20 s);
// his last word (a user-state broadcast every 3 s) came at most 3 s before
// the silence, and the silence is checked once a second.
TEST_F(TwoUserClassicCall, EachHearsTheOtherJoinLeaveReturnAndDrop) {
  runCall(17000, 22000);
  // Each login described the machine by its kernel's own text.
  const std::vector<protocol::VosLoginReq> logins = channel_->edge().logins();
  ASSERT_FALSE(logins.empty());
  for (const protocol::VosLoginReq& login : logins) {
    ASSERT_EQ(1u, login.detail.count(3));
    EXPECT_EQ(kernelDescription64(), login.detail.at(3));
  }
}

// The multipath edge tells the channel: its session to bob times out
// (about 10 s without a datagram of his) and its publish-status notice
// gives him offline, dropped; alice's own silence check stands aside while
// the edge's word on him is live.
TEST_F(TwoUserMultipathCall, EachHearsTheOtherJoinLeaveReturnAndDrop) { runCall(5000, 15000); }

}  // namespace
}  // namespace zorva::rtc
