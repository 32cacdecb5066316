// Two messaging clients subscribe one message channel with presence through
// the fake edge (a real join request and response) and its sync service,
// and see each other through the presence interface: joins, states, the
// queries and the leave; a dropped link rejoins. Network results are waited
// for in real time; the library's timers run on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_edge.h"
#include "pyx/linked_client_fixture.h"
#include "zorva/pyx_presence.h"

namespace zorva::pyx {
namespace {

using testing::LinkedClient;
using testing::LinkedClientOptions;
using testing::PyxRecordedEvent;
using zorva::testing::FakeEdge;
using Strings = std::vector<std::string>;

constexpr char kRoom[] = "room";

class MessageChannelEndToEndTest : public testing::LinkedClientTest {
 protected:
  void SetUp() override {
    LinkedClientTest::SetUp();
    logoutAtTearDown_ = true;
    startEdge(FakeEdge::Options{});
  }

  LinkedClient& addClient(const std::string& user) {
    LinkedClientOptions options;
    options.presenceTimeout = 30;
    LinkedClient& client = newClient(user, options);
    startSession(client);
    EXPECT_TRUE(untilTicking([&] {
      return client.session->isLinkReady() && client.presence().syncState() == 1;
    })) << user;
    return client;
  }

  // Subscribes with messages and presence; the answer's code.
  int subscribe(LinkedClient& c) {
    const uint64_t id = nextId_++;
    int code = 1;
    onMain([&] { code = c.context->channelManager()->subscribe(kRoom, PyxSubscribeOptions{}, id); });
    if (code != 0) return code;
    int answered = 1;
    EXPECT_TRUE(untilTicking([&] {
      for (const auto& e : c.recorder.eventsOf("onSubscribeResult")) {
        if (e.requestId == id) answered = e.code;
      }
      return answered != 1;
    })) << c.user;
    return answered;
  }

  // The presence event types `c` saw about `about`, in order.
  static Strings eventsAbout(const LinkedClient& c, const std::string& about) {
    Strings out;
    for (const auto& e : c.recorder.eventsOf("onPresenceEvent")) {
      if (e.name == about) out.push_back(std::to_string(e.numbers[0]));
    }
    return out;
  }
  static bool sawLast(const LinkedClient& c, const std::string& about, const char* type) {
    const Strings seen = eventsAbout(c, about);
    return !seen.empty() && seen.back() == type;
  }
  // The one answer of `op` to `id`.
  static PyxRecordedEvent answerOf(LinkedClient& c, const char* op, uint64_t id) {
    PyxRecordedEvent found;
    EXPECT_TRUE(untilTicking([&] {
      for (const auto& e : c.recorder.eventsOf(op)) {
        if (e.requestId == id) {
          found = e;
          return true;
        }
      }
      return false;
    })) << op;
    return found;
  }
  static size_t joinsOf(const Strings& joins, const std::string& user) {
    return static_cast<size_t>(std::count_if(joins.begin(), joins.end(), [&](const std::string& j) {
      return j.rfind(user + " room ", 0) == 0;
    }));
  }

  // Sends `text` from `from` to a channel (kind 1) or a user (kind 0).
  void send(LinkedClient& from, const std::string& target, uint32_t kind, const std::string& text) {
    onMain([&] {
      PyxOutgoingMessage m;
      m.channel = target;
      m.kind = kind;
      m.requestId = nextId_++;
      m.text = text;
      EXPECT_EQ(0, from.context->messageSender().sendMessage(m));
    });
  }

  uint64_t nextId_ = 5000;
};

TEST_F(MessageChannelEndToEndTest, TwoClientsSeeEachOtherThroughPresence) {
  LinkedClient& alice = addClient("alice");
  LinkedClient& bob = addClient("bob");
  ASSERT_EQ(0, subscribe(alice));
  ASSERT_EQ(0, subscribe(bob));
  // Both joins went out as join requests and were accepted.
  EXPECT_EQ(1u, joinsOf(joins_->joins(), "alice"));
  EXPECT_EQ(1u, joinsOf(joins_->joins(), "bob"));
  EXPECT_TRUE(joins_->isJoined("bob", kRoom));
  onMain([&] { EXPECT_TRUE(alice.context->modules().isChannelJoined(kRoom)); });

  // Each sees the other arrive: bob in alice's events, alice in bob's
  // snapshot.
  ASSERT_TRUE(untilTicking([&] { return sawLast(alice, "bob", "3"); }))
      << ::testing::PrintToString(eventsAbout(alice, "bob"));
  const auto bobEvents = bob.recorder.eventsOf("onPresenceEvent");
  ASSERT_FALSE(bobEvents.empty());
  EXPECT_EQ(1, bobEvents[0].numbers[0]);
  EXPECT_NE(std::find(bobEvents[0].list5.begin(), bobEvents[0].list5.end(), "alice:"),
            bobEvents[0].list5.end())
      << ::testing::PrintToString(bobEvents[0].list5);

  // Bob's state reaches alice as a state event.
  IPyxPresence* bobPresence = bob.context->getPresence();
  const StateItem mood{"mood", "busy"};
  uint64_t setId = 0;
  bobPresence->setState(kRoom, 1, &mood, 1, setId);
  EXPECT_EQ(0, answerOf(bob, "onPresenceSetStateResult", setId).code);
  ASSERT_TRUE(untilTicking([&] { return sawLast(alice, "bob", "6"); }));
  EXPECT_EQ(Strings{"mood=busy"}, alice.recorder.eventsOf("onPresenceEvent").back().list1);

  // The queries from alice list both, with states.
  IPyxPresence* alicePresence = alice.context->getPresence();
  const PresenceOptions withStates{true, true, nullptr};
  uint64_t whoId = 0, onlineId = 0, whereId = 0, stateId = 0;
  alicePresence->whoNow(kRoom, 1, &withStates, whoId);
  alicePresence->getOnlineUsers(kRoom, 1, &withStates, onlineId);
  alicePresence->whereNow("bob", whereId);
  alicePresence->getState(kRoom, 1, "bob", stateId);
  const Strings both{"alice:", "bob:mood=busy"};
  EXPECT_EQ(both, answerOf(alice, "onWhoNowResult", whoId).list5);
  EXPECT_EQ(both, answerOf(alice, "onGetOnlineUsersResult", onlineId).list5);
  EXPECT_EQ(Strings{"room/1"}, answerOf(alice, "onWhereNowResult", whereId).list1);
  EXPECT_EQ(Strings{"bob:mood=busy"}, answerOf(alice, "onPresenceGetStateResult", stateId).list5);

  // Bob leaves: one leave request, and alice sees him go.
  int code = 1;
  onMain([&] { code = bob.context->channelManager()->unsubscribe(kRoom); });
  EXPECT_EQ(0, code);
  ASSERT_TRUE(untilTicking([&] { return sawLast(alice, "bob", "4"); }))
      << ::testing::PrintToString(eventsAbout(alice, "bob"));
  const Strings leaves = joins_->leaves();
  ASSERT_EQ(1u, leaves.size());
  EXPECT_EQ(0u, leaves[0].rfind("bob room ", 0));
  EXPECT_FALSE(joins_->isJoined("bob", kRoom));
}

// A refused join answers -11021 and joins nothing; the channel's messages
// reach only the client that joined.
TEST_F(MessageChannelEndToEndTest, RefusedJoinAndMessagesOnlyForJoinedClients) {
  LinkedClient& alice = addClient("alice");
  LinkedClient& carol = addClient("carol");
  ASSERT_EQ(0, subscribe(alice));
  joins_->setAnswerCode(7);
  EXPECT_EQ(-11021, subscribe(carol));
  onMain([&] { EXPECT_FALSE(carol.context->modules().isChannelJoined(kRoom)); });
  joins_->setAnswerCode(0);

  LinkedClient& bob = addClient("bob");
  ASSERT_EQ(0, subscribe(bob));
  onMain([&] {
    PyxOutgoingMessage m;
    m.channel = kRoom;
    m.kind = 1;
    m.requestId = nextId_++;
    m.text = "hello room";
    EXPECT_EQ(0, alice.context->messageSender().sendMessage(m));
    PyxOutgoingMessage marker;
    marker.channel = "carol";
    marker.kind = 0;
    marker.requestId = nextId_++;
    marker.text = "marker";
    EXPECT_EQ(0, alice.context->messageSender().sendMessage(marker));
  });
  ASSERT_TRUE(untilTicking([&] { return !bob.recorder.eventsOf("onMessageEvent").empty(); }));
  EXPECT_EQ("hello room", bob.recorder.eventsOf("onMessageEvent")[0].text);
  // The marker follows the channel message on carol's connection: once it
  // is in, the channel message was dropped, not late.
  ASSERT_TRUE(untilTicking([&] { return !carol.recorder.eventsOf("onMessageEvent").empty(); }));
  const auto atCarol = carol.recorder.eventsOf("onMessageEvent");
  ASSERT_EQ(1u, atCarol.size());
  EXPECT_EQ("marker", atCarol[0].text);
}

// The edge relays a channel's messages only to the connections that joined
// it: never to a client that did not join, and no more after a leave or a
// kick-out. Each round's channel message is followed, on the sender's link,
// by a user message to every other client; once those are relayed, the
// edge has handled the channel message.
TEST_F(MessageChannelEndToEndTest, EdgeRelaysChannelMessagesOnlyToJoinedClients) {
  LinkedClient& alice = addClient("alice");
  LinkedClient& bob = addClient("bob");
  LinkedClient& carol = addClient("carol");
  ASSERT_EQ(0, subscribe(alice));
  ASSERT_EQ(0, subscribe(bob));
  size_t round = 0;
  const auto sendRound = [&](const std::string& text) {
    ++round;
    send(alice, kRoom, 1, text);
    send(alice, "bob", 0, "fence");
    send(alice, "carol", 0, "fence");
    return untilTicking([&] {
      return edge_->relayCount("bob", "bob") == round && edge_->relayCount("carol", "carol") == round;
    });
  };
  const auto relayedTo = [&](const std::string& user) { return edge_->relayCount(user, kRoom); };

  // Carol never joined.
  ASSERT_TRUE(sendRound("one"));
  EXPECT_EQ(1u, relayedTo("bob"));
  EXPECT_EQ(0u, relayedTo("carol"));
  ASSERT_TRUE(untilTicking([&] { return !bob.recorder.eventsOf("onMessageEvent").empty(); }));
  EXPECT_EQ("one", bob.recorder.eventsOf("onMessageEvent")[0].text);

  // Bob leaves, carol joins.
  int code = 1;
  onMain([&] { code = bob.context->channelManager()->unsubscribe(kRoom); });
  ASSERT_EQ(0, code);
  ASSERT_TRUE(untilTicking([&] { return !joins_->leaves().empty(); }));
  ASSERT_EQ(0, subscribe(carol));
  ASSERT_TRUE(sendRound("two"));
  EXPECT_EQ(1u, relayedTo("bob"));
  EXPECT_EQ(1u, relayedTo("carol"));

  // Carol is kicked out of the channel.
  joins_->kick("carol", kRoom, 9);
  ASSERT_TRUE(untilTicking([&] { return !carol.context->modules().isChannelJoined(kRoom); }));
  ASSERT_TRUE(sendRound("three"));
  EXPECT_EQ(1u, relayedTo("bob"));
  EXPECT_EQ(1u, relayedTo("carol"));
  // The sender never gets its own channel message back.
  EXPECT_EQ(0u, relayedTo("alice"));
}

// A dropped link reconnects, the channel is joined again with a new join
// request, and presence is back: the other side lists the member again.
TEST_F(MessageChannelEndToEndTest, DroppedLinkRejoinsAndPresenceComesBack) {
  LinkedClient& alice = addClient("alice");
  LinkedClient& bob = addClient("bob");
  ASSERT_EQ(0, subscribe(alice));
  ASSERT_EQ(0, subscribe(bob));
  ASSERT_TRUE(untilTicking([&] { return sawLast(alice, "bob", "3"); }));

  for (int c : edge_->connectionsOf("bob")) edge_->server().closeConnection(c);
  ASSERT_TRUE(untilTicking([&] { return joinsOf(joins_->joins(), "bob") == 2; }))
      << ::testing::PrintToString(joins_->joins());
  ASSERT_TRUE(untilTicking([&] {
    return bob.session->isLinkReady() && bob.presence().syncState() == 1 &&
           joins_->isJoined("bob", kRoom);
  }));
  onMain([&] { EXPECT_TRUE(bob.context->modules().isChannelJoined(kRoom)); });

  IPyxPresence* alicePresence = alice.context->getPresence();
  const PresenceOptions ids{true, false, nullptr};
  Strings listed;
  for (int attempt = 0; attempt < 20 && listed != Strings{"alice:", "bob:"}; ++attempt) {
    uint64_t id = 0;
    alicePresence->whoNow(kRoom, 1, &ids, id);
    listed = answerOf(alice, "onWhoNowResult", id).list5;
    if (listed != Strings{"alice:", "bob:"}) xpal_vclock_advance(1000);
  }
  EXPECT_EQ((Strings{"alice:", "bob:"}), listed);
}

}  // namespace
}  // namespace zorva::pyx
