// What a call context does around a call besides the join checks: the
// remote configuration a pre-allocation brings, the trace scope of a join and
// the audio status line at the end of a call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "call_harness.h"
#include "call_operations_doubles.h"
#include "commons/config/param_config.h"
#include "commons/diag/trace_recorder.h"
#include "fakes/service_log_capture.h"
#include "rtc/call/call_context.h"

namespace zorva::rtc {
namespace {

struct LifecycleAbTest {
  std::string name;
  std::string document;
  int applied;
};

struct LifecyclePreAllocationCase {
  const char* name;
  int role;
  bool used;
};

rtc::PreAllocatedItem lifecycleItem() {
  PreAllocatedItem item;
  item.callId = "pre-call";
  item.token = "token-a";
  item.channelName = "room";
  item.userId = "42";
  item.parameters = {{"tagA", R"({"rtc.a":1})", 3},
                     {"tagB", R"({"rtc.ignore_certificate":true,"rtc.b":"x"})", 0}};
  item.valid = true;
  return item;
}

TEST(CallContextLifecycle, PreAllocatedItemAppliesAndReportsItsConfigurationOnce) {
  const LifecyclePreAllocationCase cases[] = {
      {"used", 2, true},
      {"refusedForABroadcaster", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CallOpsFixture f;
    f.h->preAllocator.item = lifecycleItem();
    f.ctx().setClientRoleValue(c.role);
    base::SignalReceiver receiver;
    std::vector<LifecycleAbTest> seen;
    f.ctx().callSignals().abTestApplied.connect(
        &receiver, [&seen](const std::string& name, const std::string&, const std::string& doc,
                           uint64_t, int applied) { seen.push_back({name, doc, applied}); });
    auto cmd = testing::CallHarness::command("42");
    ASSERT_EQ(0, f.ctx().joinChannel(cmd));
    EXPECT_EQ(c.used, f.ctx().abTestApplied());
    if (!c.used) {
      EXPECT_TRUE(seen.empty());
      EXPECT_TRUE(f.doubles.remote.empty());
      continue;
    }
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ("tagA", seen[0].name);
    EXPECT_EQ(R"({"rtc.a":1})", seen[0].document);
    EXPECT_EQ(1, seen[0].applied);
    EXPECT_EQ("tagB", seen[1].name);
    // Applied forced, keys a remote document may not set stripped, with the
    // item's number.
    ASSERT_EQ(2u, f.doubles.remote.size());
    EXPECT_EQ((std::pair<std::string, int32_t>{R"({"rtc.a":1})", 3}), f.doubles.remote[0]);
    EXPECT_EQ((std::pair<std::string, int32_t>{R"({"rtc.b":"x"})", 0}), f.doubles.remote[1]);
    // A general answer arriving during the call neither applies nor reports
    // again: the pre-allocated configuration is this call's.
    TdsParameter later;
    later.name = "later";
    later.document = R"({"rtc.c":2})";
    f.ctx().onTdsAbTest({later}, false, 0);
    EXPECT_EQ(2u, seen.size());
    EXPECT_EQ(2u, f.doubles.remote.size());
  }
}

struct LifecycleTraceNames {
  std::vector<std::string> names;
};

void lifecycleCollectTrace(const commons::TraceRecorder::Snapshot& snapshot, void* context) {
  auto* out = static_cast<LifecycleTraceNames*>(context);
  const uint32_t count = snapshot.written < snapshot.capacity ? snapshot.written : snapshot.capacity;
  for (uint32_t i = 0; i < count; ++i) {
    if (snapshot.records[i].name != nullptr) out->names.emplace_back(snapshot.records[i].name);
  }
}

TEST(CallContextLifecycle, JoinOpensACallTraceScopeAlsoWhenRefused) {
  testing::CallHarness h;
  ASSERT_EQ(1, commons::TraceRecorder::start(64, 0x100000));
  auto refused = testing::CallHarness::command("42");
  refused.token.clear();
  EXPECT_EQ(-101, h.context->joinChannel(refused));
  auto cmd = testing::CallHarness::command("42");
  ASSERT_EQ(0, h.context->joinChannel(cmd));
  LifecycleTraceNames trace;
  ASSERT_TRUE(commons::TraceRecorder::stop(&lifecycleCollectTrace, &trace));
  // A begin and an end record per join.
  EXPECT_EQ(4, std::count(trace.names.begin(), trace.names.end(), "CallContext::joinChannel"));
  EXPECT_EQ(0, h.context->leaveChannel());
}

struct LifecycleAudioStatusCase {
  const char* name;
  bool enabled;
  const char* line;
};

TEST(CallContextLifecycle, EndOfCallLogsTheAudioStatus) {
  const LifecycleAudioStatusCase cases[] = {
      {"enabled", true, "[CONN-7][CALLCTX]: onAudioStatusChanged enable audio"},
      {"disabled", false, "[CONN-7][CALLCTX]: onAudioStatusChanged disable audio"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ServiceLogCapture logs;
    testing::CallHarness h;
    commons::writeParamAs("che.audio.enabled", h.store().handle(), c.enabled);
    // Paused during the call: the end of the call resumes before it logs.
    commons::writeParamAs("che.audio.paused", h.store().handle(), true);
    auto cmd = testing::CallHarness::command("42");
    ASSERT_EQ(0, h.context->joinChannel(cmd));
    h.context->setJoined(true);
    EXPECT_EQ(0, logs.count("onAudioStatusChanged"));
    ASSERT_EQ(0, h.context->leaveChannel());
    EXPECT_EQ(1, logs.count(c.line));
    EXPECT_EQ(1, logs.count("onAudioStatusChanged"));
  }
}

TEST(CallContextLifecycle, MediaControlSinkIsDroppedWithTheCall) {
  testing::CallOpsFixture f;
  testing::MediaControlSinkDouble sink;
  MediaControlRecord record;
  auto cmd = testing::CallHarness::command("42");
  ASSERT_EQ(0, f.ctx().joinChannel(cmd));
  f.ctx().setMediaControlSink(&sink);
  EXPECT_EQ(0, f.ctx().forwardMediaControl(record));
  ASSERT_EQ(0, f.ctx().leaveChannel());
  EXPECT_EQ(nullptr, f.ctx().getMediaControlSink());
  EXPECT_EQ(-7, f.ctx().forwardMediaControl(record));
}

}  // namespace
}  // namespace zorva::rtc
