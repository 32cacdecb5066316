/*
 * Runs a last-mile probe as a state machine driven by one timer and the probe client's callbacks.
 * Once the client is ready it pings to get round-trip time, jitter and loss, reports a quality
 * grade, then takes a short downlink run to split the loss between the two directions. After that
 * it ramps the sending rate step by step, first uplink and then downlink where requested, until
 * the received rate stops following the offered one. The timer is either a deadline or the end of
 * a collection window, and timeoutFlag_ tells which. Every ending goes through finish(), with
 * state 1 for a completed probe, 2 for a bandwidth phase that timed out or was refused for
 * bandwidth, and 3 for failure. Application hooks may destroy the controller, so code that
 * continues after a quality report first checks a weak reference to alive_.
 */
#include "rtc/network_quality/lastmile_test_controller.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log/log.h"
#include "base/xpal_wrappers.h"
#include "commons/clock.h"
#include "rtc/shared_tables.h"
#include "xpal/xpal.h"

namespace zorva::rtc {

namespace {

constexpr const char* kLtcTag = "[LTC]";

// Each step is a send interval in ms and the bytes sent per interval. The offered rates rise from
// 100000 bps, (1000 / 20) * 250 * 8, to 5600000 bps, (1000 / 2) * 1400 * 8.
constexpr LastmileRampupPhase kLtcRampupPhases[] = {
    {20, 250}, {20, 500}, {20, 1000}, {10, 1000}, {5, 1000}, {3, 1202}, {2, 1400},
};

uint64_t ltcNow() { return commons::tickNowMs(); }

// Mean of a rate list (32-bit sum); 0 for an empty list.
uint32_t ltcMeanOf(const std::vector<uint32_t>& values) {
  // Guards the divisions by the list size below.
  if (values.empty()) return 0;
  uint32_t sum = 0;
  for (uint32_t v : values) sum += v;
  const uint32_t mean = sum / static_cast<uint32_t>(values.size());
  uint32_t deviation = 0;
  // Subtracts the smaller from the larger, because an unsigned difference would wrap. The
  // deviation is only logged and does not affect the result.
  for (uint32_t v : values) deviation += v > mean ? v - mean : mean - v;
  deviation /= static_cast<uint32_t>(values.size());
  base::log(base::kLogDebug, "lastmile probe: mean = %u, meanDeviation = %u", mean, deviation);
  return mean;
}

// The rates collected since the last check, taken and logged one by one
// with `format`; their mean.
uint32_t ltcTakeMean(std::vector<uint32_t>& rates, const char* format) {
  // The caller's list must end up empty, since an empty list is how the next sample is recognised
  // as the start of a new window. The clear() guarantees that, as a moved-from vector has no
  // specified content.
  const std::vector<uint32_t> values = std::move(rates);
  rates.clear();
  for (uint32_t v : values) base::log(base::kLogDebug, format, v);
  return ltcMeanOf(values);
}

// How much the measured rate rose against the offered one since the last
// check, logged with `format`.
float ltcFactor(const char* format, uint32_t recv, uint32_t prevRecv, uint32_t send,
                uint32_t prevSend) {
  // Both previous values must be non-zero; the callers return earlier while there is no baseline.
  // Example: offered 100000 to 200000 and received 90000 to 171000 gives 1.9 / 2.0 = 0.95, so the
  // link still follows the load.
  const float recvRatio = static_cast<float>(recv) / static_cast<float>(prevRecv);
  const float sendRatio = static_cast<float>(send) / static_cast<float>(prevSend);
  const float factor = recvRatio / sendRatio;
  base::log(base::kLogDebug, format, prevSend, prevRecv, send, recv, static_cast<double>(factor),
            static_cast<double>(recvRatio), static_cast<double>(sendRatio));
  return factor;
}

}  // namespace

LastmileTestController::LastmileTestController(LastmileControllerHooks hooks,
                                               const LastmileProbeSettings& settings,
                                               std::unique_ptr<ILastmileProbeClient> client)
    : hooks_(std::move(hooks)),
      probeUplink_(settings.probeUplink),
      probeDownlink_(settings.probeDownlink),
      expectedUplinkBitrate_(settings.expectedUplinkBitrate),
      expectedDownlinkBitrate_(settings.expectedDownlinkBitrate),
      client_(std::move(client)) {
  // Set before start() below, so that no callback of the started client is missed.
  if (client_) client_->setObserver(this);
  // The kbps value is clamped before it is scaled, so that no setting can
  // wrap the 32-bit limit into an arbitrary one.
  int64_t kbps = kDefaultProbeLimitKbps;
  if (hooks_.probeLimitKbps) kbps = hooks_.probeLimitKbps();
  // A missing hook, zero or a negative setting all end up at the default limit.
  if (kbps < 1) kbps = kDefaultProbeLimitKbps;
  if (kbps > kMaxProbeLimitKbps) kbps = kMaxProbeLimitKbps;
  probeLimitBps_ = static_cast<uint32_t>(kbps) * 1000;
  rampupPhases_.assign(std::begin(kLtcRampupPhases), std::end(kLtcRampupPhases));
  base::log(base::kLogDebug,
            "lastmile probe: LastmileTestController uldetect(%u | %u) dldetect(%u | %u)",
            probeUplink_ ? 1u : 0u, expectedUplinkBitrate_, probeDownlink_ ? 1u : 0u,
            expectedDownlinkBitrate_);
  if (hooks_.networkChanged != nullptr) {
    // The handler captures this, which is why the destructor disconnects the signals.
    hooks_.networkChanged->connect(this, [this](bool ip, int, int) { onNetworkChanged(ip); });
  }
  // The built-in steps end at 5600000 bps, so only a limit above 5000 kbps needs the additional
  // faster steps.
  if (probeLimitBps_ > 5000000) {
    base::log(base::kLogInfo, "%s user sets probe limit %u", kLtcTag, probeLimitBps_);
    for (const LastmilePhase& p : kLastmileExtraPhases) {
      rampupPhases_.push_back(
          {static_cast<uint32_t>(p.first), static_cast<uint32_t>(p.second)});
    }
  }
  if (client_) client_->start();
  // Deadline for the client to become ready; onDetectionReady replaces it. It is armed without a
  // client too, so the probe still comes to an end.
  setTimeoutTimer(kStartTimeoutMs);
}

LastmileTestController::~LastmileTestController() {
  *alive_ = false;
  // The timer goes first and the observer is cleared before the client is released, so neither can
  // call into a controller that is being torn down.
  timer_.reset();
  if (client_) client_->setObserver(nullptr);
  client_.reset();
  disconnectAllSignals();
}

// ---- timers -------------------------------------------------------------------------------

void LastmileTestController::setTimer(uint32_t ms) {
  // There is a single timer: arming it drops whatever deadline or window was pending.
  timer_.reset();
  timer_ = std::make_unique<base::XpalTimer>([this](uint64_t) { onTimer(); }, ms, xpal_mpq_main(),
                                             true);
}

void LastmileTestController::setTimeoutTimer(uint32_t ms) {
  // Marks the timer as a deadline: if it fires, the awaited data did not arrive. The first sample
  // of a window replaces it through setCollectTimer.
  timeoutFlag_ = true;
  setTimer(ms);
}

void LastmileTestController::setCollectTimer(uint32_t ms) {
  // Marks the timer as the end of a collection window: when it fires, onTimer evaluates the
  // samples gathered so far.
  timeoutFlag_ = false;
  setTimer(ms);
}

// ---- client callbacks ---------------------------------------------------------------------

void LastmileTestController::onDetectionReady() {
  base::log(base::kLogDebug, "lastmile probe: onDetectionReady");
  // Samples from an earlier connection must not mix with the new ones, and the empty lists let the
  // first new sample open its window.
  pongRecords_.clear();
  downlinkSeqs_.clear();
  uplinkRecvBps_.clear();
  clientRecvBps_.clear();
  detectPhase_ = kDetectPingPong;
  // Pings are shaped to load the link at the expected uplink rate. Higher rates use shorter
  // intervals, which keeps the payload at or below 1250 bytes and so within the client's limit of
  // 1400.
  uint32_t bps = expectedUplinkBitrate_;
  uint16_t interval = 2;
  if (bps > 5000000) {
    base::log(base::kLogWarning, "%s test ConfigPingByBps bps(%u) out of range", kLtcTag, bps);
    bps = 5000000;
  } else if (bps <= 400000) {
    interval = 20;
  } else if (bps <= 800000) {
    interval = 10;
  } else if (bps <= 1600000) {
    interval = 5;
  } else if (bps <= 3200000) {
    interval = 3;
  }
  pingIntervalMs_ = interval;
  // Converts bits per second to bytes per ping. Example: 1000000 bps uses a 5 ms interval, the
  // divisor is 200 * 8 = 1600 and the payload 625 bytes. The largest divisor, 500 * 8 = 4000, fits
  // 16 bits.
  const uint16_t divisor = static_cast<uint16_t>((1000 / interval) * 8);
  const uint32_t payload = bps / divisor;
  const int rc = client_ ? client_->startPingPong(interval, payload) : -3;
  if (rc != 0) {
    base::log(base::kLogError, "Failed start pingpong test with %d", rc);
    // Held as a local because the quality hook may destroy the controller. After that no member,
    // alive_ included, may be touched.
    const std::weak_ptr<bool> alive = alive_;
    reportLastmileQuality();
    if (alive.expired()) return;
    state_ = 3;
    finish();
    return;
  }
  setTimeoutTimer(kStartTimeoutMs);
}

void LastmileTestController::onDetectionPong(uint32_t, uint64_t sendTs, uint64_t serverTs,
                                             uint16_t) {
  if (detectPhase_ == kDetectNone) {
    base::log(base::kLogError, "Recv DetectionPong in kDetectNone phase");
    return;
  }
  // The first pong turns the deadline into a 2 second window. Later pongs only append, so they do
  // not extend it.
  if (pongRecords_.empty()) setCollectTimer(2000);
  pongRecords_.push_back({sendTs, serverTs, ltcNow()});
}

void LastmileTestController::onDetectionData(uint32_t seq, uint16_t length) {
  switch (detectPhase_) {
    case kDetectPingPong:
      // This phase also covers the first downlink run, where sequence numbers are collected for
      // the loss figure rather than bytes for a rate.
      if (downlinkSeqs_.empty()) setCollectTimer(2000);
      downlinkSeqs_.push_back(seq);
      return;
    case kDetectDownlinkBwe:
      // Zero bytes means no window is open. The first packet sets the start time and a 100 ms
      // timer; updateDownlinkWindow zeroes the count again, so the next packet opens the next
      // window.
      if (downlinkWindowBytes_ == 0) {
        downlinkWindowStart_ = ltcNow();
        setCollectTimer(100);
      }
      downlinkWindowBytes_ += length;
      downlinkWindowPackets_ += 1;
      return;
    case kDetectNone:
      base::log(base::kLogError, "Recv DetectionData in kDetectNone phase");
      return;
    default:
      return;
  }
}

void LastmileTestController::onDetectionStat(uint32_t seq, uint32_t sdkTxPackets,
                                             uint32_t vosRxPackets, uint32_t vosRxBw) {
  if (detectPhase_ == kDetectNone) {
    base::log(base::kLogError, "Recv DetectionStat in kDetectNone phase");
    return;
  }
  // A report without bandwidth neither opens a window nor enters the mean, so a pending deadline
  // keeps running.
  if (vosRxBw == 0) return;
  if (uplinkRecvBps_.empty()) setCollectTimer(500);
  base::log(base::kLogDebug,
            "[LastmileTestController::%s] seq[%u] sdkTxPackets[%u] vosRxPackets[%u] vosRxBw[%u]",
            "onDetectionStat", seq, sdkTxPackets, vosRxPackets, vosRxBw);
  // The report is in kbps while the lists and limits here are in bps: 1200 becomes 1200000.
  uplinkRecvBps_.push_back(vosRxBw * 1000);
}

void LastmileTestController::onDetectionResponse(uint32_t mode, uint32_t result,
                                                 const LastmileValueMap*) {
  base::log(base::kLogDebug, "lastmile probe: onDetectionResponse mode %d, result %d",
            static_cast<int>(mode), static_cast<int>(result));
  // An accepted request needs no action, because the phases advance on the data, stats and pongs
  // that follow.
  if (result == 0) return;
  if (result > 4) {
    base::log(base::kLogError, "lastmile probe test unkonwn response = %u", result);
    return;
  }
  // Refusals for bandwidth (2 and 3) end in state 2, the others (1 and 4) in state 3.
  state_ = (result == 1 || result == 4) ? 3 : 2;
  finish();
}

void LastmileTestController::onNetworkChanged(bool ipLayerChanged) {
  base::log(base::kLogInfo, "onNetworkChanged ipLayerChanged = %s",
            ipLayerChanged ? "true" : "false");
  // Only a change of the IP layer invalidates the measurement; other network changes leave the
  // probe running.
  if (!ipLayerChanged) return;
  state_ = 3;
  finish();
}

// ---- phases -------------------------------------------------------------------------------

void LastmileTestController::onTimer() {
  // Read before any stop(), which would turn a running status into ready and hide which run has
  // just ended.
  const uint32_t status = client_ ? client_->status() : 0;
  base::log(base::kLogDebug, "[LastmileTestController::%s] detectPhase_[%d] status[%d] timeoutFlag_[%d]",
            "onTimer", static_cast<int>(detectPhase_), static_cast<int>(status),
            timeoutFlag_ ? 1 : 0);
  // The lambdas below test this local copy after the quality hook returns, since the hook may have
  // destroyed the controller.
  const std::weak_ptr<bool> alive = alive_;
  const auto failEarly = [&] {
    duallinkLossrate_ = 100;
    reportLastmileQuality();
    if (alive.expired()) return;
    state_ = 3;
    finish();
  };
  const auto startFailed = [&] {
    reportLastmileQuality();
    if (alive.expired()) return;
    state_ = 3;
    finish();
  };
  switch (detectPhase_) {
    case kDetectNone:
      failEarly();
      return;
    case kDetectPingPong:
      if (timeoutFlag_) {
        failEarly();
        return;
      }
      // The client's status separates the two halves of this phase: the ping run comes first, then
      // the downlink run that measures loss.
      if (status == kLastmilePingPong) {
        client_->stop();
        // The order matters: calcPingLoss uses rtt_ to estimate the pings still under way, and the
        // quality report needs both the loss and the jitter.
        calcRtt();
        calcJitter();
        calcPingLoss();
        reportLastmileQuality();
        if (alive.expired()) return;
        rampupPhase_ = 0;
        // detectPhase_ stays at ping-pong on purpose: it makes startDownlinkBwe ask for the
        // expected downlink rate and onDetectionData collect sequence numbers.
        if (startDownlinkBwe(2000) != 0) startFailed();
      } else if (status == kLastmileDownlink) {
        client_->stop();
        // Must precede calcUplinkLoss, which derives the uplink share from the round-trip loss and
        // this downlink loss.
        calcAndUpdateDownlinkLossrate();
        calcUplinkLoss();
        if (probeUplink_) {
          detectPhase_ = kDetectUplinkBwe;
          rampupPhase_ = 0;
          keepCount_ = 0;
          if (startUplinkBwe(kUplinkParam) != 0) startFailed();
        } else {
          afterUplink();
        }
      }
      return;
    case kDetectUplinkBwe:
      if (timeoutFlag_) {
        // Round-trip time, jitter and loss are already known here, so the probe ends as state 2
        // instead of failing.
        state_ = 2;
        finish();
        return;
      }
      onUplinkTick();
      return;
    case kDetectDownlinkBwe:
      if (timeoutFlag_) {
        state_ = 2;
        finish();
        return;
      }
      onDownlinkTick();
      return;
    default:
      return;
  }
}

void LastmileTestController::onUplinkTick() {
  // The check answers 0 for finished, 1 for another round at the same step and 2 for the next
  // step.
  switch (checkUplinkBweFinished()) {
    case 0:
      client_->stop();
      base::log(base::kLogDebug, "lastmile probe: uplink bwe finished");
      afterUplink();
      return;
    case 1:
      // The client keeps sending at the current step, and the next non-zero stat opens a new 500
      // ms window.
      return;
    case 2: {
      const int32_t last = static_cast<int32_t>(rampupPhases_.size()) - 1;
      // Keeps the index inside the table, whose length depends on the configured limit.
      rampupPhase_ = std::min(rampupPhase_ + 1, last);
      if (startUplinkBwe(kUplinkParam) != 0) {
        const std::weak_ptr<bool> alive = alive_;
        reportLastmileQuality();
        if (alive.expired()) return;
        state_ = 3;
        finish();
      }
      return;
    }
    default:
      base::log(base::kLogError, "Lastmile detect wrong checkUplinkBweFinished return value");
      return;
  }
}

void LastmileTestController::afterUplink() {
  if (!probeDownlink_) {
    state_ = 1;
    finish();
    return;
  }
  // Must be set before startDownlinkBwe, which picks the requested rate by phase, and before data
  // arrives, so that bytes are counted instead of sequence numbers.
  detectPhase_ = kDetectDownlinkBwe;
  rampupPhase_ = 0;
  keepCount_ = 0;
  downlinkWindowStart_ = ltcNow();
  if (startDownlinkBwe(1000) != 0) {
    const std::weak_ptr<bool> alive = alive_;
    reportLastmileQuality();
    if (alive.expired()) return;
    state_ = 3;
    finish();
  }
}

void LastmileTestController::onDownlinkTick() {
  // Turns the window that just closed into one rate sample. The ramp-up decision below averages
  // the samples and is taken only when the tick count is a multiple of ten.
  updateDownlinkWindow();
  if (downlinkTick_ % 10 == 0) {
    int rc = 0;
    switch (checkDownlinkBweFinished()) {
      case 0:
        client_->stop();
        base::log(base::kLogDebug, "lastmile probe: downlink bwe finished");
        state_ = 1;
        finish();
        return;
      case 1:
        // A downlink run is requested for 1000 ms, so staying at the same step needs a fresh
        // request.
        rc = startDownlinkBwe(1000);
        break;
      case 2: {
        const int32_t last = static_cast<int32_t>(rampupPhases_.size()) - 1;
        rampupPhase_ = std::min(rampupPhase_ + 1, last);
        rc = startDownlinkBwe(1000);
        break;
      }
      default:
        base::log(base::kLogError, "Lastmile detect wrong checkDownlinkBweFinished return value");
        break;
    }
    if (rc != 0) {
      const std::weak_ptr<bool> alive = alive_;
      reportLastmileQuality();
      if (alive.expired()) return;
      state_ = 3;
      finish();
      return;
    }
  }
  // Reached only while the probe goes on. The paths that called finish() have returned, because
  // the controller may no longer exist.
  downlinkTick_ += 1;
}

int LastmileTestController::startUplinkBwe(uint32_t param) {
  if (rampupPhase_ < 0 || static_cast<size_t>(rampupPhase_) >= rampupPhases_.size()) {
    base::log(base::kLogError, "Lastmile test getTxOptions rampupPhase(%u) out of range",
              static_cast<uint32_t>(rampupPhase_));
    base::log(base::kLogError, "startUplinkBwe with wrong rampup phase.");
    return -1;
  }
  const LastmileRampupPhase& p = rampupPhases_[static_cast<size_t>(rampupPhase_)];
  const int rc = client_ ? client_->startUplinkBwe(param, p.intervalMs, p.bytes) : -3;
  if (rc != 0) {
    base::log(base::kLogError, "Failed startUplinkBwe with %d", rc);
    return rc;
  }
  // Armed only once the client has accepted the run; on failure the caller ends the probe.
  setTimeoutTimer(kPhaseTimeoutMs);
  return 0;
}

int LastmileTestController::startDownlinkBwe(uint32_t durationMs) {
  base::log(base::kLogInfo, "startDownlinkBwe bps = %u, duration = %u", getCurDetectBps(),
            durationMs);
  uint32_t kbps = 0;
  // The loss run uses the expected rate, for example 2000000 bps as 2000 kbps, with 50 kbps when
  // the expectation is below 1000 bps. The ramp-up uses the current step, so step 0 asks for 100
  // kbps.
  if (detectPhase_ == kDetectPingPong) {
    kbps = expectedDownlinkBitrate_ < 1000 ? 50 : expectedDownlinkBitrate_ / 1000;
  } else {
    kbps = getCurDetectBps() / 1000;
  }
  const int rc = client_ ? client_->startDownlinkBwe(kbps, durationMs) : -3;
  if (rc != 0) {
    base::log(base::kLogError, "Failed startDownlinkBwe with %d", rc);
    return rc;
  }
  setTimeoutTimer(kPhaseTimeoutMs);
  return 0;
}

uint32_t LastmileTestController::getCurDetectBps() const {
  if (rampupPhase_ < 0 || static_cast<size_t>(rampupPhase_) >= rampupPhases_.size()) {
    base::log(base::kLogError, "Lastmile test getCurDetectBps rampupPhase_(%u) out of range",
              static_cast<uint32_t>(rampupPhase_));
    return probeLimitBps_;
  }
  const LastmileRampupPhase& p = rampupPhases_[static_cast<size_t>(rampupPhase_)];
  // The division is done first and truncates: a 3 ms interval counts as 333 sends per second, so
  // 1202 bytes give 333 * 1202 * 8 = 3202128 bps.
  return (1000 / p.intervalMs) * p.bytes * 8;
}

// ---- figures ------------------------------------------------------------------------------

void LastmileTestController::calcRtt() {
  if (pongRecords_.empty()) {
    base::log(base::kLogWarning,
              "Lastmile test try to calculate RTT by empty ts-list. Do nothing.");
    return;
  }
  uint32_t sum = 0;
  for (const PongRecord& r : pongRecords_) {
    sum += static_cast<uint16_t>(static_cast<uint32_t>(r.recvTs - r.sendTs));
  }
  rtt_ = static_cast<uint16_t>(sum / static_cast<uint32_t>(pongRecords_.size()));
  base::log(base::kLogDebug, "lastmile_probe: mean Rtt = %u", static_cast<uint32_t>(rtt_));
  // Slow links get more rounds before a stalled rate ends the ramp-up: a mean of 1200 ms allows 2.
  // At 500 ms or less the value is left as it was.
  if (rtt_ > 500) maxKeepRounds_ = static_cast<uint16_t>(rtt_ / 500);
}

void LastmileTestController::calcJitter() {
  if (pongRecords_.empty()) {
    base::log(base::kLogWarning,
              "Lastmile test try to calculate jitter by empty ts-list. Do nothing.");
    return;
  }
  const size_t n = pongRecords_.size();
  const PongRecord& first = pongRecords_[0];
  std::vector<uint64_t> x;
  std::vector<uint64_t> y;
  x.reserve(n);
  y.reserve(n);
  for (const PongRecord& r : pongRecords_) {
    // Offsets from the first ping remove the sending schedule, so x and y vary only with the delay
    // of one direction. The server's clock need not match ours, as only differences on the same
    // clock are used. Example: pings sent at 1000 and 1020, at the server at 5020 and 5045, back
    // at 1040 and 1070, give x = 5020, 5025 and y = 1040, 1045: 5 ms of spread each way.
    const uint16_t a = static_cast<uint16_t>(r.sendTs - first.sendTs);
    const uint16_t b = static_cast<uint16_t>(r.serverTs - first.serverTs);
    x.push_back(r.serverTs - a);
    y.push_back(r.recvTs - b);
  }
  std::sort(x.begin(), x.end());
  std::sort(y.begin(), y.end());
  const auto at = [n](float share) {
    // The min keeps the index inside the list. With 55 pongs the four indices are 54, 52, 49 and
    // 44.
    return std::min(n - 1, static_cast<size_t>(share * static_cast<float>(n)));
  };
  const size_t indices[4] = {n - 1, at(0.95f), at(0.9f), at(0.8f)};
  // Uplink delay of the first ping plus the smallest downlink delay; the server's clock offset
  // cancels out. In the example above it is 1040 - 1000 = 40 ms.
  const uint16_t minRtt = static_cast<uint16_t>(y[0] - first.sendTs);
  uplinkDelay_[0] = minRtt;
  downlinkDelay_[0] = minRtt;
  for (int k = 0; k < 4; ++k) {
    // Slots 1 to 4 hold the spread above the fastest packet at the maximum and at the 95, 90 and
    // 80 percent points. Slot 2 is the one that is graded and reported as jitter.
    uplinkDelay_[k + 1] = static_cast<uint16_t>(x[indices[k]] - x[0]);
    downlinkDelay_[k + 1] = static_cast<uint16_t>(y[indices[k]] - y[0]);
  }
}

void LastmileTestController::calcPingLoss() {
  const uint32_t pingCount = client_ ? client_->pingCount() : 0;
  const uint32_t received = static_cast<uint32_t>(pongRecords_.size());
  if (pingCount == 0) {
    base::log(base::kLogError, "lastmile_probe: pingCount is 0");
    duallinkLossrate_ = 100;
    return;
  }
  // Pings sent within the last round trip cannot have been answered yet and must not count as
  // lost: 100 ms at a 20 ms interval leaves 5 out.
  const uint32_t inFlight = pingIntervalMs_ == 0 ? 0 : rtt_ / pingIntervalMs_;
  // Without this check the unsigned subtraction below would wrap, or the division would be by
  // zero.
  if (pingCount <= inFlight) {
    duallinkLossrate_ = 100;
    return;
  }
  const uint32_t expected = pingCount - inFlight;
  // Example: 100 pings with 5 under way leave 95 expected; 90 pongs give 5 * 100 / 95 = 5 percent.
  // More pongs than expected count as no loss.
  duallinkLossrate_ =
      received < expected ? static_cast<uint16_t>((expected - received) * 100 / expected) : 0;
}

void LastmileTestController::calcAndUpdateDownlinkLossrate() {
  if (downlinkSeqs_.empty()) {
    base::log(base::kLogWarning,
              "lastmile_probe: try to calc downlink lossrate by empty req-list. Do nothing.");
    return;
  }
  const uint32_t maxSeq = *std::max_element(downlinkSeqs_.begin(), downlinkSeqs_.end());
  if (maxSeq == 0) {
    base::log(base::kLogWarning,
              "lastmile_probe: calcAndUpdateDownlinkLossrate get max seq 0. Do nothing.");
    return;
  }
  // Numbering is taken to start at 0, so maxSeq + 1 packets were due: a highest number of 99 with
  // 90 received means 10 lost and 1000 / 99 = 10 percent. Duplicates can make the difference
  // negative, which counts as 0. Packets lost after the highest number seen go unnoticed.
  const int64_t lost = static_cast<int64_t>(maxSeq) + 1 - static_cast<int64_t>(downlinkSeqs_.size());
  uint16_t loss = static_cast<uint16_t>((lost < 0 ? 0 : lost * 100) / maxSeq);
  if (loss > 100) {
    base::log(base::kLogWarning, "downlinkLossrate_ = %u, out of range. reset it.",
              static_cast<uint32_t>(loss));
    loss = 0;
  }
  downlinkLossrate_ = loss;
  base::log(base::kLogDebug, "lastmile_probe: downlink lossrate = %u", static_cast<uint32_t>(loss));
}

void LastmileTestController::calcUplinkLoss() {
  const uint16_t d = duallinkLossrate_;
  const uint16_t w = downlinkLossrate_;
  // Also keeps the divisor below from reaching zero at 100 percent downlink loss.
  if (w > 99 || d > 99) {
    base::log(base::kLogWarning, "lastmile_probe: duallinkLossrate_ = %u, downlinkLossrate_ = %u",
              static_cast<uint32_t>(d), static_cast<uint32_t>(w));
    uplinkLossrate_ = 100;
    return;
  }
  // The round trip cannot lose less than one of its directions, so the downlink figure is lowered
  // to the round-trip one and the uplink gets none.
  if (d <= w) {
    uplinkLossrate_ = 0;
    downlinkLossrate_ = d;
    return;
  }
  // A ping survives only if both directions deliver it, so the uplink delivery rate is the
  // round-trip rate divided by the downlink rate. With 20 and 10 percent loss this is 1 - 0.8 /
  // 0.9, rounded to 11 percent.
  const double share = 1.0 - (1.0 - d / 100.0) / (1.0 - w / 100.0);
  const long loss = std::lroundf(static_cast<float>(share * 100.0));
  if (loss > 100) {
    base::log(base::kLogWarning, "uplinkLossrate_ = %u, out of range. reset it.",
              static_cast<uint32_t>(loss));
    uplinkLossrate_ = 0;
    return;
  }
  uplinkLossrate_ = static_cast<uint16_t>(loss);
}

void LastmileTestController::updateDownlinkWindow() {
  const uint64_t now = ltcNow();
  // With no time elapsed there is no rate to compute and the division would be by zero, so the
  // bytes are dropped.
  if (now <= downlinkWindowStart_) {
    base::log(base::kLogError, "Wrong time start/end(%lu/%lu)",
              static_cast<unsigned long>(downlinkWindowStart_), static_cast<unsigned long>(now));
    downlinkWindowBytes_ = 0;
    return;
  }
  const uint64_t span = now - downlinkWindowStart_;
  // Widened to 64 bits before the multiplication. Example: 25000 bytes in 100 ms are 2000000 bps.
  const uint32_t bps = static_cast<uint32_t>(
      static_cast<double>(static_cast<uint64_t>(downlinkWindowBytes_) * 8) * 1000.0 /
      static_cast<double>(span));
  // Silent windows are left out, so they do not pull the mean down.
  if (bps != 0) clientRecvBps_.push_back(bps);
  base::log(base::kLogDebug, "lastmile probe: pktnum(%u), bytes(%u), time interval(%lu)",
            downlinkWindowPackets_, downlinkWindowBytes_, static_cast<unsigned long>(span));
  base::log(base::kLogDebug, "lastmile probe: downlink bps = %u", bps);
  downlinkWindowBytes_ = 0;
  downlinkWindowPackets_ = 0;
}

int LastmileTestController::checkUplinkBweFinished() {
  if (uplinkRecvBps_.empty()) return 1;
  const uint32_t recv = ltcTakeMean(uplinkRecvBps_, "lastmile probe: uplink voetRecvbps %u");
  const uint32_t send = getCurDetectBps();
  base::log(base::kLogDebug, "lastmile probe: uplink curSendBps = %u", send);
  // Reaching the expected rate ends the ramp-up early, and the result is capped at that rate even
  // if more was received.
  if (recv >= expectedUplinkBitrate_) {
    uplinkBwe_ = expectedUplinkBitrate_;
    return 0;
  }
  if (recv >= probeLimitBps_) {
    uplinkBwe_ = probeLimitBps_;
    return 0;
  }
  // Zero means there is no baseline yet. The first round only records one and moves up, since a
  // rise needs two rounds to compare.
  if (prevUplinkRecvBps_ == 0) {
    prevUplinkRecvBps_ = recv;
    prevUplinkSendBps_ = send;
    return 2;
  }
  if (recv == 0) return 1;
  const float factor = ltcFactor(
      "lastmile probe: uplink presend/prerecv = %u/%u, send/recv = %u/%u, factor %f = %f/%f", recv,
      prevUplinkRecvBps_, send, prevUplinkSendBps_);
  const bool last = static_cast<size_t>(rampupPhase_ + 1) >= rampupPhases_.size();
  // The ramp-up goes on unless the received rate falls clearly behind. With the offered rate
  // doubled, 780000 to 900000 gives a factor of about 0.58 and moves up, while 780000 to 400000
  // gives about 0.26 and counts as stalled.
  if (factor > 0.3f && !last) return rise("uplink", prevUplinkRecvBps_, prevUplinkSendBps_, recv, send);
  if (factor > 0.3f) {
    // There is no faster step left, so the last one is repeated for up to maxKeepRounds_ rounds.
    // The best mean is stored meanwhile, so a timeout in between still has a figure to report.
    if (keepCount_ < maxKeepRounds_) {
      uplinkBwe_ = std::max(uplinkBwe_, recv);
      keepCount_ += 1;
      return 1;
    }
    uplinkBwe_ = recv;
    return 0;
  }
  return keepOrStop("uplink", uplinkBwe_, recv);
}

int LastmileTestController::checkDownlinkBweFinished() {
  if (clientRecvBps_.empty()) {
    base::log(base::kLogDebug, "lastmile probe: checkDownlinkBweFinished clientRecvBps_ is empty");
    return 1;
  }
  const uint32_t recv = ltcTakeMean(clientRecvBps_, "lastmile probe: downlink clientRecvBps_ %u");
  const uint32_t send = getCurDetectBps();
  base::log(base::kLogDebug, "lastmile probe: downlink curSendBps = %u", send);
  if (recv >= expectedDownlinkBitrate_) {
    downlinkBwe_ = expectedDownlinkBitrate_;
    return 0;
  }
  if (recv >= 5000000) {
    downlinkBwe_ = 5000000;
    return 0;
  }
  if (prevDownlinkRecvBps_ == 0) {
    prevDownlinkRecvBps_ = recv;
    prevDownlinkSendBps_ = send;
    return 2;
  }
  if (recv == 0) {
    base::log(base::kLogError, "Lastmile probe test DownlinkBwe recv mean = 0");
    base::log(base::kLogDebug, "lastmile probe: recvMean = 0");
    return 1;
  }
  const float factor = ltcFactor(
      "lastmile probe: downlink bps presend/prerecv = %u/%u, send/recv = %u/%u, factor %f = %f/%f",
      recv, prevDownlinkRecvBps_, send, prevDownlinkSendBps_);
  const bool last = static_cast<size_t>(rampupPhase_ + 1) >= rampupPhases_.size();
  if (factor > 0.3f && !last) return rise("downlink", prevDownlinkRecvBps_, prevDownlinkSendBps_, recv, send);
  // Unlike the uplink, the downlink ends on the last step at once, without repeat rounds.
  if (factor > 0.3f) {
    downlinkBwe_ = recv;
    return 0;
  }
  return keepOrStop("downlink", downlinkBwe_, recv);
}

int LastmileTestController::rise(const char* link, uint32_t& prevRecv, uint32_t& prevSend,
                                 uint32_t recv, uint32_t send) {
  base::log(base::kLogDebug, "lastmile probe: %s bwe rising", link);
  // Makes this round the baseline of its link. Repeat rounds leave the baseline alone, so they are
  // still compared with the last step that rose.
  prevRecv = recv;
  prevSend = send;
  keepCount_ = 0;
  return 2;
}

int LastmileTestController::keepOrStop(const char* link, uint32_t& bwe, uint32_t recv) {
  // A stalled rate is tolerated for maxKeepRounds_ rounds in a row, as rise() resets the count.
  // After that the current mean becomes the link's bandwidth.
  if (keepCount_ < maxKeepRounds_) {
    base::log(base::kLogDebug, "lastmile probe: %s bwe keep", link);
    keepCount_ += 1;
    return 1;
  }
  base::log(base::kLogDebug, "lastmile probe: %s bwe stop", link);
  bwe = recv;
  return 0;
}

// ---- reports ------------------------------------------------------------------------------

void LastmileTestController::reportLastmileQuality() {
  int quality = 0;
  // Without the hook the network counts as connected.
  const int32_t type = hooks_.networkType ? hooks_.networkType() : 1;
  if (type == 0 || type == -1) {
    quality = 6;
  } else if (timeoutFlag_) {
    // A deadline is pending or has fired, so there are no complete figures to grade.
    quality = 0;
  } else {
    const uint16_t d = duallinkLossrate_;
    // Loss sets the base grade, where 1 is best: 10 percent gives 1, 11 gives 2 and 25 gives 3.
    quality = d > 50 ? 5 : d > 30 ? 4 : d > 20 ? 3 : d >= 11 ? 2 : 1;
    const uint16_t j = uplinkDelay_[2];
    // Uplink jitter can only worsen the grade: 5 percent loss with 700 ms of jitter gives 3
    // instead of 1.
    if (j > 2000) {
      quality = 5;
    } else if (j > 1000) {
      quality = std::max(quality, 4);
    } else if (j > 600) {
      quality = std::max(quality, 3);
    }
    base::log(base::kLogInfo, "report onLastmileQuality %d", quality);
  }
  // Last step, as the hook may destroy the controller; callers that continue must check alive_
  // first.
  if (hooks_.reportQuality) hooks_.reportQuality(quality);
}

void LastmileTestController::finish() {
  // Set first, so that pongs, data and stats arriving from here on are dropped.
  detectPhase_ = kDetectNone;
  if (client_) client_->stop();
  timer_.reset();
  LastmileProbeResult result;
  result.state = static_cast<uint32_t>(state_);
  result.uplink.lossRatePercent = uplinkLossrate_;
  result.uplink.jitterMs = uplinkDelay_[2];
  // A direction that was not requested reports 0, whatever its member holds.
  result.uplink.bandwidthBps = probeUplink_ ? uplinkBwe_ : 0;
  result.downlink.lossRatePercent = downlinkLossrate_;
  result.downlink.jitterMs = downlinkDelay_[2];
  result.downlink.bandwidthBps = probeDownlink_ ? downlinkBwe_ : 0;
  result.rttMs = rtt_;
  const auto line = [](const char* format, uint32_t value) {
    base::log(base::kLogDebug, format, value);
  };
  base::log(base::kLogDebug, "###################################");
  line("## state      : %u", result.state);
  line("## rtt        : %u ms", result.rttMs);
  base::log(base::kLogDebug, "## uplink");
  line("##    lossrate: %u %%", result.uplink.lossRatePercent);
  line("##    jitter  : %u ms", result.uplink.jitterMs);
  line("##    bwe     : %u bps", result.uplink.bandwidthBps);
  base::log(base::kLogDebug, "## downlink");
  line("##    lossrate: %u %%", result.downlink.lossRatePercent);
  line("##    jitter  : %u ms", result.downlink.jitterMs);
  line("##    bwe     : %u bps", result.downlink.bandwidthBps);
  base::log(base::kLogDebug, "###################################");
  base::log(base::kLogInfo, "report onLastmileProbeResult");
  // Last: the application may destroy the controller from inside.
  if (hooks_.reportResult) hooks_.reportResult(result);
}

}  // namespace zorva::rtc
