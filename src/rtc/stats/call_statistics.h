// The statistics of one call: traffic totals turned into rates, the call's
// counter set for the quality reports, the connection statistics handed to
// the application on every update, the "**CALL STATS" lines, the engine
// performance sampler, and the quality, uplink-cost and weak-network figures.
//
// The call manager makes one when it starts joining, feeds the event-fed
// traffic counters, calls update(true) when the call is left and then
// destroys it. A periodic timer of the statistics interval drives update(false).
//
// Threading: main queue only; no lock of its own. The statistics collector
// reads it (readCallStats) from its cycles, which run on the main queue too.
#ifndef ZP_RTC_STATS_CALL_STATISTICS_H
#define ZP_RTC_STATS_CALL_STATISTICS_H

#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/signal.h"
#include "report/stats/stats_sources.h"
#include "rtc/stats/call_counters.h"
#include "rtc/stats/call_stats_host.h"
#include "rtc/stats/engine_performance_sampler.h"
#include "rtc/stats/stats_environment.h"
#include "rtc/stats/stats_records.h"
#include "service/engine_call_context.h"

namespace zorva::rtc {

class CallTimer;

// Running totals (uint32, wrapping) and the latest rates (kbit/s unless
// noted; the low 16 bits of the computed figure).
struct TrafficSample {
  int64_t startTimeMs = 0;
  uint32_t durationSec = 0;
  uint32_t txBytes = 0;
  uint32_t rxBytes = 0;
  uint16_t txKbps = 0;
  uint16_t rxKbps = 0;
  uint32_t txMarkedBytes = 0;
  uint32_t rxMarkedBytes = 0;
  uint16_t txMarkedKbps = 0;
  uint16_t rxMarkedKbps = 0;
  uint32_t txPackets = 0;
  uint32_t rxPackets = 0;
  uint16_t txPacketsPerSec = 0;
  uint16_t rxPacketsPerSec = 0;
  uint32_t peerPacketTxBytes = 0;
  uint32_t peerPacketRxBytes = 0;
  uint32_t reportTxBytes = 0;
  uint16_t peerPacketTxKbps = 0;
  uint16_t peerPacketRxKbps = 0;
  uint16_t reportTxKbps = 0;
  uint32_t audioTxBytes = 0;
  uint32_t audioRxBytes = 0;
  uint16_t audioTxKbps = 0;
  uint16_t audioRxKbps = 0;
  uint32_t audioTxAllBytes = 0;
  uint16_t audioTxAllKbps = 0;
  uint32_t audioRxArqBytes = 0;
  uint16_t audioRxArqKbps = 0;
  uint32_t audioTxFecBytes = 0;
  uint16_t audioTxFecKbps = 0;
  uint32_t videoTxBytes = 0;
  uint32_t videoRxBytes = 0;
  uint16_t videoTxKbps = 0;
  uint16_t videoRxKbps = 0;
  uint32_t multipathAudioTxBytes = 0;
  uint16_t multipathAudioTxKbps = 0;
  uint32_t videoTxNewBytes = 0;
  uint16_t videoTxNewKbps = 0;
};

// One frame of an audio packet as countFecBytes sees it.
struct AudioPacketFrame {
  uint8_t flags = 0;  // 0x02: a redundancy frame
  std::string_view payload;
};

// g × factor / e truncated into int32 (clamped), keeping the low 16 bits.
uint16_t statsRate(uint32_t growth, double factor, int32_t elapsedMs);
// "59s", "1m1s", "1h1m1s".
std::string callStatsDurationText(uint32_t seconds);
// "1023", "1.0K", "4.786M": the part after the point is the remainder in
// the next smaller unit.
std::string callStatsSizeText(uint32_t value);

// Registered with the running service's statistics collector from
// construction to destruction.
class CallStatistics : public ICallStats,
                       public report::ICallStatsSource,
                       public base::SignalReceiver {
 public:
  static constexpr size_t kMaxErrors = 101;
  static constexpr size_t kUplinkWindow = 10;
  static constexpr int64_t kMaxUplinkCostUs = 5000000;

  CallStatistics(CallStatsHost& call, StatsEnvironment& env);
  ~CallStatistics() override;
  CallStatistics(const CallStatistics&) = delete;
  CallStatistics& operator=(const CallStatistics&) = delete;

  // Keeps at most the newest 101 codes.
  virtual void recordError(int32_t code);
  // Per audio packet sent by an edge client; the tag is not used.
  virtual void addAudioUplinkTrace(const AudioUplinkTrace& trace, uint16_t tag);
  // The trace of a packet an edge client sends at `sentUs` (the voice
  // engine's clock, µs): its first frame's stage times, whose last stage is
  // the send itself, and their validity word.
  static AudioUplinkTrace uplinkTraceOf(std::span<const uint64_t, 9> stages, int32_t validity,
                                        int64_t sentUs);
  // Counter 524 when it exists, else 0.
  virtual int32_t getAudioUplinkCost() const;

  // ICallStats
  void countError(int code) override { recordError(code); }

  // report::ICallStatsSource: the call's identity and a copy of its
  // counters (takeCounters).
  report::CallStatsReading readCallStats() override;

  // One update cycle; `final` for the last one when the call is left.
  void update(bool final);
  // Fills the members of `stats` (its connection id is kept); returns the
  // user count.
  int fillConnectionStats(RtcStats& stats);
  void fillSystemUsage(SystemUsage& usage) const;
  // Per audio packet sent: counts the redundancy frames' bytes.
  void countFecBytes(std::span<const AudioPacketFrame> frames);
  void addGatewayRttSample(int32_t rttMs) { gatewayRttSamples_.push_back(rttMs); }
  // A value the edge clients hand in for the call's sample list.
  void addStatisticsValue(uint32_t value) { statisticsValues_.push_back(value); }
  const std::vector<uint32_t>& statisticsValues() const { return statisticsValues_; }
  // Bit 2 slow path, 4 weak link, 8 a headset route on a weak network kind.
  uint8_t getWeakNetworkReasons();
  // The bits of CallStatsReading::role_flags; the call byte sits in bits
  // 8 to 15.
  static constexpr uint32_t kCallRoleCommunication = 1;
  static constexpr uint32_t kCallRoleBroadcaster = 2;
  static constexpr uint32_t kCallRoleAudience = 4;

  // A deep copy of the counter set with the call's identity and qos pair.
  CallCounters takeCounters();
  // The multipath switch, read on every use.
  bool isMultipath() const;

  // The event-fed totals the call manager and the edge clients advance.
  TrafficSample& traffic() { return current_; }
  const TrafficSample& traffic() const { return current_; }
  CallCounters& counters() { return counters_; }
  EnginePerformanceSampler& sampler() { return sampler_; }
  const std::deque<int32_t>& errors() const { return errors_; }
  int32_t gatewayRttAverage() const { return gatewayRttAverage_; }
  size_t uplinkTraceCount() const { return uplinkTraces_.size(); }
  int64_t uplinkSum(int k) const { return uplinkSums_[k]; }

  // Parts of the report step (public for the tests of each figure).
  void updateQualityLoss(int32_t windowMs);
  void averageGatewayRtt();
  void updateUplinkCost();

 private:
  void connectSignals();
  void makeTimer();
  void onIntervalChanged();
  void onQualityReport(const QualityReport& report);
  void onCounterList(const CounterList& list);
  void refreshUserMediaFlags();
  void computeRates(const TrafficSample& base, int32_t elapsedMs);
  void writeReportCounters();
  void writeNtpCounter();
  int32_t averageWindow(std::deque<QualityPackage>& window);
  void writePeriodicLine();

  // Fixed after construction.
  CallStatsHost& call_;
  StatsEnvironment& env_;
  // Main-queue state.
  std::unique_ptr<CallTimer> timer_;
  std::vector<uint32_t> statisticsValues_;
  TrafficSample current_;
  TrafficSample reportBase_;
  TrafficSample intervalBase_;
  EnginePerformanceSampler sampler_;
  uint32_t rxBytesAtStart_ = 0;
  uint32_t txBytesAtStart_ = 0;
  int64_t eventCountAAtStart_ = 0;
  int64_t eventCountBAtStart_ = 0;
  int64_t lastUpdateTick_ = 0;
  int64_t lastLogTick_ = 0;
  int64_t lastReportTick_ = 0;
  std::deque<int32_t> errors_;
  std::deque<QualityPackage> windowA_;  // second packages
  std::deque<QualityPackage> windowB_;  // first packages
  CallCounters counters_;
  int32_t uplinkLoss_ = 0;
  uint8_t lossType_ = 0;
  int32_t secondLoss_ = 0;
  std::vector<int32_t> samples119_;
  std::vector<int32_t> samples120_;
  int32_t gatewayRttAverage_ = 0;
  std::vector<int32_t> gatewayRttSamples_;
  uint16_t lossA_ = 0;
  uint16_t lossB_ = 0;
  std::deque<AudioUplinkTrace> uplinkTraces_;
  int64_t uplinkSums_[9] = {0, 0, 0, 0, 0, 0, 0, 0, 0};
  bool registered_ = false;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_STATS_CALL_STATISTICS_H
