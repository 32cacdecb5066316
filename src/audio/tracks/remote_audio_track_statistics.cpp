#include "audio/tracks/remote_audio_track_statistics.h"

#include "commons/clock.h"

namespace zorva::audio {
namespace {

constexpr int kRtpHeaderBytes = 12;
constexpr uint16_t kLowMosThreshold = 320;

int64_t nowMs() { return static_cast<int64_t>(commons::tickNowMs()); }

// Rates arrive as fractions and are reported in whole percent.
int32_t percentOf(float fraction) { return static_cast<int32_t>(fraction * 100.0f); }

}  // namespace

int remoteAudioQuality(float expand_rate) {
  const auto x = static_cast<uint16_t>(percentOf(expand_rate));
  if (x < 5) return 1;
  if (x < 9) return 2;
  if (x <= 10) return 3;
  if (x <= 20) return 4;
  return 5;
}

// ---- MutedTimeTracker -------------------------------------------------------

MutedTimeTracker::MutedTimeTracker() : start_ms_(nowMs()) {}

uint64_t MutedTimeTracker::activeDuration() const { return activeDurationAt(nowMs()); }

uint64_t MutedTimeTracker::activeDurationAt(int64_t now_ms) const {
  if (start_ms_ == 0) return 0;
  const int64_t end = muted_since_ms_ != 0 ? muted_since_ms_ : now_ms;
  const int64_t active = end - start_ms_ - muted_total_ms_;
  return active > 0 ? static_cast<uint64_t>(active) : 0;
}

void MutedTimeTracker::setRemoteMuted(bool muted) {
  remote_muted_ = muted;
  if (muted) {
    if (muted_since_ms_ == 0) muted_since_ms_ = nowMs();
  } else if (muted_since_ms_ != 0) {
    muted_total_ms_ += nowMs() - muted_since_ms_;
    muted_since_ms_ = 0;
  }
}

// ---- RemoteAudioTrackStatisticsHelper --------------------------------------

RemoteAudioTrackStatisticsHelper::RemoteAudioTrackStatisticsHelper(IRemoteStatisticsContext* context,
                                                                   uint32_t uid)
    : context_(context), uid_(uid) {}

int32_t RemoteAudioTrackStatisticsHelper::receivedBitrate(uint32_t packets, int64_t bytes, int64_t elapsed_ms,
                                                          std::optional<int> header) {
  int32_t rate = 0;
  // Counters that went backwards (a new stream) re-base without a rate.
  if (last_packets_ <= packets && last_bytes_ <= bytes) {
    int64_t overhead = 0;
    if (header) {
      const int64_t delta_packets = static_cast<int64_t>(packets - last_packets_);
      overhead = delta_packets * *header - delta_packets * kRtpHeaderBytes;
    }
    if (elapsed_ms > 0 && last_bytes_ > 0) {
      const int64_t total = (bytes - last_bytes_) + overhead;
      if (total > 0) {
        rate = static_cast<int32_t>(static_cast<double>(total) * 8.0 /
                                    static_cast<double>(elapsed_ms));
      }
    }
  }
  last_packets_ = packets;
  last_bytes_ = bytes;
  return rate;
}

void RemoteAudioTrackStatisticsHelper::fillRemoteStatistics(const RemoteReceiveStats& in,
                                                            rtc::RemoteAudioTrackStatistics& out) {
  fillRemoteStatisticsAt(in, out, moment());
}

RemoteStatisticsMoment RemoteAudioTrackStatisticsHelper::moment() const {
  RemoteStatisticsMoment m;
  m.now_ms = nowMs();
  if (context_ != nullptr) {
    m.packet_header_size = context_->packetHeaderSize();
    m.frozen_type_in_api = context_->frozenTypeInApi();
  }
  return m;
}

void RemoteAudioTrackStatisticsHelper::fillRemoteStatisticsAt(const RemoteReceiveStats& in,
                                                              rtc::RemoteAudioTrackStatistics& out,
                                                              const RemoteStatisticsMoment& moment) {
  const int64_t now = moment.now_ms;
  out.uid = uid_;
  out.quality = remoteAudioQuality(in.expand_rate);
  out.network_delay = 0;
  if (context_ != nullptr) {
    if (const std::optional<uint16_t> delay = context_->transportDelay(uid_)) out.network_delay = *delay;
  }
  out.jitter_buffer_ms = static_cast<int32_t>(in.jitter_buffer_ms);
  out.loss_rate = percentOf(in.expand_rate);
  out.channels = in.decoder_channels;
  out.sample_rate = in.decoder_sample_rate;
  out.received_bitrate =
      receivedBitrate(in.packets_rcvd, in.bytes_rcvd, now - last_conversion_ms_, moment.packet_header_size);

  const bool count_200 = moment.frozen_type_in_api == 1;
  total_frozen_ms_ += count_200 ? in.frozen_time_200_ms : in.frozen_time_80_ms;
  out.total_frozen_time = static_cast<int32_t>(total_frozen_ms_);
  const uint64_t active = muted_time_.activeDurationAt(now);
  out.frozen_rate = active == 0 ? 0
                                : static_cast<int32_t>(static_cast<uint64_t>(total_frozen_ms_) *
                                                       100u / active);

  out.received_bytes = in.bytes_rcvd;
  out.rx_value_1 = in.neteq_stat_g;
  out.rx_counter_1 = in.neteq_count_a;
  out.rx_counter_2 = in.neteq_count_b;
  out.rx_value_2 = in.neteq_stat_f;
  out.window_first = in.seq_first;
  out.window_last = in.seq_last;
  out.audio_level = in.audio_level;
  out.playout_delay = in.neteq_stat_h;
  out.jitter_stat_1 = in.neteq_stat_a;
  out.jitter_stat_2 = in.neteq_stat_b;
  out.jitter_stat_3 = in.neteq_stat_c;
  out.jitter_stat_4 = in.neteq_stat_d;
  out.jitter_stat_5 = in.neteq_stat_e;
  out.jitter_buffer_preferred_ms = static_cast<int32_t>(in.jitter_buffer_preferred_ms);
  out.accelerate_rate = static_cast<uint16_t>(percentOf(in.accelerate_rate));
  out.preemptive_expand_rate = static_cast<uint16_t>(percentOf(in.preemptive_expand_rate));
  out.frozen_cnt_80_ms = static_cast<uint16_t>(in.frozen_cnt_80_ms);
  out.frozen_time_80_ms = static_cast<uint16_t>(in.frozen_time_80_ms);
  out.frozen_cnt_200_ms = static_cast<uint16_t>(in.frozen_cnt_200_ms);
  out.frozen_time_200_ms = static_cast<uint16_t>(in.frozen_time_200_ms);
  out.delay_estimate_ms = static_cast<int32_t>(in.delay_estimate_ms);
  out.mos_value = in.mos_value;
  out.mos_aux_1 = in.mos_aux_a;
  out.mos_aux_2 = in.mos_aux_b;
  out.rx_value_3 = in.quality_aux_a;
  out.rx_value_4 = in.quality_aux_b;
  out.e2e_delay_ms = in.e2e_delay_ms;
  out.low_mos = in.mos_value <= kLowMosThreshold ? 1 : 0;
  out.low_mos_reason = (out.low_mos != 0 && context_ != nullptr) ? context_->qualityReason() : 0;
  last_conversion_ms_ = now;
}

}  // namespace zorva::audio
