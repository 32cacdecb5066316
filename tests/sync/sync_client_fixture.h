// The sync client on the main queue of the virtual clock, with an observer
// recorder and an in-process transport to the fake sync service.
#ifndef ZP_TESTS_SYNC_SYNC_CLIENT_FIXTURE_H
#define ZP_TESTS_SYNC_SYNC_CLIENT_FIXTURE_H

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/xpal_wrappers.h"
#include "crdt_client/crdt_client.h"
#include "fakes/fake_sync_transport.h"
#include "sync/sync_client.h"
#include "sync_test_support.h"

namespace zorva::crdt_client::test {

using base::SyncClient;

// Records the observer's events and the queue each ran on.
struct ObserverLog : base::ISyncClientObserver {
  struct Event {
    std::string previous, current, collection, doc;
    std::vector<std::string> changes;  // "kind path value"
  };
  void onCollectionEvent(const char* previous, const char* current, const char* collection, const char* doc,
                         const base::CollectionChange* changes, int count) override {
    lines.push_back(std::string("collection ") + collection + "/" + doc + " " + std::to_string(count));
    Event e{previous, current, collection, doc, {}};
    for (int i = 0; i < count; ++i) {
      e.changes.push_back(std::to_string(changes[i].kind) + " " + changes[i].path + " " + changes[i].value);
    }
    events.push_back(std::move(e));
    offMain += xpal_mpq_this() != xpal_mpq_main();
  }
  void onDatabaseEvent(const char* database, int error) override {
    lines.push_back(std::string("database ") + (database != nullptr ? database : "(null)") + " " +
                    std::to_string(error));
    offMain += xpal_mpq_this() != xpal_mpq_main();
  }
  void onCollectionException(const char* database, const char* collection) override {
    lines.push_back(std::string("exception ") + database + "/" + collection);
  }
  std::vector<std::string> lines;
  std::vector<Event> events;
  int offMain = 0;
};

class SyncClientTest : public VirtualClockTest {
 protected:
  void SetUp() override {
    VirtualClockTest::SetUp();
    ASSERT_GT(xpal_main_get(), 0);
    base::SyncClientConfig config;
    config.singleObserver = 1;
    config.heartbeatIntervalMs = 0;
    onMain([&] {
      client = std::make_unique<base::RefCountedSyncClient>(config);
      client->registerSyncClientObserverInternal(&observer, nullptr);
    });
  }
  void TearDown() override {
    onMain([&] { client.reset(); });
    xpal_main_put();
    VirtualClockTest::TearDown();
  }

  // Runs fn on the main queue, then every task it queued.
  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
    xpal_vclock_run_until_idle();
  }
  int loginWith(std::vector<int>* results) {
    int rc = 0;
    onMain([&] { rc = client->loginInternal([results](int r) { results->push_back(r); }); });
    return rc;
  }
  void useTransport() {
    onMain([&] { EXPECT_EQ(client->registerExternalTransportInternal(&transport), 0); });
  }
  // Frames both ways until the link is quiet.
  void settle() {
    for (int i = 0; i < 20; ++i) {
      if (transport.pump() == 0) break;
      xpal_vclock_run_until_idle();
    }
  }
  // A second client of the same service on its own link, logged in and
  // connecting to `db`; `log` (may be null) observes it.
  std::unique_ptr<SyncClient> secondClient(testing::FakeSyncTransport& link, const char* db,
                                           ObserverLog* log = nullptr) {
    std::unique_ptr<SyncClient> other;
    base::SyncClientConfig config;
    config.singleObserver = 1;
    config.heartbeatIntervalMs = 0;
    onMain([&] {
      other = std::make_unique<base::RefCountedSyncClient>(config);
      if (log != nullptr) other->registerSyncClientObserverInternal(log, nullptr);
      other->registerExternalTransportInternal(&link);
      other->loginInternal(nullptr);
      other->connectDatabaseInternal(db, nullptr);
    });
    return other;
  }
  // Frames of both clients both ways, with their ticks, until both links
  // are quiet.
  void settleBoth(SyncClient& other, testing::FakeSyncTransport& link) {
    for (int i = 0; i < 30; ++i) {
      const size_t n = transport.pump() + link.pump();
      xpal_vclock_run_until_idle();
      onMain([&] {
        client->tick();
        other.tick();
      });
      if (n == 0 && transport.pump() + link.pump() == 0) break;
    }
  }
  uint16_t uriOf(const std::string& frame) {
    return static_cast<uint16_t>(static_cast<uint8_t>(frame[2]) | static_cast<uint8_t>(frame[3]) << 8);
  }

  testing::FakeSyncService service;
  testing::FakeSyncTransport transport{service};
  ObserverLog observer;
  std::unique_ptr<SyncClient> client;
};

}  // namespace zorva::crdt_client::test

#endif  // ZP_TESTS_SYNC_SYNC_CLIENT_FIXTURE_H
