/*
 * Samples the load of the device and the process on each tick, turns it into quality levels and
 * numbered counters, and turns ping and trace results into further counters and reports as they
 * arrive. The constructor decides from the parameter store whether a path finder is made; without
 * one no probe is sent. The parts share the sample, the levels and the two probed addresses,
 * gateway and WAN, and a ping result counts only if its address equals one of them. Figures that
 * others supply, such as the timer deviation, must be in the sample before the tick.
 */
#include "rtc/stats/engine_performance_sampler.h"

#include <algorithm>

#include "base/address.h"
#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/config/param_config.h"
#include "rtc/stats/vos_trace_route_req.h"

namespace zorva::rtc {

namespace {

constexpr char kSamplerGatewayRttKey[] = "rtc.gateway_rtt";
constexpr char kSamplerTraceRouteKey[] = "rtc.trace_route";
constexpr char kSamplerProbesKey[] = "rtc.trace_route_pkt_per_rtt";
constexpr char kSamplerStepsKey[] = "rtc.trace_route_step_max";
constexpr char kSamplerJoinedVosKey[] = "rtc.joined.vos";

bool samplerIsIpText(const std::string& text) {
  return ::ip::isIpv4Address(text) || ::ip::isIpv6Address(text);
}

// Both ends count: types 3 and 6 pass, 2 and 7 do not.
bool samplerIsMobileNetwork(int32_t type) { return type >= 3 && type <= 6; }

}  // namespace

// The level rules below yield 1 to 5. A level of 0, the value before the first tick, reads
// "unknown".
const char* qualityLevelName(int32_t level) {
  switch (level) {
    case 1:
      return "excellent";
    case 2:
      return "good";
    case 3:
      return "poor";
    case 4:
      return "bad";
    case 5:
      return "very bad";
    case 6:
      return "down";
    default:
      return "unknown";
  }
}

// A higher figure is better: 49 gives 1, 48 and 45 give 2, 40 gives 3 and 39 gives 4. A figure
// nobody has written is 0 and so rates 4.
int32_t audioFigureLevel(int32_t figure) {
  if (figure > 48) return 1;
  if (figure >= 45) return 2;
  if (figure >= 40) return 3;
  return 4;
}

// A lower deviation is better and the bounds are inclusive: 20 gives 1, 21 gives 2, 100 gives 3,
// 101 gives 4.
int32_t throughputLevel(int32_t deviation) {
  if (deviation <= 20) return 1;
  if (deviation <= 30) return 2;
  if (deviation <= 100) return 3;
  return 4;
}

// The input is in hundredths of a percent, so 7250 means 72.5 percent and gives 3. The bounds are
// tested from the top down, so the first match is the highest level reached.
int32_t cpuLevel(uint32_t total) {
  if (total >= 10000) return 5;
  if (total >= 8500) return 4;
  if (total >= 7000) return 3;
  if (total >= 5000) return 2;
  return 1;
}

// Divides the CPU time used since the last call by the CPU time all processors could have given.
// The stored values start at 0, so the first call has no real earlier reading to compare with. A
// second call in the same millisecond returns 0.
uint32_t ProcessCpuMeter::update(uint64_t user, uint64_t system, uint64_t nowMs,
                                 uint32_t processors) {
  uint64_t result = 0;
  if (nowMs != lastMs_) {
    // Taking the larger value first makes a counter that went backwards count as 0 instead of
    // wrapping to a huge unsigned number.
    const uint64_t busy = (std::max(lastUser_, user) - lastUser_) +
                          (std::max(lastSystem_, system) - lastSystem_);
    // The factor 1000 brings the wall time to µs like the busy time; 0 processors count as 1.
    // Example: 500000 µs busy in 2000 ms on 4 processors is 500000 * 10000 / 8000000 = 625, or
    // 6.25 percent.
    const uint64_t span = (nowMs - lastMs_) * std::max<uint64_t>(processors, 1) * 1000;
    result = span == 0 ? 0 : busy * 10000 / span;
  }
  lastUser_ = user;
  lastSystem_ = system;
  lastMs_ = nowMs;
  return static_cast<uint32_t>(std::min<uint64_t>(result, UINT32_MAX));
}

EnginePerformanceSampler::EnginePerformanceSampler(CallStatsHost& call, StatsEnvironment& env)
    : call_(call), env_(env) {
  cpu_ = env_.createCpuReader();
  const int configured = env_.configuredProcessorCount();
  // Clamped before narrowing to 8 bits: 300 becomes 255 instead of wrapping to 44.
  sample_.configuredProcessors = static_cast<uint8_t>(std::clamp(configured, 0, 255));
  sample_.batteryLevel = env_.batteryLevel();

  CallSignals& bank = call_.callSignals();
  call_.statsSignals().accessPointEvent.connect(
      this, [this](const AccessPointEventRecord& e) { onAccessPointEvent(e); });
  bank.networkInformationChanged.connect(this,
                                         [this](uint8_t, uint32_t, uint32_t) { onNetworkChanged(); });

  // These two reads settle for the sampler's life whether a path finder exists and whether trace
  // requests are listened to. The handlers read the keys again, so switching one off later still
  // stops new probes of that kind.
  const bool gatewayRtt = readBool(kSamplerGatewayRttKey);
  const bool traceRoute = readBool(kSamplerTraceRouteKey);
  if (gatewayRtt || traceRoute) {
    pathFinder_ = env_.createPathFinder(
        [this](const std::string& a, int kind, uint32_t v) { onPingResult(a, kind, v); },
        [this](const std::string& d, int protocol, const std::vector<RouteHop>& hops) {
          onRouteResult(d, protocol, hops);
        });
  }
  // Kept in canonical form because ping results and trace targets are compared with it as text.
  gateway_ = ::ip::canonicalIpString(preferredGateway(env_.networkInfo(false)));
  if (gatewayRtt) {
    request(gateway_, kProbeIntervalMs, 0, 1, 1, readInt(kSamplerProbesKey), 0,
            readInt(kSamplerStepsKey));
  }
  if (traceRoute) {
    call_.statsSignals().traceRequest.connect(
        this, [this](const VosTraceRouteReq& r) { onTraceRouteRequest(r); });
    call_.joinSuccessSignal().connect(this, [this](int) { onJoinSuccess(); });
  }
  // The levels are still 0 here, so this line reads "unknown" four times. The first tick then
  // leaves its own summary out.
  writeSummary();
}

EnginePerformanceSampler::~EnginePerformanceSampler() {
  // The path finder goes first so that no result reaches a half-destroyed
  // sampler.
  pathFinder_.reset();
  cpu_.reset();
}

bool EnginePerformanceSampler::readBool(const char* key) const {
  return commons::readParamBool(key, call_.parameterStore());
}

int EnginePerformanceSampler::readInt(const char* key) const {
  return commons::readParamInt(key, call_.parameterStore());
}

std::string EnginePerformanceSampler::joinedVos() const {
  return ::ip::canonicalIpString(commons::readParamString(kSamplerJoinedVosKey,
                                                          call_.parameterStore()));
}

// Pings pass trace 0 and continuous 1, route traces pass 1 and 0. A refusal is only logged, so
// callers do not learn of it.
void EnginePerformanceSampler::request(const std::string& target, uint32_t interval, int trace,
                                       int protocol, int continuous, int probes, int ignored,
                                       int maxSteps) {
  if (!pathFinder_) return;
  const int rc = pathFinder_->add(target, interval, trace, protocol, continuous, probes, ignored,
                                  maxSteps);
  if (rc != 0) base::log(base::kLogDebug, "[ep] path finder refused a request: %d", rc);
}

void EnginePerformanceSampler::traceJoinedVos() {
  request(joinedVos(), kProbeIntervalMs, 1, 1, 0, readInt(kSamplerProbesKey), 0,
          readInt(kSamplerStepsKey));
}

void EnginePerformanceSampler::handCounters(const CounterList& list) {
  call_.callSignals().counterUpdate(list);
}

void EnginePerformanceSampler::tick(uint32_t elapsedMs) {
  // The frame time log below divides by the elapsed time.
  if (elapsedMs == 0) elapsedMs = 1;
  EngineSample& s = sample_;

  // 1. CPU, processors and battery.
  s.onlineProcessors = static_cast<uint8_t>(std::clamp(env_.onlineProcessorCount(), 0, 255));
  // Cleared first so that without a CPU reader the counters show 0, not the previous tick's load.
  s.totalCpu = 0;
  s.applicationCpu = 0;
  if (cpu_) cpu_->sample(s.totalCpu, s.applicationCpu);
  uint64_t user = 0;
  uint64_t system = 0;
  if (env_.processTimesUs(user, system)) {
    s.processCpu = processMeter_.update(user, system, commons::currentTimeMs(), s.configuredProcessors);
  } else {
    s.processCpu = 0;
  }
  // The tick only ever raises the peaks.
  s.peakTotalCpu = std::max(s.peakTotalCpu, s.totalCpu);
  s.peakApplicationCpu = std::max(s.peakApplicationCpu, s.applicationCpu);
  s.batteryLevel = env_.batteryLevel();

  // 2. Frame times.
  uint32_t totalMs = 0;
  for (FrameTimeGroup& g : s.frameTimes) {
    // Scales to 50 frames: 400 ms over 100 frames gives 200. A group without frames gives 0 and
    // avoids a division by zero.
    g.msPer50Frames = g.frames == 0 ? 0 : g.totalMs * 50 / g.frames;
    totalMs += g.totalMs;
  }
  base::log(base::kLogDebug,
            "[ep] sdk audio tx/rx time %d/%d video tx/rx time %d/%d ms/50 frames, total %d ms",
            static_cast<int>(s.frameTimes[0].msPer50Frames),
            static_cast<int>(s.frameTimes[1].msPer50Frames),
            static_cast<int>(s.frameTimes[2].msPer50Frames),
            static_cast<int>(s.frameTimes[3].msPer50Frames),
            static_cast<int>(static_cast<uint32_t>(totalMs * 1000u / elapsedMs)));
  // Starts the next interval. The msPer50Frames values stay, as counters 105 to 108 are filled
  // from them further down.
  for (FrameTimeGroup& g : s.frameTimes) {
    g.frames = 0;
    g.totalMs = 0;
  }

  // 3. Levels.
  levels_.recording = audioFigureLevel(s.recordingFigure);
  levels_.playout = audioFigureLevel(s.playoutFigure);
  // The pickup words logged here are those of the previous tick; the records are refilled in step
  // 4.
  base::log(base::kLogDebug, "[ep] pickup i/o %d/%d timer %d",
            static_cast<int>(s.inputPickup.word(4)), static_cast<int>(s.outputPickup.word(4)),
            s.timerDeviationMs);
  levels_.throughput = throughputLevel(s.timerDeviationMs);
  levels_.cpu = cpuLevel(s.totalCpu);

  // 4. Pickup records.
  s.inputPickup = PickupSample{};
  s.outputPickup = PickupSample{};
  call_.statsSignals().inputPickup(s.inputPickup);
  call_.statsSignals().outputPickup(s.outputPickup);

  // 5. Counters.
  entries_.clear();
  auto add = [this](uint32_t id, int32_t value, int32_t op) {
    entries_.push_back(CounterEntry{id, value, op});
  };
  add(26, static_cast<int32_t>(s.applicationCpu / 100), 0);
  add(27, static_cast<int32_t>(s.totalCpu / 100), 0);
  add(743, static_cast<int32_t>(s.processCpu), 0);
  add(144, s.configuredProcessors, 1);
  add(30, s.onlineProcessors, 0);
  // The level is sent times 50, so level 3 goes out as 150.
  add(145, levels_.cpu * 50, 0);
  if (s.batteryLevel != 255) add(179, s.batteryLevel, 0);
  add(32, static_cast<int32_t>(s.inputPickup.word(2)), 0);
  add(33, static_cast<int32_t>(s.inputPickup.word(4)), 0);
  add(34, static_cast<int32_t>(s.inputPickup.word(1)), 0);
  add(35, s.timerDeviationMs, 0);
  for (int i = 0; i < 4; ++i) {
    add(105 + static_cast<uint32_t>(i), static_cast<int32_t>(s.frameTimes[i].msPer50Frames), 0);
  }
  add(173, env_.reportCacheCount(), 1);
  handCounters(entries_);

  // 6. Summary.
  if (skipSummary_) {
    skipSummary_ = false;
  } else {
    writeSummary();
  }
}

std::string samplerSummaryLine(const EngineLevels& l) {
  return std::string("[ep] A/recoding ") + qualityLevelName(l.recording) + " A/playout " +
         qualityLevelName(l.playout) + " S/CPU " + qualityLevelName(l.cpu) + " S/throughput " +
         qualityLevelName(l.throughput);
}

void EnginePerformanceSampler::writeSummary() {
  // Counts each summary, whether or not the log level lets it through.
  ++summaries_;
  base::log(base::kLogDebug, "%s", samplerSummaryLine(levels_).c_str());
}

void EnginePerformanceSampler::onNetworkChanged() {
  if (!pathFinder_) return;
  // Drops the requests of the old network. With both addresses empty, late results match nothing,
  // and the next access point event starts a WAN ping even for an unchanged address.
  pathFinder_->clear();
  gateway_.clear();
  wan_.clear();
  if (samplerIsMobileNetwork(env_.networkType())) return;
  const std::string gateway = ::ip::canonicalIpString(preferredGateway(env_.networkInfo(false)));
  // The stored gateway was just emptied, so this returns only when the new network has no gateway.
  if (gateway == gateway_) return;
  gateway_ = gateway;
  if (readBool(kSamplerGatewayRttKey)) request(gateway_, kProbeIntervalMs, 0, 1, 1, 0, 0, 0);
  if (readBool(kSamplerTraceRouteKey)) traceJoinedVos();
}

void EnginePerformanceSampler::onAccessPointEvent(const AccessPointEventRecord& event) {
  if (event.code != 0) return;
  if (!samplerIsIpText(event.wanAddress)) return;
  if (!pathFinder_) return;
  // A repeated address must not add a second ping.
  if (event.wanAddress == wan_) return;
  if (samplerIsMobileNetwork(env_.networkType())) return;
  wan_ = event.wanAddress;
  if (readBool(kSamplerGatewayRttKey)) request(wan_, kProbeIntervalMs, 0, 1, 1, 0, 0, 0);
}

void EnginePerformanceSampler::onJoinSuccess() {
  if (pathFinder_ && readBool(kSamplerTraceRouteKey)) traceJoinedVos();
}

void EnginePerformanceSampler::onTraceRouteRequest(const VosTraceRouteReq& r) {
  std::string target = ::ip::canonicalIpString(r.address);
  const std::string joined = joinedVos();
  // A target that is not an IP address falls back to the joined server.
  if (!samplerIsIpText(target)) target = joined;
  // A server may only have the client probe the server it joined or the
  // client's own gateway: anything else would make the client a probe
  // source aimed at a host of the server's choosing.
  if (target.empty() || (target != joined && target != gateway_)) {
    base::log(base::kLogWarning, "[ep] trace request refused: target is neither the joined server "
                              "nor the gateway");
    return;
  }
  const int cap = std::max(readInt(kSamplerProbesKey), 0);
  // The local setting caps the server's wish: 10 probes asked with a cap of 3 gives 3.
  const int probes = std::min<int>(r.probesPerStep, cap);
  request(target, kTraceRequestIntervalMs, 1, r.protocol, 0, probes, r.secondWord,
          readInt(kSamplerStepsKey));
}

void EnginePerformanceSampler::onPingResult(const std::string& address, int kind, uint32_t rtt) {
  if (kind != 0) return;
  // Limited first, so a huge RTT does not turn negative in the cast.
  const int32_t value = static_cast<int32_t>(std::min<uint32_t>(rtt, INT32_MAX));
  // The gateway is tested first, so if both addresses are equal the result counts as gateway RTT
  // only.
  if (!gateway_.empty() && address == gateway_) {
    if (StatsCallManager* m = call_.statsCallManager()) m->onGatewayRtt(value);
    handCounters(CounterList{CounterEntry{120, value, 0}});
  } else if (!wan_.empty() && address == wan_) {
    sample_.peakWanRttMs = std::max(sample_.peakWanRttMs, value);
    handCounters(CounterList{CounterEntry{119, value, 0}});
  }
}

void EnginePerformanceSampler::onRouteResult(const std::string& destination, int protocol,
                                             const std::vector<RouteHop>& hops) {
  const base::NetworkInfo info = env_.networkInfo(false);
  // The local address is of the same IP family as the destination.
  const std::string local = ::ip::isIpv4Address(destination)
                                ? ::ip::canonicalIpString(info.preferredLocalAddress())
                                : ::ip::canonicalIpString(info.ipv6Address);
  if (StatsCallManager* m = call_.statsCallManager()) {
    m->reportTraceRoute(destination, local, protocol, hops);
  }
}

}  // namespace zorva::rtc
