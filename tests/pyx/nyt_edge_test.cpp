// Messaging clients over the universal transport (protocol type 0): real
// links over loopback UDP to the fake edge's universal-transport listener,
// directly or through a seeded lossy relay. Network results are waited for
// in real time; the library's timers (the transport's included) run on the
// virtual clock, which the waits move in small steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/packer.h"
#include "base/xpal_wrappers.h"
#include "fakes/fake_edge.h"
#include "fakes/fake_edge_nyt.h"
#include "fakes/fake_sync_service.h"
#include "fakes/lossy_udp_relay.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/test_pki.h"
#include "pyx/core/pyx_context.h"
#include "pyx/core/pyx_context_modules.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/fake_channel_joins.h"
#include "pyx/link/link_controller.h"
#include "pyx/link/link_environment.h"
#include "pyx/link/link_packets.h"
#include "pyx/link/pyx_session.h"
#include "pyx/loopback_service_environment.h"
#include "pyx/message/message_packets.h"
#include "pyx/presence/presence_manager.h"
#include "sync/sync_client.h"
#include "pyx/session_test_support.h"
#include "transport/network_transport.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_client.h"

namespace zorva::pyx {
namespace {

using testing::NullBinding;
using testing::PyxRecordedEvent;
using testing::ScopedEventQueue;
using zorva::testing::FakeEdge;
using zorva::testing::LossyUdpRelay;

constexpr char kNytChannel[] = "room";

struct NytClient {
  std::string user;
  testing::PyxEventRecorder recorder;
  std::unique_ptr<PyxContext> context;
  std::unique_ptr<PyxSession> session;
};

struct NytClientOptions {
  // The document sync decoupled from the login (the library's default).
  bool decoupledSync = false;
  uint32_t heartbeatSeconds = 300;
  // Link encryption on: the session's proof is checked against the
  // registrar name of "edge.test".
  bool linkEncryption = false;
  // Fails the test unless the client logs in.
  bool expectLinked = true;
  // Straight to the edge's listener, past the relay.
  bool direct = false;
};

class PyxNytEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    setPyxClientSeamsForTest(&seams_);
    services_.start();
    queue_ = std::make_unique<ScopedEventQueue>();
  }
  void TearDown() override {
    onMain([&] {
      for (auto& c : clients_) {
        c->session.reset();
        c->context.reset();
      }
    });
    xpal_vclock_run_until_idle();
    clients_.clear();
    relay_.reset();
    edge_.reset();
    joins_.reset();
    services_.stop();
    PyxQpsLimiter::destroyInstance();
    queue_.reset();
    setPyxClientSeamsForTest(nullptr);
    xpal_main_put();
    xpal_vclock_disable();
  }

  static void onMain(const std::function<void()>& fn) {
    ASSERT_EQ(0, base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); }));
  }
  // Polls `pred` on the main queue, letting loopback I/O happen in real time
  // and moving the virtual clock `stepMs` per turn, up to `limitMs` of it.
  static bool pump(const std::function<bool()>& pred, uint64_t limitMs = 20000, uint64_t stepMs = 2) {
    const auto holds = [&] {
      bool v = false;
      onMain([&] { v = pred(); });
      return v;
    };
    for (uint64_t moved = 0;; moved += stepMs) {
      // The clock moves only once `pred` failed to hold for a millisecond
      // of real time.
      if (zorva::testing::waitFor(holds, std::chrono::milliseconds(1))) return true;
      if (moved >= limitMs) return false;
      xpal_vclock_advance(stepMs);
    }
  }

  void startEdge(const std::optional<LossyUdpRelay::Options>& relay = std::nullopt,
                 const std::string& proofHost = "") {
    FakeEdge::Options options;
    options.nyt = true;
    options.nytProofHost = proofHost;
    edge_ = std::make_unique<FakeEdge>(options);
    ASSERT_TRUE(edge_->nyt().ok());
    joins_ = std::make_unique<testing::FakeChannelJoins>(*edge_);
    linkPort_ = edge_->nytPort();
    if (relay) {
      LossyUdpRelay::Options o = *relay;
      o.targetPort = edge_->nytPort();
      relay_ = std::make_unique<LossyUdpRelay>(o);
      ASSERT_NE(0, relay_->port());
      linkPort_ = relay_->port();
    }
  }

  // A client of `user` over protocol type 0 to the listener (or the relay),
  // logged in when this returns.
  NytClient& addClient(const std::string& user, const NytClientOptions& o = {}) {
    auto c = std::make_unique<NytClient>();
    c->user = user;
    NytClient& client = *c;
    clients_.push_back(std::move(c));
    onMain([&] {
      PyxConfig config;
      config.appId = "0123456789abcdef0123456789abcdef";
      config.userId = client.user.c_str();
      config.protocolType = kPyxProtocolUdp;
      config.heartbeatInterval = o.heartbeatSeconds;
      config.eventHandler = &client.recorder;
      client.context = std::make_unique<PyxContext>(binding_, config);
      const std::string params = std::string("{") +
                                 (o.decoupledSync ? "" : R"("pyx.decouple_sync":false,)") +
                                 R"("pyx.link_envs":1,)" +
                                 (o.linkEncryption ? R"("pyx.reg_domain":"edge.test",)"
                                                   : R"("pyx.link_encryption":false,)") +
                                 R"("pyx.link_address0":["127.0.0.1",)" +
                                 std::to_string(o.direct ? edge_->nytPort() : linkPort_) + "]}";
      ASSERT_EQ(0, client.context->setParameters(params));
      client.context->linkStateMachine().changeLinkState(1, 0, 1);
      PyxSessionServices services;
      services.useGiven = true;
      services.facility = services_.transportFacility();
      client.session = std::make_unique<PyxSession>(*client.context, 1, std::move(services));
      client.context->registerSessionModules(*client.session);
      client.session->login();
      PyxApResponseRecord record;
      record.area = "area";
      record.servers = {{"192.0.2.1", 9000, "ticket-" + client.user}};
      client.session->onApServers(record);
    });
    if (o.expectLinked) {
      EXPECT_TRUE(waitLinked(client)) << user;
    }
    return client;
  }

  // Logged in at the edge, over a universal-transport link.
  bool waitLinked(NytClient& client) {
    return pump([&] {
      PyxLinkEnv* env = client.session->linkController()->env(0);
      return client.session->isLinkReady() && env != nullptr && !edge_->connectionsOf(client.user).empty();
    });
  }

  // Joins `channel` for its messages only, once the client's presence is
  // ready (a join waits for it).
  int subscribe(NytClient& client, const std::string& channel) {
    EXPECT_TRUE(pump([&] { return client.context->modules().presenceManager().syncState() == 1; }));
    PyxSubscribeOptions options;
    options.withPresence = false;
    int code = -1;
    onMain([&] { code = client.context->channelManager()->subscribe(channel, options, nextId_++); });
    return code;
  }

  int publish(NytClient& from, const std::string& target, uint32_t kind, const std::string& text) {
    int code = -1;
    onMain([&] {
      PyxOutgoingMessage m;
      m.channel = target;
      m.kind = kind;
      m.requestId = nextId_++;
      m.text = text;
      m.customType = "ct";
      code = from.context->messageSender().sendMessage(m);
    });
    return code;
  }

  static std::vector<PyxRecordedEvent> eventsOf(NytClient& client, const std::string& op) {
    return client.recorder.eventsOf(op);
  }
  bool waitEvents(NytClient& client, const std::string& op, size_t n, uint64_t limitMs = 20000) {
    return pump([&] { return eventsOf(client, op).size() >= n; }, limitMs);
  }

  // Channel and user messages both ways between two clients: each text
  // reaches its receiver exactly once, and each publish gets success.
  void exchange(NytClient& alice, NytClient& bob, int perKind) {
    ASSERT_EQ(0, subscribe(alice, kNytChannel));
    ASSERT_EQ(0, subscribe(bob, kNytChannel));
    // The edge relays the channel only to connections that joined it, and
    // the client keeps a channel's messages once its join completed.
    ASSERT_TRUE(pump([&] {
      return joins_->isJoined(bob.user, kNytChannel) &&
             bob.context->modules().isChannelJoined(kNytChannel);
    }));
    std::multiset<std::string> toBob, toAlice;
    for (int i = 0; i < perKind; ++i) {
      const std::string n = std::to_string(i);
      ASSERT_EQ(0, publish(alice, kNytChannel, 1, "room " + n));
      ASSERT_EQ(0, publish(alice, "bob", 0, "to bob " + n));
      ASSERT_EQ(0, publish(bob, "alice", 0, "to alice " + n));
      toBob.insert({"room " + n, "to bob " + n});
      toAlice.insert("to alice " + n);
    }
    ASSERT_TRUE(waitEvents(bob, "onMessageEvent", toBob.size())) << eventsOf(bob, "onMessageEvent").size();
    ASSERT_TRUE(waitEvents(alice, "onMessageEvent", toAlice.size())) << eventsOf(alice, "onMessageEvent").size();
    ASSERT_TRUE(waitEvents(alice, "onPublishResult", 2 * perKind));
    ASSERT_TRUE(waitEvents(bob, "onPublishResult", perKind));
    // Late copies (resends after a lost acknowledgement) would show by now.
    pump([] { return false; }, 3000, 10);
    for (auto [client, expected] : {std::pair{&bob, &toBob}, std::pair{&alice, &toAlice}}) {
      std::multiset<std::string> got;
      for (const PyxRecordedEvent& e : eventsOf(*client, "onMessageEvent")) got.insert(e.text);
      EXPECT_EQ(*expected, got) << client->user;
      for (const PyxRecordedEvent& r : eventsOf(*client, "onPublishResult")) EXPECT_EQ(0, r.code) << client->user;
    }
    EXPECT_EQ(2u * perKind, eventsOf(alice, "onPublishResult").size());
    EXPECT_EQ(static_cast<size_t>(perKind), eventsOf(bob, "onPublishResult").size());
  }

  NullBinding binding_;
  PyxClientSeams seams_;
  uint64_t nextId_ = 1000;
  uint16_t linkPort_ = 0;
  testing::LoopbackServiceEnvironment services_;
  std::unique_ptr<ScopedEventQueue> queue_;
  // Declared before the edge: its handlers run on the edge's server.
  std::unique_ptr<testing::FakeChannelJoins> joins_;
  std::unique_ptr<FakeEdge> edge_;
  std::unique_ptr<LossyUdpRelay> relay_;
  std::vector<std::unique_ptr<NytClient>> clients_;
};

TEST_F(PyxNytEdgeTest, LoginTravelsAsTheSessionsEarlyDataAndMessagesFlowBothWays) {
  startEdge();
  NytClient& alice = addClient("alice");
  NytClient& bob = addClient("bob");
  ASSERT_FALSE(HasFailure());
  // One session each, each opened with its login request.
  EXPECT_EQ(2u, edge_->nyt().sessionCount());
  const auto early = edge_->nyt().earlyData();
  ASSERT_EQ(2u, early.size());
  std::set<std::string> users;
  for (const std::string& e : early) {
    const std::vector<uint8_t> frame(e.begin(), e.end());
    ::commons::unpacker up(frame.data(), frame.size());
    uint16_t service = 0;
    uint16_t uri = 0;
    ASSERT_TRUE(up.readHeader(service, uri));
    EXPECT_EQ(kPyxService, service);
    if (uri == kUriLoginRequestV2) {
      PyxLoginRequestV2Packet login;
      ASSERT_TRUE(zorva::testing::readFrame(frame, login));
      users.insert(login.userId);
    } else {
      PyxLoginRequestPacket login;
      ASSERT_EQ(kUriLoginRequest, uri);
      ASSERT_TRUE(zorva::testing::readFrame(frame, login));
      users.insert(login.userId);
    }
  }
  EXPECT_EQ((std::set<std::string>{"alice", "bob"}), users);
  onMain([&] { EXPECT_EQ(0, alice.session->linkController()->env(0)->protocolType()); });
  exchange(alice, bob, 3);
}

// A message larger than a stream frame reaches the edge as several frames,
// which the edge's connection joins into one packet.
TEST_F(PyxNytEdgeTest, AMessageOfManyFramesReachesItsReceiverWhole) {
  startEdge();
  NytClient& alice = addClient("alice");
  NytClient& bob = addClient("bob");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(2u, edge_->nyt().openSessions());
  // Letters drawn at random: deflate keeps them at about three quarters of
  // their size, many frames' worth.
  std::string text(32768, 'a');
  uint64_t draw = 0x9e3779b97f4a7c15ull;
  for (char& c : text) {
    draw = draw * 6364136223846793005ull + 1442695040888963407ull;
    c = static_cast<char>('A' + (draw >> 59));
  }
  ASSERT_EQ(0, publish(alice, "bob", 0, text));
  ASSERT_TRUE(waitEvents(bob, "onMessageEvent", 1));
  EXPECT_EQ(text, eventsOf(bob, "onMessageEvent")[0].text);
  ASSERT_TRUE(waitEvents(alice, "onPublishResult", 1));
  EXPECT_EQ(0, eventsOf(alice, "onPublishResult")[0].code);
}

TEST_F(PyxNytEdgeTest, ThroughALossyReorderingRelayEveryMessageArrivesOnce) {
  LossyUdpRelay::Options lossy;
  lossy.seed = 20240615;
  lossy.loss = 0.05;
  lossy.delayMs = 2;
  lossy.reorder = 0.1;
  lossy.reorderMs = 6;
  startEdge(lossy);
  NytClient& alice = addClient("alice");
  NytClient& bob = addClient("bob");
  ASSERT_FALSE(HasFailure());
  exchange(alice, bob, 20);
  const LossyUdpRelay::Counts counts = relay_->counts();
  EXPECT_GT(counts.dropped, 0u);
  EXPECT_GT(counts.reordered, 0u);
  // The network's faults never broke a link: one session per client.
  EXPECT_EQ(2u, edge_->nyt().sessionCount());
}

TEST_F(PyxNytEdgeTest, SyncFramesReachTheSyncServiceAndCompleteTheLogin) {
  startEdge();
  NytClientOptions o;
  o.decoupledSync = true;
  NytClient& alice = addClient("alice", o);
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(waitEvents(alice, "onLoginResult", 1));
  const auto results = eventsOf(alice, "onLoginResult");
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code);
  onMain([&] { EXPECT_TRUE(alice.session->syncReadyForTest()); });
  EXPECT_EQ(1u, edge_->server().packetCount(kPyxService, kUriSyncInitDecoupled));
  EXPECT_GT(edge_->syncFrameCount(), 0u);
  size_t databaseRequests = 0;
  edge_->withSyncService([&](zorva::testing::FakeSyncService& service) {
    databaseRequests = service.databaseRequests().size();
  });
  EXPECT_GT(databaseRequests, 0u);
}

TEST_F(PyxNytEdgeTest, AnEdgeThatGoesSilentTimesOutAndTheClientReconnects) {
  startEdge(LossyUdpRelay::Options{});
  NytClientOptions o;
  o.heartbeatSeconds = 10;
  NytClient& alice = addClient("alice", o);
  NytClient& bob = addClient("bob");
  ASSERT_FALSE(HasFailure());
  relay_->setSilent(true);
  // Nothing comes back: the link's keep-alive (or the session's idle
  // timeout) gives the link up.
  ASSERT_TRUE(pump([&] { return !alice.session->isLinkReady(); }, 120000, 50));
  relay_->setSilent(false);
  ASSERT_TRUE(pump([&] { return alice.session->isLinkReady() && edge_->nyt().sessionCount() >= 3; }, 120000, 50));
  ASSERT_TRUE(waitLinked(alice));
  // Bob's link went through the same silence.
  ASSERT_TRUE(waitLinked(bob));
  // The new link carries messages.
  ASSERT_EQ(0, publish(bob, "alice", 0, "after the silence"));
  ASSERT_TRUE(pump([&] {
    for (const PyxRecordedEvent& e : eventsOf(alice, "onMessageEvent")) {
      if (e.text == "after the silence") return true;
    }
    return false;
  }));
}

TEST_F(PyxNytEdgeTest, StrayAndGarbageDatagramsLeaveTheLinkUp) {
  startEdge(LossyUdpRelay::Options{});
  NytClient& alice = addClient("alice");
  NytClient& bob = addClient("bob");
  ASSERT_FALSE(HasFailure());
  const std::vector<uint16_t> ports = relay_->clientPorts();
  ASSERT_EQ(2u, ports.size());
  // From the edge's own address: cut-short and random packets.
  const std::vector<std::string> junk = {std::string(1, '\x01'), std::string(4, '\0'), std::string(40, '\xff'),
                                         "not a packet at all, just text", std::string(1200, '\x5a')};
  for (const std::string& j : junk) relay_->injectToClients(j);
  // From an address no session knows.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  for (uint16_t port : ports) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    for (const std::string& j : junk) {
      ::sendto(fd, j.data(), j.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
  }
  ::close(fd);
  pump([] { return false; }, 200, 10);
  onMain([&] {
    EXPECT_TRUE(alice.session->isLinkReady());
    EXPECT_TRUE(bob.session->isLinkReady());
  });
  exchange(alice, bob, 2);
  EXPECT_EQ(2u, edge_->nyt().sessionCount());
}

TEST_F(PyxNytEdgeTest, TheEdgeClosingTheConnectionEndsTheSessionAndTheClientLogsInAgain) {
  startEdge();
  NytClient& alice = addClient("alice");
  ASSERT_FALSE(HasFailure());
  const std::vector<int> before = edge_->connectionsOf("alice");
  ASSERT_EQ(1u, before.size());
  edge_->server().closeConnection(before[0]);
  // The session ends at once, well before any keep-alive would notice.
  ASSERT_TRUE(pump([&] { return !alice.session->isLinkReady(); }, 1000));
  ASSERT_TRUE(pump([&] { return alice.session->isLinkReady() && edge_->nyt().sessionCount() == 2; }, 60000, 20));
  ASSERT_TRUE(waitLinked(alice));
  EXPECT_NE(before, edge_->connectionsOf("alice"));
}

// With link encryption the session's proof must come from the name the TLS
// link would check: a proof for another name never completes a login.
struct NytProofCase {
  const char* proofHost;
  bool linked;
};

class PyxNytEdgeProofTest : public PyxNytEdgeTest, public ::testing::WithParamInterface<NytProofCase> {};

TEST_P(PyxNytEdgeProofTest, TheSessionsProofIsCheckedAgainstTheEdgesName) {
  zorva::testing::trustTestRoot();
  startEdge(std::nullopt, GetParam().proofHost);
  NytClientOptions o;
  o.linkEncryption = true;
  o.expectLinked = GetParam().linked;
  NytClient& alice = addClient("alice", o);
  ASSERT_FALSE(HasFailure());
  if (GetParam().linked) {
    NytClient& bob = addClient("bob", o);
    ASSERT_FALSE(HasFailure());
    exchange(alice, bob, 1);
    return;
  }
  // Attempts come and fail; none logs in.
  EXPECT_FALSE(pump([&] { return alice.session->isLinkReady(); }, 8000, 20));
  EXPECT_TRUE(edge_->connectionsOf("alice").empty());
  // The handshakes failed before any session began.
  EXPECT_EQ(0u, edge_->nyt().sessionCount());
}

INSTANTIATE_TEST_SUITE_P(Names, PyxNytEdgeProofTest,
                         ::testing::Values(NytProofCase{"pyxreg.edge.test", true},
                                           NytProofCase{"other.edge.test", false}),
                         [](const auto& info) { return info.param.linked ? "EdgeName" : "OtherName"; });

// Presence between two clients over the universal transport, with the
// fake edge's sync service keeping time on the virtual clock: one client's
// link cut, or both links lossy.
class PresenceOnLossyLinks : public PyxNytEdgeTest {
 protected:
  static constexpr char kRoom[] = "room";

  void startPresenceEdge(const LossyUdpRelay::Options& relay) {
    startEdge(relay);
    edge_->withSyncService(
        [](zorva::testing::FakeSyncService& service) { service.setClock([] { return xpal_time_ms(); }); });
  }
  static PyxPresenceManager& presence(NytClient& c) { return c.context->modules().presenceManager(); }
  // Attends the room with presence and subscribes it, once the presence
  // database is connected; the subscription's snapshot has come.
  void attend(NytClient& c) {
    ASSERT_TRUE(pump([&] { return presence(c).syncState() == 1; })) << c.user;
    // Shared: a completion may come again after a late create.
    auto ready = std::make_shared<bool>(false);
    onMain([&] { presence(c).attendChannel(kRoom, 1, [ready](bool r) { *ready = *ready || r; }, false, true); });
    ASSERT_TRUE(pump([&] { return *ready; })) << c.user;
    onMain([&] { presence(c).subscribeChannel(kRoom, 1); });
    ASSERT_TRUE(pump([&] { return presence(c).subscribedChannelsForTest().count(kRoom) != 0; })) << c.user;
  }
  // "type user" of the presence events `c` received.
  static std::vector<std::string> events(NytClient& c) {
    std::vector<std::string> out;
    for (const PyxRecordedEvent& e : eventsOf(c, "onPresenceEvent")) {
      out.push_back(std::to_string(e.numbers[0]) + " " + e.name);
    }
    return out;
  }
  static size_t snapshotCount(NytClient& c) {
    size_t n = 0;
    for (const PyxRecordedEvent& e : eventsOf(c, "onPresenceEvent")) n += e.numbers[0] == 1;
    return n;
  }
  static bool saw(NytClient& c, const std::string& event) {
    const std::vector<std::string> all = events(c);
    return std::find(all.begin(), all.end(), event) != all.end();
  }
  // The members and their states as `c`'s who-now answers them
  // ("user:key=value", "user:" without states), sorted.
  std::vector<std::string> whoNow(NytClient& c) {
    const size_t before = eventsOf(c, "onWhoNowResult").size();
    const uint64_t id = nextId_++;
    onMain([&] {
      PresenceQueryOptions options;
      options.includeUserId = true;
      options.includeState = true;
      EXPECT_EQ(0, presence(c).whoNow(kRoom, 1, options, id, false));
    });
    if (!pump([&] { return eventsOf(c, "onWhoNowResult").size() > before; }, 1000)) return {"no answer"};
    std::vector<std::string> out = eventsOf(c, "onWhoNowResult").back().list5;
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Bob's channel link fails (it absents keeping its data: the document stays,
// its keep-alive ends), then its messaging link is cut for good: Alice sees
// Bob time out once the presence lifetime (5 s) has passed since the end,
// and her who-now leaves him out.
TEST_F(PresenceOnLossyLinks, ACutMemberIsSeenLeavingOnceItsLifetimePasses) {
  startPresenceEdge(LossyUdpRelay::Options{});
  NytClientOptions direct;
  direct.direct = true;
  NytClient& alice = addClient("alice", direct);
  NytClient& bob = addClient("bob");
  ASSERT_FALSE(HasFailure());
  attend(alice);
  attend(bob);
  ASSERT_TRUE(pump([&] { return saw(alice, "3 bob"); })) << ::testing::PrintToString(events(alice));
  EXPECT_EQ((std::vector<std::string>{"alice:", "bob:"}), whoNow(alice));

  onMain([&] { EXPECT_EQ(0, presence(bob).absentChannel(kRoom, 1, false)); });
  // Waits until the service has heard the end (it travels in real time).
  const auto endHeard = [&] {
    size_t n = 0;
    edge_->withSyncService([&](zorva::testing::FakeSyncService& s) { n = s.endedKeepAlives(); });
    return n > 0;
  };
  for (int step = 0; step < 200 && !zorva::testing::waitFor(endHeard, std::chrono::milliseconds(20)); ++step) {
    xpal_vclock_advance(10);
  }
  ASSERT_TRUE(endHeard());
  const int64_t ended = xpal_time_ms();
  relay_->setSilent(true);
  // The service sweeps for lapsed documents every 50 ms while Alice stays
  // heard; then the clock stands while the mark travels to Alice.
  size_t marked = 0;
  for (int64_t moved = 0; moved <= 7000 && marked == 0; moved += 50) {
    onMain([&] { presence(alice).shakeHand(); });
    pump([] { return false; }, 50, 50);
    edge_->withSyncService([&](zorva::testing::FakeSyncService& service) { marked += service.expireLapsed(); });
  }
  const int64_t lapsed = xpal_time_ms() - ended;
  ASSERT_EQ(1u, marked);
  // Not before the lifetime from the end, nor long after it.
  EXPECT_GE(lapsed, 5000 - 200);
  EXPECT_LE(lapsed, 5000 + 100);
  ASSERT_TRUE(pump([&] { return saw(alice, "5 bob"); }, 3000, 1)) << ::testing::PrintToString(events(alice));
  EXPECT_FALSE(saw(alice, "4 bob"));
  EXPECT_EQ((std::vector<std::string>{"alice:"}), whoNow(alice));
}

// Every datagram of both links may be lost, delayed or reordered: the two
// members still end with the same who-now, states included.
TEST_F(PresenceOnLossyLinks, BothAgreeOnWhoNowAndStatesThroughALossyRelay) {
  LossyUdpRelay::Options lossy;
  lossy.seed = 20261216;
  lossy.loss = 0.05;
  lossy.delayMs = 2;
  lossy.reorder = 0.1;
  lossy.reorderMs = 6;
  startPresenceEdge(lossy);
  NytClient& alice = addClient("alice");
  NytClient& bob = addClient("bob");
  ASSERT_FALSE(HasFailure());
  attend(alice);
  attend(bob);
  onMain([&] {
    presence(alice).setStates(kRoom, 1, "alice", {{"mood", "ok"}, {"n", "1"}}, nextId_++);
    presence(bob).setStates(kRoom, 1, "bob", {{"mood", "busy"}}, nextId_++);
  });
  pump([] { return false; }, 100, 5);
  onMain([&] {
    presence(alice).setStates(kRoom, 1, "alice", {{"n", "2"}}, nextId_++);
    presence(bob).removeStates(kRoom, 1, "bob", {"mood"}, nextId_++);
    presence(bob).setStates(kRoom, 1, "bob", {{"seat", "3"}}, nextId_++);
  });
  const std::vector<std::string> expected = {"alice:mood=ok", "alice:n=2", "bob:seat=3"};
  ASSERT_TRUE(pump([&] { return saw(alice, "6 bob") && saw(bob, "6 alice"); }, 20000, 5));
  std::vector<std::string> seenByAlice, seenByBob;
  for (int turn = 0; turn < 200; ++turn) {
    seenByAlice = whoNow(alice);
    seenByBob = whoNow(bob);
    if (seenByAlice == expected && seenByBob == expected) break;
    pump([] { return false; }, 100, 10);
  }
  EXPECT_EQ(expected, seenByAlice);
  EXPECT_EQ(expected, seenByBob);
  EXPECT_GT(relay_->counts().dropped, 0u);
}

// A decoupled client's link goes silent while its channel is attended; the
// channel unsubscribes (its own failure keeps presence) and attends again
// before the sync database is back, so the attend waits. Its retry asks for
// a collection the sync client still has and is refused at once: the
// pending attend ends and the subscription comes.
TEST_F(PresenceOnLossyLinks, ADecoupledAttendWhoseCreateIsAnsweredAtOnceSubscribes) {
  startPresenceEdge(LossyUdpRelay::Options{});
  NytClientOptions o;
  o.decoupledSync = true;
  o.heartbeatSeconds = 10;
  NytClient& alice = addClient("alice", o);
  ASSERT_FALSE(HasFailure());
  attend(alice);
  // The first subscription's snapshot comes after the attend's answer.
  ASSERT_TRUE(pump([&] { return snapshotCount(alice) > 0; }, 12000, 50));
  const size_t snapshots = snapshotCount(alice);

  relay_->setSilent(true);
  ASSERT_TRUE(pump([&] { return presence(alice).syncState() == 0; }, 120000, 50));
  std::vector<bool> answers;
  onMain([&] {
    EXPECT_EQ(0, presence(alice).unsubscribeChannel(kRoom, 1));
    EXPECT_EQ(0, presence(alice).attendChannel(kRoom, 1, [&](bool r) { answers.push_back(r); }, false, true));
    EXPECT_EQ(0, presence(alice).subscribeChannel(kRoom, 1));
    EXPECT_EQ(1u, presence(alice).pendingAttendsForTest().count(kRoom));
    EXPECT_EQ(0u, presence(alice).subscribedChannelsForTest().count(kRoom));
  });
  relay_->setSilent(false);
  ASSERT_TRUE(pump([&] { return presence(alice).syncState() == 1; }, 120000, 50));
  // The retry comes 10 s after the attend at the latest.
  ASSERT_TRUE(pump([&] { return presence(alice).subscribedChannelsForTest().count(kRoom) != 0; }, 12000, 50));
  onMain([&] { EXPECT_EQ(0u, presence(alice).pendingAttendsForTest().count(kRoom)); });
  EXPECT_EQ(std::vector<bool>{true}, answers);
  EXPECT_EQ(snapshots + 1, snapshotCount(alice));
}

}  // namespace
}  // namespace zorva::pyx
