// The state of a remote peer's audio or video stream with the time of its
// last change (wall clock) and which ending state (3 or 4) came last; each
// change calls back with (old, new, ms spent in the old state). A pair
// holds the audio tracker, then the video tracker. Main queue only.
#ifndef ZP_RTC_MEDIA_TRANSPORT_STREAM_STATE_TRACKER_H
#define ZP_RTC_MEDIA_TRANSPORT_STREAM_STATE_TRACKER_H

#include <cstdint>
#include <functional>

namespace zorva::rtc {

class StreamStateTracker {
 public:
  using Callback = std::function<void(uint32_t oldState, uint32_t newState, uint32_t elapsedMs)>;
  // Wall-clock ms; empty: the xpal wall clock.
  using Clock = std::function<int64_t()>;

  explicit StreamStateTracker(Callback callback = {}, Clock clock = {});

  // The same state changes nothing and calls nobody.
  void setState(uint32_t state);
  uint32_t state() const { return state_; }
  // 0 none, 1 state 3 entered last, 2 state 4 entered last.
  uint32_t endReason() const { return endReason_; }
  // Neither 3 nor 4.
  bool isActive() const { return state_ != 3 && state_ != 4; }

 private:
  int64_t now() const;

  uint32_t state_ = 0;
  int64_t lastChange_ = 0;
  Callback callback_;
  Clock clock_;
  uint32_t endReason_ = 0;
};

class StreamStateTrackerPair {
 public:
  StreamStateTrackerPair(StreamStateTracker::Callback audio, StreamStateTracker::Callback video,
                         StreamStateTracker::Clock clock = {});

  void setAudioState(uint32_t state) { audio_.setState(state); }
  void setVideoState(uint32_t state) { video_.setState(state); }
  uint32_t audioState() const { return audio_.state(); }
  uint32_t videoState() const { return video_.state(); }
  uint32_t audioEndReason() const { return audio_.endReason(); }
  bool isAudioActive() const { return audio_.isActive(); }
  bool isVideoActive() const { return video_.isActive(); }

  // The state the peer's signals carry: 1 -> 2, 2 -> 3, 3 and 4 -> 1,
  // anything else 0.
  static uint32_t mapReportedState(uint32_t state);

 private:
  StreamStateTracker audio_;
  StreamStateTracker video_;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_MEDIA_TRANSPORT_STREAM_STATE_TRACKER_H
