// Two messaging clients join one stream channel over real engine
// connections: each connection, made through the service's connection
// class, joins the relaying media edge through the fake access point, and
// each client enlists the channel in presence on the fake edge's sync
// service. Network results are waited for in real time; the library's
// timers run on the virtual clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/rtc_loopback_channel.h"
#include "fakes/service_log_capture.h"
#include "pyx/linked_client_fixture.h"
#include "pyx/message/message_encryptor.h"
#include "service/service_seams.h"
#include "service/stream_connection.h"
#include "rtc/signaling/vos_classic_messages.h"
#include "service/zorva_service_impl.h"
#include "zorva/pyx_error_codes.h"
#include "zorva/pyx_stream_channel.h"

namespace zorva::pyx {
namespace {

using testing::LinkedClient;
using testing::PyxRecordedEvent;
using Strings = std::vector<std::string>;

constexpr char kStreamRoom[] = "stream-room";

// The service as the shared library has it: connections of the engine's
// class, adapted for stream channels, and its data channels.
class EngineStreamBinding final : public testing::NullBinding {
 public:
  std::unique_ptr<service::IStreamConnection> createStreamConnection(
      const service::ConnectionConfiguration& config) override {
    const uint32_t id = nextId_++;
    ap::ZorvaServiceConfigEx serviceConfig;
    zorva_refptr<service::IServiceConnection> connection(
        service::serviceGlobals().createConnection(id, config, serviceConfig));
    if (!connection) return nullptr;
    if (service::ZorvaService* svc = service::ZorvaService::instance()) {
      svc->registerConnection(id, connection.get());
    }
    return service::adaptStreamConnection(connection);
  }
  zorva_refptr<rtc::ILocalDataChannel> createLocalDataChannel(
      const rtc::DataChannelConfig& config) override {
    service::ZorvaService* svc = service::ZorvaService::instance();
    return svc != nullptr ? svc->createLocalDataChannel(config)
                          : zorva_refptr<rtc::ILocalDataChannel>();
  }

 private:
  uint32_t nextId_ = 7100;
};

class StreamChannelEndToEndTest : public testing::LinkedClientTest {
 protected:
  void SetUp() override {
    zorva::testing::RtcLoopbackOptions options;
    options.multipath = multipath_;
    // The multipath client is the stream channels' own choice: their
    // clients ask for multipath, and each channel's connection parameters
    // turn the engine's client-kind switch on.
    options.switchFromParameters = multipath_;
    media_ = std::make_unique<zorva::testing::RtcLoopbackChannel>(options);
    media_->start();
    LinkedClientTest::SetUp();
    logoutAtTearDown_ = true;
    startEdge(zorva::testing::FakeEdge::Options{});
  }
  void TearDown() override {
    onMain([&] {
      for (auto& [client, channel] : channels_) channel->release();
    });
    channels_.clear();
    dropClients(true);
    media_->stop();
    LinkedClientTest::TearDown();
    // The library's own account of a failed run.
    if (HasFailure()) {
      for (const std::string& line : logs_.lines()) std::cerr << line << "\n";
    }
  }
  IPyxServiceBinding& clientBinding() override { return streamBinding_; }

  // A logged-in client of a decimal user id (the engine's user form) whose
  // presence is ready.
  LinkedClient& addClient(const std::string& user, bool encrypted = false) {
    testing::LinkedClientOptions options;
    options.presenceTimeout = 30;
    options.configure = [encrypted, multipath = multipath_](PyxConfig& config) {
      config.multipath = multipath;
      if (!encrypted) return;
      config.encryptionConfig.encryptionMode = kPyxEncryptionAes256Gcm;
      config.encryptionConfig.encryptionKey = "stream-test-key";
      std::memset(config.encryptionConfig.encryptionSalt, 9,
                  sizeof config.encryptionConfig.encryptionSalt);
    };
    LinkedClient& client = newClient(user, options);
    if (encrypted) {
      // As the client facade does with its configuration.
      onMain([&] {
        PyxConfig config;
        options.configure(config);
        ASSERT_TRUE(client.context->encryptor().initialize(config.encryptionConfig));
      });
    }
    startSession(client);
    EXPECT_TRUE(untilTicking([&] {
      return client.session->isLinkReady() && client.presence().syncState() == 1;
    })) << user;
    return client;
  }
  IStreamChannel* streamChannel(LinkedClient& client) {
    IStreamChannel* channel = nullptr;
    onMain([&] { channel = client.context->channelManager()->createStreamChannel(kStreamRoom); });
    if (channel != nullptr) channels_.emplace_back(&client, channel);
    return channel;
  }
  // Waits for `done` in the way the fixture's transport needs.
  virtual bool waitUntil(const std::function<bool()>& done) { return untilTicking(done); }
  // The one answer of `op` to `id`, waited for; code 1 when none came.
  int32_t answer(LinkedClient& c, const char* op, uint64_t id) {
    int32_t code = 1;
    EXPECT_TRUE(waitUntil([&] {
      for (const auto& e : c.recorder.eventsOf(op)) {
        if (e.requestId == id) code = e.code;
      }
      return code != 1;
    })) << c.user << " " << op;
    return code;
  }
  // Whether `c` saw a stream-channel presence event of `type` about `about`
  // (a snapshot counts as a join).
  static bool sawPresence(const LinkedClient& c, const std::string& about, int type) {
    for (const auto& e : c.recorder.eventsOf("onPresenceEvent")) {
      if (e.channel != kStreamRoom || e.channelType != 2) continue;
      if (e.name == about && e.numbers[0] == type) return true;
      if (type == 3 && e.numbers[0] == 1) {
        for (const std::string& s : e.list5) {
          if (s.rfind(about + ":", 0) == 0) return true;
        }
      }
    }
    return false;
  }
  // How many presence snapshots of the stream channel listed `about`.
  static size_t snapshotsListing(const LinkedClient& c, const std::string& about) {
    size_t n = 0;
    for (const auto& e : c.recorder.eventsOf("onPresenceEvent")) {
      if (e.channel != kStreamRoom || e.channelType != 2 || e.numbers[0] != 1) continue;
      for (const std::string& s : e.list5) n += s.rfind(about + ":", 0) == 0 ? 1 : 0;
    }
    return n;
  }
  static Strings connectionStates(const LinkedClient& c) {
    Strings out;
    for (const auto& e : c.recorder.eventsOf("onConnectionStateChanged")) {
      if (e.channel != kStreamRoom) continue;
      out.push_back(std::to_string(e.numbers[0]) + " " + std::to_string(e.numbers[1]));
    }
    return out;
  }

  // Waits up to a minute of virtual time until the last connection state of
  // `c` starts with `prefix`, as untilTicking does: each 200 ms step of the
  // virtual clock comes only after the state failed to arrive within 100 ms
  // of real time, so that a loaded machine's slow loopback round trip (the
  // edge's login answer, a ping's echo) is not overtaken by the
  // connection's own timeouts.
  static bool untilState(const LinkedClient& c, const std::string& prefix) {
    return untilTicking(
        [&] {
          const Strings states = connectionStates(c);
          return !states.empty() && states.back().rfind(prefix, 0) == 0;
        },
        300);
  }

  zorva::testing::ServiceLogCapture logs_;
  // The classic edge by default; the multipath form carries data channels.
  bool multipath_ = false;
  std::unique_ptr<zorva::testing::RtcLoopbackChannel> media_;
  EngineStreamBinding streamBinding_;
  std::vector<std::pair<LinkedClient*, IStreamChannel*>> channels_;
};

TEST_F(StreamChannelEndToEndTest, JoinGivesEachTheOthersPresenceAndLeaveEndsIt) {
  LinkedClient& alice = addClient("1001");
  LinkedClient& bob = addClient("1002");
  IStreamChannel* aliceChannel = streamChannel(alice);
  IStreamChannel* bobChannel = streamChannel(bob);
  ASSERT_NE(nullptr, aliceChannel);
  ASSERT_NE(nullptr, bobChannel);

  JoinChannelOptions options;
  uint64_t aliceJoin = 0, bobJoin = 0;
  aliceChannel->join(&options, &aliceJoin);
  bobChannel->join(&options, &bobJoin);
  EXPECT_EQ(0, answer(alice, "onJoinResult", aliceJoin));
  EXPECT_EQ(0, answer(bob, "onJoinResult", bobJoin));
  // Both connections went to the edge under the channel's uid. A login the
  // edge answered late may have gone out again: the clock moves while the
  // answer is on its way.
  std::set<uint32_t> loggedIn;
  for (const auto& login : media_->edge().logins()) loggedIn.insert(login.uid);
  EXPECT_EQ((std::set<uint32_t>{1001, 1002}), loggedIn);
  EXPECT_EQ((Strings{"2 0", "3 1"}), connectionStates(alice));

  EXPECT_TRUE(untilTicking([&] { return sawPresence(alice, "1002", 3); }));
  EXPECT_TRUE(untilTicking([&] { return sawPresence(bob, "1001", 3); }));

  // A leave answers with the disconnect, and the other sees the leave.
  uint64_t leave = 0;
  aliceChannel->leave(&leave);
  EXPECT_EQ(0, answer(alice, "onLeaveResult", leave));
  EXPECT_TRUE(untilTicking([&] { return sawPresence(bob, "1001", 4); }));
  EXPECT_EQ((Strings{"2 0", "3 1", "1 5"}), connectionStates(alice));
}

TEST_F(StreamChannelEndToEndTest, ADroppedConnectionReconnects) {
  LinkedClient& alice = addClient("1001");
  IStreamChannel* channel = streamChannel(alice);
  ASSERT_NE(nullptr, channel);
  JoinChannelOptions options;
  uint64_t id = 0;
  channel->join(&options, &id);
  ASSERT_EQ(0, answer(alice, "onJoinResult", id));
  // The edge stops answering pings: the connection is lost, then found
  // again once it answers.
  // The lost state is looked for in the whole history: the edge still
  // answers logins, so on a loaded machine the rejoin may end it before a
  // look at the last state comes round.
  const size_t before = connectionStates(alice).size();
  media_->edge().dropAll(rtc::protocol::VosPing1::kUri);
  EXPECT_TRUE(untilTicking(
      [&] {
        const Strings states = connectionStates(alice);
        for (size_t i = before; i < states.size(); ++i) {
          if (states[i].rfind("4", 0) == 0) return true;
        }
        return false;
      },
      300));
  media_->edge().dropAll(rtc::protocol::VosPing1::kUri, false);
  EXPECT_TRUE(untilState(alice, "3 15"));
  EXPECT_EQ("4", connectionStates(alice)[2].substr(0, 1));
}

// A failed connection (state 5) takes the channel out of presence; joining
// again reconnects and attends and subscribes presence anew, so the user
// gets a fresh snapshot of who is there. The edge stages the failure: cut
// off from alice, it lets her connection lose its link and rejoin, then
// refuses her login as banned.
TEST_F(StreamChannelEndToEndTest, AJoinAfterAConnectionFailureAttendsPresenceAgain) {
  LinkedClient& alice = addClient("1001");
  LinkedClient& bob = addClient("1002");
  IStreamChannel* aliceChannel = streamChannel(alice);
  IStreamChannel* bobChannel = streamChannel(bob);
  ASSERT_NE(nullptr, aliceChannel);
  ASSERT_NE(nullptr, bobChannel);
  JoinChannelOptions options;
  uint64_t id = 0;
  bobChannel->join(&options, &id);
  ASSERT_EQ(0, answer(bob, "onJoinResult", id));
  aliceChannel->join(&options, &id);
  ASSERT_EQ(0, answer(alice, "onJoinResult", id));
  ASSERT_TRUE(untilTicking([&] { return sawPresence(alice, "1002", 3); }));
  const size_t snapshotsBefore = snapshotsListing(alice, "1002");

  constexpr uint32_t kAlice = 1001;
  constexpr uint32_t kBannedResult = 14;
  media_->edge().refuseLogins(kAlice, kBannedResult);
  media_->edge().cutOff(kAlice);
  ASSERT_TRUE(untilState(alice, "5 3"));
  media_->edge().cutOff(kAlice, false);
  media_->edge().refuseLogins(kAlice, 0);
  EXPECT_EQ(snapshotsBefore, snapshotsListing(alice, "1002"));

  aliceChannel->join(&options, &id);
  EXPECT_EQ(0, answer(alice, "onJoinResult", id));
  // The connected state comes on its own path and may follow the answer.
  EXPECT_TRUE(untilState(alice, "3"));
  EXPECT_TRUE(untilTicking([&] { return snapshotsListing(alice, "1002") > snapshotsBefore; }));
}

// The multipath form: data channels, and so topics, travel.
class StreamChannelTopicsEndToEndTest : public StreamChannelEndToEndTest,
                                        public ::testing::WithParamInterface<bool> {
 protected:
  StreamChannelTopicsEndToEndTest() { multipath_ = true; }
  // The multipath transport paces on the clock: the fixture's small steps.
  bool within(const std::function<bool()>& done, int limitMs = 10000) {
    return media_->step(done, limitMs);
  }
  bool waitUntil(const std::function<bool()>& done) override { return within(done); }
};

TEST_P(StreamChannelTopicsEndToEndTest, TopicMessagesArriveInOrderAndLeavingTheTopicRemovesIt) {
  // Both clients encrypt their messages, or neither does.
  LinkedClient& alice = addClient("1001", GetParam());
  LinkedClient& bob = addClient("1002", GetParam());
  IStreamChannel* aliceChannel = streamChannel(alice);
  IStreamChannel* bobChannel = streamChannel(bob);
  ASSERT_NE(nullptr, bobChannel);
  JoinChannelOptions options;
  uint64_t id = 0;
  aliceChannel->join(&options, &id);
  ASSERT_EQ(0, answer(alice, "onJoinResult", id));
  bobChannel->join(&options, &id);
  ASSERT_EQ(0, answer(bob, "onJoinResult", id));

  JoinTopicOptions ordered;
  ordered.qos = 1;
  aliceChannel->joinTopic("news", &ordered, &id);
  ASSERT_EQ(0, answer(alice, "onJoinTopicResult", id));
  // The edge learns of a channel with its first frame, which reaches no one.
  aliceChannel->publishTopicMessage("news", "unheard", 7, nullptr, &id);
  EXPECT_EQ(0, answer(alice, "onPublishTopicMessageResult", id));
  // Bob learns of alice's topic, then subscribes to it for alice.
  EXPECT_TRUE(within([&] {
    for (const auto& e : bob.recorder.eventsOf("onTopicEvent")) {
      for (const std::string& t : e.list1) {
        if (t.rfind("news:1001", 0) == 0) return true;
      }
    }
    return false;
  }));
  const char* publishers[] = {"1001"};
  TopicOptions forAlice{publishers, 1};
  bobChannel->subscribeTopic("news", &forAlice, &id);
  ASSERT_EQ(0, answer(bob, "onSubscribeTopicResult", id));
  // The subscription reaches the edge.
  media_->run(1000);

  TopicMessageOptions typed;
  typed.messageType = 1;
  typed.customType = "note";
  for (int i = 0; i < 3; ++i) {
    const std::string text = "topic message " + std::to_string(i);
    aliceChannel->publishTopicMessage("news", text.c_str(), text.size(), &typed, &id);
    EXPECT_EQ(0, answer(alice, "onPublishTopicMessageResult", id));
  }
  Strings received;
  EXPECT_TRUE(within([&] {
    received.clear();
    for (const auto& e : bob.recorder.eventsOf("onMessageEvent")) {
      if (e.channel != kStreamRoom) continue;
      received.push_back(e.name + "/" + e.text + "/" + std::to_string(e.numbers[0]) + "/" +
                         e.list1[0] + "/" + e.list1[1]);
    }
    return received.size() >= 3;
  })) << ::testing::PrintToString(received);
  EXPECT_EQ((Strings{"news/topic message 0/1/1001/note", "news/topic message 1/1/1001/note",
                     "news/topic message 2/1/1001/note"}),
            received);

  // Alice leaves the topic: bob hears it removed.
  const size_t before = bob.recorder.eventsOf("onTopicEvent").size();
  aliceChannel->leaveTopic("news", &id);
  EXPECT_EQ(0, answer(alice, "onLeaveTopicResult", id));
  EXPECT_TRUE(within([&] {
    const auto events = bob.recorder.eventsOf("onTopicEvent");
    for (size_t i = before; i < events.size(); ++i) {
      if (events[i].numbers[0] == 3) return true;
    }
    return false;
  }));
}

INSTANTIATE_TEST_SUITE_P(Encryption, StreamChannelTopicsEndToEndTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Aes256Gcm" : "Clear");
                         });

}  // namespace
}  // namespace zorva::pyx
