// A channel host double for the message-channel and channel-manager tests:
// a real request tracker on the main queue (virtual clock), switches the
// test sets, and a log of what the channels sent and reported.
#ifndef ZP_TESTS_PYX_CHANNEL_TEST_SUPPORT_H
#define ZP_TESTS_PYX_CHANNEL_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "pyx/channel/channel_host.h"
#include "pyx/channel/channel_packets.h"
#include "pyx/core/request_tracker.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::pyx::channel_test {

// Ticks handed to the tests are relative to this value: elapsed() and SentPacket::tick subtract
// it, so 401500 on the clock reads as 1500. It is itself a multiple of 500 (800 × 500).
constexpr uint64_t kChannelStartTick = 400000;

// One packet as sendPacket saw it. Only join and leave requests fill in seq and channel; for
// another packet type they stay 0 and empty, while uri and tick are still set.
struct SentPacket {
  uint16_t uri = 0;
  uint64_t seq = 0;
  std::string channel;
  uint64_t tick = 0;  // ms after the fixture started
};

// What both channel hosts are asked about presence, locks and metadata,
// recorded as text lines; attends are answered at once unless the test
// holds them.
template <class Host>
class PresenceRecordingHost : public Host {
 public:
  using typename Host::AttendCompletion;

  // The call is logged before it is answered. With answerAttendAtOnce the completion runs inside
  // this call, so the caller is re-entered before attendPresence returns. Otherwise it is moved
  // into attends, and the test has to invoke it with the readiness it wants.
  void attendPresence(const std::string& channel, AttendCompletion completion, bool beQuiet,
                      bool withPresence) override {
    calls.push_back("attend " + channel + (beQuiet ? " quiet" : "") +
                    (withPresence ? " presence" : ""));
    if (answerAttendAtOnce) {
      completion(attendReady);
    } else {
      attends.push_back(std::move(completion));
    }
  }
  void subscribePresence(const std::string& channel) override {
    calls.push_back("subscribe " + channel);
  }
  void unsubscribePresence(const std::string& channel) override {
    calls.push_back("unsubscribe " + channel);
  }
  void setLocksSubscribed(const std::string& channel, bool on) override {
    calls.push_back(std::string(on ? "locks " : "no-locks ") + channel);
  }
  void setChannelMetadataSubscribed(const std::string& channel, bool on) override {
    calls.push_back(std::string(on ? "metadata " : "no-metadata ") + channel);
  }
  // A key missing from params reads as 0 rather than failing, and the lookup does not insert it. A
  // test that needs another value has to set the entry before the code under test reads it.
  int64_t readParamInt64(const char* key) override {
    auto it = params.find(key);
    return it != params.end() ? it->second : 0;
  }

  bool answerAttendAtOnce = true;
  // Read only when an attend is answered at once; a held completion gets whatever value the test
  // passes to it.
  bool attendReady = true;
  std::map<std::string, int64_t> params;
  std::vector<std::string> calls;
  // Completions held while answerAttendAtOnce is false.
  std::vector<AttendCompletion> attends;
};

class ChannelHostDouble : public PresenceRecordingHost<IPyxChannelHost> {
 public:
  // Assigning the braces replaces the whole map, so these four keys are the only ones that do not
  // read as 0 until a test adds more.
  ChannelHostDouble() {
    params = {{"pyx.channel.api_timeout", 5000},
              {"pyx.channel.api_max_retries", 2},
              {"pyx.channel.count_limit", 50},
              {"pyx.stream_channel.count_limit", 10}};
  }

  // ---- IPyxChannelHost ----
  bool isLoggedIn() const override { return loggedIn; }
  bool isLinkConnected() const override { return linkConnected; }
  bool isStorageEnabled() const override { return storage; }
  bool isChannelStorageEnabled() const override { return channelStorage; }
  bool isLockEnabled() const override { return lock; }
  bool isSyncDecoupled() override { return decoupled; }
  bool isPresenceReady() override { return presenceReady; }
  // The counter is raised before it is returned, so with lastId at 1000 the first id is 1001.
  // Tests can predict the ids that appear in the logged lines.
  uint64_t newRequestId() override { return ++lastId; }
  // Dereferences the tracker without a check, so it may be called only between the fixture's
  // SetUp, which creates the tracker, and its reset in TearDown.
  PyxRequestTracker& requestTracker() override { return *tracker; }
  // Nothing is transmitted and no answer follows; a test plays the server itself. The fields are
  // copied out, so the log does not depend on the packet outliving the call.
  void sendPacket(const PyxPacket& packet) override {
    SentPacket s;
    s.uri = packet.uri();
    s.tick = xpal_tick_now() - kChannelStartTick;
    if (const auto* join = dynamic_cast<const PyxJoinChannelRequestPacket*>(&packet)) {
      s.seq = join->seq;
      s.channel = join->channel;
    } else if (const auto* leave = dynamic_cast<const PyxLeaveChannelRequestPacket*>(&packet)) {
      s.seq = leave->seq;
      s.channel = leave->channel;
    }
    sent.push_back(s);
  }
  // The line reads channel, code, request id: "room 0 1001" is a result of 0 for request 1001.
  void onSubscribeResult(const std::string& channel, int32_t code, uint64_t requestId) override {
    results.push_back(channel + " " + std::to_string(code) + " " + std::to_string(requestId));
  }
  void onSubscribeStarted(const std::string& channel, uint64_t requestId,
                          uint32_t flags) override {
    started.push_back(channel + " " + std::to_string(requestId) + " " + std::to_string(flags));
  }
  // Four fields in the order channel, seq, server code, local result, so "room 7 0 0" is seq 7
  // with both codes 0.
  void onJoinResult(const std::string& channel, uint64_t seq, uint32_t serverCode,
                    int32_t result) override {
    joinResults.push_back(channel + " " + std::to_string(seq) + " " +
                          std::to_string(serverCode) + " " + std::to_string(result));
  }
  void onChannelLeft(const std::string& channel, uint32_t code) override {
    left.push_back(channel + " " + std::to_string(code));
  }
  void absentPresence(const std::string& channel) override { calls.push_back("absent " + channel); }

  // Returns copies in sending order, so the tick differences between neighbours show the spacing
  // of retries.
  std::vector<SentPacket> sentOf(uint16_t uri) const {
    std::vector<SentPacket> out;
    for (const SentPacket& s : sent) {
      if (s.uri == uri) out.push_back(s);
    }
    return out;
  }

  // Each switch starts on, so a test turns off just the one it is about. The getters read them
  // live, and a change takes effect at the next call.
  bool loggedIn = true;
  bool linkConnected = true;
  bool storage = true;
  bool channelStorage = true;
  bool lock = true;
  bool decoupled = true;
  bool presenceReady = true;
  uint64_t lastId = 1000;
  // Empty until the fixture fills it on the main queue; the double's constructor leaves it null.
  std::unique_ptr<PyxRequestTracker> tracker;
  std::vector<SentPacket> sent;
  std::vector<std::string> results, started, joinResults, left;
};

// The tracker is made on the main queue right after the clock starts, so
// its 500 ms ticks fall on multiples of 500 ms after kChannelStartTick.
class ChannelTestBase : public ::testing::Test {
 protected:
  // The clock is enabled before the main queue is taken and before the tracker is built, so the
  // tracker never sees a real tick.
  void SetUp() override {
    xpal_vclock_enable(kChannelStartTick, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    onMain([this] { host.tracker = std::make_unique<PyxRequestTracker>(); });
  }
  // The order matters: objects under test can reach the tracker through the host, so they are
  // destroyed first, then the tracker, both on the main queue. What they left queued runs next,
  // while the queue and the virtual clock still exist.
  void TearDown() override {
    onMain([this] { dropUnderTest(); });
    onMain([this] { host.tracker.reset(); });
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  // Destroys what the test made before the tracker goes.
  virtual void dropUnderTest() {}

  // The inner lambda refers to fn and the callers' locals by reference, so the call must have
  // finished before onMain returns. A failed assertion here leaves only onMain; the calling test
  // goes on.
  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  static uint64_t elapsed() { return xpal_tick_now() - kChannelStartTick; }
  // Takes an absolute time since the start, not a step: at 1200, advanceTo(2000) advances by 800.
  // The assertion keeps the unsigned subtraction from wrapping to a huge step when the target
  // already lies in the past.
  static void advanceTo(uint64_t ms) {
    ASSERT_LE(elapsed(), ms);
    xpal_vclock_advance(ms - elapsed());
  }

  ChannelHostDouble host;
};

}  // namespace zorva::pyx::channel_test

#endif  // ZP_TESTS_PYX_CHANNEL_TEST_SUPPORT_H
