// The narrow views the send machinery takes of congestion control, pacing
// and loss detection, so that it works with any controller (and with test
// doubles) without knowing the controller's class.
#ifndef ZP_NYT_NETWORK_SEND_INTERFACES_H
#define ZP_NYT_NETWORK_SEND_INTERFACES_H

#include <cstdint>

namespace zorva::nyt {

// The pacer's answer for the next packet.
class SendPacer {
 public:
  virtual ~SendPacer() = default;
  // 0: send now; INT64_MAX: the congestion window forbids sending; else the
  // µs until the packet may leave.
  virtual int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool retransmittable) = 0;
};

// The loss detection's pending time threshold.
class LossTimeoutSource {
 public:
  virtual ~LossTimeoutSource() = default;
  // The loss time of the earliest packet still waiting; 0 when none.
  virtual int64_t GetLossTimeout(int64_t now) const = 0;
};

// A bandwidth estimate in bit/s, 0 when there is none.
class BandwidthSource {
 public:
  virtual ~BandwidthSource() = default;
  virtual int64_t BandwidthEstimate(int64_t now) const = 0;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_NETWORK_SEND_INTERFACES_H
