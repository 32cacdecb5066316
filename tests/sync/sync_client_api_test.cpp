// The sync client's public methods: argument checks and reference binding on
// the caller's thread, the body in a main-queue task whose result completes
// the caller's reference, callbacks on the event queue.
#include <gtest/gtest.h>

#include "fakes/pyx_event_queue.h"
#include "sync_client_fixture.h"

namespace zorva::crdt_client::test {
namespace {

class SyncClientApiTest : public SyncClientTest {
 protected:
  // The body's result a reference was completed with; nothing while it is
  // not completed.
  static std::optional<int64_t> resultOf(xpal_ref_t ares) {
    xpal_vclock_run_until_idle();
    int64_t v = 0;
    if (xpal_ares_wait(ares, 0, &v) != 0) return std::nullopt;
    return v;
  }
};

TEST_F(SyncClientApiTest, NullArgumentsAreRefusedBeforeAnythingIsQueued) {
  util::AString s;
  uint32_t zero = 0;
  bool b = false;
  EXPECT_EQ(client->setTicket(nullptr, "t", 0), -9);
  EXPECT_EQ(client->setTicket("k", nullptr, 0), -9);
  EXPECT_EQ(client->removeTicket(nullptr, 0), -9);
  EXPECT_EQ(client->unregisterExternalTransport(nullptr), -9);
  EXPECT_EQ(client->getDocs("d", "c", &s, zero), -9);
  EXPECT_EQ(client->getDocValue(nullptr, "c", "d", s), -9);
  EXPECT_EQ(client->hasPath("d", "c", nullptr, "p", b), -9);
  EXPECT_EQ(client->putDocValue("d", "c", "n", nullptr, 0), -9);
  EXPECT_EQ(client->queryDoc(nullptr, "c", nullptr, nullptr, 1, false, false, nullptr, 0), -9);
  EXPECT_EQ(client->connectDatabase(nullptr, nullptr, 0), -9);
}

TEST_F(SyncClientApiTest, AReferenceThatCannotBeBoundIsRefusedInTheMethodsOrder) {
  const xpal_ref_t stale = 0x7ffffff0;
  EXPECT_EQ(client->registerExternalTransport(&transport, stale), 1);
  EXPECT_EQ(transport.observer, nullptr);
  EXPECT_EQ(client->login(nullptr, stale), -1);
  // Binding first: the failed bind answers even with a missing argument.
  EXPECT_EQ(client->connectDatabase(nullptr, nullptr, stale), -1);
  EXPECT_EQ(client->deleteCollection(nullptr, "c", nullptr, stale), -1);
  // Checking first: the missing argument answers.
  EXPECT_EQ(client->setTicket(nullptr, "t", stale), -9);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(client->crdtClientForTest(), nullptr);
}

TEST_F(SyncClientApiTest, TheBodysResultCompletesTheCallersReference) {
  base::XpalAres before;
  EXPECT_EQ(client->logout(before.id()), 0);
  EXPECT_EQ(resultOf(before.id()), -10);
  base::XpalAres null_transport;
  EXPECT_EQ(client->registerExternalTransport(nullptr, null_transport.id()), 0);
  EXPECT_EQ(resultOf(null_transport.id()), -1);

  std::vector<int> results;
  static std::vector<int>* sink = nullptr;
  sink = &results;
  EXPECT_EQ(client->registerExternalTransport(&transport, 0), 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(client->login([](int32_t r) { sink->push_back(r); }, 0), 0);
  xpal_vclock_run_until_idle();
  EXPECT_EQ(results, (std::vector<int>{0}));  // in the main-queue task, at once with a transport
  base::XpalAres first;
  base::XpalAres second;
  EXPECT_EQ(client->logout(first.id()), 0);
  EXPECT_EQ(client->logout(second.id()), 0);
  EXPECT_EQ(resultOf(first.id()), 0);
  EXPECT_EQ(resultOf(second.id()), -10);
}

TEST_F(SyncClientApiTest, AWaitingMethodCalledOnTheMainQueueRunsInline) {
  util::AString value;
  int rc = 0;
  onMain([&] { rc = client->getDocValue("d", "c", "n", value); });
  EXPECT_EQ(rc, -10);
  onMain([&] { rc = client->unregisterExternalTransport(&transport); });
  EXPECT_EQ(rc, 0);
}

TEST_F(SyncClientApiTest, ConnectCompletesOnTheEventQueue) {
  pyx::testing::ScopedEventQueue events;
  static std::vector<std::pair<int, int>> seen;
  seen.clear();
  client->registerExternalTransport(&transport, 0);
  client->login(nullptr, 0);
  xpal_vclock_run_until_idle();
  settle();
  EXPECT_EQ(client->connectDatabase("vendor-state", [](int32_t r) { seen.emplace_back(r, xpal_mpq_this()); }, 0), 0);
  xpal_vclock_run_until_idle();
  settle();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, 0);
  EXPECT_EQ(seen[0].second, events.id());
}

}  // namespace
}  // namespace zorva::crdt_client::test

namespace zorva::crdt_client::test {
namespace {

// Multi-observer mode: one entry per observer, events posted to the event
// queue under each observer's own reference.
class SyncClientObserverSetTest : public VirtualClockTest {
 protected:
  void SetUp() override {
    VirtualClockTest::SetUp();
    ASSERT_GT(xpal_main_get(), 0);
    events.emplace();
    released.clear();
    base::SyncClientConfig config;
    config.heartbeatIntervalMs = 0;
    client = std::make_unique<base::RefCountedSyncClient>(config);
  }
  void TearDown() override {
    base::callOnQueue(xpal_mpq_main(), 0, "drop", [&](uint64_t, void*) { client.reset(); });
    xpal_vclock_run_until_idle();
    events.reset();
    xpal_main_put();
    VirtualClockTest::TearDown();
  }
  static void release(base::ISyncClientObserver* o) { released.push_back(o); }

  static inline std::vector<base::ISyncClientObserver*> released;
  std::optional<pyx::testing::ScopedEventQueue> events;
  std::unique_ptr<SyncClient> client;
};

TEST_F(SyncClientObserverSetTest, AnObserverRemovedBeforeItsEventRunsIsNotCalled) {
  ObserverLog a;
  ObserverLog b;
  EXPECT_EQ(client->registerSyncClientObserver(&a, &release, 0), 0);
  EXPECT_EQ(client->registerSyncClientObserver(&a, &release, 0), 0);  // one entry
  EXPECT_EQ(client->registerSyncClientObserver(&b, &release, 0), 0);
  xpal_vclock_run_until_idle();
  // A lost link raises (null, -5) to each observer; b goes before its task runs.
  base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) {
    client->onDisconnected();
    client->unregisterSyncClientObserverInternal(&b);
  });
  xpal_vclock_run_until_idle();
  EXPECT_EQ(a.lines, (std::vector<std::string>{"database (null) -5"}));
  EXPECT_TRUE(b.lines.empty());
  EXPECT_EQ(released, (std::vector<base::ISyncClientObserver*>{&b}));
  EXPECT_EQ(client->unregisterSyncClientObserver(&b), 0);  // not registered: still 0
}

}  // namespace
}  // namespace zorva::crdt_client::test
