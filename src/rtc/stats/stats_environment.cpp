/*
 * Backs the statistics' outside sources with the real process: the I/O engine, the service
 * environment, the service object and the system calls. Sources are looked up on the call that
 * needs them instead of being held, so one that appears or goes away between two calls is noticed.
 * Where a lookup gives null, the method answers with a neutral value such as zero, -1 or an empty
 * optional, so the sampling code needs no checks of its own for these. The free functions below
 * the class hold the shared interval and the conversions of time and network figures.
 */
#include "rtc/stats/stats_environment.h"

#include <algorithm>
#include <atomic>
#include <climits>

#include "ap/service_environment.h"
#include "commons/cache_manager.h"
#include "commons/icmp/ping_client.h"
#include "commons/io/io_engine.h"
#include "commons/report_service.h"
#include "commons/system_info.h"
#include "commons/time_sync.h"
#include "rtc/call/call_timer.h"
#include "rtc/stats/path_finder.h"
#include "rtc/stats/rtc_stats_collector.h"
#include "service/globals/rtc_globals.h"
#include "service/zorva_service_impl.h"
#include "transport/transport_facility.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

// Relaxed order is enough: the number stands alone and no other data is published through it.
std::atomic<int32_t> statsGlobalIntervalMs{2000};

class ProcCpuReader : public CpuReader {
 public:
  // Takes a reading and drops it, so that the first reading a caller asks for covers the time
  // since construction. The virtual call resolves to this class's own sample, as the object is of
  // this type while the constructor runs.
  ProcCpuReader() {
    uint32_t total = 0;
    uint32_t application = 0;
    sample(total, application);
  }
  void sample(uint32_t& total, uint32_t& application) override {
    // Cleared first, so a share the sampler leaves unwritten comes out as 0 and not as the
    // caller's earlier value.
    total = 0;
    application = 0;
    cpu_.sample(total, application);
  }

 private:
  commons::CpuUsageSampler cpu_;
};

// The process's sources, reached through the engine globals.
class DefaultStatsEnvironment : public StatsEnvironment {
 public:
  // Without an engine all counters are 0, which looks the same as an engine that has carried no
  // traffic. As an example of the wrap, a count of 4294967290 followed by 4 still gives a 32-bit
  // difference of 10.
  IoCounters ioCounters() override {
    IoCounters c;
    commons::IoEngine* engine = RtcGlobals::instance().ioEngine();
    if (engine == nullptr) return c;
    // The statistics count in 32 bits and take differences, which stay right
    // across the wrap.
    c.txBytes = static_cast<uint32_t>(engine->sentBytes());
    c.rxBytes = static_cast<uint32_t>(engine->receivedBytes());
    c.txPackets = static_cast<uint32_t>(engine->sentCount());
    c.rxPackets = static_cast<uint32_t>(engine->receivedCount());
    c.txMarkedBytes = static_cast<uint32_t>(engine->countedSentBytes());
    c.rxMarkedBytes = static_cast<uint32_t>(engine->countedReceivedBytes());
    c.eventCountA = static_cast<int64_t>(engine->refusedDatagrams());
    c.eventCountB = static_cast<int64_t>(engine->otherEvents());
    return c;
  }
  uint32_t reportTxBytes() override {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    commons::ReportService* reports = env == nullptr ? nullptr : env->getReportService();
    return reports == nullptr ? 0 : reports->getTxBytes();
  }
  int32_t reportCacheCount() override {
    ap::ServiceEnvironment* env = ap::getServiceEnvironment();
    if (env == nullptr || env->cacheManager() == nullptr) return 0;
    // The cache counts in size_t, so the figure is capped before the cast; a larger one would
    // otherwise turn up negative.
    return static_cast<int32_t>(
        std::min<size_t>(env->cacheManager()->reportCacheCount(), INT32_MAX));
  }
  std::array<int32_t, 3> takePendingErrors() override {
    service::ZorvaService* service = service::ZorvaService::instance();
    // The same three values as an empty queue, so a caller cannot tell a missing service from one
    // without errors.
    if (service == nullptr) return {-1, -1, -1};
    return service->takePendingErrors();
  }

  std::unique_ptr<CpuReader> createCpuReader() override { return createProcCpuReader(); }
  bool processTimesUs(uint64_t& user, uint64_t& system) override {
    return readProcessTimesUs(user, system);
  }
  int configuredProcessorCount() override { return commons::getConfiguredProcessorCount(); }
  int onlineProcessorCount() override { return commons::getOnlineProcessorCount(); }
  uint8_t batteryLevel() override { return 255; }
  uint64_t residentMemoryBytes() override { return commons::getResidentMemoryBytes(); }
  std::optional<int32_t> audioRoute() override { return std::nullopt; }

  base::NetworkInfo networkInfo(bool refresh) override {
    base::NetworkMonitor* monitor = networkMonitor();
    if (monitor == nullptr) return {};
    // The update has to come before the copy below, or the caller would get the record from before
    // the refresh.
    if (refresh) monitor->updateNetworkInfo(false);
    return monitor->networkInfo();
  }
  int32_t networkType() override {
    base::NetworkMonitor* monitor = networkMonitor();
    return monitor == nullptr ? base::kNetworkUnknown : monitor->networkType();
  }
  int32_t proxyType() override {
    ap::ServiceEnvironment* env = RtcGlobals::instance().serviceEnvironment();
    if (env == nullptr || env->transportFacility() == nullptr) return 0;
    return env->transportFacility()->GetProxyType();
  }
  // A non-zero result from the time synchronisation means there is no usable figure, and the
  // untouched 0 in rtt must not pass for a measured time.
  std::optional<int32_t> ntpRtt() override {
    uint64_t timeMs = 0;
    uint32_t rtt = 0;
    if (commons::TimeSync::instance().getStableNTP(timeMs, &rtt, nullptr, -1) != 0) {
      return std::nullopt;
    }
    return static_cast<int32_t>(std::min<uint32_t>(rtt, INT32_MAX));
  }

  std::unique_ptr<PathFinder> createPathFinder(PathFinder::PingFn onPing,
                                               PathFinder::RouteFn onRoute) override {
    commons::IoEngine* engine = RtcGlobals::instance().ioEngine();
    if (engine == nullptr) return nullptr;
    return makePathFinder(*engine, std::move(onPing), std::move(onRoute));
  }
  std::unique_ptr<CallTimer> createTimer(std::function<void()> callback,
                                         uint32_t intervalMs) override {
    return makeMainQueueTimer(std::move(callback), intervalMs);
  }
  report::RtcStatsCollector* statsCollector() override { return engineStatsCollector(); }

 private:
  // Shared lookup for the network queries. It hands out a bare pointer that owns nothing, so it is
  // used within the call and not kept.
  static base::NetworkMonitor* networkMonitor() {
    ap::ServiceEnvironment* env = RtcGlobals::instance().serviceEnvironment();
    return env == nullptr ? nullptr : env->networkMonitor().get();
  }
};

}  // namespace

std::unique_ptr<CpuReader> createProcCpuReader() { return std::make_unique<ProcCpuReader>(); }

StatsEnvironment& defaultStatsEnvironment() {
  // Created on first use and never deleted, so no destructor runs at process exit and code that
  // runs late can still use the reference.
  static DefaultStatsEnvironment* env = new DefaultStatsEnvironment();
  return *env;
}

// The results have microsecond units but millisecond steps: 12 ms reads as 12000. On failure the
// caller's variables keep their values.
bool readProcessTimesUs(uint64_t& user, uint64_t& system) {
  uint64_t userMs = 0;
  uint64_t systemMs = 0;
  if (xpal_get_times(&userMs, &systemMs) != 0) return false;
  user = userMs * 1000;
  system = systemMs * 1000;
  return true;
}

std::string preferredGateway(const base::NetworkInfo& info) {
  return info.prefersIpv6() ? info.ipv6Gateway : info.ipv4Gateway;
}

int32_t networkLinkSpeed(const base::NetworkInfo& info) { return info.reserved2; }

int32_t statisticsIntervalMs() { return statsGlobalIntervalMs.load(std::memory_order_relaxed); }

void setStatisticsIntervalMs(int32_t ms) {
  statsGlobalIntervalMs.store(ms, std::memory_order_relaxed);
}

// Both ticks are cut to 32 bits before subtracting, so 4294967290 to 4294967300 gives 10 although
// the low word wrapped. Equal ticks give 1, which keeps the result usable as a divisor. Going back
// from 5000 to 3000 gives 4294965296 unsigned, which lands in the upper half and is returned as
// 2147483647.
int32_t statsElapsedMs(int64_t now, int64_t earlier) {
  const uint32_t d = static_cast<uint32_t>(now) - static_cast<uint32_t>(earlier);
  if (d == 0) return 1;
  if (d >= 2147483647u) return 2147483647;
  return static_cast<int32_t>(d);
}

}  // namespace zorva::rtc
