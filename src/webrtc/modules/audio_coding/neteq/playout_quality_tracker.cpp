#include "webrtc/modules/audio_coding/neteq/playout_quality_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace webrtc::neteq_shared {

namespace {

constexpr int kPqtLastBlock = PlayoutQualityTracker::kWindowBlocks - 1;
constexpr int kPqtShortStall = 8;   // blocks of 10 ms
constexpr int kPqtLongStall = 20;

}  // namespace

PlayoutQualityTracker::PlayoutQualityTracker(int32_t voice_threshold)
    : voice_threshold_(voice_threshold) {}

void PlayoutQualityTracker::SetFreezeParameters(int32_t freeze_m, int32_t freeze_n) {
  if (freeze_m >= 1 && freeze_n >= 0) {
    freeze_m_ = freeze_m;
    freeze_n_ = freeze_n;
  }
}

void PlayoutQualityTracker::UpdateArrival(uint32_t rtp_timestamp, uint32_t playout_timestamp,
                                          int fs_hz, int64_t now_ms, int cng_blocks) {
  if (fs_hz < 1) return;
  const int32_t lead = static_cast<int32_t>(
      rtp_timestamp - playout_timestamp -
      static_cast<uint32_t>(static_cast<int64_t>(fs_hz) * cng_blocks / 100));
  const int64_t ms = std::llabs(static_cast<int64_t>(lead) * 1000 / fs_hz);
  if (now_ms - last_arrival_time_ <= 5000 && ms <= 5000) {
    if (lead < 0) {
      late_arrivals_.insert(static_cast<int32_t>(ms));
    } else {
      arrival_leads_.push_back(static_cast<int32_t>(ms));
      lead_sum_ += static_cast<int32_t>(ms);
      while (arrival_leads_.size() > 10) {
        lead_sum_ -= arrival_leads_.front();
        arrival_leads_.pop_front();
      }
      mean_lead_ = lead_sum_ / static_cast<int32_t>(arrival_leads_.size());
    }
  }
  last_arrival_time_ = now_ms;
}

bool PlayoutQualityTracker::Audible(const int16_t* samples, size_t num_samples) const {
  if (voice_threshold_ == 0) return true;
  constexpr size_t kPicks = 80;
  constexpr size_t kMaxIndex = 5759;
  const size_t stride = std::min<size_t>(num_samples, kMaxIndex + 1) / kPicks;
  double sum = 0.0;
  for (size_t i = 0; i < kPicks; ++i) {
    const size_t index = i * stride;
    if (index > kMaxIndex || index >= num_samples) continue;
    sum += std::abs(static_cast<int>(samples[index])) / 32767.0;
  }
  return sum / kPicks > voice_threshold_ * 0.0001;
}

bool PlayoutQualityTracker::UpdateDecoded(const int16_t* samples, size_t num_samples,
                                          size_t payload_bytes, uint8_t payload_type) {
  if (num_samples < 1) return audible_ != 0;
  payload_type_ = payload_type;
  audible_ = Audible(samples, num_samples) ? 1 : 0;
  decoded_samples_ += num_samples;
  payload_bytes_ += payload_bytes;
  if (audible_) {
    audible_samples_ += num_samples;
    audible_bytes_ += payload_bytes;
  }
  return audible_ != 0;
}

void PlayoutQualityTracker::CountBlock(uint64_t current_buffer_samples) {
  block_index_ = std::min(block_index_ + 1, kPqtLastBlock);
  max_buffer_ = std::max(max_buffer_, current_buffer_samples);
}

void PlayoutQualityTracker::MarkExpand(bool expand) {
  if (block_index_ < 0) return;
  expand_history_[block_index_] = expand ? 1 : 0;
}

void PlayoutQualityTracker::UpdateBlock(int fs_hz, size_t channels, bool is_rfc3389_cng,
                                        bool is_expand, bool last_mode_stretched) {
  if (is_rfc3389_cng) audible_ = 0;
  if (block_index_ >= 0) {
    const int i = block_index_;
    stretched_history_[i] = (audible_ && last_mode_stretched) ? 1 : 0;
    audible_history_[i] = audible_ ? 1 : 0;
    if (i == 0) {
      expand_history_[0] = is_expand ? 1 : 0;
    } else if (!expand_history_[i - 1] && !is_expand) {
      expand_history_[i] = 0;
    }
  }
  if (fs_hz > 0 && decoded_samples_ > 6ull * static_cast<uint64_t>(fs_hz) * channels) {
    const uint64_t scale = static_cast<uint64_t>(fs_hz) * channels * 8;
    if (audible_samples_ > 0) {
      bit_rate_ = static_cast<int32_t>(scale * audible_bytes_ / audible_samples_);
    } else {
      bit_rate_ = static_cast<int32_t>(scale * payload_bytes_ / decoded_samples_);
    }
    decoded_samples_ = payload_bytes_ = audible_samples_ = audible_bytes_ = 0;
  }
}

float PlayoutQualityTracker::BaseScore(uint8_t payload_type, int32_t b, bool wide, bool* low) {
  if (low) *low = false;
  auto other = [payload_type] {
    switch (payload_type) {
      case 74: case 75: case 77: case 78: case 79: case 95: case 122:
        return 4.75f;
      case 85:
        return 4.5f;
      default:
        return 4.4f;
    }
  };
  if (!wide) return other();
  // Columns: bit rate below 8000, 10000, 14000, 18000, 22000, 26000, 30000,
  // 34000, 50000, and the rest; the first four are too low for these codecs.
  static constexpr float kAac[10] = {1.0f, 1.0f, 1.1f, 1.6f, 2.0f, 3.1f, 4.0f, 4.2f, 4.5f, 4.75f};
  static constexpr float kHeAac[10] = {1.7f, 1.7f, 1.7f, 2.6f, 3.7f, 4.0f, 4.3f, 4.5f, 4.6f, 4.75f};
  static constexpr float kOpus[10] = {2.75f, 3.4f, 4.1f, 4.38f, 4.54f, 4.65f, 4.69f, 4.75f, 4.75f, 4.75f};
  static constexpr int kBounds[9] = {8000, 10000, 14000, 18000, 22000, 26000, 30000, 34000, 50000};
  static constexpr int kLowColumns = 4;
  const float* row = nullptr;
  switch (payload_type) {
    case 74: case 75: case 77: row = kAac; break;
    case 78: case 79: row = kHeAac; break;
    case 122: row = kOpus; break;
    default: return other();
  }
  int column = 9;
  for (int c = 0; c < 9; ++c) {
    if (b < kBounds[c]) {
      column = c;
      break;
    }
  }
  if (low) *low = column < kLowColumns;
  return row[column];
}

void PlayoutQualityTracker::FillStatistics(NetEqNetworkStatistics* stats, int fs_hz,
                                           int packet_length_samples) {
  // Score.
  int stalls = 0, audible = 0, stretched = 0, onsets = 0;
  for (int i = 0; i < kWindowBlocks; ++i) {
    stall_flags_[i] = (expand_history_[i] && audible_history_[i]) ? 1 : 0;
    stalls += stall_flags_[i];
    audible += audible_history_[i];
    stretched += stretched_history_[i];
    if (i > 0 && stall_flags_[i] && !stall_flags_[i - 1]) ++onsets;
  }
  const float h = audible == stalls ? loss_ratio_
                                    : static_cast<float>(onsets) / static_cast<float>(audible - stalls);
  loss_ratio_ = (1.0f - smoothing_) * h + smoothing_ * loss_ratio_;
  const float m = static_cast<float>(stalls) / kWindowBlocks;
  float q = 1.0f - m - 0.33f * 0.005f * static_cast<float>(stretched);
  const bool wide = audible > 69;
  float base = BaseScore(payload_type_, bit_rate_, wide);
  if (base > 4.0f && !(loss_ratio_ < 0.01f && q >= 0.996f)) {
    base = q > 0.96f ? (q - 0.96f) * (base - 4.0f) / 0.04000002f + 4.0f : 4.0f;
  }
  if (loss_ratio_ > 0.002f && wide) q -= std::log10(loss_ratio_) / 10.0f + 0.27f;
  const float score = base * std::clamp(q, 0.0f, 1.0f);
  int mos = static_cast<int>(score * 100.0f);
  if (audible < 70) {
    if (mos % 2 == 0) mos -= 1;
  } else {
    mos &= ~1;
  }
  stats->mos_x100 = static_cast<uint16_t>(std::max(mos, 0));

  // Stalls: the run at block 0 continues the previous window's last run.
  int count80 = 0, time80 = 0, count200 = 0, time200 = 0;
  int i = 0;
  int first_run = 0;
  while (i < kWindowBlocks && stall_flags_[i]) ++first_run, ++i;
  const int carry = last_stall_run_;
  const int combined = carry + first_run;
  if (first_run > 0 || carry > 0) {
    if (combined >= kPqtShortStall) {
      if (carry < kPqtShortStall) {
        ++count80;
        time80 += combined * 10;
      } else {
        time80 += first_run * 10;
      }
    }
    if (combined >= kPqtLongStall) {
      if (carry < kPqtLongStall) {
        ++count200;
        time200 += combined * 10;
      } else {
        time200 += first_run * 10;
      }
    }
  }
  int last_run = first_run == kWindowBlocks ? combined : 0;
  while (i < kWindowBlocks) {
    if (!stall_flags_[i]) {
      ++i;
      continue;
    }
    int run = 0;
    while (i < kWindowBlocks && stall_flags_[i]) ++run, ++i;
    if (run >= kPqtShortStall) {
      ++count80;
      time80 += run * 10;
    }
    if (run >= kPqtLongStall) {
      ++count200;
      time200 += run * 10;
    }
    last_run = i == kWindowBlocks ? run : 0;
  }
  last_stall_run_ = static_cast<uint16_t>(std::min(last_run, 0xFFFF));
  stats->freeze_80ms_count = static_cast<uint16_t>(count80);
  stats->freeze_80ms_time_ms = static_cast<uint16_t>(time80);
  stats->freeze_200ms_count = static_cast<uint16_t>(count200);
  stats->freeze_200ms_time_ms = static_cast<uint16_t>(time200);

  // Freezes over the expand marks.
  int expand_frames = 0, freeze_units = 0, run = 0;
  for (int k = 0; k < kWindowBlocks; ++k) {
    if (expand_history_[k]) {
      ++expand_frames;
      ++run;
      continue;
    }
    if (run > freeze_n_) freeze_units += (run - freeze_n_) / freeze_m_;
    run = 0;
  }
  if (run > freeze_n_) freeze_units += (run - freeze_n_) / freeze_m_;
  stats->expand_frames = static_cast<uint16_t>(expand_frames);
  stats->freeze_units = static_cast<uint16_t>(freeze_units);

  if (fs_hz > 0) {
    stats->current_buffer_size_ms = static_cast<uint16_t>(max_buffer_ * 1000 / fs_hz);
  }
  FillArrivalStatistics(stats, fs_hz, packet_length_samples);
}

void PlayoutQualityTracker::FillArrivalStatistics(NetEqNetworkStatistics* stats, int fs_hz,
                                                  int packet_length_samples) {
  stats->mean_arrival_lead_ms = mean_lead_;
  const int64_t per_window =
      packet_length_samples > 0 ? static_cast<int64_t>(fs_hz) * 2 / packet_length_samples : 100;
  stats->late_packet_percent =
      per_window > 0 ? static_cast<int32_t>(static_cast<int64_t>(late_arrivals_.size()) * 100 /
                                            per_window)
                     : 0;
  stats->max_late_ms = late_arrivals_.empty() ? 0 : *late_arrivals_.rbegin();
  Reset();
}

void PlayoutQualityTracker::Reset() {
  std::fill(std::begin(expand_history_), std::end(expand_history_), 0);
  std::fill(std::begin(stretched_history_), std::end(stretched_history_), 0);
  std::fill(std::begin(audible_history_), std::end(audible_history_), 0);
  std::fill(std::begin(stall_flags_), std::end(stall_flags_), 0);
  max_buffer_ = 0;
  block_index_ = -1;
  late_arrivals_.clear();
}

}  // namespace webrtc::neteq_shared
