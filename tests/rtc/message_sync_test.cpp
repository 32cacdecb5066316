// The synchronised message buffer of data channels: its jitter estimator,
// the buffer itself on the virtual clock, and the audio/video message
// synchronisation that steers it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "nyt/base/buffer.h"
#include "rtc/facilities/avmessage_synchronization.h"
#include "rtc/facilities/message_buffer.h"
#include "rtc/facilities/message_delay_estimator.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"
#include "xpal/xpal_clock.h"

namespace {

namespace zr = zorva::rtc;
using zr::AvSyncMeasurements;
using zr::MessageTiming;
using zr::SyncMessage;

// Records the media engine's log lines from the given severity up.
class AvmsLogRecorder : public rtc::RtcLogSink {
 public:
  explicit AvmsLogRecorder(uint32_t filter, rtc::RtcLogSeverity threshold) {
    rtc::setRtcLogFilter(filter);
    rtc::setRtcLogToStderr(false);
    rtc::addRtcLogSink(this, threshold);
  }
  ~AvmsLogRecorder() override {
    rtc::removeRtcLogSink(this);
    rtc::setRtcLogFilter(0);
    rtc::setRtcLogToStderr(true);
  }
  using rtc::RtcLogSink::OnLogMessage;
  void OnLogMessage(std::string_view message, rtc::RtcLogSeverity) override { lines.emplace_back(message); }
  int count(std::string_view text) const {
    int n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
  std::string last() const { return lines.empty() ? std::string() : lines.back(); }
  std::vector<std::string> lines;
};

// Every test here runs on the process's virtual clock; the engine's
// real-time clock reads it.
class VirtualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { xpal_vclock_enable(100000, 1700000000000); }
  void TearDown() override { xpal_vclock_disable(); }
  static int64_t nowMs() { return webrtc::Clock::GetRealTimeClock()->TimeInMilliseconds(); }
  static void advance(uint64_t ms) { xpal_vclock_advance(ms); }
  webrtc::Clock* clock_ = webrtc::Clock::GetRealTimeClock();
};

// ---- MessageDelayEstimator ----

struct EstimatorState {
  double slope, offset, varNoise, avgNoise, avgSize, varSize, maxSize;
  uint32_t fsCount, alphaCount, startupCount;
  bool operator==(const EstimatorState&) const = default;
};

EstimatorState stateOf(const zr::MessageDelayEstimator& e) {
  return {e.slopeForTest(),        e.offsetForTest(),       e.varNoiseForTest(), e.avgNoiseForTest(),
          e.avgFrameSizeForTest(), e.varFrameSizeForTest(), e.maxFrameSizeForTest(), e.fsCountForTest(),
          e.alphaCountForTest(),   e.startupCountForTest()};
}

using MessageDelayEstimator = VirtualClockTest;

TEST_F(MessageDelayEstimator, ZeroLengthChangesNothingAndTheFirstSampleOnlyTheSizes) {
  zr::MessageDelayEstimator e(clock_, 0, 0);
  const EstimatorState fresh = stateOf(e);
  e.updateEstimate(25, 0, false);
  EXPECT_EQ(stateOf(e), fresh);

  e.updateEstimate(25, 300, false);
  const EstimatorState after = stateOf(e);
  EXPECT_EQ(after.fsCount, 1u);
  EXPECT_DOUBLE_EQ(after.avgSize, 0.97 * 500 + 0.03 * 300);
  EXPECT_NEAR(after.varSize, 0.97 * 100 + 0.03 * (300 - 494.0) * (300 - 494.0), 1e-9);
  EXPECT_DOUBLE_EQ(after.maxSize, 0.9999 * 500);
  // Neither the line nor the noise has seen a delay yet.
  EXPECT_EQ(after.slope, fresh.slope);
  EXPECT_EQ(after.offset, fresh.offset);
  EXPECT_EQ(after.varNoise, fresh.varNoise);
  EXPECT_EQ(after.avgNoise, fresh.avgNoise);
  EXPECT_EQ(after.alphaCount, fresh.alphaCount);
  EXPECT_EQ(after.startupCount, 0u);
}

TEST_F(MessageDelayEstimator, MeanOfTheFirstFiveSizesIsTakenAtTheSixthSample) {
  zr::MessageDelayEstimator e(clock_, 0, 0);
  for (uint32_t size : {100u, 200u, 300u, 400u, 500u}) {
    e.updateEstimate(0, size, false);
    advance(20);
  }
  EXPECT_EQ(e.fsCountForTest(), 5u);
  EXPECT_NE(e.avgFrameSizeForTest(), 300.0);
  // Incomplete and below the mean: the size statistics keep the plain mean.
  e.updateEstimate(0, 100, true);
  EXPECT_EQ(e.fsCountForTest(), 6u);
  EXPECT_DOUBLE_EQ(e.avgFrameSizeForTest(), 300.0);
}

TEST_F(MessageDelayEstimator, DelayOutliersUpdateTheNoiseByExactlyFifteenSigmaAndLeaveTheLine) {
  struct Case {
    const char* name;
    uint32_t firstSize;
    double expectedNoise;  // ±15 σ with the starting σ of 2
  };
  // The first noise update has weight 0, so the noise mean becomes the
  // sample itself. A drop from 4 MB makes the line expect -62 ms; a previous
  // size near 2^32 wraps the size change to a large positive one.
  for (const Case c : {Case{"size drop", 4000000, 30.0}, Case{"size change wraps", 4000000000u, -30.0}}) {
    SCOPED_TRACE(c.name);
    zr::MessageDelayEstimator e(clock_, 0, 0);
    e.updateEstimate(0, c.firstSize, false);
    const EstimatorState before = stateOf(e);
    e.updateEstimate(0, 500, false);
    EXPECT_DOUBLE_EQ(e.avgNoiseForTest(), c.expectedNoise);
    EXPECT_DOUBLE_EQ(e.varNoiseForTest(), 900.0);
    EXPECT_EQ(e.slopeForTest(), before.slope);
    EXPECT_EQ(e.offsetForTest(), before.offset);
  }
}

TEST_F(MessageDelayEstimator, LineUpdatesAreSkippedForIncompleteLateSamplesAndLargeSizeDrops) {
  struct Case {
    const char* name;
    uint32_t firstSize, secondSize;
    int64_t delay;
    bool incomplete;
    bool lineMoves;
  };
  const Case cases[] = {
      {"complete, negative deviation", 500, 500, -5, false, true},
      {"incomplete, negative deviation", 500, 500, -5, true, false},
      {"incomplete, positive deviation", 500, 500, 5, true, true},
      {"drop of 200 of 1000", 1000, 800, 0, false, true},
      {"drop of 300 of 1000", 1000, 700, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zr::MessageDelayEstimator e(clock_, 0, 0);
    e.updateEstimate(0, c.firstSize, false);
    const EstimatorState before = stateOf(e);
    e.updateEstimate(c.delay, c.secondSize, c.incomplete);
    EXPECT_NE(e.alphaCountForTest(), before.alphaCount);  // the noise was updated
    const bool moved = e.slopeForTest() != before.slope || e.offsetForTest() != before.offset;
    EXPECT_EQ(moved, c.lineMoves);
  }
}

TEST_F(MessageDelayEstimator, AtTheNoiseFloorDelaysClampToFourAndTheEstimateToTwelve) {
  zr::MessageDelayEstimator fresh(clock_, 0, 0);
  EXPECT_EQ(fresh.getJitterEstimate(), 12);

  struct Case {
    int64_t delay;
    int64_t sameAs;
    bool same;
  };
  for (const Case c : {Case{100, 4, true}, Case{5, 4, true}, Case{-100, -4, true}, Case{3, 4, false}}) {
    SCOPED_TRACE(c.delay);
    zr::MessageDelayEstimator a(clock_, 0, 0);
    zr::MessageDelayEstimator b(clock_, 0, 0);
    // Side by side, so that both see the same clock readings.
    for (int i = 0; i < 200; ++i) {
      a.updateEstimate(0, 200, false);
      b.updateEstimate(0, 200, false);
      advance(20);
    }
    ASSERT_EQ(a.varNoiseForTest(), 1.0);
    ASSERT_EQ(stateOf(a), stateOf(b));
    EXPECT_EQ(a.getJitterEstimate(), 12);
    a.updateEstimate(c.delay, 200, false);
    b.updateEstimate(c.sameAs, 200, false);
    EXPECT_EQ(stateOf(a) == stateOf(b), c.same);
  }
}

TEST_F(MessageDelayEstimator, MessagesTenthOfASecondApartGiveRateTenAndExponentThree) {
  zr::MessageDelayEstimator e(clock_, 0, 0);
  for (int i = 0; i < 40; ++i) {
    e.updateEstimate(0, 200, false);
    advance(100);
  }
  EXPECT_DOUBLE_EQ(e.messageRate(), 10.0);
  EXPECT_GE(e.alphaCountForTest(), 30u);
  EXPECT_DOUBLE_EQ(e.rateScaleForTest(), 3.0);
  // No noise update yet: the rate is unknown.
  zr::MessageDelayEstimator idle(clock_, 0, 0);
  EXPECT_EQ(idle.messageRate(), 0.0);
  EXPECT_EQ(idle.rateScaleForTest(), 1.0);
}

// Feeds `count` messages sent every 20 ms whose one-way delay varies
// uniformly within ±jitter, as the buffer would: arrival spacing minus
// sender spacing. Returns the last jitter estimate.
int32_t runTrace(zr::MessageDelayEstimator& e, std::mt19937& rng, int count, int jitter, int& lastOffset) {
  int32_t estimate = 0;
  for (int i = 0; i < count; ++i) {
    const int offset = jitter == 0 ? 0 : static_cast<int>(rng() % (2 * jitter + 1)) - jitter;
    e.updateEstimate(offset - lastOffset, 180 + rng() % 40, false);
    lastOffset = offset;
    estimate = e.getJitterEstimate();
    xpal_vclock_advance(20);
  }
  return estimate;
}

TEST_F(MessageDelayEstimator, GeneratedTracesRaiseTheEstimateWithTheJitterAndLetItDecay) {
  std::mt19937 rng(11);
  int last = 0;
  zr::MessageDelayEstimator steady(clock_, 0, 0);
  EXPECT_EQ(runTrace(steady, rng, 1000, 0, last), 12);

  zr::MessageDelayEstimator e(clock_, 0, 0);
  last = 0;
  const int32_t at30 = runTrace(e, rng, 1500, 30, last);
  const int32_t at60 = runTrace(e, rng, 1500, 60, last);
  EXPECT_GT(at30, 12);
  EXPECT_GT(at60, at30);
  const int32_t calm = runTrace(e, rng, 4000, 0, last);
  EXPECT_LT(calm, at30);
  EXPECT_LE(calm, 13);
}

// ---- MessageBuffer ----

SyncMessage makeMessage(uint32_t seq, uint32_t capture, int64_t receive, uint32_t bytes = 100) {
  SyncMessage m;
  m.seq = seq;
  m.captureTimestamp = capture;
  m.receiveTime = receive;
  m.frame.sequence = seq;
  if (bytes != 0) {
    std::vector<uint8_t> payload(bytes, static_cast<uint8_t>(seq));
    m.frame.payload = zorva::nyt::BufferSlice(zorva::nyt::BufferBlock::CreateFrom(payload.data(), bytes));
  }
  return m;
}

class MessageBufferTest : public VirtualClockTest {
 protected:
  void SetUp() override {
    VirtualClockTest::SetUp();
    estimator_.emplace(clock_, 1, 2);
    timing_.emplace(clock_);
    buffer_.emplace(clock_, &*estimator_, &*timing_);
  }
  void TearDown() override {
    buffer_.reset();
    timing_.reset();
    estimator_.reset();
    VirtualClockTest::TearDown();
  }
  bool insert(uint32_t seq, uint32_t capture, uint32_t bytes = 100) {
    return buffer_->insert(makeMessage(seq, capture, nowMs(), bytes));
  }
  int next() { return buffer_->nextMessage(&out_); }

  std::optional<zr::MessageDelayEstimator> estimator_;
  std::optional<MessageTiming> timing_;
  std::optional<zr::MessageBuffer> buffer_;
  SyncMessage out_;
};

using MessageBuffer = MessageBufferTest;

TEST_F(MessageBuffer, FirstMessageIsDueAtItsArrivalAndDroppedOnceFifteenMsHavePassed) {
  struct Case {
    uint64_t pollAfter;
    int result;
  };
  for (const Case c : {Case{0, zr::MessageBuffer::kDeliver}, Case{15, zr::MessageBuffer::kDeliver},
                       Case{16, zr::MessageBuffer::kNothing}}) {
    SCOPED_TRACE(c.pollAfter);
    TearDown();
    SetUp();
    AvmsLogRecorder log(0x0002, rtc::kRtcLogWarning);
    const int64_t arrival = nowMs();
    ASSERT_TRUE(insert(1, 5000));
    advance(c.pollAfter);
    EXPECT_EQ(next(), c.result);
    EXPECT_EQ(buffer_->size(), 0u);
    if (c.result == zr::MessageBuffer::kDeliver) {
      EXPECT_EQ(out_.seq, 1u);
      EXPECT_EQ(out_.renderTime, arrival);
      EXPECT_EQ(out_.frame.payload.length(), 100u);
      EXPECT_EQ(buffer_->lastDeliveredCaptureTimestamp(), 5000u);
    } else {
      EXPECT_EQ(log.count("AVMS: dequeue message too later than render time with seq 1 render time " +
                          std::to_string(arrival) + " now time " + std::to_string(arrival + 16)),
                1);
    }
  }
}

TEST_F(MessageBuffer, LaterMessagesAreHeldForTheJitterDelayThenDueForFifteenMs) {
  struct Case {
    int64_t pollAt;  // relative to the render time
    int result;
  };
  for (const Case c : {Case{-1, zr::MessageBuffer::kNothing}, Case{0, zr::MessageBuffer::kDeliver},
                       Case{15, zr::MessageBuffer::kDeliver}, Case{16, zr::MessageBuffer::kNothing}}) {
    SCOPED_TRACE(c.pollAt);
    TearDown();
    SetUp();
    ASSERT_TRUE(insert(1, 5000));
    ASSERT_EQ(next(), zr::MessageBuffer::kDeliver);
    ASSERT_EQ(timing_->jitterDelay(), 12);
    advance(20);
    const int64_t renderAt = nowMs() + 12;
    ASSERT_TRUE(insert(2, 5020));
    advance(static_cast<uint64_t>(12 + c.pollAt));
    EXPECT_EQ(next(), c.result);
    if (c.result == zr::MessageBuffer::kDeliver) {
      EXPECT_EQ(out_.seq, 2u);
      EXPECT_EQ(out_.renderTime, renderAt);
    }
    EXPECT_EQ(buffer_->size(), c.result == zr::MessageBuffer::kNothing && c.pollAt < 0 ? 1u : 0u);
  }
}

TEST_F(MessageBuffer, MessagesCapturedNoLaterThanTheLastDeliveredAreDropped) {
  AvmsLogRecorder log(0x0002, rtc::kRtcLogWarning);
  ASSERT_TRUE(insert(1, 100));
  ASSERT_EQ(next(), zr::MessageBuffer::kDeliver);
  EXPECT_FALSE(insert(2, 100));
  EXPECT_EQ(log.count("AVMS: message with seq 2 captured before the capture time of the last decoded message, "
                      "dropping message."),
            1);
  EXPECT_FALSE(insert(3, 99));
  // Half the 32-bit range back counts as older too.
  EXPECT_FALSE(insert(4, 100u + 0x80000000u + 1));
  EXPECT_EQ(buffer_->size(), 0u);
  EXPECT_TRUE(insert(5, 101));
}

TEST_F(MessageBuffer, InsertRulesForSeqJumpsDuplicatesAndAFullBuffer) {
  AvmsLogRecorder log(0x0002, rtc::kRtcLogWarning);
  for (uint32_t seq = 10; seq <= 12; ++seq) ASSERT_TRUE(insert(seq, 1000 + 20 * (seq - 10)));
  // An earlier seq captured before seq 12: an ordinary late message.
  EXPECT_TRUE(insert(5, 990));
  EXPECT_EQ(buffer_->size(), 4u);
  // An earlier seq captured after seq 12: the sender restarted its count.
  EXPECT_TRUE(insert(4, 1100));
  EXPECT_EQ(buffer_->size(), 1u);
  EXPECT_EQ(log.count("AVMS: a jump in message seq was detected, clearing buffer."), 1);

  EXPECT_FALSE(insert(4, 1120));
  EXPECT_EQ(log.count("AVMS: message with seq 4 already inserted, dropping message."), 1);
  EXPECT_EQ(buffer_->size(), 1u);

  buffer_->clear();
  for (uint32_t seq = 0; seq < zr::MessageBuffer::kCapacity; ++seq) {
    ASSERT_TRUE(insert(seq, 2000 + seq));
    advance(1);
  }
  EXPECT_EQ(buffer_->size(), 600u);
  EXPECT_TRUE(insert(600, 2600));
  EXPECT_EQ(buffer_->size(), 1u);
  EXPECT_EQ(log.count("AVMS: inserting message with seq 600, but buffer is full, clearing buffer and inserting "
                      "the message"),
            1);
  ASSERT_EQ(next(), zr::MessageBuffer::kDeliver);
  EXPECT_EQ(out_.seq, 600u);
}

TEST_F(MessageBuffer, ALaterSeqThatIsDueGoesBeforeAnEarlierOneThatIsNot) {
  timing_->setMinPlayoutDelay(20);
  advance(30);
  // The sender numbered them against their capture order.
  ASSERT_TRUE(insert(1, 1030));
  ASSERT_TRUE(insert(2, 1000));
  // seq 1 renders 20 ms from now; seq 2 rendered 10 ms ago.
  ASSERT_EQ(next(), zr::MessageBuffer::kDeliver);
  EXPECT_EQ(out_.seq, 2u);
  EXPECT_EQ(next(), zr::MessageBuffer::kNothing);
  advance(20);
  ASSERT_EQ(next(), zr::MessageBuffer::kDeliver);
  EXPECT_EQ(out_.seq, 1u);
}

TEST_F(MessageBuffer, StopHoldsEverythingUntilStart) {
  ASSERT_TRUE(insert(1, 1000));
  buffer_->stop();
  EXPECT_EQ(next(), zr::MessageBuffer::kStopped);
  EXPECT_EQ(buffer_->size(), 1u);
  buffer_->start();
  EXPECT_EQ(next(), zr::MessageBuffer::kDeliver);
}

// A timing whose render times lie `skew` ms from those its waiting time is
// judged by, as with a render delay: lets a due message carry a render time
// far from now.
class SkewedTiming : public MessageTiming {
 public:
  using MessageTiming::MessageTiming;
  int64_t renderTime(uint32_t ts, int64_t now) override { return MessageTiming::renderTime(ts, now) + skew; }
  int64_t maxWaitingTime(int64_t render, int64_t now) override {
    return MessageTiming::maxWaitingTime(render - skew, now);
  }
  int64_t skew = 0;
};

TEST_F(MessageBuffer, RenderTimeMoreThan10000msAwayResetsTheEstimatorAndTheTiming) {
  struct Case {
    int64_t skew;
    bool bad;
  };
  for (const Case c : {Case{10000, false}, Case{10001, true}, Case{-10001, true}}) {
    SCOPED_TRACE(c.skew);
    AvmsLogRecorder log(0x0002, rtc::kRtcLogWarning);
    zr::MessageDelayEstimator estimator(clock_, 0, 0);
    SkewedTiming timing(clock_);
    zr::MessageBuffer buffer(clock_, &estimator, &timing);
    // Some history in both, so that a reset shows.
    int delivered = 0;
    for (uint32_t i = 0; i < 40; ++i) {
      ASSERT_TRUE(buffer.insert(makeMessage(i, 1000 + 20 * i, nowMs())));
      for (int tick = 0; tick < 20; ++tick) {
        delivered += buffer.nextMessage(&out_) == zr::MessageBuffer::kDeliver;
        advance(1);
      }
    }
    ASSERT_EQ(delivered, 40);
    timing.setMinPlayoutDelay(40);
    ASSERT_EQ(estimator.startupCountForTest(), 30u);
    timing.skew = c.skew;
    ASSERT_TRUE(buffer.insert(makeMessage(40, 1800, nowMs())));
    advance(40);
    const int result = buffer.nextMessage(&out_);
    if (!c.bad) {
      EXPECT_EQ(result, zr::MessageBuffer::kDeliver);
      continue;
    }
    EXPECT_EQ(result, zr::MessageBuffer::kNothing);
    EXPECT_EQ(buffer.size(), 1u);
    EXPECT_EQ(estimator.startupCountForTest(), 0u);
    EXPECT_EQ(estimator.alphaCountForTest(), 1u);
    EXPECT_EQ(timing.minPlayoutDelay(), 0);
    EXPECT_EQ(timing.jitterDelay(), 0);
    EXPECT_EQ(timing.currentDelay(), 0);
    EXPECT_EQ(log.count("AVMS: a message about to be decoded is out of the configured delay bounds (10001 > 10000). "
                        "Resetting the video jitter buffer."),
              1);
    // The message stays, with a render time from the restarted timing (no
    // pair fitted yet: now, plus the skew), and is delivered then.
    if (c.skew > 0) {
      timing.skew = 0;
      const int64_t due = nowMs() + c.skew;
      EXPECT_EQ(buffer.nextMessage(&out_), zr::MessageBuffer::kNothing);
      advance(static_cast<uint64_t>(c.skew));
      ASSERT_EQ(buffer.nextMessage(&out_), zr::MessageBuffer::kDeliver);
      EXPECT_EQ(out_.seq, 40u);
      EXPECT_EQ(out_.renderTime, due);
    }
  }
}

TEST_F(MessageBuffer, CaptureTimesWrappingThroughTheTickConversionKeepAContinuousRenderTime) {
  // 2^32 / 90 ms: the 90 kHz timestamps wrap half way through.
  uint32_t capture = 47721858u - 400;
  std::optional<int64_t> previous;
  int delivered = 0;
  for (uint32_t seq = 0; seq < 40; ++seq, capture += 20) {
    ASSERT_TRUE(insert(seq, capture));
    // Poll every millisecond until the next message arrives 20 ms later.
    for (int tick = 0; tick < 20; ++tick) {
      while (next() == zr::MessageBuffer::kDeliver) {
        if (previous && out_.seq >= 2) {  // the first one renders before the jitter delay is known
          EXPECT_NEAR(out_.renderTime - *previous, 20, 1) << out_.seq;
        }
        previous = out_.renderTime;
        ++delivered;
      }
      advance(1);
    }
  }
  EXPECT_GE(delivered, 39);
}

TEST_F(MessageBuffer, MinimumPlayoutDelaysOutsideTheRangeAreBounded) {
  struct Case {
    int32_t minDelay;
    int64_t expectedDelay;
  };
  for (const Case c : {Case{-500, 0}, Case{300, 300}, Case{50000, 10000}}) {
    SCOPED_TRACE(c.minDelay);
    TearDown();
    SetUp();
    timing_->setMinPlayoutDelay(c.minDelay);
    const int64_t arrival = nowMs();
    ASSERT_TRUE(insert(1, 7000));
    advance(static_cast<uint64_t>(c.expectedDelay));
    ASSERT_EQ(next(), zr::MessageBuffer::kDeliver);
    EXPECT_EQ(out_.renderTime, arrival + c.expectedDelay);
  }
}

TEST_F(MessageBuffer, HostileStreamsStayBoundedAndNeverCrash) {
  std::mt19937 rng(5);
  uint32_t capture = 1;
  uint32_t seq = 0;
  int64_t receive = nowMs();
  for (int i = 0; i < 6000; ++i) {
    switch (rng() % 6) {
      case 0: capture += 0x80000000u; break;  // a jump of 2^31
      case 1: capture -= 0x80000000u - 1; break;
      case 2: receive -= rng() % 5000; break;  // arrivals going back
      case 3: seq += rng(); break;
      default: capture += 20; break;
    }
    ++seq;
    const uint32_t bytes = rng() % 3 == 0 ? 0 : rng() % 1500;
    buffer_->insert(makeMessage(seq, capture, receive, bytes));
    receive += 20;
    if (i % 3 == 0) {
      advance(rng() % 40);
      while (next() == zr::MessageBuffer::kDeliver) {
      }
    }
    ASSERT_LE(buffer_->size(), zr::MessageBuffer::kCapacity);
    ASSERT_GE(estimator_->getJitterEstimate(), 12);
    ASSERT_LE(estimator_->getJitterEstimate(), 10011);
    ASSERT_LE(timing_->targetDelay(), 10000);
  }
}

TEST_F(MessageBuffer, TimingDelaysGrowOnlyByLatenessUpToTheTargetAndResetKeepsTheMaximum) {
  MessageTiming t(clock_);
  auto timings = [&] {
    const MessageTiming::Timings v = t.getTimings();
    return std::vector<int32_t>{v.currentDelay, v.targetDelay,     v.jitterDelay,
                                v.minPlayoutDelay, v.maxPlayoutDelay, v.renderDelay};
  };
  EXPECT_EQ(timings(), (std::vector<int32_t>{0, 0, 0, 0, 10000, 0}));
  t.setJitterDelay(30);  // the first estimate is also the current delay
  t.setJitterDelay(50);
  EXPECT_EQ(timings(), (std::vector<int32_t>{30, 50, 50, 0, 10000, 0}));
  t.setMinPlayoutDelay(80);
  EXPECT_EQ(t.targetDelay(), 80);
  const int64_t now = nowMs();
  t.updateCurrentDelay(now + 5, now);  // early: no change
  EXPECT_EQ(t.currentDelay(), 30);
  t.updateCurrentDelay(now - 20, now);
  EXPECT_EQ(t.currentDelay(), 50);
  t.updateCurrentDelay(now - 100, now);
  EXPECT_EQ(t.currentDelay(), 80);
  t.setMinPlayoutDelay(20000);
  EXPECT_EQ(t.targetDelay(), 10000);
  t.reset();
  EXPECT_EQ(timings(), (std::vector<int32_t>{0, 0, 0, 0, 10000, 0}));
}

TEST_F(MessageBuffer, TimestampOrderTreatsHalfTheRangeByValue) {
  using zorva::rtc::isNewerTimestamp;
  EXPECT_TRUE(isNewerTimestamp(1, 0));
  EXPECT_FALSE(isNewerTimestamp(0, 1));
  EXPECT_FALSE(isNewerTimestamp(5, 5));
  EXPECT_TRUE(isNewerTimestamp(0, 0xFFFFFFFFu));  // across the wrap
  EXPECT_TRUE(isNewerTimestamp(0x80000000u, 0));  // exactly half: the larger
  EXPECT_FALSE(isNewerTimestamp(0, 0x80000000u));
  EXPECT_FALSE(isNewerTimestamp(0x80000001u, 0));
}

TEST_F(MessageBuffer, SpacingAgainstTheSenderAndReorderedMessages) {
  zorva::rtc::InterMessageDelay d;
  int64_t delay = -1;
  EXPECT_TRUE(d.calculateDelay(90000, &delay, 1000));
  EXPECT_EQ(delay, 0);
  // 20 ms on the sender, 27 locally: 7 ms late (20.5 rounds to 21, so 6).
  EXPECT_TRUE(d.calculateDelay(90000 + 1800, &delay, 1027));
  EXPECT_EQ(delay, 6);
  // Older than the previous: no spacing to measure.
  EXPECT_FALSE(d.calculateDelay(90000, &delay, 1050));
  EXPECT_EQ(delay, 0);
  // Across the 32-bit wrap.
  zorva::rtc::InterMessageDelay w;
  EXPECT_TRUE(w.calculateDelay(0xFFFFFFFFu - 899, &delay, 500));
  EXPECT_TRUE(w.calculateDelay(900, &delay, 520));
  EXPECT_EQ(delay, 520 - 500 - 21);
}

// ---- AvMessageSync ----

// Audio at 48 kHz: sender reports one second apart, RTP 0 at NTP 1000 s.
AvSyncMeasurements measurementAt(int step, int64_t messageArrival, uint32_t messageCapture, int64_t avArrival,
                                 uint32_t avCaptureMs) {
  AvSyncMeasurements m;
  m.avValid = true;
  m.avReceiveTime = avArrival;
  m.avRtpTimestamp = (avCaptureMs - 1000000u) * 48u;
  m.srNtpSeconds = 1000 + static_cast<uint32_t>(step);
  m.srNtpFraction = 0;
  m.srRtpTimestamp = static_cast<uint32_t>(step) * 48000u;
  m.avDelay = 60;
  m.message.valid = true;
  m.message.lastArrivalMs = messageArrival;
  m.message.lastSenderTimestamp = messageCapture;
  return m;
}

class AvMessageSyncTest : public ::testing::Test {
 protected:
  // Two reports in, so that the fit exists and the next call computes.
  void primeFit() {
    int32_t rel = 0;
    ASSERT_FALSE(sync_.ComputeRelativeDelay(false, &rel, measurementAt(0, 10, 999000, 10, 999000)));
    ASSERT_EQ(log_.count("AVMS: end with ComputeRelativeDelay: rtp to ntp"), 1);
  }
  AvmsLogRecorder log_{0x0800, rtc::kRtcLogVerbose};
  zr::AvMessageSync sync_{"42", 7, 3, true};
};

using AvMessageSync = AvMessageSyncTest;

TEST_F(AvMessageSync, EachMissingInputStopsWithItsLine) {
  int32_t rel = 12345;
  // The message arrival time starts at 0: nothing new yet.
  EXPECT_FALSE(sync_.ComputeRelativeDelay(false, &rel, measurementAt(0, 0, 0, 10, 999000)));
  EXPECT_EQ(log_.count("AVMS: end with ComputeRelativeDelay: no new message"), 1);
  AvSyncMeasurements noAv = measurementAt(0, 5, 999000, 10, 999000);
  noAv.avValid = false;
  EXPECT_FALSE(sync_.ComputeRelativeDelay(false, &rel, noAv));
  EXPECT_EQ(log_.count("AVMS: end with ComputeRelativeDelay: not av_info"), 1);
  // Only one report so far: no line from RTP to NTP.
  EXPECT_FALSE(sync_.ComputeRelativeDelay(false, &rel, measurementAt(0, 10, 999000, 10, 999000)));
  EXPECT_EQ(log_.count("AVMS: end with ComputeRelativeDelay: rtp to ntp"), 1);
  // A new message but the same audio packet.
  EXPECT_FALSE(sync_.ComputeRelativeDelay(false, &rel, measurementAt(1, 20, 999000, 10, 999000)));
  EXPECT_EQ(log_.count("AVMS: end with ComputeRelativeDelay: no new a/v packet"), 1);
  // The same message again, even with a new audio packet.
  EXPECT_FALSE(sync_.ComputeRelativeDelay(false, &rel, measurementAt(1, 20, 999000, 30, 999000)));
  EXPECT_EQ(log_.count("AVMS: end with ComputeRelativeDelay: no new message"), 2);
  // A refused sender report (zero NTP time).
  AvSyncMeasurements zeroSr = measurementAt(1, 40, 999000, 40, 999000);
  zeroSr.srNtpSeconds = 0;
  zeroSr.srRtpTimestamp = 777;
  EXPECT_FALSE(sync_.ComputeRelativeDelay(false, &rel, zeroSr));
  EXPECT_EQ(log_.count("AVMS: end with ComputeRelativeDelay: not av_info"), 2);
  EXPECT_EQ(rel, 12345);  // never written on these paths
}

TEST_F(AvMessageSync, RelativeDelayWithinTenSecondsIsAcceptedAndBeyondRefusedButWritten) {
  primeFit();
  struct Case {
    int32_t delay;
    bool accepted;
  };
  int step = 1;
  int64_t t = 100;
  for (const Case c : {Case{0, true}, Case{10000, true}, Case{-10000, true}, Case{10001, false},
                       Case{-10001, false}, Case{250, true}}) {
    SCOPED_TRACE(c.delay);
    // Both captured at the same sender time; the message arrives `delay` ms
    // after the audio.
    t += 50000;
    int32_t rel = 0;
    const bool ok = sync_.ComputeRelativeDelay(false, &rel, measurementAt(step, t + c.delay, 1000000, t, 1000000));
    EXPECT_EQ(ok, c.accepted);
    EXPECT_EQ(rel, c.delay);
    ++step;
  }
  EXPECT_EQ(log_.count("AVMS: end with ComputeRelativeDelay: delay too large"), 2);
  EXPECT_EQ(log_.count("AVMS: ComputeRelativeDelay: a/v last capture time 1000000 message last capture time 1000000"),
            6);
}

TEST_F(AvMessageSync, CaptureDifferenceComesFromTheSenderClockOrTheGlobalNtpTimes) {
  primeFit();
  int32_t rel = 0;
  // Message captured 40 ms after the audio and arriving 100 ms after it:
  // 60 ms behind.
  ASSERT_TRUE(sync_.ComputeRelativeDelay(false, &rel, measurementAt(1, 1100, 1000040, 1000, 1000000)));
  EXPECT_EQ(rel, 60);
  // Global NTP asked for but absent on the message side.
  AvSyncMeasurements m = measurementAt(1, 1200, 1000040, 1100, 1000000);
  m.avGlobalNtp = 5000;
  EXPECT_FALSE(sync_.ComputeRelativeDelay(true, &rel, m));
  EXPECT_EQ(log_.count("AVMS: end with ComputeRelativeDelay: use global ntp"), 1);
  // Both present: 70 ms apart in global time, 100 ms apart in arrival.
  m = measurementAt(1, 1300, 1000040, 1200, 1000000);
  m.avGlobalNtp = 5000;
  m.message.extraSyncValue = 5070;
  ASSERT_TRUE(sync_.ComputeRelativeDelay(true, &rel, m));
  EXPECT_EQ(rel, 30);
}

TEST_F(AvMessageSync, SmallFilteredDifferencesChangeNothing) {
  int32_t avTarget = -1;
  int32_t messageDelay = 55;
  // (100 - 60 + 55 + 0) / 4 = 23: below 30.
  EXPECT_FALSE(sync_.ComputeDelays(100, 60, &avTarget, &messageDelay));
  EXPECT_EQ(avTarget, -1);
  EXPECT_EQ(messageDelay, 55);
  EXPECT_EQ(log_.count("AVMS: end with ComputeDelays: delay diff too small"), 1);
  EXPECT_EQ(log_.count("AVMS: a/v delay: 60 current diff: 100 for user 42 for channel 7"), 1);
  // The filter remembers: the same difference again passes (95 + 69 = 164, /4 = 41).
  EXPECT_TRUE(sync_.ComputeDelays(100, 60, &avTarget, &messageDelay));
}

TEST_F(AvMessageSync, LargeDifferencesMoveOneDelayByEightyMsPerStep) {
  // Messages far behind: the audio waits, starting from its current delay.
  int32_t avTarget = 0;
  int32_t messageDelay = 0;
  ASSERT_TRUE(sync_.ComputeDelays(2000, 150, &avTarget, &messageDelay));
  EXPECT_EQ(avTarget, 150 + 80);
  EXPECT_EQ(messageDelay, 0);
  ASSERT_TRUE(sync_.ComputeDelays(2000, 230, &avTarget, &messageDelay));
  EXPECT_EQ(avTarget, 230 + 80);
  // Now the messages run ahead: the audio's extra delay comes down first.
  ASSERT_TRUE(sync_.ComputeDelays(-2000, 310, &avTarget, &messageDelay));
  EXPECT_EQ(avTarget, 310 - 80);
  EXPECT_EQ(messageDelay, 0);

  zr::AvMessageSync ahead("7", 1, 1, false);
  avTarget = 0;
  messageDelay = 40;
  ASSERT_TRUE(ahead.ComputeDelays(-2000, 0, &avTarget, &messageDelay));
  EXPECT_EQ(messageDelay, 40 + 80);
  EXPECT_EQ(avTarget, 0);
}

TEST_F(AvMessageSync, TargetsNeverExceedTenSeconds) {
  int32_t avTarget = 0;
  int32_t messageDelay = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(sync_.ComputeDelays(10000, 0, &avTarget, &messageDelay));
    ASSERT_LE(avTarget, 10000);
  }
  EXPECT_EQ(avTarget, 10000);
  zr::AvMessageSync other("8", 1, 1, true);
  avTarget = 0;
  messageDelay = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(other.ComputeDelays(-20000, 0, &avTarget, &messageDelay));
    ASSERT_LE(messageDelay, 10000);
  }
  EXPECT_EQ(messageDelay, 10000);
  // Extreme inputs do not overflow.
  zr::AvMessageSync wild("9", 1, 1, true);
  avTarget = 0;
  messageDelay = std::numeric_limits<int32_t>::max();
  wild.ComputeDelays(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min(), &avTarget,
                     &messageDelay);
  EXPECT_LE(avTarget, 10000);
  EXPECT_LE(messageDelay, 10000);
}

TEST_F(AvMessageSync, NtpEstimateOfTheAudioStream) {
  EXPECT_EQ(sync_.estimateNtpMs(48000), 0);
  primeFit();
  int32_t rel = 0;
  sync_.ComputeRelativeDelay(false, &rel, measurementAt(1, 1100, 1000040, 1000, 1000000));
  EXPECT_EQ(sync_.estimateNtpMs(48000 + 480), 1001010);
}

}  // namespace
