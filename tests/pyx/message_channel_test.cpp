// Message channels on a host double: the join on the service with its
// resends and time-out on the request tracker (virtual clock), the response,
// the presence completion, the kick-out and the leave.
#include "pyx/channel/message_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "pyx/channel_test_support.h"

namespace zorva::pyx {
namespace {

using channel_test::ChannelTestBase;
using Strings = std::vector<std::string>;

constexpr PyxSubscribeOptions kWithMessage{true, false, true, false, false};
constexpr PyxSubscribeOptions kPresenceOnly{false, false, true, false, false};

class MessageChannelTest : public ChannelTestBase {
 protected:
  void dropUnderTest() override { channels.clear(); }
  PyxMessageChannel& make(const std::string& name = "room") {
    onMain([&] { channels.push_back(std::make_unique<PyxMessageChannel>(host, name)); });
    return *channels.back();
  }
  int join(PyxMessageChannel& c, const PyxSubscribeOptions& options, uint64_t id) {
    int code = 1;
    onMain([&] { code = c.join(options, id); });
    return code;
  }
  void respond(PyxMessageChannel& c, uint64_t seq, uint32_t code) {
    onMain([&] { c.onJoinResponse(seq, code); });
  }
  std::vector<std::unique_ptr<PyxMessageChannel>> channels;
};

// Sent at once and resent every 5000 ms twice; the time-out answers -11019
// at the tick after the last attempt's 5000 ms, not one tick earlier.
TEST_F(MessageChannelTest, JoinResendsThenTimesOutAtTheTrackerTicks) {
  PyxMessageChannel& room = make();
  ASSERT_EQ(0, join(room, kWithMessage, 7));
  EXPECT_EQ(PyxMessageChannel::kJoining, room.state());
  EXPECT_EQ((Strings{"room 7 12"}), host.started);
  const uint64_t deadline = 21 * PyxRequestTracker::kTickMs;
  advanceTo(deadline - 1);
  auto joins = host.sentOf(kUriJoinChannelRequest);
  ASSERT_EQ(3u, joins.size());
  EXPECT_EQ(0u, joins[0].tick);
  EXPECT_EQ(5000u, joins[1].tick);
  EXPECT_EQ(10000u, joins[2].tick);
  for (const auto& j : joins) {
    EXPECT_EQ(7u, j.seq);
    EXPECT_EQ("room", j.channel);
  }
  EXPECT_TRUE(host.results.empty());
  advanceTo(deadline);
  EXPECT_EQ((Strings{"room -11019 7"}), host.results);
  EXPECT_EQ((Strings{"room 7 0 -11019"}), host.joinResults);
  EXPECT_EQ(PyxMessageChannel::kFailed, room.state());
  EXPECT_EQ(0u, room.joinRequestId());
  EXPECT_FALSE(room.options().withMessage);
  // The late response finds nothing pending.
  respond(room, 7, 0);
  advanceTo(deadline + 10000);
  EXPECT_EQ(1u, host.results.size());
  EXPECT_TRUE(host.calls.empty());
}

TEST_F(MessageChannelTest, ResponsesGiveTheirResults) {
  struct Case {
    const char* name;
    uint32_t code;
    bool presenceReady;
    Strings results;
    Strings joinResults;
    uint32_t state;
    Strings sentUris;  // after the join request
  };
  const Case cases[] = {
      {"accepted", 0, true, {"room 0 7"}, {"room 0 0 0"}, PyxMessageChannel::kJoined, {}},
      {"refused", 9, true, {"room -11021 7"}, {"room 7 9 -11021"}, PyxMessageChannel::kFailed,
       {}},
      {"presence not ready", 0, false, {"room -11032 7"}, {"room 0 0 -11032"},
       PyxMessageChannel::kFailed, {"230"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.results.clear();
    host.joinResults.clear();
    host.sent.clear();
    host.calls.clear();
    host.attendReady = c.presenceReady;
    PyxMessageChannel& room = make();
    ASSERT_EQ(0, join(room, {true, true, true, true, false}, 7));
    respond(room, 7, c.code);
    EXPECT_EQ(c.results, host.results);
    EXPECT_EQ(c.joinResults, host.joinResults);
    EXPECT_EQ(c.state, room.state());
    Strings uris;
    for (size_t i = 1; i < host.sent.size(); ++i) uris.push_back(std::to_string(host.sent[i].uri));
    EXPECT_EQ(c.sentUris, uris);
    if (c.code == 0 && c.presenceReady) {
      EXPECT_EQ((Strings{"attend room presence", "subscribe room", "locks room", "metadata room"}),
                host.calls);
    }
    onMain([&] { channels.clear(); });
  }
}

// A response is this channel's only when its seq is the channel's own
// join: another channel's pending seq neither joins this one nor clears the
// other's time-out.
TEST_F(MessageChannelTest, ResponseWithAnotherChannelsSeqIsIgnored) {
  PyxMessageChannel& a = make("a");
  PyxMessageChannel& b = make("b");
  ASSERT_EQ(0, join(a, kWithMessage, 11));
  ASSERT_EQ(0, join(b, kWithMessage, 12));
  respond(a, 12, 0);
  EXPECT_EQ(PyxMessageChannel::kJoining, a.state());
  EXPECT_TRUE(host.results.empty());
  advanceTo(21 * PyxRequestTracker::kTickMs);
  Strings results = host.results;
  std::sort(results.begin(), results.end());
  EXPECT_EQ((Strings{"a -11019 11", "b -11019 12"}), results);
  // A seq of 0 or one never sent are ignored too.
  respond(a, 0, 0);
  respond(b, 999, 0);
  EXPECT_EQ(2u, host.results.size());
}

TEST_F(MessageChannelTest, WithoutMessagesNoJoinGoesOutAndDroppingMessagesLeavesOnce) {
  PyxMessageChannel& room = make();
  ASSERT_EQ(0, join(room, kPresenceOnly, 3));
  EXPECT_TRUE(host.sentOf(kUriJoinChannelRequest).empty());
  EXPECT_EQ((Strings{"room 0 3"}), host.results);
  EXPECT_EQ(PyxMessageChannel::kJoined, room.state());

  ASSERT_EQ(0, join(room, kWithMessage, 4));
  respond(room, 4, 0);
  EXPECT_EQ(1u, host.sentOf(kUriJoinChannelRequest).size());
  ASSERT_EQ(0, join(room, kPresenceOnly, 5));
  EXPECT_EQ(1u, host.sentOf(kUriLeaveChannelRequest).size());
  EXPECT_EQ((Strings{"room 0 3", "room 0 4", "room 0 5"}), host.results);
  // Unchanged: nothing more on the wire.
  ASSERT_EQ(0, join(room, kPresenceOnly, 6));
  EXPECT_EQ(1u, host.sentOf(kUriLeaveChannelRequest).size());
  EXPECT_EQ(2u, host.sent.size());
}

TEST_F(MessageChannelTest, JoinRefusals) {
  PyxMessageChannel& room = make();
  ASSERT_EQ(0, join(room, kWithMessage, 1));
  EXPECT_EQ(-10017, join(room, kWithMessage, 2));
  EXPECT_EQ(-10017, join(room, kPresenceOnly, 3));
  EXPECT_EQ(1u, host.sentOf(kUriJoinChannelRequest).size());

  PyxMessageChannel& other = make("other");
  host.decoupled = false;
  host.presenceReady = false;
  EXPECT_EQ(-11032, join(other, kWithMessage, 4));
  host.decoupled = true;  // decoupled sync joins without a ready database
  EXPECT_EQ(0, join(other, kWithMessage, 5));
}

TEST_F(MessageChannelTest, KickOutSetsFailedAndTellsOnlyTheLeftListeners) {
  PyxMessageChannel& room = make();
  onMain([&] { room.onKickedOut(5); });  // never joined: ignored
  EXPECT_TRUE(host.left.empty());
  ASSERT_EQ(0, join(room, kWithMessage, 7));
  respond(room, 7, 0);
  host.results.clear();
  onMain([&] { room.onKickedOut(5); });
  EXPECT_EQ(PyxMessageChannel::kFailed, room.state());
  EXPECT_EQ((Strings{"room 5"}), host.left);
  EXPECT_TRUE(host.results.empty());
  onMain([&] { room.onKickedOut(6); });  // already out
  EXPECT_EQ(1u, host.left.size());
  // Subscribing again asks the service again.
  host.sent.clear();
  ASSERT_EQ(0, join(room, kWithMessage, 8));
  EXPECT_EQ(PyxMessageChannel::kJoining, room.state());
  ASSERT_EQ(1u, host.sentOf(kUriJoinChannelRequest).size());
  EXPECT_EQ(8u, host.sent[0].seq);
  respond(room, 8, 0);
  EXPECT_EQ((Strings{"room 0 8"}), host.results);
  EXPECT_EQ(PyxMessageChannel::kJoined, room.state());
}

// A leave (unsubscribe, logout, destruction) while a join waits answers that
// subscribe once with -11034; its later response and presence completion do
// nothing.
TEST_F(MessageChannelTest, LeaveWhileJoiningAnswersTheWaitingSubscribeOnce) {
  struct Case {
    const char* name;
    bool waitPresence;  // the service accepted; presence has not answered
    bool destroy;       // the channel is destroyed rather than left
  };
  const Case cases[] = {{"waiting for the service", false, false},
                        {"waiting for presence", true, false},
                        {"destroyed while waiting", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.results.clear();
    host.attends.clear();
    host.sent.clear();
    host.answerAttendAtOnce = !c.waitPresence;
    PyxMessageChannel& room = make();
    ASSERT_EQ(0, join(room, kWithMessage, 7));
    if (c.waitPresence) respond(room, 7, 0);
    onMain([&] {
      if (c.destroy) {
        channels.clear();
      } else {
        EXPECT_EQ(0, room.leave());
        EXPECT_EQ(PyxMessageChannel::kInit, room.state());
      }
    });
    EXPECT_EQ((Strings{"room -11034 7"}), host.results);
    EXPECT_EQ(1u, host.sentOf(kUriLeaveChannelRequest).size());
    if (!c.destroy) respond(room, 7, 0);
    onMain([&] {
      for (auto& done : host.attends) done(true);
    });
    advanceTo(elapsed() + 20000);
    EXPECT_EQ(1u, host.results.size());
    onMain([&] { channels.clear(); });
  }
}

TEST_F(MessageChannelTest, PresenceCompletionAfterDestructionDoesNothing) {
  host.answerAttendAtOnce = false;
  PyxMessageChannel& room = make();
  ASSERT_EQ(0, join(room, kPresenceOnly, 7));
  ASSERT_EQ(1u, host.attends.size());
  onMain([&] { channels.clear(); });
  host.calls.clear();
  onMain([&] { host.attends[0](true); });
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ((Strings{"room -11034 7"}), host.results);
}

// A second subscribe while presence still works on the first answers the
// first (canceled) and keeps only the second's completion.
TEST_F(MessageChannelTest, ReplacedSubscribeIsAnsweredCanceled) {
  host.answerAttendAtOnce = false;
  PyxMessageChannel& room = make();
  ASSERT_EQ(0, join(room, kPresenceOnly, 7));
  ASSERT_EQ(0, join(room, kPresenceOnly, 8));
  onMain([&] {
    for (auto& done : host.attends) done(true);
  });
  EXPECT_EQ((Strings{"room -11034 7", "room 0 8"}), host.results);
}

// After a reconnection: a joining channel resends its own seq, a joined one
// a fresh seq whose response is then ignored; channels without messages or
// not joined send nothing.
TEST_F(MessageChannelTest, RejoinResendsInJoiningAndJoined) {
  PyxMessageChannel& joining = make("joining");
  PyxMessageChannel& joined = make("joined");
  PyxMessageChannel& quiet = make("quiet");
  PyxMessageChannel& failed = make("failed");
  ASSERT_EQ(0, join(joining, kWithMessage, 21));
  ASSERT_EQ(0, join(joined, kWithMessage, 22));
  respond(joined, 22, 0);
  ASSERT_EQ(0, join(quiet, kPresenceOnly, 23));
  ASSERT_EQ(0, join(failed, kWithMessage, 24));
  respond(failed, 24, 3);
  host.sent.clear();
  host.results.clear();
  onMain([&] {
    for (auto& c : channels) c->rejoin();
  });
  const auto joins = host.sentOf(kUriJoinChannelRequest);
  ASSERT_EQ(2u, joins.size());
  EXPECT_EQ("joining", joins[0].channel);
  EXPECT_EQ(21u, joins[0].seq);
  EXPECT_EQ("joined", joins[1].channel);
  EXPECT_NE(22u, joins[1].seq);
  EXPECT_NE(0u, joins[1].seq);
  respond(joined, joins[1].seq, 0);
  respond(joining, 21, 0);
  EXPECT_EQ((Strings{"joining 0 21"}), host.results);
  EXPECT_EQ(PyxMessageChannel::kJoined, joined.state());
}

TEST_F(MessageChannelTest, NothingIsSentWhileLoggedOut) {
  host.loggedIn = false;
  PyxMessageChannel& room = make();
  ASSERT_EQ(0, join(room, kWithMessage, 7));
  EXPECT_TRUE(host.sent.empty());
  host.loggedIn = true;
  advanceTo(5000);
  EXPECT_EQ(1u, host.sentOf(kUriJoinChannelRequest).size());
}

}  // namespace
}  // namespace zorva::pyx
