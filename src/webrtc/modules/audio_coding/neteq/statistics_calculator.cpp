#include "webrtc/modules/audio_coding/neteq/statistics_calculator.h"

namespace webrtc::neteq0 {

void StatisticsCalculator::ResetMcu() {
  discarded_packets_ = 0;
  lost_timestamps_ = 0;
  timestamps_since_last_report_ = 0;
}

void StatisticsCalculator::AcceleratedSamples(size_t num_samples, bool fast) {
  AcceleratedSamplesImpl(num_samples);
  ops_accelerate_samples_ += num_samples;
  if (fast) ops_fast_accelerate_samples_ += num_samples;
}

void StatisticsCalculator::NoteSequenceNumber(uint16_t sequence_number) {
  if (first_sequence_number_ == -1) first_sequence_number_ = static_cast<int16_t>(sequence_number);
  last_sequence_number_ = static_cast<int16_t>(sequence_number);
}

}  // namespace webrtc::neteq0
