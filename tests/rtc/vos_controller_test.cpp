#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/signaling/vos_controller.h"
#include "rtc/signaling/vos_events.h"
#include "rtc/vos_scripted_client.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::vos_controller_test {
namespace {

using vos_script::ScriptedVosClient;

struct ControllerOptions {
  bool kindSwitch = false;
  bool kindFlag = false;
  bool factoryFails = false;
};

class VosController : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
  }
  void TearDown() override {
    controller.reset();
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }

  void make(const ControllerOptions& o = {}) {
    rtc::VosController::Hooks h;
    auto factory = [this, o](const char* kind) {
      return [this, o, kind](int index) -> std::unique_ptr<VosClientInterface> {
        made.push_back(std::string(kind) + std::to_string(index));
        if (o.factoryFails) return nullptr;
        auto c = std::make_unique<ScriptedVosClient>(index, &journal);
        c->onDestroyed = [this](int i) { destroyed.push_back(i); };
        return c;
      };
    };
    h.makeClassicClient = factory("classic");
    h.makeMultipathClient = factory("multipath");
    h.clientKindSwitch = [o] { return o.kindSwitch; };
    h.lookupHeavyReconnect = [this](HeavyReconnectionReason r) {
      heavyReasons.push_back(static_cast<int>(r));
    };
    h.onVosClientEvent = [this](int index, int code) {
      clientEvents.push_back(std::to_string(index) + ":" + std::to_string(code));
    };
    controller = std::make_unique<rtc::VosController>(std::move(h));
    controller->setClientKindFlag(o.kindFlag);
  }
  // The controller lives on the main queue: a client it retires is freed
  // by a task posted there, which must not race the test's own thread.
  template <typename Fn>
  void onMain(Fn fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&fn](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  ScriptedVosClient& client(size_t i) {
    return *static_cast<ScriptedVosClient*>(controller->clientAt(i));
  }

  std::unique_ptr<rtc::VosController> controller;
  std::vector<std::string> made;
  std::vector<std::string> journal;
  std::vector<int> destroyed;
  std::vector<int> heavyReasons;
  std::vector<std::string> clientEvents;
};

TEST_F(VosController, ClientKindSwitchAndFlagMustAgree) {
  struct Row {
    bool kindSwitch, kindFlag;
    int index;
    std::vector<std::string> made;
    std::vector<int> heavy;
  };
  const Row rows[] = {
      {false, false, 0, {"classic0"}, {}},
      {true, true, 0, {"multipath0"}, {}},
      {false, true, -1, {}, {12}},  // the flag's initial value with the switch off
      {true, false, -1, {}, {12}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.kindSwitch) + std::to_string(r.kindFlag));
    made.clear();
    heavyReasons.clear();
    make({.kindSwitch = r.kindSwitch, .kindFlag = r.kindFlag});
    EXPECT_EQ(controller->createVosClient(), r.index);
    EXPECT_EQ(made, r.made);
    EXPECT_EQ(heavyReasons, r.heavy);
    EXPECT_EQ(controller->activeCount(), r.index < 0 ? 0u : 1u);
  }
}

TEST_F(VosController, ChannelIndexIsTheSmallestFree) {
  onMain([&] {
    make();
    EXPECT_EQ(controller->createVosClient(), 0);
    EXPECT_EQ(controller->createVosClient(), 1);
    EXPECT_EQ(controller->createVosClient(), 2);
    controller->shutDownClient(controller->clientAt(1));
    EXPECT_EQ(clientEvents, std::vector<std::string>{"1:20"});
    EXPECT_EQ(controller->createVosClient(), 1);
    EXPECT_EQ(controller->clientAt(2)->getChannelIndex(), 1);  // appended at the back
  });
}

TEST_F(VosController, ReinitializeKeepsOneClientAndDropsTheNewestUnjoined) {
  onMain([&] {
    make();
    controller->reinitializeVoses();
    ASSERT_EQ(controller->activeCount(), 1u);
    controller->reinitializeVoses();
    EXPECT_EQ(made, std::vector<std::string>{"classic0"});
    // Surplus: three clients, the newest joined; the newest unjoined goes first.
    controller->createVosClient();
    controller->createVosClient();
    client(0).joined = true;
    client(2).joined = true;
    controller->reinitializeVoses();
    ASSERT_EQ(controller->activeCount(), 1u);
    EXPECT_EQ(controller->clientAt(0)->getChannelIndex(), 0);
    EXPECT_EQ(clientEvents, (std::vector<std::string>{"1:20", "2:20"}));
  });
}

TEST_F(VosController, FailingFactoryEndsReinitialize) {
  make({.factoryFails = true});
  controller->reinitializeVoses();
  EXPECT_EQ(controller->activeCount(), 0u);
  EXPECT_EQ(made.size(), 1u);
  EXPECT_TRUE(heavyReasons.empty());
}

TEST_F(VosController, ClientReleasedInsideItsOwnCallbackIsDestroyedNextTurn) {
  bool stillAlive = false;
  onMain([&] {
    make();
    controller->createVosClient();
    controller->createVosClient();
    ScriptedVosClient& c0 = client(0);
    c0.onJoinCalled = [&] {
      controller->shutDownClient(&c0);
      // The caller's frame still uses the client after this returns.
      stillAlive = destroyed.empty() && c0.getChannelIndex() == 0;
    };
    EXPECT_EQ(c0.join(), 0);
    EXPECT_EQ(controller->activeCount(), 1u);
    EXPECT_TRUE(destroyed.empty());
  });
  EXPECT_TRUE(stillAlive);
  EXPECT_EQ(destroyed, std::vector<int>{0});
  EXPECT_EQ(controller->retiredCountForTest(), 0u);
}

TEST_F(VosController, DropAndHeavyReconnectReleaseEveryClient) {
  onMain([&] {
    make();
    controller->heavyReconnect(heavy_reason::kNoServer);  // nothing to drop: no client event
    EXPECT_TRUE(clientEvents.empty());
    controller->createVosClient();
    controller->createVosClient();
    controller->heavyReconnect(heavy_reason::kJoinFailed);
    EXPECT_EQ(controller->activeCount(), 0u);
    EXPECT_EQ(clientEvents, std::vector<std::string>{"-1:20"});
    EXPECT_EQ(heavyReasons, (std::vector<int>{4, 13}));
  });
  EXPECT_EQ(destroyed.size(), 2u);
}

TEST_F(VosController, FanOutReachesEveryClientInOrder) {
  make();
  controller->createVosClient();
  controller->createVosClient();
  DataStreamPacket packet;
  controller->sendStreamMessage(packet);
  controller->sendPeerMessage("m");
  controller->changeClientRole();
  controller->sendUsePyxReq(1);
  EXPECT_EQ(journal, (std::vector<std::string>{"ch0 stream", "ch1 stream", "ch0 peer", "ch1 peer",
                                               "ch0 role", "ch1 role", "ch0 usePyx",
                                               "ch1 usePyx"}));
  uint8_t a = 0, b = 0;
  journal.clear();
  controller->getAudioFrameParams(a, b);
  EXPECT_EQ(journal, std::vector<std::string>{"ch0 getFrame"});  // first client only
}

TEST_F(VosController, QueriesSkipWhatDoesNotCount) {
  make();
  EXPECT_EQ(controller->firstNativeHandle(), -1);
  uint8_t a = 0, b = 0;
  EXPECT_EQ(controller->setAudioFrameParams(3, 1), 0);
  EXPECT_EQ(controller->getAudioFrameParams(a, b), 0);
  controller->createVosClient();
  controller->createVosClient();
  controller->createVosClient();
  client(0).rtt = 0;    // no sample yet
  client(1).rtt = 30;
  client(1).mediaEnabled = false;
  client(2).rtt = 80;
  EXPECT_EQ(controller->minRtt(), 80);
  EXPECT_EQ(controller->countJoinedMediaEnabled(), 0);
  client(1).joined = true;
  client(2).joined = true;
  EXPECT_TRUE(controller->anyJoined());
  EXPECT_EQ(controller->countJoinedMediaEnabled(), 1);
  EXPECT_EQ(controller->firstNativeHandle(), -1);
  client(2).nativeHandle = 9;
  EXPECT_EQ(controller->firstNativeHandle(), 9);
  EXPECT_TRUE(controller->collectClientTransports().empty());
}

}  // namespace
}  // namespace zorva::rtc::vos_controller_test

namespace zorva::rtc::vos_controller_test {
namespace {

struct PathsRow {
  const char* name;
  std::vector<std::string> first;
  std::vector<std::string> second;
  bool routeVpn;
  std::vector<std::string> expected;  // "local>remote/kind"
  bool vpn;
};

std::string pathText(const AddressTuple& t) {
  return ip::socketAddressToString(t.local) + ">" + ip::addressToString(t.remote) + "/" +
         std::to_string(t.kind);
}

TEST(VosControllerPaths, PathsFollowLocalListsAndRoute) {
  const ip::sockaddr_t server = ip::parseAddress("203.0.113.5", 4001);
  const ip::sockaddr_t second = ip::parseAddress("203.0.113.9", 4002);
  VosRouteInfo route;
  route.local = ip::parseAddress("10.0.0.2", 0);
  const PathsRow rows[] = {
      {"none", {}, {}, false, {">203.0.113.5:4001/2"}, false},
      {"one", {"10.0.0.2"}, {}, false, {">203.0.113.5:4001/2"}, false},
      {"twoWithDefault",
       {"192.168.1.7", "10.0.0.2"},
       {},
       false,
       {"10.0.0.2>203.0.113.5:4001/2", "192.168.1.7>203.0.113.5:4001/2"},
       false},
      {"vpn", {"192.168.1.7", "10.0.0.2"}, {}, true, {">203.0.113.5:4001/2"}, true},
      {"secondList",
       {"10.0.0.2"},
       {"172.16.0.3", "not-an-ip"},
       false,
       {"10.0.0.2>203.0.113.5:4001/2", "172.16.0.3>203.0.113.9:4002/5"},
       false},
  };
  for (const PathsRow& r : rows) {
    SCOPED_TRACE(r.name);
    route.vpn = r.routeVpn;
    bool vpn = !r.vpn;
    std::vector<AddressTuple> paths =
        rtc::VosController::buildJoinPaths(server, second, r.first, r.second, route, vpn);
    std::vector<std::string> got;
    for (const AddressTuple& t : paths) got.push_back(pathText(t));
    EXPECT_EQ(got, r.expected);
    EXPECT_EQ(vpn, r.vpn);
  }
}

}  // namespace
}  // namespace zorva::rtc::vos_controller_test
