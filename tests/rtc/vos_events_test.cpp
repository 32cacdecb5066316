#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "rtc/signaling/vos_events.h"
#include "fakes/vos_scripted_client.h"

namespace zorva::rtc::vos_events_test {
namespace {

struct VosEventRow {
  uint32_t code;
  VosEventReaction reaction;
  int failReason;
  bool keepsFallback;
};

TEST(VosEvents, EveryCodeOfTheTableMapsToItsReaction) {
  using R = VosEventReaction;
  const VosEventRow rows[] = {
      {0, R::kJoined, 0, false},           {106, R::kRejoinSame, 0, true},
      {107, R::kJoinNextFailed, 0, false}, {119, R::kJoinNextFailed, 0, false},
      {109, R::kFail, 9, false},           {121, R::kLookupAgain, 0, false},
      {122, R::kTryNext, 0, false},        {123, R::kShutDownAndFail, 3, false},
      {131, R::kClearAndJoin, 0, false},   {132, R::kClearAndJoin, 0, false},
      {133, R::kRejoinSame, 0, false},     {134, R::kRejoinSame, 0, false},
      {65537, R::kShutDownAndFail, 19, false}, {65538, R::kShutDownAndFail, 20, false},
      {65540, R::kShutDownAndFail, 23, false},
      // Neighbours of real codes are nothing, and still cancel the fallback.
      {105, R::kIgnore, 0, false},         {120, R::kIgnore, 0, false},
      {65539, R::kIgnore, 0, false},       {0xFFFFFFFFu, R::kIgnore, 0, false},
  };
  for (const VosEventRow& row : rows) {
    SCOPED_TRACE(row.code);
    VosEventAction a = vosEventAction(row.code);
    EXPECT_EQ(a.reaction, row.reaction);
    EXPECT_EQ(a.failReason, row.failReason);
    EXPECT_EQ(a.keepsFallback, row.keepsFallback);
  }
}

TEST(VosEvents, JoinResultsAreToldApart) {
  const std::pair<int, VosJoinOutcome> rows[] = {
      {0, VosJoinOutcome::kStarted},       {-2, VosJoinOutcome::kNextServer},
      {-11, VosJoinOutcome::kNextServer},  {-99, VosJoinOutcome::kNetworkDown},
      {-105, VosJoinOutcome::kNetworkDown}, {-13, VosJoinOutcome::kFailed},
      {-1, VosJoinOutcome::kFailed},       {-100, VosJoinOutcome::kFailed},
      {1, VosJoinOutcome::kFailed},
  };
  for (const auto& [result, outcome] : rows) {
    SCOPED_TRACE(result);
    EXPECT_EQ(classifyVosJoinResult(result), outcome);
  }
}

TEST(VosEvents, HeavyReasonsCarryTheirWireValues) {
  EXPECT_EQ(static_cast<int>(heavy_reason::kNoServer), 4);
  EXPECT_EQ(static_cast<int>(heavy_reason::kLookupAgain), 10);
  EXPECT_EQ(static_cast<int>(heavy_reason::kClientKindMismatch), 12);
  EXPECT_EQ(static_cast<int>(heavy_reason::kJoinFailed), 13);
}

TEST(VosEvents, ClientIsDestroyedThroughTheInterface) {
  int destroyed = -1;
  std::unique_ptr<VosClientInterface> client = std::make_unique<vos_script::ScriptedVosClient>(3);
  static_cast<vos_script::ScriptedVosClient*>(client.get())->onDestroyed = [&](int i) {
    destroyed = i;
  };
  EXPECT_EQ(client->getNativeHandle(), -1);
  EXPECT_EQ(client->getServerAddress(), nullptr);
  client.reset();
  EXPECT_EQ(destroyed, 3);
}

}  // namespace
}  // namespace zorva::rtc::vos_events_test
