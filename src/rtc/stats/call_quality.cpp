// The quality packages, the audio uplink cost, the gateway RTT average and
// the weak-network reasons of CallStatistics.
#include <algorithm>

#include "base/log/log.h"
#include "commons/clock.h"
#include "commons/config/param_config.h"
#include "rtc/call/call_signals.h"
#include "rtc/stats/call_statistics.h"

namespace zorva::rtc {

namespace {

constexpr char kQualityMobileRssiKey[] = "rtc.mobile_rssi_threshold_min";
constexpr char kQualityWifiRssiKey[] = "rtc.wifi_rssi_threshold_min";
constexpr char kQualityLinkSpeedKey[] = "rtc.link_speed_threshold_min";
constexpr char kQualityGateRttKey[] = "rtc.gate_rtt_threshold_max";
constexpr char kQualityWanRttKey[] = "rtc.wan_rtt_threshold_max";
constexpr char kQualityVosRttKey[] = "rtc.vos_rtt_threshold_max";
constexpr int kQualitySlowTraceLogs = 16;
constexpr int32_t kQualityMinExpected = 90;

// Slow traces logged on this thread so far; never reset.
thread_local int qualitySlowTraceCount = 0;

}  // namespace

// The packages go in crosswise: index 1 fills windowA_, which ends up in counter 500 or 515, and
// index 0 fills windowB_, for 502 or 517. The three loss fields are kept only while the multipath
// switch is on, until updateQualityLoss writes them.
void CallStatistics::onQualityReport(const QualityReport& report) {
  windowA_.push_back(report.packages[1]);
  windowB_.push_back(report.packages[0]);
  if (isMultipath()) {
    uplinkLoss_ = report.uplinkLoss;
    lossType_ = report.lossType;
    secondLoss_ = report.secondLoss;
  }
}

// Drains the window and returns the loss of the summed packets in whole percent, so a package with
// many packets weighs more than a small one.
int32_t CallStatistics::averageWindow(std::deque<QualityPackage>& window) {
  if (window.empty()) return 0;
  int32_t count = 0;
  int64_t received = 0;
  int64_t expected = 0;
  int64_t previous = 0;
  while (!window.empty()) {
    const QualityPackage p = window.front();
    window.pop_front();
    // Consecutive packages with the same tick count once. Because previous starts at 0, a leading
    // package with tick 0 is passed over as well.
    if (p.tickMs != previous) {
      received += p.received;
      expected += p.expected;
      ++count;
    }
    previous = p.tickMs;
  }
  int32_t loss = 0;
  // Fewer than 90 expected packets, or more received than expected, yields 0. With 200 expected
  // and 190 received the result is 10 * 100 / 200 = 5.
  if (expected != 0 && expected >= received && expected >= kQualityMinExpected) {
    loss = static_cast<int32_t>((expected - received) * 100 / expected);
  }
  base::log(base::kLogDebug, "Averaged %d quality packages, lost: %d (%d/%d)", count, loss,
            static_cast<int>(expected), static_cast<int>(received));
  return loss;
}

void CallStatistics::updateQualityLoss(int32_t windowMs) {
  const int64_t now = static_cast<int64_t>(commons::tickNowMs());
  for (std::deque<QualityPackage>* w : {&windowA_, &windowB_}) {
    while (!w->empty() && statsElapsedMs(now, w->front().tickMs) > windowMs) w->pop_front();
  }
  uint32_t idA = 500;
  uint32_t idB = 502;
  if (isMultipath()) {
    idA = 515;
    idB = 517;
    counters_.set(520, uplinkLoss_);
    counters_.set(981, lossType_);
    counters_.set(519, secondLoss_);
  }
  // Averaging empties both windows, so a package enters one report at most, and a span without
  // packages writes 0.
  counters_.set(idA, averageWindow(windowA_));
  counters_.set(idB, averageWindow(windowB_));
}

AudioUplinkTrace CallStatistics::uplinkTraceOf(std::span<const uint64_t, 9> stages, int32_t validity,
                                               int64_t sentUs) {
  AudioUplinkTrace trace;
  // Only stages 0 to 7 are copied; the ninth slot takes sentUs in place of the last stage.
  for (int k = 0; k < 8; ++k) trace.t[k] = static_cast<int64_t>(stages[static_cast<size_t>(k)]);
  trace.t[8] = sentUs;
  trace.validity = validity;
  return trace;
}

void CallStatistics::addAudioUplinkTrace(const AudioUplinkTrace& trace, uint16_t /*tag*/) {
  if (trace.validity < 0 || trace.t[2] <= 0 || trace.t[8] <= trace.t[2]) return;
  AudioUplinkTrace copy = trace;
  // A missing first stage falls back to stage 2, so the cost then runs from stage 2 to the send
  // and the sums take in no zero or negative start time.
  if (copy.t[1] <= 0) copy.t[1] = copy.t[2];
  // t8 > t2 ≥ t1 here, and both are positive: the difference cannot overflow.
  const int64_t cost = copy.t[8] - copy.t[1];
  if (cost <= kMaxUplinkCostUs) {
    for (int k = 0; k < 9; ++k) {
      // Adding in unsigned arithmetic keeps a wrap defined, and subtracting the same value later
      // undoes it exactly.
      uplinkSums_[k] = static_cast<int64_t>(static_cast<uint64_t>(uplinkSums_[k]) +
                                            static_cast<uint64_t>(copy.t[k]));
    }
    uplinkTraces_.push_back(copy);
    if (uplinkTraces_.size() > kUplinkWindow) {
      // The eleventh trace pushes out the oldest. Its times must leave the sums before pop_front
      // ends the reference, or the sums would no longer match the ten traces held.
      const AudioUplinkTrace& old = uplinkTraces_.front();
      for (int k = 0; k < 9; ++k) {
        uplinkSums_[k] = static_cast<int64_t>(static_cast<uint64_t>(uplinkSums_[k]) -
                                              static_cast<uint64_t>(old.t[k]));
      }
      uplinkTraces_.pop_front();
    }
    return;
  }
  // A trace above the cost limit is logged but stays out of the window. The first 16 on the thread
  // are written in full, the 17th writes the closing line, and later ones are silent, across calls
  // too.
  if (qualitySlowTraceCount < kQualitySlowTraceLogs) {
    base::log(base::kLogError, "audio uplink cost(ms): %ld, DATA_READY: %ld, VOS_SEND: %ld",
              static_cast<long>(cost), static_cast<long>(copy.t[1]),
              static_cast<long>(copy.t[8]));
  } else if (qualitySlowTraceCount == kQualitySlowTraceLogs) {
    base::log(base::kLogError, "... (ignore to avoid too many logs)");
  }
  if (qualitySlowTraceCount <= kQualitySlowTraceLogs) ++qualitySlowTraceCount;
}

void CallStatistics::updateUplinkCost() {
  const int64_t n = static_cast<int64_t>(uplinkTraces_.size());
  if (n == 0) return;
  int32_t v[8];
  for (int k = 1; k <= 7; ++k) {
    // Slots 0 to 6 hold the mean step from stage k to k + 1. The sum is rounded to milliseconds
    // before the division: three traces totalling 60000 µs give 60 / 3 = 20.
    v[k - 1] = static_cast<int32_t>(((uplinkSums_[k + 1] - uplinkSums_[k] + 500) / 1000) / n);
  }
  v[7] = static_cast<int32_t>(((uplinkSums_[8] - uplinkSums_[1] + 500) / 1000) / n);
  call_.callSignals().audioUplinkDetailCost(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
  counters_.set(524, v[7]);
}

int32_t CallStatistics::getAudioUplinkCost() const {
  return counters_.find(524).value_or(0);
}

// Samples of -1 are skipped, so 40, -1 and 60 average to 50. When no usable sample came in, the
// previous average stays.
void CallStatistics::averageGatewayRtt() {
  int64_t sum = 0;
  int32_t count = 0;
  for (int32_t s : gatewayRttSamples_) {
    if (s == -1) continue;
    sum += s;
    ++count;
  }
  gatewayRttSamples_.clear();
  if (count > 0) gatewayRttAverage_ = static_cast<int32_t>(sum / count);
}

uint8_t CallStatistics::getWeakNetworkReasons() {
  const int64_t store = call_.parameterStore();
  const base::NetworkInfo net = env_.networkInfo(false);
  int32_t rssiMin = 0;
  // Types 3 to 6 and type 2 have their own signal limits. For other types, or a limit of 0, the
  // signal strength is not judged.
  if (net.networkType >= 3 && net.networkType <= 6) {
    rssiMin = commons::readParamInt(kQualityMobileRssiKey, store);
  } else if (net.networkType == 2) {
    rssiMin = commons::readParamInt(kQualityWifiRssiKey, store);
  }
  uint8_t reasons = 0;
  if (networkLinkSpeed(net) < commons::readParamInt(kQualityLinkSpeedKey, store) ||
      (rssiMin != 0 && net.rssi < rssiMin)) {
    reasons = 4;
  }
  EngineSample& s = sampler_.sample();
  if (gatewayRttAverage_ > commons::readParamInt(kQualityGateRttKey, store) ||
      s.peakWanRttMs > commons::readParamInt(kQualityWanRttKey, store) ||
      static_cast<int32_t>(call_.mediaServerRtt()) > commons::readParamInt(kQualityVosRttKey, store)) {
    reasons |= 2;
  }
  // Clearing the peak makes the next call judge only what was measured since this one, so calling
  // this method changes state.
  s.peakWanRttMs = 0;
  if (StatsCallManager* manager = call_.statsCallManager()) {
    NetworkTacticsView* tactics = manager->networkTactics();
    if (tactics != nullptr && tactics->isNetworkPoor()) reasons |= 2;
  }
  const std::optional<int32_t> route = env_.audioRoute();
  // Bit 8 cannot be set yet, so adding equals setting it; all three reasons together give 4 + 2 +
  // 8 = 14.
  if (route && *route == 5 && (net.subtype == 100 || net.subtype == 101)) reasons += 8;
  return reasons;
}

}  // namespace zorva::rtc
