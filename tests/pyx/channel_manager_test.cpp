// The channel manager on a host double: its subscribe checks, the channel
// limits, the service-410 dispatch, the rejoin at session start and the
// leave of every channel at logout.
#include "pyx/channel/channel_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "packet_test_support.h"
#include "pyx/channel_test_support.h"

namespace zorva::pyx {
namespace {

using channel_test::ChannelHostDouble;
using channel_test::ChannelTestBase;
using Strings = std::vector<std::string>;

// Passes the subscribe checks with storage and lock both off, so tests can use it on a plain host.
constexpr PyxSubscribeOptions kJoinWithMessage{true, false, true, false, false};

class ChannelManagerTest : public ChannelTestBase {
 protected:
  // The base goes first, because the host handed to the manager is inherited from it.
  void SetUp() override {
    ChannelTestBase::SetUp();
    onMain([this] { manager = std::make_unique<PyxChannelManager>(host); });
  }
  void dropUnderTest() override { manager.reset(); }
  int subscribe(const std::string& name, const PyxSubscribeOptions& options, uint64_t id) {
    // Starts at 1, a code no test expects, so a lambda that did not run would show up as a
    // failure.
    int code = 1;
    onMain([&] { code = manager->subscribe(name, options, id); });
    return code;
  }
  // Hands the framed packet to the manager as the session does; `cut`
  // bytes shorter, with the length prefix to match.
  bool deliver(const ::commons::packet& p, size_t cut = 0) {
    testing::Bytes bytes = testing::packed(p);
    bytes.resize(bytes.size() - cut);
    // The prefix is little-endian and counts the whole packet, itself included: 300 bytes is
    // 0x012C, stored as 0x2C, 0x01.
    bytes[0] = static_cast<uint8_t>(bytes.size());
    bytes[1] = static_cast<uint8_t>(bytes.size() >> 8);
    bool taken = false;
    onMain([&] {
      ::commons::unpacker up(bytes.data(), bytes.size());
      uint16_t service = 0, uri = 0;
      // A failed ASSERT leaves only the lambda, so taken stays false and deliver reports the
      // packet as not taken.
      ASSERT_TRUE(up.readHeader(service, uri));
      taken = manager->onPacket(up, service, uri, 0, "192.0.2.1:9000");
    });
    return taken;
  }
  static PyxJoinChannelResponsePacket response(const std::string& name, uint64_t seq,
                                               uint32_t code) {
    PyxJoinChannelResponsePacket r;
    r.channel = name;
    r.seq = seq;
    r.code = code;
    return r;
  }
  std::unique_ptr<PyxChannelManager> manager;
};

// One row per check; the first failing check wins.
TEST_F(ChannelManagerTest, SubscribeChecksInOrder) {
  struct Case {
    const char* name;
    bool loggedIn, link, storage, channelStorage, lock;
    PyxSubscribeOptions options;
    int expected;
  };
  const PyxSubscribeOptions all{true, true, true, true, false};
  // Early rows leave later conditions unmet as well, which proves the order: with everything off
  // the login code wins, and with only the login on the link code wins over the storage one. Both
  // storage rows also have the lock off, so -12019 comes before -14009.
  const Case cases[] = {
      {"not logged in wins", false, false, false, false, false, all, -10002},
      {"link down", true, false, false, false, false, all, -10025},
      {"metadata without storage", true, true, false, true, false, all, -12019},
      {"metadata without channel storage", true, true, true, false, false, all, -12019},
      {"lock not enabled", true, true, true, true, false, all, -14009},
      {"no metadata, no lock needs neither", true, true, false, false, false, kJoinWithMessage,
       0},
      {"all enabled", true, true, true, true, true, all, 0},
  };
  uint64_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.loggedIn = c.loggedIn;
    host.linkConnected = c.link;
    host.storage = c.storage;
    host.channelStorage = c.channelStorage;
    host.lock = c.lock;
    // Channels from earlier rows stay subscribed, so each row needs its own name: the first uses
    // c100 with id 101.
    const std::string name = "c" + std::to_string(id);
    EXPECT_EQ(c.expected, subscribe(name, c.options, ++id));
    onMain([&] {
      const Strings names = manager->channelNames();
      // A refused subscribe must leave no entry behind.
      EXPECT_EQ(c.expected == 0 ? 1 : 0, std::count(names.begin(), names.end(), name));
    });
  }
}

TEST_F(ChannelManagerTest, FiftyFirstChannelIsRefusedAndResubscribesAreNotCounted) {
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(0, subscribe("c" + std::to_string(i), kJoinWithMessage, 100 + i)) << i;
  }
  EXPECT_EQ(-11005, subscribe("c50", kJoinWithMessage, 200));
  // c0 is joining: its own refusal, not the limit's.
  EXPECT_EQ(-10017, subscribe("c0", kJoinWithMessage, 201));
  // A remote limit replaces the default.
  host.params["pyx.channel.count_limit"] = 51;
  // The limit is looked up at subscribe time, as the manager already exists when it changes. That
  // c50 now gets 0 and not -10017 shows its earlier refusal stored nothing.
  EXPECT_EQ(0, subscribe("c50", kJoinWithMessage, 202));
  EXPECT_EQ(-11005, subscribe("c51", kJoinWithMessage, 203));
  // An unsubscribe frees a place.
  onMain([&] { EXPECT_EQ(0, manager->unsubscribe("c3")); });
  // Dropping c3 brings 51 channels down to 50, so c51 is the 51st and fits.
  EXPECT_EQ(0, subscribe("c51", kJoinWithMessage, 204));
}

TEST_F(ChannelManagerTest, ResponsesAndKickOutsReachTheirChannel) {
  ASSERT_EQ(0, subscribe("room", kJoinWithMessage, 7));
  EXPECT_TRUE(deliver(response("elsewhere", 7, 0)));  // unknown channel: ignored
  EXPECT_TRUE(host.results.empty());
  // The missing byte belongs to the code, the last field. The failed read must not use up the
  // waiting subscribe, which the full response below still answers.
  EXPECT_FALSE(deliver(response("room", 7, 0), 1));  // cut short: not taken
  EXPECT_TRUE(host.results.empty());
  EXPECT_TRUE(deliver(response("room", 7, 0)));
  // The recorded text is channel name, code and subscribe id.
  EXPECT_EQ((Strings{"room 0 7"}), host.results);
  onMain([&] {
    EXPECT_TRUE(manager->isJoined("room"));
    EXPECT_EQ((Strings{"room"}), manager->messageChannelNames());
  });

  PyxChannelKickedOutPacket kicked;
  kicked.channel = "never-joined";
  kicked.code = 4;
  // True means the packet was recognised and read, even if no channel matches it.
  EXPECT_TRUE(deliver(kicked));
  EXPECT_TRUE(host.left.empty());
  kicked.channel = "room";
  EXPECT_TRUE(deliver(kicked));
  EXPECT_EQ((Strings{"room 4"}), host.left);
  onMain([&] {
    EXPECT_FALSE(manager->isJoined("room"));
    EXPECT_TRUE(manager->messageChannelNames().empty());
  });
  // Not the manager's uris.
  PyxLeaveChannelRequestPacket other;
  // A leave request shares service 410, so it is the uri that makes the manager decline it.
  EXPECT_FALSE(deliver(other));
}

// Three states side by side: "a" still waits for its response, "b" is joined, and "c" is
// subscribed with the first option off.
TEST_F(ChannelManagerTest, SessionStartRejoinsAndLogoutLeavesEveryChannel) {
  ASSERT_EQ(0, subscribe("a", kJoinWithMessage, 7));
  ASSERT_EQ(0, subscribe("b", kJoinWithMessage, 8));
  ASSERT_TRUE(deliver(response("b", 8, 0)));
  ASSERT_EQ(0, subscribe("c", {false, false, true, false, false}, 9));
  host.sent.clear();
  onMain([&] { manager->onSessionStart(); });
  Strings rejoined;
  for (const auto& s : host.sentOf(kUriJoinChannelRequest)) rejoined.push_back(s.channel);
  // "a" is requested again although it was never answered; "c" sends no join.
  EXPECT_EQ((Strings{"a", "b"}), rejoined);

  host.sent.clear();
  host.calls.clear();
  host.results.clear();
  onMain([&] {
    uint8_t flags = 0;
    manager->onSessionStop(flags);
    EXPECT_TRUE(manager->channelNames().empty());
  });
  Strings leaves;
  for (const auto& s : host.sentOf(kUriLeaveChannelRequest)) leaves.push_back(s.channel);
  // A leave goes out for "a" too, though its join was not confirmed.
  EXPECT_EQ((Strings{"a", "b"}), leaves);
  // The waiting subscribe of "a" is answered; every channel is absent.
  EXPECT_EQ((Strings{"a -11034 7"}), host.results);
  // Three, not two: "c" is reported absent although it sent no leave. rfind with position 0 is a
  // starts-with test.
  EXPECT_EQ(3, std::count_if(host.calls.begin(), host.calls.end(),
                             [](const std::string& c) { return c.rfind("absent ", 0) == 0; }));
  // Its time-out no longer fires.
  advanceTo(30000);
  // Still the single answer from the logout, so "a" is not answered twice.
  EXPECT_EQ(1u, host.results.size());
}

TEST_F(ChannelManagerTest, UnsubscribeChecks) {
  // Unsubscribing an unknown name counts as success.
  onMain([&] { EXPECT_EQ(0, manager->unsubscribe("never")); });
  ASSERT_EQ(0, subscribe("room", kJoinWithMessage, 7));
  host.loggedIn = false;
  // The refusal keeps the channel: its waiting subscribe is answered only by the next call, after
  // login.
  onMain([&] { EXPECT_EQ(-10002, manager->unsubscribe("room")); });
  host.loggedIn = true;
  onMain([&] { EXPECT_EQ(0, manager->unsubscribe("room")); });
  EXPECT_EQ((Strings{"room -11034 7"}), host.results);
  // One leave in total for the three calls.
  EXPECT_EQ(1u, host.sentOf(kUriLeaveChannelRequest).size());
}

}  // namespace
}  // namespace zorva::pyx
