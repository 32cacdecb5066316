// Runs one last-mile probe from start to end: the ping-pong phase (round
// trip, jitter, loss), the downlink loss window, then, when asked, the uplink
// and downlink bandwidth ramp-ups. It decides phases and rates, computes the
// figures and reports a quality grade and the result to the application.
//
// Threading: main queue only. The one timer and the client's callbacks never
// overlap. Destroying the controller stops everything and reports nothing; a
// test that ends by itself leaves the controller idle.
#ifndef ZP_RTC_NETWORK_QUALITY_LASTMILE_TEST_CONTROLLER_H
#define ZP_RTC_NETWORK_QUALITY_LASTMILE_TEST_CONTROLLER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "base/signal.h"
#include "rtc/call/call_operation_seams.h"
#include "rtc/network_quality/lastmile_test_client.h"
#include "zorva/rtc_connection_observer.h"

namespace zorva::base {
class XpalTimer;
}

namespace zorva::rtc {

class CallContext;

// One ramp-up phase: `bytes` every `intervalMs`.
struct LastmileRampupPhase {
  uint32_t intervalMs = 0;
  uint32_t bytes = 0;
};

// What the controller reaches of its call; a null member means absent.
struct LastmileControllerHooks {
  // "rtc.lastmile_probe_limit", kbps.
  std::function<int32_t()> probeLimitKbps;
  // The current network type; 0 and -1 mean no network.
  std::function<int32_t()> networkType;
  std::function<void(int quality)> reportQuality;
  std::function<void(const LastmileProbeResult& result)> reportResult;
  // (ipLayerChanged, old type, new type). Read only by the constructor, to
  // connect: from then on the signal and the controller disconnect each
  // other when either dies.
  base::Signal<bool, int, int>* networkChanged = nullptr;
};

class LastmileTestController final : public LastmileTest,
                                     public ILastmileTestObserver,
                                     public base::SignalReceiver {
 public:
  enum DetectPhase : uint32_t {
    kDetectNone = 0,
    kDetectPingPong = 1,
    kDetectUplinkBwe = 2,
    kDetectDownlinkBwe = 3,
  };
  static constexpr uint32_t kDefaultProbeLimitKbps = 5000;
  static constexpr uint32_t kMaxProbeLimitKbps = 86400;
  static constexpr uint32_t kStartTimeoutMs = 2000;
  static constexpr uint32_t kPhaseTimeoutMs = 7000;
  static constexpr uint32_t kUplinkParam = 50;

  // Builds the test and starts `client` (owned); the observer of the client
  // is this controller.
  LastmileTestController(LastmileControllerHooks hooks, const LastmileProbeSettings& settings,
                         std::unique_ptr<ILastmileProbeClient> client);
  ~LastmileTestController() override;
  LastmileTestController(const LastmileTestController&) = delete;
  LastmileTestController& operator=(const LastmileTestController&) = delete;

  // ---- ILastmileTestObserver ----
  void onDetectionReady() override;
  void onDetectionResponse(uint32_t mode, uint32_t result, const LastmileValueMap* detail) override;
  void onDetectionData(uint32_t seq, uint16_t length) override;
  void onDetectionStat(uint32_t seq, uint32_t sdkTxPackets, uint32_t vosRxPackets,
                       uint32_t vosRxBw) override;
  void onDetectionPong(uint32_t seq, uint64_t sendTs, uint64_t serverTs, uint16_t length) override;

  void onNetworkChanged(bool ipLayerChanged);
  // The timer's tick; public so that tests can drive the phases.
  void onTimer();

  // The rate of the current ramp-up phase, bps; the probe limit outside.
  uint32_t getCurDetectBps() const;

  uint32_t detectPhaseForTest() const { return detectPhase_; }
  uint32_t probeLimitBpsForTest() const { return probeLimitBps_; }
  size_t rampupPhaseCountForTest() const { return rampupPhases_.size(); }
  int32_t rampupPhaseForTest() const { return rampupPhase_; }
  void setRampupPhaseForTest(int32_t phase) { rampupPhase_ = phase; }
  uint16_t pingIntervalForTest() const { return pingIntervalMs_; }
  uint16_t maxKeepRoundsForTest() const { return maxKeepRounds_; }
  uint16_t rttForTest() const { return rtt_; }
  uint16_t duallinkLossForTest() const { return duallinkLossrate_; }
  uint16_t uplinkLossForTest() const { return uplinkLossrate_; }
  uint16_t downlinkLossForTest() const { return downlinkLossrate_; }
  bool timeoutFlagForTest() const { return timeoutFlag_; }
  bool timerRunningForTest() const { return timer_ != nullptr; }
  ILastmileProbeClient* clientForTest() const { return client_.get(); }
  // Figure computations on their own, for the tables of cases.
  void setLossesForTest(uint16_t duallink, uint16_t downlink) {
    duallinkLossrate_ = duallink;
    downlinkLossrate_ = downlink;
  }
  void setRttForTest(uint16_t rtt) { rtt_ = rtt; }
  void setPingIntervalForTest(uint16_t interval) { pingIntervalMs_ = interval; }
  void addDownlinkSeqForTest(uint32_t seq) { downlinkSeqs_.push_back(seq); }
  void calcRttForTest() { calcRtt(); }
  void calcPingLossForTest() { calcPingLoss(); }
  void calcDownlinkLossForTest() { calcAndUpdateDownlinkLossrate(); }
  void calcUplinkLossForTest() { calcUplinkLoss(); }

 private:
  struct PongRecord {
    uint64_t sendTs;
    uint64_t serverTs;
    uint64_t recvTs;
  };

  void setTimeoutTimer(uint32_t ms);
  void setCollectTimer(uint32_t ms);
  void setTimer(uint32_t ms);
  void afterUplink();
  void onUplinkTick();
  void onDownlinkTick();
  int startUplinkBwe(uint32_t param);
  int startDownlinkBwe(uint32_t durationMs);
  void calcRtt();
  void calcJitter();
  void calcPingLoss();
  void calcAndUpdateDownlinkLossrate();
  void calcUplinkLoss();
  void updateDownlinkWindow();
  int checkUplinkBweFinished();
  int checkDownlinkBweFinished();
  // A check that rose: the measurement becomes the previous one; 2.
  int rise(const char* link, uint32_t& prevRecv, uint32_t& prevSend, uint32_t recv,
           uint32_t send);
  // A check that did not rise: 1 while keep rounds remain, else `bwe` =
  // `recv` and 0.
  int keepOrStop(const char* link, uint32_t& bwe, uint32_t recv);
  void reportLastmileQuality();
  void finish();

  // Fixed after construction.
  LastmileControllerHooks hooks_;
  const bool probeUplink_;
  const bool probeDownlink_;
  const uint32_t expectedUplinkBitrate_;
  const uint32_t expectedDownlinkBitrate_;
  std::unique_ptr<ILastmileProbeClient> client_;

  // Main queue.
  std::unique_ptr<base::XpalTimer> timer_;
  std::vector<PongRecord> pongRecords_;
  std::vector<uint32_t> downlinkSeqs_;
  std::vector<uint32_t> uplinkRecvBps_;
  std::vector<uint32_t> clientRecvBps_;
  std::vector<LastmileRampupPhase> rampupPhases_;
  uint32_t downlinkWindowBytes_ = 0;
  uint32_t downlinkWindowPackets_ = 0;
  uint64_t downlinkWindowStart_ = 0;
  // min round trip, max, 95th, 90th, 80th percentile.
  uint16_t uplinkDelay_[5] = {};
  uint16_t downlinkDelay_[5] = {};
  uint16_t duallinkLossrate_ = 0;
  uint16_t uplinkLossrate_ = 0;
  uint16_t downlinkLossrate_ = 0;
  uint16_t rtt_ = 0;
  uint32_t uplinkBwe_ = 0;
  uint32_t downlinkBwe_ = 0;
  uint32_t detectPhase_ = kDetectNone;
  bool timeoutFlag_ = false;
  int32_t rampupPhase_ = -1;
  uint32_t prevUplinkRecvBps_ = 0;
  uint32_t prevUplinkSendBps_ = 0;
  uint32_t prevDownlinkRecvBps_ = 0;
  uint32_t prevDownlinkSendBps_ = 0;
  uint16_t keepCount_ = 0;
  uint16_t downlinkTick_ = 0;
  uint32_t state_ = 0;
  uint16_t pingIntervalMs_ = 0;
  uint16_t maxKeepRounds_ = 1;
  uint32_t probeLimitBps_ = 0;
  // Cleared on destruction; a report may destroy the controller.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The probe of `call`: a controller whose client reaches the service
// environment's access points and transport facility.
std::unique_ptr<LastmileTest> createLastmileTestController(CallContext& call,
                                                           const LastmileProbeSettings& settings);
// The same with the client's environment given: reports and the probe limit
// still go through `call`.
std::unique_ptr<LastmileTest> createLastmileTestController(
    CallContext& call, const LastmileProbeSettings& settings,
    LastmileClientEnvironment clientEnvironment);

}  // namespace zorva::rtc

#endif  // ZP_RTC_NETWORK_QUALITY_LASTMILE_TEST_CONTROLLER_H
