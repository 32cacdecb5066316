// The connection's pacer settings reach the send side's transport
// controller: a call through the public service (the real engine, the fake
// multipath edge) with the settings as global parameters, the library's log
// read through an application's log writer. With the paced sender on, each
// setting the connection carries is applied to the pacer (the pacer logs
// every one it takes); with it off, the transport controller has no pacer,
// so none is taken, and alice's audio still reaches bob.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/started_call.h"
#include "zorva/zorva_log_writer.h"

namespace zorva::rtc {
namespace {

class PacerLogLines : public commons::ILogWriter {
 public:
  int32_t write(int, const char* message, uint16_t length) override {
    if (message == nullptr) return 0;
    std::string line(message, length);
    std::lock_guard<std::mutex> lock(mu_);
    ++all_;
    if (line.find("[PACER]") == std::string::npos) return 0;
    lines_.push_back(std::move(line));
    return 0;
  }
  // The pacer's lines holding `part`.
  int count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(),
                                          [&](const std::string& l) { return l.find(part) != std::string::npos; }));
  }
  // Every line the writer took.
  int written() const {
    std::lock_guard<std::mutex> lock(mu_);
    return all_;
  }
  int total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int>(lines_.size());
  }
  std::string all() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::string out;
    for (const std::string& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int all_ = 0;
};

struct PacerCase {
  const char* name;
  const char* settings;  // global parameters beside "rtc.enable_dns"
  // Lines the pacer must log (each at least once) and must not.
  std::vector<std::string> logged;
  std::vector<std::string> absent;
  bool paced;
};

class PacerSettings : public testing::StartedCallTest, public ::testing::WithParamInterface<PacerCase> {
 protected:
  void SetUp() override {
    CallOptions options;
    options.channel = std::string("pacer-") + GetParam().name;
    // The application's log writer takes the library's lines, in clear.
    options.settings = std::string("{\"rtc.enable_dns\":false,\"rtc.log_external_input\":true,") +
                       "\"pyx.log.encrypt_log\":false," + GetParam().settings + "}";
    startEngine(options);
    if (HasFatalFailure()) return;
    ASSERT_EQ(0, api_->setLogWriter(&log_));
    ASSERT_EQ(0, api_->setLogFilter(15, 0));
  }
  // The writer goes with the fixture: the service lets go of it first.
  void TearDown() override {
    if (api_ != nullptr) api_->releaseLogWriter();
    StartedCallTest::TearDown();
  }

  PacerLogLines log_;
};

TEST_P(PacerSettings, TheConnectionsSettingsReachThePacerOrThereIsNone) {
  startCall("4101", "4102");
  ASSERT_FALSE(HasFatalFailure());
  auto* ex = dynamic_cast<IRtcConnectionEx*>(alice_.get());
  ASSERT_NE(nullptr, ex);
  EXPECT_EQ(GetParam().paced, ex->isPacedSenderEnabled());
  // Two seconds of a tone; bob hears it in the second.
  const std::vector<double> tone = ::fakes::makeTone(1000.0, options_.rate, options_.rate * 2, 8000.0, 0.0);
  const std::vector<double> heard = play(tone);
  const std::vector<double> late(heard.begin() + static_cast<std::ptrdiff_t>(heard.size() / 2), heard.end());
  EXPECT_GT(::fakes::rmsDbfs(late), -30.0) << "alice's audio reaches bob";
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(late, options_.rate), 10.0);
  // Every line written so far has reached the writer once it is released.
  EXPECT_EQ(nullptr, api_->releaseLogWriter());
  ASSERT_GT(log_.written(), 0) << "the writer hears the library";
  for (const std::string& line : GetParam().logged) EXPECT_GE(log_.count(line), 1) << line << "\n" << log_.all();
  for (const std::string& line : GetParam().absent) EXPECT_EQ(0, log_.count(line)) << line << "\n" << log_.all();
  if (!GetParam().paced) {
    EXPECT_EQ(0, log_.total()) << "no pacer took a setting:\n" << log_.all();
  }
}

const PacerCase kPacerCases[] = {
    // No paced sender (a connection has one unless told otherwise), so the
    // settings find no pacer.
    {"PacedSenderOff",
     "\"rtc.paced_sender_enabled\":false,\"rtc.video.pacing_factor\":15,\"rtc.video.pacing_max_queue_time\":300,"
     "\"rtc.paced_padding_send_enable\":false,\"rtc.video.dynamic_paced_sender\":true",
     {},
     {},
     false},
    // Factor (tenths), queue time and padding off; the dynamic pacer not
    // allowed, which also puts the configured factor in force.
    {"PacedSenderTakesFactorQueueTimeAndPadding",
     "\"rtc.paced_sender_enabled\":true,\"rtc.video.pacing_factor\":15,"
     "\"rtc.video.pacing_max_queue_time\":300,\"rtc.paced_padding_send_enable\":false,"
     "\"rtc.video.dynamic_paced_sender\":false",
     {"SetPacingFactor to 1.500000", "SetPacingMaxQueueTime to 300", "Enable padding to false",
      "SetDynamicPacer to 0"},
     {"SetDynamicPacer to 1"},
     true},
    // The dynamic pacer allowed; padding stays on (the pacer's own start,
    // so no change is logged); no queue time given, so the connection's own
    // default of 1000 ms.
    {"PacedSenderTakesTheDynamicPacer",
     "\"rtc.paced_sender_enabled\":true,\"rtc.video.pacing_factor\":30,"
     "\"rtc.paced_padding_send_enable\":true,\"rtc.video.dynamic_paced_sender\":true",
     {"SetPacingFactor to 3.000000", "SetPacingMaxQueueTime to 1000", "SetDynamicPacer to 1"},
     {"SetPacingMaxQueueTime to 300", "Enable padding to false", "SetDynamicPacer to 0"},
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, PacerSettings, ::testing::ValuesIn(kPacerCases),
                         [](const ::testing::TestParamInfo<PacerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zorva::rtc
