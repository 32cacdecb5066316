// The call manager on the virtual clock, driven through a real call context.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "call_manager_doubles.h"
#include "commons/config/param_config.h"
#include "rtc/call/call_vos_media_port.h"
#include "rtc/signaling/harq_uplink.h"
#include "rtc/stats/call_statistics.h"

namespace zorva::testing {
namespace {

using rtc::CallManager;

// The trace-route report packets the controller sent.
std::vector<rtc::VosTraceRouteReport> cmTraceReports(const ControllerLog& log) {
  // Results keep the order in which the packets were sent, so a test can check split reports by
  // index. Packets whose header cannot be read, or that carry another uri, are skipped without
  // failing the test.
  std::vector<rtc::VosTraceRouteReport> out;
  for (const std::string& bytes : log.relayPackets) {
    ::commons::unpacker up(bytes.data(), bytes.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    // The short circuit matters: uri is compared only once readHeader has succeeded. The same
    // unpacker then goes on to the body, so the header has to be read first.
    if (!up.readHeader(service, uri) || uri != rtc::VosTraceRouteReport::kUri) continue;
    rtc::VosTraceRouteReport r;
    r.unmarshall(up);
    // This check is not fatal, so a packet that fails to unpack is still returned and also shows
    // up in the caller's size and field checks.
    EXPECT_TRUE(up.ok());
    out.push_back(std::move(r));
  }
  return out;
}

// Filters the shared packet log as cmTraceReports does, by uri and in sending order, so reports[0]
// is the earliest latency report.
std::vector<rtc::VosAudienceLatencyReport> cmLatencyReports(const ControllerLog& log) {
  std::vector<rtc::VosAudienceLatencyReport> out;
  for (const std::string& bytes : log.relayPackets) {
    ::commons::unpacker up(bytes.data(), bytes.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    if (!up.readHeader(service, uri) || uri != rtc::VosAudienceLatencyReport::kUri) continue;
    rtc::VosAudienceLatencyReport r;
    r.unmarshall(up);
    EXPECT_TRUE(up.ok());
    out.push_back(r);
  }
  return out;
}

std::vector<rtc::RouteHop> cmHops(size_t n) {
  std::vector<rtc::RouteHop> hops(n);
  for (size_t i = 0; i < n; ++i) {
    hops[i].responders = {"10.0.0." + std::to_string(i % 250)};
    hops[i].averageMs = static_cast<double>(i) + 0.5;
    hops[i].minMs = 1;
    hops[i].maxMs = 9;
    hops[i].deviationMs = 0.25;
    hops[i].lost = static_cast<int32_t>(i % 3);
  }
  return hops;
}

// ---- state ------------------------------------------------------------------------

class CallManagerState : public CallManagerFixture {};

TEST_F(CallManagerState, ChangeToTheCurrentStateDoesNothing) {
  start();
  rtc::CallManager& m = join();
  std::vector<rtc::ConnectionStateChangeData> emitted;
  base::SignalReceiver receiver;
  context->callSignals().connectionStateChanged.connect(
      &receiver, [&](const rtc::ConnectionStateChangeData& d) { emitted.push_back(d); });
  // Joining has already recorded its own change to state 2, so the log is emptied to leave just
  // the events of the calls below.
  h.events.stateEvents.clear();
  timers.advance(250);
  // The reason differs from the one the join gave, yet nothing is emitted: the state alone decides
  // whether there is a change.
  m.changeConnectionState(2, 7);  // already connecting
  EXPECT_TRUE(h.events.stateEvents.empty());
  EXPECT_TRUE(emitted.empty());
  m.changeConnectionState(3, 1);
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].previousState, 2);
  EXPECT_EQ(emitted[0].state, 3);
  EXPECT_EQ(emitted[0].reason, 1);
  // The 250 ms count from the entry into state 2. Had the ignored call above restarted the
  // measurement, this would be 0, because the clock did not move in between.
  EXPECT_EQ(emitted[0].sinceLastMs, 250u);
  EXPECT_EQ(h.events.stateEvents, std::vector<std::string>{"state:3/1"});
  // The link status has its own numbering: it is 2 while the connection state is 3, and 3 once the
  // connection state is 5.
  EXPECT_EQ(context->linkStatus(), 2);
  m.failConnection(9);
  EXPECT_EQ(context->linkStatus(), 3);
  EXPECT_EQ(context->getConnectionState(), 5);
}

TEST_F(CallManagerState, JoinSuccessGivesReason15OnlyFromReconnecting) {
  struct Case {
    int before;
    int reason;
  };
  // Each case starts a new call, forces the state before the success and reads the reason from the
  // single event. From 4 the event is state:3/15, while from 2 and 5 it is state:3/1.
  for (const Case c : {Case{2, 1}, Case{4, 15}, Case{5, 1}}) {
    SCOPED_TRACE(c.before);
    start();
    rtc::CallManager& m = join();
    // For the first case this changes nothing, since the join has already left the state at 2. The
    // other two cases really move it.
    m.changeConnectionState(c.before, 0);
    h.events.stateEvents.clear();
    m.onJoinChannelSuccess(0);
    EXPECT_EQ(h.events.stateEvents,
              std::vector<std::string>{"state:3/" + std::to_string(c.reason)});
    context.reset();
  }
}

TEST_F(CallManagerState, LinkLossReasonsAndTheConnectionLostTimer) {
  struct Case {
    int code;
    const char* event;  // empty: no state change
    bool lostTimer;     // running afterwards
  };
  // The codes fall into three groups. The first four leave the state alone and start no timer, 11
  // starts the timer silently, and the rest move to state 4 with a reason that depends on the
  // code. In every case the link-up timer stops and the call no longer counts as joined.
  const Case cases[] = {
      {109, "", false},   {123, "", false},   {65537, "", false}, {65538, "", false},
      {11, "", true},     {131, "state:4/13", true}, {132, "state:4/13", true},
      {133, "state:4/13", true}, {106, "state:4/14", true}, {7, "state:4/2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    start();
    rtc::CallManager& m = connect();
    // A connected call starts with the connection-lost timer stopped and the link-up timer
    // running, so the values checked after the event are the event's own effect.
    EXPECT_FALSE(m.hasConnectionLostTimer());
    EXPECT_TRUE(m.hasLinkUpTimer());
    h.events.stateEvents.clear();
    m.onVosClientEvent(1, c.code);
    // An empty event text has to become an empty vector. A vector holding one empty string would
    // not equal an empty event log.
    const std::vector<std::string> expected =
        std::string(c.event).empty() ? std::vector<std::string>{}
                                     : std::vector<std::string>{c.event};
    EXPECT_EQ(h.events.stateEvents, expected);
    EXPECT_EQ(m.hasConnectionLostTimer(), c.lostTimer);
    EXPECT_FALSE(m.hasLinkUpTimer());
    EXPECT_FALSE(context->joined());
    context.reset();
  }
}

TEST_F(CallManagerState, TwoLossesInARowChangeTheStateOnce) {
  start();
  rtc::CallManager& m = connect();
  h.events.stateEvents.clear();
  m.onVosClientEvent(1, 7);
  ASSERT_TRUE(m.hasConnectionLostTimer());
  timers.advance(4000);
  // The second loss comes 4000 ms into the running period, when the state is already 4, so it adds
  // no event. A restarted timer would run until 14000 ms, but this one ends at 4000 + 5999 + 1 =
  // 10000.
  m.onVosClientEvent(2, 7);
  EXPECT_EQ(h.events.stateEvents, std::vector<std::string>{"state:4/2"});
  // Not restarted: it fires 10000 ms after the first loss.
  timers.advance(5999);
  EXPECT_TRUE(m.hasConnectionLostTimer());
  timers.advance(1);
  EXPECT_FALSE(m.hasConnectionLostTimer());
}

TEST_F(CallManagerState, RenewedTokenAndNetworkEventsReconnectOnlyFromTheirStates) {
  start();
  rtc::CallManager& m = connect();
  h.events.stateEvents.clear();
  // The signal is emitted directly on the context, so this also shows that the call manager's
  // handler checks the state itself and ignores the request while connected.
  context->callSignals().renewTokenRequested("t");  // connected: nothing
  EXPECT_TRUE(h.events.stateEvents.empty());
  m.reconnectIfConnected(21);  // the network-event code as reason
  EXPECT_EQ(h.events.stateEvents, std::vector<std::string>{"state:4/21"});
  m.reconnectIfConnected(22);  // not connected any more
  // Moves the call from state 4 to 5, the state from which the renewed token below starts a
  // reconnect with reason 12.
  m.failConnection(8);
  h.events.stateEvents.clear();
  context->callSignals().renewTokenRequested2("t2");
  EXPECT_EQ(h.events.stateEvents, std::vector<std::string>{"state:4/12"});
}

// A handler that leaves the call inside the state change's own emit: the
// call manager lives until the emit has returned (the sanitizers watch).
TEST_F(CallManagerState, LeavingInsideTheStateSignalDefersTheDeletion) {
  // The main queue is started because the deferred deletion is posted as a task, which runs only
  // when the queue is drained further down.
  start({.withController = true, .startMainQueue = true});
  // Baseline taken before the call exists. The count must return to it at the end, which shows
  // that the call manager's timers went with it.
  const size_t contextTimers = timers.liveCount();
  rtc::CallManager& m = connect();
  base::SignalReceiver receiver;
  int leaves = 0;
  context->callSignals().connectionStateChanged.connect(
      &receiver, [&](const rtc::ConnectionStateChangeData& d) {
        // Leaving changes the state again, so this handler is entered a second time from within
        // itself. The state check and the counter keep leaveChannel from being called more than
        // once.
        if (d.state == 5 && leaves++ == 0) {
          EXPECT_EQ(0, context->leaveChannel());
        }
      });
  m.failConnection(3);
  // The leave takes full effect inside the emit: the call is idle and the context has dropped its
  // pointer, while the object itself still exists until the queue runs.
  EXPECT_EQ(context->callState(), rtc::CallState::IDLE);
  EXPECT_EQ(context->getCallManager(), nullptr);
  EXPECT_EQ(h.events.stateEvents.back(), "state:1/5");
  // After this the reference m refers to a deleted object and must not be used.
  xpal_vclock_run_until_idle();  // the deferred deletion runs
  timers.advance(1);
  EXPECT_EQ(timers.liveCount(), contextTimers);
}

// ---- join, timers and sessions --------------------------------------------------------

class CallManagerJoin : public CallManagerFixture {};

TEST_F(CallManagerJoin, JoinStartsConnectingAndMarksTheSession) {
  start();
  // Both ids are set before the join, which picks them up as the ids of the previous sessions and
  // then records the new call id in their place.
  sessions.last = "old-last";
  sessions.failed = "old-failed";
  std::vector<std::string> seen;
  base::SignalReceiver receiver;
  context->callSignals().joinChannel.connect(&receiver, [&](const rtc::protocol::CmdJoinChannel&) {
    // The ids are copied inside the signal because they are available only for its duration: the
    // previous last id is already empty when join returns.
    seen = {context->previousLastSid(), context->previousFailedSid()};
  });
  rtc::CallManager& m = join();
  EXPECT_EQ(seen, (std::vector<std::string>{"old-last", "old-failed"}));
  EXPECT_TRUE(context->previousLastSid().empty());
  EXPECT_EQ(journal, std::vector<std::string>{"set:" + context->callId()});
  EXPECT_EQ(h.events.stateEvents, std::vector<std::string>{"state:2/0"});
  EXPECT_TRUE(m.hasJoinTimer());
  EXPECT_TRUE(m.hasConnectionLostTimer());
  EXPECT_NE(m.callStatistics(), nullptr);
  EXPECT_EQ(context->getCallStats(), m.callStatistics());
  EXPECT_EQ(env.collector, nullptr);  // no collector here; registration is tested below

  journal.clear();
  m.onVosClientEvent(1, 0);
  // A successful join clears just the failed mark. The last-session mark stays until the regular
  // leave below, which journals clearLast.
  m.onJoinChannelSuccess(2);
  EXPECT_EQ(journal, std::vector<std::string>{"clearFailed"});
  journal.clear();
  EXPECT_EQ(0, context->leaveChannel());
  EXPECT_EQ(journal, std::vector<std::string>{"clearLast"});
}

// The call's statistics and its packet timing collector register with the
// collector, both named by the call context's address; a peer going offline
// collects at once.
TEST_F(CallManagerJoin, StatisticsAndTimingsRegisterWithTheCollectorForTheCall) {
  StatsRegistrationRecorder collector;
  // Set before the join, since the call manager registers its two sources while joining.
  env.collector = &collector;
  start();
  rtc::CallManager& m = join();
  ASSERT_EQ(collector.calls.size(), 1u);
  // The cast yields the address of the interface part of the statistics object, which is the
  // pointer the collector was given.
  EXPECT_EQ(collector.calls[0], static_cast<report::ICallStatsSource*>(m.callStatistics()));
  ASSERT_EQ(collector.timings.size(), 1u);
  const auto space = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context.get()));
  EXPECT_EQ(collector.calls[0]->readCallStats().space_id, space);
  EXPECT_EQ(collector.timings[0]->readPacketTimings().space_id, space);
  context->callSignals().peerOffline(77, "quit", 0);
  EXPECT_EQ(collector.offlineUids, std::vector<uint32_t>{77});
  // The statistics source is withdrawn by the leave itself, whereas the timing source stays
  // registered until the call manager is destroyed.
  context->leaveChannel();
  EXPECT_TRUE(collector.calls.empty());
  // The timing collector goes with the call manager, before the collector.
  context.reset();
  EXPECT_TRUE(collector.timings.empty());
}

TEST_F(CallManagerJoin, JoinTimeoutEmitsAndLeavesTheState) {
  start();
  rtc::CallManager& m = join();
  std::vector<int> timeouts;
  base::SignalReceiver receiver;
  context->callSignals().joinChannelTimeout.connect(&receiver,
                                                    [&](int v) { timeouts.push_back(v); });
  journal.clear();
  timers.advance(4999);
  EXPECT_TRUE(timeouts.empty());
  timers.advance(1);
  // The signal carries the timeout that ran out, 5000 ms, and the checks on both sides of it show
  // that it fires neither at 4999 nor twice.
  EXPECT_EQ(timeouts, std::vector<int>{5000});
  EXPECT_EQ(journal, std::vector<std::string>{"flush"});
  EXPECT_FALSE(m.hasJoinTimer());
  // A join timeout only emits, flushes the session record and ends its own timer. The call remains
  // in state 2 and goes on connecting.
  EXPECT_EQ(context->getConnectionState(), 2);
}

TEST_F(CallManagerJoin, NonPositiveTimeoutsLeaveTheJoinWithoutTimers) {
  start();
  // Both values are written before the join, because that is where the timers are started. Zero
  // and a negative number each switch their timer off.
  commons::writeParamAs("rtc.join_channel_timeout", store(), 0);
  commons::writeParamAs("rtc.connection_lost_period", store(), -3);
  rtc::CallManager& m = join();
  EXPECT_FALSE(m.hasJoinTimer());
  EXPECT_FALSE(m.hasConnectionLostTimer());
}

TEST_F(CallManagerJoin, ConnectionLostTimerReportsOnceByWhetherAJoinSucceeded) {
  // Without a success, the timer started by the join reports "lost" and the state stays 2. With
  // one, the timer starts again at the loss and reports state:4/16. The clock does not move before
  // the loss, so both runs end at the same 10000 ms.
  for (const bool succeeded : {false, true}) {
    SCOPED_TRACE(succeeded);
    start();
    rtc::CallManager& m = join();
    if (succeeded) {
      m.onVosClientEvent(1, 0);
      m.onJoinChannelSuccess(0);
      m.onVosClientEvent(1, 7);  // lost: the timer starts again
    }
    h.events.stateEvents.clear();
    timers.advance(9999);
    EXPECT_TRUE(h.events.stateEvents.empty());
    timers.advance(1);
    // After a successful join the state is already 4 when the timer fires, yet an event still
    // comes. This differs from a repeated changeConnectionState, which is silent.
    EXPECT_EQ(h.events.stateEvents,
              std::vector<std::string>{succeeded ? "state:4/16" : "lost"});
    EXPECT_EQ(context->linkStatus(), 1);
    EXPECT_EQ(context->getConnectionState(), succeeded ? 4 : 2);
    timers.advance(30000);  // never again
    EXPECT_EQ(h.events.stateEvents.size(), 1u);
    context.reset();
  }
}

TEST_F(CallManagerJoin, ActivityTimeoutAtItsDeadline) {
  struct Case {
    int period;
    bool fails;
  };
  // A positive period is a real deadline, while -1 and -5 both mean that inactivity never fails
  // the call.
  for (const Case c : {Case{60000, true}, Case{-1, false}, Case{-5, false}}) {
    SCOPED_TRACE(c.period);
    start();
    commons::writeParamAs("rtc.connection_timeout_period", store(), c.period);
    join();
    // Stops the test if the join left no callback, since the callbacks are called right below.
    ASSERT_TRUE(timedOutFn);
    // Marks activity at the current time, from which the period is measured. The deadline is
    // exclusive: 60000 ms later the call is still alive, and at 60001 it fails.
    touchFn();
    timers.advance(60000);
    EXPECT_FALSE(timedOutFn());  // exactly the period
    journal.clear();
    h.events.stateEvents.clear();
    timers.advance(1);
    EXPECT_EQ(timedOutFn(), c.fails);
    if (c.fails) {
      EXPECT_EQ(h.events.stateEvents, std::vector<std::string>{"state:5/4"});
      EXPECT_EQ(journal, std::vector<std::string>{"flush"});  // before the state
    } else {
      EXPECT_TRUE(h.events.stateEvents.empty());
    }
    context.reset();
  }
}

TEST_F(CallManagerJoin, JoinWindowLasts10000MsAfterSuccess) {
  start();
  rtc::CallManager& m = join();
  // Before any success the window counts as open, so code that asks early is not turned away.
  EXPECT_TRUE(m.isWithinJoinWindow());  // no success yet
  m.onJoinChannelSuccess(0);
  // The window includes its last millisecond: it is open at exactly 10000 and closed at 10001.
  // Every further success starts it afresh.
  timers.advance(10000);
  EXPECT_TRUE(m.isWithinJoinWindow());
  timers.advance(1);
  EXPECT_FALSE(m.isWithinJoinWindow());
  EXPECT_FALSE(m.isEarlyReportWindowOpen());
  m.onJoinChannelSuccess(0);  // opens again
  EXPECT_TRUE(m.isWithinJoinWindow());
}

TEST_F(CallManagerJoin, LinkUpTicksSendTheLatencyReportAtMostEvery10001Ms) {
  struct Case {
    int role;
    bool permission;
    int level;  // -1: never sent
  };
  // Ticks come every 3000 ms. The one at 3000 sends, those at 6000, 9000 and 12000 are too close
  // to it, and the one at 15000 sends again, 12000 ms later. The last tick, at 18000, is only 3000
  // after that, so two reports remain. Role 1 sends none at all.
  for (const Case c : {Case{2, false, 2}, Case{2, true, 4}, Case{1, false, -1}}) {
    // Packs role and permission into one number, so the cases show up as 20, 21 and 10 in a
    // failure message.
    SCOPED_TRACE(c.role * 10 + c.permission);
    start();
    context->setClientRoleValue(c.role);
    context->setAudienceBroadcastPermission(c.permission);
    rtc::CallManager& m = join();
    context->setCid(99);  // the edge-server lookup's
    m.onVosClientEvent(1, 0);
    m.onJoinChannelSuccess(0);
    timers.advance(2999);
    EXPECT_TRUE(cmLatencyReports(controllerLog).empty());
    timers.advance(1);  // first tick: sent
    timers.advance(9000);  // ticks at 6000, 9000: too soon
    const size_t first = cmLatencyReports(controllerLog).size();
    timers.advance(3000);  // 12000 ms: 9000 after the first report
    timers.advance(3000);  // 15000: 12000 after it
    const auto reports = cmLatencyReports(controllerLog);
    if (c.level < 0) {
      EXPECT_TRUE(reports.empty());
    } else {
      EXPECT_EQ(first, 1u);
      ASSERT_EQ(reports.size(), 2u);
      EXPECT_EQ(reports[0].level, static_cast<uint32_t>(c.level));
      EXPECT_EQ(reports[0].cid, 99u);
      EXPECT_EQ(reports[0].uid, 42u);
    }
    context.reset();
    // The log belongs to the fixture and outlives the context. Without clearing it, the next case
    // would count this case's reports too.
    controllerLog.relayPackets.clear();
  }
}

TEST_F(CallManagerJoin, LeaveReportsDisconnectedAndStopsEverything) {
  start({.withController = true, .startMainQueue = true});
  // Set before connecting, because the record of the ended call further down must say that the
  // local user was a broadcaster.
  context->setClientRoleValue(1);
  const size_t contextTimers = timers.liveCount();
  rtc::CallManager& m = connect();
  int quits = 0;
  base::SignalReceiver receiver;
  context->callSignals().callQuit.connect(&receiver, [&] { ++quits; });
  h.events.stateEvents.clear();
  // A copy taken before the leave, to compare with the record that is delivered only after the
  // call has ended.
  const std::string callId = context->callId();
  (void)m;
  EXPECT_EQ(0, context->leaveChannel());
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(h.events.stateEvents, std::vector<std::string>{"state:1/5"});
  EXPECT_EQ(controllerLog.transportCollections, 1);
  EXPECT_EQ(leaveRecords, 1);
  timers.advance(1);
  EXPECT_EQ(timers.liveCount(), contextTimers);
  EXPECT_EQ(context->joinSuccessTick(), 0u);
  xpal_vclock_run_until_idle();  // the posted statistics task
  ASSERT_EQ(endedCalls.size(), 1u);
  EXPECT_EQ(endedCalls[0].callId, callId);
  EXPECT_EQ(endedCalls[0].localUid, 42u);
  EXPECT_TRUE(endedCalls[0].broadcaster);
}

TEST_F(CallManagerJoin, PassThroughsWithoutAControllerGiveNeutralValues) {
  // With no controller to forward to, the call manager has to answer by itself. The values differ
  // by method: -7 or -1 where nothing could be done, 0 or false where a plain default fits.
  start({.withController = false});
  rtc::CallManager& m = join();
  EXPECT_EQ(m.heavyReconnect(1), -7);
  EXPECT_EQ(m.refreshMinRtt(), 0);
  EXPECT_EQ(m.countJoinedMediaEnabled(), 0);
  EXPECT_EQ(m.firstNativeHandle(), -1);
  EXPECT_FALSE(m.isJoinChannelFallback());
  rtc::DataStreamPacket p;
  EXPECT_EQ(m.sendDataStreamPacket(p), -1);
  m.reportTraceRoute("10.0.0.9", "10.0.0.1", 0, cmHops(3));  // built and dropped
  EXPECT_EQ(m.changeClientRole(), 0);
}

// ---- data streams, reports and forwarding ------------------------------------------------

class CallManagerStreams : public CallManagerFixture {};

// The connection's receiver of peer messages, as the call context holds it.
class CmPeerMessageSink : public rtc::PeerMessageSink {
 public:
  void onPeerMessage(rtc::ReceivedPeerMessage&& m) override {
    // The payload is moved into the record, so the sink owns the text and can be checked after the
    // call has returned.
    got.emplace_back(m.uid, m.type, std::move(m.payload));
  }
  std::vector<std::tuple<uint32_t, uint8_t, std::string>> got;
};

// A received peer message reaches the sink the connection registered for
// the call, and nothing once the call ended and the sink went with it.
TEST_F(CallManagerStreams, ReceivedPeerMessagesReachTheCallsSinkWhileItIsSet) {
  start();
  rtc::CallManager& m = join();
  // A message that arrives without a sink is dropped, not kept for later: the sink set below
  // receives only the two that follow.
  m.onRecvPeerMessage(5, 4, "no sink yet");
  CmPeerMessageSink sink;
  context->setPeerMessageSink(&sink);
  m.onRecvPeerMessage(5, 4, "hello");
  m.onRecvPeerMessage(6, 0xFF, "");
  EXPECT_EQ(sink.got, (std::vector<std::tuple<uint32_t, uint8_t, std::string>>{
                          {5, 4, "hello"}, {6, 0xFF, ""}}));
  EXPECT_EQ(0, context->leaveChannel());
  // The context holds a plain pointer to a local object of this test, so the leave has to clear
  // it.
  EXPECT_EQ(context->peerMessageSink(), nullptr);
}

TEST_F(CallManagerStreams, AccountRecordsNeverReachTheApplicationWithoutAccounts) {
  start();
  rtc::CallManager& m = join();
  struct Case {
    uint16_t word;
    uint32_t uid;
    std::string payload;
    bool delivered;
  };
  // Bit 13 (0x2000) of the stream word marks an account record. 0x2001 has it and is held back,
  // while 0x0001 and 0x0003 do not and are delivered, even with uid 0 and an empty payload.
  const Case cases[] = {
      {0x2001, 5, "acct", false}, {0x0001, 5, "hello", true}, {0x0003, 0, "", true},
      {0xffff, 6, "x", false},  // bit 13 set as well
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    app.messages.clear();
    rtc::DataStreamPacket p;
    p.uid = c.uid;
    p.streamWord = c.word;
    p.payload = c.payload;
    m.onRecvStreamMessage(p);
    // Fatal on purpose, since the checks below index the first message.
    ASSERT_EQ(app.messages.size(), c.delivered ? 1u : 0u);
    if (c.delivered) {
      EXPECT_EQ(app.messages[0].uid, c.uid);
      EXPECT_EQ(app.messages[0].payload, c.payload);
    }
  }
}

TEST_F(CallManagerStreams, TheConnectionsObserverConsumesOnOne) {
  start();
  rtc::CallManager& m = connect();
  // Captured by reference, so the same observer can first consume a message with 1 and then let
  // the next one through with 0. It sees both messages either way.
  int answer = 1;
  std::vector<std::string> seen;
  context->setDataStreamObserver([&](const rtc::ConnectionInfo& info, uint32_t uid, uint16_t stream,
                                     const char* data, size_t length) {
    seen.push_back(std::string(info.channelId->c_str()) + "/" + std::to_string(info.state) + "/" +
                   std::to_string(uid) + "/" + std::to_string(stream) + "/" +
                   std::string(data, length));
    return answer;
  });
  rtc::DataStreamPacket p;
  p.uid = 9;
  p.streamWord = 0x0004;
  p.payload = "m1";
  m.onRecvStreamMessage(p);
  EXPECT_TRUE(app.messages.empty());
  answer = 0;
  p.payload = "m2";
  m.onRecvStreamMessage(p);
  ASSERT_EQ(app.messages.size(), 1u);
  EXPECT_EQ(app.messages[0].payload, "m2");
  EXPECT_EQ(seen, (std::vector<std::string>{"room/3/9/4/m1", "room/3/9/4/m2"}));
}

TEST_F(CallManagerStreams, TheObserversRecordFollowsTheStateAndTheLocalAccount) {
  start();
  rtc::CallManager& m = connect();
  std::vector<std::string> seen;
  context->setDataStreamObserver([&](const rtc::ConnectionInfo& info, uint32_t, uint16_t,
                                     const char* data, size_t length) {
    seen.push_back(std::to_string(info.state) + "/" + info.localUserId->c_str() + "/" +
                   std::string(data, length));
    return 0;
  });
  rtc::DataStreamPacket p;
  p.uid = 9;
  p.streamWord = 0x0001;
  // Reuses one packet and changes just its payload, so differences between the observed records
  // come from the call's state and account alone.
  auto send = [&](const char* payload) {
    p.payload = payload;
    m.onRecvStreamMessage(p);
  };
  send("a");
  send("b");
  m.reconnectIfConnected(3);
  send("c");
  // From here the record names the account instead of the numeric uid: "42" becomes "carol"
  // without a new join.
  context->getUserAccountManager()->setLocalUser(77, "carol");
  send("d");
  m.changeConnectionState(rtc::kCallConnected, 0);
  send("e");
  context->getUserAccountManager()->reset();
  send("f");
  // After the reset the user id is empty and does not fall back to "42", hence the double slash
  // before f.
  EXPECT_EQ(seen, (std::vector<std::string>{"3/42/a", "3/42/b", "4/42/c", "4/carol/d",
                                            "3/carol/e", "3//f"}));
  EXPECT_EQ(app.messages.size(), 6u);
}

TEST_F(CallManagerStreams, TraceRouteGoesIn15HopPacketsUnderOneReportId) {
  start();
  rtc::CallManager& m = join();
  context->setCid(11);
  m.reportTraceRoute("10.1.2.3", "192.168.1.2", 7, cmHops(31));
  const auto reports = cmTraceReports(controllerLog);
  ASSERT_EQ(reports.size(), 3u);
  // 31 hops are split as 15 + 15 + 1. Each packet repeats the report id and the total of 31, so a
  // receiver can tell which packets belong together and when the set is complete.
  const size_t sizes[] = {15, 15, 1};
  // Runs on across the packets: hop numbers start at 1 and do not restart, so the second packet
  // begins at 16 and the third holds only 31.
  uint32_t number = 1;
  for (size_t i = 0; i < reports.size(); ++i) {
    const auto& r = reports[i];
    EXPECT_EQ(r.reportId, "report-1");
    EXPECT_EQ(r.hopCount, 31u);
    EXPECT_EQ(r.callId, context->callId());
    EXPECT_EQ(r.cid, 11u);
    EXPECT_EQ(r.uid, 42u);
    EXPECT_EQ(r.ipVersion, 4u);
    EXPECT_EQ(r.value, 7u);
    EXPECT_EQ(r.seconds, 1700000000u);
    EXPECT_EQ(r.probesPerHop, 10u);
    EXPECT_EQ(r.tracedAddress, "10.1.2.3");
    EXPECT_EQ(r.localAddress, "192.168.1.2");
    ASSERT_EQ(r.hops.size(), sizes[i]);
    for (const auto& hop : r.hops) EXPECT_EQ(hop.hopNumber, number++);
  }
  const auto& last = reports[2].hops[0];
  EXPECT_EQ(last.addresses, std::vector<std::string>{"10.0.0.30"});
  EXPECT_FLOAT_EQ(last.averageMs, 30.5f);
  EXPECT_FLOAT_EQ(last.maxMs, 9.0f);
  EXPECT_EQ(last.lost, 0u);

  controllerLog.relayPackets.clear();
  // An empty route also uses up no report id, as the next report is still "report-2".
  m.reportTraceRoute("fe80::1", "", 0, {});  // no hops: nothing
  EXPECT_TRUE(controllerLog.relayPackets.empty());
  m.reportTraceRoute("fe80::1", "", 0, {rtc::RouteHop{}});  // a hop without addresses
  const auto v6 = cmTraceReports(controllerLog);
  ASSERT_EQ(v6.size(), 1u);
  // The version follows the traced address: fe80::1 gives 6 although the local address is empty.
  EXPECT_EQ(v6[0].ipVersion, 6u);
  EXPECT_TRUE(v6[0].hops[0].addresses.empty());
  EXPECT_EQ(v6[0].reportId, "report-2");
}

TEST_F(CallManagerStreams, ForwardingReachesItsTargets) {
  start();
  rtc::CallManager& m = join();
  // An empty token is not passed on, so the controller's list holds only the second one.
  m.renewToken("");
  m.renewToken("fresh");
  EXPECT_EQ(controllerLog.tickets, std::vector<std::string>{"fresh"});
  m.sendPeerMessage(rtc::VosPeerMessageRequest{1002, 4, "peer"});
  EXPECT_EQ(controllerLog.peerMessages, std::vector<std::string>{"peer"});
  EXPECT_EQ(controllerLog.peerAddressees, (std::vector<std::pair<uint32_t, uint16_t>>{{1002, 4}}));
  m.sendUsePyxRequest(3);
  EXPECT_EQ(controllerLog.pyxRequests, std::vector<uint32_t>{3});
  EXPECT_EQ(m.changeClientRole(), 0);
  EXPECT_EQ(controllerLog.roleChanges, 1);
  m.setRatioParameter(0.25f);
  float ratio = 0;
  m.getRatioParameter(ratio);
  EXPECT_FLOAT_EQ(ratio, 0.25f);
  m.onStatisticsValue(17);
  ASSERT_NE(m.callStatistics(), nullptr);
  EXPECT_EQ(m.callStatistics()->statisticsValues(), std::vector<uint32_t>{17});
  // The value is both returned and stored, which is why the context's link value is checked right
  // after.
  EXPECT_EQ(m.refreshMinRtt(), 33);
  EXPECT_EQ(context->linkValue(), 33);
  std::string message = "payload";
  EXPECT_EQ(m.sendStreamMessage(1, 0, message), 0);
  ASSERT_EQ(controllerLog.streamMessages.size(), 1u);
}

class CmtResendSender : public rtc::VosResendSender {
 public:
  // Accepts every packet, so the pacing tests depend on the rate factor and the switch, not on the
  // sender.
  bool send(rtc::protocol::VosAudio3RexferPacket&, size_t) override { return true; }
  uint64_t resentBytes() const override { return 0; }
  uint64_t extraCounter() const override { return 0; }
  int channelIndex() const override { return 0; }
};

// The paced audio resend takes its rate factor from the call manager, at
// creation and at every rate update.
TEST_F(CallManagerStreams, TheAudioResendPacerFollowsTheManagersFactor) {
  start();
  rtc::CallManager& m = join();
  rtc::CallVosMediaPort port(*context, m);
  EXPECT_FLOAT_EQ(port.rexferFactor(), 0.65f);
  m.setRatioParameter(0.25f);
  CmtResendSender sender;
  // The uplink is given the sender and the port and uses them while it lives, so both are declared
  // before it and outlive it.
  rtc::HarqUplinkImpl harq(sender, port, true);
  ASSERT_NE(harq.controllerForTest().pacer(), nullptr);
  // 70000 x 0.25 / 1000 is 17.5, and the fraction is dropped. The factor must therefore be set
  // before the uplink is created.
  EXPECT_EQ(harq.controllerForTest().pacer()->rate(), 17);  // 70000 x 0.25 / 1000
  m.setRatioParameter(1.0f);
  harq.updateRate(70000, 0);
  EXPECT_EQ(harq.controllerForTest().pacer()->rate(), 70);
}

// The classic client paces its audio resends only with the switch on.
TEST_F(CallManagerStreams, TheResendSwitchDecidesWhetherResendsArePaced) {
  start();
  rtc::CallManager& m = join();
  rtc::CallVosMediaPort port(*context, m);
  CmtResendSender sender;
  EXPECT_EQ(port.createHarqUplink(sender), nullptr);
  // Turned on after the port was built and still effective: the switch is read at each
  // createHarqUplink call, not when the port is constructed.
  ASSERT_TRUE(commons::setParamBool("che.audio.enable_rexfer_control", store(), true));
  std::unique_ptr<rtc::HarqUplink> uplink = port.createHarqUplink(sender);
  ASSERT_NE(uplink, nullptr);
  auto* paced = dynamic_cast<rtc::HarqUplinkImpl*>(uplink.get());
  ASSERT_NE(paced, nullptr);
  EXPECT_NE(paced->controllerForTest().pacer(), nullptr);
}

class CmtMediaControlSink : public rtc::MediaControlSink {
 public:
  int onMediaControl(const rtc::MediaControlRecord&) override { return 0; }
  int reportRexferTimeMax(uint32_t ms) override {
    maxima.push_back(ms);
    return result;
  }
  std::vector<uint32_t> maxima;
  int result = 0;
};

// Once a second the paced resend's largest resend time goes through the
// call manager to the media-control sink, whose result comes back.
TEST_F(CallManagerStreams, TheResendTimeMaximumReachesTheMediaControlSink) {
  start();
  rtc::CallManager& m = join();
  // Without a sink the report is dropped and counts as success.
  EXPECT_EQ(m.reportRexferTimeMax(5), 0);  // no sink
  CmtMediaControlSink sink;
  context->setMediaControlSink(&sink);
  sink.result = 3;
  EXPECT_EQ(m.reportRexferTimeMax(7), 3);
  sink.result = 0;

  rtc::CallVosMediaPort port(*context, m);
  CmtResendSender sender;
  rtc::HarqUplinkImpl harq(sender, port, true);
  harq.onTimer();  // opens the windows
  timers.advance(1000);
  harq.onTimer();
  // At exactly 1000 ms nothing new is reported. The 7 comes from the direct call above.
  EXPECT_EQ(sink.maxima, std::vector<uint32_t>{7});
  timers.advance(1);
  harq.onTimer();
  // One millisecond later the window is over. The maximum is reported even though nothing was
  // resent, as 0.
  EXPECT_EQ(sink.maxima, (std::vector<uint32_t>{7, 0}));
  // The sink is local to this test while the context belongs to the fixture, so the pointer is
  // taken back before the sink goes out of scope.
  context->setMediaControlSink(nullptr);
}

TEST_F(CallManagerStreams, LocalAccessPointReconnectsOnlyWhenConnected) {
  start();
  rtc::CallManager& m = join();
  std::vector<bool> updates;
  base::SignalReceiver receiver;
  context->callSignals().localApUpdate.connect(&receiver, [&](bool f) { updates.push_back(f); });
  h.events.stateEvents.clear();
  m.applyLocalAccessPoint(true, false);  // connecting: no reconnect
  EXPECT_TRUE(h.events.stateEvents.empty());
  m.onJoinChannelSuccess(0);
  h.events.stateEvents.clear();
  m.applyLocalAccessPoint(true, true);
  EXPECT_EQ(h.events.stateEvents, std::vector<std::string>{"state:4/11"});
  // The update is signalled in both states, also while connecting, and in these two calls it
  // carries the opposite of the second argument.
  EXPECT_EQ(updates, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace zorva::testing
