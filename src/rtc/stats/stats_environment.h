// What the call statistics read outside the call: the process's traffic
// counters, CPU and battery figures, the network record, the report service,
// the service object's pending errors, the path finder and the statistics
// collector. One seam, so that tests stand fakes in for every source; the
// default reaches the service object, the engine globals and /proc.
//
// Threading: main queue (the path finder's callbacks arrive there too).
#ifndef ZP_RTC_STATS_STATS_ENVIRONMENT_H
#define ZP_RTC_STATS_STATS_ENVIRONMENT_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/network_monitor.h"

namespace zorva::report {
class RtcStatsCollector;
}

namespace zorva::rtc {

class CallTimer;

// The I/O engine's traffic counters (totals since the engine began; they
// wrap like the engine's own 32-bit views).
struct IoCounters {
  uint32_t txBytes = 0;
  uint32_t rxBytes = 0;
  uint32_t txPackets = 0;
  uint32_t rxPackets = 0;
  uint32_t txMarkedBytes = 0;
  uint32_t rxMarkedBytes = 0;
  int64_t eventCountA = 0;  // refused datagrams
  int64_t eventCountB = 0;  // other socket events
};

// One hop of a finished route trace.
struct RouteHop {
  std::vector<std::string> responders;
  // RTT figures of the hop's replies, in ms.
  double averageMs = 0;
  double minMs = 0;
  double maxMs = 0;
  double deviationMs = 0;
  int32_t lost = 0;
};

// The path finder as the sampler uses it.
class PathFinder {
 public:
  // (address, kind: 0 reply with the RTT in ms, 3 no reply; value)
  using PingFn = std::function<void(const std::string& address, int kind, uint32_t value)>;
  // (destination, protocol, hops), when a trace ends.
  using RouteFn = std::function<void(const std::string& destination, int protocol,
                                     const std::vector<RouteHop>& hops)>;
  virtual ~PathFinder() = default;
  // 0; -22 for an address that is no IPv4/IPv6 text; -11 while the address is
  // still being worked on.
  virtual int add(const std::string& address, uint32_t intervalMs, int traceMode, int protocol,
                  int continuous, int probesPerStep, int ignored, int maxSteps) = 0;
  virtual void clear() = 0;
};

// One call's view of the machine's and the process's CPU use: each reading
// covers the time since the previous reading of the same reader.
class CpuReader {
 public:
  virtual ~CpuReader() = default;
  // (total, application) in hundredths of a percent; 0 for a share whose
  // source cannot be read.
  virtual void sample(uint32_t& total, uint32_t& application) = 0;
};

class StatsEnvironment {
 public:
  virtual ~StatsEnvironment() = default;

  // ---- traffic and reports
  virtual IoCounters ioCounters() = 0;
  // Bytes sent by the report service; 0 without one.
  virtual uint32_t reportTxBytes() = 0;
  // Reports held in the report cache.
  virtual int32_t reportCacheCount() = 0;
  // The service object's queued error codes, oldest first, -1 where none;
  // the queue is emptied.
  virtual std::array<int32_t, 3> takePendingErrors() = 0;

  // ---- machine and process
  // A reader that has taken its first reading.
  virtual std::unique_ptr<CpuReader> createCpuReader() = 0;
  // The process's user and system CPU time in microseconds; false when not
  // available.
  virtual bool processTimesUs(uint64_t& user, uint64_t& system) = 0;
  virtual int configuredProcessorCount() = 0;
  virtual int onlineProcessorCount() = 0;
  // 255: not available.
  virtual uint8_t batteryLevel() = 0;
  virtual uint64_t residentMemoryBytes() = 0;
  // The audio route last reported by the audio session manager, if any.
  virtual std::optional<int32_t> audioRoute() = 0;

  // ---- network
  // A copy of the network monitor's current record; `refresh` first asks the
  // monitor to update it. A default record without a monitor.
  virtual base::NetworkInfo networkInfo(bool refresh) = 0;
  virtual int32_t networkType() = 0;
  virtual int32_t proxyType() = 0;
  // The NTP round-trip time in ms when time synchronisation answers.
  virtual std::optional<int32_t> ntpRtt() = 0;

  // ---- services
  // A path finder, or null when the I/O engine offers none.
  virtual std::unique_ptr<PathFinder> createPathFinder(PathFinder::PingFn onPing,
                                                       PathFinder::RouteFn onRoute) = 0;
  // A periodic main-queue timer.
  virtual std::unique_ptr<CallTimer> createTimer(std::function<void()> callback,
                                                 uint32_t intervalMs) = 0;
  // The running service's statistics collector, or null. Read it at each
  // use: a new service brings a new collector.
  virtual report::RtcStatsCollector* statsCollector() = 0;
};

// A reader of /proc/stat and /proc/self/stat (a file that cannot be opened
// gives share 0 and is not tried again).
std::unique_ptr<CpuReader> createProcCpuReader();

// The process's environment (never null; lives for the process).
StatsEnvironment& defaultStatsEnvironment();

// The process's user and system CPU time in µs (the xpal clock layer counts
// milliseconds); false when the system does not tell.
bool readProcessTimesUs(uint64_t& user, uint64_t& system);

// The IPv6 gateway when the record prefers IPv6, else the IPv4 gateway.
std::string preferredGateway(const base::NetworkInfo& info);
// The record's link speed and the integers around it, by their place in it.
int32_t networkLinkSpeed(const base::NetworkInfo& info);

// The process-wide statistics interval in ms (initially 2000); every call's
// statistics overwrite it.
int32_t statisticsIntervalMs();
void setStatisticsIntervalMs(int32_t ms);

// The elapsed ms between two ticks as the statistics count it: the 32-bit
// difference; 0 gives 1, a negative or wrapped difference 2147483647.
int32_t statsElapsedMs(int64_t now, int64_t earlier);

}  // namespace zorva::rtc

#endif  // ZP_RTC_STATS_STATS_ENVIRONMENT_H
