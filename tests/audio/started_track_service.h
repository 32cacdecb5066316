// A started service whose engine installed its track engine, for tests that
// make tracks through the service; the track engine is taken down after the
// service so that no later test finds this one's.
#ifndef ZP_TESTS_AUDIO_STARTED_TRACK_SERVICE_H
#define ZP_TESTS_AUDIO_STARTED_TRACK_SERVICE_H

#include <gtest/gtest.h>

#include <functional>

#include "audio/tracks/local_track_engine.h"
#include "base/xpal_wrappers.h"
#include "fakes/service_start.h"
#include "rtc/connection/rtc_service_classes.h"
#include "service/zorva_service_impl.h"
#include "xpal/xpal.h"

namespace zorva::audio::local_track_support {

class StartedTrackServiceTest : public zorva::testing::StartedServiceTest {
 protected:
  void SetUp() override {
    StartedServiceTest::SetUp();
    rtc::registerRtcServiceClasses();
    service_ = startService();
    ASSERT_NE(nullptr, service_);
  }
  void TearDown() override {
    StartedServiceTest::TearDown();
    setTrackEngine(nullptr);
  }
  // Runs `fn` on the main queue and waits for it.
  static void onMain(const std::function<void()>& fn) {
    base::callOnQueue(xpal_mpq_main(), 0, "test", [&](uint64_t, void*) { fn(); });
  }

  service::ZorvaService* service_ = nullptr;
};

}  // namespace zorva::audio::local_track_support

#endif  // ZP_TESTS_AUDIO_STARTED_TRACK_SERVICE_H
