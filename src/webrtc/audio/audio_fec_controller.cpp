/*
 * Chooses a redundancy level (n, k) and a codec bitrate from loss, delay and available bandwidth.
 * In a level, n - k units carry audio and k are redundant, so the sent rate grows by n / (n - k).
 * The setters store figures with the time they came in; RsFecAdaptation drops the stale ones,
 * turns the rest into a level, fits the bitrate to it and stores both. The bitrate range must be
 * ordered before any clamp uses it, which SetBitrateRange ensures.
 */
#include "webrtc/audio/audio_fec_controller.h"

#include <algorithm>
#include <cstdint>

#include "base/log/log.h"
#include "webrtc/rtc_base/checks.h"
#include "webrtc/rtc_base/time_utils.h"

namespace webrtc {

namespace {

// Downlink figures go stale after this long without an update; ConL after
// twice as long.
constexpr int64_t kFigureStaleMs = 10000;
constexpr int64_t kConLossStaleMs = 20000;

// Averages of peer-sent figures can leave the int range; converting such a
// float to int is undefined, so it saturates (NaN reads as 0).
int fecSaturatedInt(float v) {
  if (!(v == v)) return 0;
  // The bound is 2^31 because INT32_MAX has no exact float; every float below it fits an int.
  if (v >= 2147483648.0f) return INT32_MAX;
  if (v <= -2147483648.0f) return INT32_MIN;
  return static_cast<int>(v);
}
constexpr int64_t kStatsPrintIntervalMs = 2000;

// Overheads in bits per second. The two header rates and the plain overhead are added to the codec
// rate before scaling by n / (n - k); the block rate is added after it.
constexpr int64_t kRsfecHeaderBps = 15600;
constexpr int64_t kRsfecBigHeaderBps = 20800;
constexpr int64_t kPlainOverheadBps = 6400;
constexpr int64_t kPlainBlockBps = 9200;

// now - then > limit, without overflowing on times a caller made up.
bool fecElapsedOver(int64_t now, int64_t then, int64_t limit) {
  int64_t diff = 0;
  // When the difference does not fit 64 bits, its sign alone decides: a time far in the past
  // counts as elapsed, one far in the future does not.
  if (__builtin_sub_overflow(now, then, &diff)) return now > then;
  return diff > limit;
}

uint32_t fecClampU32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, UINT32_MAX));
}

}  // namespace

AudioFecController::AudioFecController(int frames_per_package_cap)
    : frames_per_package_cap_(frames_per_package_cap) {}

AudioFecController::~AudioFecController() = default;

void AudioFecController::SetBitrateRange(uint32_t min_bps, uint32_t max_bps) {
  if (max_bps < min_bps) {
    // A configured minimum above the codec's maximum: keep going with the
    // maximum as both ends rather than stopping the process.
    zorva::base::log(zorva::base::kLogWarning,
                     "set audio min_bitrate %u above max_bitrate %u, min taken as max", min_bps,
                     max_bps);
    // std::clamp in ClampCodec has undefined behaviour when the lower bound exceeds the upper.
    min_bps = max_bps;
  }
  min_bps_ = min_bps;
  max_bps_ = max_bps;
  // The codec rate starts at the maximum until an adaptation run computes another.
  codec_bps_ = max_bps;
  zorva::base::log(zorva::base::kLogInfo, "set audio min_bitrate %u max_bitrate %u", min_bps,
                   max_bps);
}

// Each figure is checked on its own. One outside its range leaves both the old value and its time
// alone, so a figure that stops being valid still ages out.
void AudioFecController::OnNetworkStats(int dl_loss, int dl_jitter_ms, int dl_rtt_ms,
                                        int net_loss, int con_loss, int64_t time_ms) {
  if (dl_loss >= 0 && dl_loss <= 99) {
    dl_loss_ = dl_loss;
    // From an average of 0, a loss of 20 gives 5, and a second 20 gives 8.75.
    dl_loss_avg_ = 0.25f * static_cast<float>(dl_loss) + 0.75f * dl_loss_avg_;
    dl_loss_time_ms_ = time_ms;
  }
  if (dl_jitter_ms >= 0 && dl_jitter_ms < 5000) {
    dl_jitter_ms_ = dl_jitter_ms;
    dl_jitter_time_ms_ = time_ms;
  }
  if (dl_rtt_ms >= 0 && dl_rtt_ms < 2000) {
    dl_rtt_ms_ = dl_rtt_ms;
    dl_rtt_time_ms_ = time_ms;
  }
  if (net_loss >= 0 && net_loss <= 99) {
    net_loss_ = net_loss;
    net_loss_time_ms_ = time_ms;
  }
  // Zero is not accepted here, unlike the other figures: the last value and its average stand
  // until they go stale.
  if (con_loss >= 1 && con_loss <= 99) {
    con_loss_ = con_loss;
    con_loss_avg_ = 0.15f * static_cast<float>(con_loss) + 0.85f * con_loss_avg_;
    con_loss_time_ms_ = time_ms;
  }
}

void AudioFecController::OnReceiverReport(const AudioFecReport&) {}

void AudioFecController::SetFecMode(int packet_duration_ms, bool mode) {
  // The duration divides rates; a duration of 0 or below keeps the last one.
  if (packet_duration_ms > 0) packet_duration_ms_ = packet_duration_ms;
  mode_flag_ = mode;
}

void AudioFecController::SetRsFecStrategy(bool enabled, uint32_t strategy) {
  rsfec_enabled_ = enabled;
  strategy_ = strategy;
  ceiling_first_ = std::min(1.0f + 0.25f * static_cast<float>((strategy >> 8) & 0xff), 4.0f);
  ceiling_second_ = std::min(1.0f + 0.25f * static_cast<float>((strategy >> 16) & 0xff), 4.0f);
  zorva::base::log(zorva::base::kLogInfo,
                   " audiorsfec %d strategy:%d strategy ori:%d video re:%f audio re:%f",
                   enabled ? 1 : 0, static_cast<int>(strategy & 0xff), static_cast<int>(strategy),
                   static_cast<double>(ceiling_first_), static_cast<double>(ceiling_second_));
}

void AudioFecController::SetFecLevel(int n, int k) {
  if (n < 1 || n > 255 || k < 0 || k >= n) return;
  // Level (1, 0) means no redundancy and clears the manual flag; any other valid level sets it.
  manual_level_ = !(n == 1 && k == 0);
  ProposeLevel(n, k);
  ApplyLevel(n, k);
}

namespace {

// The level after the frames-per-package cap, or false when (n, k) is no
// level: n outside 1..255, k outside 0..n-1.
bool fecCappedLevel(int cap, int* n, int* k) {
  // The excess over the cap comes out of the redundancy first. With cap 6, (8, 3) becomes (6, 1),
  // still 5 audio units; (8, 1) becomes (6, 0). A cap of 0 or below means no limit.
  if (*n < 1 || *n > 255 || *k < 0 || *k >= *n) return false;
  if (cap > 0 && *n > cap) {
    const int over = *n - cap;
    *k = std::max(*k, over) - over;
    *n = cap;
  }
  return true;
}

}  // namespace

// Records the level in parameter_word_ only, leaving the applied level_word_ untouched. An invalid
// level keeps the previous word.
void AudioFecController::ProposeLevel(int n, int k) {
  if (!fecCappedLevel(frames_per_package_cap_, &n, &k)) return;
  parameter_word_ = AudioFecLevelWord(n, k);
}

void AudioFecController::ApplyLevel(int n, int k) {
  if (!fecCappedLevel(frames_per_package_cap_, &n, &k)) return;
  level_word_ = AudioFecLevelWord(n, k);
  // The flag is only set here: returning to k = 0 leaves it on, and later rate sums keep the
  // larger header.
  if (k > 0 && rsfec_enabled_) big_header_ = true;
}

uint32_t AudioFecController::ClampCodec(int64_t bps) const {
  return static_cast<uint32_t>(std::clamp<int64_t>(bps, min_bps_, max_bps_));
}

void AudioFecController::ApplyCodecRate(int n, int k) {
  codec_bps_ = ClampCodec(CodecBitrateFor(available_bps_, n, k));
}

// Rate on the wire for a codec rate. For 32000 bps at (5, 1), RS-FEC with the small header needs
// (32000 + 15600) * 5 / 4 = 59500; without RS-FEC it is (32000 + 6400) * 5 / 4 + 9200 = 57200.
uint32_t AudioFecController::GenericTotal(uint32_t codec_bps, int n, int k, bool rsfec,
                                          bool big_header) {
  const int frame_num_per_pkg = n;
  const int frame_interleave = k;
  // Together these checks also guarantee that the divisor n - k is positive.
  RTC_CHECK(frame_num_per_pkg > frame_interleave);
  RTC_CHECK(frame_interleave >= 0);
  const int64_t a = codec_bps;
  if (rsfec) {
    const int64_t h = big_header ? kRsfecBigHeaderBps : kRsfecHeaderBps;
    return fecClampU32((a + h) * n / (n - k));
  }
  return fecClampU32((a + kPlainOverheadBps) * n / (n - k) + kPlainBlockBps);
}

// The inverse of GenericTotal: 59500 at (5, 1) with the small header gives 47600 - 15600 = 32000.
// A total too small for the overhead gives 0 instead of wrapping below it.
uint32_t AudioFecController::GenericCodec(uint32_t total_bps, int n, int k, bool rsfec,
                                          bool big_header) {
  const int frame_num_per_pkg = n;
  const int frame_interleave = k;
  RTC_CHECK(frame_num_per_pkg > frame_interleave);
  RTC_CHECK(frame_interleave >= 0);
  const int64_t b = total_bps;
  if (rsfec) {
    const int64_t h = big_header ? kRsfecBigHeaderBps : kRsfecHeaderBps;
    return fecClampU32(std::max(b * (n - k) / n, h) - h);
  }
  const int64_t y = (b <= kPlainBlockBps ? b : b - kPlainBlockBps) * (n - k) / n;
  return y <= kPlainOverheadBps ? 0 : fecClampU32(y - kPlainOverheadBps);
}

// One adaptation run. The universal flag selects the ceiling and, on a calm link, the group size
// and strength. Expiry must come first, since everything after it reads the stored figures.
void AudioFecController::RsFecAdaptation(bool universal) {
  const int64_t now = rtc::TimeMillis();
  if (fecElapsedOver(now, dl_loss_time_ms_, kFigureStaleMs)) {
    dl_loss_ = 0;
    dl_loss_avg_ = 0;
  }
  if (fecElapsedOver(now, dl_jitter_time_ms_, kFigureStaleMs)) dl_jitter_ms_ = 0;
  if (fecElapsedOver(now, dl_rtt_time_ms_, kFigureStaleMs)) dl_rtt_ms_ = 0;
  if (fecElapsedOver(now, net_loss_time_ms_, kFigureStaleMs)) net_loss_ = 0;
  // Zero stands for no estimate, which the branches below test for.
  if (fecElapsedOver(now, available_time_ms_, kFigureStaleMs)) available_bps_ = 0;
  if (fecElapsedOver(now, con_loss_time_ms_, kConLossStaleMs)) {
    con_loss_ = 0;
    con_loss_avg_ = 0;
  }

  const float l = std::max({static_cast<float>(ul_loss_), ul_loss_avg_,
                            static_cast<float>(dl_loss_), dl_loss_avg_});
  // Taking the larger of l and this slow average lets protection rise at once but fade gradually
  // after loss ends.
  long_loss_avg_ = 0.05f * l + 0.95f * long_loss_avg_;
  // Total loss would make the ratio below infinite: 99 is as far as it goes.
  const int loss = std::clamp(fecSaturatedInt(std::max(l, long_loss_avg_)), 0, 99);

  // The ratio that offsets the loss: 20 % gives 100 / 80 = 1.25.
  float r = 100.0f / static_cast<float>(100 - loss);
  r = std::max(std::min(r, ceiling_first_), 1.0f);
  const int jitter = std::max(dl_jitter_ms_, ul_jitter_ms_);
  const int rtt = std::max({ul_rtt_ms_, fecSaturatedInt(ul_rtt_avg_ms_), dl_rtt_ms_});
  const bool shaky = jitter > 200 || rtt > 50;

  int n = 1;
  int k = 0;
  // A ratio up to 1.05 gets no redundancy; between 1.05 and 1.09 it gets some only on a shaky
  // link.
  if (r <= 1.09f && !(r > 1.05f && shaky)) {
    n = 1;
    k = 0;
  } else if (shaky) {
    // g is the number of audio units per group, longer for worse delay. With jitter 100, rtt 120
    // and r = 1.25, g is 6 and the ratio 1.5, giving (9, 3) if the ceiling allows. The ceiling is
    // applied after the floor of 1 + 1 / g, so a low ceiling can remove the redundancy.
    int g = std::clamp(std::max(jitter / 50, rtt / 20), 3, 8);
    float rp = std::max((r - 1.0f) * 2.0f + 1.0f, 1.0f + 1.0f / static_cast<float>(g));
    rp = std::min(rp, universal ? ceiling_first_ : ceiling_second_);
    n = static_cast<int>(rp * static_cast<float>(g));
    const float b = std::max(static_cast<float>(con_loss_), con_loss_avg_);
    // A group shorter than the con_loss figure is lengthened. With b = 12, g = 6 and ratio 1.5, n
    // = 9 is too short; g becomes 8 and the level (12, 4).
    if (static_cast<float>(n) < b) {
      g = std::clamp(static_cast<int>((b + 8.0f) / rp), 3, 8);
      n = static_cast<int>(static_cast<float>(g) * rp);
    }
    k = n - g;
  } else if (!universal) {
    // Groups of 4 audio units: r = 1.25 gives 1.625, n = 6 and k = 2.
    float rp = std::max((r - 1.0f) * 2.5f + 1.0f, 1.25f);
    rp = std::min(rp, ceiling_second_);
    n = static_cast<int>(4.0f * rp);
    k = n - 4;
  } else {
    const bool have_available = available_bps_ > 0;
    float rp = 0;
    int g = 0;
    // Uplink loss that clearly dominates gets a stronger factor and a smaller group: r = 1.25
    // gives ratio 2.0 and, with an estimate, level (8, 4).
    if (ul_loss_avg_ > 10.0f && ul_loss_avg_ < 40.0f && ul_loss_avg_ > 2.0f * dl_loss_avg_) {
      rp = (r - 1.0f) * 4.0f + 1.0f;
      g = have_available ? 4 : 3;
    } else {
      const float t = ul_loss_avg_ > 2.0f * dl_loss_avg_ ? 3.0f : 2.0f;
      rp = (r - 1.0f) * t + 1.0f;
      g = have_available ? 5 : 4;
    }
    rp = std::max(rp, 1.0f + 1.0f / static_cast<float>(g));
    rp = std::min(rp, ceiling_first_);
    n = static_cast<int>(rp * static_cast<float>(g));
    k = n - g;
  }
  // A group without redundancy, as a ceiling of 1.0 produces, is reduced to (1, 0).
  if (k == 0) n = 1;
  const float ratio = static_cast<float>(n) / static_cast<float>(n - k);

  // Proposed before the bandwidth cut, so parameter_word_ holds the wanted level while ApplyLevel
  // below stores the affordable one.
  ProposeLevel(n, k);
  if (available_bps_ > 0) {
    const uint32_t b1 = GenericTotal(max_bps_, n, k, true, big_header_);
    const uint32_t b2 = GenericCodec(std::min(available_bps_, b1), n, k, true, big_header_);
    if (std::min(max_bps_, b2) < min_bps_) {
      // Cut the redundancy so that the minimum codec rate fits.
      const int64_t base = int64_t{min_bps_} + kRsfecHeaderBps;
      const int64_t np = (n == k || n - k == 1) ? 1 : n - k;
      // Redundancy comes from what is left above the minimum rate plus header. With 60000
      // available, a minimum of 24000 and np = 4, 20400 * 4 * 15600 / (39600 * 20800) truncates to
      // 1, so the level is (5, 1).
      const int64_t cut_k = (std::max<int64_t>(available_bps_, base) - base) * np *
                            kRsfecHeaderBps / (base * kRsfecBigHeaderBps);
      k = static_cast<int>(std::min<int64_t>(cut_k, 1 << 20));
      n = static_cast<int>(np) + k;
    }
    ApplyCodecRate(n, k);
  } else {
    codec_bps_ = max_bps_;
  }

  // Comes after the rate sums, so a big header switched on here first enters them in the next run.
  ApplyLevel(n, k);
  if (loss > 25 && !universal) codec_bps_ = std::min<uint32_t>(codec_bps_, 44000);
  // Clamping last lets a minimum above 44000 win over the heavy-loss limit.
  codec_bps_ = ClampCodec(codec_bps_);
  packet_mark_ = ul_loss_avg_ > 55.0f ? 1 : 0;

  if (fecElapsedOver(now, last_stats_print_ms_, kStatsPrintIntervalMs)) {
    last_stats_print_ms_ = now;
    zorva::base::log(
        zorva::base::kLogInfo,
        "all bitrate:%d newRate:%d F:%d I:%d ULoss:%d UlS:%d DL:%d DLS:%d NL:%d ConL:%d "
        "ConSL:%d DRtt:%d UR:%d Ratio:%f Uj:%d Dj:%d EnArq:%d V:%d",
        static_cast<int>(available_bps_ / 1000), static_cast<int>(codec_bps_ / 1000), n, k,
        ul_loss_, fecSaturatedInt(ul_loss_avg_), dl_loss_, fecSaturatedInt(dl_loss_avg_),
        net_loss_, con_loss_, fecSaturatedInt(con_loss_avg_), dl_rtt_ms_,
        fecSaturatedInt(ul_rtt_avg_ms_), static_cast<double>(ratio), ul_jitter_ms_,
        dl_jitter_ms_, static_cast<int>(packet_mark_), universal ? 1 : 0);
  }
}

std::unique_ptr<AudioFecController> AudioFecControllerFactory::Create() const {
  if (universal_transport_) return CreateAudioFecControllerNyt(cap_);
  return CreateAudioFecControllerGeneric(cap_);
}

}  // namespace webrtc
