// Generation 0's delay peak detector: remembers inter-arrival times that
// stand well above the target level, and reports a peak pattern while such
// peaks keep recurring within their own longest period. Driven by the
// jitter buffer's tick timer, which must outlive it. No lock.
#ifndef ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DELAY_PEAK_DETECTOR_H
#define ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DELAY_PEAK_DETECTOR_H

#include <cstdint>
#include <deque>
#include <memory>

#include "webrtc/modules/audio_coding/neteq/tick_timer.h"

namespace webrtc::neteq0 {

class DelayPeakDetector {
 public:
  explicit DelayPeakDetector(const TickTimer* tick_timer);
  virtual ~DelayPeakDetector();

  virtual void Reset();
  // Packets of `length_ms` set the threshold to 78 / length_ms packets.
  virtual void SetPacketAudioLength(int length_ms);
  virtual bool peak_found() { return peak_found_; }
  // -1 without peaks.
  virtual int MaxPeakHeight() const;
  // The largest height below the maximum, the maximum when all are equal,
  // -1 without peaks.
  virtual int SecondMaxPeakHeight() const;
  // 0 without peaks.
  virtual uint64_t MaxPeakPeriod() const;
  // One inter-arrival time against the target level, both in packets.
  // Returns whether a peak pattern is present.
  virtual bool Update(int inter_arrival_time, int target_level);

  int peak_detection_threshold() const { return peak_detection_threshold_; }

 private:
  static constexpr size_t kMaxNumPeaks = 8;
  static constexpr uint64_t kMaxPeakPeriodMs = 10000;
  static constexpr uint64_t kResetPeriodMs = 20000;
  struct Peak {
    uint64_t period_ms;
    int peak_height_packets;
  };

  bool CheckPeakConditions();

  std::deque<Peak> peak_history_;
  bool peak_found_ = false;
  int peak_detection_threshold_ = 0;
  const TickTimer* tick_timer_;
  std::unique_ptr<TickTimer::Stopwatch> peak_period_stopwatch_;
  // Off: the system reads every field trial as false.
  const bool frame_length_change_experiment_ = false;
};

}  // namespace webrtc::neteq0

#endif  // ZP_WEBRTC_MODULES_AUDIO_CODING_NETEQ_DELAY_PEAK_DETECTOR_H
