// Spaces a path's packets at its sender's pacing rate: after each packet the
// ideal next send time moves on by the packet's transfer time at that rate.
// Lets a burst through unpaced when the path leaves quiescence, enforces a
// minimum rate, can be forced to a fixed rate or to a bandwidth probe's rate
// and can grant a time allowance during which the window does not block.
#ifndef ZP_NYT_CONGESTION_PACING_SENDER_H
#define ZP_NYT_CONGESTION_PACING_SENDER_H

#include <cstdint>

#include "nyt/base/units.h"
#include "nyt/network/send_interfaces.h"

namespace zorva::nyt {

class SendAlgorithm;

class PacingSender : public SendPacer {
 public:
  static constexpr int64_t kMaxGranularity = 10000;  // µs

  // The path passes 1000 µs, 10 packets and 50000 bit/s.
  PacingSender(int64_t granularity, uint32_t initial_burst_packets, Bandwidth min_pacing_rate);

  // The path's current sender; borrowed, outlives its use here.
  void set_sender(SendAlgorithm* sender) { sender_ = sender; }
  // Switching to a new value re-arms the burst and clears the schedule and
  // the allowance; the same value again changes nothing.
  void SetEnabled(bool enabled);
  bool enabled() const { return enabled_; }
  // Ignored for INT64_MAX and negative values; at most kMaxGranularity.
  void SetPacingGranularity(int64_t granularity);
  void set_initial_burst_packets(uint32_t packets) { initial_burst_packets_ = packets; }
  void set_burst_left(uint32_t packets) { burst_left_ = packets; }
  void set_min_pacing_rate(Bandwidth rate) { min_pacing_rate_ = rate; }
  void set_max_source(Bandwidth rate) { max_source_ = rate; }
  // 0: none; INT64_MAX counts as set for the sending decisions.
  void set_fixed_pacing_rate(Bandwidth rate) { fixed_pacing_rate_ = rate; }
  // µs; 0: none.
  void set_send_allowance(int64_t allowance) { send_allowance_ = allowance; }
  // The rate of the bandwidth probe running on the path; while set (not 0)
  // and pacing is on, packets leave at this rate whatever the sender's own
  // rate, so that the probe's clusters go out at the rate they measure.
  void set_probe_rate(Bandwidth rate) { probe_rate_ = rate; }
  Bandwidth probe_rate() const { return probe_rate_; }

  void OnPacketSent(int64_t sent_time, uint32_t bytes_in_flight, uint32_t bytes, bool has_retransmittable_data);
  // SendPacer: µs until the packet may leave; INT64_MAX blocked.
  int64_t TimeUntilSend(int64_t now, uint32_t bytes_in_flight, bool has_retransmittable_data) override;
  Bandwidth PacingRate() const;

  int64_t granularity() const { return granularity_; }
  uint32_t burst_left() const { return burst_left_; }
  int64_t next_send_time() const { return next_send_time_; }
  int64_t send_allowance_deadline() const { return send_allowance_deadline_; }

 private:
  bool HasFixedRate() const { return fixed_pacing_rate_.ToBitsPerSecond() != 0; }
  int64_t PacingDelay(int64_t now) const;

  SendAlgorithm* sender_ = nullptr;
  int64_t granularity_;
  uint32_t initial_burst_packets_;
  uint32_t burst_left_;
  int64_t next_send_time_ = 0;
  Bandwidth min_pacing_rate_;
  Bandwidth max_source_ = Bandwidth::Infinite();
  int64_t send_allowance_ = 0;
  int64_t send_allowance_deadline_ = 0;
  Bandwidth fixed_pacing_rate_ = Bandwidth::Zero();
  Bandwidth probe_rate_ = Bandwidth::Zero();
  bool window_open_ = false;
  bool enabled_ = false;
};

}  // namespace zorva::nyt

#endif  // ZP_NYT_CONGESTION_PACING_SENDER_H
