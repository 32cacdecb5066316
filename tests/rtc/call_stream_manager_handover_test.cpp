// The call hands each call manager's data stream manager to whoever listens
// (the connection's local user) while that manager is up, and takes it back
// before the manager is retired or goes.
#include <gtest/gtest.h>

#include <vector>

#include "base/xpal_wrappers.h"
#include "call_manager_doubles.h"
#include "rtc/call/call_manager.h"
#include "rtc/data_channel/data_stream_manager.h"

namespace zorva::testing {
namespace {

class CallStreamManagerHandover : public CallManagerFixture {
 protected:
  // What the listener was told, and whether the call still had a manager
  // at that moment.
  struct Told {
    rtc::data_channel::DataStreamManager* streams;
    bool managerPresent;
  };
  void listen() {
    // The context itself, not the fixture's pointer: that one is already
    // null while the context is being deleted.
    rtc::CallContext* call = context.get();
    call->setStreamManagerListener([this, call](rtc::data_channel::DataStreamManager* streams) {
      told.push_back(Told{streams, call->getCallManager() != nullptr});
    });
  }
  std::vector<Told> told;
};

TEST_F(CallStreamManagerHandover, EachCallHandsItsManagerAndTakesItBackBeforeItGoes) {
  start();
  listen();
  EXPECT_TRUE(told.empty()) << "nothing to hand before a call";

  rtc::CallManager& first = join();
  ASSERT_EQ(1u, told.size());
  EXPECT_EQ(&first.dataStreamManager(), told[0].streams);

  EXPECT_EQ(0, context->leaveChannel());
  ASSERT_EQ(2u, told.size());
  EXPECT_EQ(nullptr, told[1].streams);
  EXPECT_TRUE(told[1].managerPresent) << "taken back while the manager still lives";

  rtc::CallManager& second = join();
  ASSERT_EQ(3u, told.size());
  EXPECT_EQ(&second.dataStreamManager(), told[2].streams);
  EXPECT_EQ(2, managersMade);

  // The context going with a call up takes the manager back once more.
  context.reset();
  ASSERT_EQ(4u, told.size());
  EXPECT_EQ(nullptr, told[3].streams);
}

TEST_F(CallStreamManagerHandover, ALateListenerGetsTheRunningCallsManager) {
  start();
  rtc::CallManager& m = join();
  listen();
  ASSERT_EQ(1u, told.size());
  EXPECT_EQ(&m.dataStreamManager(), told[0].streams);

  // A cleared listener hears nothing more.
  context->setStreamManagerListener({});
  EXPECT_EQ(0, context->leaveChannel());
  EXPECT_EQ(1u, told.size());
}

// A manager retired while busy outlives the next call's start: its late
// deletion must not take the new call's manager away.
TEST_F(CallStreamManagerHandover, ARetiredManagersLateEndKeepsTheNextCallsManager) {
  start({.withController = true, .startMainQueue = true});
  listen();
  rtc::CallManager& old = connect();
  base::SignalReceiver receiver;
  int leaves = 0;
  context->callSignals().connectionStateChanged.connect(
      &receiver, [&](const rtc::ConnectionStateChangeData& d) {
        if (d.state == 5 && leaves++ == 0) {
          EXPECT_EQ(0, context->leaveChannel());
        }
      });
  // In one main-queue turn, as the engine runs them: the old manager's
  // deletion task is queued behind this turn, so it runs after the next
  // call has started.
  rtc::data_channel::DataStreamManager* next = nullptr;
  base::callOnQueue(xpal_mpq_main(), 0, "late-end", [&](uint64_t, void*) {
    old.failConnection(3);
    next = &join().dataStreamManager();
  });
  xpal_vclock_run_until_idle();
  ASSERT_GE(told.size(), 3u);
  EXPECT_EQ(nullptr, told[1].streams);
  EXPECT_EQ(next, told.back().streams) << "the running call keeps its manager handed out";
  EXPECT_EQ(3u, told.size()) << "the old manager's end tells nobody";
}

}  // namespace
}  // namespace zorva::testing
