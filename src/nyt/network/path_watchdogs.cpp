/*
 * Turns a path's raw counters and timestamps into rates and state decisions, with PathStats as the
 * shared record. UpdateRates fills the rates that FeedbackSourceOf later hands to the feedback
 * scheduler, and asks that same scheduler whether the peer's own figures have gone stale. The
 * transit time prediction is stored in the record before the bandwidth limit detector reads it
 * back. The watchdogs and detectors keep their timestamps between calls, so callers must pass
 * times in µs from one clock that does not run backwards.
 */
#include "nyt/network/path_watchdogs.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>
#include <vector>

#include "nyt/network/path_stats.h"
#include "nyt/network/rtt_stats.h"

namespace zorva::nyt {
namespace {

// Unsigned subtraction keeps the difference right across one counter wrap, and widening to 64 bits
// before the multiplication leaves room for the largest difference. 25000 bytes in 200000 µs give
// 1000000 bit/s.
int64_t WatchdogBitRate(uint32_t current, uint32_t previous, int64_t interval) {
  if (interval <= 0) return 0;
  const uint32_t d = current - previous;
  return static_cast<int64_t>(d) * 8000000 / interval;
}

// The interval is cut to whole milliseconds first, so 1999 µs count as 1 ms. 30 packets in 200000
// µs give 30000 / 200 = 150 per second.
uint32_t WatchdogPacketRate(uint32_t current, uint32_t previous, int64_t interval) {
  const int64_t ms = interval / 1000;
  if (ms <= 0) return 0;
  const uint32_t d = (current - previous) * 1000u;
  return static_cast<uint32_t>(d / static_cast<uint64_t>(ms));
}

// Weighs the old value 0.7 and the new rate 0.3, rounding each part on its own: 1000 followed by
// 2000 gives 700 + 600 = 1300. A figure that starts at 0 therefore shows only 30% of its first
// rate.
int64_t WatchdogSmoothed(int64_t old_smoothed, int64_t rate) {
  const int64_t s = std::llround(0.7 * static_cast<double>(old_smoothed)) + std::llround(0.3 * static_cast<double>(rate));
  return std::max<int64_t>(0, s);
}

// Unlike the plain counters, the bytes here restart from zero at each update, so no previous copy
// is needed. A stream that carried nothing during the interval loses its entry, and its last rate
// with it.
void WatchdogRateInPlace(SmallMap<StreamTraffic>& map, int64_t interval) {
  // Erasing while walking would break the walk: idle keys are taken first.
  std::vector<uint16_t> idle;
  map.ForEach([&](SmallMap<StreamTraffic>::Entry& e) {
    if (e.second.bytes == 0) {
      idle.push_back(e.first);
      return;
    }
    e.second.rate = interval > 0 ? static_cast<int64_t>(e.second.bytes) * 8000000 / interval : 0;
    e.second.bytes = 0;
  });
  for (uint16_t key : idle) map.erase(key);
}

}  // namespace

// Must run once per interval: a second call without new traffic would empty the stream maps and
// smooth the same rates in again.
void UpdateRates(PathStats& c, const PathStats& p, int64_t interval, int64_t now,
                 const CongestionFeedbackScheduler* feedback) {
  auto bits = [interval](uint32_t cur, uint32_t prev) { return WatchdogBitRate(cur, prev, interval); };
  c.received_bitrate = bits(c.bytes_received, p.bytes_received);
  c.processed_bitrate = bits(c.bytes_processed, p.bytes_processed);
  c.retransmittable_received_bitrate = bits(c.retransmittable_bytes_received, p.retransmittable_bytes_received);
  c.ack_received_bitrate = bits(c.ack_bytes_received, p.ack_bytes_received);
  c.padding_received_bitrate = bits(c.padding_bytes_received, p.padding_bytes_received);
  c.acked_bitrate = bits(c.bytes_acked, p.bytes_acked);
  c.sent_bitrate = bits(c.bytes_sent, p.bytes_sent);
  c.retransmittable_sent_bitrate = bits(c.retransmittable_bytes_sent, p.retransmittable_bytes_sent);
  c.ack_sent_bitrate = bits(c.ack_bytes_sent, p.ack_bytes_sent);
  c.padding_sent_bitrate = bits(c.padding_bytes_sent, p.padding_bytes_sent);
  c.reinjected_sent_bitrate = bits(c.reinjected_bytes_sent, p.reinjected_bytes_sent);
  c.overhead_sent_bitrate = bits(c.overhead_bytes_sent, p.overhead_bytes_sent);

  c.source_stream_bitrate = bits(c.source_stream_bytes_sent, p.source_stream_bytes_sent);
  c.fec_stream_bitrate = bits(c.fec_stream_bytes_sent, p.fec_stream_bytes_sent);
  c.retransmitted_stream_bitrate = bits(c.retransmitted_stream_bytes_sent, p.retransmitted_stream_bytes_sent);
  // Smoothing reads the raw rates stored just above and the smoothed values left in the record by
  // the previous update, so it has to follow them.
  c.smoothed_source_stream_bitrate = WatchdogSmoothed(c.smoothed_source_stream_bitrate, c.source_stream_bitrate);
  c.smoothed_fec_stream_bitrate = WatchdogSmoothed(c.smoothed_fec_stream_bitrate, c.fec_stream_bitrate);
  c.smoothed_retransmitted_stream_bitrate =
      WatchdogSmoothed(c.smoothed_retransmitted_stream_bitrate, c.retransmitted_stream_bitrate);

  c.stream_offered_bitrate = bits(c.stream_bytes_offered, p.stream_bytes_offered);
  c.stream_sent_bitrate = bits(c.stream_bytes_sent, p.stream_bytes_sent);
  c.queued_bitrate = bits(c.bytes_queued, p.bytes_queued);
  c.queued_sent_bitrate = bits(c.queued_bytes_sent, p.queued_bytes_sent);

  for (int i = 0; i < PathStats::kControlSlots; ++i) {
    c.control_sent_bitrate[i] = bits(c.control_bytes_sent[i], p.control_bytes_sent[i]);
    c.control_received_bitrate[i] = bits(c.control_bytes_received[i], p.control_bytes_received[i]);
  }

  auto packets = [interval](uint32_t cur, uint32_t prev) { return WatchdogPacketRate(cur, prev, interval); };
  c.received_pps = packets(c.packets_received, p.packets_received);
  c.processed_pps = packets(c.packets_processed, p.packets_processed);
  c.sent_pps = packets(c.packets_sent, p.packets_sent);
  c.startup_sent_pps = packets(c.startup_packets_sent, p.startup_packets_sent);
  c.retransmittable_received_pps = packets(c.retransmittable_packets_received, p.retransmittable_packets_received);
  c.retransmittable_sent_pps = packets(c.retransmittable_packets_sent, p.retransmittable_packets_sent);
  c.fast_path_sent_pps = packets(c.fast_path_packets_sent, p.fast_path_packets_sent);
  c.ack_blocks_received_pps = packets(c.ack_blocks_received, p.ack_blocks_received);

  WatchdogRateInPlace(c.stream_sent, interval);
  WatchdogRateInPlace(c.stream_received, interval);

  // Checked on each update, so stale peer figures stay cleared until a newer frame is accepted.
  if (feedback != nullptr && feedback->IsPeerFeedbackTimedOut(now)) ResetPeerFeedback(c, now);
}

// The largest received packet size and payload are kept as well as the queue time.
void ResetPeerFeedback(PathStats& stats, int64_t) {
  stats.peer_stream_rates.clear();
  stats.peer_bandwidth.reset();
  stats.peer_send_rate.reset();
  stats.peer_padding_rate.reset();
  stats.peer_loss_rate.reset();
  stats.peer_jitter.reset();
}

// Rates are those of the last UpdateRates call; a stream first seen since then is reported with
// rate 0. Jitter is the 95th percentile forward delay and is set only when that figure exists.
FeedbackSource FeedbackSourceOf(const PathStats& stats) {
  FeedbackSource source;
  source.loss_rate = stats.link_loss_ratio;
  source.bandwidth_estimate = Bandwidth::FromBitsPerSecond(stats.bandwidth_estimate);
  source.sent_rate = Bandwidth::FromBitsPerSecond(stats.sent_bitrate);
  if (stats.forward_delays.p95) source.jitter = TimeDelta::FromMilliseconds(*stats.forward_delays.p95);
  source.pending_stream_bytes = stats.queued_bytes;
  source.pacing_rate = Bandwidth::FromBitsPerSecond(stats.pacing_rate);
  stats.stream_sent.ForEach([&](const SmallMap<StreamTraffic>::Entry& e) { source.stream_rates[e.first] = e.second.rate; });
  return source;
}

// ---- FixedWindowCounter ----------------------------------------------------------

bool FixedWindowCounter::TryTake(int64_t now, uint32_t n) {
  // The comparison is strict, so a call exactly at the window's end still counts against the old
  // window. Windows open on demand at the time of a call, not on a fixed grid.
  if (window_start_ + interval_ < now) {
    window_start_ = now;
    remaining_ = allowed_;
  }
  // A refused call takes nothing, so a smaller request may still succeed in the same window.
  if (remaining_ < n) return false;
  remaining_ -= n;
  return true;
}

// ---- KeepAliveChecker ----------------------------------------------------------

KeepAliveChecker::KeepAliveChecker(Delegate* delegate, int64_t creation_time)
    : delegate_(delegate),
      last_receive_time_(creation_time),
      last_send_time_(creation_time),
      last_activity_time_(creation_time) {}

void KeepAliveChecker::Check(int64_t now, int64_t extension) {
  if (IsSet(ping_interval_) && now - last_send_time_ > ping_interval_) {
    const int64_t previous = last_send_time_;
    // The send time moves before the callback, so the next check does not ping again even if the
    // delegate sends nothing; the true silence is passed on as the elapsed time.
    last_send_time_ = now;
    delegate_->SendPing(now, extension, now - previous);
  }
  if (!IsSet(remote_timeout_)) return;
  int64_t deadline = last_receive_time_ + remote_timeout_;
  // With a 7 s timeout, a last receive at 10 s and an extension of 2 s, activity at 16 s moves the
  // deadline from 17 s to 19 s, because 17 < 16 + 2.
  if (deadline < last_activity_time_ + extension) deadline += extension;
  if (deadline < now) {
    // Restarting the receive time makes the timeout report again only after another full period of
    // silence, not on each following check.
    last_receive_time_ = now;
    delegate_->OnRemoteTimeout();
  }
}

void KeepAliveChecker::OnPacketSent(int64_t now, bool activity) {
  last_send_time_ = now;
  // Packets without activity, such as bare pings, postpone the next ping but neither extend the
  // remote timeout nor end low power mode.
  if (!activity) return;
  last_activity_time_ = now;
  // Taken outside low power mode too, because CheckIdle reads this window. In low power mode the
  // sixth activity packet of a one-second window is refused, and that ends the mode.
  const bool taken = activity_window_.TryTake(now, 1);
  if (low_power_ && !taken) {
    low_power_ = false;
    delegate_->ExitLowPowerMode(now, true);
  }
}

bool KeepAliveChecker::CheckIdle(int64_t now) {
  if (low_power_) return false;
  // A window with quota left counts idle time from its start, a used-up one from its end. With a
  // window opened at 10 s, two packets allow low power just after 11 s, five packets only after 12
  // s. Sparse activity thus counts as idle too.
  const int64_t start = activity_window_.window_start();
  const int64_t idle = activity_window_.remaining() > 0 ? std::max<int64_t>(now - start, 0)
                                                       : std::max<int64_t>(now - (start + activity_window_.interval()), 0);
  if (idle <= kIdleLimit) return false;
  low_power_ = true;
  return true;
}

// ---- CongestionFeedbackScheduler ---------------------------------------------------

CongestionFeedbackScheduler::CongestionFeedbackScheduler(const PathStats* source, Sink sink, int64_t creation_time)
    : source_(source),
      sink_(std::move(sink)),
      base_time_(creation_time),
      last_send_time_(creation_time),
      last_receive_time_(creation_time) {}

void CongestionFeedbackScheduler::OnTimer(int64_t now) {
  // Interval 0 and the largest value both mean off; returning here also keeps the largest value
  // out of the addition below, where it would overflow.
  if (!enabled_ || source_ == nullptr || interval_ == 0 || interval_ == INT64_MAX) return;
  // The extra 100 ms come on top of the interval: at the default 200 ms a frame goes out once more
  // than 300 ms have passed.
  if (now <= last_send_time_ + interval_ + 100000) return;
  last_send_time_ = now;
  if (!sink_) return;
  // Milliseconds since creation serve as the frame's sequence mark, which both the loss handler
  // and the receiver compare.
  last_sent_elapsed_ = static_cast<uint32_t>((now - base_time_) / 1000);
  sink_(now, CongestionFeedbackFrame::Create(FeedbackSourceOf(*source_), last_sent_elapsed_,
                                             PacketNumberIndexedQueue<int64_t>(-1)));
}

// Our own interval stands in for the peer's. The default 200 ms gives a limit of 400 ms, and 5 s
// gives 10 s, which is also the limit for longer or switched-off intervals.
bool CongestionFeedbackScheduler::IsPeerFeedbackTimedOut(int64_t now) const {
  const bool short_interval = interval_ != 0 && interval_ != INT64_MAX && interval_ <= 5000000;
  const int64_t limit = short_interval ? 2 * interval_ : 10000000;
  return last_receive_time_ + limit < now;
}

void CongestionFeedbackScheduler::OnFeedbackFrameLost(int64_t now, const CongestionFeedbackFrame& frame) {
  if (!enabled_ || !sink_ || now - last_send_time_ > 500000) return;
  // An older frame is dropped because a newer report has already been sent. Resending leaves the
  // send time alone, so repeated losses stop being answered 500 ms after the original send.
  if (frame.report_time_ms < last_sent_elapsed_) return;
  sink_(now, frame);
}

bool CongestionFeedbackScheduler::OnFeedbackReceived(int64_t now, const CongestionFeedbackFrame& frame) {
  // Duplicates and late frames are refused and do not refresh the receive time, so they cannot
  // hold off the feedback timeout.
  if (frame.report_time_ms <= largest_received_elapsed_) return false;
  largest_received_elapsed_ = frame.report_time_ms;
  last_receive_time_ = now;
  return true;
}

uint32_t CongestionFeedbackScheduler::FrameSize() const {
  const size_t entries = source_ != nullptr ? source_->stream_sent.size() : 0;
  return 20 + 4 * static_cast<uint32_t>(entries);
}

// ---- AckGapDetector ----------------------------------------------------------------

void AckGapDetector::OnAck(int64_t now, uint32_t in_flight, uint32_t window, int64_t rtt_excess) {
  if (!enabled_) return;
  ++window_acks_;
  if (window_start_ == 0) window_start_ = now;
  // With nothing in flight no acknowledgement was due, so the gap becomes 0 and an idle period is
  // not taken for a stall.
  if (in_flight == 0 || last_ack_time_ == 0) last_ack_time_ = now;
  const int64_t gap = now - last_ack_time_;

  const int64_t s = smoothed_gap_;
  const int64_t flight_gap = std::llabs(static_cast<int64_t>(in_flight) - static_cast<int64_t>(window));
  // Needs a gap over 50 ms, an RTT at least 60 ms above its smoothed value, and a gap far beyond
  // the usual one. With a usual gap of 5 ms, 60 ms is enough only if the bytes in flight are
  // within 1000 of the window, while 110 ms is enough at any fill.
  const bool stall = s >= 0 && gap > 50000 && rtt_excess > 60000 &&
                     (gap > s + 150000 || (gap > 100000 && gap > 10 * s) || (gap > 9 * s && flight_gap < 1000));
  if (stall) {
    // Taking the larger state keeps a confirmed detection confirmed when another stall follows.
    state_ = std::max<uint8_t>(state_, kSuspected);
    detection_time_ = now;
  } else if (detection_time_ == 0 || now - detection_time_ > 500000) {
    state_ = kNone;
    detection_time_ = 0;
  } else if (state_ == kSuspected) {
    const double average = average_acks_;
    const double acks = window_acks_;
    // Compares the acknowledgements of the current window with the calm average. For an average of
    // 4, 12 confirm the burst, or 10 when less than a fifth of the congestion window is in flight.
    const bool burst = (acks > static_cast<double>(static_cast<int64_t>(2 * average)) && acks > average + 7) ||
                       (acks > average + 5 && in_flight < window / 5);
    if (burst) {
      state_ = kConfirmed;
      detection_time_ = now;
    }
  }

  if (smoothed_gap_ < 0) {
    smoothed_gap_ = gap;
  } else if (state_ == kNone && gap > 0) {
    smoothed_gap_ = std::llround(0.7 * static_cast<double>(smoothed_gap_)) + std::llround(0.3 * static_cast<double>(gap));
  }

  // Each count covers a little over 50 ms. It restarts in any state, but only calm windows feed
  // the average.
  if (now - window_start_ > 50000) {
    if (state_ == kNone) {
      average_acks_ = average_acks_ < 0 ? static_cast<float>(window_acks_)
                                        : 0.3f * static_cast<float>(window_acks_) + 0.7f * average_acks_;
    }
    window_acks_ = 0;
    window_start_ = now;
  }
  last_ack_time_ = now;
}

// ---- BandwidthLimitDetector ------------------------------------------------------------

void BandwidthLimitDetector::Update(int64_t now, int64_t bandwidth_estimate, bool in_slow_start, const PathStats& stats,
                                    const RttStats& rtt) {
  if (!enabled_) return;
  // Missing forward delay figures count as calm, so the jitter divergence alone decides then.
  const bool calm = stats.loss_differentiation_figure < 16 &&
                    (!stats.forward_delays.p95.has_value() || *stats.forward_delays.p95 <= 50);
  // When a bandwidth bound is set, an estimate below it rules this out even if the RTT sits close
  // to its minimum.
  const bool rtt_near_min = rtt.windowed_min_rtt() + 40000 >= rtt.smoothed_rtt() &&
                            (bandwidth_bound_ == INT64_MAX || bandwidth_estimate >= bandwidth_bound_);
  if (stats.predicted_transit_time >= 40001 && !in_slow_start && !rtt_near_min && !calm) {
    // Each new hit restarts the age and falls back to suspected, so confirmation comes only more
    // than 1 s after the last hit.
    detection_time_ = now;
    state_ = kSuspected;
    return;
  }
  if (detection_time_ <= 0) return;
  const bool lossy = stats.link_loss_ratio.has_value() && *stats.link_loss_ratio >= 0.05f;
  const int64_t age = now - detection_time_;
  // For a last hit at 10 s, the state is confirmed after 11 s and clears after 12 s at 2% loss. At
  // 8% loss it clears after 13 s at the earliest, and only once the predicted transit time is
  // below 30 ms.
  if ((age > 2000000 && !lossy) || (age > 3000000 && lossy && stats.predicted_transit_time <= 29999)) {
    detection_time_ = 0;
    state_ = kNone;
  } else if (age > 1000000) {
    state_ = kConfirmed;
  }
}

// ---- PathStats -----------------------------------------------------------------------

const PathStats& EmptyPathStats() {
  static const PathStats empty;
  return empty;
}

void UpdatePredictedTransitTime(PathStats& stats, int64_t now, int64_t bandwidth_estimate, int64_t pacing_rate,
                                BandwidthLimitDetector* detector, bool in_slow_start, const RttStats& rtt) {
  stats.bandwidth_estimate = bandwidth_estimate;
  stats.pacing_rate = pacing_rate;
  // Time to drain the queue at the estimated bandwidth: 100000 bytes at 8 Mbit/s take 100000 µs.
  // Without an estimate it is 0.
  const int64_t transit =
      bandwidth_estimate > 0 ? static_cast<int64_t>(stats.queued_bytes) * 8 * 1000000 / bandwidth_estimate : 0;
  const int64_t s = stats.predicted_transit_time;
  // Rises fast and falls slowly: from 40000, a transit of 100000 gives 70000, and a following 0
  // gives only 68600. Calls within 10 ms of the previous one are skipped unless the transit
  // exceeds the smoothed value by more than 15 ms.
  if (now - stats.transit_time_update_time > 10000 || transit > s + 15000) {
    const double sd = static_cast<double>(s), td = static_cast<double>(transit);
    stats.predicted_transit_time = transit > s ? std::llround(0.5 * sd) + std::llround(0.5 * td)
                                               : std::llround(0.98 * sd) + std::llround(0.02 * td);
  }
  stats.transit_time_update_time = now;
  // On this return the two published flags keep their earlier values.
  if (detector == nullptr || !stats.link_figure_present || !stats.link_loss_ratio.has_value()) return;
  detector->Update(now, bandwidth_estimate, in_slow_start, stats, rtt);
  stats.bw_in_limit = detector->state() > 0;
  stats.bandwidth_limit_suspected = detector->state() == BandwidthLimitDetector::kSuspected;
}

}  // namespace zorva::nyt
