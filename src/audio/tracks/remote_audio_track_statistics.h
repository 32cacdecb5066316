// The remote audio statistics of one user: the voice engine's receive
// statistics as the remote track reads them, the call's answers the
// conversion needs, and the helper that turns the former into the public
// RemoteAudioTrackStatistics (received bitrate, quality step, total frozen
// time and the frozen rate over the time the user was not muted).
//
// Threading: no lock. The stream manager (mute and subscription changes) and
// the remote track (conversions) call from their own main-queue tasks, which
// never overlap.
#ifndef ZP_AUDIO_TRACKS_REMOTE_AUDIO_TRACK_STATISTICS_H
#define ZP_AUDIO_TRACKS_REMOTE_AUDIO_TRACK_STATISTICS_H

#include <cstdint>
#include <optional>

#include "zorva/audio_track.h"

namespace zorva::audio {

// One poll of a receive stream. The frozen times are amounts of the last
// report interval, not totals.
struct RemoteReceiveStats {
  int64_t bytes_rcvd = 0;
  uint32_t packets_rcvd = 0;
  uint32_t jitter_buffer_ms = 0;
  uint32_t jitter_buffer_preferred_ms = 0;
  int32_t neteq_stat_a = 0;
  int32_t neteq_stat_b = 0;
  int32_t neteq_stat_c = 0;
  int32_t neteq_stat_d = 0;
  int32_t neteq_stat_e = 0;
  uint32_t delay_estimate_ms = 0;
  int32_t audio_level = 0;
  uint64_t neteq_count_a = 0;
  uint64_t neteq_count_b = 0;
  int32_t neteq_stat_f = 0;
  // Fractions of 1.
  float expand_rate = 0.0f;
  float accelerate_rate = 0.0f;
  float preemptive_expand_rate = 0.0f;
  int32_t decoder_channels = 0;
  int32_t decoder_sample_rate = 0;
  uint16_t seq_first = 0xFFFF;
  uint16_t seq_last = 0;
  int32_t neteq_stat_g = 0;
  int32_t neteq_stat_h = 0;
  int16_t frozen_cnt_80_ms = 0;
  int16_t frozen_time_80_ms = 0;
  int16_t frozen_cnt_200_ms = 0;
  int16_t frozen_time_200_ms = 0;
  uint16_t mos_value = 0;
  uint16_t mos_aux_a = 0;
  uint16_t mos_aux_b = 0;
  int32_t quality_aux_a = -1;
  uint16_t quality_aux_b = 0;
  int32_t e2e_delay_ms = 0;
  // Whether playout is frozen now.
  bool frozen = false;
};

// What the conversion asks of the call the user is in. Implemented by the
// connection layer; each answer may be absent.
class IRemoteStatisticsContext {
 public:
  virtual ~IRemoteStatisticsContext() = default;
  // The transport delay of `uid` (ms); none when the peers do not know it.
  virtual std::optional<uint16_t> transportDelay(uint32_t uid) = 0;
  // The per-packet header size of the call's transport (20 or 64 bytes);
  // none without a call manager.
  virtual std::optional<int> packetHeaderSize() = 0;
  // The call's current quality-reason bits.
  virtual int qualityReason() = 0;
  // "che.audio.frozen_type_in_api": 1 counts the 200 ms freezes, anything
  // else the 80 ms ones.
  virtual int frozenTypeInApi() = 0;
};

// What a conversion reads of its time and of its call: a caller that
// converts many users at one time reads it once for all of them.
struct RemoteStatisticsMoment {
  int64_t now_ms = 0;  // the monotonic clock
  std::optional<int> packet_header_size;
  int frozen_type_in_api = 0;
};

// The time a remote user was not muted since the tracker was made.
class MutedTimeTracker {
 public:
  // Starts at the monotonic clock's now.
  MutedTimeTracker();
  virtual ~MutedTimeTracker() = default;

  // ms; a muted span that is still running stops the clock at its start.
  virtual uint64_t activeDuration() const;
  // The same at `now_ms`, for a caller that has read the clock already.
  uint64_t activeDurationAt(int64_t now_ms) const;
  // Repeating the same value changes nothing.
  void setRemoteMuted(bool muted);
  void setSubscribed(bool subscribed) { subscribed_ = subscribed; }
  bool subscribed() const { return subscribed_; }

 private:
  int64_t start_ms_ = 0;
  int64_t muted_since_ms_ = 0;  // 0: not muted
  int64_t muted_total_ms_ = 0;
  bool remote_muted_ = false;
  bool subscribed_ = true;
};

class RemoteAudioTrackStatisticsHelper {
 public:
  // `context` is borrowed and outlives the helper; null answers nothing.
  RemoteAudioTrackStatisticsHelper(IRemoteStatisticsContext* context, uint32_t uid);
  virtual ~RemoteAudioTrackStatisticsHelper() = default;

  void setRemoteMuted(bool muted) { muted_time_.setRemoteMuted(muted); }
  void setSubscribed(bool subscribed) { muted_time_.setSubscribed(subscribed); }
  // Writes every field it derives or copies; peer_total_time and
  // peer_elapsed_time are left as they are.
  void fillRemoteStatistics(const RemoteReceiveStats& in, rtc::RemoteAudioTrackStatistics& out);
  // The same at a moment the caller read.
  void fillRemoteStatisticsAt(const RemoteReceiveStats& in, rtc::RemoteAudioTrackStatistics& out,
                              const RemoteStatisticsMoment& moment);
  // Now, with the context's answers.
  RemoteStatisticsMoment moment() const;

  uint32_t uid() const { return uid_; }
  int64_t totalFrozenTimeMs() const { return total_frozen_ms_; }

 private:
  int32_t receivedBitrate(uint32_t packets, int64_t bytes, int64_t elapsed_ms, std::optional<int> header);

  IRemoteStatisticsContext* const context_;
  const uint32_t uid_;
  int64_t total_frozen_ms_ = 0;
  MutedTimeTracker muted_time_;
  int64_t last_bytes_ = 0;
  uint32_t last_packets_ = 0;
  int64_t last_conversion_ms_ = 0;
};

// 1 (< 5 %) .. 5 (> 20 %) from the expand rate truncated to whole percent.
int remoteAudioQuality(float expand_rate);

}  // namespace zorva::audio

#endif  // ZP_AUDIO_TRACKS_REMOTE_AUDIO_TRACK_STATISTICS_H
