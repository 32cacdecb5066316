// The document-sync client over the messaging link: messaging clients
// (context, session, presence manager, real links over loopback sockets)
// whose sync clients talk to the fake edge's sync service. Network results
// are waited for in real time; the library's timers run on the virtual
// clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "fakes/fake_edge.h"
#include "fakes/fake_sync_service.h"
#include "fakes/service_log_capture.h"
#include "fakes/test_pki.h"
#include "pyx/linked_client_fixture.h"
#include "pyx/link/link_controller.h"
#include "pyx/link/link_environment.h"
#include "pyx/link/link_packets.h"
#include "sync/sync_client.h"

namespace zorva::pyx {
namespace {

using testing::LinkedClient;
using testing::LinkedClientOptions;
using zorva::testing::FakeEdge;

constexpr char kSyncPresenceCollection[] = "/Vendors/0/ChannelPresence/room/Users";

// Stands in for the presence manager as the sync client's one observer:
// records every event and hands database events and exceptions on, so that
// the manager still follows its database. Main queue only.
struct SyncPresenceRecorder : base::ISyncClientObserver {
  struct Event {
    std::string previous, current, collection, doc;
    std::vector<std::string> changes;  // "kind path value"
  };
  void onCollectionEvent(const char* previous, const char* current, const char* collection,
                         const char* doc, const base::CollectionChange* changes,
                         int count) override {
    Event e{previous, current, collection, doc, {}};
    for (int i = 0; i < count; ++i) {
      e.changes.push_back(std::to_string(changes[i].kind) + " " + changes[i].path + " " +
                          changes[i].value);
    }
    events.push_back(std::move(e));
  }
  void onDatabaseEvent(const char* database, int error) override {
    databaseEvents.push_back(std::string(database != nullptr ? database : "(null)") + " " +
                             std::to_string(error));
    manager->onDatabaseEvent(database, error);
  }
  void onCollectionException(const char* database, const char* collection) override {
    manager->onCollectionException(database, collection);
  }
  PyxPresenceManager* manager = nullptr;
  std::vector<Event> events;
  std::vector<std::string> databaseEvents;
};

struct SyncPresenceClient : LinkedClient {
  SyncPresenceRecorder sync;
  base::SyncClient* client() { return presence().syncClientForTest(); }
};

class PyxSyncLoopbackTest : public testing::LinkedClientTest {
 protected:
  void SetUp() override {
    LinkedClientTest::SetUp();
    logoutAtTearDown_ = true;
  }

  void startEdge(bool tls) {
    tls_ = tls;
    FakeEdge::Options options;
    if (tls) {
      options.tlsHost = "pyxreg.edge.test";
      zorva::testing::trustTestRoot();
    }
    LinkedClientTest::startEdge(options);
  }

  // A client of `user` whose session logs in to the fake edge with
  // decoupled sync (the default), its modules registered as the facade does
  // it. Returns once its link is up.
  SyncPresenceClient& addClient(const std::string& user) {
    LinkedClientOptions options;
    options.tls = tls_;
    SyncPresenceClient& client = newClient<SyncPresenceClient>(user, options);
    startSession(client);
    EXPECT_TRUE(until([&] { return client.session->isLinkReady(); })) << user;
    return client;
  }

  // The client's sync client reports to `client.sync` from now on.
  void recordSync(SyncPresenceClient& client) {
    onMain([&] {
      client.sync.manager = &client.presence();
      ASSERT_NE(nullptr, client.client());
      client.client()->registerSyncClientObserverInternal(&client.sync, nullptr);
    });
  }

  static std::vector<testing::PyxRecordedEvent> loginResults(SyncPresenceClient& client) {
    return client.recorder.eventsOf("onLoginResult");
  }


  bool tls_ = false;
};

class PyxSyncLoginTest : public PyxSyncLoopbackTest, public ::testing::WithParamInterface<bool> {};

// The sync client logs in over the link and connects the presence
// database; its readiness completes the login before the 5000 ms watch.
TEST_P(PyxSyncLoginTest, TheReadyPresenceDatabaseCompletesTheLoginWithoutTheWatch) {
  startEdge(GetParam());
  SyncPresenceClient& alice = addClient("alice");
  ASSERT_TRUE(until([&] { return !loginResults(alice).empty(); }));
  const auto results = loginResults(alice);
  ASSERT_EQ(1u, results.size());
  EXPECT_EQ(0, results[0].code);
  onMain([&] {
    EXPECT_LT(xpal_tick_now() - alice.loginStartMs, PyxSession::kWatchSyncMs);
    EXPECT_FALSE(alice.session->watchSyncArmedForTest());
    EXPECT_TRUE(alice.session->syncReadyForTest());
    EXPECT_EQ(1u, alice.presence().syncState());
    ASSERT_NE(nullptr, alice.client());
    EXPECT_EQ(1u, alice.client()->connectedDatabasesForTest().count(kPresenceDatabase));
    EXPECT_EQ(kPyxConnConnected, alice.session->connectionStateValue());
  });
  // The sync link was set up once and the service saw the database request.
  EXPECT_EQ(1u, edge_->server().packetCount(kPyxService, kUriSyncInitDecoupled));
  size_t databaseRequests = 0;
  edge_->withSyncService([&](zorva::testing::FakeSyncService& service) {
    for (const auto& r : service.databaseRequests()) databaseRequests += r.database == kPresenceDatabase;
  });
  EXPECT_EQ(1u, databaseRequests);
  EXPECT_GT(edge_->syncFrameCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, PyxSyncLoginTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Tls" : "Tcp");
                         });

TEST_F(PyxSyncLoopbackTest, WithTheSyncServiceSilentTheWatchStillCompletesTheLoginAt5000Ms) {
  startEdge(false);
  edge_->withSyncService([](zorva::testing::FakeSyncService& service) { service.setSilent(true); });
  SyncPresenceClient& alice = addClient("alice");
  // The registrar success armed the watch; the sync frames went out.
  ASSERT_TRUE(until([&] { return alice.session->watchSyncArmedForTest(); }));
  ASSERT_TRUE(zorva::testing::waitFor([&] { return edge_->syncFrameCount() > 0; }));
  uint64_t armedAt = 0;
  onMain([&] { armedAt = xpal_tick_now(); });
  // The service is silent, so nothing from the network can complete the
  // login: only the watch can, and the advance runs every timer due.
  xpal_vclock_advance(PyxSession::kWatchSyncMs - 1);
  EXPECT_TRUE(loginResults(alice).empty());
  xpal_vclock_advance(1);
  ASSERT_TRUE(until([&] { return !loginResults(alice).empty(); }));
  EXPECT_EQ(0, loginResults(alice)[0].code);
  onMain([&] {
    EXPECT_EQ(armedAt + PyxSession::kWatchSyncMs, xpal_tick_now());
    EXPECT_FALSE(alice.session->syncReadyForTest());
    EXPECT_EQ(0u, alice.presence().syncState());
  });
}

TEST_F(PyxSyncLoopbackTest, TwoClientsSeeEachOthersDocumentValues) {
  startEdge(false);
  SyncPresenceClient& alice = addClient("alice");
  SyncPresenceClient& bob = addClient("bob");
  for (SyncPresenceClient* c : {&alice, &bob}) {
    ASSERT_TRUE(until([&] { return c->presence().syncState() == 1; })) << c->user;
    recordSync(*c);
  }
  const char* readable[] = {"u"};
  for (SyncPresenceClient* c : {&alice, &bob}) {
    int created = 1;
    onMain([&] {
      ASSERT_EQ(0, c->client()->createCollectionInternal(kPresenceDatabase, kSyncPresenceCollection,
                                                         readable, 1, nullptr, 0,
                                                         [&created](int code) { created = code; }));
    });
    ASSERT_TRUE(until([&] { return created != 1; })) << c->user;
    EXPECT_EQ(0, created) << c->user;
    onMain([&] {
      util::AString snapshot;
      EXPECT_EQ(0, c->client()->subscribeInternal(kPresenceDatabase, kSyncPresenceCollection,
                                                  &snapshot));
    });
  }
  onMain([&] {
    EXPECT_EQ(0, alice.client()->putDocInternal(kPresenceDatabase, kSyncPresenceCollection, "alice"));
    EXPECT_EQ(0, alice.client()->putDocValueInternal(kPresenceDatabase, kSyncPresenceCollection,
                                                     "alice", R"({"state":"online"})"));
    EXPECT_EQ(0, bob.client()->putDocInternal(kPresenceDatabase, kSyncPresenceCollection, "bob"));
    EXPECT_EQ(0, bob.client()->putDocValueInternal(kPresenceDatabase, kSyncPresenceCollection,
                                                   "bob", R"({"mood":"busy"})"));
  });
  const std::string both =
      R"({")" + std::string(kSyncPresenceCollection) +
      R"(":[{"alice":{"state":"online"}},{"bob":{"mood":"busy"}}]})";
  // The sync clients' tick timers push and pull the documents: a tick of
  // the virtual clock only once the document has not come in real time.
  auto sees = [&](SyncPresenceClient& c, const char* doc) {
    return untilTicking([&] {
      bool found = false;
      for (const auto& e : c.sync.events) found = found || (e.doc == doc && e.current == both);
      return found;
    }, 250);
  };
  // Each sees the other's document arrive, with the snapshot before and
  // after and the changes of that document.
  ASSERT_TRUE(sees(alice, "bob"));
  ASSERT_TRUE(sees(bob, "alice"));
  onMain([&] {
    for (auto [c, doc, change] :
         {std::tuple{&alice, "bob", std::string("mood")}, std::tuple{&bob, "alice", std::string("state")}}) {
      const auto it = std::find_if(c->sync.events.begin(), c->sync.events.end(),
                                   [&](const auto& e) { return e.doc == doc && e.current == both; });
      ASSERT_NE(it, c->sync.events.end());
      EXPECT_EQ(kSyncPresenceCollection, it->collection);
      EXPECT_NE(it->previous, it->current);
      EXPECT_EQ(std::string::npos, it->previous.find(std::string("\"") + doc + "\":{\"" + change))
          << it->previous;
      ASSERT_FALSE(it->changes.empty());
      bool named = false;
      for (const std::string& line : it->changes) named = named || line.find(change) != std::string::npos;
      EXPECT_TRUE(named) << ::testing::PrintToString(it->changes);
      util::AString value;
      EXPECT_EQ(0, c->client()->getDocValueInternal(kPresenceDatabase, kSyncPresenceCollection, doc,
                                                    &value));
    }
  });
}

// A dropped link reports the whole link lost; once the link is back the
// presence database reconnects and is ready again.
TEST_F(PyxSyncLoopbackTest, ADroppedLinkLosesTheDatabaseUntilTheReconnect) {
  zorva::testing::ServiceLogCapture logs;
  startEdge(false);
  SyncPresenceClient& alice = addClient("alice");
  ASSERT_TRUE(until([&] { return alice.presence().syncState() == 1; }));
  recordSync(alice);
  base::SyncClient* client = nullptr;
  onMain([&] { client = alice.client(); });
  // Past the login check: a link error during it only drops the sync role.
  // The advance runs the due timers before it returns, so the checks are
  // over once it has.
  xpal_vclock_advance(5000);
  onMain([&] {
    EXPECT_FALSE(alice.session->linkController()->loginCheckArmedForTest());
    EXPECT_FALSE(alice.session->watchSyncArmedForTest());
  });
  ASSERT_TRUE(until([&] { return alice.session->isLinkReady(); }));

  for (int c : edge_->connectionsOf("alice")) edge_->server().closeConnection(c);
  ASSERT_TRUE(until([&] { return !alice.session->isLinkReady(); }));
  ASSERT_TRUE(until([&] {
    return std::count(alice.sync.databaseEvents.begin(), alice.sync.databaseEvents.end(),
                      "(null) -5") >= 1;
  })) << [&] {
    std::string all;
    for (const auto& l : logs.lines()) all += l + "\n";
    return all;
  }();
  onMain([&] {
    EXPECT_EQ(0u, alice.presence().syncState());
    EXPECT_FALSE(alice.session->syncReadyForTest());
  });

  xpal_vclock_advance(2000);
  ASSERT_TRUE(until([&] { return alice.session->isLinkReady(); }));
  ASSERT_TRUE(until([&] { return alice.presence().syncState() == 1; }));
  onMain([&] {
    // The same sync client, its database reconnected and reported.
    EXPECT_EQ(client, alice.client());
    EXPECT_EQ(1u, client->connectedDatabasesForTest().count(kPresenceDatabase));
    EXPECT_EQ(1, std::count(alice.sync.databaseEvents.begin(), alice.sync.databaseEvents.end(),
                            std::string(kPresenceDatabase) + " 0"));
    EXPECT_TRUE(alice.session->syncReadyForTest());
    EXPECT_FALSE(alice.session->watchSyncArmedForTest());
  });
  // The sync init went out again on the new link.
  EXPECT_EQ(2u, edge_->server().packetCount(kPyxService, kUriSyncInitDecoupled));
}

}  // namespace
}  // namespace zorva::pyx
