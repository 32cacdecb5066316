// The media engine's lines reach the service's log file through the sink the
// service registers at start-up, at the mapped level and filtered by the
// configured log filter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio/rtc_log_forwarding_sink.h"
#include "base/log/log.h"
#include "base/log/log_service.h"
#include "commons/config/config_store.h"
#include "service_factory_support.h"
#include "webrtc/rtc_base/logging.h"
#include "xpal/xpal_clock.h"

namespace zorva::service::testing {
namespace {

class EngineLogSink : public ServiceFactoryFixture {
 protected:
  // Plain lines in the file, so that the test can read them.
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    commons::setGlobalParameters("{\"pyx.log.encrypt_log\":false}",
                                 commons::kLocalParameterPriority);
    ServiceFactoryFixture::SetUp();
  }
  void TearDown() override {
    ServiceFactoryFixture::TearDown();
    commons::setGlobalParameters("{\"pyx.log.encrypt_log\":true}",
                                 commons::kLocalParameterPriority);
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  // The lines of every log file in the data directory that hold `part`.
  std::vector<std::string> fileLines(const std::string& part) {
    syncMainQueue();
    base::withLogService([](base::LogService& s) { s.drainForTest(); });
    base::flushLogWriters();
    base::withLogService([](base::LogService& s) { s.drainForTest(); });
    // The flush itself runs on the writer pool's own queue.
    xpal_vclock_run_until_idle();
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(dataDir_)) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      for (std::string line; std::getline(in, line);) {
        if (line.find(part) != std::string::npos) found.push_back(line);
      }
    }
    return found;
  }
};

TEST_F(EngineLogSink, EngineLinesReachTheLogFileFilteredAsConfigured) {
  initialize(true);  // log level info: the engine filter stops verbose lines
  RTC_LOG(Warning, "engine sink test: warned ", 42);
  RTC_LOG(Verbose, "engine sink test: verbose before");
  const auto warned = fileLines("engine sink test: warned 42");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("][W]:"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("engine_log_sink_test.cpp"), std::string::npos)
      << "the engine's own line form: " << warned[0];
  EXPECT_TRUE(fileLines("engine sink test: verbose before").empty());

  // A filter with the debug bit lets verbose engine lines through as debug.
  ASSERT_EQ(service_->setLogFilter(0x080F, 0), 0);
  syncMainQueue();
  RTC_LOG(Verbose, "engine sink test: verbose after");
  const auto verbose = fileLines("engine sink test: verbose after");
  ASSERT_EQ(verbose.size(), 1u);
  EXPECT_NE(verbose[0].find("][D]:"), std::string::npos) << verbose[0];
}

TEST_F(EngineLogSink, SeverityMapsToTheCentralLevel) {
  struct Case {
    ::rtc::RtcLogSeverity severity;
    int level;
  };
  const Case cases[] = {
      {::rtc::kRtcLogVerbose, base::kLogDebug},
      {::rtc::kRtcLogInfo, base::kLogInfo},
      {::rtc::kRtcLogWarning, base::kLogWarning},
      {::rtc::kRtcLogError, base::kLogError},
      {::rtc::kRtcLogNone, 0},
      {static_cast<::rtc::RtcLogSeverity>(0), 0},
      // Severities outside the table are kept, at debug.
      {static_cast<::rtc::RtcLogSeverity>(6), base::kLogDebug},
      {static_cast<::rtc::RtcLogSeverity>(9), base::kLogDebug},
      {static_cast<::rtc::RtcLogSeverity>(-1), base::kLogDebug},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(audio::RtcLogForwardingSink::levelOf(c.severity), c.level) << c.severity;
  }
}

}  // namespace
}  // namespace zorva::service::testing
