// Two messaging clients (context, session, presence manager, real links
// over loopback sockets) attend one channel through the fake edge and its
// sync service, and see each other join, change states, time out and leave.
// Network results are waited for in real time; the library's timers run on
// the virtual clock, the service's keep-alives on a clock of the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "fakes/fake_edge.h"
#include "fakes/fake_sync_service.h"
#include "pyx/linked_client_fixture.h"

namespace zorva::pyx {
namespace {

using testing::LinkedClient;
using testing::LinkedClientOptions;
using zorva::testing::FakeEdge;

struct PresenceEndClient : LinkedClient {
  // "type publisher" of every presence event about `about`.
  std::vector<std::string> eventsAbout(const std::string& about) const {
    std::vector<std::string> out;
    for (const auto& e : recorder.eventsOf("onPresenceEvent")) {
      if (e.name == about) out.push_back(std::to_string(e.numbers[0]));
    }
    return out;
  }
};

class PresenceEndToEndTest : public testing::LinkedClientTest {
 protected:
  void SetUp() override {
    LinkedClientTest::SetUp();
    logoutAtTearDown_ = true;
    startEdge(FakeEdge::Options{});
    edge_->withSyncService([this](zorva::testing::FakeSyncService& service) {
      service.setClock([this] { return serviceNow_.load(); });
    });
  }

  PresenceEndClient& addClient(const std::string& user) {
    LinkedClientOptions options;
    options.presenceTimeout = 30;
    PresenceEndClient& client = newClient<PresenceEndClient>(user, options);
    startSession(client);
    EXPECT_TRUE(untilTicking([&] { return client.presence().syncState() == 1; })) << user;
    return client;
  }
  void attend(PresenceEndClient& c) {
    bool ready = false;
    onMain([&] {
      c.presence().attendChannel("room", 1, [&ready](bool r) { ready = r; }, false, true);
    });
    ASSERT_TRUE(untilTicking([&] { return ready; })) << c.user;
    onMain([&] { c.presence().subscribeChannel("room", 1); });
  }

  std::atomic<int64_t> serviceNow_{1000};
};

TEST_F(PresenceEndToEndTest, EachSeesTheOtherJoinChangeTimeOutAndLeave) {
  PresenceEndClient& a = addClient("alice");
  attend(a);
  PresenceEndClient& b = addClient("bob");
  attend(b);
  // A sees B join, then B's states change.
  ASSERT_TRUE(untilTicking([&] { return a.eventsAbout("bob") == std::vector<std::string>{"3"}; }))
      << ::testing::PrintToString(a.eventsAbout("bob")) << " "
      << a.recorder.eventsOf("onPresenceEvent").size() << " "
      << ::testing::PrintToString(a.presence().subscribedChannelsForTest());
  onMain([&] { b.presence().setStates("room", 1, "bob", {{"mood", "busy"}}, 1); });
  ASSERT_TRUE(untilTicking([&] { return a.eventsAbout("bob").size() == 2; }));
  const auto changed = a.recorder.eventsOf("onPresenceEvent").back();
  EXPECT_EQ(6, changed.numbers[0]);
  EXPECT_EQ((std::vector<std::string>{"mood=busy"}), changed.list1);

  // B's link is dropped; the service's clock passes the presence timeout
  // while only A is heard: A sees B time out.
  for (int c : edge_->connectionsOf("bob")) edge_->server().closeConnection(c);
  ASSERT_TRUE(untilTicking([&] { return !b.session->isLinkReady(); }));
  serviceNow_ += 31000;
  onMain([&] { a.presence().shakeHand(); });
  ASSERT_TRUE(untilTicking([&] {
    size_t marked = 0;
    edge_->withSyncService(
        [&](zorva::testing::FakeSyncService& service) { marked = service.expireLapsed(); });
    (void)marked;
    const auto seen = a.eventsAbout("bob");
    return !seen.empty() && seen.back() == "5";
  })) << ::testing::PrintToString(a.eventsAbout("bob"));

  // B comes back (its own document is put again) and absents: A sees B
  // leave.
  ASSERT_TRUE(untilTicking([&] { return b.session->isLinkReady() && b.presence().syncState() == 1; }));
  // Back with a new document, then its cached states.
  ASSERT_TRUE(untilTicking([&] {
    return a.eventsAbout("bob") == std::vector<std::string>{"3", "6", "5", "3", "6"};
  })) << ::testing::PrintToString(a.eventsAbout("bob"));
  onMain([&] { EXPECT_EQ(0, b.presence().absentChannel("room", 1, true)); });
  ASSERT_TRUE(untilTicking([&] {
    const auto seen = a.eventsAbout("bob");
    return !seen.empty() && seen.back() == "4";
  })) << ::testing::PrintToString(a.eventsAbout("bob"));
  // B saw A all along: in its snapshot.
  const auto snapshots = b.recorder.eventsOf("onPresenceEvent");
  ASSERT_FALSE(snapshots.empty());
  EXPECT_EQ(1, snapshots[0].numbers[0]);
}

}  // namespace
}  // namespace zorva::pyx
