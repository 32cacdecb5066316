/*
 * Messages wait in a map ordered by seq, and nextMessage releases at most one per call once its
 * render time has come. insert turns away late and duplicate messages and feeds the times of
 * accepted ones to the extrapolator, which renderTime later uses to place a message on the local
 * clock. Releasing a message closes the loop: its spacing goes to the estimator, whose jitter
 * estimate then shapes the delay given to messages timed afterwards.
 */
#include "rtc/facilities/message_buffer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "rtc/facilities/message_delay_estimator.h"
#include "webrtc/modules/rtp_rtcp/timestamp_extrapolator.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/system_wrappers/clock.h"

namespace zorva::rtc {
namespace {

// Capture times are in ms; the timing works in 90 kHz ticks, modulo 2^32.
uint32_t captureTo90k(uint32_t captureMs) { return captureMs * 90u; }

}  // namespace

// Works across the wrap: with a = 5 and b = 0xFFFFFFFB the difference is 10, so a is newer. At a
// distance of exactly 2^31 both differences are equal, and the plain comparison keeps the two
// orders from giving the same answer.
bool isNewerTimestamp(uint32_t a, uint32_t b) {
  const uint32_t diff = a - b;
  if (diff == 0x80000000u) return a > b;
  return a != b && diff < 0x80000000u;
}

// ---- MessageTiming ----

MessageTiming::MessageTiming(webrtc::Clock* clock)
    : clock_(clock), extrapolator_(std::make_unique<webrtc::MediaTimeExtrapolator>(clock->TimeInMilliseconds())) {}

// Defined here because destroying the extrapolator needs its complete type, which the header only
// forward-declares.
MessageTiming::~MessageTiming() = default;

int64_t MessageTiming::renderTime(uint32_t timestamp90k, int64_t nowMs) {
  if (min_playout_delay_ == 0 && max_playout_delay_ == 0) return 0;
  int64_t estimated = extrapolator_->LocalTimeOf(timestamp90k);
  if (estimated == -1) estimated = nowMs;
  // The maximum is applied last, so it wins if the minimum is set above it.
  const int32_t delay = std::min(std::max(current_delay_, min_playout_delay_), max_playout_delay_);
  return estimated + delay;
}

int64_t MessageTiming::maxWaitingTime(int64_t renderTimeMs, int64_t nowMs) {
  return renderTimeMs - nowMs - render_delay_;
}

MessageTiming::Timings MessageTiming::getTimings() {
  // The values must follow the field order of Timings; all are int32_t, so a swap would still
  // compile.
  return {current_delay_, targetDelay(), jitter_delay_, min_playout_delay_, max_playout_delay_, render_delay_};
}

void MessageTiming::setJitterDelay(int32_t delayMs) {
  if (delayMs == jitter_delay_) return;
  jitter_delay_ = delayMs;
  // A current delay of 0 counts as not yet seeded, so the first estimate after reset() applies at
  // once.
  if (current_delay_ == 0) current_delay_ = delayMs;
}

int32_t MessageTiming::targetDelay() const {
  const int64_t wanted = std::max<int64_t>(min_playout_delay_, int64_t{render_delay_} + jitter_delay_);
  return static_cast<int32_t>(std::min<int64_t>(wanted, max_playout_delay_));
}

// Early messages change nothing. With a current delay of 20 and a target of 50, a message 12 ms
// late gives 32 and one 40 ms late gives 50. The cap also acts when the target has fallen: a
// current delay of 80 comes down to 50.
void MessageTiming::updateCurrentDelay(int64_t renderTimeMs, int64_t nowMs) {
  const int64_t delayed = nowMs - renderTimeMs + render_delay_;
  if (delayed < 0) return;
  const int32_t target = targetDelay();
  const int64_t grown = int64_t{current_delay_} + delayed;
  current_delay_ = grown > target ? target : static_cast<int32_t>(grown);
}

void MessageTiming::incomingTimestamp(uint32_t timestamp90k, int64_t receiveTimeMs) {
  extrapolator_->Update(receiveTimeMs, timestamp90k);
}

void MessageTiming::reset() {
  extrapolator_->Reset(clock_->TimeInMilliseconds());
  render_delay_ = 0;
  min_playout_delay_ = 0;
  jitter_delay_ = 0;
  current_delay_ = 0;
}

// ---- InterMessageDelay ----

bool InterMessageDelay::calculateDelay(uint32_t timestamp90k, int64_t* delay, int64_t wallClockMs) {
  if (prev_wall_clock_ == 0) {
    prev_wall_clock_ = wallClockMs;
    prev_timestamp_ = timestamp90k;
    *delay = 0;
    return true;
  }
  int32_t wrap = 0;
  // A signed difference that disagrees with the plain comparison reveals a wrap. From 4294967000
  // to 100 the difference is 396, so wrap is 1 and ticks comes to 396 instead of a large negative
  // number.
  if (timestamp90k < prev_timestamp_) {
    if (static_cast<int32_t>(timestamp90k - prev_timestamp_) > 0) wrap = 1;
  } else if (static_cast<int32_t>(prev_timestamp_ - timestamp90k) > 0) {
    wrap = -1;
  }
  if ((wrap == 0 && prev_timestamp_ > timestamp90k) || wrap < 0) {
    *delay = 0;  // older than the previous message: no spacing to measure
    return false;
  }
  wrap_arounds_ += wrap;
  const double ticks = static_cast<double>(wrap) * 4294967296.0 + static_cast<double>(timestamp90k) -
                       static_cast<double>(prev_timestamp_);
  last_timestamp_delta_ = std::lround(ticks / 90.0 + 0.5);
  *delay = (wallClockMs - prev_wall_clock_) - last_timestamp_delta_;
  prev_timestamp_ = timestamp90k;
  prev_wall_clock_ = wallClockMs;
  return true;
}

// ---- MessageBuffer ----

MessageBuffer::MessageBuffer(webrtc::Clock* clock, MessageDelayEstimator* estimator, MessageTiming* timing)
    : clock_(clock), estimator_(estimator), timing_(timing) {}

void MessageBuffer::clear() {
  messages_.clear();
  // Without this, insert would go on rejecting messages captured before the last delivery, even
  // after a sender restart.
  last_delivered_capture_timestamp_ = 0;
}

bool MessageBuffer::insert(SyncMessage&& m) {
  if (messages_.size() >= kCapacity) {
    RTC_LOG(Warning, "AVMS: inserting message with seq ", m.seq,
            ", but buffer is full, clearing buffer and inserting the message");
    clear();
  }
  if (!messages_.empty() && m.seq < messages_.begin()->first) {
    // An older seq with a newer capture time: the sender started counting
    // again, and what is held belongs to the old run.
    if (isNewerTimestamp(m.captureTimestamp, messages_.rbegin()->second.captureTimestamp)) {
      RTC_LOG(Warning, "AVMS: a jump in message seq was detected, clearing buffer.");
      clear();
    }
  }
  if (last_delivered_capture_timestamp_ != 0 &&
      !isNewerTimestamp(m.captureTimestamp, last_delivered_capture_timestamp_)) {
    RTC_LOG(Warning, "AVMS: message with seq ", m.seq,
            " captured before the capture time of the last decoded message, dropping message.");
    return false;
  }
  auto [it, created] = messages_.try_emplace(m.seq);
  if (!created && it->second.receiveTime != -1) {
    RTC_LOG(Warning, "AVMS: message with seq ", m.seq, " already inserted, dropping message.");
    return false;
  }
  // Done only after the checks above, so rejected messages never influence the clock mapping.
  timing_->incomingTimestamp(captureTo90k(m.captureTimestamp), m.receiveTime);
  it->second = std::move(m);
  return true;
}

int MessageBuffer::nextMessage(SyncMessage* out) {
  const int64_t now = clock_->TimeInMilliseconds();
  if (stopped_) return kStopped;

  auto found = messages_.end();
  // Walks in seq order but skips messages that are not yet due, so a later seq can be released
  // before an earlier one.
  for (auto it = messages_.begin(); it != messages_.end();) {
    SyncMessage& m = it->second;
    // Computed once and kept: later delay changes do not move a message that already has its time.
    if (m.renderTime == -1) m.renderTime = timing_->renderTime(captureTo90k(m.captureTimestamp), now);
    const int64_t wait = timing_->maxWaitingTime(m.renderTime, now);
    // With no render delay and a render time of 1000, the message waits at 990, is released at
    // 1010 and is dropped at 1016.
    if (wait < -kMaxLatenessMs) {
      // Too late to line up with the media any more, as a late video frame.
      RTC_LOG(Warning, "AVMS: dequeue message too later than render time with seq ", m.seq, " render time ",
              m.renderTime, " now time ", now);
      it = messages_.erase(it);
      continue;
    }
    if (wait <= 0) {
      found = it;
      break;
    }
    ++it;
  }
  if (found == messages_.end()) return kNothing;

  SyncMessage& m = found->second;
  int64_t delay = 0;
  if (inter_message_delay_.calculateDelay(captureTo90k(m.captureTimestamp), &delay, m.receiveTime)) {
    estimator_->updateEstimate(delay, m.frame.payload.length(), false);
  }
  // The jitter delay goes first because updateCurrentDelay caps its growth at a target derived
  // from it.
  timing_->setJitterDelay(estimator_->getJitterEstimate());
  timing_->updateCurrentDelay(m.renderTime, now);
  if (hasBadRenderTiming(m.renderTime, now)) {
    // The message stays in the buffer with a render time from the restarted timing, and a later
    // call considers it again.
    estimator_->reset();
    timing_->reset();
    m.renderTime = timing_->renderTime(captureTo90k(m.captureTimestamp), now);
    return kNothing;
  }
  last_delivered_capture_timestamp_ = m.captureTimestamp;
  *out = std::move(m);
  // m refers into this map entry, so the entry may go only after its contents have been moved out.
  messages_.erase(found);
  if (out->renderTime == -1) {
    RTC_LOG(Warning, "AVMS: dequeue message without render time with seq ", out->seq);
    return kNothing;
  }
  return kDeliver;
}

bool MessageBuffer::hasBadRenderTiming(int64_t renderTimeMs, int64_t nowMs) {
  if (renderTimeMs == 0) return false;
  if (renderTimeMs < 0) return true;
  const int64_t distance = renderTimeMs > nowMs ? renderTimeMs - nowMs : nowMs - renderTimeMs;
  if (distance > kMaxRenderDistanceMs) {
    RTC_LOG(Warning, "AVMS: a message about to be decoded is out of the configured ", "delay bounds (",
            static_cast<int32_t>(distance), " > ", static_cast<int32_t>(kMaxRenderDistanceMs),
            "). Resetting the video jitter buffer.");
    return true;
  }
  return false;
}

}  // namespace zorva::rtc
