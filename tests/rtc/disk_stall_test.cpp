// A call while the disk under the log directory stops answering: the log
// file is a FIFO whose reader stops reading, so the log queue's next write
// blocks for as long as the test holds it. Log lines from every thread
// (the main queue's included) must not wait for it, and alice's tone keeps
// reaching bob at every 10 ms step, on both edges.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/log/log.h"
#include "base/log/log_service.h"
#include "base/log/log_setup.h"
#include "fakes/audio_analysers.h"
#include "fakes/audio_generators.h"
#include "fakes/scratch_dir.h"
#include "fakes/started_call.h"
#include "xpal/xpal.h"
#include "xpal/xpal_clock.h"

namespace zorva::rtc {
namespace {

constexpr int kRate = 48000;
const double kToneAmplitude = 32768.0 * std::pow(10.0, -10.0 / 20.0);

// The log file as a FIFO the test reads from, or stops reading from. Its
// pipe is made large, so that the service's own start fits; `hold` then
// leaves every further write of the log queue blocked until `release`.
class BlockingLogFile {
 public:
  BlockingLogFile() : path_(dir_.path() + "/" + base::kDefaultLogFileName), logDir_(dir_.path() + "/") {
    EXPECT_EQ(0, ::mkfifo(path_.c_str(), 0600));
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader_, 0);
    // Keeps a writer on the pipe, so that the reader never sees its end
    // while the library reopens the file.
    keeper_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(keeper_, 0);
    pipeBytes_ = ::fcntl(reader_, F_SETPIPE_SZ, 1 << 20);
    if (pipeBytes_ < 0) pipeBytes_ = ::fcntl(reader_, F_GETPIPE_SZ);
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    reading_ = true;
    drainer_ = std::thread([this] { drain(); });
  }
  ~BlockingLogFile() {
    stopping_ = true;
    wake();
    drainer_.join();
    ::close(stop_);
    ::close(keeper_);
    ::close(reader_);
  }

  const char* logDirectory() const { return logDir_.c_str(); }
  // The reader stops reading: once the pipe is full, the writer blocks.
  void hold() { reading_ = false; }
  void release() {
    reading_ = true;
    wake();
  }
  // Bytes written and not read.
  int buffered() const {
    int n = 0;
    return ::ioctl(reader_, FIONREAD, &n) == 0 ? n : -1;
  }
  int pipeBytes() const { return pipeBytes_; }

 private:
  void wake() {
    const uint64_t one = 1;
    EXPECT_EQ(static_cast<ssize_t>(sizeof(one)), ::write(stop_, &one, sizeof(one)));
  }
  // Reads what arrives while reading; while held, waits for a wake-up only.
  void drain() {
    std::vector<char> chunk(65536);
    while (!stopping_) {
      pollfd fds[2] = {{stop_, POLLIN, 0}, {reader_, POLLIN, 0}};
      if (::poll(fds, reading_ ? 2 : 1, -1) < 0) continue;
      if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        if (::read(stop_, &count, sizeof(count)) < 0) return;
      }
      while (reading_ && !stopping_ && ::read(reader_, chunk.data(), chunk.size()) > 0) {
      }
    }
  }

  testing::ScratchDir dir_;
  std::string path_;
  std::string logDir_;
  int reader_ = -1;
  int keeper_ = -1;
  int stop_ = -1;
  int pipeBytes_ = 0;
  std::atomic<bool> reading_{false};
  std::atomic<bool> stopping_{false};
  std::thread drainer_;
};

class DiskStallDoesNotStallCalls : public zorva::testing::StartedCallTest,
                                   public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    start_.config().logConfig.filePath = disk_.logDirectory();
    CallOptions options;
    options.multipath = GetParam();
    options.channel = "disk-stall";
    options.rate = kRate;
    startEngine(options);
    // One packet per 10 ms step, so that each step's relaying shows.
    IParameterAccessor* parameters = api_->getZorvaParameter();
    ASSERT_NE(nullptr, parameters);
    EXPECT_EQ(0, parameters->setInt("che.audio.acm_ptime", 10));
    parameters->releaseRef();
  }
  void TearDown() override {
    disk_.release();
    StartedCallTest::TearDown();
  }
  std::vector<double> tone(double seconds) const {
    return ::fakes::makeTone(1000.0, kRate, static_cast<size_t>(seconds * kRate), kToneAmplitude, 0.0);
  }

  BlockingLogFile disk_;
};

TEST_P(DiskStallDoesNotStallCalls, ABlockedLogFileHoldsNeitherTheCallNorItsLoggers) {
  startCall("1001", "1002");
  if (HasFatalFailure()) return;
  play(tone(2.0));

  // The log queue blocks in its next write for the rest of the call; the
  // virtual clock goes on without it, as the call does.
  ASSERT_EQ(0, xpal_vclock_ignore_queue_for_test(base::logQueueId()));
  disk_.hold();
  // Enough lines, from the main queue and from this thread, to fill the
  // pipe many times over: each returns at once.
  const std::string line(200, 'x');
  const auto logged = std::chrono::steady_clock::now();
  testing::RtcLoopbackChannel::onMain([&] {
    for (int i = 0; i < 5000; ++i) base::log(base::kLogInfo, "disk stall main %d %s", i, line.c_str());
  });
  for (int i = 0; i < 20000; ++i) base::log(base::kLogInfo, "disk stall test %d %s", i, line.c_str());
  const auto loggedFor = std::chrono::steady_clock::now() - logged;
  RecordProperty("log_calls_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(loggedFor).count()));

  // The call goes on: every step relays alice's frame, bob hears the tone,
  // and no step takes long in real time.
  std::vector<double> heard;
  int64_t worstStepMs = 0;
  size_t silentSteps = 0;
  const std::vector<double> signal = tone(3.0);
  const std::vector<int16_t> s16 = ::fakes::toS16(signal);
  for (size_t at = 0; at + block() <= s16.size(); at += block()) {
    const std::vector<int16_t> frame(s16.begin() + static_cast<std::ptrdiff_t>(at),
                                     s16.begin() + static_cast<std::ptrdiff_t>(at + block()));
    const size_t before = relayed();
    const auto started = std::chrono::steady_clock::now();
    const std::vector<double> got = stepOnce(frame);
    worstStepMs = std::max<int64_t>(worstStepMs, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                     std::chrono::steady_clock::now() - started)
                                                     .count());
    if (relayed() == before) ++silentSteps;
    heard.insert(heard.end(), got.begin(), got.end());
  }
  RecordProperty("worst_step_ms", std::to_string(worstStepMs));
  // The log file is stuck: its pipe is full and the log queue waits in a write.
  EXPECT_GE(disk_.buffered(), disk_.pipeBytes() - 4096);
  EXPECT_GT(xpal_mpq_pending_count(base::logQueueId()), 0);
  // Relaying is checked in real time per step, 5 ms at most: a few steps
  // of a loaded machine may miss it, a stalled call misses them all.
  EXPECT_LT(silentSteps, s16.size() / block() / 10);
  EXPECT_LT(worstStepMs, 1000);
  const std::vector<double> last(heard.end() - kRate, heard.end());
  EXPECT_NEAR(1000.0, ::fakes::dominantFrequencyHz(last, kRate), 1.0);
  EXPECT_GT(::fakes::rmsDbfs(last), -20.0);
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(loggedFor).count(), 5000);
}

INSTANTIATE_TEST_SUITE_P(Edges, DiskStallDoesNotStallCalls, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Multipath") : std::string("Classic");
                         });

}  // namespace
}  // namespace zorva::rtc
