// Watches the engine's own health and the network path around the client for
// one call: at every statistics update it samples CPU, processors, battery
// and the pickup records, classifies load and timer accuracy into quality
// levels, logs "[ep]" lines and hands numbered counters to the call's
// counter-list listeners. In the background it pings the gateway and the WAN
// address and traces the route to the joined media server.
//
// Embedded in the call statistics, which write the timer deviation before
// each tick and read several sample fields.
//
// Threading: main queue only.
#ifndef ZP_RTC_STATS_ENGINE_PERFORMANCE_SAMPLER_H
#define ZP_RTC_STATS_ENGINE_PERFORMANCE_SAMPLER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/signal.h"
#include "rtc/call/call_signals.h"
#include "rtc/stats/call_stats_host.h"
#include "rtc/stats/stats_environment.h"
#include "rtc/stats/stats_records.h"

namespace zorva::rtc {

class VosTraceRouteReq;

struct FrameTimeGroup {
  uint32_t frames = 0;
  uint32_t totalMs = 0;
  uint32_t msPer50Frames = 0;
};

struct EngineSample {
  int32_t recordingFigure = 0;
  int32_t playoutFigure = 0;
  // Audio send, audio receive, video send, video receive.
  FrameTimeGroup frameTimes[4];
  uint32_t totalCpu = 0;        // hundredths of a percent, 0 to 10000
  uint32_t applicationCpu = 0;  // hundredths of a percent
  uint32_t processCpu = 0;      // hundredths of a percent of all processors
  uint32_t peakTotalCpu = 0;
  uint32_t peakApplicationCpu = 0;
  uint8_t configuredProcessors = 0;
  uint8_t onlineProcessors = 0;
  uint8_t batteryLevel = 0;  // 255: not available
  int32_t timerDeviationMs = 0;
  int32_t peakWanRttMs = 0;
  PickupSample inputPickup;
  PickupSample outputPickup;
};

struct EngineLevels {
  int32_t recording = 0;
  int32_t playout = 0;
  int32_t throughput = 0;
  int32_t cpu = 0;
};

// 1 "excellent" .. 6 "down"; anything else "unknown".
const char* qualityLevelName(int32_t level);
// The level rules of one tick.
int32_t audioFigureLevel(int32_t figure);
int32_t throughputLevel(int32_t timerDeviationMs);
int32_t cpuLevel(uint32_t totalCpu);
// The "[ep]" summary line of a set of levels.
std::string samplerSummaryLine(const EngineLevels& levels);

// The process's CPU use since the previous update, in hundredths of a
// percent of all configured processors. Times in µs; wall time in ms.
class ProcessCpuMeter {
 public:
  uint32_t update(uint64_t userUs, uint64_t systemUs, uint64_t nowMs, uint32_t processors);

 private:
  uint64_t lastUser_ = 0;
  uint64_t lastSystem_ = 0;
  uint64_t lastMs_ = 0;
};

class EnginePerformanceSampler : public base::SignalReceiver {
 public:
  // The probe interval of the server's trace requests.
  static constexpr uint32_t kTraceRequestIntervalMs = 1000;
  static constexpr uint32_t kProbeIntervalMs = 2000;

  EnginePerformanceSampler(CallStatsHost& call, StatsEnvironment& env);
  ~EnginePerformanceSampler() override;
  EnginePerformanceSampler(const EnginePerformanceSampler&) = delete;
  EnginePerformanceSampler& operator=(const EnginePerformanceSampler&) = delete;

  // One sampling cycle; elapsedMs is at least 1.
  void tick(uint32_t elapsedMs);

  EngineSample& sample() { return sample_; }
  const EngineSample& sample() const { return sample_; }
  const EngineLevels& levels() const { return levels_; }
  bool hasPathFinder() const { return pathFinder_ != nullptr; }
  const std::string& gatewayAddress() const { return gateway_; }
  const std::string& wanAddress() const { return wan_; }
  int summariesWrittenForTest() const { return summaries_; }

  // Signal handlers (public for the call's wiring and for tests).
  void onNetworkChanged();
  void onAccessPointEvent(const AccessPointEventRecord& event);
  void onJoinSuccess();
  void onTraceRouteRequest(const VosTraceRouteReq& request);
  void onPingResult(const std::string& address, int kind, uint32_t rtt);
  void onRouteResult(const std::string& destination, int protocol,
                     const std::vector<RouteHop>& hops);

 private:
  bool readBool(const char* key) const;
  int readInt(const char* key) const;
  std::string joinedVos() const;
  void request(const std::string& target, uint32_t interval, int trace, int protocol,
               int continuous, int probes, int ignored, int maxSteps);
  void traceJoinedVos();
  void handCounters(const CounterList& list);
  void writeSummary();

  // Fixed after construction.
  CallStatsHost& call_;
  StatsEnvironment& env_;
  // Main-queue state.
  EngineSample sample_;
  EngineLevels levels_;
  bool skipSummary_ = true;
  std::unique_ptr<PathFinder> pathFinder_;
  std::string gateway_;
  std::string wan_;
  std::unique_ptr<CpuReader> cpu_;
  ProcessCpuMeter processMeter_;
  CounterList entries_;  // reused by every tick
  int summaries_ = 0;
};

}  // namespace zorva::rtc

#endif  // ZP_RTC_STATS_ENGINE_PERFORMANCE_SAMPLER_H
