// The buffer that holds the messages of a data channel synchronised with
// media until their render time: the sender's capture time mapped to local
// time, plus a playout delay that follows the stream's jitter and never
// drops below the minimum the audio/video synchronisation asks for.
//
// No locks: one queue (the data channel's main queue) owns the buffer, its
// timing and its estimator. The timing's extrapolator has its own lock.
#ifndef ZP_RTC_FACILITIES_MESSAGE_BUFFER_H
#define ZP_RTC_FACILITIES_MESSAGE_BUFFER_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "rtc/data_channel/data_stream_frame.h"

namespace webrtc {
class Clock;
class MediaTimeExtrapolator;
}  // namespace webrtc

namespace zorva::rtc {

class MessageDelayEstimator;

// One buffered message.
struct SyncMessage {
  DataStreamFrame frame;
  uint32_t seq = 0;               // stream sequence of the frame
  uint32_t captureTimestamp = 0;  // sender's capture time (ms)
  int64_t renderTime = -1;        // local ms; -1 until computed
  int64_t receiveTime = -1;       // local ms; -1 in an empty record
};

// a is newer than b when a - b (mod 2^32) is below 2^31; at exactly 2^31 the
// larger value is the newer.
bool isNewerTimestamp(uint32_t a, uint32_t b);

// Turns 90 kHz capture timestamps into local render times and keeps the
// playout delays (ms).
class MessageTiming {
 public:
  // `clock` must outlive the timing.
  explicit MessageTiming(webrtc::Clock* clock);
  virtual ~MessageTiming();
  MessageTiming(const MessageTiming&) = delete;
  MessageTiming& operator=(const MessageTiming&) = delete;

  // The local time (ms) to render `timestamp90k`; 0 (at once) while both the
  // minimum and the maximum playout delay are 0.
  virtual int64_t renderTime(uint32_t timestamp90k, int64_t nowMs);
  // How long (ms) a message due at `renderTimeMs` may still wait.
  virtual int64_t maxWaitingTime(int64_t renderTimeMs, int64_t nowMs);
  struct Timings {
    int32_t currentDelay;
    int32_t targetDelay;
    int32_t jitterDelay;
    int32_t minPlayoutDelay;
    int32_t maxPlayoutDelay;
    int32_t renderDelay;
  };
  virtual Timings getTimings();

  void setMinPlayoutDelay(int32_t delayMs) { min_playout_delay_ = delayMs; }
  int32_t minPlayoutDelay() const { return min_playout_delay_; }
  // Takes a new jitter estimate; the first one also becomes the current
  // delay.
  void setJitterDelay(int32_t delayMs);
  // max(minimum, render + jitter), at most the maximum playout delay.
  int32_t targetDelay() const;
  // Lets the current delay grow by how late the message was, up to the
  // target; never shrinks it.
  void updateCurrentDelay(int64_t renderTimeMs, int64_t nowMs);
  void incomingTimestamp(uint32_t timestamp90k, int64_t receiveTimeMs);
  // Restarts the extrapolator at the clock's time and zeroes every delay
  // but the maximum.
  void reset();

  int32_t currentDelay() const { return current_delay_; }
  int32_t jitterDelay() const { return jitter_delay_; }

 private:
  webrtc::Clock* const clock_;
  const std::unique_ptr<webrtc::MediaTimeExtrapolator> extrapolator_;
  int32_t render_delay_ = 0;
  int32_t min_playout_delay_ = 0;
  int32_t max_playout_delay_ = 10000;
  int32_t jitter_delay_ = 0;
  int32_t current_delay_ = 0;
};

// The sender-side spacing of consecutive released messages against their
// local spacing.
class InterMessageDelay {
 public:
  // `delay` = local spacing - sender spacing (ms) against the previous
  // message. False (delay 0, state kept) for a message older than the
  // previous one; the first message gives 0.
  bool calculateDelay(uint32_t timestamp90k, int64_t* delay, int64_t wallClockMs);

 private:
  int32_t wrap_arounds_ = 0;
  uint32_t prev_timestamp_ = 0;
  int64_t prev_wall_clock_ = 0;  // 0: no previous message
  int64_t last_timestamp_delta_ = 0;
};

class MessageBuffer {
 public:
  static constexpr size_t kCapacity = 600;
  // A message may be delivered up to this many ms after its render time.
  static constexpr int64_t kMaxLatenessMs = 15;
  // Render times further than this from now mean the timing went wrong.
  static constexpr int64_t kMaxRenderDistanceMs = 10000;

  enum NextResult : int { kDeliver = 0, kNothing = 1, kStopped = 2 };

  // All three must outlive the buffer.
  MessageBuffer(webrtc::Clock* clock, MessageDelayEstimator* estimator, MessageTiming* timing);
  MessageBuffer(const MessageBuffer&) = delete;
  MessageBuffer& operator=(const MessageBuffer&) = delete;

  // Stores `message`, taking its frame; false (message dropped) for a
  // message captured no later than the last one delivered, or for a seq
  // already held. A full buffer, or an older seq with a newer capture time
  // (the sender restarted), clears the buffer first.
  bool insert(SyncMessage&& message);
  // kDeliver with the next due message moved into `out`; kNothing when none
  // is due; kStopped while stopped. Messages more than kMaxLatenessMs past
  // their render time are dropped on the way.
  int nextMessage(SyncMessage* out);
  void start() { stopped_ = false; }
  void stop() { stopped_ = true; }
  void clear();

  size_t size() const { return messages_.size(); }
  uint32_t lastDeliveredCaptureTimestamp() const { return last_delivered_capture_timestamp_; }

 private:
  bool hasBadRenderTiming(int64_t renderTimeMs, int64_t nowMs);

  std::map<uint32_t, SyncMessage> messages_;
  webrtc::Clock* const clock_;
  MessageDelayEstimator* const estimator_;
  MessageTiming* const timing_;
  InterMessageDelay inter_message_delay_;
  uint32_t last_delivered_capture_timestamp_ = 0;  // 0: none
  bool stopped_ = false;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_FACILITIES_MESSAGE_BUFFER_H
