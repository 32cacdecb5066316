// What a connection reaches its call through: the call context's side of the
// connection's operations, with a real call manager over a recording
// edge-server controller. Timers are manual; no network.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "call_events_doubles.h"
#include "call_harness.h"
#include "call_manager_doubles.h"
#include "call_media_doubles.h"
#include "rtc/call/call_manager.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/call/user_account_manager.h"
#include "rtc/stats/call_stats_host.h"
#include "service/call_context_operations.h"

namespace zorva::testing {
namespace {

// The recording controller, with the media packets (control broadcasts)
// kept as well.
class ConnOpsController : public ControllerDouble {
 public:
  ConnOpsController(ControllerLog& log, std::vector<std::string>& media)
      : ControllerDouble(log), media_(media) {}
  void sendMediaPacket(const std::string& packet) override { media_.push_back(packet); }

 private:
  std::vector<std::string>& media_;
};

class CallContextConnectionOps : public ::testing::Test {
 protected:
  CallContextConnectionOps()
      : harness_(CallHarnessOptions{}, [this](rtc::CallContextServices& s) {
          s.createCallManager = [this](rtc::CallContext& context) {
            rtc::CallManagerServices ms;
            ms.createController = [this](rtc::CallManager&, rtc::CallVosController::TouchFunction,
                                         rtc::CallVosController::TimedOutFunction) {
              return std::make_shared<ConnOpsController>(controllerLog_, mediaPackets_);
            };
            ms.sessions = &sessions_;
            ms.statsEnvironment = &stats_;
            ms.createTimer = [this](std::function<void()> cb, uint32_t ms2) {
              return timers_.make(std::move(cb), ms2);
            };
            ms.callEnded = [](const rtc::CallInfoSnapshot&) {};
            ms.keepLeaveRecord = [](const std::string&, uint32_t, uint32_t,
                                    base::LeaveSenderList, base::LeaveSenderList, uint16_t) {};
            ms.eventsEnvironment = &eventsEnv_;
            ms.createAssembler = [this](size_t) {
              auto assembler = std::make_unique<rtc::media_doubles::ManualAssembler>();
              assembler_ = assembler.get();
              return assembler;
            };
            auto manager = std::make_unique<rtc::CallManager>(context, std::move(ms));
            manager_ = manager.get();
            return manager;
          };
        }) {}

  rtc::ICallContextOperations& ops() { return *harness_.context->operations(); }

  static rtc::JoinChannelRequest request(const std::string& account, bool stringMode = false) {
    rtc::JoinChannelRequest r;
    r.joinStartTime = 1234;
    r.key = "token-a";
    r.channelName = "room";
    r.info = "info";
    r.userAccount = account;
    r.stringUidMode = stringMode;
    return r;
  }

  ControllerLog controllerLog_;
  std::vector<std::string> mediaPackets_;
  SessionMarkersDouble sessions_;
  FakeStatsEnvironment stats_;
  ClockTimers timers_;
  EventsEnvironmentDouble eventsEnv_;
  rtc::CallManager* manager_ = nullptr;
  rtc::media_doubles::ManualAssembler* assembler_ = nullptr;
  CallHarness harness_;
};

TEST_F(CallContextConnectionOps, JoinCommandBeginsTheCallWithTheConnectionsValues) {
  ASSERT_EQ(0, ops().joinChannel(request("42")));
  rtc::CallContext& call = *harness_.context;
  EXPECT_TRUE(ops().inCall());
  EXPECT_TRUE(ops().hasCallManager());
  EXPECT_EQ(call.channelName(), "room");
  EXPECT_EQ(call.tokenText(), "token-a");
  EXPECT_EQ(call.infoText(), "info");
  EXPECT_EQ(call.joinStartTick(), 1234u);
  EXPECT_EQ(call.getLocalUid(), 42u);
  // The call manager took the join: the application hears "connecting".
  EXPECT_EQ(harness_.events.stateEvents, std::vector<std::string>{"state:2/0"});

  // A second join while in the call is refused and changes nothing.
  EXPECT_EQ(-17, ops().joinChannel(request("43")));
  EXPECT_EQ(call.getLocalUid(), 42u);

  EXPECT_EQ(0, ops().leaveChannel());
  EXPECT_FALSE(ops().inCall());
  EXPECT_FALSE(ops().hasCallManager());
  EXPECT_EQ(harness_.events.stateEvents.back(), "state:1/5");
}

TEST_F(CallContextConnectionOps, RefusedJoinCommandsLeaveTheCallIdle) {
  struct Case {
    const char* name;
    std::string key;
    std::string channel;
    int expected;
  };
  const Case cases[] = {
      {"no token", "", "room", -101},
      {"no channel", "token-a", "", -102},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::JoinChannelRequest r = request("42");
    r.key = c.key;
    r.channelName = c.channel;
    EXPECT_EQ(c.expected, ops().joinChannel(r));
    EXPECT_FALSE(ops().inCall());
    EXPECT_FALSE(ops().hasCallManager());
  }
  EXPECT_TRUE(harness_.events.stateEvents.empty());
}

TEST_F(CallContextConnectionOps, TokenRenewalReachesTheEdgeControllerOnlyInACall) {
  ops().renewToken("token-early");
  EXPECT_TRUE(controllerLog_.tickets.empty());

  ASSERT_EQ(0, ops().joinChannel(request("42")));
  std::vector<std::string> requested;
  base::SignalReceiver receiver;
  harness_.context->callSignals().renewTokenRequested.connect(
      &receiver, [&](const std::string& t) { requested.push_back(t); });
  ops().renewToken("");
  ops().renewToken("token-b");
  EXPECT_EQ(controllerLog_.tickets, std::vector<std::string>{"token-b"});
  EXPECT_EQ(requested, std::vector<std::string>{"token-b"});
  EXPECT_EQ(harness_.context->tokenText(), "token-b");
}

TEST_F(CallContextConnectionOps, SendsReachTheCallManagerOnlyDuringACall) {
  std::string message = "early";
  EXPECT_EQ(-7, ops().sendStreamMessage(0x8001, 1, message));
  ops().sendPeerMessage(rtc::PeerMessageRecord{5, 7, "", "peer"});
  ops().sendControlBroadcastPacket("control");
  EXPECT_TRUE(controllerLog_.peerMessages.empty());
  EXPECT_TRUE(mediaPackets_.empty());

  ASSERT_EQ(0, ops().joinChannel(request("42")));
  message = "hello";
  EXPECT_EQ(0, ops().sendStreamMessage(0xC001, 1, message));
  ASSERT_EQ(controllerLog_.streamMessages.size(), 1u);
  EXPECT_EQ(controllerLog_.streamMessages[0].payload, "hello");
  EXPECT_EQ(controllerLog_.streamMessages[0].streamWord, 0xC001);
  ops().sendPeerMessage(rtc::PeerMessageRecord{5, 7, "", "peer"});
  EXPECT_EQ(controllerLog_.peerMessages, std::vector<std::string>{"peer"});
  // The record's uid is the addressee.
  EXPECT_EQ(controllerLog_.peerAddressees, (std::vector<std::pair<uint32_t, uint16_t>>{{5, 7}}));
  // A control broadcast has no edge message to travel in: it reaches the
  // call manager and goes no further, never onto the edge link unframed.
  ops().sendControlBroadcastPacket("control");
  EXPECT_TRUE(mediaPackets_.empty());
  auto* manager = dynamic_cast<rtc::CallManager*>(harness_.context->getCallManager());
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(manager->droppedControlBroadcasts(), 1u);
  EXPECT_EQ(ops().callClientRole(), harness_.context->clientRole());
}

TEST_F(CallContextConnectionOps, AudioFramesGoToTheCallsUplinkAssembler) {
  auto frame = std::make_shared<rtc::SAudioFrame>();
  frame->payload.assign(40, 'a');
  ops().sendAudioFrame(frame);  // no call: nowhere to go
  EXPECT_EQ(assembler_, nullptr);

  harness_.context->adoptClientRole(1);
  ASSERT_EQ(0, ops().joinChannel(request("42")));
  ASSERT_NE(assembler_, nullptr);
  // The local user publishes its audio.
  ops().onAudioHasPublishedStream(true);
  ops().sendAudioFrame(frame);
  ops().sendAudioFrame(nullptr);
  EXPECT_EQ(assembler_->packets, 1);
  EXPECT_EQ(assembler_->produced, 40u + 13u);
}

TEST_F(CallContextConnectionOps, EncryptionGoesThroughTheCallParameters) {
  struct Case {
    const char* name;
    int mode;
    std::string key;
    int expected;
    bool enabledAfter;
  };
  const Case cases[] = {
      {"mode outside 1 to 8", 0, "key", -4, false},
      {"no key", 1, "", -2, false},
      {"mode 1 with a key", 1, "key", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rtc::EncryptionSettings config;
    config.encryptionMode = c.mode;
    config.encryptionKey = c.key;
    EXPECT_EQ(c.expected, ops().setEncryption(true, config));
    EXPECT_EQ(c.enabledAfter, ops().encryptionEnabled());
  }
  EXPECT_EQ(ops().publicParameters(),
            static_cast<commons::ParameterAccessor*>(&harness_.context->getCallParameters()));
  rtc::EncryptionSettings off;
  off.encryptionMode = 1;
  EXPECT_EQ(0, ops().setEncryption(false, off));
}

TEST_F(CallContextConnectionOps, ConnectionAnswersTheCallsQueriesAndHearsItsSignals) {
  rtc::CallContext& call = *harness_.context;
  // Nobody answers yet.
  uint32_t average = 9;
  uint32_t worst = 9;
  EXPECT_EQ(-1, call.queryForwardTime(average, worst));
  EXPECT_EQ(average, 0u);
  EXPECT_EQ(worst, 0u);
  EXPECT_EQ(call.sampleCpu().processUsage, 0u);

  base::SignalReceiver connection;
  ops().forwardTimeQuery()->connect(&connection, [](uint32_t& a, uint32_t& w, int& result) {
    a = 3;
    w = 11;
    result = 0;
  });
  ops().cpuSampleQuery()->connect(&connection, [](rtc::CallCpuSample& s) {
    s.systemUsage = 40;
    s.processUsage = 12;
  });
  std::vector<std::pair<int, int>> downlinks;
  ops().downlinkInfo()->connect(&connection, [&](const rtc::DownlinkNetworkInfo& info) {
    downlinks.emplace_back(info.a, info.b);
    EXPECT_EQ(info.peerCount, 0);
  });
  std::vector<std::string> reports;
  call.callSignals().customReportMessage.connect(
      &connection, [&](const rtc::CustomReportRecord& r) { reports.push_back(r.id + "/" + r.event); });
  std::vector<uint32_t> firstFrames;
  call.firstAudioFrameSignal().connect(&connection, [&](uint32_t v) { firstFrames.push_back(v); });
  std::vector<std::pair<int, int>> limits;
  call.bandwidthLimitSignal().connect(&connection,
                                      [&](int lower, int upper) { limits.emplace_back(lower, upper); });
  std::vector<std::pair<uint32_t, size_t>> counters;
  call.counterSignal().connect(
      &connection, [&](uint32_t uid, const std::vector<std::pair<int32_t, int32_t>>& pairs) {
        counters.emplace_back(uid, pairs.size());
      });

  EXPECT_EQ(0, call.queryForwardTime(average, worst));
  EXPECT_EQ(average, 3u);
  EXPECT_EQ(worst, 11u);
  EXPECT_EQ(call.sampleCpu().systemUsage, 40u);
  rtc::DownlinkInfoSummary downlink;
  downlink.queuingMs = 7;
  downlink.bandwidthBps = 900;
  call.callSignals().onDownlinkInfo(downlink);
  EXPECT_EQ(downlinks, (std::vector<std::pair<int, int>>{{7, 900}}));
  rtc::CustomReportRecord report;
  report.id = "r1";
  report.event = "e";
  ops().emitCustomReport(report);
  EXPECT_EQ(reports, std::vector<std::string>{"r1/e"});
  ops().emitFirstAudioFrameSent(111);
  EXPECT_EQ(firstFrames, std::vector<uint32_t>{111});
  ops().emitBandwidthLimit(130000, 650000);
  EXPECT_EQ(limits, (std::vector<std::pair<int, int>>{{130000, 650000}}));
  ops().emitCounters(42, {{1, 2}, {3, 4}});
  EXPECT_EQ(counters, (std::vector<std::pair<uint32_t, size_t>>{{42, 2}}));

  // The table of listeners is kept as handed over; an empty one clears it.
  int listener = 0;
  rtc::ConnectionListenerTable table;
  table.listeners[2] = &listener;
  ops().setListenerTable(table);
  EXPECT_EQ(call.listenerTable(), table);
  ops().setListenerTable({});
  EXPECT_EQ(call.listenerTable(), rtc::ConnectionListenerTable{});
}

TEST_F(CallContextConnectionOps, SubscriptionChoicesReachTheSubscriptionManager) {
  rtc::SubscriptionManager& subscriptions = *harness_.context->getSubscriptionManager();
  std::vector<std::string> muted;
  base::SignalReceiver listener;
  harness_.context->callSignals().remoteAudioAllMuted.connect(
      &listener, [&](bool m) { muted.push_back(std::string("audio:") + (m ? "1" : "0")); });
  harness_.context->callSignals().remoteVideoAllMuted.connect(
      &listener, [&](bool m) { muted.push_back(std::string("video:") + (m ? "1" : "0")); });

  ops().setSubscribeAllAudio(true);
  ops().setSubscribeAllVideo(false);
  EXPECT_TRUE(subscriptions.state().subscribeAllAudio);
  EXPECT_FALSE(subscriptions.state().subscribeAllVideo);
  EXPECT_EQ(muted, (std::vector<std::string>{"audio:0", "video:1"}));

  // One user's audio deviates from the call-wide choice; going back to it
  // forgets the user.
  EXPECT_TRUE(ops().subscribeAudio("7", false));
  ASSERT_EQ(subscriptions.state().users.count("7"), 1u);
  EXPECT_FALSE(subscriptions.state().users.at("7").audioSubscribed);
  EXPECT_TRUE(ops().subscribeAudio("7", true));
  EXPECT_EQ(subscriptions.state().users.count("7"), 0u);

  // A call-wide choice overrides every user's own.
  EXPECT_TRUE(ops().subscribeAudio("8", false));
  ops().setSubscribeAllAudio(false);
  EXPECT_FALSE(subscriptions.state().subscribeAllAudio);
  EXPECT_EQ(subscriptions.state().users.count("8"), 0u);

  // Past the subscription limit a new deviating user is refused and the
  // refusal reaches the caller.
  ops().setMaxSubscribedPeers(1);
  EXPECT_TRUE(ops().subscribeAudio("9", true));
  EXPECT_FALSE(ops().subscribeAudio("10", true));
  EXPECT_EQ(subscriptions.state().users.count("10"), 0u);
}

TEST_F(CallContextConnectionOps, ConnectionSettingsAreKeptByTheCall) {
  rtc::CallContext& call = *harness_.context;
  EXPECT_FALSE(call.callFlag());
  ops().setCallFlag(true);
  EXPECT_TRUE(call.callFlag());

  int owner = 0;
  EXPECT_EQ(call.callUserData(), nullptr);
  ops().setCallUserData(&owner);
  EXPECT_EQ(call.callUserData(), &owner);

  EXPECT_EQ(ops().serverCallId(), "");
  EXPECT_EQ(ops().lookupCallId(), "");
  call.setServerCallId("server-id");
  call.setLookupCallId("lookup-id");
  EXPECT_EQ(ops().serverCallId(), "server-id");
  EXPECT_EQ(ops().lookupCallId(), "lookup-id");

  // The pyx flag needs a call manager; each call starts without it.
  ops().setPyxFlag(true);
  ASSERT_EQ(0, ops().joinChannel(request("42")));
  ASSERT_NE(manager_, nullptr);
  EXPECT_FALSE(manager_->pyxFlag());
  ops().setPyxFlag(true);
  EXPECT_TRUE(manager_->pyxFlag());
  ops().setPyxFlag(false);
  EXPECT_FALSE(manager_->pyxFlag());

  // The connection renames the running call's channel.
  EXPECT_EQ(call.channelName(), "room");
  ops().setChannelName("renamed");
  EXPECT_EQ(call.channelName(), "renamed");
}

// The call context keeps its account manager from call to call; the sync
// of a call in string-uid mode ends with that call's manager, whose send
// function it was bound to.
TEST_F(CallContextConnectionOps, LeavingEndsTheAccountSyncOfTheCall) {
  ClockTimers accountTimers;
  const std::shared_ptr<rtc::UserAccountManager>& accounts =
      harness_.context->getUserAccountManager();
  ASSERT_NE(accounts, nullptr);
  accounts->setTimerFactoryForTest([&accountTimers](std::function<void()> cb, uint32_t ms) {
    return accountTimers.make(std::move(cb), ms);
  });
  harness_.context->adoptClientRole(1);
  harness_.context->changeUserAccountMode(true);
  ASSERT_EQ(0, ops().joinChannel(request("alice", /*stringMode=*/true)));
  harness_.context->joinSuccessSignal()(0);
  ASSERT_EQ(1u, accountTimers.liveCount());

  ASSERT_EQ(0, ops().leaveChannel());
  ASSERT_FALSE(ops().hasCallManager());
  EXPECT_EQ(0u, accountTimers.liveCount());
  // A tick would reach the manager that is gone.
  accountTimers.advance(60000);
}

TEST_F(CallContextConnectionOps, StatisticsAskTheConnectionForItsPickupFigures) {
  struct Case {
    const char* name;
    int forwardResult;
    uint32_t expectedWorst;
  };
  const Case cases[] = {
      {"the connection answers", 0, 11},
      {"the forward-time query fails", -5, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::SignalReceiver connection;
    ops().forwardTimeQuery()->connect(&connection, [&c](uint32_t& a, uint32_t& w, int& result) {
      a = 3;
      w = 11;
      result = c.forwardResult;
    });
    ops().cpuSampleQuery()->connect(&connection, [](rtc::CallCpuSample& s) {
      s.systemUsage = 40;
      s.processUsage = 12;
    });
    ASSERT_EQ(0, ops().joinChannel(request("42")));
    ASSERT_NE(manager_, nullptr);

    // The statistics' own requests, as their sampler makes them.
    rtc::PickupSample input;
    manager_->statsSignals().inputPickup(input);
    EXPECT_EQ(input.word(1), 0u);
    EXPECT_EQ(input.word(3), c.forwardResult == 0 ? 3u : 0u);
    EXPECT_EQ(input.word(4), c.expectedWorst);
    rtc::PickupSample output;
    manager_->statsSignals().outputPickup(output);
    EXPECT_EQ(output.word(1), 40u);
    EXPECT_EQ(output.word(2), 12u);

    // The last statistics update of the call counts the worst forward
    // time as counter 33.
    std::vector<rtc::CounterEntry> counters;
    base::SignalReceiver statistics;
    harness_.context->callSignals().counterUpdate.connect(
        &statistics, [&](const rtc::CounterList& list) {
          for (const rtc::CounterEntry& e : list) {
            if (e.id == 33) counters.push_back(e);
          }
        });
    ASSERT_EQ(0, ops().leaveChannel());
    ASSERT_EQ(counters.size(), 1u);
    EXPECT_EQ(counters[0].value, static_cast<int32_t>(c.expectedWorst));
  }
}

TEST_F(CallContextConnectionOps, TurningEncryptionOffDropsTheMasterKey) {
  rtc::EncryptionSettings on;
  on.encryptionMode = 1;
  on.encryptionKey = "key";
  rtc::EncryptionSettings off = on;
  ASSERT_EQ(0, ops().setEncryption(true, on));
  ASSERT_TRUE(ops().encryptionEnabled());
  EXPECT_EQ(0, ops().setEncryption(false, off));
  EXPECT_FALSE(ops().encryptionEnabled());
  EXPECT_EQ(harness_.store().text("rtc.encryption.master_key"), std::optional<std::string>("\"\""));

  // The next call runs without packet encryption.
  ASSERT_EQ(0, ops().joinChannel(request("42")));
  EXPECT_EQ(harness_.context->packetEncryption(), nullptr);
  ASSERT_EQ(0, ops().leaveChannel());

  // Refused during a call, the key stays for that call.
  ASSERT_EQ(0, ops().setEncryption(true, on));
  ASSERT_EQ(0, ops().joinChannel(request("42")));
  ASSERT_NE(harness_.context->packetEncryption(), nullptr);
  EXPECT_EQ(-5, ops().setEncryption(false, off));
  EXPECT_TRUE(ops().encryptionEnabled());
}

}  // namespace
}  // namespace zorva::testing
