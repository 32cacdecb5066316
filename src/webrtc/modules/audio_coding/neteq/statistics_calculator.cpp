/*
 * Keeps generation 0's extra counters and a window of up to 200 output blocks, from which it
 * derives freezes and an opinion score. For each block IncreaseCounter has to run first, since it
 * selects the slot the marking methods write; MarkExpandFrame then precedes
 * FinalizeFrameOperation, which may withdraw its flag. GetNetworkStatistics lets the base class
 * fill its fields, then ReportQuality scans the flags and clears them. The trailing freeze length
 * and the smoothed loss event rate carry over into the next window.
 */
#include "webrtc/modules/audio_coding/neteq/statistics_calculator.h"

#include <cmath>
#include <limits>

#include "webrtc/modules/audio_coding/neteq/delay_manager.h"
#include "webrtc/modules/audio_coding/neteq/playout_quality_tracker.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/logging.h"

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
  // Stored signed so that -1 can mean none yet; the report casts back, so 40000 is held as -25536
  // and reported as 40000.
  if (first_sequence_number_ == -1) first_sequence_number_ = static_cast<int16_t>(sequence_number);
  last_sequence_number_ = static_cast<int16_t>(sequence_number);
}

}  // namespace webrtc::neteq0

namespace webrtc::neteq0 {

void StatisticsCalculator::IncreaseCounter(size_t num_samples, int fs_hz) {
  StatisticsCalculatorBase::IncreaseCounter(num_samples, fs_hz);
  // The idle value 0xFFFF wraps to 0 on the first block. Past 200 blocks the index stays at 199,
  // so later blocks overwrite the last slot.
  frame_index_ = static_cast<uint16_t>(std::min(static_cast<uint16_t>(frame_index_ + 1), uint16_t{199}));
}

void StatisticsCalculator::MarkExpandFrame(bool is_expand) {
  if (frame_index_ < kQualityWindow) expand_flags_[frame_index_] = is_expand ? 1 : 0;
}

void StatisticsCalculator::FinalizeFrameOperation(bool is_expand) {
  if (frame_index_ >= kQualityWindow) return;
  // Slot 0 has no predecessor to compare with, so the final operation alone decides it. Elsewhere
  // a flag is withdrawn only if it would start a run; one that continues a run stays.
  if (frame_index_ == 0) {
    expand_flags_[0] = is_expand ? 1 : 0;
  } else if (expand_flags_[frame_index_] && !expand_flags_[frame_index_ - 1] && !is_expand) {
    expand_flags_[frame_index_] = 0;
  }
}

void StatisticsCalculator::ClassifyFrame(bool is_rfc3389_cng, bool last_mode_stretched,
                                         bool* voice, bool* stretched) {
  // Voice is only ever cleared here, so the caller sets its initial value.
  if (is_rfc3389_cng) *voice = false;
  *stretched = last_mode_stretched;
}

void StatisticsCalculator::MarkVoiceFrame(bool voice, bool stretched) {
  if (frame_index_ >= kQualityWindow) return;
  voice_flags_[frame_index_] = voice ? 1 : 0;
  stretched_voice_flags_[frame_index_] = (voice && stretched) ? 1 : 0;
}

float StatisticsCalculator::BaseScore(uint8_t payload_type, int b, bool wide, bool* low) {
  return PlayoutQualityTracker::BaseScore(payload_type, b, wide, low);
}

void StatisticsCalculator::GetNetworkStatistics(int fs_hz, size_t samples_per_packet,
                                                NetEqNetworkStatistics* stats) {
  StatisticsCalculatorBase::GetNetworkStatistics(fs_hz, samples_per_packet, stats);
  // The next IncreaseCounter wraps this to slot 0; until then the marking methods ignore their
  // calls.
  frame_index_ = 0xFFFF;
  ReportQuality(stats);
}

void StatisticsCalculator::ReportQuality(NetEqNetworkStatistics* stats) {
  // 1. Expand runs and freeze units.
  int expand_frames = 0, freeze_units = 0, expand_runs = 0, voiced = 0, stretched = 0, run = 0;
  for (int i = 0; i < kQualityWindow; ++i) {
    voiced += voice_flags_[i];
    stretched += stretched_voice_flags_[i];
    if (expand_flags_[i]) {
      ++expand_frames;
      ++run;
      continue;
    }
    if (run > 0) {
      // Blocks beyond the first freeze_n_ count in whole units of freeze_m_: with both at 2, a run
      // of 7 gives (7 - 2) / 2 = 2 units.
      if (run > freeze_n_) freeze_units += (run - freeze_n_) / freeze_m_;
      ++expand_runs;
    }
    run = 0;
  }
  if (run > 0) {
    if (run > freeze_n_) freeze_units += (run - freeze_n_) / freeze_m_;
    ++expand_runs;
  }
  // A run that began in the previous window was counted there already, so its continuation from
  // slot 0 is not a new run.
  if (window_ended_in_freeze_ && expand_flags_[0] && expand_runs > 0) --expand_runs;
  window_ended_in_freeze_ = run > 0;
  stats->expand_frames_half = static_cast<uint16_t>((expand_frames + 1) / 2);
  stats->expand_frames = static_cast<uint16_t>(expand_frames);
  stats->freeze_units = static_cast<uint16_t>(freeze_units);
  stats->expand_runs = static_cast<uint16_t>(expand_runs);

  // 2. Freezes: runs concealed during voice.
  int voice_expand = 0, loss_events = 0;
  int count80 = 0, time80 = 0, count200 = 0, time200 = 0;
  int pos = 0;
  int last_run = 0;
  bool first = true;
  // The bound includes 200 so that an unflagged last block yields one more empty run, which sets
  // last_run to 0 instead of leaving an older run's length to be carried over.
  while (pos <= kQualityWindow) {
    const int start = pos;
    while (pos < kQualityWindow && expand_flags_[pos] && voice_flags_[pos]) ++pos;
    const int length = pos - start;
    voice_expand += length;
    if (first) {
      // The run at slot 0 joins the previous window's tail. With a carry of 5 and length 4 the
      // freeze first reaches 8 blocks here, so it is counted with all 90 ms; with a carry of 10 it
      // was counted before, and only the new 40 ms are added.
      const int carry = freeze_carry_frames_;
      if (length + carry >= 8) {
        if (carry < 8) {
          ++count80;
          time80 += (length + carry) * 10;
        } else {
          time80 += length * 10;
        }
      }
      if (length + carry >= 20) {
        if (carry < 20) {
          ++count200;
          time200 += (length + carry) * 10;
        } else {
          time200 += length * 10;
        }
      }
      // A run filling the whole window keeps adding to the carry, so a longer freeze is still
      // counted once.
      last_run = length == kQualityWindow ? length + carry : length;
      first = false;
    } else {
      if (length > 0) ++loss_events;
      if (length > 7) {
        ++count80;
        time80 += length * 10;
      }
      if (length > 19) {
        ++count200;
        time200 += length * 10;
      }
      last_run = length;
    }
    ++pos;  // past the first unflagged block
  }
  freeze_carry_frames_ = static_cast<int16_t>(std::min(last_run, 0x7FFF));
  stats->freeze_80ms_count = static_cast<uint16_t>(count80);
  stats->freeze_80ms_time_ms = static_cast<uint16_t>(time80);
  stats->freeze_200ms_count = static_cast<uint16_t>(count200);
  stats->freeze_200ms_time_ms = static_cast<uint16_t>(time200);

  // 3-5. Opinion score.
  const float h = static_cast<float>(voice_expand) / kQualityWindow;
  // Without any voiced block that played unconcealed the divisor would be 0; the old rate then
  // stands.
  const float rate = voiced == voice_expand
                         ? loss_event_rate_
                         : static_cast<float>(loss_events) / static_cast<float>(voiced - voice_expand);
  loss_event_rate_ = rate * (1.0f - smoothing_) + loss_event_rate_ * smoothing_;
  float q = (1.0f - h) + static_cast<float>(stretched) * 0.33f * -0.005f;
  const bool wide = voiced >= 70;
  bool low = false;
  float base = BaseScore(codec_payload_type_, codec_bitrate_bps_, wide, &low);
  if (low) RTC_LOG(Warning, "Receive audio codec bitrate is too low");
  // A base above 4 survives whole only with almost no impairment. Otherwise q from 0.96 to 1 maps
  // linearly onto 4 up to the base: base 4.5 with q 0.98 gives 4.25.
  if (base > 4.0f && (q < 0.996f || loss_event_rate_ >= 0.01f)) {
    base = q > 0.96f ? (q - 0.96f) * (base - 4.0f) / 0.04000002f + 4.0f : 4.0f;
  }
  // The penalty starts near 0 at a rate of 0.002 and is 0.07 at 0.01; the threshold also keeps
  // zero out of the logarithm.
  if (wide && loss_event_rate_ > 0.002f) q -= std::log10(loss_event_rate_) / 10.0f + 0.27f;
  const float score = base * std::clamp(q, 0.0f, 1.0f);
  int mos = static_cast<int>(score * 100.0f);
  // Parity tells the two cases apart: 412 becomes 411 when not wide, 413 becomes 412 when wide. A
  // narrow 0 becomes -1 and is raised to 0 below.
  if (!wide) {
    if (mos % 2 == 0) mos -= 1;
  } else if (mos % 2 != 0) {
    mos -= 1;
  }
  stats->mos_x100 = static_cast<uint16_t>(std::max(mos, 0));
  stats->voice_expand_frames_half = static_cast<uint16_t>((voice_expand + 1) / 2);
  std::fill(std::begin(expand_flags_), std::end(expand_flags_), 0);
  std::fill(std::begin(voice_flags_), std::end(voice_flags_), 0);
  std::fill(std::begin(stretched_voice_flags_), std::end(stretched_voice_flags_), 0);
}

void StatisticsCalculator::PopulateDelayManagerStats(int ms_per_packet, DelayManager& delay_manager,
                                                     NetEqNetworkStatistics* stats) {
  RTC_CHECK(stats);
  auto ms16 = [](int64_t v) { return static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 0xFFFF)); };
  // The shift drops eight fraction bits: a level of 900 gives 3 packets, or 60 ms at 20 ms each.
  stats->preferred_buffer_size_ms =
      ms16(static_cast<int64_t>(ms_per_packet) * (delay_manager.TargetLevel() >> 8));
  stats->jitter_peaks_found = delay_manager.PeakFound() ? 1 : 0;
  stats->calculated_buffer_size_ms =
      ms16(static_cast<int64_t>(ms_per_packet) * delay_manager.calculated_level());
  const double drift = delay_manager.EstimatedClockDriftPpm();
  // Clamped first because converting an out-of-range double to an integer is undefined.
  stats->clockdrift_ppm = static_cast<int32_t>(std::clamp<double>(
      drift, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
  stats->burst_target_ms = delay_manager.burst_target_ms();
  stats->new_burst_peaks = delay_manager.NewBurstPeaks();
}

}  // namespace webrtc::neteq0
