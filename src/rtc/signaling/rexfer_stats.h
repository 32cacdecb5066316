// Traffic and resend statistics of one multipath edge link: per-stream
// packet meters, resend and control rates computed every two seconds, and
// the loss figures of the link statistics filled after every pong.
//
// Main queue only (timer, stream callbacks, pongs); no locks.
#ifndef ZP_RTC_SIGNALING_REXFER_STATS_H
#define ZP_RTC_SIGNALING_REXFER_STATS_H

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "rtc/signaling/stream_traffic_meter.h"
#include "rtc/signaling/vos_link_stats.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::rtc {

struct LinkStatsRecord;
namespace protocol {
class VosPong1;
}

class RexferStats {
 public:
  static constexpr uint32_t kReportPeriodMs = 2000;
  // A report needs at least this much time since the last one, µs.
  static constexpr int64_t kMinReportSpanUs = 1000000;

  // Microseconds of the link's platform clock.
  using Clock = std::function<int64_t()>;

  // `clock` empty: the process clock (xpal_tick_ns / 1000). The report timer
  // runs on the calling (main) queue for the object's whole life.
  RexferStats(int32_t channelIndex, Clock clock = {});
  ~RexferStats();
  RexferStats(const RexferStats&) = delete;
  RexferStats& operator=(const RexferStats&) = delete;

  // A new session: video and audio meters, their snapshots and every user
  // meter back to zero. The control meter and its snapshot keep their
  // counts so that the control rate stays continuous.
  void reset();
  // The received-media meter of a remote user, made (zeroed) when absent.
  // The reference stays valid until removeMeter of that uid or the end.
  StreamTrafficMeter& meterFor(uint32_t uid);
  void removeMeter(uint32_t uid);
  // Fills the four traffic entries of `linkStats` from the server's packet
  // counts in `pong` and the local ones; nothing with a null record.
  void onPong(const protocol::VosPong1& pong, LinkStatsRecord* linkStats);

  // The periodic report; public for the owner and tests.
  void onReportTimer();

  StreamTrafficMeter& videoMeter() { return videoMeter_; }
  StreamTrafficMeter& audioMeter() { return audioMeter_; }
  StreamTrafficMeter& controlMeter() { return controlMeter_; }
  uint32_t audioResendKbps() const { return audioResendKbps_; }
  uint32_t videoResendKbps() const { return videoResendKbps_; }
  uint32_t controlKbps() const { return controlKbps_; }
  int64_t lastReportTime() const { return lastReportTime_; }
  size_t userMeterCount() const { return userMeters_.size(); }
  // Resent bytes of video and audio plus control bytes sent, for the
  // bandwidth estimator.
  uint64_t overheadBytes() const {
    return videoMeter_.resentBytes + audioMeter_.resentBytes + controlMeter_.sentBytes;
  }

 private:
  int64_t now() const;

  Clock clock_;
  int32_t channelIndex_;
  std::unique_ptr<base::XpalTimer> reportTimer_;
  int64_t lastReportTime_ = 0;
  StreamTrafficMeter videoMeter_;
  StreamTrafficMeter audioMeter_;
  std::map<uint32_t, StreamTrafficMeter> userMeters_;
  StreamTrafficMeter controlMeter_;
  StreamTrafficCounters videoSnapshot_;
  StreamTrafficCounters audioSnapshot_;
  StreamTrafficCounters controlSnapshot_;
  TrafficMeter audioUp_;
  TrafficMeter audioDown_;
  TrafficMeter videoUp_;
  TrafficMeter videoDown_;
  uint32_t audioResendKbps_ = 0;
  uint32_t videoResendKbps_ = 0;
  uint32_t controlKbps_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_SIGNALING_REXFER_STATS_H
