// Where a call's media transport hands its periodic statistics: each report
// goes out on the call's signal bank. The per-path records become the
// bank's multipath metrics, the form the call events report.
//
// Threading: main queue only, like the transport.
#ifndef ZP_RTC_CALL_CALL_TRANSPORT_STATS_H
#define ZP_RTC_CALL_CALL_TRANSPORT_STATS_H

#include <cstdint>
#include <vector>

#include "rtc/call/call_signals.h"
#include "rtc/media_transport/transport_statistics.h"

namespace zorva::rtc {


class CallTransportStatsSink final : public TransportStatsSink {
 public:
  // `signals` outlives the sink.
  explicit CallTransportStatsSink(CallSignals& signals) : signals_(signals) {}

  void onTransportStats(const MediaTransportStatsRecord& record) override;
  void onPathStats(const std::vector<PathStatsRecord>& paths) override;
  void onTransportJitter(uint32_t up, uint32_t down) override;
  void onUserFeedback(uint32_t uid, uint16_t value16, uint32_t value32) override;

  // One path's record as the bank's metrics: the address the edge sees is
  // the public one, the path's own loss the uplink's, the edge's loss,
  // queue time, jitter and bandwidth the downlink's; our bandwidth
  // estimate, forward-delay jitter and packet size the uplink's. The record
  // carries no padding, no downlink packet size and no round-trip jitter:
  // those stay 0.
  static PathMetrics toPathMetrics(const PathStatsRecord& record);

 private:
  CallSignals& signals_;
  std::vector<PathMetrics> metrics_;  // reused between rounds
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_CALL_CALL_TRANSPORT_STATS_H
