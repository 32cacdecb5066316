#include "nyt/network/stats_accumulator.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

namespace zorva::nyt {
namespace {

// The record's figures by how they are summed and averaged.
constexpr uint32_t PathStats::* kAccCounters[] = {
    &PathStats::stream_bytes_offered, &PathStats::stream_bytes_sent, &PathStats::startup_bytes_sent,
    &PathStats::bytes_sent, &PathStats::padding_bytes_sent, &PathStats::packets_sent,
    &PathStats::startup_packets_sent, &PathStats::retransmittable_packets_sent, &PathStats::ack_bytes_sent,
    &PathStats::fast_path_packets_sent, &PathStats::retransmittable_bytes_sent, &PathStats::reinjected_bytes_sent,
    &PathStats::overhead_bytes_sent, &PathStats::bytes_queued, &PathStats::queued_bytes_sent,
    &PathStats::source_stream_bytes_sent, &PathStats::fec_stream_bytes_sent,
    &PathStats::retransmitted_stream_bytes_sent, &PathStats::bytes_acked, &PathStats::bytes_received,
    &PathStats::padding_bytes_received, &PathStats::packets_received, &PathStats::retransmittable_packets_received,
    &PathStats::bytes_processed, &PathStats::packets_processed, &PathStats::ack_bytes_received,
    &PathStats::ack_blocks_received, &PathStats::retransmittable_bytes_received, &PathStats::queued_bytes,
    &PathStats::received_pps, &PathStats::processed_pps, &PathStats::sent_pps, &PathStats::startup_sent_pps,
    &PathStats::retransmittable_received_pps, &PathStats::retransmittable_sent_pps, &PathStats::fast_path_sent_pps,
    &PathStats::ack_blocks_received_pps, &PathStats::link_lost, &PathStats::link_spurious,
    &PathStats::link_oversized_lost, &PathStats::burst_length_most_frequent, &PathStats::burst_count_most_frequent,
    &PathStats::burst_length_longest, &PathStats::reorder_count, &PathStats::trendline_figure};

constexpr int64_t PathStats::* kAccRates[] = {
    &PathStats::bandwidth_estimate, &PathStats::pacing_rate, &PathStats::received_bitrate,
    &PathStats::processed_bitrate, &PathStats::retransmittable_received_bitrate, &PathStats::ack_received_bitrate,
    &PathStats::padding_received_bitrate, &PathStats::acked_bitrate, &PathStats::sent_bitrate,
    &PathStats::retransmittable_sent_bitrate, &PathStats::ack_sent_bitrate, &PathStats::padding_sent_bitrate,
    &PathStats::reinjected_sent_bitrate, &PathStats::overhead_sent_bitrate, &PathStats::source_stream_bitrate,
    &PathStats::fec_stream_bitrate, &PathStats::retransmitted_stream_bitrate,
    &PathStats::smoothed_source_stream_bitrate, &PathStats::smoothed_fec_stream_bitrate,
    &PathStats::smoothed_retransmitted_stream_bitrate, &PathStats::stream_offered_bitrate,
    &PathStats::stream_sent_bitrate, &PathStats::queued_bitrate, &PathStats::queued_sent_bitrate};

// Totals and delays: summed as they come, averaged by integer division.
constexpr int64_t PathStats::* kAccTotals[] = {
    &PathStats::smoothed_rtt_ms,        &PathStats::predicted_transit_time,   &PathStats::peer_ack_delay_ms,
    &PathStats::combined_delay_max_ms,  &PathStats::combined_delay_smoothed_ms, &PathStats::forward_p95_smoothed_ms,
    &PathStats::time_since_last_send,   &PathStats::time_since_last_receive};

constexpr float PathStats::* kAccFloats[] = {&PathStats::policing_loss_compensation, &PathStats::loss_rate,
                                            &PathStats::period_loss_rate, &PathStats::recent_reorder_ratio};

constexpr std::optional<int64_t> PathStats::* kAccOptionalRates[] = {
    &PathStats::peer_bandwidth, &PathStats::peer_send_rate, &PathStats::peer_padding_rate,
    &PathStats::min_adjusted_rtt_ms};

constexpr std::optional<uint32_t> PathStats::* kAccOptionalCounts[] = {
    &PathStats::largest_received_packet_size, &PathStats::largest_received_payload, &PathStats::peer_jitter,
    &PathStats::peer_queue_ms};

constexpr std::optional<float> PathStats::* kAccOptionalFloats[] = {
    &PathStats::link_loss_ratio, &PathStats::link_burst_ratio, &PathStats::peer_loss_rate};

constexpr uint32_t PathStats::* kAccMaxima[] = {&PathStats::max_packet_size, &PathStats::max_payload};

// Integer sums saturate at the type's bounds: figures derived from what a
// peer reports (link delays, its rates) may sit near the ends of their range,
// and a wrapped sum would average to nonsense of the opposite sign.
template <typename T>
T AccSum(T a, T b) {
  if constexpr (std::is_floating_point_v<T>) {
    return a + b;
  } else if constexpr (sizeof(T) < sizeof(int64_t)) {
    const int64_t sum = static_cast<int64_t>(a) + static_cast<int64_t>(b);
    return static_cast<T>(std::clamp<int64_t>(sum, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
  } else {
    T sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
  }
}

template <typename T>
void AccAddOptional(std::optional<T>& sum, const std::optional<T>& v) {
  if (!v) return;
  sum = sum ? AccSum(*sum, *v) : *v;
}

void AccAddGroup(LinkDelayGroup& s, const LinkDelayGroup& v) {
  AccAddOptional(s.first_base, v.first_base);
  AccAddOptional(s.base, v.base);
  AccAddOptional(s.mean, v.mean);
  AccAddOptional(s.max, v.max);
  AccAddOptional(s.p95, v.p95);
  AccAddOptional(s.p90, v.p90);
  AccAddOptional(s.p80, v.p80);
  AccAddOptional(s.count, v.count);
}

template <typename T>
void AccDivide(std::optional<T>& v, uint32_t n) {
  if (v) *v = static_cast<T>(*v / static_cast<T>(n));
}

void AccDivideGroup(LinkDelayGroup& g, uint32_t n) {
  AccDivide(g.first_base, n);
  AccDivide(g.base, n);
  AccDivide(g.mean, n);
  AccDivide(g.max, n);
  AccDivide(g.p95, n);
  AccDivide(g.p90, n);
  AccDivide(g.p80, n);
  AccDivide(g.count, n);
}

int64_t AccRateAverage(int64_t sum, uint32_t n) {
  const int64_t v = static_cast<int64_t>(static_cast<double>(sum) / n);
  return v < 0 ? 0 : v;
}

}  // namespace

void StatsAccumulator::Reset() {
  count_ = 0;
  sum_ = PathStats{};
  for (auto m : kAccCounters) sum_.*m = 0;
  for (auto m : kAccRates) sum_.*m = 0;
  for (auto m : kAccTotals) sum_.*m = 0;
  for (auto m : kAccFloats) sum_.*m = 0;
  for (auto m : kAccMaxima) sum_.*m = 0;
  sum_.control_sent_bitrate.fill(0);
  sum_.control_received_bitrate.fill(0);
  sum_.link_span = -1;
  bandwidth_estimate_ = pacing_rate_ = send_budget_ = controller_pacing_rate_ = one_way_delay_ = 0;
  mtu_current_max_ = mtu_target_max_ = 0;
}

void StatsAccumulator::Add(const PathStats& s) {
  ++count_;
  for (auto m : kAccCounters) sum_.*m += s.*m;
  for (auto m : kAccRates) AddRate(sum_.*m, s.*m);
  for (auto m : kAccTotals) sum_.*m += s.*m;
  for (auto m : kAccFloats) sum_.*m += s.*m;
  for (auto m : kAccMaxima) sum_.*m = std::max(sum_.*m, s.*m);
  for (int i = 0; i < PathStats::kControlSlots; ++i) {
    AddRate(sum_.control_sent_bitrate[i], s.control_sent_bitrate[i]);
    AddRate(sum_.control_received_bitrate[i], s.control_received_bitrate[i]);
  }
  sum_.link_packets += s.link_packets;
  if (s.link_span >= 0) sum_.link_span = sum_.link_span < 0 ? s.link_span : sum_.link_span + s.link_span;
  for (auto m : kAccOptionalRates) AccAddOptional(sum_.*m, s.*m);
  for (auto m : kAccOptionalCounts) AccAddOptional(sum_.*m, s.*m);
  for (auto m : kAccOptionalFloats) AccAddOptional(sum_.*m, s.*m);
  AccAddGroup(sum_.rtt_delays, s.rtt_delays);
  AccAddGroup(sum_.forward_delays, s.forward_delays);
  AccAddGroup(sum_.reverse_delays, s.reverse_delays);
  AccAddOptional(sum_.loss_delays.mean_us, s.loss_delays.mean_us);
  AccAddOptional(sum_.loss_delays.base, s.loss_delays.base);
  AccAddOptional(sum_.loss_delays.max, s.loss_delays.max);
  AccAddOptional(sum_.loss_delays.p95, s.loss_delays.p95);
  AccAddOptional(sum_.loss_delays.p90, s.loss_delays.p90);
  AccAddOptional(sum_.loss_delays.p80, s.loss_delays.p80);
  AccAddOptional(sum_.loss_delays.count, s.loss_delays.count);
  AccAddOptional(sum_.ack_delays.base, s.ack_delays.base);
  AccAddOptional(sum_.ack_delays.p95, s.ack_delays.p95);
  AccAddOptional(sum_.ack_delays.p80, s.ack_delays.p80);
  AccAddOptional(sum_.ack_delays.count, s.ack_delays.count);
}

void StatsAccumulator::UpdateMtuMax(uint32_t current, uint32_t target) {
  mtu_current_max_ = std::max(mtu_current_max_, current);
  mtu_target_max_ = std::max(mtu_target_max_, target);
}

void StatsAccumulator::Average() {
  if (count_ == 0) return;
  const uint32_t n = count_;
  for (auto m : kAccCounters) sum_.*m /= n;
  for (auto m : kAccRates) sum_.*m = AccRateAverage(sum_.*m, n);
  for (auto m : kAccTotals) sum_.*m /= n;
  for (auto m : kAccFloats) sum_.*m /= static_cast<float>(n);
  for (int i = 0; i < PathStats::kControlSlots; ++i) {
    sum_.control_sent_bitrate[i] = AccRateAverage(sum_.control_sent_bitrate[i], n);
    sum_.control_received_bitrate[i] = AccRateAverage(sum_.control_received_bitrate[i], n);
  }
  sum_.link_packets /= n;
  if (sum_.link_span >= 0) sum_.link_span /= n;
  for (auto m : kAccOptionalRates) AccDivide(sum_.*m, n);
  for (auto m : kAccOptionalCounts) AccDivide(sum_.*m, n);
  for (auto m : kAccOptionalFloats) AccDivide(sum_.*m, n);
  AccDivideGroup(sum_.rtt_delays, n);
  AccDivideGroup(sum_.forward_delays, n);
  AccDivideGroup(sum_.reverse_delays, n);
  AccDivide(sum_.loss_delays.mean_us, n);
  AccDivide(sum_.loss_delays.base, n);
  AccDivide(sum_.loss_delays.max, n);
  AccDivide(sum_.loss_delays.p95, n);
  AccDivide(sum_.loss_delays.p90, n);
  AccDivide(sum_.loss_delays.p80, n);
  AccDivide(sum_.loss_delays.count, n);
  AccDivide(sum_.ack_delays.base, n);
  AccDivide(sum_.ack_delays.p95, n);
  AccDivide(sum_.ack_delays.p80, n);
  AccDivide(sum_.ack_delays.count, n);
  bandwidth_estimate_ = AccRateAverage(bandwidth_estimate_, n);
  pacing_rate_ = AccRateAverage(pacing_rate_, n);
  send_budget_ = AccRateAverage(send_budget_, n);
  controller_pacing_rate_ = AccRateAverage(controller_pacing_rate_, n);
  one_way_delay_ /= n;
  count_ = 0;
}

}  // namespace zorva::nyt
