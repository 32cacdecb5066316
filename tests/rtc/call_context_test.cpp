#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call_harness.h"
#include "fakes/service_log_capture.h"
#include "commons/config/config_store.h"
#include "rtc/call/call_context.h"

namespace zorva::rtc {
namespace {

using testing::CallHarness;

struct CallContextRefusal {
  const char* name;
  const char* token;
  const char* channel;
  bool secondJoin;
  int result;
  std::vector<int> errors;
};

TEST(CallContext, RefusedJoinsLeaveTheContextIdle) {
  const CallContextRefusal cases[] = {
      {"emptyToken", "", "room", false, -101, {101}},
      {"tokenFirst", "", "", false, -101, {101}},
      {"emptyChannel", "t", "", false, -102, {102}},
      {"notIdle", "t", "room", true, -17, {17}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallHarness h;
    if (c.secondJoin) {
      auto first = CallHarness::command();
      ASSERT_EQ(0, h.context->joinChannel(first));
    }
    auto cmd = CallHarness::command();
    cmd.token = c.token;
    cmd.channelName = c.channel;
    EXPECT_EQ(c.result, h.context->joinChannel(cmd));
    EXPECT_EQ(c.errors, h.events.errors);
    if (!c.secondJoin) {
      EXPECT_EQ(CallState::IDLE, h.context->callState());
      EXPECT_EQ(0, h.managerLog.created);
      EXPECT_EQ(1, h.context->getConnectionState());
    }
  }
}

TEST(CallContext, LeaveWithoutACallAndBeforeJoinSuccess) {
  CallHarness h;
  EXPECT_EQ(1, h.context->getConnectionState());
  EXPECT_EQ(-18, h.context->leaveChannel());
  EXPECT_EQ(std::vector<int>{18}, h.events.errors);
  auto cmd = CallHarness::command();
  ASSERT_EQ(0, h.context->joinChannel(cmd));
  EXPECT_EQ(2, h.context->getConnectionState());
  EXPECT_EQ(1, h.events.binds);
  h.managerLog.leaveResult = 5;
  EXPECT_EQ(5, h.context->leaveChannel());  // not joined yet: warned, still left
  EXPECT_EQ(1, h.managerLog.destroyed);
  EXPECT_EQ(1, h.events.unbinds);
  EXPECT_EQ(CallState::IDLE, h.context->callState());
  EXPECT_EQ(1, h.context->getConnectionState());
  EXPECT_TRUE(h.context->callIdText().empty());
}

TEST(CallContext, JoinBeginsTheCall) {
  CallHarness h;
  auto cmd = CallHarness::command("42");
  ASSERT_EQ(0, h.context->joinChannel(cmd));
  ASSERT_EQ(1u, h.managerLog.joins.size());
  EXPECT_EQ("room", h.managerLog.joins[0].channelName);
  EXPECT_EQ(42u, h.context->getLocalUid());
  EXPECT_EQ("42", h.context->getLocalUserAccount());
  EXPECT_EQ("uuid-1", h.context->callIdText());
  EXPECT_EQ("uuid-1", lastCallRecord().callId);
  EXPECT_EQ("room", lastCallRecord().channelName);
  EXPECT_NE(nullptr, h.context->getCapabilities());
  EXPECT_NE(nullptr, h.context->audioStateTracker());
  // An audience member starts muted.
  EXPECT_EQ(std::optional<std::string>("true"), h.store().text("che.audio.mute_me"));
  ASSERT_EQ(0, h.context->leaveChannel());
  EXPECT_EQ(std::optional<std::string>("false"), h.store().text("che.audio.mute_me"));
  EXPECT_EQ(nullptr, h.context->audioStateTracker());
}

TEST(CallContext, AccountsThatAreNotStrictDecimalsGiveUidZero) {
  const struct {
    const char* account;
    uint32_t uid;
  } cases[] = {{"1234", 1234},      {"4294967295", 4294967295u}, {"4294967296", 0},
               {"4294967297", 0},   {"-1", 0},                   {"1e3", 0},
               {" 12", 0},          {"12 ", 0},                  {"", 0},
               {"00000000001", 0},  {"abc", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    EXPECT_EQ(c.uid, parseDecimalUid(c.account));
  }
}

TEST(CallContext, CachedAccountJoinsWithItsUid) {
  CallHarness h;
  h.accounts.cache["alice"] = {77, "reg-text"};
  auto cmd = CallHarness::command("alice");
  cmd.useStringUid = true;
  ASSERT_EQ(0, h.context->joinChannel(cmd));
  EXPECT_EQ(77u, cmd.uid);
  EXPECT_FALSE(h.context->uidPending());
  EXPECT_EQ("reg-text", h.context->getAccountRegistrationText());
  ASSERT_EQ(1u, h.events.registered.size());
  EXPECT_EQ(77u, h.events.registered[0].first);
}

struct CallContextAnswer {
  const char* name;
  const char* account;  // the answer's account
  uint32_t code;
  bool resolved;
  std::vector<int> failures;
};

TEST(CallContext, PendingRegistrationAnswers) {
  const CallContextAnswer cases[] = {
      {"resolved", "bob", 0, true, {}},
      {"failed", "bob", 3, false, {8}},
      {"otherAccount", "carol", 0, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallHarness h;
    std::vector<uint32_t> resolved;
    base::SignalReceiver probe;
    h.context->callSignals().localUidResolved.connect(&probe,
                                                      [&](uint32_t uid) { resolved.push_back(uid); });
    std::vector<int> outcomes;
    h.context->callSignals().accessPointEvent.connect(
        &probe, [&](const AccessPointResult& r) { outcomes.push_back(r.code); });
    auto cmd = CallHarness::command("bob");
    cmd.useStringUid = true;
    ASSERT_EQ(0, h.context->joinChannel(cmd));
    EXPECT_EQ(0u, cmd.uid);
    EXPECT_TRUE(h.context->uidPending());
    ASSERT_NE(nullptr, h.context->pendingJoin());
    ASSERT_EQ(1u, h.accounts.pending.size());
    h.accounts.pending[0].onOutcome(AccessPointResult{"sid", 9, 1});
    EXPECT_EQ(std::vector<int>{9}, outcomes);
    h.accounts.pending[0].onResult(88, c.account, "txt", c.code);
    EXPECT_EQ(c.resolved ? std::vector<uint32_t>{88} : std::vector<uint32_t>{}, resolved);
    EXPECT_EQ(c.failures, h.managerLog.failures);
    EXPECT_EQ(c.resolved ? 88u : 0u, h.context->getLocalUid());
    // A second answer after the pending join is gone changes nothing.
    if (h.context->pendingJoin() == nullptr) {
      h.accounts.pending[0].onResult(99, "bob", "txt", 0);
      EXPECT_EQ(c.resolved ? std::vector<uint32_t>{88} : std::vector<uint32_t>{}, resolved);
      EXPECT_EQ(c.failures, h.managerLog.failures);
    }
  }
}

TEST(CallContext, AnswersAfterTheContextIsGoneDoNothing) {
  CallHarness h;
  auto cmd = CallHarness::command("bob");
  cmd.useStringUid = true;
  ASSERT_EQ(0, h.context->joinChannel(cmd));
  auto pending = h.accounts.pending.at(0);
  h.context.reset();
  EXPECT_EQ(std::vector<uint32_t>{7}, h.accounts.cancelled);
  pending.onOutcome(AccessPointResult{});
  pending.onResult(1, "bob", "", 0);
  EXPECT_EQ(1, h.managerLog.destroyed);
}

TEST(CallContext, StringAccountRefusals) {
  {
    CallHarness h({.withUserAccounts = false});
    auto cmd = CallHarness::command("bob");
    cmd.useStringUid = true;
    EXPECT_EQ(-7, h.context->joinChannel(cmd));
    EXPECT_EQ(CallState::IDLE, h.context->callState());
  }
  {
    CallHarness h;
    auto cmd = CallHarness::command(std::string(300, 'x'));
    cmd.useStringUid = true;
    EXPECT_EQ(-134, h.context->joinChannel(cmd));
    EXPECT_EQ(std::vector<int>{110}, h.events.errors);
    EXPECT_EQ(CallState::IDLE, h.context->callState());
    EXPECT_FALSE(h.context->uidPending());
    EXPECT_EQ(nullptr, h.context->pendingJoin());
  }
  {
    CallHarness h;
    auto cmd = CallHarness::command("bob");
    cmd.useStringUid = true;
    cmd.uid = 5;
    EXPECT_EQ(-2, h.context->joinChannel(cmd));
    EXPECT_EQ(CallState::IDLE, h.context->callState());
    EXPECT_EQ(0, h.managerLog.created);
  }
}

TEST(CallContext, StringUidTreatedAsIntUid) {
  const struct {
    const char* account;
    uint32_t uid;
  } cases[] = {{"1234", 1234}, {"bob", 0}, {"4294967297", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.api_treat_string_uid_as_int_uid":true})", 50));
    CallHarness h;
    auto cmd = CallHarness::command(c.account);
    cmd.useStringUid = true;
    ASSERT_EQ(0, h.context->joinChannel(cmd));
    EXPECT_EQ(c.uid, cmd.uid);
    EXPECT_TRUE(h.accounts.pending.empty());
    ASSERT_EQ(1u, h.events.registered.size());
    EXPECT_EQ(c.uid, h.events.registered[0].first);
    ASSERT_EQ(0, commons::setGlobalParameters(R"({"rtc.api_treat_string_uid_as_int_uid":false})", 50));
  }
}

struct CallContextPreAllocation {
  const char* name;
  int role;
  int scenario;
  const char* itemToken;
  bool used;
};

TEST(CallContext, PreAllocatedItem) {
  const CallContextPreAllocation cases[] = {
      {"used", 2, 0, "token-a", true},
      {"broadcaster", 1, 0, "token-a", false},
      {"scenario7", 2, 7, "token-a", false},
      {"otherToken", 2, 0, "token-b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallHarness h;
    PreAllocatedItem item;
    item.callId = "pre-call";
    item.token = c.itemToken;
    item.channelName = "room";
    item.userId = "bob";
    item.useStringUid = true;
    item.uid = 555;
    h.preAllocator.item = item;
    h.context->setClientRoleValue(c.role);
    h.context->setAudioScenarioValue(c.scenario);
    auto cmd = CallHarness::command("bob");
    cmd.useStringUid = true;
    h.accounts.cache["bob"] = {1, ""};
    ASSERT_EQ(0, h.context->joinChannel(cmd));
    EXPECT_EQ(c.used, h.context->preAllocatedItem().valid);
    EXPECT_EQ(c.used ? 555u : 1u, cmd.uid);
    EXPECT_EQ(c.used ? "pre-call" : "uuid-1", h.context->callIdText());
    ASSERT_EQ(0, h.context->leaveChannel());
    EXPECT_FALSE(h.context->preAllocatedItem().valid);
    if (c.used) {
      ASSERT_EQ(1u, h.preAllocator.requests.size());
      EXPECT_EQ(std::make_tuple(std::string("token-a"), std::string("room"), std::string("bob"), true),
                h.preAllocator.requests[0]);
    } else {
      EXPECT_TRUE(h.preAllocator.requests.empty());
    }
  }
}

TEST(CallContext, DestructionDuringACallLeavesFirst) {
  CallHarness h;
  auto cmd = CallHarness::command();
  ASSERT_EQ(0, h.context->joinChannel(cmd));
  h.context.reset();
  EXPECT_EQ(1, h.managerLog.leaves);
  EXPECT_EQ(1, h.managerLog.destroyed);
  EXPECT_EQ(1, h.events.unbinds);
}

TEST(CallContext, BaselineTimerEvery2000Ms) {
  CallHarness h;
  ASSERT_EQ(1u, h.timers.entries.size());
  EXPECT_EQ(2000u, h.timers.entries[0]->intervalMs);
  EXPECT_TRUE(h.timers.entries[0]->alive);
  h.timers.entries[0]->callback();  // runs the time guard check without harm
  auto entry = h.timers.entries[0];
  h.context.reset();
  EXPECT_FALSE(entry->alive);
}

TEST(CallContext, MasterKeyStartsEncryptionOrIsEmptied) {
  for (bool canStart : {true, false}) {
    SCOPED_TRACE(canStart);
    CallHarness h;
    h.encryptionLog.canStart = canStart;
    ASSERT_EQ(0, h.context->setEncryptionMasterKey("master"));
    auto cmd = CallHarness::command();
    ASSERT_EQ(0, h.context->joinChannel(cmd));
    EXPECT_EQ(1, h.encryptionLog.created);
    EXPECT_EQ(canStart, h.context->packetEncryption() != nullptr);
    if (!canStart) {
      EXPECT_EQ(std::optional<std::string>("\"\""), h.store().text("rtc.encryption.master_key"));
    }
    ASSERT_EQ(0, h.context->leaveChannel());
    if (canStart) {
      EXPECT_EQ((std::vector<bool>{true, false}), h.encryptionLog.activations);
    }
    EXPECT_EQ(std::optional<std::string>("\"\""), h.store().text("rtc.encryption.master_key"));
  }
}

TEST(CallContext, UplinkChangesAreForwarded) {
  CallHarness h;
  std::vector<std::tuple<int, int, int>> changes;
  base::SignalReceiver probe;
  h.context->callSignals().audioUplinkStateChanged.connect(
      &probe, [&](uint8_t o, uint8_t n, int a) { changes.emplace_back(o, n, a); });
  h.context->mediaSignals().audioUplinkChanged(0, 6);
  h.context->mediaSignals().audioUplinkChanged(6, 2);
  h.context->mediaSignals().audioUplinkChanged(2, 0);
  EXPECT_EQ((std::vector<std::tuple<int, int, int>>{{0, 6, 4}, {6, 2, 4}, {2, 0, 4}}), changes);
  EXPECT_EQ((std::vector<bool>{false, true}), h.events.uplinkStopped);
}

}  // namespace
}  // namespace zorva::rtc

namespace zorva::rtc {
namespace {

TEST(CallContext, BankFeedsTheEngineSignals) {
  testing::CallHarness h;
  IEngineCallContext& engine = *h.context;
  std::vector<std::string> seen;
  base::SignalReceiver probe;
  engine.signals().vosEvent.connect(&probe, [&](const VosEventInfo& e) {
    seen.push_back("vos:" + std::to_string(e.errorCode));
  });
  engine.signals().userJoined.connect(&probe, [&](uid_t uid, int ms) {
    seen.push_back("joined:" + std::to_string(uid) + "/" + std::to_string(ms));
  });
  engine.signals().userOffline.connect(&probe, [&](uid_t uid, int reason) {
    seen.push_back("offline:" + std::to_string(uid) + "/" + std::to_string(reason));
  });
  VosEventData vos;
  vos.errorCode = 12;
  h.context->callSignals().vosEvent(vos);
  h.context->callSignals().peerOnline(5, 30);
  h.context->callSignals().peerOffline(5, "quit", 1);
  EXPECT_EQ((std::vector<std::string>{"vos:12", "joined:5/30", "offline:5/1"}), seen);
}

}  // namespace
}  // namespace zorva::rtc


namespace zorva::rtc {
namespace {

TEST(CallContext, LogLinesMaskTheAppIdAndKeepSecretsOut) {
  zorva::testing::ServiceLogCapture logs;
  {
    testing::CallHarness h;
    EncryptionSettings zeroSalt;
    zeroSalt.encryptionMode = 7;
    zeroSalt.encryptionKey = "master-secret";
    EXPECT_EQ(-2, h.context->getCallParameters().setEncryption(true, zeroSalt));
    ASSERT_EQ(0, h.context->setEncryptionMasterKey("master-secret"));
    auto cmd = testing::CallHarness::command("42");
    cmd.token = "token-secret";
    ASSERT_EQ(0, h.context->joinChannel(cmd));
    ASSERT_EQ(0, h.context->leaveChannel());
  }
  EXPECT_EQ(1, logs.count("[Call_Parameter]: set size of Kdf salt is invalid: 0"));
  EXPECT_EQ(1, logs.count("[CONN-7]***CALL BEGIN: appid:'a****9' uid:'0', account:'42', "
                          "cname:'room' info:'', sid:'uuid-1'"));
  EXPECT_EQ(1, logs.count("[CONN-7]***CALL END"));
  EXPECT_EQ(0, logs.count("appid0123456789"));
  EXPECT_EQ(0, logs.count("master-secret"));
  EXPECT_EQ(0, logs.count("token-secret"));
}

}  // namespace
}  // namespace zorva::rtc

namespace zorva::rtc {
namespace {

TEST(CallContext, GlobalValuesAreCopiedIntoTheConnectionStore) {
  ASSERT_EQ(0, commons::setGlobalParameters(
                   R"({"rtc.join_vos_rtt_timeout":321,"rtc.enable_constant_backoff_strategy":5,)"
                   R"("rtc.datastream_retry_times":7,"rtc.fallback_option":[1,"x"],)"
                   R"("rtc.proxy_server":[1,"y"]})",
                   50));
  testing::CallHarness h;
  EXPECT_EQ(std::optional<std::string>("321"), h.store().text("rtc.join_vos_rtt_timeout"));
  EXPECT_EQ(std::optional<std::string>("true"),
            h.store().text("rtc.enable_constant_backoff_strategy"));
  EXPECT_EQ(std::optional<std::string>("7"), h.store().text("rtc.datastream_retry_times"));
  EXPECT_EQ(std::optional<std::string>(R"([1,"x"])"), h.store().text("rtc.fallback_option"));
  // Only a three-element proxy triple is taken.
  EXPECT_NE(std::optional<std::string>(R"([1,"y"])"), h.store().text("rtc.proxy_server"));
}

TEST(CallContext, LongTokensAndNamesJoinCleanly) {
  testing::CallHarness h;
  auto cmd = testing::CallHarness::command(std::string(300, '7'));
  cmd.token = std::string(300, 't');
  cmd.channelName = std::string(300, 'c');
  ASSERT_EQ(0, h.context->joinChannel(cmd));
  // A 300-digit account is no uid.
  EXPECT_EQ(0u, h.context->getLocalUid());
  EXPECT_EQ(std::string(300, 'c'), h.context->channelName());
  ASSERT_EQ(0, h.context->leaveChannel());
  EXPECT_EQ(CallState::IDLE, h.context->callState());
}

}  // namespace
}  // namespace zorva::rtc
