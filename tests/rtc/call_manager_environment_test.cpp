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
#include "rtc/peer_manager.h"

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
  rtc::PeerManagerImpl& receivePeers() override { return peers; }
  rtc::PeerManagerImpl peers;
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
