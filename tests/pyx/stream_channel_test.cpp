/*
 * Drives a stream channel through joins, rejoins, failures, topic traffic, token renewal and
 * release, and checks what it answers and what it passes on. A test calls the channel, plays its
 * connection's callbacks by hand inside onMain, and then compares string records. Those are the
 * recorder's application events, the connection's own log of calls, and stream.calls with the
 * presence, metadata, lock and subscription work. The records pile up across the steps of a test,
 * so one is cleared just before the step it is to measure. Time is virtual, so a rate window
 * passes only when a test advances the clock.
 */
#include "pyx/channel/stream_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_topic_bus.h"
#include "fakes/service_log_capture.h"
#include "pyx/stream_channel_test_support.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx::stream_test {
namespace {

class StreamChannelTest : public StreamChannelTestBase {
 protected:
  // Lets what is under way finish and forgets the events so far.
  void settle() {
    // Runs before the clear: work still queued could otherwise deliver its events afterwards, and
    // the next comparison would count them.
    xpal_vclock_run_until_idle();
    recorder.clear();
  }
};

// The first number of a channel link event is one of these states, followed by the operation and
// the reason, so "5 2 16" is a failed join with reason 16. States 3 and 4 appear below as plain
// numbers.
constexpr uint8_t kSchTestIdle = 0, kSchTestConnecting = 1, kSchTestConnected = 2, kSchTestFailed = 5;

// ---- join checks ----

struct JoinCheckRow {
  // Shown by SCOPED_TRACE when an expectation in the row fails.
  const char* name;
  // Breaks the check under test and, to show that it comes first, some
  // later ones.
  std::function<void()> setUp;
  // Passed to the join as it is. Rows that must get past the token checks use kStreamAppId.
  const char* token;
  JoinChannelOptions options;
  // 0 means that the join reaches the connection and stays unanswered. Any other value is the code
  // of the immediate refusal.
  int32_t expected;
};

// Proves the order of the checks and not just their codes. A row breaks its own check together
// with later ones, so the expected code can only come back if its check runs first. The order
// shown is link, token, app id, channel count, rate, presence, storage, lock.
TEST_F(StreamChannelTest, JoinChecksAnswerTheFirstFailingCheck) {
  const JoinChannelOptions plain;
  JoinChannelOptions withMetadata;
  withMetadata.withMetadata = true;
  // Asks for locks too, so that the storage row, which also breaks the lock service, shows storage
  // being checked before lock.
  withMetadata.withLock = true;
  JoinChannelOptions withLock;
  withLock.withLock = true;
  // Allows one join per window and takes that one itself, so the join under test finds the budget
  // used up.
  auto limitRate = [] {
    auto limiter = PyxQpsLimiter::instance();
    limiter->setLimit(kQpsJoinStreamChannel, 1, 1000);
    ASSERT_TRUE(limiter->tryAcquire(kQpsJoinStreamChannel));
  };
  // The rows act on the fixture through reference captures and run in the loop below, not here.
  // Their changes last until the loop resets them.
  const std::vector<JoinCheckRow> rows = {
      {"link down", [&] {
         // The loop has just put the link in state 2, and this takes it back to 1. The token
         // "short" is bad as well, so NotConnected shows that the link is checked before the
         // token.
         onMain([&] { stream.machine->changeLinkState(1, 0, 1); });
         stream.presenceReady = false;
         stream.decoupled = false;
       },
       "short", plain, kPyxErrNotConnected},
      {"short token", [&] { stream.presenceReady = false; }, "short", plain,
       kPyxErrInvalidToken},
      {"other app", [&] { stream.decoupled = false; stream.presenceReady = false; },
       kOtherAppToken, plain, kPyxErrAppIdMismatch},
      {"over limit",
       [&] {
         // The other channel joins while the limit is still 10 and the services still work. Only
         // then does the limit drop to 1, so the one place is already taken when the row's own
         // channel asks.
         PyxStreamChannel* other = create("other");
         join(other);
         host.params["pyx.stream_channel.count_limit"] = 1;
         stream.decoupled = false;
         stream.presenceReady = false;
       },
       kStreamAppId, plain, kPyxErrChannelCountLimitExceeded},
      {"rate",
       [&] {
         // The app id token is good and the count limit is back at 10, so of the broken checks the
         // rate comes first.
         limitRate();
         stream.decoupled = false;
         stream.presenceReady = false;
       },
       kStreamAppId, plain, kPyxErrRateLimited},
      {"presence", [&] {
         stream.decoupled = false;
         stream.presenceReady = false;
         stream.storage = false;
       },
       kStreamAppId, withMetadata, kPyxErrPresenceNotConnected},
      {"storage", [&] {
         // Here storage stays true and only channelStorage is off, which is enough for the
         // refusal.
         stream.channelStorage = false;
         stream.lock = false;
       },
       kStreamAppId, withMetadata, kPyxErrStorageUnavailable},
      {"lock", [&] { stream.lock = false; }, kStreamAppId, withLock,
       kPyxErrLockUnavailable},
      // Stream channels only: the link, presence, storage and lock checks do
      // not apply.
      {"stream only", [&] {
         // With this service type the same breakages that refuse the rows above no longer matter,
         // and the join goes on to connect.
         stream.serviceType = 2;
         onMain([&] { stream.machine->changeLinkState(1, 0, 1); });
         stream.decoupled = false;
         stream.presenceReady = false;
         stream.storage = false;
         stream.lock = false;
       },
       kStreamAppId, withMetadata, 0},
  };
  int index = 0;
  for (const JoinCheckRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = "room" + std::to_string(index++);
    // Each row starts from the fixture's defaults.
    stream.serviceType = 0;
    // Undoes whatever the previous row switched off. A new row that touches another setting needs
    // its reset here too, or it leaks into the rows after it.
    stream.decoupled = stream.presenceReady = stream.storage = stream.channelStorage =
        stream.lock = true;
    host.params["pyx.stream_channel.count_limit"] = 10;
    // Drops the limit of the rate row, which would otherwise refuse the joins of the rows after
    // it.
    PyxQpsLimiter::destroyInstance();
    onMain([&] { stream.machine->changeLinkState(2, 0, 2); });
    row.setUp();
    // The setup itself causes events, such as the link change or the join of the other channel.
    // They have to be gone before the row's own answers are compared.
    settle();
    PyxStreamChannel* channel = create(name);
    ASSERT_NE(nullptr, channel);
    const uint64_t id = join(channel, row.token, row.options);
    if (row.expected != 0) {
      // A refused join is answered once and never reaches the connection. It still passes through
      // connecting: the link events go to 1 with reason 11 and then to 5 with the reason derived
      // from the code.
      EXPECT_EQ(Strings{answer(id, row.expected)}, results("onJoinResult"));
      EXPECT_EQ(Strings{}, logOf(channel).calls);
      EXPECT_EQ(kSchTestFailed, linkState(name));
      const uint8_t reason = PyxLinkStateMachine::errorToLinkReason(row.expected);
      EXPECT_EQ((Strings{"1 2 11", "5 2 " + std::to_string(reason)}), channelLinkEvents());
    } else {
      // An accepted join has no answer yet, because that waits for the connection's connected
      // callback, which this test does not play.
      EXPECT_EQ(Strings{}, results("onJoinResult"));
      EXPECT_EQ((Strings{"connect " + std::string(kStreamAppId) + " " + name + " alice"}),
                logOf(channel).calls);
      EXPECT_EQ(kSchTestConnecting, linkState(name));
    }
    // Two steps on purpose: a single assignment would build the new manager while the old one and
    // its channels still exist.
    onMain([&] { manager.reset(); });
    onMain([&] { manager = std::make_unique<PyxChannelManager>(host, &stream); });
  }
}

TEST_F(StreamChannelTest, EmptyTokenJoinsWithTheAppIdAndNullOptionsAreRefused) {
  PyxStreamChannel* channel = create("room");
  const uint64_t first = join(channel, "");
  EXPECT_EQ((Strings{"connect " + std::string(kStreamAppId) + " room alice"}),
            logOf(channel).calls);
  uint64_t second = 0;
  // Called directly because the options are a null pointer. The request still gets an id, and the
  // refusal is answered under it.
  channel->join(nullptr, &second);
  EXPECT_EQ((Strings{answer(second, kPyxErrInvalidParameter)}), results("onJoinResult"));
  // The refusal leaves the join under way alone.
  onMain([&] { connectionOf(channel).connected(); });
  // The refusal was answered at once, so the second request stands before the first, whose answer
  // had to wait for connected.
  EXPECT_EQ((Strings{answer(second, kPyxErrInvalidParameter), answer(first, 0)}),
            results("onJoinResult"));
}

// ---- joins from each state ----

TEST_F(StreamChannelTest, JoinFromIdleConnectsAttendsAndAnswersOnce) {
  // Both settings are in place before the channel is created, and they show up in the parameter
  // list checked at the end of the test.
  stream.params["pyx.connection_timeout_period"] = 9000;
  stream.multipath = true;
  PyxStreamChannel* channel = create("room");
  // Creating the channel already makes its connection with this configuration; no join has been
  // asked for yet.
  EXPECT_EQ(1u, stream.configs.size());
  EXPECT_FALSE(stream.configs[0].autoSubscribeAudio);
  EXPECT_EQ(-1, stream.configs[0].maxSendBitrate);
  EXPECT_EQ(1, stream.configs[0].clientRoleType);
  JoinChannelOptions options;
  options.withMetadata = true;
  options.beQuiet = true;
  const uint64_t id = join(channel, kStreamAppId, options);
  EXPECT_EQ(kSchTestConnecting, linkState("room"));
  onMain([&] { connectionOf(channel).connecting(); });
  // The connecting callback neither answers the join nor starts the presence work. Both wait for
  // connected.
  EXPECT_EQ(Strings{}, results("onJoinResult"));
  EXPECT_EQ(Strings{}, stream.calls);
  onMain([&] { connectionOf(channel).connected(); });
  EXPECT_EQ(Strings{answer(id, 0)}, results("onJoinResult"));
  // The order is part of the check: presence first, then metadata, locks and the subscription. An
  // option that was not asked for still makes a call, here "no-locks", and beQuiet adds the word
  // quiet to the attend.
  EXPECT_EQ((Strings{"attend room quiet presence", "metadata room", "no-locks room",
                     "subscribe room"}),
            stream.calls);
  // These pairs are a connection state and its reason, one for each of the two callbacks played.
  // They are a separate series from the link events below, which start with the join itself.
  EXPECT_EQ((Strings{"2 0", "3 1"}), connectionStates());
  EXPECT_EQ((Strings{"1 2 11", "2 2 12"}), channelLinkEvents());
  // Multipath is set first, then the configured timeout of 9000, and last a timeout of 1200000
  // that replaces it. The comparison fixes this order, since swapping the last two would leave the
  // other timeout in force.
  EXPECT_EQ((Strings{R"({"rtc.enableMultipath":true,"rtc.net.multipath_edge_client":true})",
                     R"({"rtc.connection_timeout_period":9000})",
                     R"({"rtc.connection_timeout_period":1200000})"}),
            logOf(channel).parameters);
  // This local hides the fixture's results() from here on, so checks that call the method have to
  // stand above it.
  const auto results = events("onJoinResult");
  EXPECT_EQ("room", results[0].channel);
  EXPECT_EQ("alice", results[0].name);
}

TEST_F(StreamChannelTest, JoinWhileConnectingIsADuplicateAndLeavesTheFirstAlone) {
  PyxStreamChannel* channel = create("room");
  const uint64_t first = join(channel);
  const uint64_t second = join(channel);
  // The duplicate is answered at once under its own id, while the first join stays open.
  EXPECT_EQ((Strings{answer(second, kPyxErrDuplicateRequest)}), results("onJoinResult"));
  // Still the one connect of the first join.
  EXPECT_EQ(1u, logOf(channel).calls.size());
  onMain([&] { connectionOf(channel).connected(); });
  EXPECT_EQ((Strings{answer(second, kPyxErrDuplicateRequest), answer(first, 0)}),
            results("onJoinResult"));
}

TEST_F(StreamChannelTest, JoinWhileConnectedResetsTheOptionsWithoutReconnecting) {
  PyxStreamChannel* channel = create("room");
  const uint64_t first = joinConnected(channel);
  stream.calls.clear();
  // The limit does not apply to a reset.
  host.params["pyx.stream_channel.count_limit"] = 1;
  JoinChannelOptions options;
  options.withLock = true;
  options.withPresence = false;
  // No callback is played after this join, yet it is answered: on a connected channel the new
  // options are applied without going back to the connection.
  const uint64_t second = join(channel, kStreamAppId, options);
  EXPECT_EQ((Strings{answer(first, 0), answer(second, 0)}), results("onJoinResult"));
  EXPECT_EQ((Strings{"connect " + std::string(kStreamAppId) + " room alice"}),
            logOf(channel).calls);
  // withPresence set to false still attends, only without the word presence. Metadata, which was
  // not asked for, is turned off explicitly, and locks are turned on.
  EXPECT_EQ((Strings{"attend room", "no-metadata room", "locks room", "subscribe room"}),
            stream.calls);
  // A reset is rate limited like a join.
  auto limiter = PyxQpsLimiter::instance();
  limiter->setLimit(kQpsJoinStreamChannel, 1, 1000);
  // Moves past the window of 1000 so that earlier joins no longer count. The test then takes the
  // single place itself, and the third join is refused.
  xpal_vclock_advance(1001);
  ASSERT_TRUE(limiter->tryAcquire(kQpsJoinStreamChannel));
  const uint64_t third = join(channel);
  EXPECT_EQ(answer(third, kPyxErrRateLimited), results("onJoinResult").back());
}

TEST_F(StreamChannelTest, JoinFromDisconnectedSuspendedOrFailedRejoins) {
  for (uint8_t state : {uint8_t{3}, uint8_t{4}, uint8_t{5}}) {
    // Streamed as an int, because a uint8_t would print as a character and the trace would be
    // unreadable.
    SCOPED_TRACE(static_cast<int>(state));
    const std::string name = "room" + std::to_string(state);
    PyxStreamChannel* channel = create(name);
    // Puts the channel in the state directly, without the connection taking part. That is why the
    // join below finds nothing to disconnect.
    setLinkState(name, state);
    settle();
    const uint64_t id = join(channel);
    // Never connected: nothing to disconnect first.
    EXPECT_EQ((Strings{"connect " + std::string(kStreamAppId) + " " + name + " alice"}),
              logOf(channel).calls);
    // A join from these states reports reason 14, where a join from idle reports 11.
    EXPECT_EQ((Strings{"1 2 14"}), channelLinkEvents());
    onMain([&] { connectionOf(channel).connected(); });
    EXPECT_EQ(Strings{answer(id, 0)}, results("onJoinResult"));
    EXPECT_EQ(kSchTestConnected, linkState(name));
  }
}

TEST_F(StreamChannelTest, RejoinAfterAFailureDisconnectsQuietlyAndConnectsAgain) {
  PyxStreamChannel* channel = create("room");
  joinConnected(channel);
  onMain([&] { connectionOf(channel).failed(8); });
  EXPECT_EQ(kSchTestFailed, linkState("room"));
  settle();
  stream.calls.clear();
  // Drops the first connect from the log, so that the list below holds only what the rejoin does.
  logOf(channel).calls.clear();
  const uint64_t id = join(channel);
  // The connection had been up once, so the rejoin takes it down before connecting again. The
  // order matters: both calls go to the same connection.
  EXPECT_EQ((Strings{"disconnect", "connect " + std::string(kStreamAppId) + " room alice"}),
            logOf(channel).calls);
  // The disconnect of the rejoin answers nothing.
  onMain([&] { connectionOf(channel).disconnected(); });
  // The late disconnected callback belongs to the rejoin's own disconnect. It must not be taken
  // for a leave, nor cancel the join now under way.
  EXPECT_EQ(Strings{}, results("onLeaveResult"));
  EXPECT_EQ(Strings{}, results("onJoinResult"));
  onMain([&] { connectionOf(channel).connected(); });
  EXPECT_EQ(Strings{answer(id, 0)}, results("onJoinResult"));
  // A rejoin's checks are those of a join.
  setLinkState("room", 5);
  const uint64_t refused = join(channel, "short");
  EXPECT_EQ(answer(refused, kPyxErrInvalidToken), results("onJoinResult").back());
  EXPECT_EQ(kSchTestFailed, linkState("room"));
}

// ---- connect and connection failures ----

TEST_F(StreamChannelTest, ConnectRefusalsAreMappedAndLeaveTheChannelFailed) {
  // Pairs a return value of connect with the code the join gets. Several values may share a code,
  // as -7 and -3 do.
  const std::vector<std::pair<int, int32_t>> rows = {
      {-121, kPyxErrInvalidUserId},   {-102, kPyxErrInvalidChannelName},
      {-17, kPyxErrChannelStateIncorrect}, {-7, kPyxErrNotInitialized},
      {-3, kPyxErrNotInitialized},    {-2, kPyxErrStreamChannelJoinFailed}};
  int index = 0;
  for (const auto& [result, code] : rows) {
    SCOPED_TRACE(result);
    const std::string name = "room" + std::to_string(index++);
    PyxStreamChannel* channel = create(name);
    // Set between create and join, since the connection exists from creation and connect runs
    // during the join.
    connectionOf(channel).connectResult = result;
    recorder.clear();
    const uint64_t id = join(channel);
    // The answer comes from the return value alone; no callback is played.
    EXPECT_EQ(Strings{answer(id, code)}, results("onJoinResult"));
    EXPECT_EQ(kSchTestFailed, linkState(name));
    // Never connected: a leave needs no disconnect.
    const uint64_t left = leave(channel);
    EXPECT_EQ(Strings{answer(left, 0)}, results("onLeaveResult"));
    EXPECT_EQ(kSchTestIdle, linkState(name));
    // Only the refused connect is in the log, although the channel has been left since.
    EXPECT_EQ(1u, logOf(channel).calls.size());
  }
}

// Plays each failure twice, once during a join and once after it. The code and the link reason are
// mapped separately: reasons 3, 19 and 42 give the same code but the link reasons 28, 27 and 13.
TEST_F(StreamChannelTest, ConnectionFailuresMapTheirReasons) {
  struct Row {
    int reason;
    int32_t code;
    int linkReason;
  };
  const std::vector<Row> rows = {{3, kPyxErrStreamChannelJoinFailed, 28},
                                 {8, kPyxErrInvalidToken, 16},
                                 {9, kPyxErrTokenExpired, 17},
                                 {19, kPyxErrStreamChannelJoinFailed, 27},
                                 {23, kPyxErrStreamChannelUnavailable, 34},
                                 {24, kPyxErrAppIdMismatch, 18},
                                 {42, kPyxErrStreamChannelJoinFailed, 13}};
  // The seven rows create fourteen channels, and with room for 100 the count check cannot get in
  // the way.
  host.params["pyx.stream_channel.count_limit"] = 100;
  int index = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reason);
    // While joining: the join gets the code.
    const std::string joining = "j" + std::to_string(index);
    PyxStreamChannel* channel = create(joining);
    recorder.clear();
    stream.calls.clear();
    const uint64_t id = join(channel);
    onMain([&] { connectionOf(channel).failed(row.reason); });
    EXPECT_EQ(Strings{answer(id, row.code)}, results("onJoinResult"));
    // For reason 8 this is "1 2 11" and then "5 2 16", while the connection state event below
    // carries the unmapped reason, "5 8".
    EXPECT_EQ((Strings{"1 2 11", "5 2 " + std::to_string(row.linkReason)}),
              channelLinkEvents());
    EXPECT_EQ((Strings{"5 " + std::to_string(row.reason)}), connectionStates());
    Strings enlisted = {"unsubscribe " + joining};
    // Reason 19 is the one row without the absent call. The word keep sets a failure apart from a
    // leave, which sends "absent" with clear.
    if (row.reason != 19) enlisted.push_back("absent " + joining + " keep");
    enlisted.push_back("no-locks " + joining);
    enlisted.push_back("no-metadata " + joining);
    EXPECT_EQ(enlisted, stream.calls);
    // Once joined: no join answer, operation 4.
    const std::string joined = "c" + std::to_string(index++);
    PyxStreamChannel* other = create(joined);
    joinConnected(other);
    settle();
    onMain([&] { connectionOf(other).failed(row.reason); });
    EXPECT_EQ(Strings{}, results("onJoinResult"));
    // The same mapped reason as during the join, but under operation 4, so reason 8 now gives "5 4
    // 16".
    EXPECT_EQ((Strings{"5 4 " + std::to_string(row.linkReason)}), channelLinkEvents());
  }
}

TEST_F(StreamChannelTest, ReconnectingAndReconnectedReportStates) {
  PyxStreamChannel* channel = create("room");
  joinConnected(channel);
  recorder.clear();
  stream.calls.clear();
  onMain([&] { connectionOf(channel).reconnecting(); });
  EXPECT_EQ(kSchTestConnecting, linkState("room"));
  onMain([&] { connectionOf(channel).reconnected(); });
  EXPECT_EQ((Strings{"4 2", "3 15"}), connectionStates());
  // Losing and regaining the connection have operations of their own, 5 and 6, and the channel
  // counts as connecting in between.
  EXPECT_EQ((Strings{"1 5 8", "2 6 10"}), channelLinkEvents());
  // A short loss leaves presence, metadata, locks and the subscription as they were.
  EXPECT_EQ(Strings{}, stream.calls);
  // After a failure the reconnect attends presence again.
  onMain([&] { connectionOf(channel).failed(42); });
  // The failure makes calls of its own to withdraw from presence. They must be done before the
  // lists are cleared, or they would mix with those of the reconnect.
  xpal_vclock_run_until_idle();
  stream.calls.clear();
  recorder.clear();
  onMain([&] { connectionOf(channel).reconnecting(); });
  onMain([&] { connectionOf(channel).reconnected(); });
  xpal_vclock_run_until_idle();
  // The failure had withdrawn the channel from these services, so the reconnect has to enlist it
  // again with the options of the join.
  EXPECT_EQ((Strings{"attend room presence", "no-metadata room", "no-locks room",
                     "subscribe room"}),
            stream.calls);
  EXPECT_EQ((Strings{"4 2", "3 15"}), connectionStates());
  EXPECT_EQ(kSchTestConnected, linkState("room"));
}

// ---- presence ----

TEST_F(StreamChannelTest, PresenceFailureAnswersOnceAndLeavesWithoutALeaveResult) {
  // Makes the attend report failure, so the connection comes up but the join cannot complete.
  stream.attendReady = false;
  PyxStreamChannel* channel = create("room");
  const uint64_t id = join(channel);
  onMain([&] { connectionOf(channel).connected(); });
  EXPECT_EQ(Strings{answer(id, kPyxErrPresenceNotReady)}, results("onJoinResult"));
  // No connected state is reported although the connected callback was played. The application
  // sees a single failed state with reason 10003.
  EXPECT_EQ((Strings{"5 10003"}), connectionStates());
  EXPECT_EQ((Strings{"1 2 11", "5 2 31"}), channelLinkEvents());
  // The channel disconnects by itself here; the test never called leave.
  EXPECT_EQ((Strings{"connect " + std::string(kStreamAppId) + " room alice", "disconnect"}),
            logOf(channel).calls);
  // There is no subscribe in the list. After the failed attend the channel goes out with clear, as
  // in a leave, and not with keep, as after a connection failure.
  EXPECT_EQ((Strings{"attend room presence", "no-metadata room", "no-locks room",
                     "unsubscribe room", "absent room clear"}),
            stream.calls);
  onMain([&] { connectionOf(channel).disconnected(); });
  // Still the one answer: the callback of the internal disconnect neither repeats it nor adds a
  // cancellation.
  EXPECT_EQ(Strings{answer(id, kPyxErrPresenceNotReady)}, results("onJoinResult"));
  EXPECT_EQ(Strings{}, results("onLeaveResult"));
  // The internal leave is done: a later leave is an ordinary one.
  EXPECT_EQ(kSchTestFailed, linkState("room"));
  const uint64_t left = leave(channel);
  EXPECT_EQ(Strings{answer(left, 0)}, results("onLeaveResult"));
}

TEST_F(StreamChannelTest, PresenceCompletionAfterTheChannelIsGoneDoesNothing) {
  // The completion of the attend is held in stream.attends, so the test can deliver it after the
  // channel is gone.
  stream.answerAttendAtOnce = false;
  PyxStreamChannel* channel = create("room");
  join(channel);
  onMain([&] { connectionOf(channel).connected(); });
  xpal_vclock_run_until_idle();
  ASSERT_EQ(1u, stream.attends.size());
  EXPECT_EQ(0, channel->release());
  // This completion was handed out by a channel that has since been released. It has to notice
  // that and return without answering.
  onMain([&] { stream.attends[0](true); });
  EXPECT_EQ(Strings{}, results("onJoinResult"));
}

// ---- leave ----

TEST_F(StreamChannelTest, LeaveWhenNeverJoinedIsRefused) {
  PyxStreamChannel* channel = create("room");
  const uint64_t id = leave(channel);
  EXPECT_EQ(Strings{answer(id, kPyxErrStreamChannelNotJoined)}, results("onLeaveResult"));
  EXPECT_EQ(Strings{}, logOf(channel).calls);
}

TEST_F(StreamChannelTest, LeaveAnswersWithTheDisconnect) {
  PyxStreamChannel* channel = create("room");
  joinConnected(channel);
  stream.calls.clear();
  recorder.clear();
  const uint64_t id = leave(channel);
  // The log was not cleared after the join, so its connect still stands before the disconnect.
  EXPECT_EQ((Strings{"connect " + std::string(kStreamAppId) + " room alice", "disconnect"}),
            logOf(channel).calls);
  EXPECT_EQ((Strings{"no-metadata room", "no-locks room", "unsubscribe room",
                     "absent room clear"}),
            stream.calls);
  // Sending the disconnect is not enough for an answer; that comes with the disconnected callback
  // below.
  EXPECT_EQ(Strings{}, results("onLeaveResult"));
  onMain([&] { connectionOf(channel).disconnected(3); });
  EXPECT_EQ(Strings{answer(id, 0)}, results("onLeaveResult"));
  // The disconnect's -11034 for the join already answered is dropped.
  EXPECT_EQ(Strings{}, results("onJoinResult"));
  EXPECT_EQ((Strings{"1 3"}), connectionStates());
  // Back to idle under operation 3, which marks a leave.
  EXPECT_EQ((Strings{"0 3 15"}), channelLinkEvents());
  // Joined again, the channel is answered again.
  const uint64_t again = joinConnected(channel);
  EXPECT_EQ(Strings{answer(again, 0)}, results("onJoinResult"));
}

TEST_F(StreamChannelTest, LeaveWhileConnectingCancelsTheJoin) {
  PyxStreamChannel* channel = create("room");
  const uint64_t joined = join(channel);
  const uint64_t left = leave(channel);
  // This one callback settles both requests: the open join is answered as canceled and the leave
  // as done.
  onMain([&] { connectionOf(channel).disconnected(); });
  EXPECT_EQ(Strings{answer(joined, kPyxErrJoinCanceled)}, results("onJoinResult"));
  EXPECT_EQ(Strings{answer(left, 0)}, results("onLeaveResult"));
}

// ---- topics ----

TEST_F(StreamChannelTest, TopicOperationsCheckTheirArgumentsAndTheConnection) {
  PyxStreamChannel* channel = create("room");
  uint64_t id = 0;
  // Not joined. The join-topic answer carries no meta, whatever the
  // outcome.
  JoinTopicOptions meta;
  // Set so that the empty text checked below proves the meta is left out of the answer, not merely
  // never given.
  meta.meta = "about news";
  channel->joinTopic("news", &meta, &id);
  EXPECT_EQ(answer(id, kPyxErrStreamChannelNotJoined), results("onJoinTopicResult").back());
  EXPECT_EQ("", events("onJoinTopicResult").back().text);
  const char* users[] = {"bob"};
  TopicOptions list{users, 1};
  // A well-formed request, so the refusal can only come from the missing join.
  channel->subscribeTopic("news", &list, &id);
  EXPECT_EQ(answer(id, kPyxErrStreamChannelNotJoined), results("onSubscribeTopicResult").back());
  joinConnected(channel);
  recorder.clear();

  // Bad names come first.
  channel->joinTopic("_hidden", nullptr, &id);
  EXPECT_EQ(answer(id, kPyxErrInvalidTopicName), results("onJoinTopicResult").back());
  channel->leaveTopic("seventeen-letters", &id);
  EXPECT_EQ(answer(id, kPyxErrInvalidTopicName), results("onLeaveTopicResult").back());
  channel->getSubscribedUserList(nullptr, &id);
  EXPECT_EQ(answer(id, kPyxErrInvalidTopicName),
            results("onGetSubscribedUserListResult").back());
  channel->joinTopic("_hidden", &meta, &id);
  EXPECT_EQ("", events("onJoinTopicResult").back().text);

  // User lists that disagree with their counts, or hold a null entry.
  const char* withNull[] = {"bob", nullptr};
  // In order: a count of 2 without a list, a list with a count of 0, and a list whose second entry
  // is null.
  const std::vector<TopicOptions> bad = {{nullptr, 2}, {users, 0}, {withNull, 2}};
  for (const TopicOptions& options : bad) {
    channel->subscribeTopic("news", &options, &id);
    EXPECT_EQ(answer(id, kPyxErrInvalidTopicUserList), results("onSubscribeTopicResult").back());
    channel->unsubscribeTopic("news", &options, &id);
    EXPECT_EQ(answer(id, kPyxErrInvalidTopicUserList),
              results("onUnsubscribeTopicResult").back());
  }
  // 10000 users reach the topics and are answered once.
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back("u" + std::to_string(i));
  std::vector<const char*> many;
  // The pointers refer into the strings of names, so that vector must be complete before this loop
  // and must not change until the call is over. Growing it could move the strings.
  for (const std::string& n : names) many.push_back(n.c_str());
  TopicOptions large{many.data(), many.size()};
  channel->subscribeTopic("news", &large, &id);
  size_t answers = 0;
  // Counted by request id, because the refused subscriptions above left events of the same kind in
  // the recorder.
  for (const auto& e : events("onSubscribeTopicResult")) answers += e.requestId == id ? 1 : 0;
  EXPECT_EQ(1u, answers);
  // Null options mean every publisher.
  channel->unsubscribeTopic("news", nullptr, &id);
  EXPECT_EQ(id, events("onUnsubscribeTopicResult").back().requestId);
}

TEST_F(StreamChannelTest, PublishChecksLengthsBeforeTheConnection) {
  PyxStreamChannel* channel = create("room");
  // Chosen for the sums below: 994 + 30 = 1024 is accepted, while 1000 + 30 = 1030 is too long.
  const std::string thirty(30, 't');
  const std::string longType(33, 't');
  const std::string kilo(1000, 'm');
  TopicMessageOptions typed;
  typed.customType = thirty.c_str();
  TopicMessageOptions tooLongType;
  tooLongType.customType = longType.c_str();
  struct Row {
    const char* topic;
    const char* message;
    size_t length;
    const TopicMessageOptions* options;
    int32_t code;
  };
  // The channel is not joined yet, so a row that gets an argument code proves that check comes
  // before the connection check. The message and the custom type count together, and the type also
  // has a limit of its own: 33 characters are refused even with a message of 10. Only the last row
  // passes them all and meets the missing join.
  const std::vector<Row> rows = {
      {"bad.name", kilo.c_str(), 10, &typed, kPyxErrInvalidTopicName},
      {"news", nullptr, 10, &typed, kPyxErrInvalidMessage},
      {"news", kilo.c_str(), 0, &typed, kPyxErrInvalidMessage},
      {"news", kilo.c_str(), 1000, &typed, kPyxErrMessageTooLong},
      {"news", kilo.c_str(), 1025, nullptr, kPyxErrMessageTooLong},
      {"news", kilo.c_str(), 10, &tooLongType, kPyxErrCustomTypeTooLong},
      {"news", kilo.c_str(), 994, &typed, kPyxErrStreamChannelNotJoined},
  };
  for (const Row& row : rows) {
    uint64_t id = 0;
    channel->publishTopicMessage(row.topic, row.message, row.length, row.options, &id);
    EXPECT_EQ(answer(id, row.code), results("onPublishTopicMessageResult").back())
        << row.length;
  }
  joinConnected(channel);
  // 994 + 30 = 1024 passes every check of the channel; the topic was never
  // joined.
  uint64_t id = 0;
  channel->publishTopicMessage("news", kilo.c_str(), 994, &typed, &id);
  EXPECT_EQ(answer(id, kPyxErrTopicNotJoined), results("onPublishTopicMessageResult").back());
  // The per-channel window limits the rate.
  PyxQpsLimiter::instance()->setLimit(PyxQpsLimiter::topicMessageKey("room"), 1, 1000);
  // The publishes above must fall out of the window first, or the call below would already be
  // refused for its rate.
  xpal_vclock_advance(1001);
  channel->publishTopicMessage("news", "x", 1, nullptr, &id);
  // This call uses up the one place although its topic was never joined, so the rate is counted
  // before the topic is looked up. The same call repeated is then refused for the rate.
  EXPECT_EQ(answer(id, kPyxErrTopicNotJoined), results("onPublishTopicMessageResult").back());
  channel->publishTopicMessage("news", "x", 1, nullptr, &id);
  EXPECT_EQ(answer(id, kPyxErrRateLimited), results("onPublishTopicMessageResult").back());
}

TEST_F(StreamChannelTest, TopicsRideTheChannelsConnection) {
  testing::FakeTopicBus bus;
  testing::FakeTopicLocalUser& alice = bus.add(kStreamUser);
  // The channel's topics work on a local object of this test, so the channel has to be released
  // before the function ends.
  stream.topics = &alice;
  PyxStreamChannel* channel = create("room");
  joinConnected(channel);
  settle();
  uint64_t id = 0;
  JoinTopicOptions meta;
  meta.meta = "about news";
  channel->joinTopic("news", &meta, &id);
  const auto joined = events("onJoinTopicResult");
  // An assertion and not an expectation, since the next lines index the first element.
  ASSERT_EQ(1u, joined.size());
  EXPECT_EQ(answer(id, 0), answer(joined[0].requestId, joined[0].code));
  EXPECT_EQ("", joined[0].text);
  EXPECT_EQ((Strings{"publish 7"}), alice.calls);
  // 994 bytes and a 30-byte custom type: at the limit, sent.
  const std::string message(994, 'm');
  const std::string customType(30, 't');
  TopicMessageOptions typed;
  typed.customType = customType.c_str();
  channel->publishTopicMessage("news", message.c_str(), message.size(), &typed, &id);
  EXPECT_EQ(answer(id, 0), results("onPublishTopicMessageResult").back());
  ASSERT_NE(nullptr, alice.published(7));
  // Exactly one message went out, under the same number 7 that the join of the topic published.
  EXPECT_EQ(1u, alice.published(7)->sent.size());
  // 70 users: the topic's 64 and 6 refused, answered through the topics.
  std::vector<std::string> names;
  for (int i = 0; i < 70; ++i) names.push_back("u" + std::to_string(100 + i));
  std::vector<const char*> users;
  for (const std::string& n : names) users.push_back(n.c_str());
  TopicOptions list{users.data(), users.size()};
  channel->subscribeTopic("news", &list, &id);
  const auto subscribed = events("onSubscribeTopicResult");
  ASSERT_EQ(1u, subscribed.size());
  EXPECT_EQ(id, subscribed[0].requestId);
  // 70 names were asked for: the 64 accepted come in the first list and the other 70 - 64 = 6 in
  // the second, in one answer.
  EXPECT_EQ(64u, subscribed[0].list1.size());
  EXPECT_EQ(6u, subscribed[0].list2.size());
  channel->getSubscribedUserList("news", &id);
  // Only the accepted users are remembered; the 6 refused ones are not.
  EXPECT_EQ(64u, events("onGetSubscribedUserListResult").back().list1.size());
  channel->leaveTopic("news", &id);
  const auto left = events("onLeaveTopicResult");
  ASSERT_EQ(1u, left.size());
  EXPECT_EQ(answer(id, 0), answer(left[0].requestId, left[0].code));
  EXPECT_EQ((Strings{"publish 7", "unpublish 7"}), alice.calls);
  // A leave of the channel forgets the topics at once (the disconnect has
  // not come yet, so the channel still counts as connected).
  channel->joinTopic("sport", nullptr, &id);
  leave(channel);
  channel->getSubscribedUserList("news", &id);
  // The code is about the subscription and not about the join, which shows that the topics were
  // cleared while the channel still passed its connection check.
  EXPECT_EQ(answer(id, kPyxErrTopicNotSubscribed),
            results("onGetSubscribedUserListResult").back());
  // Gone before the bus its topics observe.
  EXPECT_EQ(0, channel->release());
}

TEST_F(StreamChannelTest, ALeaveWhoseUnpublishFailsIsAnsweredOnceWithItsCode) {
  testing::FakeTopicBus bus;
  testing::FakeTopicLocalUser& alice = bus.add(kStreamUser);
  stream.topics = &alice;
  PyxStreamChannel* channel = create("room");
  joinConnected(channel);
  settle();
  uint64_t id = 0;
  channel->joinTopic("news", nullptr, &id);
  // Changed only after the topic is joined, so that the unpublish of the leave is what fails.
  alice.unpublishResult = -7;
  channel->leaveTopic("news", &id);
  // Lets a possible second answer arrive before the events are counted.
  xpal_vclock_run_until_idle();
  const auto left = events("onLeaveTopicResult");
  ASSERT_EQ(1u, left.size());
  // The failing value reaches the application unchanged, unlike a token renewal, where -7 is
  // turned into kPyxErrNotInitialized.
  EXPECT_EQ(answer(id, -7), answer(left[0].requestId, left[0].code));
  // The topic is left all the same.
  channel->leaveTopic("news", &id);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(answer(id, kPyxErrTopicNotJoined), results("onLeaveTopicResult").back());
  // One answer for each of the two leave calls, so the failed unpublish added no extra one.
  EXPECT_EQ(2u, events("onLeaveTopicResult").size());
  alice.unpublishResult = 0;
  leave(channel);
  EXPECT_EQ(0, channel->release());
}

// ---- token ----

TEST_F(StreamChannelTest, RenewTokenChecksAndAnswersTheConnectionsRefusal) {
  PyxStreamChannel* channel = create("room");
  uint64_t id = 0;
  channel->renewToken(kStreamAppId, &id);
  EXPECT_EQ(answer(id, kPyxErrStreamChannelNotJoined), results("onRenewTokenResult").back());
  joinConnected(channel);
  struct Row {
    const char* token;
    int engine;
    int32_t code;
  };
  // The first three tokens are refused by the channel itself. The other four are good, and there
  // the code follows from the value the connection returns.
  const std::vector<Row> rows = {{"short", 0, kPyxErrInvalidToken},
                                 {nullptr, 0, kPyxErrInvalidToken},
                                 {kOtherAppToken, 0, kPyxErrAppIdMismatch},
                                 {kStreamAppId, 0, 0},
                                 {kStreamAppId, -113, kPyxErrStreamChannelJoinFailed},
                                 {kStreamAppId, -110, kPyxErrStreamChannelJoinFailed},
                                 {kStreamAppId, -7, kPyxErrNotInitialized}};
  for (const Row& row : rows) {
    connectionOf(channel).renewResult = row.engine;
    channel->renewToken(row.token, &id);
    const auto answers = events("onRenewTokenResult");
    EXPECT_EQ(id, answers.back().requestId);
    EXPECT_EQ(row.code, answers.back().code) << row.engine;
    EXPECT_EQ("room", answers.back().channel);
  }
  // Only the checked tokens reached the connection.
  Strings renewed;
  for (const std::string& call : logOf(channel).calls) {
    // With 0 as the position, rfind only tests whether the call starts with the word.
    if (call.rfind("renew", 0) == 0) renewed.push_back(call);
  }
  // Seven rows less the three refused tokens make four. The renewal tried before the join is not
  // in the log either.
  EXPECT_EQ(4u, renewed.size());
  PyxQpsLimiter::instance()->setLimit(kQpsRenewToken, 1, 1000);
  xpal_vclock_advance(1001);
  channel->renewToken(kStreamAppId, &id);
  // The call before it took the single place of the window, so this second one is over the limit.
  channel->renewToken(kStreamAppId, &id);
  EXPECT_EQ(answer(id, kPyxErrRateLimited), results("onRenewTokenResult").back());
}

TEST_F(StreamChannelTest, TokenWillExpireIsReportedWithTheTokenMasked) {
  // Started before the channel exists, so that whatever it logs from its creation on is searched
  // below.
  zorva::testing::ServiceLogCapture logs;
  PyxStreamChannel* channel = create("room");
  joinConnected(channel);
  onMain([&] { connectionOf(channel).observer->onTokenPrivilegeWillExpire(kStreamAppId); });
  const auto expiring = events("onTokenPrivilegeWillExpire");
  ASSERT_EQ(1u, expiring.size());
  EXPECT_EQ("room", expiring[0].channel);
  // The whole token must not show up in the log. The next line checks that the event was logged
  // with the masked form, so this zero does not merely mean that nothing was written.
  EXPECT_EQ(0, logs.count(kStreamAppId));
  EXPECT_EQ(1, logs.count("token will expire event with token: 0****f"));
}

TEST_F(StreamChannelTest, ProxyParametersAreJsonWithThePasswordMaskedInLogs) {
  zorva::testing::ServiceLogCapture logs;
  stream.params["pyx.http_proxy.type"] = 1;
  stream.textNumbers["pyx.http_proxy.server"] = {"proxy.test", 3128};
  // The quotes are deliberate: pasted into the JSON unescaped they would end the strings early.
  // Both values must come back unchanged once the parameters are parsed.
  stream.textPairs["pyx.http_proxy.auth"] = {"u\"ser", "pa\",\"x\":\"ss"};
  PyxStreamChannel* channel = create("room");
  ASSERT_EQ(1u, logOf(channel).parameters.size());
  commons::JsonValue applied(logOf(channel).parameters[0]);
  ASSERT_TRUE(applied.isObject());
  // Four members, the four keys read below, so no part of the password has turned into a key.
  EXPECT_EQ(4, applied.arraySize());
  const commons::JsonValue auth = applied.getArray("rtc.normal_proxy_auth");
  EXPECT_STREQ("u\"ser", auth.getStringAt(0, ""));
  EXPECT_STREQ("pa\",\"x\":\"ss", auth.getStringAt(1, ""));
  const commons::JsonValue server = applied.getArray("rtc.normal_proxy");
  EXPECT_STREQ("proxy.test", server.getStringAt(0, ""));
  EXPECT_EQ(3128, server.getIntAt(1, 0));
  EXPECT_EQ(17, applied.getArray("rtc.proxy_server").getIntAt(0, 0));
  EXPECT_TRUE(applied.getBool("rtc.enable_proxy", false));
  // The password as it would look escaped inside JSON, and below it the password's end with the
  // closing quote. Searching only for the plain form would miss a logged copy of the JSON.
  EXPECT_EQ(0, logs.count("pa\\\",\\\"x"));
  EXPECT_EQ(0, logs.count("ss\""));
  EXPECT_EQ(1, logs.count("set stream channel rtc https proxy parameters"));
}

TEST_F(StreamChannelTest, VosAddressComesFromParametersOrTheRemoteConfiguration) {
  stream.textNumbers["pyx.vos_address"] = {"198.51.100.7", 4001};
  PyxStreamChannel* local = create("local");
  join(local);
  // First in the log, so the address is set before the connect.
  EXPECT_EQ("vos 198.51.100.7:4001", logOf(local).calls[0]);
  // An address from the local parameters is not passed on to the context, while the remote one
  // further down is.
  EXPECT_EQ(Strings{}, stream.contextParameters);

  // Leaves the remote configuration as the only source of an address.
  stream.textNumbers.clear();
  stream.remote["pyx.vos_address"] = R"(["203.0.113.9", 4002])";
  PyxStreamChannel* remote = create("remote");
  join(remote);
  EXPECT_EQ("vos 203.0.113.9:4002", logOf(remote).calls[0]);
  // The remote text had a space after the comma and this one has none, so the value is parsed and
  // written anew, not copied.
  EXPECT_EQ(Strings{R"({"pyx.vos_address":["203.0.113.9",4002]})"}, stream.contextParameters);

  stream.textNumbers.clear();
  stream.remote["pyx.vos_address"] = "not json";
  PyxStreamChannel* broken = create("broken");
  join(broken);
  // An address that cannot be parsed is skipped, and the join goes ahead without it.
  EXPECT_EQ(1u, logOf(broken).calls.size());  // the connect only
}

// ---- release ----

TEST_F(StreamChannelTest, ReleaseFromInsideAJoinResultLeavesPresenceAndDestroys) {
  PyxStreamChannel* channel = create("room");
  std::promise<int> released;
  std::future<int> result = released.get_future();
  std::atomic<bool> once{false};
  recorder.onEvent = [&](const testing::PyxRecordedEvent& e) {
    // The exchange lets only the first join result release the channel. A second set_value on the
    // same promise would throw.
    if (e.op == "onJoinResult" && !once.exchange(true)) released.set_value(channel->release());
  };
  const uint64_t id = joinConnected(channel);
  // The application's event queue runs in real time.
  ASSERT_EQ(std::future_status::ready, result.wait_for(std::chrono::seconds(10)));
  EXPECT_EQ(0, result.get());
  xpal_vclock_run_until_idle();
  // The handler refers to locals of this test and to the released channel, so it is removed before
  // anything else can trigger it.
  recorder.onEvent = nullptr;
  EXPECT_EQ(Strings{answer(id, 0)}, results("onJoinResult"));
  // Read through stream.logs, which outlives the connection; the channel pointer is no longer
  // valid at this point.
  EXPECT_TRUE(stream.logs[0]->destroyed);
  // One disconnect comes from leaving the joined channel. The observer is then unregistered, and a
  // further disconnect follows before the connection is destroyed.
  EXPECT_EQ((Strings{"connect " + std::string(kStreamAppId) + " room alice", "disconnect",
                     "unregister", "disconnect"}),
            stream.logs[0]->calls);
  // Released while joined: out of presence, with no leave result.
  EXPECT_NE(stream.calls.end(),
            std::find(stream.calls.begin(), stream.calls.end(), "absent room clear"));
  EXPECT_EQ(Strings{}, results("onLeaveResult"));
  onMain([&] {
    // The release has to give the name and its place in the count back to the manager.
    EXPECT_EQ(0u, manager->streamChannelCountForTest());
    EXPECT_FALSE(manager->isStreamChannelOverLimit("room"));
  });
  // A new channel of the name is a new channel.
  EXPECT_NE(nullptr, create("room"));
  // The released connection and a fresh one: the old one is not used again for the same name.
  EXPECT_EQ(2u, stream.connections.size());
}

// ---- the manager's stream channels ----

TEST_F(StreamChannelTest, TwoStreamChannelsOfOneNameReturnTheFirst) {
  PyxStreamChannel* first = create("room");
  ASSERT_NE(nullptr, first);
  // Asking for an existing name hands back the same object. That is why there are two connections
  // below after three calls.
  EXPECT_EQ(first, create("room"));
  EXPECT_NE(first, create("other"));
  EXPECT_EQ(2u, stream.connections.size());
  EXPECT_STREQ("room", first->getChannelName());
  // No connection from the service: no channel.
  stream.makeConnections = false;
  EXPECT_EQ(nullptr, create("third"));
}

TEST_F(StreamChannelTest, EleventhJoinedStreamChannelIsRefused) {
  std::vector<PyxStreamChannel*> channels;
  for (int i = 0; i < 11; ++i) channels.push_back(create("s" + std::to_string(i)));
  std::vector<uint64_t> ids;
  // No connected callback is played, so a channel takes its place as soon as its join is under
  // way.
  for (int i = 0; i < 10; ++i) ids.push_back(join(channels[i]));
  const uint64_t refused = join(channels[10]);
  EXPECT_EQ(Strings{answer(refused, kPyxErrChannelCountLimitExceeded)}, results("onJoinResult"));
  // A joined one is never refused.
  onMain([&] { connectionOf(channels[4]).connected(); });
  // The count is full, but this channel already holds a place, so its join only resets the
  // options.
  const uint64_t reset = join(channels[4]);
  EXPECT_EQ(answer(reset, 0), results("onJoinResult").back());
  // A leave frees a place, which the refused channel then takes.
  leave(channels[3]);
  onMain([&] { connectionOf(channels[3]).disconnected(); });
  join(channels[10]);
  EXPECT_EQ(kSchTestConnecting, linkState("s10"));
  const uint64_t again = join(channels[3]);
  // The freed place now belongs to s10, so the channel that gave it up is refused when it comes
  // back.
  EXPECT_EQ(answer(again, kPyxErrChannelCountLimitExceeded), results("onJoinResult").back());
}

TEST_F(StreamChannelTest, LogoutLeavesTheJoinedStreamChannels) {
  PyxStreamChannel* joined = create("joined");
  PyxStreamChannel* idle = create("idle");
  joinConnected(joined);
  recorder.clear();
  onMain([&] {
    uint8_t flags = 0;
    manager->onSessionStop(flags);
  });
  // The session stop makes the manager leave the joined channel, though the test never calls leave
  // on it.
  EXPECT_EQ((Strings{"connect " + std::string(kStreamAppId) + " joined alice", "disconnect"}),
            logOf(joined).calls);
  // The channel that was never joined is not touched, so its connection sees no needless
  // disconnect.
  EXPECT_EQ(Strings{}, logOf(idle).calls);
  onMain([&] { connectionOf(joined).disconnected(); });
  // Unlike a release, the logout does produce a leave result, once the disconnect is confirmed.
  EXPECT_EQ(1u, results("onLeaveResult").size());
  onMain([&] { EXPECT_FALSE(manager->isStreamChannelOverLimit("x")); });
}

}  // namespace
}  // namespace zorva::pyx::stream_test
