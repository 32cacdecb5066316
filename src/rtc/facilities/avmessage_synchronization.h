// Lines up the messages of a data channel synchronised with media with the
// sender's audio or video: measures how far the messages run ahead of or
// behind the media and moves one of two delay targets per step, by at most
// 80 ms, until they meet.
//
// No lock: the local user calls it on the main queue.
#ifndef ZP_RTC_FACILITIES_AVMESSAGE_SYNCHRONIZATION_H
#define ZP_RTC_FACILITIES_AVMESSAGE_SYNCHRONIZATION_H

#include <cstdint>
#include <string>

#include "rtc/data_channel/data_sync_info.h"
#include "webrtc/modules/rtp_rtcp/rtp_to_ntp_estimator.h"

namespace zorva::rtc {

// A fresh look at both streams, taken by the local user.
struct AvSyncMeasurements {
  bool avValid = false;           // the audio/video half holds data
  int64_t avReceiveTime = 0;      // arrival (ms) of the newest audio/video packet
  uint32_t avRtpTimestamp = 0;    // its RTP timestamp
  int64_t avGlobalNtp = 0;        // global NTP time (ms); usable only above 0
  uint32_t srNtpSeconds = 0;      // the stream's newest RTCP sender report
  uint32_t srNtpFraction = 0;
  uint32_t srRtpTimestamp = 0;
  int32_t avDelay = 0;            // current delay of the audio/video stream (ms)
  DataSyncInfo message;
};

class AvMessageSync {
 public:
  static constexpr int32_t kMaxDelayMs = 10000;
  static constexpr int32_t kMaxChangeMs = 80;
  static constexpr int32_t kMinDiffMs = 30;

  AvMessageSync(std::string userId, int32_t channelId, int32_t avStreamId, bool isAudio);

  // How far (ms) the messages run behind the audio/video (positive) or ahead
  // (negative), from capture times on the sender's clock (or the global NTP
  // times with `useGlobalNtp`). False with nothing new to compare, without
  // a sender-report fit, or when the value lies outside ±10000 (it is still
  // written then).
  bool ComputeRelativeDelay(bool useGlobalNtp, int32_t* relativeDelay, AvSyncMeasurements measurements);
  // One step towards lining up. `*messageDelay` holds the current message
  // delay and receives the message target; `*avTarget` receives the
  // audio/video target. False while the filtered difference is below 30 ms.
  bool ComputeDelays(int32_t relativeDelay, int32_t avDelay, int32_t* avTarget, int32_t* messageDelay);
  // The NTP time (ms) of an audio/video RTP timestamp; 0 without a fit.
  int64_t estimateNtpMs(uint32_t rtpTimestamp) const;

  int32_t avStreamId() const { return av_stream_id_; }
  bool isAudio() const { return is_audio_; }

 private:
  int32_t message_extra_delay_ = 0;
  int32_t message_last_delay_ = 0;
  int32_t av_extra_delay_ = 0;
  int32_t av_last_delay_ = 0;
  const std::string user_id_;
  const int32_t channel_id_;
  int64_t last_message_receive_time_ = 0;
  int64_t last_av_receive_time_ = 0;
  const int32_t av_stream_id_;
  const bool is_audio_;
  webrtc::RtpToNtpEstimator rtp_to_ntp_;
  int64_t av_receive_time_ = 0;
  uint32_t av_rtp_timestamp_ = 0;
  int64_t av_global_ntp_ = 0;
  const int32_t base_target_delay_ = 0;
  int32_t avg_diff_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_FACILITIES_AVMESSAGE_SYNCHRONIZATION_H
