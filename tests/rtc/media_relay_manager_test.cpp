// The relay manager against a scripted relay worker, on the virtual clock:
// the command flow, queued updates, stops, failures, the heartbeat, the
// worker start-up with its retries and black list, 5xx restarts, network
// changes and the channel's status codes.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fakes/service_log_capture.h"
#include "media_relay_rig.h"

namespace zorva::relay_tests {
namespace {

using namespace zorva::rtc;  // NOLINT: test file
using RelayManager = zorva::rtc::MediaRelayManager;

using namespace zorva::rtc::relay_test;  // NOLINT: test file
using zorva::testing::FakeRelayWorker;

// Drives one relay manager through its whole life on the main queue, with a scripted worker behind
// the link and a clock that tests move by hand. A test acts through execute, inject or a direct
// call, lets the resulting work settle, then compares what came out. Results arrive by separate
// routes: state pairs through the callback into states_, events through recorder_, and the
// commands and allocations the worker side saw through log_. Manager calls go through onMain, so
// an action and its checks share one turn only when they stand in the same lambda.
class MediaRelayManager : public RelayClockFixture {
 protected:
  void SetUp() override {
    RelayClockFixture::SetUp();
    onMain([&] {
      manager_ = std::make_unique<RelayManager>(&signals_, nullptr, scriptedLinkFactory());
      // Each report is appended as a (state, code) pair, so tests compare the whole history and a
      // repeated or extra report shows up as well as a wrong one.
      manager_->setStateCallback([this](int s, int c) { states_.emplace_back(s, c); });
      manager_->setConnectionInfo(relayTestInfo());
    });
  }
  // The manager has to go here rather than in the destructor: states_ is declared after manager_
  // and would be destroyed first, while the manager's callback still points at it.
  void releaseAll() override { manager_.reset(); }

  // Steps as the tests use them: 0 starts or updates, 1 pauses, 2 resumes, 3 stops. The result is
  // the manager's immediate return value, but by the time it is returned the settle has also let
  // prompt worker answers take effect. A result of -99 means the manager's own value was never
  // stored.
  int execute(int step, const RelayRequest& r = RelayRequest{}) {
    int rc = -99;
    onMain([&] { rc = manager_->execute(step, r); });
    settle();
    return rc;
  }
  // Started and running to two destinations.
  void startRunning(const std::vector<std::string>& dests = {"d1", "d2"}) {
    // A failed ASSERT leaves only this helper, or only the lambda it stands in, so the calling
    // test still goes on. The checks pin the starting point the tests rely on: state 2 with the
    // transfer command current.
    ASSERT_EQ(0, execute(0, relayRequestTo(dests)));
    onMain([&] {
      ASSERT_EQ(2u, manager_->relayState());
      ASSERT_EQ(uint32_t{RelayManager::kTransfer}, manager_->currentCommand());
    });
  }
  // Hands the manager a message as if the worker had sent it, whether or not a command asked for
  // it. That is how tests produce stray responses and unsolicited status reports.
  void inject(const FakeRelayWorker::Message& m) {
    onMain([&] { link_->deliverNow(m); });
    settle();
  }
  std::vector<int> events() { return read([&] { return recorder_.events; }); }
  std::vector<std::pair<int, int>> states() { return read([&] { return states_; }); }
  uint32_t command() { return read([&] { return manager_->currentCommand(); }); }

  std::unique_ptr<RelayManager> manager_;
  std::vector<std::pair<int, int>> states_;
};

using StateList = std::vector<std::pair<int, int>>;

// Covers the plain path from start to transfer, then shows that step 0 is read according to the
// current state: the same call that started the relay becomes an update while it runs.
TEST_F(MediaRelayManager, StartRunsThenAStartWhileRunningIsAnUpdateOfTheDestinationsOnly) {
  zorva::testing::ServiceLogCapture logs;
  startRunning();
  EXPECT_EQ((StateList{{1, 0}, {2, 0}}), states());
  // One entry means the first start-up succeeded, with no retry behind the states above.
  EXPECT_EQ((std::vector<std::string>{"convergeAllocateEdge"}), read([&] { return log_->allocations; }));
  EXPECT_EQ((std::vector<int>{4}), events());
  onMain([&] {
    ASSERT_EQ(1u, recorder_.startRequests.size());
    EXPECT_EQ(2, recorder_.startRequests[0].channelCount);
    EXPECT_EQ("d1,d2,", recorder_.startRequests[0].destChannel);
    ASSERT_EQ(1u, recorder_.startResponses.size());
    EXPECT_EQ(0, recorder_.startResponses[0].requestSuccess);
  });

  // The worker reports the channels joined: event 2, then 3 once both are.
  inject(FakeRelayWorker::sourceJoined());
  // With two destinations, d1 alone gives event 2, and d2 completes the set and gives 3. The audio
  // report then adds 6, so the full history is 4, 2, 3, 6.
  inject(FakeRelayWorker::destJoined("d1"));
  EXPECT_EQ((std::vector<int>{4, 2}), events());
  inject(FakeRelayWorker::destJoined("d2"));
  inject(FakeRelayWorker::audioReceived());
  EXPECT_EQ((std::vector<int>{4, 2, 3, 6}), events());

  // A second start: the source is ignored, the destinations are updated.
  RelayRequest again = relayRequestTo({"d1", "d3"});
  // A changed source name makes the rule visible: the update must still carry "src", as checked
  // below.
  again.source.channelName = "elsewhere";
  ASSERT_EQ(0, execute(0, again));
  onMain([&] {
    const auto& cmds = log_->worker.commands();
    ASSERT_EQ("UpdateMediaRelay", cmds.back().name);
    // The first command recorded is the start. It is compared with the last one, the update, to
    // show which fields change between them and which stay.
    const auto& start = cmds[0];
    ASSERT_EQ("StartMediaRelay", start.name);
    cJSON* s = cJSON_Parse(start.json.c_str());
    cJSON* u = cJSON_Parse(cmds.back().json.c_str());
    const cJSON* sr = cJSON_GetObjectItem(s, "clientRequest");
    const cJSON* ur = cJSON_GetObjectItem(u, "clientRequest");
    // Only the start asks for an allocation; the update works on the relay that already exists,
    // which is also why both carry relay id 1.
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItem(s, "allocate")));
    EXPECT_TRUE(cJSON_IsFalse(cJSON_GetObjectItem(u, "allocate")));
    EXPECT_EQ(1, cJSON_GetObjectItem(sr, "channelRelayId")->valueint);
    EXPECT_EQ(1, cJSON_GetObjectItem(ur, "channelRelayId")->valueint);
    EXPECT_STREQ("src", cJSON_GetObjectItem(ur, "channelName")->valuestring);
    EXPECT_STREQ("77", cJSON_GetObjectItem(ur, "uid")->valuestring);
    // The update lists the complete new set, d1 and d3, not just the difference from d1 and d2.
    EXPECT_EQ(2, cJSON_GetArraySize(cJSON_GetObjectItem(ur, "destChannelInfos")));
    // The items read above point into these trees, so the trees are freed only after the last
    // check that uses them.
    cJSON_Delete(s);
    cJSON_Delete(u);
    EXPECT_EQ(uint32_t{RelayManager::kTransfer}, manager_->currentCommand());
  });
  EXPECT_EQ(7, events().back());
  // The start and the update were logged with their secrets masked.
  EXPECT_EQ(1, logs.count("[clientRequest] (start media relay)"));
  EXPECT_EQ(1, logs.count("[clientRequest] (update media relay)"));
  EXPECT_EQ(1, logs.count("update channel info: srcChannel src, srcToken s****t"));
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(std::string::npos, line.find("source-token-secret")) << line;
    EXPECT_EQ(std::string::npos, line.find("dest-token")) << line;
  }
}

// Updates made while a reconnect is under way.
TEST_F(MediaRelayManager, UpdatesDuringAReconnectAreQueuedReplacedOrCancelled) {
  // One call to execute during the reconnect and what must hold right after it. The pending names
  // are listed in the map's order, not in the order the request gave them.
  struct Step {
    std::vector<std::string> dests;
    int rc;
    bool pending;
    std::vector<std::string> pendingNames;
    int lastEvent;  // -1: none sent by this step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> sentAfterReconnect;  // destinations of the update sent, or none
  };
  // The queue holds one set, and a new request is compared with it first. With d1,d3 queued,
  // asking for d1,d3 again gives -5 and event 9 and leaves the queue alone. Asking for d2,d1
  // matches the running set d1,d2, so the queued update is dropped, event 7 is sent and nothing
  // goes to the worker later.
  const std::vector<Case> cases = {
      {"queued", {{{"d1", "d2", "d3"}, 0, true, {"d1", "d2", "d3"}, -1}}, {"d1", "d2", "d3"}},
      {"replaced",
       {{{"d1", "d2", "d3"}, 0, true, {"d1", "d2", "d3"}, -1},
        {{"d1", "d4"}, 0, true, {"d1", "d4"}, -1}},
       {"d1", "d4"}},
      {"same as pending",
       {{{"d1", "d3"}, 0, true, {"d1", "d3"}, -1}, {{"d1", "d3"}, -5, true, {"d1", "d3"}, 9}},
       {"d1", "d3"}},
      {"back to current",
       {{{"d1", "d3"}, 0, true, {"d1", "d3"}, -1}, {{"d2", "d1"}, 0, false, {}, 7}},
       {}},
      {"nothing pending, same set", {{{"d1", "d2"}, -5, false, {}, 9}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Leaving comes before the clearing because it sends stop commands of its own, which would
    // otherwise stay in this case's record. The scripted true keeps the reconnect unanswered,
    // which holds the manager in that phase while the steps run.
    onMain([&] {
      manager_->onLeaveChannel();
      log_->worker.clear();
      recorder_.events.clear();
      log_->worker.script("ReconnectMediaRelay", {200, 0, true});
    });
    startRunning();
    // A network change between connected types puts the manager in reconnect.
    onMain([&] { manager_->onNetworkChanged(false, 1, 2); });
    settle();
    // The steps mean nothing outside this phase: with the reconnect over, an update would be sent
    // at once instead of queued.
    ASSERT_EQ(uint32_t{RelayManager::kReconnect}, command());
    ASSERT_EQ(1u, sentCount("ReconnectMediaRelay"));
    for (const Step& s : c.steps) {
      const size_t eventsBefore = events().size();
      EXPECT_EQ(s.rc, execute(0, relayRequestTo(s.dests)));
      onMain([&] {
        EXPECT_EQ(s.pending, manager_->pendingUpdate());
        std::vector<std::string> names;
        for (const auto& [k, d] : manager_->pendingDestinations()) names.push_back(k);
        EXPECT_EQ(s.pendingNames, names);
        if (s.lastEvent < 0) {
          EXPECT_EQ(eventsBefore, recorder_.events.size());
        } else {
          ASSERT_FALSE(recorder_.events.empty());
          EXPECT_EQ(s.lastEvent, recorder_.events.back());
        }
      });
    }
    // However many steps ran, none may have reached the worker before the reconnect is answered.
    EXPECT_EQ(0u, sentCount("UpdateMediaRelay"));
    // The reconnect response sends the queued update, if any.
    inject(FakeRelayWorker::response("ReconnectMediaRelay", 200, 0));
    onMain([&] {
      const size_t n = log_->worker.count("UpdateMediaRelay");
      // At most one update goes out even after two queued requests, since the later one replaced
      // the earlier. Sending it makes its set the current one and empties the queue.
      ASSERT_EQ(c.sentAfterReconnect.empty() ? 0u : 1u, n);
      if (n == 1) {
        std::vector<std::string> names;
        for (const auto& [k, d] : manager_->destinations()) names.push_back(k);
        EXPECT_EQ(c.sentAfterReconnect, names);
        EXPECT_FALSE(manager_->pendingUpdate());
      }
    });
  }
}

// The queued set d1,d2,d3 belongs to a relay that has ended. If it survived the reset, the start
// to e1 could be followed by an update to the old destinations.
TEST_F(MediaRelayManager, AnUpdateQueuedBeforeTheRelayEndedIsForgottenByTheNextStart) {
  onMain([&] { log_->worker.script("ReconnectMediaRelay", {200, 0, true}); });
  startRunning();
  onMain([&] { manager_->onNetworkChanged(false, 1, 2); });
  settle();
  ASSERT_EQ(0, execute(0, relayRequestTo({"d1", "d2", "d3"})));
  ASSERT_TRUE(read([&] { return manager_->pendingUpdate(); }));
  onMain([&] { manager_->onLeaveChannel(); });
  settle();
  ASSERT_EQ(0, execute(0, relayRequestTo({"e1"})));
  // Two starts, one for each relay, show that the second execute began afresh and was not taken
  // for an update.
  EXPECT_EQ(2u, sentCount("StartMediaRelay"));
  EXPECT_EQ(0u, sentCount("UpdateMediaRelay"));
  onMain([&] {
    ASSERT_EQ(1u, manager_->destinations().size());
    EXPECT_EQ("e1", manager_->destinations().begin()->first);
  });
}

// The comparison goes by destination names alone. Here both the order and the tokens differ from
// the running set, and the request still counts as no change.
TEST_F(MediaRelayManager, ATokenOnlyUpdateIsRefusedWithEvent9) {
  startRunning();
  EXPECT_EQ(-5, execute(0, relayRequestTo({"d2", "d1"}, "another-token")));
  EXPECT_EQ(9, events().back());
  EXPECT_EQ(0u, sentCount("UpdateMediaRelay"));
}

TEST_F(MediaRelayManager, StopsOnceAndASecondStopOnlyLogs) {
  zorva::testing::ServiceLogCapture logs;
  startRunning();
  // Without an answer the first stop stays open, so the second execute meets it in flight instead
  // of finding an idle manager.
  onMain([&] { log_->worker.script("StopMediaRelay", {200, 0, true}); });
  EXPECT_EQ(0, execute(3));
  EXPECT_EQ(0, execute(3));
  EXPECT_EQ(1, logs.count("stop media relay already fired"));
  // Three copies of one stop, sharing one request id.
  onMain([&] {
    std::vector<int64_t> ids;
    for (const auto& c : log_->worker.commands()) {
      if (c.name == "StopMediaRelay") ids.push_back(c.requestId);
    }
    ASSERT_EQ(3u, ids.size());
    // The shared id marks the copies as one request; a new id per copy would make them three
    // separate stops.
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(ids[0], ids[2]);
    EXPECT_EQ(ids[0], static_cast<int64_t>(manager_->stopRequestId()));
  });
  // Unanswered: resent at the deadline with a new request id, not before.
  advance(2999);
  // One millisecond before the 3000 ms deadline only the first three copies exist. The next
  // advance brings the total to six.
  EXPECT_EQ(3u, sentCount("StopMediaRelay"));
  advance(1);
  onMain([&] {
    std::vector<int64_t> ids;
    for (const auto& c : log_->worker.commands()) {
      if (c.name == "StopMediaRelay") ids.push_back(c.requestId);
    }
    ASSERT_EQ(6u, ids.size());
    // Indexes 0 to 2 are the first round and 3 to 5 the resend, so comparing 0 with 3 checks the
    // new id and 3 with 5 checks that the second round shares one.
    EXPECT_NE(ids[0], ids[3]);
    EXPECT_EQ(ids[3], ids[5]);
  });
  // Answered: state 0, reset; the later copies' answers meet an idle manager.
  onMain([&] { log_->worker.script("StopMediaRelay", {200, 0, false}); });
  // The next resend falls due after another 3000 ms, and this time the worker answers it. Three
  // copies bring three answers, yet (0, 0) may appear only once.
  advance(3000);
  EXPECT_EQ((StateList{{1, 0}, {2, 0}, {0, 0}}), states());
  EXPECT_EQ(0u, command());
  EXPECT_TRUE(read([&] { return manager_->needEstablishConnect(); }));
  // Logs never carry the source or destination tokens.
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(std::string::npos, line.find("source-token-secret")) << line;
    EXPECT_EQ(std::string::npos, line.find("dest-token")) << line;
    EXPECT_EQ(std::string::npos, line.find("app-0123456789")) << line;
  }
}

// With no worker available the relay stays in state 1, so there is nobody to send a stop to. The
// manager must go idle by itself and cancel the pending start-up timer.
TEST_F(MediaRelayManager, AStopWhileConnectingResetsAndReportsIdleWithoutARequest) {
  onMain([&] { log_->workerAvailable = false; });
  ASSERT_EQ(0, execute(0, relayRequestTo({"d1"})));
  EXPECT_EQ(0, execute(3));
  EXPECT_EQ((StateList{{1, 0}, {0, 0}}), states());
  EXPECT_EQ(0u, sentCount("StopMediaRelay"));
  EXPECT_EQ(0u, command());
  // Nothing is left armed: no further start-up attempt.
  advance(10000);
  EXPECT_EQ(1u, read([&] { return log_->allocations.size(); }));
}

TEST_F(MediaRelayManager, A501StatusReconnectsSwallowsTheNextStateAndRestarts) {
  startRunning();
  onMain([&] {
    // The reconnect is left unanswered so that its reply cannot end the recovery before the
    // restart does. Clearing the events makes the empty list at the end cover just the recovery.
    log_->worker.script("ReconnectMediaRelay", {200, 0, true});
    recorder_.events.clear();
  });
  // Checked in the same main-queue turn: the restart is due at once.
  onMain([&] {
    // After settle the restart would already have run and cleared outOfSync, so the in-between
    // values can only be seen inside this lambda.
    link_->deliverNow(FakeRelayWorker::internalError());
    EXPECT_EQ(1u, log_->worker.count("ReconnectMediaRelay"));
    EXPECT_TRUE(manager_->outOfSync());
    EXPECT_EQ(1u, manager_->serverErrorRetryCount());
  });
  // The restart (after 0 ms) opens a new worker and starts again; that
  // start's state change reaches nobody, and its event neither.
  settle();
  onMain([&] {
    EXPECT_EQ(2u, log_->allocations.size());
    EXPECT_EQ(2u, log_->worker.count("StartMediaRelay"));
    // The flag lasts for one recovery. The restarted start has used it up, and later state changes
    // are reported again.
    EXPECT_FALSE(manager_->outOfSync());
    EXPECT_EQ(uint32_t{RelayManager::kTransfer}, manager_->currentCommand());
  });
  EXPECT_EQ((StateList{{1, 0}, {2, 0}}), states());
  EXPECT_TRUE(events().empty());
}

// The relay was never paused, yet the response is handled like any successful one: state (2, 0)
// and event 4 are each reported a second time.
TEST_F(MediaRelayManager, AResumeResponseWhileTransferringStillReportsRunning) {
  startRunning();
  inject(FakeRelayWorker::response("ResumeMediaRelay", 200, 0));
  EXPECT_EQ((StateList{{1, 0}, {2, 0}, {2, 0}}), states());
  EXPECT_EQ((std::vector<int>{4, 4}), events());
}

TEST_F(MediaRelayManager, ThirtyPingsWithoutAPongFailWithError2AndNoStopRequest) {
  startRunning();
  onMain([&] { log_->worker.setAnswerPings(false); });
  // Pings every 2000 ms from readiness; the 31st tick finds 30 unanswered.
  advance(60000);
  // Ticks at 2000, 4000 and so on up to 60000 ms make 30 pings. The limit is tested on the next
  // tick, at 62000 ms, which is 60000 + 1999 + 1.
  EXPECT_EQ(30u, sentCount("ping"));
  EXPECT_EQ(2u, states().size());
  advance(1999);
  EXPECT_EQ(2u, states().size());
  advance(1);
  EXPECT_EQ((StateList{{1, 0}, {2, 0}, {3, 2}}), states());
  EXPECT_EQ(0u, sentCount("StopMediaRelay"));
  EXPECT_EQ(0u, command());
  onMain([&] {
    ASSERT_FALSE(recorder_.states.empty());
    EXPECT_EQ(3, recorder_.states.back().state);
    EXPECT_EQ(2, recorder_.states.back().code);
  });
}

TEST_F(MediaRelayManager, PongsKeepTheRelayAlive) {
  startRunning();
  advance(200000);
  // 200000 ms at one ping per 2000 ms gives 100, well past the point where 30 unanswered ones
  // would have ended the relay.
  EXPECT_EQ(100u, sentCount("ping"));
  EXPECT_EQ(2u, states().size());
}

// Once the relay runs, the worker is made unavailable, so no restart reaches readiness between the
// errors.
TEST_F(MediaRelayManager, AFifth5xxBeforeAWorkerIsReadyIsAbsorbed) {
  startRunning();
  onMain([&] { log_->workerAvailable = false; });
  // The value doubles from 1 to 8 and then stays: the fifth error leaves it at 8 and reports no
  // failure.
  const std::vector<uint32_t> counts = {1, 2, 4, 8, 8};
  for (size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(i);
    onMain([&] {
      link_->deliverNow(FakeRelayWorker::response("StartMediaRelay", 503, 0));
      EXPECT_EQ(counts[i], manager_->serverErrorRetryCount());
    });
    settle();
  }
  // No failure was reported for any of them.
  EXPECT_EQ((StateList{{1, 0}, {2, 0}}), states());
}

TEST_F(MediaRelayManager, ResponseErrorsOutside5xxFailWithError1) {
  struct Case {
    const char* name;
    FakeRelayWorker::Message message;
    int code;  // 0: no failure
  };
  // Failures come from a code other than 200, from results 1 and 3, or from a bad status. A code
  // sent as text reads as 0, so "200" in quotes fails too. Messages that cannot be parsed, lack
  // the inner object or have an unknown type or command change nothing, even with code 500. Result
  // 2 is absent because it restarts the worker, which a later test covers.
  const std::vector<Case> cases = {
      {"code 404", FakeRelayWorker::response("StartMediaRelay", 404, 0), 1},
      {"code as text", {"serverResponse", R"({"code":"200","serverResponse":{"command":"StartMediaRelay"}})"}, 1},
      {"result 1", FakeRelayWorker::response("UpdateMediaRelay", 200, 1), 1},
      {"result 3", FakeRelayWorker::response("UpdateMediaRelay", 200, 3), 1},
      {"status state", FakeRelayWorker::status("SetDestChannelStatus", 200, 4, "d1"), 1},
      {"src token expired", FakeRelayWorker::tokenExpired(true), 10},
      {"dest token expired", FakeRelayWorker::tokenExpired(false), 11},
      {"not json", {"serverResponse", "<html>"}, 0},
      {"no inner object", {"serverResponse", R"({"code":200})"}, 0},
      {"unknown command", FakeRelayWorker::response("FlyMediaRelay", 200, 0), 0},
      {"unknown type", {"serverGossip", R"({"code":500})"}, 0},
      {"long reason", {"serverStatus", "{\"code\":200,\"reason\":\"" + std::string(65536, 'r') + "\"}"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The states are cleared after leaving, so anything the leave reports is dropped as well and
    // each case starts from an empty history.
    onMain([&] {
      manager_->onLeaveChannel();
      states_.clear();
    });
    startRunning();
    inject(c.message);
    if (c.code == 0) {
      EXPECT_EQ((StateList{{1, 0}, {2, 0}}), states());
    } else {
      EXPECT_EQ((StateList{{1, 0}, {2, 0}, {3, c.code}}), states());
    }
  }
}

// Unlike results 1 and 3 this one is not reported as a failure: the relay is stopped with the
// usual three copies and brought up again on a second allocation.
TEST_F(MediaRelayManager, ResultTwoStopsAndRestartsTheWorker) {
  startRunning();
  inject(FakeRelayWorker::response("UpdateMediaRelay", 200, 2));
  onMain([&] {
    // Stop sent (and answered), then the worker is restarted and started.
    EXPECT_EQ(3u, log_->worker.count("StopMediaRelay"));
    EXPECT_EQ(2u, log_->allocations.size());
    EXPECT_EQ(2u, log_->worker.count("StartMediaRelay"));
  });
}

TEST_F(MediaRelayManager, NetworkChangesReconnectAtOnceOrWaitForTheLossTimeout) {
  startRunning();
  onMain([&] { recorder_.events.clear(); });
  // Between connected types: event 0, a new start-up, and the same worker
  // is asked to reconnect.
  onMain([&] { manager_->onNetworkChanged(false, 1, 2); });
  settle();
  onMain([&] {
    EXPECT_EQ(2u, log_->allocations.size());
    EXPECT_EQ(1u, log_->worker.count("ReconnectMediaRelay"));
    // The start count stays at 1: after the new start-up the relay is resumed by the reconnect
    // command and not begun again.
    EXPECT_EQ(1u, log_->worker.count("StartMediaRelay"));
    EXPECT_EQ(uint32_t{RelayManager::kTransfer}, manager_->currentCommand());
  });
  EXPECT_EQ((std::vector<int>{0, 1, 4}), events());
  EXPECT_EQ((StateList{{1, 0}, {2, 0}, {2, 0}}), states());

  // To a type outside 1-6: nothing until 300 s have passed.
  onMain([&] { manager_->onNetworkChanged(true, 2, 0); });
  settle();
  EXPECT_EQ(2u, read([&] { return log_->allocations.size(); }));
  EXPECT_EQ(0, events().back());
  // The relay still stands here, far beyond the 62000 ms at which a silent heartbeat would fail
  // it. The failure in the next millisecond is therefore the loss timeout's.
  advance(299999);
  EXPECT_EQ(3u, states().size());
  advance(1);
  EXPECT_EQ((std::pair<int, int>{3, 2}), states().back());
  EXPECT_EQ(0u, command());
}

TEST_F(MediaRelayManager, StartUpRetriesSwitchMessageAndBlackListEveryThirdFailure) {
  onMain([&] { log_->workerAvailable = false; });
  ASSERT_EQ(0, execute(0, relayRequestTo({"d1"})));
  // Start-ups run at 0, 2000, 4000, 6000 and 8000 ms. The third failure, at 6000 ms, switches the
  // message and adds the one black list entry; a sixth failure never comes.
  for (int i = 0; i < 4; ++i) advance(2000);
  onMain([&] {
    EXPECT_EQ((std::vector<std::string>{"convergeAllocateEdge", "convergeAllocateEdge",
                                        "convergeAllocateEdge", "allocateEdge", "allocateEdge"}),
              log_->allocations);
    EXPECT_EQ(1, log_->blackListed);
  });
  EXPECT_EQ((StateList{{1, 0}}), states());
  // The fifth start-up gets its full 2000 ms as well, so the relay fails at 10000 ms and not when
  // the attempt is made.
  advance(1999);
  EXPECT_EQ((StateList{{1, 0}}), states());
  advance(1);
  EXPECT_EQ((StateList{{1, 0}, {3, 2}}), states());
  EXPECT_EQ(0u, command());
  advance(10000);
  EXPECT_EQ(5u, read([&] { return log_->allocations.size(); }));
}

// Readiness normally triggers the start command, so one that arrives late must respect the stop
// already sent. The command remains the transfer one because that stop is still unanswered.
TEST_F(MediaRelayManager, AWorkerReadyAfterAStopStartsNothing) {
  startRunning();
  onMain([&] { log_->worker.script("StopMediaRelay", {200, 0, true}); });
  EXPECT_EQ(0, execute(3));
  onMain([&] { link_->readyNow(); });
  settle();
  EXPECT_EQ(1u, sentCount("StartMediaRelay"));
  EXPECT_EQ(uint32_t{RelayManager::kTransfer}, command());
}

TEST_F(MediaRelayManager, OnlyLinkTroubleCodesRestartTheWorker) {
  struct Case {
    int code;
    bool restarts;
  };
  const std::vector<Case> cases = {{1, true},   {2, true},   {3, false},  {4, true},  {5, true},
                                   {6, false},  {7, true},   {8, false},  {9, false}, {10, false},
                                   {11, false}, {12, false}, {13, false}, {14, false}, {15, true},
                                   {16, false}, {1000, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    onMain([&] { manager_->onLeaveChannel(); });
    startRunning();
    // Counted anew in each case because every start adds its own allocation to the running total.
    const size_t before = read([&] { return log_->allocations.size(); });
    onMain([&] {
      link_->codeNow(c.code);
      // Checked in the same turn as the code, which shows that the restart begins directly and
      // does not wait for a timer.
      EXPECT_EQ(before + (c.restarts ? 1 : 0), log_->allocations.size());
      // A restart begins a new start-up, which forgets the code.
      EXPECT_EQ(c.restarts ? 6 : c.code, manager_->lastWorkerManagerCode());
      if (c.restarts) {
        EXPECT_EQ(uint32_t{RelayManager::kReconnect}, manager_->currentCommand());
      }
    });
    // Lets a restarted worker finish coming up before the next case leaves the channel.
    settle();
  }
}

// Each start-up's link is refused at once (code 2), long before the 2 s
// start-up timer could count the attempt: the restarts run out all the
// same, and the relay fails with the link's error instead of retrying for
// ever.
TEST_F(MediaRelayManager, AWorkerThatRefusesEveryLinkFailsOnceTheStartUpsRunOut) {
  onMain([&] { log_->workerAvailable = false; });
  ASSERT_EQ(0, execute(0, relayRequestTo({"d1"})));
  // The loop normally ends at the second state report. The bound of 20 only keeps a manager that
  // retries for ever from hanging the test.
  for (int refused = 0; refused < 20 && states().size() < 2; ++refused) {
    onMain([&] { link_->codeNow(2); });
    settle();
  }
  EXPECT_EQ((StateList{{1, 0}, {3, 2}}), states());
  // The total includes the start-up made by execute itself. It is higher than the 5 allowed to a
  // worker that merely stays silent.
  EXPECT_EQ(15u, read([&] { return log_->allocations.size(); })) << "the reconnect's 15 start-ups";
  EXPECT_EQ(0u, sentCount("StopMediaRelay")) << "no worker to stop";
  EXPECT_EQ(0u, command());
  // Nothing is left running: no later start-up.
  advance(10000);
  EXPECT_EQ(15u, read([&] { return log_->allocations.size(); }));
}

TEST_F(MediaRelayManager, PauseAndResumeSendTheirCommandsAndEvents) {
  startRunning();
  EXPECT_EQ(0, execute(1));
  EXPECT_TRUE(read([&] { return manager_->paused(); }));
  EXPECT_EQ(0, execute(1));  // already paused: nothing sent
  EXPECT_EQ(1u, sentCount("PauseMediaRelay"));
  EXPECT_EQ(0, execute(2));
  EXPECT_FALSE(read([&] { return manager_->paused(); }));
  // The pause gives 12. The resume gives 14 and then 4, together with a second (2, 0), because the
  // relay is reported running again.
  EXPECT_EQ((std::vector<int>{4, 12, 14, 4}), events());
  // An unanswered pause times out with event 13 and changes no state.
  onMain([&] { log_->worker.script("PauseMediaRelay", {200, 0, true}); });
  EXPECT_EQ(0, execute(1));
  // The pause has the same 3000 ms deadline as a stop, but passing it only produces an event and
  // leaves the relay running.
  advance(2999);
  EXPECT_EQ(4, events().back());
  advance(1);
  EXPECT_EQ(13, events().back());
  EXPECT_EQ((StateList{{1, 0}, {2, 0}, {2, 0}}), states());
}

TEST_F(MediaRelayManager, LeavingTheChannelSendsOneStopAndResets) {
  startRunning();
  onMain([&] { manager_->onLeaveChannel(); });
  onMain([&] {
    // One stop again means three copies. The checks come before settle: leaving resets the manager
    // without waiting for further work to run.
    EXPECT_EQ(3u, log_->worker.count("StopMediaRelay"));
    EXPECT_EQ(0u, manager_->currentCommand());
    EXPECT_EQ(0u, manager_->channelRelayId());
    EXPECT_TRUE(manager_->needEstablishConnect());
  });
  settle();
  // The next start opens a new worker with relay id 1 again.
  ASSERT_EQ(0, execute(0, relayRequestTo({"d9"})));
  onMain([&] {
    EXPECT_EQ(2u, log_->allocations.size());
    EXPECT_EQ(1u, manager_->channelRelayId());
  });
}

}  // namespace
}  // namespace zorva::relay_tests
