// What a successful initialisation leaves behind beyond the engine start:
// the default audio device manager, the application's log writer and the
// coalesced watch of the log keys.
#include <gtest/gtest.h>

#include <atomic>

#include "base/log/log.h"
#include "base/log/log_writer_interface.h"
#include "commons/config/config_store.h"
#include "service_factory_support.h"
#include "xpal/xpal_clock.h"

namespace zorva::service::testing {
namespace {

constexpr char kTreatKey[] = "rtc.api_treat_string_uid_as_int_uid";

class CountingWriter : public commons::ILogWriter {
 public:
  int32_t write(int, const char*, uint16_t) override {
    ++lines;
    return 0;
  }
  std::atomic<int> lines{0};
};

class ServiceInitTest : public ServiceFactoryFixture {
 protected:
  void SetUp() override {
    xpal_vclock_enable(1000, 1700000000000);
    setTreat(false);
    ServiceFactoryFixture::SetUp();
  }
  void TearDown() override {
    ServiceFactoryFixture::TearDown();
    setTreat(false);
    xpal_vclock_run_until_idle();
    xpal_vclock_disable();
  }
  static void setTreat(bool on) {
    commons::setGlobalParameters(on ? "{\"rtc.api_treat_string_uid_as_int_uid\":true}"
                                    : "{\"rtc.api_treat_string_uid_as_int_uid\":false}",
                                 commons::kLocalParameterPriority);
  }
  // Lets the virtual clock run `ms` and waits for what it queued.
  static void advance(uint64_t ms) {
    xpal_vclock_advance(ms);
    syncMainQueue();
  }
};

TEST_F(ServiceInitTest, InitialisationMakesTheDefaultDeviceManagerOnce) {
  EXPECT_EQ(factory_.deviceManagersBuilt, 0);
  initialize(true);
  EXPECT_EQ(factory_.deviceManagersBuilt, 1) << "made without anybody asking";
  auto first = service_->createAudioDeviceManager();
  ASSERT_TRUE(first);
  EXPECT_EQ(factory_.deviceManagersBuilt, 1) << "the default one is handed out";
  initialize(true);
  EXPECT_EQ(service_->createAudioDeviceManager().get(), first.get())
      << "a repeated initialisation makes no second one";
}

TEST_F(ServiceInitTest, LogWriterReceivesLinesUntilReleased) {
  // The log service has its writers once the log is set up.
  initialize(true);
  CountingWriter writer;
  EXPECT_EQ(service_->setLogWriter(&writer), 0);
  base::log(base::kLogInfo, "service init test: to the writer");
  // Releasing returns once the log queue is past every earlier line.
  EXPECT_EQ(service_->releaseLogWriter(), nullptr) << "never hands the writer back";
  const int seen = writer.lines.load();
  EXPECT_GT(seen, 0);
  base::log(base::kLogInfo, "service init test: after release");
  base::flushLogWriters();
  EXPECT_EQ(writer.lines.load(), seen) << "a released writer hears nothing more";
  EXPECT_EQ(service_->releaseLogWriter(), nullptr);
}

TEST_F(ServiceInitTest, TreatStringUidKeyIsReadAtSetupAndFollowedAfterwards) {
  setTreat(true);
  initialize(true);
  EXPECT_TRUE(service_->treatStringUidAsIntUidForTest()) << "read at setup";

  setTreat(false);
  advance(5);
  EXPECT_TRUE(service_->treatStringUidAsIntUidForTest()) << "changes wait for the 10 ms timer";
  // A second change within the delay re-arms the timer.
  setTreat(true);
  setTreat(false);
  advance(9);
  EXPECT_TRUE(service_->treatStringUidAsIntUidForTest());
  advance(1);
  EXPECT_FALSE(service_->treatStringUidAsIntUidForTest()) << "applied once the burst is over";

  setTreat(true);
  advance(10);
  EXPECT_TRUE(service_->treatStringUidAsIntUidForTest());
}

TEST_F(ServiceInitTest, NoWatchBeforeInitialisation) {
  setTreat(true);
  advance(20);
  EXPECT_FALSE(service_->treatStringUidAsIntUidForTest());
}

}  // namespace
}  // namespace zorva::service::testing
