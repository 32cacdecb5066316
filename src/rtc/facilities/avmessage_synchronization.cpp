#include "rtc/facilities/avmessage_synchronization.h"

#include <algorithm>
#include <utility>

#include "webrtc/rtc_base/logging.h"

namespace zorva::rtc {

AvMessageSync::AvMessageSync(std::string userId, int32_t channelId, int32_t avStreamId, bool isAudio)
    : user_id_(std::move(userId)), channel_id_(channelId), av_stream_id_(avStreamId), is_audio_(isAudio) {}

int64_t AvMessageSync::estimateNtpMs(uint32_t rtpTimestamp) const {
  int64_t ntp_ms = 0;
  if (!rtp_to_ntp_.Estimate(rtpTimestamp, &ntp_ms)) return 0;
  return ntp_ms;
}

bool AvMessageSync::ComputeRelativeDelay(bool useGlobalNtp, int32_t* relativeDelay,
                                         AvSyncMeasurements measurements) {
  const DataSyncInfo& message = measurements.message;
  if (message.lastArrivalMs == last_message_receive_time_) {
    RTC_LOG(Verbose, "AVMS: end with ComputeRelativeDelay: no new message");
    return false;
  }
  last_message_receive_time_ = message.lastArrivalMs;
  if (!measurements.avValid) {
    RTC_LOG(Verbose, "AVMS: end with ComputeRelativeDelay: not av_info");
    return false;
  }
  av_rtp_timestamp_ = measurements.avRtpTimestamp;
  av_receive_time_ = measurements.avReceiveTime;
  av_global_ntp_ = measurements.avGlobalNtp;
  bool new_report = false;
  if (!rtp_to_ntp_.UpdateMeasurements(measurements.srNtpSeconds, measurements.srNtpFraction,
                                      measurements.srRtpTimestamp, &new_report)) {
    RTC_LOG(Verbose, "AVMS: end with ComputeRelativeDelay: not av_info");
    return false;
  }
  if (av_receive_time_ == last_av_receive_time_) {
    RTC_LOG(Verbose, "AVMS: end with ComputeRelativeDelay: no new a/v packet");
    return false;
  }
  last_av_receive_time_ = av_receive_time_;
  int64_t av_capture = 0;
  if (!rtp_to_ntp_.Estimate(av_rtp_timestamp_, &av_capture)) {
    RTC_LOG(Verbose, "AVMS: end with ComputeRelativeDelay: rtp to ntp");
    return false;
  }
  if (av_capture < 0) {
    RTC_LOG(Verbose, "AVMS: end with ComputeRelativeDelay: last capture time");
    return false;
  }
  RTC_LOG(Verbose, "AVMS: ComputeRelativeDelay: a/v last capture time ", static_cast<uint32_t>(av_capture),
          " message last capture time ", message.lastSenderTimestamp);
  const bool global_ntp_usable = message.extraSyncValue > 0 && av_global_ntp_ > 0;
  if (useGlobalNtp && !global_ntp_usable) {
    RTC_LOG(Verbose, "AVMS: end with ComputeRelativeDelay: use global ntp");
    return false;
  }
  // Both clocks are the sender's, in ms; 32-bit wrapping keeps the
  // difference right across a wrap of either.
  const uint32_t capture_diff =
      useGlobalNtp ? static_cast<uint32_t>(message.extraSyncValue) - static_cast<uint32_t>(av_global_ntp_)
                   : message.lastSenderTimestamp - static_cast<uint32_t>(av_capture);
  const uint32_t arrival_diff =
      static_cast<uint32_t>(message.lastArrivalMs) - static_cast<uint32_t>(av_receive_time_);
  const int32_t delay = static_cast<int32_t>(arrival_diff - capture_diff);
  *relativeDelay = delay;
  if (delay > kMaxDelayMs || delay < -kMaxDelayMs) {
    RTC_LOG(Verbose, "AVMS: end with ComputeRelativeDelay: delay too large");
    return false;
  }
  return true;
}

bool AvMessageSync::ComputeDelays(int32_t relativeDelay, int32_t avDelay, int32_t* avTarget,
                                  int32_t* messageDelay) {
  RTC_LOG(Verbose, "AVMS: a/v delay: ", avDelay, " current diff: ", relativeDelay, " for user ", user_id_,
          " for channel ", channel_id_);
  const int32_t base = base_target_delay_;
  // 64-bit sums: the inputs come from outside and may be anywhere in range.
  const int64_t sum = int64_t{relativeDelay} - avDelay + *messageDelay + 3 * int64_t{avg_diff_};
  avg_diff_ = static_cast<int32_t>(std::clamp<int64_t>(sum / 4, INT32_MIN, INT32_MAX));
  if (avg_diff_ < kMinDiffMs && avg_diff_ > -kMinDiffMs) {
    RTC_LOG(Verbose, "AVMS: end with ComputeDelays: delay diff too small");
    return false;
  }
  const int32_t diff = static_cast<int32_t>(std::clamp<int64_t>(sum / 8, -kMaxChangeMs, kMaxChangeMs));
  avg_diff_ = 0;

  if (diff > 0) {
    // The messages are late: take delay off them, or else add it to the media.
    if (message_extra_delay_ > base) {
      message_extra_delay_ -= diff;
      av_extra_delay_ = base;
    } else {
      const int64_t from = av_extra_delay_ != base ? av_extra_delay_ : avDelay;
      av_extra_delay_ = static_cast<int32_t>(std::clamp<int64_t>(from + diff, INT32_MIN, INT32_MAX));
      message_extra_delay_ = base;
    }
  } else {
    // The messages are early: take delay off the media, or else add it to them.
    if (av_extra_delay_ > base) {
      av_extra_delay_ += diff;
      message_extra_delay_ = base;
    } else {
      const int64_t from = message_extra_delay_ != base ? message_extra_delay_ : *messageDelay;
      message_extra_delay_ = static_cast<int32_t>(std::clamp<int64_t>(from - diff, INT32_MIN, INT32_MAX));
      av_extra_delay_ = base;
    }
  }
  message_extra_delay_ = std::max(message_extra_delay_, base);

  int32_t message_target = message_extra_delay_ > base ? message_extra_delay_ : message_last_delay_;
  message_target = std::min(std::max(message_target, message_extra_delay_), base + kMaxDelayMs);
  int32_t av_target = av_extra_delay_ > base ? av_extra_delay_ : av_last_delay_;
  av_target = std::min(std::max(av_target, av_extra_delay_), base + kMaxDelayMs);

  message_last_delay_ = message_target;
  av_last_delay_ = av_target;
  *avTarget = av_target;
  *messageDelay = message_target;
  return true;
}

}  // namespace zorva::rtc
