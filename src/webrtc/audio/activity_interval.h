// The first and last time of an activity, e.g. the active lifetime of a send
// stream. Not thread-safe; the owner serialises the calls.
#ifndef ZP_WEBRTC_AUDIO_ACTIVITY_INTERVAL_H
#define ZP_WEBRTC_AUDIO_ACTIVITY_INTERVAL_H

#include <cstdint>
#include <optional>

namespace webrtc {

class ActivityInterval {
 public:
  // Widens the interval to contain `time_ms`; the first call sets both ends.
  void Extend(int64_t time_ms);
  // Extend with the engine's monotonic milliseconds.
  void Extend();
  // Widens by both ends of `other`; an unset `other` changes nothing.
  void Extend(const ActivityInterval& other);

  bool is_set() const { return set_; }
  // Both ends; meaningful only when set.
  int64_t first_ms() const { return first_ms_; }
  int64_t last_ms() const { return last_ms_; }

 private:
  bool set_ = false;
  int64_t first_ms_ = 0;
  int64_t last_ms_ = 0;
};

}  // namespace webrtc

#endif  // ZP_WEBRTC_AUDIO_ACTIVITY_INTERVAL_H
