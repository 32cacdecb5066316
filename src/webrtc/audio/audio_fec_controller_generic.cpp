/*
 * Turns loss and receiver reports into an applied level and a codec rate. OnLossReport keeps the
 * last two reports and smoothed counters, and OnReceiverReport tracks uplink loss; neither decides
 * anything. Update works out a candidate rate from the newest report, then either halves the codec
 * rate and sets a level by loss, moves the rate at the present level, or drops the redundancy. The
 * level one Update proposes is where the next one starts, so its calls build on each other.
 */
#include "webrtc/audio/audio_fec_controller_generic.h"

#include <algorithm>

#include "webrtc/audio/audio_fec_scheme.h"
#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

namespace {

// Strategy bit 0: RS-FEC adaptation in generic mode.
constexpr uint32_t kStrategyGenericAdaptation = 0x1;
constexpr int64_t kLossReportHoldMs = 60000;
constexpr int64_t kShortHoldMs = 1000;
constexpr int64_t kHalvingFloorBps = 44000;

enum class GenericRateMode { kNone, kDecrease, kIncrease };

}  // namespace

AudioFecControllerGeneric::AudioFecControllerGeneric(int frames_per_package_cap)
    : AudioFecController(frames_per_package_cap) {
  current_.w[0] = -1;
}

std::unique_ptr<AudioFecController> CreateAudioFecControllerGeneric(int frames_per_package_cap) {
  return std::make_unique<AudioFecControllerGeneric>(frames_per_package_cap);
}

void AudioFecControllerGeneric::OnAvailableBitrate(uint32_t target_bps, uint8_t, int64_t time_ms,
                                                   const NetworkParams&) {
  available_bps_ = target_bps;
  available_time_ms_ = time_ms < 1 ? rtc::TimeMillis() : time_ms;
}

void AudioFecControllerGeneric::OnLossReport(const AudioFecReport& report) {
  previous_ = current_;
  current_ = report;
  // The first report also stands in as the previous one, so w[2] and w[6] are compared with
  // themselves and neither can look like a jump or a rise.
  if (previous_.w[0] == -1) {
    previous_ = report;
    smoothed_loss_ = 0;
  }
  const auto& w = report.w;
  if (w[1] >= 0) ul_jitter_ms_ = w[1];
  // Values of zero or less are skipped, so these averages do not decay while a counter rests at
  // zero.
  if (w[3] > 0) avg_w3_ = SmoothRate(avg_w3_, w[3]);
  if (w[5] > 0) avg_w5_ = SmoothRate(avg_w5_, w[5]);
  if (w[6] > 0) avg_w6_ = SmoothRate(avg_w6_, w[6]);
  const bool bad = (w[5] > 0 && int64_t{w[4]} - w[5] < 5) || (w[5] <= 2 && smoothed_loss_ > 25);
  // Two bits of history: 3 means the last two reports were both bad, 0 that neither was.
  bad_history_ = ((bad_history_ << 1) | (bad ? 1 : 0)) & 3;
}

void AudioFecControllerGeneric::OnReceiverReport(const AudioFecReport& record) {
  const int v = std::clamp(record.w[1], 0, 100);
  // `w` weighs the old value, so loss rises fast and fades slowly: from 10, a report of 31 gives
  // 22; from 30, a report of 5 gives 27.
  const float w = v >= smoothed_loss_ ? 0.4f : 0.9f;
  smoothed_loss_ = static_cast<int>(static_cast<float>(v) * (1.0f - w) +
                                    static_cast<float>(smoothed_loss_) * w);
  if (record.w[2] >= 0) {
    ul_rtt_ms_ = record.w[2];
    ul_rtt_avg_ms_ = 0.3f * static_cast<float>(ul_rtt_ms_) + 0.7f * ul_rtt_avg_ms_;
  }
  ul_loss_ = v;
  ul_loss_avg_ = 0.15f * static_cast<float>(v) + 0.85f * ul_loss_avg_;
  smoothed_loss_avg_ = SmoothRate(smoothed_loss_avg_, v);
}

uint32_t AudioFecControllerGeneric::TotalBitrateFor(uint32_t codec_bps, int n, int k) const {
  return GenericTotal(codec_bps, n, k, rsfec_enabled_, big_header_);
}

uint32_t AudioFecControllerGeneric::CodecBitrateFor(uint32_t total_bps, int n, int k) const {
  return GenericCodec(total_bps, n, k, rsfec_enabled_, big_header_);
}

int AudioFecControllerGeneric::Update() {
  if (codec_bps_ == 0) return -1;
  if (manual_level_) return 0;
  if (rsfec_enabled_ && (strategy_ & kStrategyGenericAdaptation)) {
    RsFecAdaptation(false);
    return 0;
  }
  const int64_t now = rtc::TimeMillis();
  const auto& w = current_.w;
  const auto& pw = previous_.w;

  int64_t c = codec_bps_;
  GenericRateMode mode = GenericRateMode::kNone;
  // `c` is only a candidate; it reaches the codec solely in the branch below that keeps the level.
  // At 64000 bps, a w[5] of 12 makes it 41600.
  if (w[5] >= 15) {
    c = static_cast<int64_t>(static_cast<double>(c) * 0.5);
    mode = GenericRateMode::kDecrease;
  } else if (w[5] >= 10) {
    c = static_cast<int64_t>(static_cast<double>(c) * 0.65);
    mode = GenericRateMode::kDecrease;
  } else if (w[5] >= 4) {
    c = static_cast<int64_t>(static_cast<double>(c) * 0.8);
    mode = GenericRateMode::kDecrease;
  } else if (w[2] > 600 && int64_t{w[2]} > 4 * int64_t{pw[2]}) {
    c = static_cast<int64_t>(static_cast<double>(c) * 0.8);
    hold_ms_ = kLossReportHoldMs;
    hold_start_ms_ = now;
    mode = GenericRateMode::kDecrease;
  } else if (w[3] == 0 && w[2] <= pw[2] && w[6] <= pw[6]) {
    // The step is a tenth of the maximum but at least 4000 bps: 6400 for a maximum of 64000, 4000
    // for one of 32000.
    c += std::max<int64_t>(static_cast<int64_t>(static_cast<double>(max_bps_) * 0.1), 4000);
    c = std::min<int64_t>(c, max_bps_);
    mode = GenericRateMode::kIncrease;
  }

  const bool severe =
      smoothed_loss_avg_ <= 14 && avg_w6_ >= 131 && avg_w3_ >= 11 && avg_w5_ < 3;
  const int worst = std::max(dl_loss_, smoothed_loss_);
  int n = LevelN(parameter_word_);
  int k = LevelK(parameter_word_);
  int64_t codec = codec_bps_;

  // Trouble although the allowed rate covers the maximum: the codec rate is cut and the level
  // follows the loss.
  if (available_bps_ >= max_bps_ && (bad_history_ == 3 || severe || worst > 10)) {
    codec = std::max<int64_t>(codec / 2, kHalvingFloorBps);
    if (!rsfec_enabled_) {
      const int s = smoothed_loss_;
      if (s >= 66) {
        n = 5, k = 4;
      } else if (s >= 56) {
        n = 4, k = 3;
      } else if (s >= 31) {
        n = 3, k = 2;
      } else {
        n = 2, k = 1;
      }
    } else if (severe || worst >= 26) {
      n = 8, k = 4;
    } else if (worst <= 10) {
      // the proposed level stays
    } else if (dl_loss_ >= smoothed_loss_ || worst > 15 || ul_rtt_ms_ > 39) {
      // Loss of 11 to 15 percent that is worse on the uplink gets this level only from a 40 ms
      // round trip up; below that the level falls to (1, 0).
      n = 6, k = 2;
    } else {
      n = 1, k = 0;
    }
  } else if (bad_history_ != 0 || k <= 1) {
    c = c / 1000 * 1000;
    if (mode == GenericRateMode::kIncrease) {
      // A rise waits for the hold time and for a level with n = 1, while a decrease applies at
      // once.
      if (now - hold_start_ms_ > hold_ms_ && n == 1) {
        codec = std::min<int64_t>(max_bps_, c);
        hold_ms_ = kShortHoldMs;
        hold_start_ms_ = now;
      }
    } else if (mode == GenericRateMode::kDecrease) {
      codec = c;
      hold_ms_ = kShortHoldMs;
    }
  } else {
    // Two good reports in a row end a level with k of 2 or more. The codec rate grows n-fold, so
    // (3, 2) at 20000 asks for 60000, and the cap below trims it.
    if (w[5] == 0) codec *= n;
    n = 1, k = 0;
  }

  ProposeLevel(n, k);
  ApplyLevel(n, k);
  codec_bps_ = ClampCodec(std::min<int64_t>(codec, available_bps_));
  return 0;
}

}  // namespace webrtc
