/*
 * Drives the diagnostics service, its null variant and the handler registry through fakes that
 * write down what they are asked. Data runs two ways: events fired on the observer that the
 * service put on a fake local user travel through the service to the recording handlers, while
 * requests and settings given to the service end in the vectors of the fake local users. The
 * connections belong to the tests and the service gets raw pointers to them, so a connection has
 * to be taken out before it is destroyed.
 */
#include "commons/diag/diag_svr.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "xpal/xpal.h"

namespace zorva::commons {
namespace {

// A local user that records every hook call.
class FakeLocalUser : public IDiagLocalUser {
 public:
  struct Request {
    const void* data;
    std::string text;
    void* buffer;
    uint64_t value;
    bool flag;
    int64_t resultId;
    // Whether the caller's asynchronous result was complete at the call.
    bool resultDone;
  };

  // Keeps the pointer so that a test can fire an event through the observer, as a real local user
  // would.
  int registerDiagObserver(IDiagObserver* observer) override {
    observers.push_back(observer);
    return 0;
  }
  int unregisterDiagObserver(IDiagObserver* observer) override {
    unregistered.push_back(observer);
    return 0;
  }
  // The caller's result is polled before the call is recorded, so resultDone tells which came
  // first: completion or this call. It is true only when the wait succeeds and the result itself
  // is 0; a result completed with an error counts as not done.
  int handleDiagRequest(const void* data, const char* text, void* buffer, uint64_t value, bool flag,
                        int64_t resultId) override {
    bool done = false;
    if (watchedResult > 0) {
      int64_t out = -1;
      done = xpal_ares_wait(watchedResult, 0, &out) == 0 && out == 0;
    }
    requests.push_back({data, text, buffer, value, flag, resultId, done});
    return requestResult;
  }
  int applyDiagSetting(uint64_t value) override {
    settings.push_back(value);
    return settingResult;
  }

  std::vector<IDiagObserver*> observers;
  std::vector<IDiagObserver*> unregistered;
  std::vector<Request> requests;
  std::vector<uint64_t> settings;
  // Returned unless a test sets something else. The targeted request to "carol" expects exactly
  // this -4 back, while a broadcast expects kDiagOk although both users answer -4.
  int requestResult = -4;
  int settingResult = -4;
  // Zero turns the polling in handleDiagRequest off, as it looks only at positive references.
  int64_t watchedResult = 0;
};

class FakeConnection : public IDiagConnection {
 public:
  // Passing std::nullopt makes a connection that has no such id, which the service must keep apart
  // from one whose id is merely different.
  FakeConnection(int id, std::optional<std::string> channel, std::optional<std::string> user) {
    info.connectionId = id;
    info.channelId = std::move(channel);
    info.localUserId = std::move(user);
    info.state = kConnectionConnected;
  }
  // Returns the current info on each call. Tests change info after registration to tell ids
  // captured by addConnection from ids read at the time of a call.
  ConnectionInfo getConnectionInfo() const override { return info; }
  IDiagLocalUser* getLocalUser() override { return &localUser; }

  ConnectionInfo info;
  FakeLocalUser localUser;
};

class RecordingHandler : public IDiagHandler {
 public:
  struct Call {
    std::optional<std::string> channel;
    std::optional<std::string> user;
    const void* data;
    const void* buffer;
    std::vector<std::string> texts;
  };
  void onDiagEvent(const char* channelId, const char* localUserId, const void* data,
                   const void* buffer, const std::vector<std::string>& texts) override {
    // A null pointer is stored as nullopt, since building a std::string from null is undefined,
    // and the tests can then check that an id was absent.
    calls.push_back({channelId ? std::optional<std::string>(channelId) : std::nullopt,
                     localUserId ? std::optional<std::string>(localUserId) : std::nullopt, data,
                     buffer, texts});
  }
  std::vector<Call> calls;
};

class DiagSvrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = std::make_unique<FakeConnection>(1, "chan", "alice");
    b_ = std::make_unique<FakeConnection>(2, "chan", "bob");
  }
  // Members are destroyed in reverse order, so b_ and a_ go before diag_. Clearing here takes
  // their pointers out of the service while both objects still exist.
  void TearDown() override { diag_.clearConnections(); }

  DiagSvr diag_;
  std::unique_ptr<FakeConnection> a_;
  std::unique_ptr<FakeConnection> b_;
};

TEST_F(DiagSvrTest, ConnectionsAreRegisteredOnce) {
  EXPECT_EQ(kDiagInvalidArgument, diag_.addConnection(nullptr));
  EXPECT_EQ(kDiagInvalidArgument, diag_.removeConnection(nullptr));
  EXPECT_EQ(kDiagNotFound, diag_.removeConnection(a_.get()));

  EXPECT_EQ(kDiagOk, diag_.addConnection(a_.get()));
  ASSERT_EQ(1u, a_->localUser.observers.size());
  // A second add is refused with kDiagNotFound, and the observer count staying at 1 shows that the
  // refusal comes without another registration on the local user.
  EXPECT_EQ(kDiagNotFound, diag_.addConnection(a_.get()));
  EXPECT_EQ(1u, a_->localUser.observers.size());

  EXPECT_EQ(kDiagOk, diag_.removeConnection(a_.get()));
  // Equal vectors mean that the very pointer registered was taken off again, and once only.
  EXPECT_EQ(a_->localUser.observers, a_->localUser.unregistered);
  EXPECT_EQ(kDiagNotFound, diag_.removeConnection(a_.get()));
  EXPECT_EQ(0u, diag_.getConnectionList()->size());
}

TEST_F(DiagSvrTest, ClearTakesEveryObserverOff) {
  ASSERT_EQ(kDiagOk, diag_.addConnection(a_.get()));
  ASSERT_EQ(kDiagOk, diag_.addConnection(b_.get()));
  diag_.clearConnections();
  EXPECT_EQ(a_->localUser.observers, a_->localUser.unregistered);
  EXPECT_EQ(b_->localUser.observers, b_->localUser.unregistered);
  EXPECT_EQ(0u, diag_.getConnectionList()->size());
  // Registering again works after a clear.
  EXPECT_EQ(kDiagOk, diag_.addConnection(a_.get()));
}

TEST_F(DiagSvrTest, ObserverEventsReachEveryHandlerWithRegisteredIds) {
  RecordingHandler first;
  RecordingHandler second;
  RecordingHandler gone;
  EXPECT_EQ(kDiagInvalidArgument, diag_.registerDiagHandler(nullptr));
  EXPECT_EQ(kDiagInvalidArgument, diag_.unregisterDiagHandler(nullptr));
  EXPECT_EQ(kDiagOk, diag_.registerDiagHandler(&first));
  EXPECT_EQ(kDiagOk, diag_.registerDiagHandler(&first));  // stays once
  EXPECT_EQ(kDiagOk, diag_.registerDiagHandler(&second));
  EXPECT_EQ(kDiagOk, diag_.registerDiagHandler(&gone));
  EXPECT_EQ(kDiagOk, diag_.unregisterDiagHandler(&gone));
  // Unregistering a handler that is no longer there still succeeds, so callers need not track
  // whether they did it already.
  EXPECT_EQ(kDiagOk, diag_.unregisterDiagHandler(&gone));

  ASSERT_EQ(kDiagOk, diag_.addConnection(a_.get()));
  // Ids are those the connection had when it was registered.
  a_->info.channelId = "renamed";
  int data = 0;
  int buffer = 0;
  // The handlers must see "chan" even though info now says "renamed": events carry the ids stored
  // at registration, unlike the request lookup, which reads current ones.
  a_->localUser.observers.at(0)->onDiagEvent(&data, &buffer, {"x", "y"});
  for (const RecordingHandler* h : {&first, &second}) {
    ASSERT_EQ(1u, h->calls.size());
    EXPECT_EQ("chan", h->calls[0].channel);
    EXPECT_EQ("alice", h->calls[0].user);
    EXPECT_EQ(&data, h->calls[0].data);
    EXPECT_EQ(&buffer, h->calls[0].buffer);
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), h->calls[0].texts);
  }
  EXPECT_TRUE(gone.calls.empty());

  // Absent texts reach the handlers as null.
  FakeConnection anonymous(3, std::nullopt, std::nullopt);
  ASSERT_EQ(kDiagOk, diag_.addConnection(&anonymous));
  anonymous.localUser.observers.at(0)->onDiagEvent(nullptr, nullptr, {});
  ASSERT_EQ(2u, first.calls.size());
  EXPECT_FALSE(first.calls[1].channel.has_value());
  EXPECT_FALSE(first.calls[1].user.has_value());
  // This connection lives on the test's stack and is gone before TearDown runs, so it has to be
  // removed here.
  diag_.removeConnection(&anonymous);
}

TEST_F(DiagSvrTest, ConnectionListWalksCurrentRecords) {
  ASSERT_EQ(kDiagOk, diag_.addConnection(a_.get()));
  ASSERT_EQ(kDiagOk, diag_.addConnection(b_.get()));
  // Changed after registration, yet the walk counts only one connected record: the list takes the
  // state as it is when getConnectionList is called.
  b_->info.state = kConnectionDisconnected;
  auto list = diag_.getConnectionList();
  ASSERT_NE(nullptr, list);
  // Before the first record: the default record.
  EXPECT_EQ(-1, list->current().connectionId);
  EXPECT_EQ(kConnectionDisconnected, list->current().state);
  EXPECT_FALSE(list->current().channelId.has_value());
  int connected = 0;
  std::vector<int> ids;
  while (list->hasNext()) {
    list->moveNext();
    ids.push_back(list->current().connectionId);
    if (list->current().state == kConnectionConnected) ++connected;
  }
  // Sorting keeps the check independent of the order in which the service stores its connections.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ((std::vector<int>{1, 2}), ids);
  EXPECT_EQ(1, connected);
  // Past the end the cursor stays on the last record.
  list->moveNext();
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_NE(-1, list->current().connectionId);

  ConnectionInfoList empty({});
  EXPECT_FALSE(empty.hasNext());
  empty.moveNext();
  EXPECT_EQ(-1, empty.current().connectionId);
}

TEST_F(DiagSvrTest, TargetedRequestGoesToMatchingConnection) {
  ASSERT_EQ(kDiagOk, diag_.addConnection(a_.get()));
  ASSERT_EQ(kDiagOk, diag_.addConnection(b_.get()));
  b_->localUser.requestResult = 17;
  int data = 0;
  int buffer = 0;
  EXPECT_EQ(17, diag_.dispatchDiagRequest("chan", "bob", &data, "dump", &buffer, 9, true, 55));
  ASSERT_EQ(1u, b_->localUser.requests.size());
  const auto& r = b_->localUser.requests[0];
  EXPECT_EQ(&data, r.data);
  EXPECT_EQ("dump", r.text);
  EXPECT_EQ(&buffer, r.buffer);
  EXPECT_EQ(9u, r.value);
  EXPECT_TRUE(r.flag);
  EXPECT_EQ(55, r.resultId);
  EXPECT_TRUE(a_->localUser.requests.empty());

  // The lookup reads the connections' current ids, byte for byte.
  a_->info.localUserId = "carol";
  // The -4 is the default answer of a_'s local user, which proves that the renamed connection was
  // found and its answer passed through unchanged.
  EXPECT_EQ(-4, diag_.dispatchDiagRequest("chan", "carol", nullptr, "t", nullptr, 0, false, 0));
  EXPECT_EQ(kDiagNotFound,
            diag_.dispatchDiagRequest("chan", "alice", nullptr, "t", nullptr, 0, false, 0));
  EXPECT_EQ(kDiagNotFound,
            diag_.dispatchDiagRequest("Chan", "bob", nullptr, "t", nullptr, 0, false, 0));
  // A connection without a channel id never matches a given one.
  FakeConnection anonymous(3, std::nullopt, "bob");
  ASSERT_EQ(kDiagOk, diag_.addConnection(&anonymous));
  // Now neither connection of "bob" has a channel id, so the lookup must fail and not take a
  // missing id as a match.
  b_->info.channelId.reset();
  EXPECT_EQ(kDiagNotFound,
            diag_.dispatchDiagRequest("", "bob", nullptr, "t", nullptr, 0, false, 0));
  diag_.removeConnection(&anonymous);

  EXPECT_EQ(kDiagInvalidArgument,
            diag_.dispatchDiagRequest("chan", "bob", nullptr, "", nullptr, 0, false, 0));
  EXPECT_EQ(kDiagInvalidArgument,
            diag_.dispatchDiagRequest("chan", "bob", nullptr, nullptr, nullptr, 0, false, 0));
}

TEST_F(DiagSvrTest, BroadcastCompletesCallerFirstThenAsksEveryConnection) {
  ASSERT_EQ(kDiagOk, diag_.addConnection(a_.get()));
  ASSERT_EQ(kDiagOk, diag_.addConnection(b_.get()));
  const xpal_ref_t ares = xpal_ares_create(nullptr);
  ASSERT_GT(ares, 0);
  a_->localUser.watchedResult = ares;
  b_->localUser.watchedResult = ares;
  // Only one of channel and user: still a broadcast.
  EXPECT_EQ(kDiagOk,
            diag_.dispatchDiagRequest("chan", nullptr, nullptr, "stat:", nullptr, 4, false, ares));
  for (FakeConnection* c : {a_.get(), b_.get()}) {
    ASSERT_EQ(1u, c->localUser.requests.size());
    const auto& r = c->localUser.requests[0];
    EXPECT_TRUE(r.resultDone);
    // Each user is handed 0 in place of the caller's reference, because that result is already
    // complete by the time the users are asked.
    EXPECT_EQ(0, r.resultId);
    EXPECT_EQ(4u, r.value);
    // A broadcast appends the local user id to the text, so "stat:" arrives as "stat:alice" and
    // "stat:bob".
    EXPECT_EQ("stat:" + *c->info.localUserId, r.text);
  }
  int64_t out = -1;
  EXPECT_EQ(0, xpal_ares_wait(ares, 0, &out));
  EXPECT_EQ(0, out);
  xpal_ref_destroy(ares, 1);

  // Without connections a broadcast still succeeds.
  diag_.clearConnections();
  EXPECT_EQ(kDiagOk,
            diag_.dispatchDiagRequest(nullptr, nullptr, nullptr, "x", nullptr, 0, false, 0));
}

TEST_F(DiagSvrTest, SettingsGoToOneConnectionOrAll) {
  ASSERT_EQ(kDiagOk, diag_.addConnection(a_.get()));
  ASSERT_EQ(kDiagOk, diag_.addConnection(b_.get()));
  a_->localUser.settingResult = 3;
  EXPECT_EQ(3, diag_.applyDiagSetting("chan", "alice", 11));
  EXPECT_EQ(kDiagNotFound, diag_.applyDiagSetting("chan", "nobody", 12));
  EXPECT_EQ(kDiagOk, diag_.applyDiagSetting(nullptr, "alice", 13));
  // A missing channel sends the value to all connections even though a user is named, so 13
  // reaches both. 11 went to alice alone, and 12 matched nobody and was applied nowhere.
  EXPECT_EQ((std::vector<uint64_t>{11, 13}), a_->localUser.settings);
  EXPECT_EQ((std::vector<uint64_t>{13}), b_->localUser.settings);
}

// The destructor calls nothing on the local users. An owner that wants the observers taken off
// calls clearConnections first, as TearDown does.
TEST_F(DiagSvrTest, DestroyedServiceLeavesLocalUsersAlone) {
  auto diag = std::make_unique<DiagSvr>();
  ASSERT_EQ(kDiagOk, diag->addConnection(a_.get()));
  diag.reset();
  EXPECT_TRUE(a_->localUser.unregistered.empty());
}

// The list is null here, not empty, so code that asks any diagnostics service for its connections
// has to check the pointer before walking it.
TEST(NullDiagSvrTest, SupportsNothing) {
  NullDiagSvr diag;
  FakeConnection connection(1, "c", "u");
  RecordingHandler handler;
  diag.clearConnections();
  EXPECT_EQ(nullptr, diag.getConnectionList());
  EXPECT_EQ(kDiagNotSupported, diag.registerDiagHandler(&handler));
  EXPECT_EQ(kDiagNotSupported, diag.unregisterDiagHandler(&handler));
  EXPECT_EQ(kDiagNotSupported, diag.addConnection(&connection));
  EXPECT_EQ(kDiagNotSupported, diag.removeConnection(&connection));
  EXPECT_EQ(kDiagNotSupported,
            diag.dispatchDiagRequest("c", "u", nullptr, "t", nullptr, 0, false, 0));
  EXPECT_EQ(kDiagNotSupported, diag.applyDiagSetting("c", "u", 0));
  EXPECT_EQ(kDiagNotSupported, diag.startTrace(8, 1, 1, true));
  EXPECT_EQ(kDiagNotSupported, diag.stopTrace("x"));
  EXPECT_TRUE(connection.localUser.observers.empty());
}

// Counts release calls; each checks that the registry's lock is free by
// reading its size.
DiagHandlerRegistry* g_releasingRegistry = nullptr;
// Kept at namespace scope because a release function receives just the handler and has no context
// argument. The test empties it before use.
std::vector<IDiagHandler*> g_released;
void releaseHandler(IDiagHandler* handler) {
  if (g_releasingRegistry) g_releasingRegistry->size();
  g_released.push_back(handler);
}

TEST(DiagHandlerRegistryTest, ReleasesOutsideTheLock) {
  g_released.clear();
  RecordingHandler a;
  RecordingHandler b;
  RecordingHandler plain;
  {
    DiagHandlerRegistry registry;
    g_releasingRegistry = &registry;
    EXPECT_TRUE(registry.add(&a, &releaseHandler));
    // The repeated add is refused and its null release does not replace the first one: removing a
    // afterwards still calls releaseHandler.
    EXPECT_FALSE(registry.add(&a, nullptr));
    EXPECT_TRUE(registry.add(&b, &releaseHandler));
    // Added without a release function, which is why plain is missing from the final list.
    EXPECT_TRUE(registry.add(&plain));
    EXPECT_TRUE(registry.remove(&a));
    EXPECT_FALSE(registry.remove(&a));
    EXPECT_EQ((std::vector<IDiagHandler*>{&a}), g_released);
    // Cleared before the scope ends, so that releaseHandler does not call size() on a registry
    // that is being destroyed.
    g_releasingRegistry = nullptr;
  }
  // The registry's end releases what it still held, when it has a release.
  EXPECT_EQ((std::vector<IDiagHandler*>{&a, &b}), g_released);
}

}  // namespace
}  // namespace zorva::commons
