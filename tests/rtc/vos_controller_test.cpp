/*
 * Drives a controller that holds a list of clients, using a fixture that records which clients are
 * made, called and destroyed and which events and reconnect requests go out. The tests cover
 * creating clients, trimming the list, dropping it, fanning calls out and querying it. A released
 * client leaves the active list at once but is destroyed only later, so destruction is checked
 * after the onMain block has returned. The last test needs no controller: it checks the static
 * function that turns server and local addresses into join paths.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/packet.h"
#include "rtc/media_transport/data_stream_packet.h"
#include "rtc/vos_controller_fixture.h"

namespace zorva::rtc::vos_controller_test {
namespace {

// Names the test suite. Inside this namespace it hides the class under test, which is why the
// paths test has to write rtc::VosController.
class VosController : public VosControllerFixture {};

TEST_F(VosController, ClientKindSwitchAndFlagMustAgree) {
  struct Row {
    bool kindSwitch, kindFlag;
    int index;
    std::vector<std::string> made;
    std::vector<std::string> heavy;
  };
  // A client is made only when both values agree, and their shared value picks the type. On a
  // mismatch creation returns -1, the list stays empty and a heavy reconnect with reason 12 is
  // requested.
  const Row rows[] = {
      {false, false, 0, {"classic0"}, {}},
      {true, true, 0, {"multipath0"}, {}},
      {false, true, -1, {}, {"heavy:12"}},  // the flag's initial value with the switch off
      {true, false, -1, {}, {"heavy:12"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.kindSwitch) + std::to_string(r.kindFlag));
    // These records outlive a row's controller; without clearing them the second row would still
    // see classic0.
    made.clear();
    lookup.requests.clear();
    onMain([&] { make({.kindSwitch = r.kindSwitch, .kindFlag = r.kindFlag}); });
    onMain([&] { EXPECT_EQ(controller->createVosClient(), r.index); });
    EXPECT_EQ(made, r.made);
    EXPECT_EQ(requests(), r.heavy);
    EXPECT_EQ(controller->activeCount(), r.index < 0 ? 0u : 1u);
  }
}

TEST_F(VosController, ChannelIndexIsTheSmallestFree) {
  onMain([&] {
    make();
    EXPECT_EQ(controller->createVosClient(), 0);
    EXPECT_EQ(controller->createVosClient(), 1);
    EXPECT_EQ(controller->createVosClient(), 2);
    // This leaves indexes 0 and 2 in use, so the next client gets 1, not 3. The list then holds
    // indexes 0, 2, 1: position and channel index no longer match.
    controller->shutDownClient(controller->clientAt(1));
    EXPECT_EQ(port.clientEvents, std::vector<std::string>{"1:20"});
    EXPECT_EQ(controller->createVosClient(), 1);
    EXPECT_EQ(controller->clientAt(2)->getChannelIndex(), 1);  // appended at the back
  });
}

TEST_F(VosController, ReinitializeKeepsOneClientAndDropsTheNewestUnjoined) {
  onMain([&] {
    make();
    // An empty list is filled with one client; the second call finds that one and makes nothing.
    controller->reinitializeVoses();
    ASSERT_EQ(controller->activeCount(), 1u);
    controller->reinitializeVoses();
    EXPECT_EQ(made, std::vector<std::string>{"classic0"});
    // Surplus: three clients, the newest joined; the newest unjoined goes first.
    controller->createVosClient();
    controller->createVosClient();
    // With 0 and 2 joined, client 1 goes first although it is older than 2. Only joined clients
    // are left then, so the newer one, 2, goes next and 0 stays.
    client(0).joined = true;
    client(2).joined = true;
    controller->reinitializeVoses();
    ASSERT_EQ(controller->activeCount(), 1u);
    EXPECT_EQ(controller->clientAt(0)->getChannelIndex(), 0);
    EXPECT_EQ(port.clientEvents, (std::vector<std::string>{"1:20", "2:20"}));
  });
}

TEST_F(VosController, FailingFactoryEndsReinitialize) {
  onMain([&] {
    make({.factoryFails = true});
    controller->reinitializeVoses();
  });
  EXPECT_EQ(controller->activeCount(), 0u);
  // The factory was asked once and not again, so a failure cannot keep the refill going. It does
  // not request a heavy reconnect either.
  EXPECT_EQ(made.size(), 1u);
  EXPECT_TRUE(requests().empty());
}

TEST_F(VosController, ClientReleasedInsideItsOwnCallbackIsDestroyedNextTurn) {
  bool stillAlive = false;
  onMain([&] {
    make();
    controller->createVosClient();
    controller->createVosClient();
    ScriptedVosClient& c0 = client(0);
    // This runs inside c0.join(), so destroying the client here would leave join() running on a
    // dead object.
    c0.onJoinCalled = [&] {
      controller->shutDownClient(&c0);
      // The caller's frame still uses the client after this returns.
      stillAlive = destroyed.empty() && c0.getChannelIndex() == 0;
    };
    // The join still returns its normal result, although the client has already left the active
    // list.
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
    EXPECT_TRUE(port.clientEvents.empty());
    controller->createVosClient();
    controller->createVosClient();
    controller->heavyReconnect(heavy_reason::kJoinFailed);
    EXPECT_EQ(controller->activeCount(), 0u);
    // Dropping the whole list sends a single event with -1 in place of a channel index, not one
    // event per client.
    EXPECT_EQ(port.clientEvents, std::vector<std::string>{"-1:20"});
    EXPECT_EQ(requests(), (std::vector<std::string>{"heavy:4", "heavy:13"}));
  });
  EXPECT_EQ(destroyed.size(), 2u);
}

TEST_F(VosController, FanOutReachesEveryClientInOrder) {
  make();
  controller->createVosClient();
  controller->createVosClient();
  DataStreamPacket packet;
  VosDataStreamState streamState;
  ::commons::packet message(1, 2);
  controller->sendStreamMessage(packet);
  controller->sendDataStreamState(streamState);
  controller->sendMediaPacket("bytes");
  controller->sendBroadcastPacket(message);
  controller->sendUnicastPacket(message);
  controller->sendControlRelayPacket(message);
  controller->sendPeerMessage(VosPeerMessageRequest{1002, 4, "m"});
  controller->changeClientRole();
  controller->sendUsePyxReq(1);
  std::vector<std::string> expected;
  // The order is call by call: both clients get one message, lower channel first, before the next
  // message is sent.
  for (const char* what : {"stream", "state", "media", "broadcast", "unicast", "controlRelay",
                           "peer", "role", "usePyx"}) {
    expected.push_back(std::string("ch0 ") + what);
    expected.push_back(std::string("ch1 ") + what);
  }
  EXPECT_EQ(journal, expected);
  uint8_t a = 0, b = 0;
  journal.clear();
  controller->getAudioFrameParams(a, b);
  EXPECT_EQ(journal, std::vector<std::string>{"ch0 getFrame"});  // first client only
}

TEST_F(VosController, QueriesSkipWhatDoesNotCount) {
  make();
  // With no clients the handle query answers -1, while the audio frame calls answer 0.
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
  // The 0 of client 0 and the 30 of client 1, whose media is off, are passed over, leaving 80.
  // Joining is not required for this query, as nobody has joined yet.
  EXPECT_EQ(controller->minRtt(), 80);
  EXPECT_EQ(controller->countJoinedMediaEnabled(), 0);
  client(1).joined = true;
  client(2).joined = true;
  EXPECT_TRUE(controller->anyJoined());
  // Clients 1 and 2 have joined, but only client 2 also has media enabled.
  EXPECT_EQ(controller->countJoinedMediaEnabled(), 1);
  EXPECT_EQ(controller->firstNativeHandle(), -1);
  client(2).nativeHandle = 9;
  // The search does not stop at the first client: it goes on to the third, the only one given a
  // handle.
  EXPECT_EQ(controller->firstNativeHandle(), 9);
  EXPECT_TRUE(controller->collectClientTransports().empty());
}

}  // namespace
}  // namespace zorva::rtc::vos_controller_test

namespace zorva::rtc::vos_controller_test {
namespace {

// One case: first and second are the local address lists for the two servers, routeVpn is the
// input flag and vpn the expected output flag.
struct PathsRow {
  const char* name;
  std::vector<std::string> first;
  std::vector<std::string> second;
  bool routeVpn;
  std::vector<std::string> expected;  // "local>remote/kind"
  bool vpn;
};

// The local side prints without a port and the remote side with one. A path with no local address
// set therefore starts with ">".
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
    // Starts as the opposite of the expected value, so a row passes only if the call really writes
    // the flag, false included.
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
