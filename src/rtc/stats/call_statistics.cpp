/*
 * Turns the running traffic totals, signal-fed figures and sampler readings of a call into rates,
 * numbered counters and the statistics handed to the host. A timer drives update, which runs two
 * steps over the shared current_ sample: a slower report step measured against reportBase_ and an
 * interval step measured against intervalBase_. Each base is replaced by current_ only after its
 * rates have been computed and used. Signal handlers write into counters_ between updates, and the
 * report step adds its own figures there. Readers receive the result as a copy through
 * takeCounters and readCallStats.
 */
#include "rtc/stats/call_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>

#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/config/param_config.h"
#include "rtc/call/call_timer.h"
#include "rtc/call/subscription_manager.h"
#include "rtc/params/call_switch_keys.h"
#include "rtc/stats/rtc_stats_collector.h"

namespace zorva::rtc {

namespace {

constexpr char kStatsIntervalKey[] = "rtc.stat_interval_ms";
constexpr char kStatsAudienceLatencyKey[] = "rtc.audience_latency_level";
constexpr char kStatsNtpSyncKey[] = "rtc.enable_ntp_server_sync";
constexpr int32_t kStatsPeriodicLogMs = 30001;
constexpr int32_t kStatsReportAfterMs = 6000;
constexpr int32_t kStatsLeaveReportAfterMs = 3000;

}  // namespace

// Growth per millisecond times 8 gives kbit/s for bytes, and times 1000 gives a per-second figure
// for packets: 125000 bytes in 2000 ms are 500 kbit/s. A span of zero or less counts as 1 ms,
// which avoids dividing by zero.
uint16_t statsRate(uint32_t growth, double factor, int32_t elapsedMs) {
  if (elapsedMs <= 0) elapsedMs = 1;
  double rate = static_cast<double>(growth) * factor / static_cast<double>(elapsedMs);
  // The conversion to int32 is only defined inside its range.
  rate = std::clamp(rate, static_cast<double>(INT32_MIN), static_cast<double>(INT32_MAX));
  const int32_t whole = static_cast<int32_t>(rate);
  // Only the low 16 bits survive, so a rate of 70000 comes out as 70000 - 65536 = 4464.
  return static_cast<uint16_t>(static_cast<uint32_t>(whole) & 0xFFFFu);
}

// Hours are the largest unit and do not roll over into days: 90000 seconds read "25h0m0s".
std::string callStatsDurationText(uint32_t s) {
  char buf[48];
  if (s >= 3600) {
    std::snprintf(buf, sizeof buf, "%uh%um%us", s / 3600, (s % 3600) / 60, s % 60);
  } else {
    const uint32_t m = s % 3600;
    if (m < 60) {
      std::snprintf(buf, sizeof buf, "%us", m);
    } else {
      std::snprintf(buf, sizeof buf, "%um%us", m / 60, m % 60);
    }
  }
  return buf;
}

// The figure after the point counts units of the next smaller size, from 0 to 1023, and is not a
// decimal fraction: 5000 is 4 * 1024 + 904 and reads "4.904K".
std::string callStatsSizeText(uint32_t a) {
  char buf[32];
  if (a >= 1048576u) {
    std::snprintf(buf, sizeof buf, "%u.%uM", a >> 20, (a >> 10) & 1023u);
  } else if ((a & 0xFFC00u) != 0) {
    std::snprintf(buf, sizeof buf, "%u.%uK", (a >> 10) & 1023u, a & 1023u);
  } else {
    std::snprintf(buf, sizeof buf, "%u", a & 1023u);
  }
  return buf;
}

// ---- construction ------------------------------------------------------------------

CallStatistics::CallStatistics(CallStatsHost& call, StatsEnvironment& env)
    : call_(call), env_(env), sampler_(call, env) {
  // The I/O totals may already be above zero when the call starts. These start values are
  // subtracted later, so the application sees only the growth during the call.
  const IoCounters io = env_.ioCounters();
  rxBytesAtStart_ = io.rxBytes;
  txBytesAtStart_ = io.txBytes;
  eventCountAAtStart_ = io.eventCountA;
  eventCountBAtStart_ = io.eventCountB;

  current_.startTimeMs = static_cast<int64_t>(commons::currentTimeMs());
  current_.txBytes = io.txBytes;
  current_.rxBytes = io.rxBytes;
  current_.txMarkedBytes = io.txMarkedBytes;
  current_.rxMarkedBytes = io.rxMarkedBytes;
  current_.txPackets = io.txPackets;
  current_.rxPackets = io.rxPackets;
  reportBase_ = current_;
  intervalBase_ = current_;

  setStatisticsIntervalMs(commons::readParamInt(kStatsIntervalKey, call_.parameterStore()));
  makeTimer();
  connectSignals();
  // Registration comes last, when the counters, timer and signals that a collector cycle may touch
  // are in place. registered_ makes the destructor remove only what was added here.
  if (report::RtcStatsCollector* collector = env_.statsCollector()) {
    collector->addCallStatistics(this);
    registered_ = true;
  }
}

CallStatistics::~CallStatistics() {
  // First: once the remove returns, no cycle reads this object again.
  if (registered_) {
    if (report::RtcStatsCollector* collector = env_.statsCollector()) {
      collector->removeCallStatistics(this);
    }
  }
  base::log(base::kLogInfo, "**CALL STATS: duration %s, tx %s bytes, rx %s bytes, total %s bytes",
            callStatsDurationText(current_.durationSec).c_str(),
            callStatsSizeText(current_.txBytes).c_str(),
            callStatsSizeText(current_.rxBytes).c_str(),
            callStatsSizeText(current_.txBytes + current_.rxBytes).c_str());
  timer_.reset();
}

void CallStatistics::makeTimer() {
  timer_.reset();
  const int32_t interval = statisticsIntervalMs();
  // The floor of 1 keeps a zero or negative interval from turning into a zero or huge unsigned
  // period. The callback holds a bare this, so the timer must not outlive the object that owns it.
  timer_ = env_.createTimer([this] { update(false); },
                            static_cast<uint32_t>(std::max<int32_t>(interval, 1)));
}

void CallStatistics::connectSignals() {
  CallStatsSignals& s = call_.statsSignals();
  s.statisticsIntervalChanged.connect(this, [this] { onIntervalChanged(); });
  s.qualityReport.connect(this,
                          [this](int32_t, const QualityReport& r) { onQualityReport(r); });
  call_.callSignals().counterUpdate.connect(this,
                                            [this](const CounterList& l) { onCounterList(l); });
  // Storing a per-user figure creates the user's entry if needed. The next update drops that entry
  // again when the peer is not online.
  s.userByteFigure.connect(this, [this](const UserByteFigure& f) {
    counters_.setUser(f.uid, 572, f.figure);
  });
  s.callFigures.connect(this, [this](const CallFigures& f) {
    counters_.set(544, f.c544);
    counters_.set(548, f.c548);
    counters_.set(546, f.c546);
    counters_.set(545, f.c545);
    counters_.set(547, f.c547);
    counters_.set(563, f.c563);
    counters_.set(568, f.c568);
    counters_.set(684, f.c684);
    counters_.set(685, f.c685);
    counters_.set(691, f.c691);
    counters_.set(686, f.c686);
    counters_.set(687, f.c687);
    counters_.set(688, f.c688);
    counters_.set(690, f.c690);
  });
  s.userValue.connect(this, [this](uint32_t uid, int32_t v) { counters_.setUser(uid, 571, v); });
  s.userTransportFigures.connect(
      this, [this](uint32_t uid, int32_t kind, const UserTransportFigures& f) {
        // Figures of other kinds are dropped, so they cannot overwrite the kind 0 values under the
        // same counter numbers.
        if (kind != 0) return;
        counters_.setUser(uid, 733, f.c733);
        counters_.setUser(uid, 734, f.c734);
        counters_.setUser(uid, 735, f.c735);
        counters_.setUser(uid, 857, f.c857);
        counters_.setUser(uid, 858, f.c858);
      });
}

void CallStatistics::onIntervalChanged() {
  // The new interval must be stored before makeTimer runs, because makeTimer takes its period from
  // statisticsIntervalMs().
  setStatisticsIntervalMs(commons::readParamInt(kStatsIntervalKey, call_.parameterStore()));
  makeTimer();
  base::log(base::kLogInfo, "update STAT_INTERVAL is %dms", statisticsIntervalMs());
}

bool CallStatistics::isMultipath() const {
  return kMultipathSwitch.read(call_.parameterStore());
}

// ---- errors and counter entries ------------------------------------------------------

void CallStatistics::recordError(int32_t code) {
  // Making room before the push keeps the list at 101 codes at most, the oldest going first.
  if (errors_.size() >= kMaxErrors) errors_.pop_front();
  errors_.push_back(code);
}

void CallStatistics::onCounterList(const CounterList& list) {
  for (const CounterEntry& e : list) {
    counters_.apply(e);
    // A value of -1 still reaches the counter but is kept out of the sample lists, where it would
    // distort the percentile spread. The lists take the entry's raw value, not the counter after a
    // maximum or an addition.
    if (e.value == -1) continue;
    if (e.id == 120) samples120_.push_back(e.value);
    if (e.id == 119) samples119_.push_back(e.value);
  }
}

// ---- the update cycle ---------------------------------------------------------------

void CallStatistics::refreshUserMediaFlags() {
  // Without a peer registry nothing is pruned or refreshed, and the flags from earlier cycles
  // stay.
  PeerRegistryView* peers = call_.peerManager();
  if (peers == nullptr) return;
  for (auto it = counters_.userCounters.begin(); it != counters_.userCounters.end();) {
    const uint32_t uid = it->first;
    if (!peers->isPeerOnline(uid)) {
      counters_.userMediaFlags.erase(uid);
      // erase returns the following entry, so this branch must not advance the iterator again. uid
      // was copied beforehand and does not depend on the erased node.
      it = counters_.userCounters.erase(it);
      continue;
    }
    uint32_t w = 0;
    // A failed lookup counts as no stream, which marks the user's audio and video as off below.
    if (!peers->getPeerStreamFlags(uid, w)) w = 0;
    PeerRegistryView::PeerInfo info;
    if (!peers->getPeerInfo(uid, info)) info = PeerRegistryView::PeerInfo{};
    UserMediaFlags& f = counters_.userMediaFlags[uid];
    // Bit 0 stands for audio and bits 1 and 2 for video; media counts as on only if both the
    // stream bit and the peer info say so. With w = 5, info.audio = 1 and info.video = 0, audioOff
    // is 0 and videoOff is 1.
    f.audioOff = ((w & 1u) == 0 || info.audio == 0) ? 1 : 0;
    f.videoOff = ((w & 6u) == 0 || info.video == 0) ? 1 : 0;
    ++it;
  }
}

void CallStatistics::update(bool final) {
  const int64_t now = static_cast<int64_t>(commons::tickNowMs());

  // -1 is skipped because the report counters use that value for an empty error slot.
  for (int32_t code : env_.takePendingErrors()) {
    if (code != -1) recordError(code);
  }
  refreshUserMediaFlags();

  const bool first = lastUpdateTick_ == 0;
  const int32_t interval = statisticsIntervalMs();
  // The first cycle has no earlier tick, so the configured interval stands in for the elapsed time
  // and the deviation starts at 0. Later, an interval of 2000 with 2030 ms elapsed gives a
  // deviation of 30.
  const int32_t e = first ? std::max<int32_t>(interval, 1) : statsElapsedMs(now, lastUpdateTick_);
  sampler_.sample().timerDeviationMs =
      static_cast<int32_t>(std::min<int64_t>(std::llabs(static_cast<int64_t>(e) - interval),
                                             INT32_MAX));
  sampler_.tick(static_cast<uint32_t>(e));
  call_.statsSignals().statisticsTick(first, e);

  // Periodic line, at most once per 30001 ms and never on the first check.
  const uint32_t d = static_cast<uint32_t>(now) - static_cast<uint32_t>(lastLogTick_);
  // The difference is taken in 32 bits, so it stays correct when the low half of the tick wraps
  // around.
  if (d != 0 && d >= static_cast<uint32_t>(kStatsPeriodicLogMs)) {
    const int64_t old = lastLogTick_;
    lastLogTick_ = now;
    if (old != 0) writePeriodicLine();
  }

  // Report gate.
  const int32_t r = statsElapsedMs(now, lastReportTick_);
  // A regular cycle needs more than 6000 ms since the last report, while the final one is content
  // with 3000: leaving after 3500 ms still reports, after 2999 ms it does not. The early window
  // can open the gate only for cycles that are not final.
  bool run = r > kStatsReportAfterMs;
  if (!run && final && r >= kStatsLeaveReportAfterMs) run = true;
  if (!run && !final) {
    StatsCallManager* manager = call_.statsCallManager();
    run = manager != nullptr && manager->isEarlyReportWindowOpen();
  }
  if (run) {
    const int64_t old = lastReportTick_;
    lastReportTick_ = now;
    // The first time the gate opens there is no earlier report to measure from, so only the tick
    // is stored and the figures wait for the next opening.
    if (old != 0) {
      call_.statsSignals().reportTick(r);
      // The rates and averages must be ready before writeReportCounters reads them, and
      // reportBase_ may move only afterwards. r is the span for both the rates and the loss
      // windows, so the two describe the same period.
      computeRates(reportBase_, r);
      updateQualityLoss(r);
      averageGatewayRtt();
      writeReportCounters();
      reportBase_ = current_;
      SystemUsage usage;
      fillSystemUsage(usage);
      call_.statsSignals().systemUsage(usage);
      writeNtpCounter();
    }
  }

  // Overwrites the report-span rates in current_ with those of the last interval. The report
  // counters were written before this and keep the longer span, while the application receives the
  // shorter one. lastUpdateTick_ is set only afterwards, since computeRates takes 0 as the sign of
  // the first cycle.
  computeRates(intervalBase_, e);
  lastUpdateTick_ = now;
  RtcStats stats;
  fillConnectionStats(stats);
  call_.deliverCallStatistics(stats);
  intervalBase_ = current_;
  if (StatsCallManager* manager = call_.statsCallManager()) {
    if (NetworkTacticsView* tactics = manager->networkTactics()) tactics->updateQos();
  }
  // fillConnectionStats sets both loss fields as a side effect, so this call has to follow it.
  call_.setLossFields(lossA_, lossB_);
  updateUplinkCost();
}

// Computes the rates as growth since base and then brings the I/O totals in current_ up to date.
// Unsigned subtraction carries growth across a wrap: from 4294967000 to 704 it is 1000.
void CallStatistics::computeRates(const TrafficSample& base, int32_t e) {
  const IoCounters io = env_.ioCounters();
  const uint32_t reportTx = env_.reportTxBytes();
  TrafficSample& c = current_;
  // In the first cycle the rates stay as they are and only the totals and the duration are
  // updated.
  if (lastUpdateTick_ != 0) {
    c.txKbps = statsRate(io.txBytes - base.txBytes, 8.0, e);
    c.rxKbps = statsRate(io.rxBytes - base.rxBytes, 8.0, e);
    c.txMarkedKbps = statsRate(io.txMarkedBytes - base.txMarkedBytes, 8.0, e);
    c.rxMarkedKbps = statsRate(io.rxMarkedBytes - base.rxMarkedBytes, 8.0, e);
    c.txPacketsPerSec = statsRate(io.txPackets - base.txPackets, 1000.0, e);
    c.rxPacketsPerSec = statsRate(io.rxPackets - base.rxPackets, 1000.0, e);
    c.reportTxKbps = statsRate(reportTx - base.reportTxBytes, 8.0, e);
    c.peerPacketTxKbps = statsRate(c.peerPacketTxBytes - base.peerPacketTxBytes, 8.0, e);
    c.peerPacketRxKbps = statsRate(c.peerPacketRxBytes - base.peerPacketRxBytes, 8.0, e);
    c.audioTxKbps = statsRate(c.audioTxBytes - base.audioTxBytes, 8.0, e);
    c.audioRxKbps = statsRate(c.audioRxBytes - base.audioRxBytes, 8.0, e);
    c.audioTxAllKbps = statsRate(c.audioTxAllBytes - base.audioTxAllBytes, 8.0, e);
    c.audioRxArqKbps = statsRate(c.audioRxArqBytes - base.audioRxArqBytes, 8.0, e);
    c.audioTxFecKbps = statsRate(c.audioTxFecBytes - base.audioTxFecBytes, 8.0, e);
    c.videoTxKbps = statsRate(c.videoTxBytes - base.videoTxBytes, 8.0, e);
    c.videoRxKbps = statsRate(c.videoRxBytes - base.videoRxBytes, 8.0, e);
    c.multipathAudioTxKbps =
        statsRate(c.multipathAudioTxBytes - base.multipathAudioTxBytes, 8.0, e);
    c.videoTxNewKbps = statsRate(c.videoTxNewBytes - base.videoTxNewBytes, 8.0, e);
  }
  // Only totals read from the environment are copied here. The audio, video and peer packet totals
  // already advance inside current_ through traffic(), so copying them would have no source.
  c.txBytes = io.txBytes;
  c.rxBytes = io.rxBytes;
  c.txMarkedBytes = io.txMarkedBytes;
  c.rxMarkedBytes = io.rxMarkedBytes;
  c.txPackets = io.txPackets;
  c.rxPackets = io.rxPackets;
  c.reportTxBytes = reportTx;
  // Whole seconds since construction by the clock behind currentTimeMs, rounded down: 1999 ms
  // count as 1. The elapsed spans use the tick clock instead.
  c.durationSec = static_cast<uint32_t>(
      (static_cast<uint64_t>(commons::currentTimeMs()) - static_cast<uint64_t>(c.startTimeMs)) /
      1000);
  base::log(base::kLogDebug,
            "start duration: %d s, calc duration: %d ms, byte rate (kbps): tx=%u, rx=%u, "
            "total=%u, audio bitrate tx=%u rx=%u tx_all=%u tx_fec=%u, rx_arq=%u, nows=%ld",
            static_cast<int>(c.durationSec), e, c.txKbps, c.rxKbps,
            static_cast<unsigned>(c.txKbps + c.rxKbps), c.audioTxKbps, c.audioRxKbps,
            c.audioTxAllKbps, c.audioTxFecKbps, c.audioRxArqKbps,
            static_cast<long>(commons::tickNowMs()));
}

// Relies on computeRates having just run for the report span, and uses up its inputs: the sample
// lists, the receive bitrates and the error list start over for the next report.
void CallStatistics::writeReportCounters() {
  CallCounters& k = counters_;
  const TrafficSample& c = current_;
  if (isMultipath()) {
    k.set(549, c.multipathAudioTxKbps);
    k.set(541, c.videoTxNewKbps);
    k.set(542, c.videoTxKbps);
    k.set(543, c.videoRxKbps);
  }
  k.set(36, c.txKbps);
  k.set(37, c.rxKbps);
  k.set(38, static_cast<int32_t>(c.txBytes >> 10));
  k.set(39, static_cast<int32_t>(c.rxBytes >> 10));
  k.set(40, c.txPacketsPerSec);
  k.set(41, c.rxPacketsPerSec);
  k.set(910, static_cast<int32_t>(c.txMarkedBytes >> 10));
  k.set(909, static_cast<int32_t>(c.rxMarkedBytes >> 10));
  k.set(18002, c.txMarkedKbps);
  k.set(18001, c.rxMarkedKbps);
  // A zero rate leaves the earlier value of 777 or 779 in place, unlike the neighbouring counters,
  // which are overwritten with 0.
  if (c.audioTxAllKbps != 0) k.set(777, c.audioTxAllKbps);
  if (c.audioRxArqKbps != 0) k.set(779, c.audioRxArqKbps);
  k.set(780, c.audioTxFecKbps);
  k.set(46, c.peerPacketTxKbps);
  k.set(47, c.peerPacketRxKbps);
  k.set(915, c.reportTxKbps);

  PeerRegistryView* peers = call_.peerManager();
  k.set(49, peers != nullptr ? static_cast<int32_t>(peers->getOnlinePeerCount()) : 0);
  // With no samples since the last report the counter keeps its earlier value.
  if (auto spread = takePercentileSpread(samples119_)) k.set(507, *spread);
  if (auto spread = takePercentileSpread(samples120_)) k.set(508, *spread);
  if (StatsCallManager* manager = call_.statsCallManager()) {
    int32_t packets = 0, data = 0, percent = 0, source = 0;
    if (manager->getAudioFecFigures(packets, data, percent, source)) {
      k.set(22, packets);
      k.set(23, data);
      k.set(753, percent);
      k.set(754, source);
    }
  }
  if (peers != nullptr) {
    std::map<uint32_t, int32_t> audio;
    std::map<uint32_t, int32_t> second;
    peers->takeReceiveBitrates(audio, second);
    // A user's positive entry in the second map wins over the first: 40 and 32 store 32, while 40
    // and 0 store 40. The loop after this one adds users found only in the second map, again only
    // when positive.
    for (const auto& [uid, kbps] : audio) {
      auto it = second.find(uid);
      k.setUser(uid, 509, it != second.end() && it->second > 0 ? it->second : kbps);
    }
    for (const auto& [uid, kbps] : second) {
      if (audio.count(uid) == 0 && kbps > 0) k.setUser(uid, 509, kbps);
    }
    std::vector<std::string> accounts;
    peers->getPeerAccounts(accounts);
    for (const std::string& account : accounts) {
      // An account without a registered uid has no user to file it under.
      const uint32_t uid = call_.getUidByUserAccount(account);
      if (uid == 0) continue;
      k.setUser(uid, 540, peers->getFirstAccountDuration(account));
      k.setUser(uid, 539, peers->getSecondAccountDuration(account));
    }
  }

  const int32_t u = call_.isAudioUplinkDisabled() ? 1 : 0;
  SubscriptionManager* subs = call_.getSubscriptionManager();
  const int32_t s = subs != nullptr ? static_cast<int32_t>(subs->getDefaultStreamFlags() & 1u) : 0;
  // Bit 0 tells that the audio uplink is disabled, and the xor inverts bit 1, which is therefore
  // set when the default stream flag is clear. u = 0 and s = 1 give 0, u = 1 and s = 0 give 3.
  // Without a subscription manager s is 0.
  k.set(25, (u + 2 * s) ^ 2);
  k.userMediaFlags[0] = UserMediaFlags{static_cast<uint8_t>(u), 0};

  const int32_t role = call_.clientRole();
  if (call_.channelProfile() == 1) k.set(134, role);
  int32_t latency = commons::readParamInt(kStatsAudienceLatencyKey, call_.parameterStore());
  // For role 2 with an interactive audience, 4 replaces the configured level.
  if (role == 2 && call_.interactiveAudience()) latency = 4;
  k.set(592, latency);

  // The newest three codes go out, newest first, with -1 for an empty slot: after 5 and then 7,
  // counter 18 is 7, 180 is 5 and 181 is -1. The list is then cleared, so older codes are not
  // carried into a later report.
  const size_t n = errors_.size();
  k.set(18, n >= 1 ? errors_[n - 1] : -1);
  k.set(180, n >= 2 ? errors_[n - 2] : -1);
  k.set(181, n >= 3 ? errors_[n - 3] : -1);
  errors_.clear();

  const IoCounters io = env_.ioCounters();
  k.set(196, static_cast<int32_t>(io.eventCountA - eventCountAAtStart_));
  k.set(197, static_cast<int32_t>(io.eventCountB - eventCountBAtStart_));

  const base::NetworkInfo net = env_.networkInfo(true);
  k.set(556, net.level);
  k.set(558, networkLinkSpeed(net));
  k.set(560, net.reserved3);
  k.set(557, net.reserved1);
  k.set(801, env_.proxyType());
}

void CallStatistics::writeNtpCounter() {
  // With the switch off, counter 633 is not touched; with it on but no measurement at hand, it
  // becomes -1.
  if (!commons::readParamBool(kStatsNtpSyncKey, call_.parameterStore())) return;
  const std::optional<int32_t> rtt = env_.ntpRtt();
  counters_.set(633, rtt ? *rtt : -1);
}

void CallStatistics::writePeriodicLine() {
  EngineSample& s = sampler_.sample();
  base::log(base::kLogInfo,
            "**CALL STATS: duration %s cpu app/total %u.%02u/%u.%02u battery %d tx/rx: %s/%s "
            "kbps %s/%s bytes",
            callStatsDurationText(current_.durationSec).c_str(), s.peakApplicationCpu / 100,
            s.peakApplicationCpu % 100, s.peakTotalCpu / 100, s.peakTotalCpu % 100,
            static_cast<int>(s.batteryLevel), callStatsSizeText(current_.txKbps).c_str(),
            callStatsSizeText(current_.rxKbps).c_str(), callStatsSizeText(current_.txBytes).c_str(),
            callStatsSizeText(current_.rxBytes).c_str());
  // Resetting the peaks after printing makes each line cover only the time since the one before.
  // The values are hundredths of a percent, so 1234 prints as 12.34.
  s.peakApplicationCpu = 0;
  s.peakTotalCpu = 0;
}

// ---- snapshots ---------------------------------------------------------------------------

int CallStatistics::fillConnectionStats(RtcStats& out) {
  // The caller's connection id is saved across the reset, which clears every other member before
  // it is filled.
  const uint32_t connectionId = out.connectionId;
  out = RtcStats{};
  out.connectionId = connectionId;
  const TrafficSample& c = current_;
  out.duration = c.durationSec;
  out.txBytes = c.txBytes - txBytesAtStart_;
  out.rxBytes = c.rxBytes - rxBytesAtStart_;
  out.txAudioBytes = c.audioTxBytes;
  out.txVideoBytes = c.videoTxBytes;
  out.rxAudioBytes = c.audioRxBytes;
  out.rxVideoBytes = c.videoRxBytes;
  out.txKBitRate = c.txKbps;
  out.rxKBitRate = c.rxKbps;
  out.rxAudioKBitRate = c.audioRxKbps;
  out.txAudioKBitRate = c.audioTxKbps;
  out.rxVideoKBitRate = c.videoRxKbps;
  out.txVideoKBitRate = c.videoTxKbps;
  const bool connected = call_.mediaServerConnected();
  // Half the round trip stands for the one-way delay, and 65535 marks a call whose media server is
  // not connected.
  out.lastmileDelay = connected ? static_cast<uint16_t>(call_.mediaServerRtt() / 2) : 65535;
  PeerRegistryView* peers = call_.peerManager();
  // The added 1 is the local user, so a connected call without peers reports 1 and an unconnected
  // one 0.
  out.userCount = connected ? (peers != nullptr ? peers->getOnlinePeerCount() : 0) + 1 : 0;
  const EngineSample& s = sampler_.sample();
  out.cpuAppUsage = s.applicationCpu / 100.0;
  out.cpuTotalUsage = s.totalCpu / 100.0;
  out.gatewayRtt = static_cast<uint32_t>(gatewayRttAverage_);
  out.memoryAppUsageInKbytes = static_cast<uint32_t>(env_.residentMemoryBytes() / 1024);
  // The switch selects which counters feed the loss rates. get creates absent counters as 0, so
  // filling the statistics can add entries to the counter set, and it also refreshes lossA_ and
  // lossB_ for update.
  if (isMultipath()) {
    out.txPacketLossRate = static_cast<uint32_t>(counters_.get(520));
    out.rxPacketLossRate = static_cast<uint32_t>(counters_.get(519));
    lossA_ = static_cast<uint16_t>(counters_.get(517));
    lossB_ = static_cast<uint16_t>(counters_.get(518));
  } else {
    // The worse of the two counters is reported: 3 in 502 and 5 in 503 give 5.
    out.txPacketLossRate =
        static_cast<uint32_t>(std::max(counters_.get(503), counters_.get(502)));
    out.rxPacketLossRate =
        static_cast<uint32_t>(std::max(counters_.get(501), counters_.get(500)));
    lossA_ = static_cast<uint16_t>(counters_.get(502));
    lossB_ = static_cast<uint16_t>(counters_.get(503));
  }
  return static_cast<int>(out.userCount);
}

void CallStatistics::fillSystemUsage(SystemUsage& usage) const {
  usage = SystemUsage{};
  const EngineSample& s = sampler_.sample();
  usage.appCpuPercent = s.applicationCpu / 100.0;
  usage.totalCpuPercent = s.totalCpu / 100.0;
  usage.batteryLevel = s.batteryLevel;
  usage.processCpu = static_cast<int32_t>(s.processCpu);
}

// Adds the payload size plus 13 for each frame that qualifies, and 51 once for the packet if at
// least one did. Two such frames of 100 and 60 bytes add 113 + 73 + 51 = 237.
void CallStatistics::countFecBytes(std::span<const AudioPacketFrame> frames) {
  bool counted = false;
  for (const AudioPacketFrame& f : frames) {
    // The length check must come before the payload bytes are read, since a shorter or empty
    // payload may not have bytes 2 and 4.
    if ((f.flags & 0x02) == 0 || f.payload.size() < 14) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(f.payload.data());
    if (p[4] < p[2]) continue;
    current_.audioTxFecBytes += static_cast<uint32_t>(f.payload.size()) + 13;
    counted = true;
  }
  if (counted) current_.audioTxFecBytes += 51;
}

CallCounters CallStatistics::takeCounters() {
  // Identity and qos are refreshed before the copy is made, so the copy carries current values.
  // Without a tactics object the last qos pair stays.
  counters_.callInfo = call_.callInfoSnapshot();
  if (StatsCallManager* manager = call_.statsCallManager()) {
    if (NetworkTacticsView* tactics = manager->networkTactics()) {
      tactics->getQos(counters_.qosUplink, counters_.qosDownlink);
    }
  }
  return counters_;
}

report::CallStatsReading CallStatistics::readCallStats() {
  const CallCounters taken = takeCounters();
  const CallInfoSnapshot& info = taken.callInfo;
  report::CallStatsReading r;
  // The call context's address identifies the call's report context.
  r.space_id = static_cast<uint64_t>(info.callReference);
  r.call_id = info.callId;
  r.uid = info.localUid;
  r.connection_id = info.connectionId;
  // A negative start tick is raised to 0, as the unsigned cast would otherwise turn it into a huge
  // value.
  r.join_tick_ms = static_cast<uint64_t>(std::max<int64_t>(info.startTickMs, 0));
  // The roles take the low bits and the call byte sits above them: a broadcaster alone with call
  // byte 3 gives 0x302.
  r.role_flags = (info.channelProfile ? kCallRoleCommunication : 0u) |
                 (info.broadcaster ? kCallRoleBroadcaster : 0u) |
                 (info.audience ? kCallRoleAudience : 0u) |
                 (static_cast<uint32_t>(info.callByte) << 8);
  r.network_flag = info.networkType3 ? 1 : 0;
  r.counters.insert(taken.counters.begin(), taken.counters.end());
  for (const auto& [uid, counters] : taken.userCounters) {
    r.peer_counters[uid].insert(counters.begin(), counters.end());
  }
  for (const auto& [uid, flags] : taken.userMediaFlags) {
    r.peer_media_flags[uid] = {flags.audioOff, flags.videoOff};
  }
  return r;
}

}  // namespace zorva::rtc
