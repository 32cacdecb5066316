#include <gtest/gtest.h>

#include "call_param_store.h"
#include "rtc/params/call_params.h"
#include "rtc/signaling/vos_audio_gate.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc::gate_tests {
namespace {

class VosAudioGate : public ::testing::Test {
 protected:
  void SetUp() override {
    xpal_vclock_enable(10000, 1700000000000);
    ASSERT_GT(xpal_main_get(), 0);
    writeAudioParameterDefaults(store.handle());
  }
  void TearDown() override {
    xpal_vclock_run_until_idle();
    xpal_main_put();
    xpal_vclock_disable();
  }
  zorva::testing::CallParamStore store;
};

TEST_F(VosAudioGate, FollowsTheStoreWithoutReadingItPerPacket) {
  VosAudioGateCache cache(store.handle());
  EXPECT_TRUE(cache.gate(false).open());
  const int reads = cache.readsForTest();
  for (int i = 0; i < 1000; ++i) (void)cache.gate(false);
  EXPECT_EQ(cache.readsForTest(), reads);
  EXPECT_FALSE(cache.gate(true).open());

  ASSERT_GE(store.write("che.audio.paused", "true"), 0);
  xpal_vclock_run_until_idle();
  EXPECT_TRUE(cache.gate(false).audioPaused);
  EXPECT_FALSE(cache.gate(false).open());
  ASSERT_GE(store.write("che.audio.paused", "false"), 0);
  ASSERT_GE(store.write("che.audio.enabled", "false"), 0);
  xpal_vclock_run_until_idle();
  EXPECT_FALSE(cache.gate(false).audioEnabled);
  EXPECT_FALSE(cache.gate(false).audioPaused);
}

TEST_F(VosAudioGate, NoNotificationReachesAGoneCache) {
  {
    VosAudioGateCache cache(store.handle());
    ASSERT_GE(store.write("che.audio.enabled", "false"), 0);
  }
  xpal_vclock_run_until_idle();  // the queued notification runs free-only
  SUCCEED();
}

}  // namespace
}  // namespace zorva::rtc::gate_tests
