/*
 * Chooses level and codec rate for streams whose transport reports round trip and bandwidth.
 * OnAvailableBitrate stores these figures and passes the peer loss byte through
 * PeerLossWindowFilter. Update then follows the shared RS-FEC adaptation, the RTT step, the manual
 * level, or a level picked from loss and fitted to the available rate by the scheme functions. On
 * that last path the level that loss asks for is proposed, and the one the rate can carry is
 * applied.
 */
#include "webrtc/audio/audio_fec_controller_nyt.h"

#include <algorithm>
#include <optional>

#include "base/log/log.h"
#include "webrtc/audio/audio_fec_scheme.h"
#include "webrtc/rtc_base/logging.h"
#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

namespace {

constexpr int64_t kPeerLossWindowMs = 5000;
// Strategy bit 2: RS-FEC adaptation in universal-transport mode, and the
// newest peer loss in place of the window's maximum.
constexpr uint32_t kStrategyUniversalAdaptation = 0x4;
// Bits per second of per-packet overhead at a packet duration of 1 ms.
constexpr int64_t kPacketOverheadBpsMs = 224000;
// This and the next two are distances above the lowest round trip seen, not absolute round trips.
constexpr int64_t kCongestedRttMs = 300;
constexpr int64_t kSevereRttMs = 500;
constexpr int64_t kCalmRttMs = 50;
constexpr int64_t kDecreaseSpacingMs = 5000;
constexpr int kHeavyLossFigure = 50;
constexpr int64_t kIncreaseStepBps = 2000;
constexpr int64_t kPackingQuietMs = 20000;
constexpr int64_t kMinRttRelaxMs = 30000;

}  // namespace

void PeerLossWindowFilter::Add(uint8_t loss_byte, int64_t time_ms) {
  // The staircase relies on times that do not run backwards, so a step back starts the window
  // afresh.
  if (any_ && time_ms < latest_.time_ms) size_ = 0;
  // Falling staircase: a sample hides every older one that is not larger.
  while (size_ > 0 && ring_[(head_ + size_ - 1) % kCap].value <= loss_byte) --size_;
  // Expiry happens only on Add; Get does not age the window. A sample exactly 5000 ms old stays.
  while (size_ > 0 && time_ms - ring_[head_].time_ms > kPeerLossWindowMs) {
    head_ = (head_ + 1) % kCap;
    --size_;
  }
  // What is left is strictly larger than loss_byte and strictly falling, so at most 255 entries
  // remain and the ring cannot overflow. After 40, 20, 30 it holds 40 and 30.
  ring_[(head_ + size_) % kCap] = Sample{loss_byte, time_ms};
  ++size_;
  latest_ = Sample{loss_byte, time_ms};
  any_ = true;
}

uint8_t PeerLossWindowFilter::Get(int kind) const {
  switch (kind) {
    case kMaximum:
      // Values fall from head to tail, so the head is the maximum.
      return size_ > 0 ? ring_[head_].value : 0;
    case kLatest:
      return any_ ? latest_.value : 0;
    default:
      zorva::base::log(zorva::base::kLogError, "[FILTER] invalid filter type.");
      return 0;
  }
}

AudioFecControllerNyt::AudioFecControllerNyt(int frames_per_package_cap)
    : AudioFecController(frames_per_package_cap) {}

std::unique_ptr<AudioFecController> CreateAudioFecControllerNyt(int frames_per_package_cap) {
  return std::make_unique<AudioFecControllerNyt>(frames_per_package_cap);
}

void AudioFecControllerNyt::OnAvailableBitrate(uint32_t target_bps, uint8_t peer_loss_byte,
                                               int64_t time_ms, const NetworkParams& params) {
  bandwidth_estimate_bps_ = params.target_bps;
  if (params.report_value_b >= 0 && params.report_value_b <= 9999) {
    loss_figure_ = params.report_value_b;
    loss_figure_avg_ = 0.1f * static_cast<float>(loss_figure_) + 0.9f * loss_figure_avg_;
  }
  if (params.reported_rtt_ms >= 0) current_rtt_ms_ = params.reported_rtt_ms;
  if (params.report_value_a > 0) {
    last_rtt_sample_ms_ = params.report_value_a;
    // The minimum can only fall here; RttStateStep is where it rises.
    min_rtt_ms_ = std::min(min_rtt_ms_, params.report_value_a);
  }
  // Resolved before the filter sees it: a raw 0 would count as older than the newest sample and
  // clear the window.
  const int64_t at_ms = time_ms < 1 ? rtc::TimeMillis() : time_ms;
  available_bps_ = target_bps;
  available_time_ms_ = at_ms;
  peer_loss_filter_.Add(peer_loss_byte, at_ms);
  peer_loss_byte_ = peer_loss_filter_.Get((strategy_ & kStrategyUniversalAdaptation)
                                              ? PeerLossWindowFilter::kLatest
                                              : PeerLossWindowFilter::kMaximum);
  // Byte to percent, truncated: 128 gives 50.
  ul_loss_ = peer_loss_byte_ * 100 / 255;
  ul_loss_avg_ = 0.1f * static_cast<float>(ul_loss_) + 0.9f * ul_loss_avg_;
}

void AudioFecControllerNyt::OnLossReport(const AudioFecReport& report) {
  if (report.w[6] >= 0) {
    ul_rtt_ms_ = static_cast<int>(std::min<int64_t>(2 * int64_t{report.w[6]}, INT32_MAX));
    ul_rtt_avg_ms_ = 0.5f * static_cast<float>(ul_rtt_ms_) + 0.5f * ul_rtt_avg_ms_;
  }
  if (report.w[1] >= 0) ul_jitter_ms_ = report.w[1];
}

uint32_t AudioFecControllerNyt::TotalBitrateFor(uint32_t codec_bps, int n, int k) const {
  // Negative values must be stopped before the casts, which would turn them into huge unsigned
  // numbers. WireBitrate itself answers 0 for k >= n.
  if (n < 1 || k < 0) return 0;
  return WireBitrate(codec_bps, static_cast<uint32_t>(n), static_cast<uint32_t>(k),
                     rsfec_enabled_);
}

uint32_t AudioFecControllerNyt::CodecBitrateFor(uint32_t total_bps, int n, int k) const {
  if (n < 1 || k < 0) return 0;
  return PayloadBitrate(total_bps, static_cast<uint32_t>(n), static_cast<uint32_t>(k),
                        rsfec_enabled_)
      .value_or(0);
}

int AudioFecControllerNyt::Update() {
  const int64_t now = rtc::TimeMillis();
  if (rsfec_enabled_ && (strategy_ & kStrategyUniversalAdaptation)) {
    RsFecAdaptation(true);
    return 0;
  }
  // While packing is on, the step's level and codec rate stand. Otherwise the code below sets the
  // codec rate again.
  if (mode_flag_ && RttStateStep(now)) return 0;
  available_bps_ = std::max(available_bps_, min_bps_);
  if (manual_level_) {
    ApplyCodecRate(LevelN(level_word_), LevelK(level_word_));
    return 0;
  }

  // Loss as a fraction. A byte of 80 is about 0.31, which gives (3, 2) without RS-FEC and (8, 4)
  // with it.
  float x = static_cast<float>(peer_loss_byte_) / 255.0f;
  FecScheme level;
  if (rsfec_enabled_) {
    x = std::max(x, static_cast<float>(dl_loss_) / 100.0f);
    level = x > 0.25f ? FecScheme{8, 4} : x > 0.1f ? FecScheme{6, 2} : FecScheme{1, 0};
  } else {
    level = x > 0.5f   ? FecScheme{4, 3}
            : x > 0.3f ? FecScheme{3, 2}
            : x > 0.1f ? FecScheme{2, 1}
                       : FecScheme{1, 0};
  }
  ProposeLevel(static_cast<int>(level.n), static_cast<int>(level.m));

  const std::optional<uint32_t> payload =
      PayloadBitrate(available_bps_, level.n, level.m, rsfec_enabled_);
  uint32_t p = std::clamp(payload.value_or(0), min_bps_, max_bps_);
  // The wanted level is given up when its overhead does not fit or leaves the codec less than its
  // minimum.
  const bool reselect = !payload || *payload < min_bps_;
  if (!rsfec_enabled_) {
    SelectScheme(available_bps_, max_bps_, reselect, payload.has_value(), &p, &level, x);
  } else {
    SelectRsfecScheme(available_bps_, max_bps_, reselect, &p, &level);
  }
  // Only the level is taken from the selection; the codec rate is computed anew from it below.
  int n = static_cast<int>(level.n);
  int k = static_cast<int>(level.m);

  if (fec_factor_ <= 0) {
    ApplyCodecRate(n, k);
  } else {
    // The codec rate without redundancy; it is 0 when not even the overhead fits, which leads into
    // the first branch.
    const uint32_t plain = CodecBitrateFor(available_bps_, 1, 0);
    if (min_bps_ >= plain) {
      n = 2;
      k = 0;
      codec_bps_ = ClampCodec(int64_t{min_bps_} + 2000);
    } else if (static_cast<double>(bandwidth_estimate_bps_) <
               static_cast<double>(fec_factor_) * static_cast<double>(max_bps_) * 2.0) {
      codec_bps_ = ClampCodec(int64_t{min_bps_} + 2000);
    } else {
      ApplyCodecRate(n, k);
    }
    codec_bps_ = ClampCodec(codec_bps_);
  }

  // Logged before ApplyLevel, while level_word_ still holds the old level.
  if (AudioFecLevelWord(n, k) != level_word_) {
    RTC_LOG(Info, "fraction_loss_ ", static_cast<int>(peer_loss_byte_), ",",
            "max_peer_down_lost_ ", dl_loss_, ", last_fec(", LevelN(level_word_), ",",
            LevelK(level_word_), ")", ", cur_fec(", n, ",", k, ")");
  }
  ApplyLevel(n, k);
  return 0;
}

bool AudioFecControllerNyt::RttStateStep(int64_t now) {
  const int64_t r = current_rtt_ms_;
  const int64_t m = min_rtt_ms_;
  // Overhead shrinks as packets get longer: 11200 bps at 20 ms.
  const int64_t per_packet = kPacketOverheadBpsMs / packet_duration_ms_;
  const int64_t entry_codec = codec_bps_;
  int64_t total = entry_codec + per_packet;

  if (r > m + kCongestedRttMs) {
    // With a minimum of 100 ms, a round trip of 401 to 599 ms cuts at most every 5 s unless the
    // loss figure is 50 or more; from 600 ms on, every call cuts.
    if (r >= m + kSevereRttMs || last_decrease_ms_ == 0 ||
        now >= last_decrease_ms_ + kDecreaseSpacingMs || loss_figure_ >= kHeavyLossFigure) {
      last_decrease_ms_ = now;
      // The cut covers the overhead too: 32000 bps at 20 ms is 43200 in total, becomes 34560, and
      // leaves the codec 23360.
      total = static_cast<int64_t>(static_cast<double>(total) * 0.8);
    }
    congestion_state_ = 0;
    // Lets the first calm step after congestion raise the rate without waiting.
    next_increase_ms_ = -1;
    packing_ = true;
    quiet_start_ms_ = now;
  } else {
    last_decrease_ms_ = 0;
    if (r < m + kCalmRttMs) {
      congestion_state_ = 2;
      if (now > next_increase_ms_) {
        // The further the codec is above its minimum, the longer the wait, from 2 to 32 s: 6000
        // bps above gives 3 steps and 8 s.
        const int64_t steps = std::clamp<int64_t>((entry_codec - min_bps_) / 2000, 1, 5);
        next_increase_ms_ = now + (int64_t{1000} << steps);
        if (entry_codec < max_bps_) total += kIncreaseStepBps;
      }
    } else {
      congestion_state_ = 1;
    }
  }
  // The quiet time counts only while the codec is at its maximum, so packing ends after more than
  // 20 s there without congestion.
  if (entry_codec < max_bps_) quiet_start_ms_ = now;
  if (packing_ && now - quiet_start_ms_ > kPackingQuietMs) packing_ = false;
  if (packing_) {
    ApplyLevel(2, 0);
  } else {
    ApplyLevel(1, 0);
  }

  const int64_t codec = total - per_packet;
  if (codec != last_printed_codec_bps_) {
    RTC_LOG(Info, " UpdateBitrateAndFecLevel: ", codec, " state:", congestion_state_,
            " total send: ", total, " next_frame_length:", packet_duration_ms_, " fec(",
            LevelN(level_word_), ",", LevelK(level_word_), ") ", " now_time:", now,
            " next_increase_time_:", next_increase_ms_, " left: ", next_increase_ms_ - now,
            " min_rtt_global_: ", m, " current_bwe_ ", bandwidth_estimate_bps_);
    last_printed_codec_bps_ = codec;
    last_codec_change_ms_ = now;
  }
  codec_bps_ = ClampCodec(codec);
  // If the codec rate has not changed for over 30 s and the round trip is still raised, the
  // minimum moves halfway up: 100 and 200 ms give 150. Otherwise a lasting longer path would never
  // count as calm.
  if (now - last_codec_change_ms_ > kMinRttRelaxMs && r > m + kCalmRttMs) {
    min_rtt_ms_ = static_cast<int>(m + (r - m) / 2);
    last_codec_change_ms_ = now;
  }
  return packing_;
}

}  // namespace webrtc
