/*
 * Passes the media transport's periodic reports to the call's signal bank, synchronously and on
 * the caller's thread. Three reports go out unchanged; the path report is first converted record
 * by record into a member list.
 */
#include "rtc/call/call_transport_stats.h"

#include <algorithm>
#include <limits>

#include "rtc/call/call_signals.h"

namespace zorva::rtc {

namespace {

int32_t ctsInt(uint32_t value) {
  // Saturates instead of wrapping to a negative number: 3000000000 becomes 2147483647, while 1500
  // stays 1500.
  return static_cast<int32_t>(std::min<uint32_t>(value, std::numeric_limits<int32_t>::max()));
}

}  // namespace

void CallTransportStatsSink::onTransportStats(const MediaTransportStatsRecord& record) {
  signals_.transportStats.emit(record);
}

void CallTransportStatsSink::onPathStats(const std::vector<PathStatsRecord>& paths) {
  // Clearing keeps the capacity for the next round. Slots get a reference to this list, so one
  // that needs the figures later must copy them. An empty report still emits an empty list.
  metrics_.clear();
  for (const PathStatsRecord& record : paths) metrics_.push_back(toPathMetrics(record));
  signals_.multipathMetrics.emit(metrics_);
}

void CallTransportStatsSink::onTransportJitter(uint32_t up, uint32_t down) {
  signals_.transportJitter.emit(up, down);
}

void CallTransportStatsSink::onUserFeedback(uint32_t uid, uint16_t value16, uint32_t value32) {
  signals_.userFeedback.emit(uid, value16, value32);
}

PathMetrics CallTransportStatsSink::toPathMetrics(const PathStatsRecord& record) {
  PathMetrics m;
  m.publicAddress = record.address1;
  m.localAddress = record.address2;
  m.uplinkLoss = ctsInt(record.lossB);
  m.downlinkLoss = ctsInt(record.lossA);
  m.downBandwidth = ctsInt(record.stats.value32);
  m.upBandwidth = ctsInt(record.stats.b);
  m.uplinkMtu = record.stats.d16;
  m.downQueueTime = ctsInt(record.stats.delayA);
  m.downJitter95 = ctsInt(record.stats.jitterDown);
  m.upJitter95 = ctsInt(record.stats.jitterUp);
  return m;
}

}  // namespace zorva::rtc
