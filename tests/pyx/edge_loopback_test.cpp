// Two messaging clients (context, session, real links over loopback sockets)
// exchanging messages through the fake edge server. Network results are
// waited for in real time; the library's timers run on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "commons/crypto/root_certs.h"
#include "fakes/fake_edge.h"
#include "fakes/pyx_event_queue.h"
#include "fakes/pyx_event_recorder.h"
#include "fakes/scratch_dir.h"
#include "fakes/service_log_capture.h"
#include "fakes/test_pki.h"
#include "pyx/core/pyx_context.h"
#include "pyx/linked_client_fixture.h"
#include "pyx/core/pyx_context_ports.h"
#include "pyx/core/pyx_service_binding.h"
#include "pyx/core/qps_limiter.h"
#include "pyx/link/link_controller.h"
#include "pyx/link/link_environment.h"
#include "pyx/link/link_packets.h"
#include "pyx/link/pyx_session.h"
#include "pyx/loopback_service_environment.h"
#include "pyx/message/message_encryptor.h"
#include "pyx/message/message_history.h"
#include "pyx/message/message_packets.h"
#include "pyx/session_test_support.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"
#include "zorva/pyx_client.h"
#include "zorva/pyx_error_codes.h"

namespace zorva::pyx {
namespace {

using testing::LinkedClientOptions;
using testing::PyxRecordedEvent;
using zorva::testing::FakeEdge;

constexpr char kChannel[] = "room";

using Client = testing::LinkedClient;

class PyxEdgeLoopbackTest : public testing::LinkedClientTest {
 protected:
  void dropClients() { LinkedClientTest::dropClients(false); }

  void startEdge(FakeEdge::Options options = {}) {
    if (!options.tlsHost.empty()) zorva::testing::trustTestRoot();
    LinkedClientTest::startEdge(options);
  }

  // A client of `user` whose session logs in to the fake edge server, with
  // its modules registered as the facade does it, and once logged in
  // subscribed to kChannel. Pings are rare (5 minutes) so that they stay out
  // of the timed cases.
  Client& addClient(const std::string& user, bool encrypted = false, bool wait = true) {
    LinkedClientOptions options;
    options.tls = tls_;
    options.decoupledSync = false;
    if (encrypted) {
      options.configure = [](PyxConfig& config) {
        config.encryptionConfig.encryptionMode = kPyxEncryptionAes256Gcm;
        config.encryptionConfig.encryptionKey = "edge-test-key";
        std::memset(config.encryptionConfig.encryptionSalt, 7,
                    sizeof config.encryptionConfig.encryptionSalt);
      };
    }
    Client& client = newClient(user, options);
    if (encrypted) {
      onMain([&] {
        PyxConfig config;
        options.configure(config);
        ASSERT_TRUE(client.context->encryptor().initialize(config.encryptionConfig));
      });
    }
    login(client, wait);
    if (wait) {
      // Without decoupled sync a channel joins once the presence database
      // is there, as after the login's answer.
      EXPECT_TRUE(until([&] { return client.presence().syncState() == 1; })) << user;
      EXPECT_EQ(0, subscribe(client, kChannel)) << user;
    }
    return client;
  }

  // Subscribes and waits for the answer: the service's join response, then
  // presence, complete it. The answer's code, or the refusal's.
  int subscribe(Client& client, const std::string& channel) {
    int code = -1;
    const uint64_t id = nextId_++;
    onMain([&] {
      code = client.context->channelManager()->subscribe(channel, PyxSubscribeOptions{}, id);
    });
    if (code != 0) return code;
    const auto answered = [&](const std::vector<PyxRecordedEvent>& events) {
      return std::any_of(events.begin(), events.end(), [&](const PyxRecordedEvent& e) {
        return e.op == "onSubscribeResult" && e.requestId == id;
      });
    };
    if (!client.recorder.waitFor(answered)) return -1;
    for (const auto& e : client.recorder.eventsOf("onSubscribeResult")) {
      if (e.requestId == id) return e.code;
    }
    return -1;
  }
  int unsubscribe(Client& client, const std::string& channel) {
    int code = -1;
    onMain([&] { code = client.context->channelManager()->unsubscribe(channel); });
    return code;
  }

  void login(Client& client, bool wait) {
    startSession(client);
    if (wait) waitLinked(client);
  }

  // Logged in, and the pong of the first ping taken: no keep-alive deadline
  // runs when the test moves the virtual clock.
  void waitLinked(Client& client) {
    ASSERT_TRUE(until([&] {
      PyxLinkEnv* env = client.session->linkController()->env(0);
      return client.session->isLinkReady() && env && !env->keepAliveTimerArmedForTest();
    })) << client.user;
    ASSERT_TRUE(zorva::testing::waitFor([&] { return !edge_->connectionsOf(client.user).empty(); }))
        << client.user;
  }

  // Closes the client's link at the server and waits for the client to see
  // it; the client reconnects after its backoff.
  void dropLink(Client& client) {
    for (int c : edge_->connectionsOf(client.user)) edge_->server().closeConnection(c);
    ASSERT_TRUE(until([&] { return !client.session->isLinkReady(); })) << client.user;
  }

  int publish(Client& from, const std::string& target, uint32_t kind, const std::string& text,
              bool storeInHistory = false) {
    int code = -1;
    onMain([&] {
      PyxOutgoingMessage m;
      m.channel = target;
      m.kind = kind;
      m.requestId = nextId_++;
      if (kind == 3 || kind == 4) {
        m.binary = text;
      } else {
        m.text = text;
      }
      m.customType = "ct";
      m.storeInHistory = storeInHistory;
      code = from.context->messageSender().sendMessage(m);
    });
    return code;
  }

  // Waits (real time) until `client` has recorded `n` events of `op`.
  static std::vector<PyxRecordedEvent> waitEvents(Client& client, const std::string& op, size_t n) {
    client.recorder.waitFor([&](const auto& events) {
      return static_cast<size_t>(std::count_if(events.begin(), events.end(),
                                               [&](const auto& e) { return e.op == op; })) >= n;
    });
    return client.recorder.eventsOf(op);
  }

  bool tls_ = false;
  uint64_t nextId_ = 1000;
};

// Over plain TCP and over TLS (the server presents a leaf of the test PKI
// for the registrar name the client checks).
class PyxEdgeExchangeTest : public PyxEdgeLoopbackTest,
                            public ::testing::WithParamInterface<bool> {};

TEST_P(PyxEdgeExchangeTest, TwoClientsExchangeChannelAndUserMessages) {
  tls_ = GetParam();
  FakeEdge::Options options;
  if (tls_) options.tlsHost = "pyxreg.edge.test";
  startEdge(options);
  Client& alice = addClient("alice");
  Client& bob = addClient("bob");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ("alice", edge_->userOf(edge_->connectionsOf("alice")[0]));
  EXPECT_EQ("", edge_->userOf(999));

  ASSERT_EQ(0, publish(alice, kChannel, 1, "hello room"));
  ASSERT_EQ(0, publish(alice, "bob", 0, "hello bob"));
  ASSERT_EQ(0, publish(bob, "alice", 3, std::string("\0\1bin", 5)));
  ASSERT_EQ(0, publish(bob, kChannel, 4, "room bytes"));

  const auto atBob = waitEvents(bob, "onMessageEvent", 2);
  ASSERT_EQ(2u, atBob.size());
  const auto atAlice = waitEvents(alice, "onMessageEvent", 2);
  ASSERT_EQ(2u, atAlice.size());
  // A user message names its target (the receiver) as the channel.
  struct Expect {
    const PyxRecordedEvent& e;
    std::string channel;
    int32_t channelType;
    std::string text;
    int64_t messageType;
    std::string publisher;
  };
  for (const Expect& x : {Expect{atBob[0], kChannel, 1, "hello room", 1, "alice"},
                          Expect{atBob[1], "bob", 3, "hello bob", 1, "alice"},
                          Expect{atAlice[0], "alice", 3, std::string("\0\1bin", 5), 0, "bob"},
                          Expect{atAlice[1], kChannel, 1, "room bytes", 0, "bob"}}) {
    SCOPED_TRACE(x.text);
    EXPECT_EQ(x.channel, x.e.channel);
    EXPECT_EQ(x.channelType, x.e.channelType);
    EXPECT_EQ(x.text, x.e.text);
    EXPECT_EQ(x.messageType, x.e.numbers[0]);
    EXPECT_EQ(x.publisher, x.e.list1[0]);
    EXPECT_EQ("ct", x.e.list1[1]);
  }
  // Each publish got its one result: success.
  for (Client* c : {&alice, &bob}) {
    const auto results = waitEvents(*c, "onPublishResult", 2);
    ASSERT_EQ(2u, results.size()) << c->user;
    for (const auto& r : results) EXPECT_EQ(0, r.code) << c->user;
  }
  // The receivers acknowledged the user messages, once each.
  EXPECT_TRUE(zorva::testing::waitFor(
      [&] { return edge_->server().packetCount(kPyxService, kUriMessageAck) == 2; }));
}

// The edge relays the channel to every logged-in connection: only the
// channels a client has joined reach its handler, from the join on.
TEST_F(PyxEdgeLoopbackTest, ChannelMessagesReachOnlyClientsThatJoined) {
  startEdge();
  Client& alice = addClient("alice");
  Client& bob = addClient("bob");
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(0, unsubscribe(bob, kChannel));
  // The user message follows the channel message on the same connection, so
  // once it is in, the channel message would have been too.
  ASSERT_EQ(0, publish(alice, kChannel, 1, "while away"));
  ASSERT_EQ(0, publish(alice, "bob", 0, "marker 1"));
  auto atBob = waitEvents(bob, "onMessageEvent", 1);
  xpal_vclock_run_until_idle();
  atBob = bob.recorder.eventsOf("onMessageEvent");
  ASSERT_EQ(1u, atBob.size());
  EXPECT_EQ("marker 1", atBob[0].text);

  ASSERT_EQ(0, subscribe(bob, kChannel));
  ASSERT_EQ(0, publish(alice, kChannel, 1, "welcome back"));
  ASSERT_EQ(0, publish(alice, "bob", 0, "marker 2"));
  atBob = waitEvents(bob, "onMessageEvent", 2);
  ASSERT_EQ(2u, atBob.size());
  EXPECT_EQ("marker 2", atBob[1].text);
  // The message left out while away is a gap in alice's channel sequence:
  // the next one is held for the channel reorder wait, then delivered. It
  // came ahead of marker 2, so it is held already.
  xpal_vclock_run_until_idle();
  xpal_vclock_advance(2000);
  atBob = waitEvents(bob, "onMessageEvent", 3);
  ASSERT_EQ(3u, atBob.size());
  EXPECT_EQ("welcome back", atBob[2].text);
  EXPECT_EQ(kChannel, atBob[2].channel);
  // Each join was answered once, with its request id, on the event queue.
  const auto results = waitEvents(bob, "onSubscribeResult", 2);
  ASSERT_EQ(2u, results.size());
  EXPECT_NE(results[0].requestId, results[1].requestId);
  for (const auto& r : results) {
    EXPECT_EQ(0, r.code);
    EXPECT_EQ(kChannel, r.channel);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, PyxEdgeExchangeTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Tls" : "Tcp"; });

TEST_F(PyxEdgeLoopbackTest, PrivateRootIsTrustedThroughTheParameterOnly) {
  // The edge presents a leaf of the test PKI; the test root is not trusted
  // for tests here, so only "rtc.trusted_root_certificates" can make it so.
  tls_ = true;
  FakeEdge::Options options;
  options.tlsHost = "pyxreg.edge.test";
  LinkedClientTest::startEdge(options);

  // The configured roots are the process's until an empty path clears them;
  // whatever happens below, none outlives this case.
  struct ClearRoots {
    ~ClearRoots() { commons::setTrustedRootCertificatesFile(""); }
  } clearRoots;
  // The refusal is over once the transport has logged it.
  const auto refused = [this](const std::string& user, zorva::testing::ServiceLogCapture& capture) {
    const auto before = capture.count("CertUntrusted, unrecoverable error!");
    Client& untrusting = addClient(user, false, false);
    ASSERT_TRUE(zorva::testing::waitFor(
        [&] { return capture.count("CertUntrusted, unrecoverable error!") > before; }))
        << user;
    xpal_vclock_run_until_idle();
    EXPECT_TRUE(edge_->connectionsOf(user).empty()) << user;
    onMain([&] { EXPECT_FALSE(untrusting.session->isLinkReady()) << user; });
    dropClients();
  };

  {
    // The link hands the application no reason of its own for a refused
    // certificate (it sees the link fail like any other); the TLS transport
    // logs the reason with the host name at warning level and keeps it for
    // the link.
    zorva::testing::ServiceLogCapture capture;
    refused("carol", capture);
    EXPECT_GT(capture.count("tcptls handshake failure"), 0);
    EXPECT_GT(capture.count("CertUntrusted, unrecoverable error!"), 0);
    EXPECT_GT(capture.count("tls peer pyxreg.edge.test (127.0.0.1:"), 0);
    EXPECT_GT(capture.count("not trusted: unable to get local issuer certificate (verify error 20)"),
              0);
  }

  zorva::testing::ScratchDir dir;
  dir.writeFile("roots.pem", zorva::testing::testPki().ca.cert);
  int missing = 0;
  int trusted = 0;
  onMain([&] {
    PyxConfig config;
    config.appId = "0123456789abcdef0123456789abcdef";
    config.userId = "setter";
    PyxContext setter(binding_, config);
    missing = setter.setParameters(R"({"rtc.trusted_root_certificates":")" +
                                   dir.file("absent.pem") + "\"}");
    trusted = setter.setParameters(R"({"rtc.trusted_root_certificates":")" + dir.file("roots.pem") +
                                   "\"}");
  });
  EXPECT_EQ(kPyxErrInvalidParameter, missing);
  EXPECT_EQ(0, trusted);
  // "dave" never named the file, and the client that did is gone: the root
  // is trusted all the same, by every link of the process.
  addClient("dave");
  EXPECT_FALSE(edge_->connectionsOf("dave").empty());
  dropClients();

  int cleared = -1;
  onMain([&] {
    PyxConfig config;
    config.appId = "0123456789abcdef0123456789abcdef";
    config.userId = "clearer";
    PyxContext clearer(binding_, config);
    cleared = clearer.setParameters(R"({"rtc.trusted_root_certificates":""})");
  });
  EXPECT_EQ(0, cleared);
  zorva::testing::ServiceLogCapture capture;
  refused("erin", capture);
}

TEST_F(PyxEdgeLoopbackTest, AcknowledgementCodesGiveTheirResults) {
  startEdge();
  Client& alice = addClient("alice");
  // The server's code, and the result it gives: 1 fails a channel message
  // but leaves a user message waiting for its delivery timeout.
  struct Case {
    uint32_t kind;
    uint32_t code;
    std::optional<int32_t> result;
  };
  const Case cases[] = {{1, 0, 0},      {1, 8, -11033},       {1, 2, -11024},
                        {1, 1, -11024}, {4, 77, -11024},      {0, 8, -11033},
                        {0, 2, -11024}, {0, 1, std::nullopt}, {3, 0, 0}};
  std::vector<FakeEdge::Ack> acks;
  for (const Case& c : cases) acks.push_back({c.code});
  edge_->scriptAcks(acks);
  std::map<uint64_t, std::optional<int32_t>> expected;
  for (const Case& c : cases) {
    expected[nextId_] = c.result;
    ASSERT_EQ(0, publish(alice, c.kind == 1 || c.kind == 4 ? kChannel : "bob", c.kind, "m"));
  }
  auto results = waitEvents(alice, "onPublishResult", 8);
  ASSERT_EQ(8u, results.size());
  for (const auto& r : results) {
    ASSERT_TRUE(expected[r.requestId].has_value()) << r.requestId;
    EXPECT_EQ(*expected[r.requestId], r.code) << r.requestId;
  }
  // The waiting one times out 13000 ms after its send, on the next resend
  // tick; its resend at 6000 ms finds its acknowledgement already taken.
  xpal_vclock_advance(13999);
  EXPECT_EQ(8u, alice.recorder.eventsOf("onPublishResult").size());
  xpal_vclock_advance(1);
  results = waitEvents(alice, "onPublishResult", 9);
  ASSERT_EQ(9u, results.size());
  EXPECT_EQ(-11026, results.back().code);
  // Every case went out once, and the waiting one once more.
  EXPECT_TRUE(
      zorva::testing::waitFor([&] { return edge_->publishCount() == std::size(cases) + 1; }));
}

TEST_F(PyxEdgeLoopbackTest, UnansweredMessageIsResentOnceThenTimesOut) {
  startEdge();
  Client& alice = addClient("alice");
  Client& bob = addClient("bob");
  edge_->setDefaultAck({std::nullopt});
  // The second publish is a marker, acknowledged at once.
  edge_->scriptAcks({{std::nullopt}, {0}});
  ASSERT_EQ(0, publish(alice, "bob", 0, "are you there"));
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->publishCount() == 1; }));

  // No resend before the window ends: a later message on the same link is
  // the next thing the edge receives.
  xpal_vclock_advance(5999);
  ASSERT_EQ(0, publish(alice, "bob", 0, "marker"));
  const uint64_t markerId = nextId_ - 1;
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->publishCount() >= 2; }));
  EXPECT_NE(std::string::npos, edge_->publishes()[1].payload.find("marker"));
  const auto markerResult = waitEvents(alice, "onPublishResult", 1);
  ASSERT_EQ(1u, markerResult.size());
  EXPECT_EQ(markerId, markerResult[0].requestId);
  EXPECT_EQ(0, markerResult[0].code);
  xpal_vclock_advance(1);
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->publishCount() == 3; }));
  const auto sent = edge_->publishes();
  EXPECT_EQ(sent[0].seq, sent[2].seq);
  EXPECT_EQ(sent[0].dialogId, sent[2].dialogId);
  EXPECT_EQ(1u, (sent[2].flags >> 14) & 0xf);  // the resend's iteration

  xpal_vclock_advance(7999);
  EXPECT_EQ(1u, alice.recorder.eventsOf("onPublishResult").size());
  xpal_vclock_advance(1);
  const auto results = waitEvents(alice, "onPublishResult", 2);
  ASSERT_EQ(2u, results.size());
  EXPECT_EQ(-11026, results[1].code);
  EXPECT_EQ(3u, edge_->publishCount());

  // The server relayed every copy; bob shows and acknowledges each message
  // once. A last message, relayed to bob after every copy, is the next
  // thing bob shows and acknowledges.
  ASSERT_EQ(0, publish(alice, "bob", 0, "last"));
  const auto atBob = waitEvents(bob, "onMessageEvent", 3);
  ASSERT_EQ(3u, atBob.size());
  EXPECT_EQ("last", atBob[2].text);
  ASSERT_TRUE(zorva::testing::waitFor(
      [&] { return edge_->server().packetCount(kPyxService, kUriMessageAck) >= 3; }));
  EXPECT_EQ(3u, edge_->server().packetCount(kPyxService, kUriMessageAck));
}

TEST_F(PyxEdgeLoopbackTest, ReconnectionResendsAndNoMessageGoesOutMoreThanFourTimes) {
  startEdge();
  Client& alice = addClient("alice");
  edge_->setDefaultAck({std::nullopt});
  ASSERT_EQ(0, publish(alice, kChannel, 1, "persistent"));
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->publishCount() == 1; }));

  // Two reconnections within the reconnection window resend it each time.
  for (size_t sends = 2; sends <= 3; ++sends) {
    dropLink(alice);
    xpal_vclock_advance(2000);
    waitLinked(alice);
    ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->publishCount() == sends; }))
        << edge_->publishCount();
  }
  // Age 4000 now; the normal window at 6000 sends the fourth and last copy.
  xpal_vclock_advance(2000);
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->publishCount() == 4; }));
  dropLink(alice);
  xpal_vclock_advance(2000);
  waitLinked(alice);
  xpal_vclock_advance(6000);
  const auto results = waitEvents(alice, "onPublishResult", 1);
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(-11026, results[0].code);
  EXPECT_EQ(4u, edge_->publishCount());
  std::vector<uint64_t> iterations;
  for (const auto& m : edge_->publishes()) iterations.push_back((m.flags >> 14) & 0xf);
  EXPECT_EQ((std::vector<uint64_t>{0, 1, 2, 3}), iterations);
}

TEST_F(PyxEdgeLoopbackTest, AcknowledgedResendAfterReconnectionEndsWithSuccess) {
  startEdge();
  Client& alice = addClient("alice");
  Client& bob = addClient("bob");
  edge_->scriptAcks({{std::nullopt}});
  ASSERT_EQ(0, publish(alice, "bob", 0, "once"));
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->publishCount() == 1; }));
  dropLink(alice);
  xpal_vclock_advance(2000);
  waitLinked(alice);
  const auto results = waitEvents(alice, "onPublishResult", 1);
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code);
  EXPECT_EQ(2u, edge_->publishCount());
  // Past the normal resend window nothing more goes out: a later message on
  // the same link is the next thing the edge receives.
  xpal_vclock_advance(8000);
  ASSERT_EQ(0, publish(alice, "bob", 0, "marker"));
  const uint64_t markerId = nextId_ - 1;
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->publishCount() >= 3; }));
  const auto sent = edge_->publishes();
  ASSERT_EQ(3u, sent.size());
  EXPECT_NE(std::string::npos, sent[2].payload.find("marker"));
  EXPECT_EQ(std::string::npos, sent[1].payload.find("marker"));
  const auto after = waitEvents(alice, "onPublishResult", 2);
  ASSERT_EQ(2u, after.size());
  EXPECT_EQ(markerId, after[1].requestId);
  // bob shows the message once, then the marker.
  const auto atBob = waitEvents(bob, "onMessageEvent", 2);
  ASSERT_EQ(2u, atBob.size());
  EXPECT_EQ("once", atBob[0].text);
  EXPECT_EQ("marker", atBob[1].text);
  EXPECT_EQ(3u, edge_->publishCount());
}

TEST_F(PyxEdgeLoopbackTest, OfflineBatchArrivesSortedAfterItsWait) {
  FakeEdge::Options options;
  options.reverseOfflineBatches = true;
  startEdge(options);
  Client& carol = addClient("carol");
  Client& alice = addClient("alice");
  for (const char* text : {"a1", "a2", "a3"}) ASSERT_EQ(0, publish(alice, "bob", 0, text));
  for (const char* text : {"c1", "c2"}) ASSERT_EQ(0, publish(carol, "bob", 0, text));
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->offlineCount("bob") == 5; }));

  Client& bob = addClient("bob");
  // Bob acknowledges each message once it holds it back for the batch: the
  // batch's wait has started before the clock moves.
  ASSERT_TRUE(zorva::testing::waitFor(
      [&] { return edge_->server().packetCount(kPyxService, kUriMessageAck) >= 5; }));
  xpal_vclock_advance(1499);
  EXPECT_TRUE(bob.recorder.eventsOf("onMessageEvent").empty());
  xpal_vclock_advance(1);
  const auto got = waitEvents(bob, "onMessageEvent", 5);
  std::vector<std::string> texts;
  for (const auto& e : got) texts.push_back(e.list1[0] + ":" + e.text);
  // Publishers in byte order, each in its send order.
  EXPECT_EQ((std::vector<std::string>{"alice:a1", "alice:a2", "alice:a3", "carol:c1", "carol:c2"}),
            texts);
}

TEST_F(PyxEdgeLoopbackTest, EncryptedMessagesRoundTripUncompressed) {
  startEdge();
  Client& alice = addClient("alice", /*encrypted=*/true);
  Client& bob = addClient("bob", /*encrypted=*/true);
  const std::string longText(400, 'z');
  ASSERT_EQ(0, publish(alice, kChannel, 1, "short secret"));
  ASSERT_EQ(0, publish(alice, "bob", 0, longText));
  const auto got = waitEvents(bob, "onMessageEvent", 2);
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("short secret", got[0].text);
  EXPECT_EQ(longText, got[1].text);
  // On the wire: encrypted, and not compressed (ciphertext does not deflate).
  const auto sent = edge_->publishes();
  ASSERT_EQ(2u, sent.size());
  for (const auto& m : sent) {
    EXPECT_NE(0u, m.flags & (1ull << 24));
    EXPECT_EQ(std::string::npos, m.payload.find("secret"));
    EXPECT_EQ(0u, (m.flags >> 12) & 3);
  }
  EXPECT_GT(sent[1].payload.size(), longText.size());
}

// History: pages newest first through the server's store.
class PyxEdgeHistoryTest : public PyxEdgeLoopbackTest {
 protected:
  // Asks for one page (from the test's thread, as an application does) and
  // waits for its result.
  PyxRecordedEvent read(Client& client, const char* channel, int32_t type, uint16_t count,
                        uint64_t start = 0, uint64_t end = 0) {
    PyxGetMessagesOptions options;
    options.messageCount = count;
    options.start = start;
    options.end = end;
    uint64_t id = 0;
    client.context->historyReader().getMessages(channel, type, options, id);
    PyxRecordedEvent out;
    client.recorder.waitFor([&](const auto& events) {
      for (const auto& e : events) {
        if (e.op == "onGetHistoryMessagesResult" && e.requestId == id) {
          out = e;
          return true;
        }
      }
      return false;
    });
    EXPECT_EQ(id, out.requestId);
    return out;
  }
  void start(bool encrypted) {
    startEdge();
    edge_->setConsoleConfig(R"({"history.enabled":"true"})");
    alice_ = &addClient("alice", encrypted);
    bob_ = &addClient("bob", encrypted);
  }
  // The payloads of a result's entries ("publisher/payload/customType/type/
  // timestamp" each), in the order delivered.
  static std::vector<std::string> payloads(const PyxRecordedEvent& e) {
    std::vector<std::string> out;
    for (const auto& item : e.list1) {
      const size_t a = item.find('/');
      out.push_back(item.substr(a + 1, item.find('/', a + 1) - a - 1));
    }
    return out;
  }
  Client* alice_ = nullptr;
  Client* bob_ = nullptr;
};

TEST_F(PyxEdgeHistoryTest, PagesComeNewestFirstAndDecrypted) {
  for (bool encrypted : {false, true}) {
    SCOPED_TRACE(encrypted ? "encrypted" : "plain");
    dropClients();
    start(encrypted);
    const uint64_t t0 = edge_->serverTime();
    for (const char* text : {"m1", "m2", "m3", "m4", "m5"}) {
      ASSERT_EQ(0, publish(*alice_, kChannel, 1, text, /*storeInHistory=*/true));
    }
    ASSERT_EQ(0, publish(*alice_, "bob", 3, "to bob", true));
    ASSERT_TRUE(zorva::testing::waitFor(
        [&] { return edge_->history(kChannel).size() == 5 && edge_->history("bob").size() == 1; }));

    auto page = read(*bob_, kChannel, 1, 2);
    EXPECT_EQ(0, page.code);
    EXPECT_EQ((std::vector<std::string>{"m5", "m4"}), payloads(page));
    EXPECT_EQ("alice/m5/ct/1/" + std::to_string(t0 + 4), page.list1[0]);
    EXPECT_EQ(static_cast<int64_t>(t0 + 2), page.numbers[0]);
    page = read(*bob_, kChannel, 1, 2, static_cast<uint64_t>(page.numbers[0]));
    EXPECT_EQ((std::vector<std::string>{"m3", "m2"}), payloads(page));
    page = read(*bob_, kChannel, 1, 2, static_cast<uint64_t>(page.numbers[0]));
    EXPECT_EQ((std::vector<std::string>{"m1"}), payloads(page));
    EXPECT_EQ(0, page.numbers[0]);
    // A time range: [t0 + 1, t0 + 3].
    page = read(*bob_, kChannel, 1, 0, t0 + 3, t0 + 1);
    EXPECT_EQ((std::vector<std::string>{"m4", "m3", "m2"}), payloads(page));
    // Bob's own history holds the binary message sent to him.
    page = read(*bob_, nullptr, 3, 10);
    ASSERT_EQ(1u, page.list1.size());
    EXPECT_EQ("alice/to bob/ct/0/" + std::to_string(t0 + 5), page.list1[0]);
    edge_.reset();
  }
}

TEST_F(PyxEdgeHistoryTest, ErrorsGiveTheirCodes) {
  start(false);
  struct Case {
    const char* what;
    std::optional<uint32_t> serverCode;
    const char* channel;
    int32_t type;
    uint64_t start, end;
    int32_t result;
    bool sent;
  };
  const Case cases[] = {
      {"not available", 4, kChannel, 1, 0, 0, -15005, true},
      {"server failure", 9, kChannel, 1, 0, 0, -15001, true},
      {"empty range", std::nullopt, kChannel, 1, 1000, 1000, -15002, false},
      {"range over a day", std::nullopt, kChannel, 1, 86400000 + 6, 5, -15002, false},
      {"another user", std::nullopt, "alice", 3, 0, 0, -15004, false},
  };
  for (const Case& c : cases) {
    edge_->setHistoryCode(c.serverCode);
    const size_t before = edge_->historyRequestCount();
    const auto result = read(*bob_, c.channel, c.type, 10, c.start, c.end);
    EXPECT_EQ(c.result, result.code) << c.what;
    EXPECT_TRUE(result.list1.empty()) << c.what;
    EXPECT_EQ(before + (c.sent ? 1 : 0), edge_->historyRequestCount()) << c.what;
  }
}

TEST_F(PyxEdgeHistoryTest, SilentServerTimesTheRequestOut) {
  start(false);
  edge_->setHistorySilent(true);
  PyxGetMessagesOptions options;
  uint64_t id = 0;
  bob_->context->historyReader().getMessages(kChannel, 1, options, id);
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->historyRequestCount() == 1; }));
  // Each attempt may take 5000 ms; two resends, then the timeout.
  for (int i = 0; i < 11; ++i) xpal_vclock_advance(1000);
  const auto results = waitEvents(*bob_, "onGetHistoryMessagesResult", 1);
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(id, results[0].requestId);
  EXPECT_EQ(-15003, results[0].code);
  EXPECT_TRUE(zorva::testing::waitFor([&] { return edge_->historyRequestCount() == 3; }));
}

TEST_F(PyxEdgeLoopbackTest, RefusedLoginAndKickOut) {
  startEdge();
  edge_->setLoginCode(2, "mallory");
  Client& mallory = addClient("mallory", false, /*wait=*/false);
  const auto refused = waitEvents(mallory, "onLoginResult", 1);
  ASSERT_EQ(1u, refused.size());
  EXPECT_EQ(-10009, refused[0].code);
  EXPECT_TRUE(edge_->connectionsOf("mallory").empty());

  Client& alice = addClient("alice");
  ASSERT_FALSE(HasFailure());
  const int connection = edge_->connectionsOf("alice")[0];
  ASSERT_TRUE(edge_->kickOut(connection, 11));
  EXPECT_EQ("", edge_->userOf(connection));
  ASSERT_TRUE(until([&] { return alice.context->linkStateMachine().getServiceState() == 5; }));
}

}  // namespace
}  // namespace zorva::pyx
