// What a call takes from and gives to its environment: the network monitor,
// the transport facility, the negotiated capabilities, the crash dump and the
// local user's peer book.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/signal.h"
#include "call_manager_doubles.h"
#include "commons/config/param_config.h"
#include "fakes/service_log_capture.h"
#include "rtc/local_user/peer_manager.h"
#include "rtc/stats/call_statistics.h"

namespace zorva::testing {
namespace {

class CallManagerNetwork : public CallManagerFixture {
 protected:
  void startWithNetwork() {
    CallManagerFixtureOptions options;
    options.customize = [this](rtc::CallManagerServices& ms) {
      ms.networkChanged = &networkChanged;
      ms.networkNotice = &networkNotice;
      ms.transportEvent = &transportEvent;
    };
    start(options);
    context->callSignals().connectionStateChanged.connect(
        &receiver, [this](const rtc::ConnectionStateChangeData& d) { states.push_back(d); });
  }

  base::Signal<bool, int, int> networkChanged;
  base::Signal<std::string> networkNotice;
  base::Signal<int> transportEvent;
  // Lives as long as the fixture: its handlers record into fixture members
  // only. The context's destruction ends a call still running and emits on
  // the bank (statistics counters, the state change to 1), so a handler
  // that captured a test body's locals would write through a dead frame.
  base::SignalReceiver receiver;
  std::vector<rtc::ConnectionStateChangeData> states;
};

TEST_F(CallManagerNetwork, TransportEventReconnectsOnlyAConnectedCall) {
  struct Case {
    const char* name;
    int before;
    int after;
  };
  for (const Case c : {Case{"connected", 3, 4}, Case{"connecting", 2, 2},
                       Case{"reconnecting", 4, 4}, Case{"failed", 5, 5}}) {
    SCOPED_TRACE(c.name);
    startWithNetwork();
    rtc::CallManager& m = join();
    m.changeConnectionState(c.before, 0);
    states.clear();
    transportEvent.emit(18);
    EXPECT_EQ(c.after, context->getConnectionState());
    if (c.after != c.before) {
      ASSERT_EQ(1u, states.size());
      EXPECT_EQ(18, states[0].reason);  // the event code is the reason
    } else {
      EXPECT_TRUE(states.empty());
    }
    EXPECT_EQ(0, context->leaveChannel());
  }
}

// The call is left running: the context's destruction ends it, with every
// part of the call still connected to the bank.
TEST_F(CallManagerNetwork, NetworkChangeIsPassedOnThenCounted) {
  startWithNetwork();
  rtc::CallManager& m = join();
  std::vector<std::string> order;
  std::vector<std::vector<uint32_t>> infos;
  rtc::CounterList counted;
  std::vector<std::string> bound;
  base::SignalReceiver watcher;  // goes before what it records
  context->callSignals().networkInformationChanged.connect(
      &watcher, [&](uint8_t ip, uint32_t from, uint32_t to) {
        order.push_back("info");
        infos.push_back({ip, from, to});
      });
  context->callSignals().counterUpdate.connect(&watcher, [&](const rtc::CounterList& list) {
    order.push_back("counter");
    counted.insert(counted.end(), list.begin(), list.end());
  });
  networkChanged.emit(true, 1, 2);
  networkChanged.emit(false, 2, 300);
  ASSERT_EQ((std::vector<std::string>{"info", "counter", "info", "counter"}), order);
  EXPECT_EQ((std::vector<std::vector<uint32_t>>{{1, 1, 2}, {0, 2, 300}}), infos);
  ASSERT_EQ(2u, counted.size());
  EXPECT_EQ(45u, counted[1].id);
  EXPECT_EQ(300, counted[1].value);
  EXPECT_EQ(rtc::CounterEntry::kSet, counted[1].operation);
  ASSERT_NE(nullptr, m.callStatistics());
  EXPECT_EQ(300, m.callStatistics()->counters().get(45));  // the call's statistics took it
  context->callSignals().localAddressBound.connect(
      &watcher, [&](const std::string& text) { bound.push_back(text); });
  networkNotice.emit("192.0.2.8");
  EXPECT_EQ((std::vector<std::string>{"192.0.2.8"}), bound);
  EXPECT_EQ(2, context->getConnectionState());
  // Gone mid-call: the call is left first, with every part still listening.
  states.clear();
  context.reset();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(1, states.back().state);
  EXPECT_EQ(5, states.back().reason);
  networkChanged.emit(true, 2, 1);  // nothing listens any more
  networkNotice.emit("192.0.2.9");
  EXPECT_EQ(1u, bound.size());
}

TEST_F(CallManagerNetwork, NoManagerListensAfterTheLeave) {
  startWithNetwork();
  connect();
  EXPECT_EQ(0, context->leaveChannel());
  ASSERT_EQ(nullptr, context->getCallManager());
  std::vector<std::string> seen;
  context->callSignals().localAddressBound.connect(
      &receiver, [&](const std::string& text) { seen.push_back(text); });
  states.clear();
  // A freed manager reached here is a fault the sanitizer reports.
  transportEvent.emit(18);
  networkChanged.emit(false, 1, 2);
  networkNotice.emit("192.0.2.8");
  EXPECT_TRUE(states.empty());
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(1, context->getConnectionState());
}

class CallManagerCapabilities : public CallManagerFixture {};

TEST_F(CallManagerCapabilities, RemoteSetWithoutTheBroadcastProfileFallsBack) {
  using Entries = std::map<uint8_t, std::map<uint8_t, std::string>>;
  struct Case {
    const char* name;
    Entries entries;
    bool fallback;
  };
  const Case cases[] = {
      {"profileOneKept", {{0, {{1, "live"}, {2, "talk"}}}}, false},
      {"profileOneMissing", {{0, {{2, "talk"}}}, {3, {{1, "x"}}}}, true},
      {"emptyKindZero", {{0, {}}}, true},
      {"noKindZero", {{3, {{2, "x"}}}}, false},
      {"nothingNegotiated", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceLogCapture logs;
    start();
    join();
    commons::writeParamAs("rtc.channel_profile", store(), 1);
    base::SignalReceiver receiver;
    int fallbacks = 0;
    context->callSignals().capabilityFallback.connect(&receiver, [&] { ++fallbacks; });
    rtc::CapabilitySetRecord record;
    record.entries = c.entries;
    context->callSignals().remoteCapabilitySetChanged(record);
    EXPECT_EQ(c.fallback ? 1 : 0, fallbacks);
    EXPECT_EQ(c.fallback ? 0 : 1, commons::readParamInt("rtc.channel_profile", store()));
    EXPECT_EQ(c.fallback ? 1 : 0,
              logs.count("[CONN-7][CM]: onCapabilitiesChanged: Fall back to communication"));
    EXPECT_EQ(0, context->leaveChannel());
  }
}

class CallManagerDump : public CallManagerFixture {};

TEST_F(CallManagerDump, JoinSuccessTellsTheCrashDumpAboutTheCall) {
  std::vector<rtc::CallDumpInfo> dumps;
  CallManagerFixtureOptions options;
  options.customize = [&dumps](rtc::CallManagerServices& ms) {
    ms.dumpCallInfo = [&dumps](const rtc::CallDumpInfo& info) { dumps.push_back(info); };
  };
  start(options);
  rtc::CallManager& m = join("42");
  EXPECT_TRUE(dumps.empty());  // only once an edge server took the join
  context->setCid(9001);
  context->setVendorId(77);
  m.onVosClientEvent(1, 0);
  m.onJoinChannelSuccess(0);
  ASSERT_EQ(1u, dumps.size());
  EXPECT_EQ("call-1", dumps[0].callId);
  EXPECT_EQ("room", dumps[0].channelName);
  EXPECT_EQ(2, dumps[0].clientRole);
  EXPECT_EQ(77u, dumps[0].vendorId);
  EXPECT_EQ(9001u, dumps[0].cid);
  EXPECT_EQ(42u, dumps[0].localUid);
  EXPECT_EQ(0, context->leaveChannel());
  EXPECT_EQ(1u, dumps.size());
}

class CmeReceiveListener : public rtc::LocalUserReceiveListener {
 public:
  rtc::PeerManager& receivePeers() override { return peers; }
  rtc::PeerManager peers;
};

class CallManagerPeerQuery : public CallManagerFixture {};

TEST_F(CallManagerPeerQuery, KnownPeersAnswerMinusOne) {
  start();
  CmeReceiveListener listener;
  listener.peers.addPeer(501, "alice");
  rtc::CallManager& m = join();
  EXPECT_EQ(0, m.queryPeer(501, 0));  // no peer book reached yet
  rtc::ConnectionListenerTable table;
  table.listeners[rtc::LocalUserReceiveListener::kListenerSlot] = listener.asListenerSlot();
  context->setListenerTable(table);
  EXPECT_EQ(-1, m.queryPeer(501, 0));
  EXPECT_EQ(0, m.queryPeer(502, 0));
  EXPECT_EQ(0, m.queryPeer(0, 0));
  listener.peers.removePeer(501);
  EXPECT_EQ(0, m.queryPeer(501, 0));
  context->setListenerTable({});
  EXPECT_EQ(0, m.queryPeer(501, 0));
  EXPECT_EQ(0, context->leaveChannel());
}

}  // namespace
}  // namespace zorva::testing
